// RawStream over a connected stream socket descriptor (TCP or Unix), and the
// two pieces every stream of kit/net is made of: waiting for a socket with an
// optional deadline, and serving bytes that were read ahead of a stream
// before the stream's own. Used by the server's connections and take-over,
// its TLS streams and the client's upgraded connections. Internal to kit/net.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kit/net/http_types.h"

namespace kit::net::internal {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

enum class WaitResult {
  kReady,     // the socket is ready (or closed: the next call on it tells)
  kTimedOut,  // the deadline passed first
  kFailed,    // poll failed; errno holds why
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or the deadline
// passes; no deadline waits as long as it takes. Interruptions are retried.
WaitResult WaitFd(int fd, short events, Deadline deadline = std::nullopt);

// Bytes read ahead of a stream (behind an HTTP head), handed out before the
// stream's own. Not thread-safe: the stream's one reader uses it.
class PendingBytes {
 public:
  PendingBytes() = default;
  explicit PendingBytes(std::string bytes) : bytes_(std::move(bytes)) {}

  bool empty() const { return off_ >= bytes_.size(); }
  // Copies up to `size` bytes into `data` and returns how many; 0 once all
  // were handed out (the storage is then given back).
  std::size_t Take(char* data, std::size_t size);

 private:
  std::string bytes_;
  std::size_t off_ = 0;
};

class FdStream final : public RawStream {
 public:
  // `pending`: bytes already read from the socket that belong to the stream.
  // With `owns` the descriptor is closed by the destructor; otherwise its
  // owner closes it after the stream is gone.
  FdStream(int fd, std::string pending, bool owns);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  Result<std::size_t> Read(char* data, std::size_t size) override;
  Result<void> Write(std::string_view data) override;
  void CloseWrite() override;
  void Close() override;
  void SetReadDeadline(Deadline deadline) override { read_deadline_ = deadline; }

 private:
  int fd_;
  bool owns_;
  PendingBytes pending_;
  Deadline read_deadline_;  // used by the reader only
  std::atomic<bool> closed_{false};
};

// The C library's text for an errno value, e.g. "Connection reset by peer".
std::string ErrnoText(int err);

// The text of a read that waited past its deadline.
inline constexpr std::string_view kReadTimeoutText = "read: i/o timeout";

}  // namespace kit::net::internal
