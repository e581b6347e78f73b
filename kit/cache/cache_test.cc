// Lookups against real Redis servers: one node, and a cluster of three
// masters (CTest starts both). The tests that move a slot or stop a master
// start a cluster of their own, so the shared one stays as it is.

#include "kit/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/cache/addressing.h"
#include "kit/common/error.h"
#include "kit/handler/config/service_configs.h"
#include "kit/redis/redis.h"
#include "testing/process.h"
#include "testing/services.h"
#include "testing/temp_dir.h"

namespace kit::cache {
namespace {

using namespace std::chrono_literals;
using handler::config::ServiceConfigs;

constexpr std::string_view kTitle = "TOPIC_SU";

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    auto c = s.find(',', from);
    out.push_back(s.substr(from, c == std::string::npos ? c : c - from));
    if (c == std::string::npos) return out;
    from = c + 1;
  }
}

redis::Deadline Soon() { return redis::Clock::now() + 10s; }

void MustDo(redis::Client& c, std::initializer_list<std::string_view> argv) {
  auto r = c.Do(argv, Soon());
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_FALSE(r->IsError()) << r->str;
}

// The element that Lookup finds for id `i`: key "CIF.t.w.e.CU .<cls>.<i>",
// field "CU", value "su-<i>".
std::string ElementKey(std::string_view cls, int i) {
  return "CIF.t.w.e.CU ." + std::string(cls) + "." + std::to_string(i);
}

Dimension Dim() { return Dimension{"t", "w", "e", {"TRN", "ev1"}, ""}; }

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = std::make_shared<ServiceConfigs>();
    cfg->Addressing.TopicSuTitle = std::string(kTitle);
    handler::config::SetServiceConfigs(cfg);
  }
  void TearDown() override {
    SetAddressingCacheOperator(nullptr);
    handler::config::SetServiceConfigs(nullptr);
  }

  // Seeds the topic and elements 0..n-1 of class `cls` through `c`.
  static void Seed(redis::Client& c, std::string_view cls, int n) {
    MustDo(c, {"SET", "TOPIC_SU.t.w.e.TRN.ev1", "CU"});
    for (int i = 0; i < n; ++i) {
      const std::string su = "su-" + std::to_string(i);
      MustDo(c, {"HSET", ElementKey(cls, i), "CU", su});
    }
  }

  static Result<PrimarySu> Find(std::string_view cls, int i,
                                std::chrono::milliseconds budget = 5000ms) {
    Dimension d = Dim();
    Context ctx = Context().WithTimeout(budget);
    return Lookup(ctx, &d, Element{"CU", std::string(cls), std::to_string(i)});
  }
};

TEST_F(CacheTest, SingleNodeLookups) {
  const std::string addr = kit::testing::ServiceValue("redis", "ADDR");
  ASSERT_FALSE(addr.empty()) << "the redis service is not running";
  auto client = redis::NewNodeClient(addr, {});
  Seed(*client, "C1", 1);
  MustDo(*client, {"HSET", "AC .AC.77", "XT", "su-short"});                 // the short key
  MustDo(*client, {"HSET", std::string(kTitle), "t.w.e.TRN.ev2", " XT "});  // topic in the hash
  MustDo(*client, {"HSET", std::string(kTitle), "TRN.ev3", "XT"});          // the shortest field
  MustDo(*client, {"SET", "TOPIC_SU.t.w.e.TRN.ev4", ""});  // empty: falls to the hash
  MustDo(*client, {"HSET", std::string(kTitle), "TRN.ev4", "XT"});
  MustDo(*client, {"HSET", std::string(kTitle), "TRN.ev5", "  "});
  SetAddressingCacheOperator(
      std::make_shared<CacheRepository>(NewSingletonOperator(addr, redis::Settings{})));

  struct Case {
    const char* name;
    std::string topic;
    Element element;
    std::string su;    // expected service unit, or
    std::string code;  // the expected error code
    std::string text;  // part of the message
  };
  const Case cases[] = {
      {"long key", "ev1", {"CU", "C1", "0"}, "su-0", "", ""},
      {"short key", "ev2", {"AC", "AC", "77"}, "su-short", "", ""},
      {"shortest topic field", "ev3", {"AC", "AC", "77"}, "su-short", "", ""},
      {"empty flat topic value", "ev4", {"AC", "AC", "77"}, "su-short", "", ""},
      {"element missing",
       "ev1",
       {"CU", "C1", "404"},
       "",
       "YQKE661403",
       "Lookup element type[CU ] element class[C1] element id[404]"},
      {"topic missing",
       "nope",
       {"CU", "C1", "0"},
       "",
       "YQKE661403",
       "failed to get Sutype with Dimension["},
      {"blank service-unit type", "ev5", {"CU", "C1", "0"}, "", "YQKE661403", "is Empty !"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dimension d = Dim();
    d.Topic.TopicID = c.topic;
    auto r = Lookup(Context().WithTimeout(5s), &d, c.element);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->SuID, c.su);
      EXPECT_EQ(r->SuType, d.SuType);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_NE(r.error().Text().find(c.text), std::string::npos) << r.error().Text();
    }
  }

  auto op = AddressingCacheOperator();
  EXPECT_EQ(op->Get(Context(), "no-such-key").error().Text(), kNilText);
  auto all = op->HGetAll(Context(), "no-such-key");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  ASSERT_TRUE(op->Set(Context(), "k-expiring", "v", 60000ms));
  auto ttl = client->Do({"PTTL", "k-expiring"}, Soon());
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 0);
}

TEST_F(CacheTest, ClusterLookupsAcrossAllMasters) {
  const std::string addrs = kit::testing::ServiceValue("redis-cluster", "ADDRS");
  ASSERT_FALSE(addrs.empty()) << "the redis-cluster service is not running";
  const auto seeds = Split(addrs);
  ASSERT_EQ(seeds.size(), 3u);
  auto client = redis::NewClusterClient(seeds, {});
  auto pong = client->Do({"PING"}, Soon());  // no key: any node answers
  ASSERT_TRUE(pong) << pong.error().Text();
  EXPECT_EQ(pong->str, "PONG");
  constexpr int kElements = 300;
  Seed(*client, "C2", kElements);
  // Each master holds some of them.
  for (const auto& s : seeds) {
    auto n = redis::NewNodeClient(s, {})->Do({"DBSIZE"}, Soon());
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_GT(n->integer, 10) << s;
  }
  SetAddressingCacheOperator(
      std::make_shared<CacheRepository>(NewClusterOperator(seeds, redis::Settings{})));
  for (int i = 0; i < kElements; ++i) {
    auto r = Find("C2", i);
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    EXPECT_EQ(r->SuID, "su-" + std::to_string(i));
  }
}

// A cluster of this test's own, started and stopped with the service script.
class OwnCluster {
 public:
  // `host`: the loopback address the nodes listen on.
  explicit OwnCluster(std::string host = "127.0.0.1") : tmp_("redis-cluster") {
    dir_ = tmp_.path() + "/c";
    auto r = kit::testing::RunToEnd({Script(), "start", dir_}, tmp_.path(),
                                    {{"REDIS_CLUSTER_HOST", host}});
    started_ = r.status == 0;
    if (!started_) error_ = r.err;
    std::ifstream env(dir_ + "/env");
    for (std::string line; std::getline(env, line);) {
      if (line.starts_with("ADDRS=")) seeds_ = Split(line.substr(6));
    }
  }
  ~OwnCluster() { kit::testing::RunToEnd({Script(), "stop", dir_}, tmp_.path()); }

  bool started() const { return started_ && seeds_.size() == 3; }
  const std::string& error() const { return error_; }
  const std::vector<std::string>& seeds() const { return seeds_; }
  bool StopNode(int n) { return Run("stop-node", n); }
  bool StartNode(int n) { return Run("start-node", n); }

 private:
  static std::string Script() {
    return std::string(KIT_SOURCE_DIR) + "/testing/services/redis-cluster";
  }
  bool Run(const char* what, int n) {
    return kit::testing::RunToEnd({Script(), what, dir_, std::to_string(n)}, tmp_.path()).status ==
           0;
  }

  kit::testing::TempDir tmp_;
  std::string dir_;
  bool started_ = false;
  std::string error_;
  std::vector<std::string> seeds_;
};

std::string Text(redis::Client& c, std::initializer_list<std::string_view> argv) {
  auto r = c.Do(argv, Soon());
  if (!r) return "ERR " + r.error().Text();
  return r->str;
}

// Index (0..2) of the master that serves `slot`, from CLUSTER SLOTS.
int OwnerOf(redis::Client& any, const std::vector<std::string>& seeds, int slot) {
  auto r = any.Do({"CLUSTER", "SLOTS"}, Soon());
  if (!r) return -1;
  for (const auto& range : r->elements) {
    if (range.elements[0].integer <= slot && slot <= range.elements[1].integer) {
      const std::string a = range.elements[2].elements[0].str + ":" +
                            std::to_string(range.elements[2].elements[1].integer);
      for (std::size_t i = 0; i < seeds.size(); ++i) {
        if (seeds[i] == a) return static_cast<int>(i);
      }
    }
  }
  return -1;
}

// A cluster whose nodes are not on 127.0.0.1 and whose endpoints are unknown
// to it: CLUSTER SLOTS names no host, and a redirection only a port
// (":6381"). Both mean the node that answered, never 127.0.0.1, where
// another Redis holds the same key with another value.
TEST_F(CacheTest, EmptyHostsMeanTheNodeThatAnswered) {
  OwnCluster cluster("127.0.0.2");
  ASSERT_TRUE(cluster.started()) << cluster.error();
  const auto& seeds = cluster.seeds();
  std::vector<redis::ClientPtr> nodes;
  for (const auto& s : seeds) nodes.push_back(redis::NewNodeClient(s, {}));
  const std::string key = "{moving}.route";
  const int slot = redis::KeySlot(key);
  const int from = OwnerOf(*nodes[0], seeds, slot);
  ASSERT_GE(from, 0);
  const int to = (from + 1) % 3;
  for (auto& n : nodes) {
    MustDo(*n, {"CONFIG", "SET", "cluster-preferred-endpoint-type", "unknown-endpoint"});
  }
  auto slots = nodes[0]->Do({"CLUSTER", "SLOTS"}, Soon());
  ASSERT_TRUE(slots);
  ASSERT_FALSE(slots->elements.empty());
  ASSERT_TRUE(slots->elements[0].elements[2].elements[0].IsNil());  // no host given

  // Another Redis on 127.0.0.1, on the port of the node the slot moves to.
  kit::testing::TempDir decoy_dir("redis-decoy");
  const std::string to_port = seeds[to].substr(seeds[to].rfind(':') + 1);
  ASSERT_EQ(kit::testing::RunToEnd({"/usr/bin/env", "redis-server", "--bind", "127.0.0.1", "--port", to_port,
                                    "--daemonize", "yes", "--dir", decoy_dir.path(), "--save", "",
                                    "--appendonly", "no", "--pidfile",
                                    decoy_dir.path() + "/redis.pid", "--logfile",
                                    decoy_dir.path() + "/redis.log"},
                                   decoy_dir.path())
                .status,
            0);
  struct DecoyStop {
    std::string port, dir;
    ~DecoyStop() {
      kit::testing::RunToEnd({"/usr/bin/env", "redis-cli", "-h", "127.0.0.1", "-p", port, "shutdown", "nosave"},
                             dir);
    }
  } decoy_stop{to_port, decoy_dir.path()};
  auto decoy = redis::NewNodeClient("127.0.0.1:" + to_port, {});
  bool decoy_up = false;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !decoy_up && std::chrono::steady_clock::now() < until;) {
    decoy_up = static_cast<bool>(decoy->Do({"PING"}, Soon()));
  }
  ASSERT_TRUE(decoy_up);
  MustDo(*decoy, {"HSET", key, "CU", "wrong-su"});

  // The slot map read from hostless entries reaches every master.
  auto cc = redis::NewClusterClient({seeds[0]}, {});
  Seed(*cc, "C5", 60);
  for (int i = 0; i < 60; ++i) {
    auto r = cc->Do({"HGET", ElementKey("C5", i), "CU"}, Soon());
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    EXPECT_EQ(r->str, "su-" + std::to_string(i));
  }

  // The slot moves after the client has read the map: its next call meets
  // "MOVED <slot> :<port>".
  const std::string to_id = Text(*nodes[to], {"CLUSTER", "MYID"});
  for (auto& n : nodes) MustDo(*n, {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", to_id});
  MustDo(*nodes[to], {"HSET", key, "CU", "right-su"});
  auto moved = nodes[from]->Do({"HGET", key, "CU"}, Soon());
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->str, "MOVED " + std::to_string(slot) + " :" + to_port);
  auto r = cc->Do({"HGET", key, "CU"}, Soon());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->str, "right-su");
}

// Moves one slot holding many keys to another master, key by key, while
// lookups run on four threads: the keys already moved answer with ASK, the
// slot afterwards with MOVED, and no lookup fails.
TEST_F(CacheTest, SlotMovedWhileLookupsRun) {
  OwnCluster cluster;
  ASSERT_TRUE(cluster.started()) << cluster.error();
  const auto& seeds = cluster.seeds();
  auto cc = redis::NewClusterClient(seeds, {});
  constexpr int kElements = 200;
  Seed(*cc, "{grp}", kElements);  // one hash tag: every element in one slot
  const int slot = redis::KeySlot("{grp}");

  std::vector<redis::ClientPtr> nodes;
  for (const auto& s : seeds) nodes.push_back(redis::NewNodeClient(s, {}));
  const int from = OwnerOf(*nodes[0], seeds, slot);
  ASSERT_GE(from, 0);
  const int to = (from + 1) % 3;
  const std::string from_id = Text(*nodes[from], {"CLUSTER", "MYID"});
  const std::string to_id = Text(*nodes[to], {"CLUSTER", "MYID"});
  const std::string slot_text = std::to_string(slot);

  SetAddressingCacheOperator(
      std::make_shared<CacheRepository>(NewClusterOperator(seeds, redis::Settings{})));
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0}, failures{0};
  std::string first_failure;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; !stop.load(); i = (i + 7) % kElements) {
        auto r = Find("{grp}", i);
        calls.fetch_add(1);
        if (!r || r->SuID != "su-" + std::to_string(i)) {
          failures.fetch_add(1);
          std::lock_guard lock(mu);
          if (first_failure.empty()) first_failure = r ? r->SuID : r.error().Text();
        }
      }
    });
  }

  auto wait_calls = [&](int more) {
    const int until = calls.load() + more;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (calls.load() < until && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  };
  wait_calls(200);
  MustDo(*nodes[to], {"CLUSTER", "SETSLOT", slot_text, "IMPORTING", from_id});
  MustDo(*nodes[from], {"CLUSTER", "SETSLOT", slot_text, "MIGRATING", to_id});
  const auto to_host = seeds[to].substr(0, seeds[to].rfind(':'));
  const auto to_port = seeds[to].substr(seeds[to].rfind(':') + 1);
  for (int i = 0; i < kElements; ++i) {
    MustDo(*nodes[from], {"MIGRATE", to_host, to_port, ElementKey("{grp}", i), "0", "5000"});
    if (i % 50 == 0) wait_calls(50);  // lookups meet a half-moved slot
  }
  // The new owner first, then the old one, then the rest.
  for (int n : {to, from, 3 - to - from}) {
    MustDo(*nodes[n], {"CLUSTER", "SETSLOT", slot_text, "NODE", to_id});
  }
  wait_calls(400);
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_GT(calls.load(), 1000);
  auto moved = nodes[to]->Do({"CLUSTER", "COUNTKEYSINSLOT", slot_text}, Soon());
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->integer, kElements);
}

// A stopped master: lookups of its keys fail with the lookup's error code by
// their deadline; once it is back they succeed again.
TEST_F(CacheTest, StoppedMasterFailsWithinBudgetAndRecovers) {
  OwnCluster cluster;
  ASSERT_TRUE(cluster.started()) << cluster.error();
  const auto& seeds = cluster.seeds();
  auto cc = redis::NewClusterClient(seeds, {});
  constexpr int kElements = 60;
  Seed(*cc, "C3", kElements);
  // An element whose key lives on the second master.
  auto second = redis::NewNodeClient(seeds[1], {});
  int on_second = -1;
  for (int i = 0; i < kElements && on_second < 0; ++i) {
    auto r = second->Do({"HGET", ElementKey("C3", i), "CU"}, Soon());
    if (r && r->type == redis::Reply::Type::kString) on_second = i;
  }
  ASSERT_GE(on_second, 0);
  // Saved to disk so that the node comes back with its keys.
  MustDo(*second, {"SAVE"});

  SetAddressingCacheOperator(
      std::make_shared<CacheRepository>(NewClusterOperator(seeds, redis::Settings{})));
  ASSERT_TRUE(Find("C3", on_second));
  ASSERT_TRUE(cluster.StopNode(2));

  constexpr auto kBudget = 1500ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = Find("C3", on_second, kBudget);
  const auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "YQKE661403") << r.error().Text();
  // Ended by its deadline (with room for a loaded machine), not by the
  // client's own longer time-outs.
  EXPECT_LT(spent, kBudget + 2500ms);

  ASSERT_TRUE(cluster.StartNode(2));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool back = false;
  while (!back && std::chrono::steady_clock::now() < deadline) {
    back = true;
    for (int i = 0; i < kElements && back; ++i) {
      auto again = Find("C3", i);
      back = again && again->SuID == "su-" + std::to_string(i);
    }
  }
  EXPECT_TRUE(back) << "lookups did not succeed again after the master returned";
}

}  // namespace
}  // namespace kit::cache
