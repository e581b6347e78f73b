#include "kit/net/fd_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kit/common/error.h"

namespace kit::net::internal {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be `buf`.
  return std::string(strerror_r(err, buf, sizeof buf));
}

FdStream::FdStream(int fd, std::string pending, bool owns)
    : fd_(fd), owns_(owns), pending_(std::move(pending)) {}

FdStream::~FdStream() {
  if (owns_ && fd_ >= 0) ::close(fd_);
}

// The socket may be in non-blocking mode (it was set up by an event loop);
// waiting in poll keeps Read and Write blocking either way.
static bool WaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, -1);
    if (r >= 0) return true;
    if (errno != EINTR) return false;
  }
}

Result<std::size_t> FdStream::Read(char* data, std::size_t size) {
  if (pending_off_ < pending_.size()) {
    std::size_t n = std::min(size, pending_.size() - pending_off_);
    std::memcpy(data, pending_.data() + pending_off_, n);
    pending_off_ += n;
    if (pending_off_ == pending_.size()) {
      pending_.clear();
      pending_off_ = 0;
    }
    return n;
  }
  if (size == 0) return std::size_t{0};
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return std::size_t{0};
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (WaitReady(fd_, POLLIN)) continue;
      err = errno;
    }
    return Fail(PlainErrorf("read: %s", ErrnoText(err)));
  }
}

Result<void> FdStream::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (WaitReady(fd_, POLLOUT)) continue;
      err = errno;
    }
    return Fail(PlainErrorf("write: %s", ErrnoText(err)));
  }
  return {};
}

void FdStream::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

void FdStream::Close() {
  closed_.store(true, std::memory_order_release);
  // Shutting down (not closing) wakes a reader blocked on another thread
  // without freeing the descriptor number under it.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace kit::net::internal
