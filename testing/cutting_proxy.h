// CuttingProxy: a loopback TCP proxy in front of one server that loses a
// connection at a chosen point, the way a network or a crashed peer does
// after a request got through. Once armed with a marker, the first chunk from
// a client that holds it is passed on whole; the proxy then waits for the
// server's first answer to it, drops that answer and closes both sides. The
// client thus sees its connection lost after the server took (and answered)
// what it sent. Everything else is passed on unchanged, both ways.
//
// Thread-safety: CutAt and cuts may be called from any thread; each
// connection is served on a thread of its own until the proxy goes.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kit::testing {

class CuttingProxy {
 public:
  explicit CuttingProxy(int target_port);
  ~CuttingProxy();
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  // The port it listens on (127.0.0.1), 0 when it could not listen.
  int port() const { return port_; }
  // Cuts at the next chunk from a client that holds `marker`.
  void CutAt(std::string marker);
  // Connections cut so far.
  int cuts() const { return cuts_.load(); }

 private:
  void Accept();
  void Relay(int client);
  bool TakeMarker(const std::string& chunk);

  int target_port_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mu_;
  std::string marker_;
  std::atomic<int> cuts_{0};
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace kit::testing
