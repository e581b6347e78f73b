// End to end: dataplane-sim and a real haproxy as processes, steered by the
// Data Plane API client; TCP connections through haproxy's frontend show
// where its backend server points.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "orvix-common/haproxy/dataplane.h"
#include "testing/process.h"

namespace {

using namespace std::chrono_literals;
using orvix::haproxy::AddServerRequest;
using orvix::haproxy::DataPlaneAPIClient;
using orvix::haproxy::ReplaceServerRequest;
using orvix::haproxy::SessionInfo;

// Accepts connections on a loopback port and writes its tag to each.
class TagServer {
 public:
  explicit TagServer(std::string tag) : tag_(std::move(tag)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 16);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        [[maybe_unused]] auto n = ::write(c, tag_.data(), tag_.size());
        ::close(c);
      }
    });
  }
  ~TagServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::string tag_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// What a fresh connection to 127.0.0.1:port receives before it is closed.
std::string Fetch(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(DataPlaneSimE2E, ServerChangesSteerRealConnections) {
  char tmpl[] = "/tmp/dataplane-sim-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const int front_port = kit::testing::FreePort();

  TagServer one("one");
  TagServer two("two");
  {
    kit::testing::ChildProcess sim(
        {DATAPLANE_SIM_BIN, "--backend", "mysql", "--frontend",
         "mysql_front=127.0.0.1:" + std::to_string(front_port) + "=mysql", "--work-dir", dir},
        dir + "/sim.err", {{"DATAPLANE_SIM_PASSWORD", "dp-secret"}});
    const std::string url = sim.WaitLine("listening on ", 30s);
    ASSERT_FALSE(url.empty()) << kit::testing::ReadFile(dir + "/sim.err");

    DataPlaneAPIClient client(url, "admin", "dp-secret");
    auto session = client.StartTransaction();
    ASSERT_TRUE(session) << session.error().Text();
    AddServerRequest add;
    static_cast<SessionInfo&>(add) = *session;
    add.BackendName = "mysql";
    add.ServerName = "master";
    add.Address = "127.0.0.1";
    add.Port = one.port();
    ASSERT_TRUE(client.AddServer(add));
    auto committed = client.CommitTransaction(session->TransactionId);
    ASSERT_TRUE(committed) << committed.error().Text();
    EXPECT_EQ(Fetch(front_port), "one");

    session = client.StartTransaction();
    ASSERT_TRUE(session);
    ReplaceServerRequest rep;
    static_cast<SessionInfo&>(rep) = *session;
    rep.BackendName = "mysql";
    rep.ServerName = "master";
    rep.NewServerName = "master";
    rep.Address = "127.0.0.1";
    rep.Port = two.port();
    ASSERT_TRUE(client.ReplaceServer(rep));
    committed = client.CommitTransaction(session->TransactionId);
    ASSERT_TRUE(committed) << committed.error().Text();
    EXPECT_EQ(Fetch(front_port), "two");
    EXPECT_EQ(Fetch(front_port), "two");

    // A configuration haproxy refuses is not applied: the allow-list file
    // does not exist.
    session = client.StartTransaction();
    ASSERT_TRUE(session);
    ASSERT_TRUE(client.SetFrontendWhiteList(*session, "mysql_front", dir + "/missing.lst"));
    auto refused = client.CommitTransaction(session->TransactionId);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Text().find(R"("code":400)"), std::string::npos);
    EXPECT_EQ(Fetch(front_port), "two");

    EXPECT_EQ(sim.Stop(), 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
