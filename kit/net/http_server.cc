#include "kit/net/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <cerrno>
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
#include "kit/net/http_server_internal.h"

namespace kit::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using generic_stream = asio::generic::stream_protocol;
using error_code = boost::system::error_code;
using internal::CloseMode;

struct Conn {
  explicit Conn(int f) : fd(f) {}
  std::uint64_t id = 0;
  int fd;               // owned; closed by the connection's thread
  bool closed = false;  // guarded by Impl::mu
  std::thread thread;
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

}  // namespace

struct HttpServer::Impl final : internal::ConnHost {
  explicit Impl(Options o) : opts(std::move(o)), budget(opts.body_budget) {}

  Options opts;
  internal::RouteTable routes;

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
  internal::BodyBudget budget;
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

  // What the connections' loops ask of the server.
  const Options& options() const override { return opts; }
  internal::BodyBudget& body_budget() override { return budget; }
  bool stop_requested() const override { return stop_flag.load(std::memory_order_relaxed); }
  void Dispatch(const Request& req, Response& resp) override { routes.Dispatch(req, resp); }
  bool WaitDelay(std::chrono::milliseconds d) override;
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
    mode = internal::ServeConnection(*this, c.fd, PeerAddress(c.fd));
  } catch (const std::exception&) {
    // A fault in the server's own code: drop the connection, keep serving.
  }
  if (mode == CloseMode::kLinger) internal::LingerClose(c.fd);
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

bool HttpServer::Impl::WaitDelay(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  return !stop_cv.wait_for(lock, d, [&] { return stopping; });
}

HttpServer::HttpServer() : HttpServer(Options()) {}
HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(std::string_view method, std::string_view path, Handler handler) {
  impl_->routes.Handle(method, path, std::move(handler));
}

void HttpServer::HandlePrefix(std::string_view method, std::string_view prefix, Handler handler) {
  impl_->routes.HandlePrefix(method, prefix, std::move(handler));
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
  m.routes.SortPrefixes();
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
  m.budget.Stop();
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
