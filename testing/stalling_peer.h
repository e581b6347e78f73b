// StallingPeer: a loopback HTTP peer that fails the way a broken store or
// network does. It accepts every connection and reads the request's head,
// then, by its mode, never answers; or answers a head that announces the
// whole body, sends part of it and then nothing more; or sends that part
// and closes the connection. Whether an object is there (a HEAD request)
// it answers at once: not found. Connections stay open until the peer goes.
//
// Thread-safety: the accessors may be called from any thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kit::testing {

class StallingPeer {
 public:
  enum class Mode { kNeverAnswer, kStallMidBody, kCloseMidBody };

  // `body` is the whole body the head announces; the mid-body modes send
  // its first `sent` bytes.
  StallingPeer(Mode mode, std::string body, std::size_t sent);
  ~StallingPeer();
  StallingPeer(const StallingPeer&) = delete;
  StallingPeer& operator=(const StallingPeer&) = delete;

  // "127.0.0.1:<port>", or "" when the peer could not listen.
  std::string host() const { return host_; }
  // Requests whose head was read.
  int requests() const { return requests_.load(); }

 private:
  void Serve();
  void Answer(int fd);

  Mode mode_;
  std::string body_;
  std::size_t sent_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::string host_;
  std::atomic<int> requests_{0};
  std::vector<int> conns_;
  std::thread thread_;
};

}  // namespace kit::testing
