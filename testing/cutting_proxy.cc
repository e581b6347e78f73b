/*
 * Copies bytes between loopback clients and a server on `target_port` so that a test can lose one
 * connection at a chosen request. The constructor opens a loopback listener and a stop pipe, then
 * starts an acceptor thread. That thread starts one Relay thread per client, and each Relay
 * connects to the server and polls the client, the server and the stop pipe. When a client read
 * holds the marker set by CutAt, TakeMarker disarms it, the chunk is still forwarded, and the next
 * server read is dropped. Both sockets are then closed and `cuts_` is counted. The destructor
 * writes to the stop pipe and joins every thread.
 */
#include "testing/cutting_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/loopback.h"

namespace kit::testing {

namespace {

// Repeats send until every byte is written, since one send may write only part. MSG_NOSIGNAL makes
// a peer that has gone return an error instead of raising SIGPIPE. An error or a zero-length send
// gives false.
bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

CuttingProxy::CuttingProxy(int target_port) : target_port_(target_port) {
  // If the pipe or the listener cannot be opened, no acceptor starts and port() stays 0; the
  // destructor then closes only the descriptors that did open.
  if (::pipe2(stop_, O_CLOEXEC) != 0) return;
  const LoopbackListener listener = ListenOnLoopback();
  listen_fd_ = listener.fd;
  if (listen_fd_ < 0) return;
  port_ = listener.port;
  acceptor_ = std::thread([this] { Accept(); });
}

CuttingProxy::~CuttingProxy() {
  // The byte is never read, so stop_[0] stays readable and wakes the acceptor and every relay poll
  // at once.
  if (stop_[1] >= 0) (void)::write(stop_[1], "x", 1);
  // The acceptor is the only thread that appends to relays_, so it must be joined before that
  // vector is walked.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : relays_) t.join();
  for (int fd : {listen_fd_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void CuttingProxy::CutAt(std::string marker) {
  std::lock_guard lock(mu_);
  marker_ = std::move(marker);
}

bool CuttingProxy::TakeMarker(const std::string& chunk) {
  std::lock_guard lock(mu_);
  // Clearing on a match arms the cut for one connection only; an empty marker means disarmed.
  if (marker_.empty() || chunk.find(marker_) == std::string::npos) return false;
  marker_.clear();
  return true;
}

void CuttingProxy::Accept() {
  for (;;) {
    const int fd = AcceptUntilStopped(listen_fd_, stop_[0]);
    if (fd < 0) return;
    relays_.emplace_back([this, fd] { Relay(fd); });
  }
}

void CuttingProxy::Relay(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(target_port_));
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  bool cutting = false;  // the marked chunk went on: the next answer is dropped
  char buf[16384];
  for (;;) {
    pollfd fds[3] = {{stop_[0], POLLIN, 0}, {client, POLLIN, 0}, {server, POLLIN, 0}};
    // A failed poll is retried. The stop pipe is checked first, so shutdown wins over pending
    // data.
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      const std::string chunk(buf, static_cast<std::size_t>(n));
      // Only this single read is searched, so a marker split across two reads of up to 16384 bytes
      // is not matched.
      if (!cutting && TakeMarker(chunk)) cutting = true;
      if (!SendAll(server, chunk.data(), chunk.size())) break;
    }
    if (fds[2].revents != 0) {
      const ssize_t n = ::read(server, buf, sizeof buf);
      if (n <= 0) break;
      // Any server bytes read after the marked chunk count as its answer.
      if (cutting) {
        ++cuts_;
        break;
      }
      if (!SendAll(client, buf, static_cast<std::size_t>(n))) break;
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace kit::testing
