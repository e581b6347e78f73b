// Setting up the server's listener: a TCP address (a host name is looked
// up) or a Unix socket file.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cerrno>
#include <cstring>
#include <string>

#include "kit/common/error.h"
#include "kit/net/fd_stream.h"
#include "kit/net/http_server_impl.h"

namespace kit::net {

namespace {

// Opens the listener's socket close-on-exec (Asio's own open cannot): a
// process started by the program must not keep its port. Non-blocking, for
// the accept loop (see Accept).
error_code OpenListener(asio::basic_socket_acceptor<generic_stream>& acceptor,
                        const generic_stream& protocol) {
  // SOCK_CLOEXEC is set in the same call that creates the socket, so no process started by another
  // thread can inherit it before the flag is on.
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return error_code(errno, boost::system::system_category());
  error_code ec;
  // assign takes the descriptor over only when it succeeds; on failure it is still ours and is
  // closed here.
  acceptor.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  // By now the acceptor owns the descriptor, so closing the acceptor closes it. On success ec is
  // clear and the function returns success.
  acceptor.non_blocking(true, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace

Result<void> HttpServer::Impl::ListenTcp() {
  // Used only in error texts. An IPv6 literal is bracketed so the port stays apart: host "::1"
  // with port 8080 gives "[::1]:8080".
  std::string addr_text = opts.host + ":" + std::to_string(opts.port);
  if (opts.host.find(':') != std::string::npos) {
    addr_text = "[" + opts.host + "]:" + std::to_string(opts.port);
  }
  error_code ec;
  tcp::endpoint ep;
  // A literal address is used as it is; only a name goes to the resolver, and only its first
  // result is bound.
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
  // The generic endpoint lets one acceptor type serve both TCP and Unix listeners.
  generic_stream::endpoint gep(ep);
  ec = OpenListener(acceptor, gep.protocol());
  // Reuse is set before bind so that a restarted server can bind a port whose old connections are
  // still in TIME_WAIT.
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
  // Reads back the port the system chose, which differs from opts.port when that is 0. If
  // getsockname fails, opts.port is kept.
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
  // lstat does not follow links, so a symbolic link at the path never counts as stale and is never
  // removed.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // No terminator is copied: sa is zeroed and the path is shorter than sun_path (ListenUnix checks
  // this first), so the trailing zero is already there.
  std::memcpy(sa.sun_path, path.data(), path.size());
  bool refused =
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

}  // namespace

Result<void> HttpServer::Impl::ListenUnix() {
  const std::string& path = opts.unix_socket;
  // The path needs room for its terminating zero, so a path that fills sun_path exactly is
  // rejected too.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Fail(PlainErrorf("listen unix %s: bind: %s", path, internal::ErrnoText(ENAMETOOLONG)));
  }
  // Only a dead socket file is removed; a live one stays, and bind then fails with address in use.
  if (IsStaleSocket(path)) ::unlink(path.c_str());
  generic_stream::endpoint gep{asio::local::stream_protocol::endpoint(path)};
  error_code ec = OpenListener(acceptor, gep.protocol());
  if (ec) return Fail(PlainErrorf("listen unix %s: socket: %s", path, ec.message()));
  // Every later failure closes the acceptor before it returns the error.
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
    // errno is saved before unlink can overwrite it.
    std::string text = internal::ErrnoText(errno);
    ::unlink(path.c_str());
    return fail("chmod", text);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(path.c_str());
    return fail("listen", ec.message());
  }
  // Device and inode identify the file made here, so that a later check can tell whether the path
  // still names it before removing it.
  socket_file = true;
  socket_dev = st.st_dev;
  socket_ino = st.st_ino;
  address = path;
  return {};
}

}  // namespace kit::net
