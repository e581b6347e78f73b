// The bare HTTP side of callback_load: the echo server it measures beside the
// callback server, and the one-off request that checks a target answers.
// Beast and Asio stay in callback_echo.cc, so that the driver's file does not
// compile them beside the framework's templates.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

// A bare Beast server on 127.0.0.1 (an ephemeral port), one thread per
// connection, that answers every request with its own body and "v" header.
class EchoServer {
 public:
  EchoServer();
  // Stops accepting, then waits for every connection's client to close it.
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// POSTs `body` to "/v1/newmsg" on 127.0.0.1:port over a connection of its
// own, with the header "v" set to `v`; the reply's body when it came with
// status 200, else nothing.
std::optional<std::string> PostFrame(std::uint16_t port, std::string_view v,
                                     const std::string& body);

}  // namespace bench
