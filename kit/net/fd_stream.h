// RawStream over a connected stream socket descriptor (TCP or Unix). Used by
// the server's connection take-over and the client's upgraded connections.
// Internal to kit/net.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "kit/net/http_types.h"

namespace kit::net::internal {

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

 private:
  int fd_;
  bool owns_;
  std::string pending_;
  std::size_t pending_off_ = 0;
  std::atomic<bool> closed_{false};
};

// The C library's text for an errno value, e.g. "Connection reset by peer".
std::string ErrnoText(int err);

}  // namespace kit::net::internal
