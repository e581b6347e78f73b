#include "kit/net/dial.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kit::net {
namespace {

using Clock = std::chrono::steady_clock;

// Tries each address of `host` and `port` in turn until one opens or the
// deadline passes.
bool DialHost(const std::string& host, int port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return false;
  bool opened = false;
  for (addrinfo* ai = list; ai != nullptr && !opened; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      opened = true;
    } else if (errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd, POLLOUT, 0};
      int ready = 0;
      if (left.count() > 0) {
        do {
          ready = poll(&p, 1, static_cast<int>(left.count()));
        } while (ready < 0 && errno == EINTR);
      }
      if (ready > 0) {
        int err = 0;
        socklen_t len = sizeof(err);
        opened = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    close(fd);
    if (Clock::now() >= deadline) break;
  }
  freeaddrinfo(list);
  return opened;
}

}  // namespace

bool DialTcp(std::string_view address, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return false;
  }
  std::string_view digits = address.substr(colon + 1);
  if (digits.empty()) return false;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
    if (port > 65535) return false;
  }
  return DialHost(std::string(host), port, deadline);
}

}  // namespace kit::net
