// The server's connection loop: each request is parsed with Beast straight
// into the connection's reusable request record, handed to the server's
// routes, and its reply written (see kit/net/http_server.h).

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "kit/common/text.h"
#include "kit/net/fd_stream.h"
#include "kit/net/http_server_internal.h"
#include "kit/net/tls.h"

namespace kit::net::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
using Request = HttpServer::Request;
using Response = HttpServer::Response;

// Bodies are read into the request as they arrive; a declared length is
// reserved up to this much at once, so a lying Content-Length cannot make the
// server allocate its whole limit up front.
constexpr std::uint64_t kMaxBodyReserve = 64u << 20;
// Buffers that grew past this for one large message are given back after it.
constexpr std::size_t kKeepCapacity = 4u << 20;
// Error replies that leave a request body unread are followed by a lingering
// close: the sending side is shut and the rest of the body is read and
// dropped for a while, so that the client sees the reply instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 4u << 20;
// The first read of a kept-alive connection's next request.
constexpr std::size_t kFirstRead = 16384;
// Room beyond the head limit for one read's bytes (what a read asks for at most).
constexpr std::size_t kReadRoom = 65536;

// What one connection holds of the body budget for its current request.
//
// A body of declared length takes its whole length before its first byte is
// read, or nothing: it waits for room within the body time-out (then 503),
// and never waits while it holds a part. A chunked body is charged as its
// bytes arrive and never waits: no room is 503 at once. On a server without
// a body time-out nothing waits for room. (Every body, holding budget or
// not, must arrive whole within the body time-out: see ServeConnection.)
struct BodyHold {
  using TimePoint = std::chrono::steady_clock::time_point;

  BodyHold(BodyBudget& b, std::chrono::milliseconds room_wait) : budget(b), room_wait(room_wait) {}
  ~BodyHold() { Release(); }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;

  void Release() {
    if (bytes > 0) budget.Give(bytes);
    bytes = 0;
    refused = false;
  }

  // Takes the declared length `n` of a body whole. Sets `ec` on failure.
  void Reserve(std::uint64_t n, error_code& ec) {
    if (!budget.limited() || n == 0) return;
    std::optional<TimePoint> wait_until;
    if (room_wait.count() > 0) wait_until = std::chrono::steady_clock::now() + room_wait;
    Take(n, wait_until, ec);
  }

  // Charges `n` arrived bytes of a chunked body, without waiting. Sets `ec`
  // on failure.
  void Charge(std::uint64_t n, error_code& ec) {
    if (!budget.limited() || n == 0) return;
    Take(n, std::nullopt, ec);
  }

  BodyBudget& budget;
  const std::chrono::milliseconds room_wait;  // Options::body_timeout
  std::uint64_t bytes = 0;
  bool refused = false;  // the body found no room

 private:
  void Take(std::uint64_t n, std::optional<TimePoint> wait_until, error_code& ec) {
    switch (budget.Take(n, bytes, wait_until)) {
      case BodyBudget::kTaken:
        bytes += n;
        return;
      case BodyBudget::kNoRoom:
        refused = true;
        ec = asio::error::no_buffer_space;
        return;
      case BodyBudget::kStopped:
        ec = asio::error::operation_aborted;  // the server stops
        return;
    }
  }
};

// Parses one request straight into the connection's reusable request record.
class RequestParser final : public http::basic_parser<true> {
 public:
  // `max_fields`: most header and trailer fields of one request; 0 for no
  // limit.
  RequestParser(HttpServer::Request& req, BodyHold& hold, std::uint32_t max_fields)
      : req_(req), hold_(hold), max_fields_(max_fields) {}

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    std::string_view t(target.data(), target.size());
    std::size_t q = t.find('?');
    if (q == std::string_view::npos) {
      req_.path.assign(t);
      req_.query.clear();
    } else {
      req_.path.assign(t.substr(0, q));
      req_.query.assign(t.substr(q + 1));
    }
    req_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  // Trailer fields come here too, after the head's.
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    if (max_fields_ > 0 && req_.headers.size() >= max_fields_) {
      ec = http::error::header_limit;  // answered 431, as a head too large
      return;
    }
    req_.headers.Add(std::string_view(name.data(), name.size()),
                     std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (!length) return;
    req_.body.reserve(static_cast<std::size_t>(std::min(*length, kMaxBodyReserve)));
  }
  // A body of declared length took its budget before it was read.
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    hold_.Charge(body.size(), ec);
    if (ec) return 0;
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  HttpServer::Request& req_;
  BodyHold& hold_;
  const std::uint32_t max_fields_;
};

// Beast's synchronous stream over a connection: reads through the
// connection's RawStream (plain or TLS); writes of a response go out in one
// system call on a plain socket.
class ConnStream {
 public:
  ConnStream(RawStream& io, int fd, bool tls) : io_(io), fd_(fd), tls_(tls) {}

  // While set, no read ends after `until` (a body's deadline): one that
  // would fails, also when bytes keep coming. None ends it and clears the
  // read deadline.
  void SetUntil(Deadline until) {
    if (until_ && !until) io_.SetReadDeadline(std::nullopt);
    until_ = until;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    if (until_) {
      if (std::chrono::steady_clock::now() >= *until_) {
        ec = asio::error::timed_out;
        return 0;
      }
      io_.SetReadDeadline(until_);
    }
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = io_.Read(static_cast<char*>(b.data()), b.size());
      if (!n) {
        ec = asio::error::connection_reset;
        return 0;
      }
      if (*n == 0) ec = asio::error::eof;
      return *n;
    }
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes `a` then `b` in full.
  bool WriteAll(std::string_view a, std::string_view b = {}) {
    if (tls_) {
      // One record for a small reply instead of two.
      if (!b.empty() && a.size() + b.size() <= 16384) {
        std::string joined;
        joined.reserve(a.size() + b.size());
        joined.append(a).append(b);
        return io_.Write(joined).has_value();
      }
      return io_.Write(a).has_value() && (b.empty() || io_.Write(b).has_value());
    }
    iovec v[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    int count = b.empty() ? 1 : 2;
    iovec* cur = v;
    while (count > 0) {
      msghdr m{};
      m.msg_iov = cur;
      m.msg_iovlen = static_cast<std::size_t>(count);
      ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
            WaitFd(fd_, POLLOUT) == WaitResult::kReady) {
          continue;
        }
        return false;
      }
      auto left = static_cast<std::size_t>(n);
      while (count > 0 && left >= cur->iov_len) {
        left -= cur->iov_len;
        ++cur;
        --count;
      }
      if (count > 0) {
        cur->iov_base = static_cast<char*>(cur->iov_base) + left;
        cur->iov_len -= left;
      }
    }
    return true;
  }

 private:
  RawStream& io_;
  int fd_;
  bool tls_;
  Deadline until_;
};

// A taken-over connection: the bytes already read behind the request come
// first, then the connection's own stream.
class PrefixStream final : public RawStream {
 public:
  PrefixStream(std::string pending, RawStream& inner)
      : pending_(std::move(pending)), inner_(inner) {}
  Result<std::size_t> Read(char* data, std::size_t size) override {
    if (!pending_.empty()) return pending_.Take(data, size);
    return inner_.Read(data, size);
  }
  Result<void> Write(std::string_view data) override { return inner_.Write(data); }
  void CloseWrite() override { inner_.CloseWrite(); }
  void Close() override { inner_.Close(); }
  void SetReadDeadline(Deadline deadline) override { inner_.SetReadDeadline(deadline); }

 private:
  PendingBytes pending_;
  RawStream& inner_;
};

void AppendInt(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A header value must not end the header early: line breaks become blanks.
void AppendHeaderValue(std::string& out, std::string_view v) {
  std::size_t start = out.size();
  out.append(v);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

bool StatusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

bool WriteResponse(ConnStream& c, std::string& head, const Request& req, const Response& resp,
                   bool close) {
  head.clear();
  head += "HTTP/1.1 ";
  AppendInt(head, static_cast<std::uint64_t>(std::clamp(resp.status, 100, 999)));
  head += ' ';
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(resp.status)));
  if (http::int_to_status(static_cast<unsigned>(resp.status)) != http::status::unknown) {
    head.append(reason.data(), reason.size());
  }
  head += "\r\n";
  bool has_length = false;
  bool has_encoding = false;
  bool has_connection = false;
  for (const HttpHeader& h : resp.headers) {
    if (!ValidHeaderName(h.name)) continue;
    has_length = has_length || kit::AsciiEqualFold(h.name, "Content-Length");
    has_encoding = has_encoding || kit::AsciiEqualFold(h.name, "Transfer-Encoding");
    has_connection = has_connection || kit::AsciiEqualFold(h.name, "Connection");
    head += h.name;
    head += ": ";
    AppendHeaderValue(head, h.value);
    head += "\r\n";
  }
  if (!resp.hijack) {
    if (!has_length && !has_encoding && StatusHasBody(resp.status)) {
      head += "Content-Length: ";
      AppendInt(head, resp.body.size());
      head += "\r\n";
    }
    if (!has_connection) {
      if (close) {
        head += "Connection: close\r\n";
      } else if (req.version == 10) {
        head += "Connection: keep-alive\r\n";
      }
    }
  }
  head += "\r\n";
  bool with_body = req.method != "HEAD" && StatusHasBody(resp.status) && !resp.body.empty();
  return c.WriteAll(head, with_body ? std::string_view(resp.body) : std::string_view());
}

}  // namespace

CloseMode ServeConnection(ConnHost& host, int fd, std::string remote_address) {
  const HttpServer::Options& opts = host.options();
  std::unique_ptr<RawStream> io;
  if (opts.tls) {
    auto tls = opts.tls->Accept(fd);
    if (!tls) return CloseMode::kNormal;  // a failed handshake: nothing to answer
    io = std::move(*tls);
  } else {
    io = std::make_unique<FdStream>(fd, std::string(), false);
  }
  ConnStream stream(*io, fd, opts.tls != nullptr);
  // What waits in the buffer unparsed is a head, a chunk's size line with its
  // extensions, or a trailer block: none may hold more than the head limit,
  // plus one read. Body bytes are taken out as they come.
  beast::flat_buffer buf = opts.header_limit > 0
                               ? beast::flat_buffer(std::size_t{opts.header_limit} + kReadRoom)
                               : beast::flat_buffer();
  Request req;
  Response resp;
  std::string head;
  BodyHold hold(host.body_budget(), opts.body_timeout);
  req.remote_address = std::move(remote_address);
  const bool timed = opts.header_timeout.count() > 0 || opts.idle_timeout.count() > 0;
  auto after = [](std::chrono::milliseconds d) -> Deadline {
    if (d.count() <= 0) return std::nullopt;
    return std::chrono::steady_clock::now() + d;
  };
  for (bool first = true;; first = false) {
    hold.Release();
    req.headers.clear();
    req.body.clear();
    if (timed && !first && buf.size() == 0) {
      // A kept-alive connection: wait for the next request's first byte
      // within the idle time-out, then for the rest of its head within the
      // header time-out.
      io->SetReadDeadline(after(opts.idle_timeout));
      // On a plain socket the next request is seldom there yet: wait for it
      // rather than first try a read that finds nothing.
      if (!opts.tls && WaitFd(fd, POLLIN, after(opts.idle_timeout)) != WaitResult::kReady) {
        return CloseMode::kNormal;
      }
      error_code wait_ec;
      std::size_t n = stream.read_some(buf.prepare(kFirstRead), wait_ec);
      buf.commit(n);
      if (wait_ec || n == 0) return CloseMode::kNormal;
    }
    io->SetReadDeadline(after(opts.header_timeout));
    RequestParser parser(req, hold, opts.max_header_fields);
    parser.header_limit(opts.header_limit);
    parser.body_limit(opts.body_limit);
    error_code ec;
    http::read_header(stream, buf, parser, ec);
    if (timed) io->SetReadDeadline(std::nullopt);
    // A body of declared length takes its budget whole before it is read
    // (or told to come), so that no body waits for room while it holds some.
    if (!ec && !parser.is_done()) {
      if (auto length = parser.content_length()) hold.Reserve(*length, ec);
    }
    if (!ec && !parser.is_done()) {
      // The whole body, chunk sizes, extensions and trailers included, must
      // arrive within the body time-out of the end of its head, or of
      // getting its room in the budget when it waited for that. Else it is
      // given up and its connection closed without a reply: what it held
      // (its place, its bytes of the budget) goes back.
      stream.SetUntil(after(opts.body_timeout));
      // The client may hold the body back until it is told to go on.
      if (req.version >= 11 && kit::AsciiEqualFold(req.HeaderFold("Expect"), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!stream.WriteAll(kContinue)) return CloseMode::kNormal;
      }
      http::read(stream, buf, parser, ec);
      stream.SetUntil(std::nullopt);
    }

    resp.status = 200;
    resp.headers.clear();
    resp.body.clear();
    resp.action = Response::kReply;
    resp.delay = std::chrono::milliseconds(0);
    resp.hijack = nullptr;

    if (ec) {
      if (hold.refused) {
        SetPlain(resp, 503, "503 Service Unavailable");
      } else if (ec == http::error::body_limit) {
        SetPlain(resp, 413, "413 Request Entity Too Large");
      } else if (ec == http::error::header_limit) {
        SetPlain(resp, 431, "431 Request Header Fields Too Large");
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message &&
                 ec != http::error::need_more) {
        SetPlain(resp, 400, "400 Bad Request");
      } else {
        return CloseMode::kNormal;  // the peer went away or the server stops
      }
      WriteResponse(stream, head, req, resp, true);
      return CloseMode::kLinger;
    }

    bool close = !parser.keep_alive();
    try {
      host.Dispatch(req, resp);
    } catch (...) {
      // A handler's fault, whatever it threw, fails its request only.
      resp = Response();
      SetPlain(resp, 500, "500 Internal Server Error");
      close = true;
    }

    if (resp.delay > std::chrono::milliseconds(0) && !host.WaitDelay(resp.delay))
      return CloseMode::kNormal;
    if (resp.action == Response::kClose) return CloseMode::kNormal;
    if (resp.action == Response::kReset) return CloseMode::kReset;

    if (kit::AsciiEqualFold(resp.headers.GetFold("Connection"), "close")) close = true;
    if (host.stop_requested()) close = true;
    if (!WriteResponse(stream, head, req, resp, close && !resp.hijack)) return CloseMode::kNormal;
    if (resp.hijack) {
      hold.Release();
      auto pending = buf.data();
      PrefixStream taken(std::string(static_cast<const char*>(pending.data()), pending.size()),
                         *io);
      resp.hijack(taken);
      return CloseMode::kNormal;
    }
    if (close) return CloseMode::kNormal;

    if (req.body.capacity() > kKeepCapacity) std::string().swap(req.body);
    if (resp.body.capacity() > kKeepCapacity) std::string().swap(resp.body);
    if (head.capacity() > kKeepCapacity) std::string().swap(head);
  }
}

void LingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto until = std::chrono::steady_clock::now() + kLingerTime;
  std::size_t total = 0;
  char scratch[16384];
  while (total < kLingerBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
}

}  // namespace kit::net::internal
