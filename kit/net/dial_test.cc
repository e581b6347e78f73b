#include "kit/net/dial.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace kit::net {
namespace {

using namespace std::chrono_literals;

// A socket bound to a free loopback port; listening or not.
struct LoopbackSocket {
  explicit LoopbackSocket(bool listening) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return;
    if (listening && listen(fd, 4) != 0) return;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~LoopbackSocket() { close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(DialTcpTest, OpensOnlyWhereSomethingListens) {
  LoopbackSocket listening(true);
  LoopbackSocket bound_only(false);
  ASSERT_NE(listening.port, 0);
  ASSERT_NE(bound_only.port, 0);

  EXPECT_TRUE(DialTcp("127.0.0.1:" + std::to_string(listening.port), 3000ms));
  pollfd p{listening.fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 3000), 1) << "no connection reached the listener";
  EXPECT_TRUE(DialTcp("localhost:" + std::to_string(listening.port), 3000ms));

  EXPECT_FALSE(DialTcp("127.0.0.1:" + std::to_string(bound_only.port), 3000ms));
}

TEST(DialTcpTest, RefusesTextsThatAreNoAddress) {
  for (const char* address : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:x1", "127.0.0.1:65536",
                              "127.0.0.1:700000", "::1:80", "[::1:80", ""}) {
    EXPECT_FALSE(DialTcp(address, 1000ms)) << address;
  }
}

}  // namespace
}  // namespace kit::net
