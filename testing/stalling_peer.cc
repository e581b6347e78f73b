/*
 * Runs the peer on one serving thread. Serve accepts connections one after another, and Answer
 * reads each request head and replies by mode, leaving the connection open in conns_ so the client
 * sees the stall. A byte the destructor writes to the stop_ pipe wakes the accept and poll waits;
 * the thread is then joined and every descriptor closed.
 */
#include "testing/stalling_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "testing/loopback.h"

namespace kit::testing {

StallingPeer::StallingPeer(Mode mode, std::string body, std::size_t sent)
    : mode_(mode), body_(std::move(body)), sent_(std::min(sent, body_.size())) {
  // When the pipe or the listener cannot be made, no thread starts and host_ stays empty.
  if (::pipe2(stop_, O_CLOEXEC) != 0) return;
  const LoopbackListener listener = ListenOnLoopback();
  listen_fd_ = listener.fd;
  if (listen_fd_ < 0) return;
  host_ = "127.0.0.1:" + std::to_string(listener.port);
  thread_ = std::thread([this] { Serve(); });
}

StallingPeer::~StallingPeer() {
  if (stop_[1] >= 0) (void)::write(stop_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : conns_) ::close(fd);
  for (int fd : {listen_fd_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void StallingPeer::Serve() {
  for (;;) {
    const int fd = AcceptUntilStopped(listen_fd_, stop_[0]);
    if (fd < 0) return;
    conns_.push_back(fd);
    Answer(fd);
  }
}

// Reads the request's head (its body, if any, is left unread), then
// answers as the mode says.
void StallingPeer::Answer(int fd) {
  std::string head;
  for (;;) {
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd fds[2] = {{stop_[0], POLLIN, 0}, {fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents != 0) return;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    if (!head.starts_with("HEAD ")) break;
    // Asked whether an object is there: it is not, and the next request
    // on this connection is read.
    head.erase(0, head.find("\r\n\r\n") + 4);
    const std::string_view none = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    if (::send(fd, none.data(), none.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(none.size())) {
      return;
    }
  }
  if (mode_ == Mode::kNeverAnswer) return;
  // Content-Length announces the whole body, but only its first sent_ bytes follow: with a
  // 100-byte body and sent 40, the client waits for 60 bytes that never come.
  std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                    "\r\nETag: \"stall\"\r\n\r\n" + body_.substr(0, sent_);
  for (std::size_t done = 0; done < out.size();) {
    const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (mode_ == Mode::kCloseMidBody) {
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace kit::testing
