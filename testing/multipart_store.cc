#include "testing/multipart_store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "testing/loopback.h"

namespace kit::testing {
namespace {

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Reply(int status, std::string_view reason, std::string_view extra_headers,
                  std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

std::string Chunk(std::string_view data) {
  char size[32];
  auto [end, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
  return std::string(size, end) + "\r\n" + std::string(data) + "\r\n";
}

// The value of `name=` in a query, or "" when absent.
std::string QueryValue(std::string_view query, std::string_view name) {
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(at, end - at);
    if (pair.substr(0, pair.find('=')) == name) {
      const auto eq = pair.find('=');
      return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    }
    at = end + 1;
  }
  return "";
}

bool HasParam(std::string_view query, std::string_view name) {
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(at, end - at);
    if (pair.substr(0, pair.find('=')) == name) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

MultipartStore::MultipartStore(Completion completion, Head head, std::string scripted_body)
    : completion_(completion), head_(head), scripted_body_(std::move(scripted_body)) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) return;
  const LoopbackListener listener = ListenOnLoopback();
  listen_fd_ = listener.fd;
  if (listen_fd_ < 0) return;
  host_ = "127.0.0.1:" + std::to_string(listener.port);
  acceptor_ = std::thread([this] { Accept(); });
}

MultipartStore::~MultipartStore() {
  if (stop_[1] >= 0) (void)::write(stop_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : threads_) t.join();
  for (int fd : conns_) ::close(fd);
  for (int fd : {listen_fd_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::vector<std::string> MultipartStore::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool MultipartStore::aborted() const {
  std::lock_guard lock(mu_);
  return aborted_;
}

bool MultipartStore::holds(const std::string& key) const {
  std::lock_guard lock(mu_);
  return objects_.count(key) != 0;
}

void MultipartStore::Accept() {
  for (;;) {
    const int fd = AcceptUntilStopped(listen_fd_, stop_[0]);
    if (fd < 0) return;
    // Only this thread adds to these, and the destructor reads them after
    // joining it.
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Serves the requests of one connection until the client closes it, the
// store stops, or a scripted reply closes it.
void MultipartStore::Serve(int fd) {
  std::string in;
  // Reads until `in` holds `n` bytes; false when the connection or the store ends.
  const auto fill = [&](std::size_t n) {
    while (in.size() < n) {
      pollfd fds[2] = {{stop_[0], POLLIN, 0}, {fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents != 0) return false;
      char buf[65536];
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got <= 0) return false;
      in.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  };
  for (;;) {
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(in.size() + 1)) return;
    }
    const std::string head = in.substr(0, head_end);
    in.erase(0, head_end + 4);
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::string method = line.substr(0, line.find(' '));
    const std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    const auto q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    // The key: the path after "/<bucket>/".
    const auto slash = path.find('/', 1);
    const std::string key = slash == std::string::npos ? "" : path.substr(slash + 1);
    std::uint64_t length = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;
         at = head.find("\r\n", at + 2)) {
      std::string_view h = std::string_view(head).substr(at + 2);
      h = h.substr(0, h.find("\r\n"));
      constexpr std::string_view kLength = "content-length:";
      if (h.size() > kLength.size()) {
        std::string name(h.substr(0, kLength.size()));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == kLength) {
          std::string_view v = h.substr(kLength.size());
          while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
          std::from_chars(v.data(), v.data() + v.size(), length);
        }
      }
    }
    if (!fill(length)) return;
    in.erase(0, length);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(method + " " + query);
    }

    std::string out;
    bool close_after = false;
    if (method == "POST" && HasParam(query, "uploads")) {
      out = Reply(200, "OK", "Content-Type: application/xml\r\n",
                  std::string(kXmlDeclaration) +
                      "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>" + key +
                      "</Key><UploadId>upload-1</UploadId></InitiateMultipartUploadResult>");
    } else if (method == "PUT") {
      const std::string part = QueryValue(query, "partNumber");
      {
        std::lock_guard lock(mu_);
        if (part.empty()) {
          objects_[key] = length;
        } else {
          parts_[std::stoi(part)] = length;
        }
      }
      out = Reply(200, "OK", "ETag: \"etag-" + (part.empty() ? std::string("0") : part) + "\"\r\n",
                  "");
    } else if (method == "POST" && HasParam(query, "uploadId")) {
      const std::string blanks(1000, ' ');
      switch (completion_) {
        case Completion::kWhole: {
          std::lock_guard lock(mu_);
          std::uint64_t size = 0;
          for (const auto& [n, s] : parts_) size += s;
          objects_[key] = size;
          out = Reply(200, "OK", "Content-Type: application/xml\r\n",
                      std::string(kXmlDeclaration) + blanks +
                          "<CompleteMultipartUploadResult "
                          "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>b</"
                          "Bucket><Key>" +
                          key + "</Key><ETag>\"whole-7\"</ETag></CompleteMultipartUploadResult>");
          break;
        }
        case Completion::kCutAfterBlanks:
          out = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nConnection: close\r\n\r\n" +
                std::string(kXmlDeclaration) + blanks;
          close_after = true;
          break;
        case Completion::kErrorAfterBlanks: {
          out = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n"
                "Transfer-Encoding: chunked\r\n\r\n" +
                Chunk(kXmlDeclaration);
          const std::string piece(10 * 1024, ' ');
          for (int i = 0; i < 7; ++i) out += Chunk(piece);
          out += Chunk(
              "<Error><Code>InternalError</Code><Message>We encountered an internal error. "
              "Please try again.</Message></Error>");
          out += "0\r\n\r\n";
          break;
        }
        case Completion::kNoResult:
          out = Reply(200, "OK", "Content-Type: application/xml\r\n",
                      std::string(kXmlDeclaration) + blanks);
          break;
        case Completion::kScripted: {
          std::lock_guard lock(mu_);
          std::uint64_t size = 0;
          for (const auto& [n, s] : parts_) size += s;
          objects_[key] = size;
          out = Reply(200, "OK", "Content-Type: application/xml\r\n", scripted_body_);
          break;
        }
      }
    } else if (method == "DELETE") {
      {
        std::lock_guard lock(mu_);
        if (HasParam(query, "uploadId")) {
          aborted_ = aborted_ || QueryValue(query, "uploadId") == "upload-1";
        } else {
          objects_.erase(key);
        }
      }
      out = "HTTP/1.1 204 No Content\r\n\r\n";
    } else if (method == "HEAD") {
      std::optional<std::uint64_t> size;
      {
        std::lock_guard lock(mu_);
        if (auto it = objects_.find(key); it != objects_.end()) size = it->second;
      }
      if (!size) {
        out = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      } else if (head_ == Head::kNotAllowed) {
        out = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
      } else if (head_ == Head::kFails) {
        out = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
      } else {
        const std::uint64_t shown = head_ == Head::kWrongSize ? *size - 1 : *size;
        out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(shown) + "\r\n\r\n";
      }
    } else {
      out = Reply(400, "Bad Request", "", "");
    }
    if (!SendAll(fd, out) || close_after) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace kit::testing
