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

WaitResult WaitFd(int fd, short events, Deadline deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return WaitResult::kTimedOut;
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    int r = ::poll(&p, 1, wait_ms);
    if (r > 0) return WaitResult::kReady;
    if (r == 0) {
      if (deadline) continue;  // the loop head decides whether time is left
      return WaitResult::kReady;
    }
    if (errno != EINTR) return WaitResult::kFailed;
  }
}

std::size_t PendingBytes::Take(char* data, std::size_t size) {
  if (empty()) return 0;
  std::size_t n = std::min(size, bytes_.size() - off_);
  std::memcpy(data, bytes_.data() + off_, n);
  off_ += n;
  if (empty()) {
    std::string().swap(bytes_);
    off_ = 0;
  }
  return n;
}

FdStream::FdStream(int fd, std::string pending, bool owns)
    : fd_(fd), owns_(owns), pending_(std::move(pending)) {}

FdStream::~FdStream() {
  if (owns_ && fd_ >= 0) ::close(fd_);
}

// The socket may be in non-blocking mode (it was set up by an event loop);
// waiting in poll keeps Read and Write blocking either way. With a read
// deadline the wait comes first, so that a blocking socket cannot hold the
// reader past it.
Result<std::size_t> FdStream::Read(char* data, std::size_t size) {
  if (!pending_.empty()) return pending_.Take(data, size);
  if (size == 0) return std::size_t{0};
  const int flags = read_deadline_ ? MSG_DONTWAIT : 0;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return std::size_t{0};
    ssize_t n = ::recv(fd_, data, size, flags);
    if (n >= 0) return static_cast<std::size_t>(n);
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      WaitResult w = WaitFd(fd_, POLLIN, read_deadline_);
      if (w == WaitResult::kReady) continue;
      if (w == WaitResult::kTimedOut) return Fail(Error(std::string(kReadTimeoutText)));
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
      if (WaitFd(fd_, POLLOUT) == WaitResult::kReady) continue;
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
