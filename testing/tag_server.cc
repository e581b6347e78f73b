/*
 * Runs a listener that writes its tag to each connection and closes it at once, and a client,
 * FetchTag, that reads such a tag until the server closes.
 */
#include "testing/tag_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kit::testing {
namespace {

sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

}  // namespace

TagServer::TagServer(std::string tag, const std::string& ip, int port) : tag_(std::move(tag)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a = Address(ip, port);
  // Port 0 binds any free port; getsockname below reads back the one chosen into port_.
  ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 16) == 0;
  socklen_t len = sizeof(a);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // A short or failed write is ignored; the connection is closed either way.
      [[maybe_unused]] auto n = ::write(c, tag_.data(), tag_.size());
      ::close(c);
    }
  });
}

TagServer::~TagServer() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

std::string FetchTag(int port, std::chrono::seconds timeout, const std::string& ip) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_RCVTIMEO bounds each read, so a read that waits longer than timeout ends the loop. A failed
  // connect returns "".
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in a = Address(ip, port);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace kit::testing
