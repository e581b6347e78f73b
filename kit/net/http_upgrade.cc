// Upgraded connections: a request sent on a fresh connection whose response
// head is read by hand, after which the connection is handed over as a raw
// stream. Pooled calls are in http_client.cc.

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "kit/common/format.h"
#include "kit/net/fd_stream.h"
#include "kit/net/http_client.h"
#include "kit/net/http_client_internal.h"

namespace kit::net {

namespace {

using internal::CheckHeaders;
using internal::ClassifyCurl;
using internal::Clock;
using internal::Failure;
using internal::KindOfErrno;
using internal::SplitUrl;
using internal::UrlParts;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

// End of stream and a partial message both mean the server closed before a complete response head
// arrived.
TransportFailure FromErrorCode(const error_code& ec, std::string_view what) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream ||
      ec == http::error::partial_message) {
    return Failure(TransportErrorKind::kClosedBeforeReply, 0,
                   Sprintf("%s: the server closed the connection before the reply", what));
  }
  // Only system-category codes carry an errno; other codes, such as parser errors, are classified
  // with 0.
  int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
  return Failure(KindOfErrno(err), err, Sprintf("%s: %s", what, ec.message()));
}

// The connection's socket, opened close-on-exec (a process the program starts
// must not keep it): for the transfer library, and for an Asio socket
// (whose own open cannot).
curl_socket_t OpenCurlSocket(void*, curlsocktype, curl_sockaddr* addr) {
  // Installed as the library's open-socket callback.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}
template <class Socket, class Protocol>
error_code OpenSocket(Socket& sock, const Protocol& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return error_code(errno, boost::system::system_category());
  error_code ec;
  sock.assign(protocol, fd, ec);
  // assign owns the descriptor only on success, so it is closed here on failure.
  if (ec) ::close(fd);
  return ec;
}

// Runs the pending operations until they are done or the deadline passes;
// on the deadline the socket is closed and the operations end as aborted.
template <class Socket>
bool RunUntil(asio::io_context& io, Socket& sock, std::optional<Clock::time_point> deadline) {
  // A previous run leaves the context stopped; without restart, run would return at once.
  io.restart();
  if (!deadline) {
    io.run();
    return true;
  }
  // Returns when the work is done, which leaves the context stopped, or when the deadline comes
  // with work still pending.
  io.run_until(*deadline);
  if (io.stopped()) return true;
  error_code ignored;
  // Closing the socket aborts the pending operations. Running again lets their handlers finish
  // before return, because they write to the caller's local error_code by reference.
  sock.close(ignored);
  io.run();
  return false;
}

template <class Socket>
std::expected<std::unique_ptr<RawHttpConnection>, TransportFailure> Exchange(
    asio::io_context& io, Socket& sock, const std::string& head, const std::string& body,
    std::optional<Clock::time_point> deadline,
    const std::function<std::unique_ptr<RawHttpConnection>(int, HttpHeaders,
                                                           std::unique_ptr<RawStream>)>& make) {
  error_code ec;
  // Head and body go out in one gathered write.
  std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
  asio::async_write(sock, out, [&](const error_code& e, std::size_t) { ec = e; });
  if (!RunUntil(io, sock, deadline)) {
    return std::unexpected(Failure(TransportErrorKind::kTimeout, 0, "write request: timeout"));
  }
  if (ec) return std::unexpected(FromErrorCode(ec, "write request"));

  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  // Marks the response as having no body, so the parser is done at the end of the head.
  parser.skip(true);  // only the head belongs to HTTP; the rest is the stream
  http::async_read_header(sock, buf, parser, [&](const error_code& e, std::size_t) { ec = e; });
  if (!RunUntil(io, sock, deadline)) {
    return std::unexpected(Failure(TransportErrorKind::kTimeout, 0, "read response: timeout"));
  }
  if (ec) return std::unexpected(FromErrorCode(ec, "read response"));

  HttpHeaders headers;
  for (const auto& f : parser.get()) {
    headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                std::string_view(f.value().data(), f.value().size()));
  }
  // The read may take bytes past the head; they stay in buf and are the first bytes of the raw
  // stream.
  auto pending = buf.data();
  // release detaches the descriptor, so the Asio socket's destructor leaves it open; the FdStream
  // owns it from here.
  int fd = sock.release(ec);
  if (ec) return std::unexpected(FromErrorCode(ec, "take over connection"));
  auto stream = std::make_unique<internal::FdStream>(
      fd, std::string(static_cast<const char*>(pending.data()), pending.size()), true);
  return make(static_cast<int>(parser.get().result_int()), std::move(headers), std::move(stream));
}

// Waits until `fd` is ready for `events` or the deadline passes (false). A
// failed wait counts as ready: the next call on the socket reports it.
bool WaitFdUntil(int fd, short events, internal::Deadline deadline) {
  // A failed wait counts as ready: only a time-out returns false.
  return internal::WaitFd(fd, events, deadline) != internal::WaitResult::kTimedOut;
}

// A connection the transfer library opened and handed over (connect-only
// mode), TLS included: bytes go through the library, which keeps the TLS
// session. Every library call is made under one lock that is never held
// while waiting for the socket, so one reader and one writer can work at once.
class CurlStream final : public RawStream {
 public:
  // Takes over the handle and the error buffer registered on it; the destructor frees the handle,
  // which closes the connection.
  CurlStream(CURL* curl, std::unique_ptr<char[]> err, int fd)
      : curl_(curl), err_(std::move(err)), fd_(fd) {}
  ~CurlStream() override { curl_easy_cleanup(curl_); }
  CurlStream(const CurlStream&) = delete;
  CurlStream& operator=(const CurlStream&) = delete;

  // The bytes read past the response head, returned before anything from the socket.
  void SetPending(std::string pending) { pending_ = internal::PendingBytes(std::move(pending)); }

  Result<std::size_t> Read(char* data, std::size_t size) override {
    // Returns at most the pending bytes in this call, even if the socket has more.
    if (!pending_.empty()) return pending_.Take(data, size);
    // A zero-size read makes no library call.
    if (size == 0) return std::size_t{0};
    for (;;) {
      // After Close, a reader reports end of stream instead of an error.
      if (closed_.load(std::memory_order_acquire)) return std::size_t{0};
      std::size_t n = 0;
      CURLcode rc;
      {
        std::lock_guard lock(mu_);
        // The library call does not block; the lock is held only for the call, never during the
        // wait below.
        rc = curl_easy_recv(curl_, data, size, &n);
      }
      if (rc == CURLE_OK) return n;
      if (rc == CURLE_AGAIN) {
        // The wait runs without the lock, so a writer can send meanwhile. The read deadline bounds
        // only this wait; without one it waits forever.
        if (WaitFdUntil(fd_, POLLIN, read_deadline_)) continue;
        return Fail(Error(std::string(internal::kReadTimeoutText)));
      }
      // Close shuts the socket down, which can make the receive fail; a failure seen after Close
      // counts as end of stream.
      if (closed_.load(std::memory_order_acquire)) return std::size_t{0};
      return Fail(PlainErrorf("read: %s", ErrorText(rc)));
    }
  }

  Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_.load(std::memory_order_acquire)) {
        return Fail(Error("write: the connection is closed"));
      }
      std::size_t n = 0;
      CURLcode rc;
      {
        std::lock_guard lock(mu_);
        // The library may send only part; the loop sends the rest.
        rc = curl_easy_send(curl_, data.data(), data.size(), &n);
      }
      if (rc == CURLE_OK) {
        data.remove_prefix(n);
        continue;
      }
      // Writes wait for room without a limit; a closed or failed socket wakes the wait, and the
      // next send or the closed_ check ends the loop.
      if (rc == CURLE_AGAIN && WaitFdUntil(fd_, POLLOUT, std::nullopt)) continue;
      return Fail(PlainErrorf("write: %s", ErrorText(rc)));
    }
    return {};
  }

  // The library has no call that sends the TLS closing alert alone; the
  // peer sees the end of the stream.
  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }

  void Close() override {
    // The flag is set before the shutdown, so a reader woken by the shutdown finds it.
    closed_.store(true, std::memory_order_release);
    ::shutdown(fd_, SHUT_RDWR);
  }

  // Called and read by the reader only, so it needs no lock.
  void SetReadDeadline(internal::Deadline deadline) override { read_deadline_ = deadline; }

 private:
  std::string ErrorText(CURLcode rc) {
    std::lock_guard lock(mu_);
    // The library's detailed message wins over the code's generic text. It is cleared afterwards
    // so a later error does not repeat it, and read under mu_ because the other side's library
    // calls may write it.
    std::string text = err_[0] != '\0' ? std::string(err_.get()) : curl_easy_strerror(rc);
    err_[0] = '\0';
    return text;
  }

  std::mutex mu_;
  CURL* curl_;
  std::unique_ptr<char[]> err_;
  int fd_;
  internal::PendingBytes pending_;
  std::atomic<bool> closed_{false};
  internal::Deadline read_deadline_;  // used by the reader only
};

// The upgrade exchange over TLS: the library connects and shakes hands with
// the client's TLS settings, then the request head goes out and the response
// head is read by hand.
std::expected<std::unique_ptr<RawHttpConnection>, TransportFailure> ExchangeTls(
    const HttpClient::Options& opts, const UrlParts& url, const std::string& head,
    const std::string& body, std::optional<Clock::time_point> deadline,
    std::optional<Clock::time_point> connect_deadline,
    const std::function<std::unique_ptr<RawHttpConnection>(int, HttpHeaders,
                                                           std::unique_ptr<RawStream>)>& make) {
  // The most bytes read while looking for the end of the response head.
  constexpr std::size_t kMaxHead = 1 << 20;
  CURL* c = curl_easy_init();
  if (c == nullptr) {
    return std::unexpected(Failure(TransportErrorKind::kOther, 0, "cannot create a connection"));
  }
  auto err = std::make_unique<char[]>(CURL_ERROR_SIZE);
  err[0] = '\0';
  // The library only connects and shakes hands, so the URL needs just the authority.
  std::string connect_url = "https://" + url.authority + "/";
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err.get());
  // An empty proxy turns proxy use off, including any set through the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Only HTTP/1.1 is offered in the handshake: the head is written by hand.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  // perform connects and completes the TLS handshake, then returns without sending a request.
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c, CURLOPT_URL, connect_url.c_str());
  internal::SetTrustAndSocket(c, opts);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &OpenCurlSocket);
  if (connect_deadline) {
    // Rounds the time left up to whole milliseconds, at least 1, because 0 would select the
    // library's default: 0.4 ms left gives 1, and a passed deadline gives 1 too.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*connect_deadline - Clock::now());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(left.count(), 1)));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    long os_errno = 0;
    // The OS error helps classify the failure, such as a refused connection.
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    TransportFailure failure = ClassifyCurl(rc, static_cast<int>(os_errno), err.get());
    // No stream owns the handle yet, so it is freed here.
    curl_easy_cleanup(c);
    return std::unexpected(std::move(failure));
  }
  curl_socket_t fd = CURL_SOCKET_BAD;
  curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &fd);
  // The stream is made before the socket check, so it frees the handle on every return from here
  // on.
  auto stream = std::make_unique<CurlStream>(c, std::move(err), static_cast<int>(fd));
  if (fd == CURL_SOCKET_BAD) {
    return std::unexpected(Failure(TransportErrorKind::kOther, 0, "connection lost after connect"));
  }

  // The stream's own calls wait without a limit; these wait up to the
  // deadline first.
  auto write_all = [&](std::string_view data) -> std::optional<TransportFailure> {
    while (!data.empty()) {
      std::size_t n = 0;
      CURLcode wrc = curl_easy_send(c, data.data(), data.size(), &n);
      if (wrc == CURLE_OK) {
        data.remove_prefix(n);
      } else if (wrc != CURLE_AGAIN) {
        return Failure(TransportErrorKind::kOther, 0,
                       Sprintf("write request: %s", curl_easy_strerror(wrc)));
      } else if (!WaitFdUntil(fd, POLLOUT, deadline)) {
        return Failure(TransportErrorKind::kTimeout, 0, "write request: timeout");
      }
    }
    return std::nullopt;
  };
  if (auto f = write_all(head)) return std::unexpected(std::move(*f));
  if (auto f = write_all(body)) return std::unexpected(std::move(*f));

  std::string in;
  std::size_t head_end = std::string::npos;
  char buf[4096];
  // Reads until the blank line that ends the head; bytes after it belong to the stream.
  while (head_end == std::string::npos) {
    std::size_t n = 0;
    CURLcode rrc = curl_easy_recv(c, buf, sizeof buf, &n);
    if (rrc == CURLE_AGAIN) {
      if (!WaitFdUntil(fd, POLLIN, deadline)) {
        return std::unexpected(Failure(TransportErrorKind::kTimeout, 0, "read response: timeout"));
      }
      continue;
    }
    if (rrc != CURLE_OK) {
      return std::unexpected(Failure(TransportErrorKind::kOther, 0,
                                     Sprintf("read response: %s", curl_easy_strerror(rrc))));
    }
    if (n == 0) {
      return std::unexpected(
          Failure(TransportErrorKind::kClosedBeforeReply, 0,
                  "read response: the server closed the connection before the reply"));
    }
    // The search starts 3 bytes before the new data, so a terminator split across reads is found:
    // "\r\n\r" then "\n" matches.
    std::size_t from = in.size() < 3 ? 0 : in.size() - 3;
    in.append(buf, n);
    head_end = in.find("\r\n\r\n", from);
    // Checked only while no end has been found, so a head that ends within the last read is kept
    // even past the cap.
    if (head_end == std::string::npos && in.size() > kMaxHead) {
      return std::unexpected(
          Failure(TransportErrorKind::kOther, 0, "read response: the response head is too large"));
    }
  }
  // head_end now points just past the blank line.
  head_end += 4;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  // The limit lets the parser take any head that passed the size check above.
  parser.header_limit(static_cast<std::uint32_t>(kMaxHead + 4));
  error_code ec;
  // Only the head goes to the parser; the rest becomes the stream's pending bytes.
  parser.put(asio::buffer(in.data(), head_end), ec);
  if (ec || !parser.is_header_done()) {
    return std::unexpected(Failure(TransportErrorKind::kOther, 0,
                                   Sprintf("read response: %s", ec ? ec.message() : "bad head")));
  }
  HttpHeaders headers;
  for (const auto& f : parser.get()) {
    headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                std::string_view(f.value().data(), f.value().size()));
  }
  stream->SetPending(in.substr(head_end));
  return make(static_cast<int>(parser.get().result_int()), std::move(headers), std::move(stream));
}

}  // namespace

std::expected<std::unique_ptr<RawHttpConnection>, TransportFailure> HttpClient::OpenRaw(
    const Request& request, std::chrono::nanoseconds timeout) {
  // A negative timeout means the deadline has already passed; zero means no deadline.
  if (timeout < std::chrono::nanoseconds(0)) {
    return std::unexpected(Failure(TransportErrorKind::kTimeout, 0,
                                   Sprintf("%s %q: timeout: the deadline passed before sending",
                                           request.method, request.url)));
  }
  if (auto bad = CheckHeaders(request.headers)) return std::unexpected(std::move(*bad));
  auto url = SplitUrl(request.url);
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    return std::unexpected(
        Failure(TransportErrorKind::kOther, 0,
                Sprintf("invalid URL %q: only http and https can be taken over", request.url)));
  }
  std::optional<Clock::time_point> deadline;
  if (timeout > std::chrono::nanoseconds(0)) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  }
  // Connecting must finish by the earlier of the whole deadline and connect_timeout: a timeout of
  // 10 s with a connect_timeout of 2 s leaves 2 s to connect and 10 s for everything.
  std::optional<Clock::time_point> connect_deadline = deadline;
  if (options().connect_timeout.count() > 0) {
    auto limit = Clock::now() + options().connect_timeout;
    if (!connect_deadline || limit < *connect_deadline) connect_deadline = limit;
  }

  std::string head = request.method + " " + url->target + " HTTP/1.1\r\n";
  // Host and User-Agent are added only when the caller's headers lack them, compared without
  // regard to letter case.
  if (request.headers.FindFold("Host") == nullptr) head += "Host: " + url->authority + "\r\n";
  if (!options().user_agent.empty() && request.headers.FindFold("User-Agent") == nullptr) {
    head += "User-Agent: " + options().user_agent + "\r\n";
  }
  for (const HttpHeader& h : request.headers) head += h.name + ": " + h.value + "\r\n";
  // Content-Length is added only for a non-empty body and only when the caller gave none.
  if (!request.body.empty() && request.headers.FindFold("Content-Length") == nullptr) {
    head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  head += "\r\n";

  // Builds the connection for both exchanges from the status, headers and stream.
  auto make = [](int status, HttpHeaders headers, std::unique_ptr<RawStream> stream) {
    return std::unique_ptr<RawHttpConnection>(
        new RawHttpConnection(status, std::move(headers), std::move(stream)));
  };

  if (url->scheme == "https") {
    return ExchangeTls(options(), *url, head, request.body, deadline, connect_deadline, make);
  }

  asio::io_context io;
  error_code ec;
  // With a Unix socket set, plain HTTP connects to that file; the URL's authority still fills the
  // Host header.
  if (!options().unix_socket.empty()) {
    asio::local::stream_protocol::socket sock(io);
    ec = OpenSocket(sock, asio::local::stream_protocol());
    if (ec)
      return std::unexpected(FromErrorCode(ec, Sprintf("dial unix %s", options().unix_socket)));
    sock.async_connect(asio::local::stream_protocol::endpoint(options().unix_socket),
                       [&](const error_code& e) { ec = e; });
    if (!RunUntil(io, sock, connect_deadline)) {
      return std::unexpected(Failure(TransportErrorKind::kTimeout, 0, "connect: timeout"));
    }
    if (ec)
      return std::unexpected(FromErrorCode(ec, Sprintf("dial unix %s", options().unix_socket)));
    return Exchange(io, sock, head, request.body, deadline, make);
  }

  asio::ip::tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(url->host, url->port, ec);
  if (ec) return std::unexpected(FromErrorCode(ec, Sprintf("lookup %s", url->host)));
  // Each address in turn, as Asio's range connect does, on sockets of our own.
  asio::ip::tcp::socket sock(io);
  // Starts as an error, so an empty address list fails instead of using an unopened socket.
  ec = asio::error::not_found;
  for (const auto& entry : endpoints) {
    error_code ignored;
    // Drops the previous attempt's socket before opening one for this address's protocol.
    sock.close(ignored);
    ec = OpenSocket(sock, entry.endpoint().protocol());
    if (ec) continue;
    sock.async_connect(entry.endpoint(), [&](const error_code& e) { ec = e; });
    // One connect deadline covers every address tried, not each one.
    if (!RunUntil(io, sock, connect_deadline)) {
      return std::unexpected(Failure(TransportErrorKind::kTimeout, 0, "connect: timeout"));
    }
    if (!ec) break;
  }
  if (ec) return std::unexpected(FromErrorCode(ec, Sprintf("dial tcp %s", url->authority)));
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  return Exchange(io, sock, head, request.body, deadline, make);
}

RawHttpConnection::RawHttpConnection(int status, HttpHeaders headers,
                                     std::unique_ptr<RawStream> stream)
    : status_(status), headers_(std::move(headers)), stream_(std::move(stream)) {}

RawHttpConnection::~RawHttpConnection() = default;

// Each call forwards to the stream picked by the exchange: an FdStream for plain connections, a
// CurlStream for TLS.
Result<std::size_t> RawHttpConnection::Read(char* data, std::size_t size) {
  return stream_->Read(data, size);
}
Result<void> RawHttpConnection::Write(std::string_view data) { return stream_->Write(data); }
void RawHttpConnection::CloseWrite() { stream_->CloseWrite(); }
void RawHttpConnection::Close() { stream_->Close(); }
void RawHttpConnection::SetReadDeadline(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  stream_->SetReadDeadline(deadline);
}

}  // namespace kit::net
