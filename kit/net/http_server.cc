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
#include "kit/net/http_server_impl.h"

namespace kit::net {
namespace {

using internal::CloseMode;
using internal::Conn;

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

void HttpServer::Impl::Accept() {
  // Asio's accept cannot take a connection close-on-exec: the loop waits
  // until the (non-blocking) listener is readable and takes it with accept4.
  acceptor.async_wait(asio::socket_base::wait_read, [this](const error_code& ec) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    Reap();
    const int fd = ec ? -1 : ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    // Nothing to take after all (a peer that gave up before it was taken).
    if (fd < 0 && !ec &&
        (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)) {
      Accept();
      return;
    }
    if (fd >= 0) {
      backoff_delay = std::chrono::milliseconds(0);
      Spawn(fd);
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

void HttpServer::Impl::Spawn(int fd) {
  if (opts.unix_socket.empty()) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  // The connection's thread works on the bare descriptor.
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
  } catch (...) {
    // A fault in the server's own code or in a hijack callback, whatever it
    // threw: drop the connection, keep serving.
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
