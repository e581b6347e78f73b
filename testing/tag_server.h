// TagServer: a TCP listener that writes its tag to every connection and
// closes it; the stand-in for a server behind a proxy, so a test sees where
// a connection through the proxy landed. FetchTag reads what one fresh
// connection receives.
//
// Thread-safety: the accept loop runs on a thread of its own; the object is
// used from one thread.
#pragma once

#include <chrono>
#include <string>
#include <thread>

namespace kit::testing {

class TagServer {
 public:
  // Listens on ip:port (port 0: a free one).
  explicit TagServer(std::string tag, const std::string& ip = "127.0.0.1", int port = 0);
  ~TagServer();
  TagServer(const TagServer&) = delete;
  TagServer& operator=(const TagServer&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  std::string tag_;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::thread thread_;
};

// What a fresh connection to ip:port receives before it is closed; empty
// when the connection fails or nothing comes within `timeout`.
std::string FetchTag(int port, std::chrono::seconds timeout = std::chrono::seconds(10),
                     const std::string& ip = "127.0.0.1");

}  // namespace kit::testing
