#include "kit/redis/redis.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/redis/internal.h"

namespace kit::redis {
namespace {

// Expected slots as a cluster node's CLUSTER KEYSLOT gives them.
TEST(KeySlotTest, MatchesTheCluster) {
  struct Case {
    std::string key;
    std::uint16_t slot;
  };
  const Case cases[] = {
      {"foo", 12182},
      {"bar", 5061},
      {"", 0},
      {"a", 15495},
      {"123456789", 12739},
      {"CIF.t.w.e.CU .c.1", 13600},
      // Hash tags: only the part inside the first {...} counts ...
      {"{user1000}.following", 3443},
      {"{user1000}.followers", 3443},
      {"foo{bar}{zap}", 5061},
      // ... unless it is empty, then the whole key counts.
      {"foo{}{bar}", 8363},
      {"{}foo", 9500},
      {"foo{{bar}}zap", 4015},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeySlot(c.key), c.slot) << "key \"" << c.key << "\"";
  }
}

TEST(SettingsTest, TextFormMasksThePassword) {
  Settings s;
  s.password = "s3cret";
  s.pool_size = 4;
  EXPECT_EQ(s.String(), "{pool_size:4 read_only:false password:******}");
  EXPECT_EQ(Settings().String().find("password"), std::string::npos);
}

// The address of a redirection as a connection takes it ("host:port", an
// IPv6 host bracketed); only ":port" alone names the node that sent it.
TEST(RedirectTargetTest, AddressesAsServersWriteThem) {
  struct Case {
    const char* named;
    const char* sender;
    const char* target;
  };
  const Case cases[] = {
      {"10.0.0.7:7002", "10.0.0.5:7001", "10.0.0.7:7002"},
      {":7002", "10.0.0.5:7001", "10.0.0.5:7002"},
      {":7002", "[::1]:7001", "[::1]:7002"},
      {"::1:27103", "[::1]:27101", "[::1]:27103"},
      {"fe80::2:7002", "10.0.0.5:7001", "[fe80::2]:7002"},
      {"[::1]:27103", "10.0.0.5:7001", "[::1]:27103"},
      {"redis-2.local:7002", "10.0.0.5:7001", "redis-2.local:7002"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::RedirectTarget(c.named, c.sender), c.target) << c.named;
  }
}

// A server that is not there fails the command at once; nothing hangs.
TEST(NodeClientTest, UnreachableServerIsAnError) {
  auto c = NewNodeClient("127.0.0.1:1", {});
  auto r = c->Do({"PING"}, Clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("127.0.0.1:1"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace kit::redis
