#include "kit/net/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/common/error.h"
#include "kit/common/text.h"
#include "kit/net/fd_stream.h"
#include "kit/net/tls.h"

namespace kit::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using generic_stream = asio::generic::stream_protocol;
using error_code = boost::system::error_code;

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

// The bytes of request bodies held at once across the server's connections
// (Options::body_budget).
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}

  bool limited() const { return limit_ > 0; }

  // Takes `n` bytes; with `wait` it waits for room, else it fails when there
  // is none now. One body alone always fits. False once stopped.
  bool Take(std::uint64_t n, bool wait) {
    std::unique_lock lock(mu_);
    auto fits = [&] { return stopped_ || held_ == 0 || held_ + n <= limit_; };
    if (wait) {
      cv_.wait(lock, fits);
    } else if (!fits()) {
      return false;
    }
    if (stopped_) return false;
    held_ += n;
    return true;
  }

  void Give(std::uint64_t n) {
    {
      std::lock_guard lock(mu_);
      held_ -= n;
    }
    cv_.notify_all();
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::uint64_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t held_ = 0;
  bool stopped_ = false;
};

// What one connection holds of the body budget for its current request.
struct BodyHold {
  explicit BodyHold(BodyBudget& b) : budget(b) {}
  ~BodyHold() { Release(); }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;

  void Release() {
    if (bytes > 0) budget.Give(bytes);
    bytes = 0;
    refused = false;
  }

  BodyBudget& budget;
  std::uint64_t bytes = 0;
  bool refused = false;  // a chunked body found no room
};

// Parses one request straight into the connection's reusable request record.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(HttpServer::Request& req, BodyHold& hold) : req_(req), hold_(hold) {}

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
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    req_.headers.Add(std::string_view(name.data(), name.size()),
                     std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (!length) return;
    if (hold_.budget.limited() && *length > 0) {
      // Waits for room: the client's bytes stay in the socket meanwhile.
      if (!hold_.budget.Take(*length, true)) {
        ec = asio::error::operation_aborted;  // the server stops
        return;
      }
      hold_.bytes += *length;
    }
    req_.body.reserve(static_cast<std::size_t>(std::min(*length, kMaxBodyReserve)));
  }
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    if (hold_.budget.limited() && !body.empty()) {
      if (!hold_.budget.Take(body.size(), false)) {
        hold_.refused = true;
        ec = asio::error::no_buffer_space;
        return 0;
      }
      hold_.bytes += body.size();
    }
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  HttpServer::Request& req_;
  BodyHold& hold_;
};

struct Route {
  std::string method;
  HttpServer::Handler handler;
};

struct PrefixRoute {
  std::string method;  // empty: any
  std::string prefix;
  HttpServer::Handler handler;
};

struct Conn {
  explicit Conn(int f) : fd(f) {}
  std::uint64_t id = 0;
  int fd;               // owned; closed by the connection's thread
  bool closed = false;  // guarded by Impl::mu
  std::thread thread;
};

// Beast's synchronous stream over a connection: reads through the
// connection's RawStream (plain or TLS); writes of a response go out in one
// system call on a plain socket.
class ConnStream {
 public:
  ConnStream(RawStream& io, int fd, bool tls) : io_(io), fd_(fd), tls_(tls) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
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
            internal::WaitFd(fd_, POLLOUT) == internal::WaitResult::kReady) {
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
  void SetReadDeadline(internal::Deadline deadline) override { inner_.SetReadDeadline(deadline); }

 private:
  internal::PendingBytes pending_;
  RawStream& inner_;
};

// "ip:port" of the peer, "[ip]:port" for IPv6, "@" on a Unix socket.
std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  if (ss.ss_family == AF_UNIX) return "@";
  tcp::endpoint ep;
  if (len > ep.capacity()) return "";
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return (ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string()) +
         ":" + std::to_string(ep.port());
}

enum class CloseMode { kNormal, kLinger, kReset };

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

std::string_view TrimSlash(std::string_view p) {
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

void SetPlain(HttpServer::Response& resp, int status, std::string_view body) {
  resp.status = status;
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.body.assign(body);
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(Options o) : opts(std::move(o)), body_budget(opts.body_budget) {}

  Options opts;
  std::unordered_map<std::string, std::vector<Route>> exact;
  std::vector<PrefixRoute> prefixes;  // longest prefix first once started

  asio::io_context io;  // run by the accept thread: the listener only
  // Owns the connections' sockets and is never run: connections do blocking
  // I/O on their own threads, and a socket watched by a running event loop
  // would wake that loop on every packet.
  asio::io_context conn_io;
  asio::basic_socket_acceptor<generic_stream> acceptor{io};
  asio::steady_timer backoff{io};
  std::chrono::milliseconds backoff_delay{0};
  // Keeps the accept thread's loop alive while accepting pauses.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  BodyBudget body_budget;
  std::thread accept_thread;
  std::atomic<std::uint16_t> port{0};
  std::string address;
  // The socket file made by Start: removed by Stop while it is still ours.
  bool socket_file = false;
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;

  std::mutex mu;
  std::condition_variable stop_cv;  // wakes delayed replies on Stop
  bool started = false;
  bool stopping = false;
  std::atomic<bool> stop_flag{false};  // `stopping` for the request path, read without the lock
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns;
  std::vector<std::uint64_t> finished;  // connection threads that ended
  bool accept_paused = false;           // max_connections are being served

  // Connections being served; under mu.
  std::size_t Live() const { return conns.size() - finished.size(); }

  Result<void> ListenTcp();
  Result<void> ListenUnix();
  void Accept();
  void Spawn(generic_stream::socket s);
  void Reap();
  void Serve(Conn& c);
  CloseMode ServeLoop(Conn& c);
  void Dispatch(const Request& req, Response& resp);
  bool WaitDelay(std::chrono::milliseconds d);
  static bool WriteResponse(ConnStream& c, std::string& head, const Request& req,
                            const Response& resp, bool close);
  static void LingerClose(int fd);
};

void HttpServer::Impl::Accept() {
  acceptor.async_accept(conn_io, [this](const error_code& ec, generic_stream::socket s) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    Reap();
    if (!ec) {
      backoff_delay = std::chrono::milliseconds(0);
      Spawn(std::move(s));
      if (opts.max_connections > 0) {
        // At the limit the next connection waits in the listen queue until
        // a connection ends (Serve resumes accepting).
        std::lock_guard lock(mu);
        if (Live() >= static_cast<std::size_t>(opts.max_connections)) {
          accept_paused = true;
          return;
        }
      }
      Accept();
      return;
    }
    // Out of descriptors or a similar passing failure: try again after a
    // growing pause instead of spinning.
    backoff_delay = std::min(std::max(backoff_delay * 2, std::chrono::milliseconds(5)),
                             std::chrono::milliseconds(1000));
    backoff.expires_after(backoff_delay);
    backoff.async_wait([this](const error_code& wec) {
      if (!wec) Accept();
    });
  });
}

void HttpServer::Impl::Spawn(generic_stream::socket s) {
  error_code ec;
  if (opts.unix_socket.empty()) s.set_option(tcp::no_delay(true), ec);
  // The connection's thread works on the bare descriptor from here on.
  int fd = s.release(ec);
  if (ec) {
    s.close(ec);
    return;
  }
  std::lock_guard lock(mu);
  if (stopping) {
    ::close(fd);
    return;
  }
  auto c = std::make_unique<Conn>(fd);
  c->id = ++next_id;
  Conn* raw = c.get();
  try {
    raw->thread = std::thread([this, raw] { Serve(*raw); });
  } catch (const std::system_error&) {
    ::close(fd);
    return;
  }
  conns.emplace(raw->id, std::move(c));
}

void HttpServer::Impl::Reap() {
  std::vector<std::unique_ptr<Conn>> done;
  {
    std::lock_guard lock(mu);
    for (std::uint64_t id : finished) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      done.push_back(std::move(it->second));
      conns.erase(it);
    }
    finished.clear();
  }
  for (auto& c : done) c->thread.join();
}

void HttpServer::Impl::Serve(Conn& c) {
  CloseMode mode = CloseMode::kNormal;
  try {
    mode = ServeLoop(c);
  } catch (const std::exception&) {
    // A fault in the server's own code: drop the connection, keep serving.
  }
  if (mode == CloseMode::kLinger) LingerClose(c.fd);
  std::lock_guard lock(mu);
  if (mode == CloseMode::kReset) {
    linger l{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(c.fd);
  c.closed = true;
  finished.push_back(c.id);
  if (accept_paused && !stopping) {
    accept_paused = false;
    asio::post(io, [this] {
      if (acceptor.is_open()) Accept();
    });
  }
}

CloseMode HttpServer::Impl::ServeLoop(Conn& c) {
  std::unique_ptr<RawStream> io;
  if (opts.tls) {
    auto tls = opts.tls->Accept(c.fd);
    if (!tls) return CloseMode::kNormal;  // a failed handshake: nothing to answer
    io = std::move(*tls);
  } else {
    io = std::make_unique<internal::FdStream>(c.fd, std::string(), false);
  }
  ConnStream stream(*io, c.fd, opts.tls != nullptr);
  beast::flat_buffer buf;
  Request req;
  Response resp;
  std::string head;
  BodyHold hold(body_budget);
  req.remote_address = PeerAddress(c.fd);
  const bool timed = opts.header_timeout.count() > 0 || opts.idle_timeout.count() > 0;
  auto after = [](std::chrono::milliseconds d) -> internal::Deadline {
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
      if (!opts.tls &&
          internal::WaitFd(c.fd, POLLIN, after(opts.idle_timeout)) != internal::WaitResult::kReady) {
        return CloseMode::kNormal;
      }
      error_code wait_ec;
      std::size_t n = stream.read_some(buf.prepare(kFirstRead), wait_ec);
      buf.commit(n);
      if (wait_ec || n == 0) return CloseMode::kNormal;
    }
    io->SetReadDeadline(after(opts.header_timeout));
    RequestParser parser(req, hold);
    parser.header_limit(opts.header_limit);
    parser.body_limit(opts.body_limit);
    error_code ec;
    http::read_header(stream, buf, parser, ec);
    if (timed) io->SetReadDeadline(std::nullopt);
    if (!ec && !parser.is_done()) {
      // The client may hold the body back until it is told to go on.
      if (req.version >= 11 && kit::AsciiEqualFold(req.HeaderFold("Expect"), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!stream.WriteAll(kContinue)) return CloseMode::kNormal;
      }
      http::read(stream, buf, parser, ec);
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
      Dispatch(req, resp);
    } catch (const std::exception&) {
      resp = Response();
      SetPlain(resp, 500, "500 Internal Server Error");
      close = true;
    }

    if (resp.delay > std::chrono::milliseconds(0) && !WaitDelay(resp.delay))
      return CloseMode::kNormal;
    if (resp.action == Response::kClose) return CloseMode::kNormal;
    if (resp.action == Response::kReset) return CloseMode::kReset;

    if (kit::AsciiEqualFold(resp.headers.GetFold("Connection"), "close")) close = true;
    if (stop_flag.load(std::memory_order_relaxed)) close = true;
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

void HttpServer::Impl::Dispatch(const Request& req, Response& resp) {
  if (auto it = exact.find(req.path); it != exact.end()) {
    std::string allow;
    for (const Route& r : it->second) {
      if (r.method == req.method) {
        r.handler(req, resp);
        return;
      }
      if (!allow.empty()) allow += ", ";
      allow += r.method;
    }
    resp.headers.Set("Allow", allow);
    SetPlain(resp, 405, "405 method not allowed");
    return;
  }

  // A route that differs only by a trailing slash, then one that also
  // differs in letter case, when it serves this method.
  std::string_view want = TrimSlash(req.path);
  const std::string* fixed = nullptr;
  for (int pass = 0; pass < 2 && fixed == nullptr; ++pass) {
    for (const auto& [path, routes] : exact) {
      std::string_view have = TrimSlash(path);
      bool same = pass == 0 ? have == want : kit::EqualFold(have, want);
      if (!same) continue;
      bool serves = std::any_of(routes.begin(), routes.end(),
                                [&](const Route& r) { return r.method == req.method; });
      if (serves) {
        fixed = &path;
        break;
      }
    }
  }
  if (fixed != nullptr) {
    std::string location = *fixed;
    if (!req.query.empty()) location += "?" + req.query;
    resp.status = req.method == "GET" ? 301 : 307;
    resp.headers.Set("Location", location);
    return;
  }

  for (const PrefixRoute& p : prefixes) {
    if (req.path.starts_with(p.prefix) && (p.method.empty() || p.method == req.method)) {
      p.handler(req, resp);
      return;
    }
  }
  SetPlain(resp, 404, "404 page not found");
}

bool HttpServer::Impl::WaitDelay(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  return !stop_cv.wait_for(lock, d, [&] { return stopping; });
}

bool HttpServer::Impl::WriteResponse(ConnStream& c, std::string& head, const Request& req,
                                     const Response& resp, bool close) {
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

void HttpServer::Impl::LingerClose(int fd) {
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

HttpServer::HttpServer() : HttpServer(Options()) {}
HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(std::string_view method, std::string_view path, Handler handler) {
  auto& routes = impl_->exact[std::string(path)];
  for (Route& r : routes) {
    if (r.method == method) {
      r.handler = std::move(handler);
      return;
    }
  }
  routes.push_back(Route{std::string(method), std::move(handler)});
}

void HttpServer::HandlePrefix(std::string_view method, std::string_view prefix, Handler handler) {
  impl_->prefixes.push_back(
      PrefixRoute{std::string(method), std::string(prefix), std::move(handler)});
}

Result<void> HttpServer::Impl::ListenTcp() {
  std::string addr_text = opts.host + ":" + std::to_string(opts.port);
  if (opts.host.find(':') != std::string::npos) {
    addr_text = "[" + opts.host + "]:" + std::to_string(opts.port);
  }
  error_code ec;
  tcp::endpoint ep;
  asio::ip::address ip = asio::ip::make_address(opts.host, ec);
  if (!ec) {
    ep = tcp::endpoint(ip, opts.port);
  } else {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(opts.host, std::to_string(opts.port), ec);
    if (ec || results.empty()) {
      return Fail(PlainErrorf("listen tcp %s: lookup %s: %s", addr_text, opts.host,
                              ec ? ec.message() : std::string("no such host")));
    }
    ep = results.begin()->endpoint();
  }
  generic_stream::endpoint gep(ep);
  acceptor.open(gep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return Fail(PlainErrorf("listen tcp %s: socket: %s", addr_text, ec.message()));
  acceptor.bind(gep, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return Fail(PlainErrorf("listen tcp %s: bind: %s", addr_text, ec.message()));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return Fail(PlainErrorf("listen tcp %s: listen: %s", addr_text, ec.message()));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::uint16_t bound = opts.port;
  if (::getsockname(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  port.store(bound);
  address =
      (ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string()) +
      ":" + std::to_string(bound);
  return {};
}

namespace {

// True when `path` is a socket file that no process accepts on: a connect
// attempt is refused.
bool IsStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  bool refused =
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

}  // namespace

Result<void> HttpServer::Impl::ListenUnix() {
  const std::string& path = opts.unix_socket;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Fail(PlainErrorf("listen unix %s: bind: %s", path, internal::ErrnoText(ENAMETOOLONG)));
  }
  if (IsStaleSocket(path)) ::unlink(path.c_str());
  generic_stream::endpoint gep{asio::local::stream_protocol::endpoint(path)};
  error_code ec;
  acceptor.open(gep.protocol(), ec);
  if (ec) return Fail(PlainErrorf("listen unix %s: socket: %s", path, ec.message()));
  auto fail = [&](std::string_view step, const std::string& text) {
    error_code ignored;
    acceptor.close(ignored);
    return Fail(PlainErrorf("listen unix %s: %s: %s", path, step, text));
  };
  acceptor.bind(gep, ec);
  if (ec) return fail("bind", ec.message());
  struct stat st {};
  // Nobody can connect before listen, so the mode is right before the first
  // client comes.
  if (::chmod(path.c_str(), 0660) != 0 || ::stat(path.c_str(), &st) != 0) {
    std::string text = internal::ErrnoText(errno);
    ::unlink(path.c_str());
    return fail("chmod", text);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(path.c_str());
    return fail("listen", ec.message());
  }
  socket_file = true;
  socket_dev = st.st_dev;
  socket_ino = st.st_ino;
  address = path;
  return {};
}

Result<void> HttpServer::Start() {
  Impl& m = *impl_;
  std::lock_guard lock(m.mu);
  if (m.started) return Fail(Error("http server: already started"));
  KIT_TRY(m.opts.unix_socket.empty() ? m.ListenTcp() : m.ListenUnix());
  std::stable_sort(
      m.prefixes.begin(), m.prefixes.end(),
      [](const PrefixRoute& a, const PrefixRoute& b) { return a.prefix.size() > b.prefix.size(); });
  m.work.emplace(m.io.get_executor());
  m.Accept();
  m.accept_thread = std::thread([&m] { m.io.run(); });
  m.started = true;
  return {};
}

std::uint16_t HttpServer::port() const { return impl_->port.load(); }

std::string HttpServer::address() const {
  std::lock_guard lock(impl_->mu);
  return impl_->address;
}

void HttpServer::Stop() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (!m.started || m.stopping) return;
    m.stopping = true;
    m.stop_flag.store(true);
  }
  m.stop_cv.notify_all();
  m.body_budget.Stop();
  asio::post(m.io, [&m] {
    error_code ec;
    m.acceptor.close(ec);
    m.backoff.cancel();
    m.work.reset();
  });
  m.accept_thread.join();

  std::vector<std::unique_ptr<Conn>> all;
  {
    std::lock_guard lock(m.mu);
    for (auto& [id, c] : m.conns) {
      // Wakes the connection's thread wherever it blocks on the socket; the
      // thread itself closes the descriptor.
      if (!c->closed) ::shutdown(c->fd, SHUT_RDWR);
      all.push_back(std::move(c));
    }
    m.conns.clear();
    m.finished.clear();
  }
  for (auto& c : all) c->thread.join();

  if (m.socket_file) {
    // Another server may have taken the path over since; its file stays.
    struct stat st {};
    if (::lstat(m.opts.unix_socket.c_str(), &st) == 0 && st.st_dev == m.socket_dev &&
        st.st_ino == m.socket_ino) {
      ::unlink(m.opts.unix_socket.c_str());
    }
    m.socket_file = false;
  }
}

}  // namespace kit::net
