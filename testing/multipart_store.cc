/*
 * Runs an HTTP server on loopback that plays an object store for single and multipart uploads, so
 * tests can script how it answers. The constructor opens a stop pipe and a listener, then starts
 * an acceptor thread. Each accepted connection gets its own thread running Serve, which parses one
 * request at a time, updates the shared maps under mu_, and writes a canned reply. The accessors
 * read the same state under mu_ from the test's thread. The destructor writes a byte to the stop
 * pipe, which every poll in these threads watches, then joins them all before closing descriptors.
 */
#include "testing/multipart_store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "kit/common/text.h"
#include "testing/loopback.h"

namespace kit::testing {
namespace {

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Loops because send may write only part of the data. MSG_NOSIGNAL makes a closed peer give an
// error instead of raising SIGPIPE. Returns false on any error or on a zero-byte send.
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

// Frames `data` as one chunk of chunked transfer encoding: the hex size, CRLF, the data, CRLF. For
// example, 10240 bytes give the size line "2800".
std::string Chunk(std::string_view data) {
  char size[32];
  auto [end, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
  return std::string(size, end) + "\r\n" + std::string(data) + "\r\n";
}

// The value of `name=` in a query, or "" when absent.
std::string QueryValue(std::string_view query, std::string_view name) {
  // Walks the '&'-separated pairs. `at` may equal the size, so a trailing empty pair is still
  // checked, and stepping past the last '&' ends the loop. Example: for
  // "partNumber=2&uploadId=upload-1" and "uploadId", the second pair matches and "upload-1" is
  // returned; a bare "uploadId" gives "".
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

// Uses the same walk as QueryValue, but a name with no '=' also counts, so "uploads" is found in
// both "uploads" and "uploads=".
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
  // If the pipe or the listener cannot be made, no thread starts and host_ stays empty.
  if (::pipe2(stop_, O_CLOEXEC) != 0) return;
  const LoopbackListener listener = ListenOnLoopback();
  listen_fd_ = listener.fd;
  if (listen_fd_ < 0) return;
  host_ = "127.0.0.1:" + std::to_string(listener.port);
  // The acceptor captures `this`, so the store must outlive it; the destructor joins it.
  acceptor_ = std::thread([this] { Accept(); });
}

MultipartStore::~MultipartStore() {
  // The byte is never read, so the stop end stays readable. Every poll on it, in the acceptor and
  // in each Serve, therefore returns and sees stop.
  if (stop_[1] >= 0) (void)::write(stop_[1], "x", 1);
  // The acceptor is joined first, so threads_ and conns_ stop growing before they are walked
  // without the lock.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : threads_) t.join();
  // Connection descriptors are closed only here, after their threads end, including those Serve
  // already shut down.
  for (int fd : conns_) ::close(fd);
  for (int fd : {listen_fd_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::vector<std::string> MultipartStore::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> MultipartStore::conditional_requests() const {
  std::lock_guard lock(mu_);
  return conditional_;
}

bool MultipartStore::aborted() const {
  std::lock_guard lock(mu_);
  return aborted_;
}

std::size_t MultipartStore::open_uploads() const {
  std::lock_guard lock(mu_);
  return uploads_.size();
}

bool MultipartStore::holds(const std::string& key) const {
  std::lock_guard lock(mu_);
  return objects_.count(key) != 0;
}

std::optional<std::uint64_t> MultipartStore::size_of(const std::string& key) const {
  std::lock_guard lock(mu_);
  if (auto it = objects_.find(key); it != objects_.end()) return it->second;
  return std::nullopt;
}

void MultipartStore::set_condition(Condition condition) {
  std::lock_guard lock(mu_);
  condition_ = condition;
}

void MultipartStore::BeforeNextWrite(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  before_write_ = std::move(hook);
}

void MultipartStore::Accept() {
  for (;;) {
    const int fd = AcceptUntilStopped(listen_fd_, stop_[0]);
    // -1 means stop was seen; nothing else ends this loop.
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
  // `in` carries any bytes past one request over to the next, so pipelined requests on one
  // connection are parsed in turn.
  std::string in;
  // Reads until `in` holds `n` bytes; false when the connection or the store ends.
  const auto fill = [&](std::size_t n) {
    while (in.size() < n) {
      pollfd fds[2] = {{stop_[0], POLLIN, 0}, {fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Stop wins over pending data: once the pipe is readable, no more bytes are read.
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
      // Asks for at least one more byte until the header terminator appears.
      if (!fill(in.size() + 1)) return;
    }
    const std::string head = in.substr(0, head_end);
    in.erase(0, head_end + 4);
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::string method = line.substr(0, line.find(' '));
    // The target lies between the first and the last space of the request line. Example: "PUT
    // /b/k/x?partNumber=1&uploadId=upload-1 HTTP/1.1" gives path "/b/k/x" and query
    // "partNumber=1&uploadId=upload-1", and the key below becomes "k/x".
    const std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    const auto q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    // The key: the path after "/<bucket>/".
    const auto slash = path.find('/', 1);
    const std::string key = slash == std::string::npos ? "" : path.substr(slash + 1);
    std::uint64_t length = 0;
    bool if_none_match = false;
    // Each header line starts right after a CRLF; the first CRLF ends the request line. Names are
    // compared in lower case and values lose surrounding spaces. A Content-Length that from_chars
    // cannot parse leaves length at 0.
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;
         at = head.find("\r\n", at + 2)) {
      std::string_view h = std::string_view(head).substr(at + 2);
      h = h.substr(0, h.find("\r\n"));
      const auto colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name = ToLower(h.substr(0, colon));
      std::string_view v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      if (name == "content-length") std::from_chars(v.data(), v.data() + v.size(), length);
      // Only the exact value "*" marks the request as conditional.
      if (name == "if-none-match" && v == "*") if_none_match = true;
    }
    // The body is read in full and dropped. Only its length is kept, as the size of a part or an
    // object.
    if (!fill(length)) return;
    in.erase(0, length);
    const std::string upload_id = QueryValue(query, "uploadId");
    // A PUT with partNumber is a part upload and a PUT without it is a single upload; a POST
    // carrying uploadId completes an upload.
    const bool single = method == "PUT" && !HasParam(query, "partNumber");
    const bool completion = method == "POST" && HasParam(query, "uploadId");
    Condition condition;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(method + " " + query);
      if (if_none_match) conditional_.push_back(method + " " + query);
      // The condition is copied under the lock, so this request is judged by the condition in
      // force when it arrived.
      condition = condition_;
      // Swapping the hook out under the lock makes it run for just one write. It then runs outside
      // the lock, so any requests it sends to this store, served on other threads, can take mu_.
      if (single || completion) std::swap(hook, before_write_);
    }
    if (hook) hook();

    std::string out;
    bool close_after = false;
    // The answer to a write under the condition whose key it holds.
    const auto refusal = [&](bool in_200) -> std::string {
      if (condition == Condition::k409) {
        return Reply(409, "Conflict", "",
                     "<Error><Code>ConditionalRequestConflict</Code><Message>A conflicting "
                     "conditional operation is currently in progress against this resource. "
                     "Please try again.</Message></Error>");
      }
      const std::string error =
          "<Error><Code>PreconditionFailed</Code><Message>At least one of the pre-conditions "
          "you specified did not hold</Message><Condition>If-None-Match</Condition></Error>";
      if (in_200 && condition == Condition::kErrorIn200) {
        return Reply(200, "OK", "Content-Type: application/xml\r\n",
                     std::string(kXmlDeclaration) + error);
      }
      return Reply(412, "Precondition Failed", "", error);
    };
    const std::string no_upload = Reply(
        404, "Not Found", "",
        "<Error><Code>NoSuchUpload</Code><Message>The specified upload does not exist."
        "</Message></Error>");
    // These three conditions are checked before the method, so any request carrying the header
    // gets the error and changes nothing, even a part upload or a HEAD.
    if (if_none_match && condition == Condition::kNotImplemented) {
      out = Reply(501, "Not Implemented", "",
                  "<Error><Code>NotImplemented</Code><Message>A header you provided implies "
                  "functionality that is not implemented</Message><Header>If-None-Match</Header>"
                  "</Error>");
    } else if (if_none_match && condition == Condition::kBadRequest) {
      out = Reply(400, "Bad Request", "",
                  "<Error><Code>InvalidArgument</Code><Message>Unsupported header."
                  "</Message><ArgumentName>If-None-Match</ArgumentName>"
                  "<ArgumentValue>*</ArgumentValue></Error>");
    } else if (if_none_match && condition == Condition::kOtherBadRequest) {
      out = Reply(400, "Bad Request", "",
                  "<Error><Code>RequestTimeout</Code><Message>Your socket connection to the "
                  "server was not read from or written to within the timeout period."
                  "</Message></Error>");
    } else if (method == "POST" && HasParam(query, "uploads")) {
      std::string id;
      {
        std::lock_guard lock(mu_);
        // Ids count up from 1 and are never reused: the first start is upload-1, the next
        // upload-2.
        id = "upload-" + std::to_string(++started_);
        // operator[] creates the open upload with no parts yet.
        uploads_[id];
      }
      out = Reply(200, "OK", "Content-Type: application/xml\r\n",
                  std::string(kXmlDeclaration) +
                      "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>" + key +
                      "</Key><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>");
    } else if (single) {
      std::lock_guard lock(mu_);
      // The key check and the write share one hold of mu_, so two conditional single uploads of
      // one key cannot both succeed.
      if (if_none_match && objects_.count(key) != 0) {
        out = refusal(false);
      } else {
        // Without the header, an existing key is overwritten with the new size.
        objects_[key] = length;
        out = Reply(200, "OK", "ETag: \"etag-0\"\r\n", "");
      }
    } else if (method == "PUT") {
      const std::string part = QueryValue(query, "partNumber");
      std::lock_guard lock(mu_);
      if (auto it = uploads_.find(upload_id); it == uploads_.end()) {
        out = no_upload;
      } else {
        // A repeated part number replaces the earlier size.
        it->second[std::stoi(part)] = length;
        out = Reply(200, "OK", "ETag: \"etag-" + part + "\"\r\n", "");
      }
    } else if (completion) {
      const std::string blanks(1000, ' ');
      // The check of the key and the write happen under one hold of the
      // lock: of two completions of one key only one finds it free.
      std::lock_guard lock(mu_);
      const auto upload = uploads_.find(upload_id);
      std::uint64_t size = 0;
      if (upload != uploads_.end()) {
        // The object size is the sum of the part sizes: parts of 5 and 3 bytes make 8.
        for (const auto& [n, s] : upload->second) size += s;
      }
      if (upload == uploads_.end()) {
        out = no_upload;
      } else if (if_none_match && objects_.count(key) != 0) {
        // The upload stays open: its owner aborts it.
        out = refusal(true);
      } else {
        // Only kWhole and kScripted create the object and close the upload. The other three leave
        // the upload open and the key absent.
        switch (completion_) {
          case Completion::kWhole: {
            objects_[key] = size;
            uploads_.erase(upload);
            out = Reply(200, "OK", "Content-Type: application/xml\r\n",
                        std::string(kXmlDeclaration) + blanks +
                            "<CompleteMultipartUploadResult "
                            "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>b</"
                            "Bucket><Key>" +
                            key + "</Key><ETag>\"whole-7\"</ETag></CompleteMultipartUploadResult>");
            break;
          }
          case Completion::kCutAfterBlanks:
            // With no Content-Length and "Connection: close", the body ends only when the socket
            // is shut, which close_after triggers after the send.
            out = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nConnection: close\r\n\r\n" +
                  std::string(kXmlDeclaration) + blanks;
            close_after = true;
            break;
          case Completion::kErrorAfterBlanks: {
            out = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n" +
                  Chunk(kXmlDeclaration);
            // Seven 10 KiB chunks put 70 KiB of spaces between the declaration and the error
            // element, after the 200 status has already gone out.
            const std::string piece(10 * 1024, ' ');
            for (int i = 0; i < 7; ++i) out += Chunk(piece);
            out += Chunk(
                "<Error><Code>InternalError</Code><Message>We encountered an internal error. "
                "Please try again.</Message></Error>");
            // A zero-size chunk ends the body, so the connection stays usable for the next
            // request.
            out += "0\r\n\r\n";
            break;
          }
          case Completion::kNoResult:
            out = Reply(200, "OK", "Content-Type: application/xml\r\n",
                        std::string(kXmlDeclaration) + blanks);
            break;
          case Completion::kScripted: {
            objects_[key] = size;
            uploads_.erase(upload);
            out = Reply(200, "OK", "Content-Type: application/xml\r\n", scripted_body_);
            break;
          }
        }
      }
    } else if (method == "DELETE") {
      std::lock_guard lock(mu_);
      out = "HTTP/1.1 204 No Content\r\n\r\n";
      if (HasParam(query, "uploadId")) {
        // aborted_ is set for any id this store started, even one already completed or aborted,
        // which then still gets 404.
        for (int n = 1; n <= started_; ++n) {
          if (upload_id == "upload-" + std::to_string(n)) aborted_ = true;
        }
        if (uploads_.erase(upload_id) == 0) out = no_upload;
      } else {
        // Deleting an object always answers 204, whether or not the key was held.
        objects_.erase(key);
      }
    } else if (method == "HEAD") {
      // The size is copied out so the reply can be built without the lock.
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
        // kWrongSize reports one byte less than is held: an 8-byte object shows Content-Length 7.
        const std::uint64_t shown = head_ == Head::kWrongSize ? *size - 1 : *size;
        out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(shown) + "\r\n\r\n";
      }
    } else {
      // Any other method or request shape gets an empty 400.
      out = Reply(400, "Bad Request", "", "");
    }
    // On a send failure or a scripted cut, the socket is shut down in both directions and the
    // thread ends. The descriptor itself is closed by the destructor.
    if (!SendAll(fd, out) || close_after) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace kit::testing
