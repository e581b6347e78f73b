// The heartbeat, heartbeat check and member sync ticks on a clock the test
// sets: failure counting and recovery, the time-out rule, and what a slave
// leaves alone.
#include "velko-binary-operator/pkg/schedules/cluster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/log_capture.h"

namespace velko::schedules {
namespace {

using common::Member;

Member Peer(std::string ip, std::string role, std::int64_t hb, std::string state = "ONLINE") {
  Member m;
  m.MemberId = "c1-" + ip;
  m.Ip = ip;
  m.Role = std::move(role);
  m.MemberState = std::move(state);
  m.OperatorState = "ONLINE";
  m.HeartbeatTime = hb;
  return m;
}

class ClusterTick : public ::testing::Test {
 protected:
  // Both the cache and s_.now read now_, so one assignment moves the clock for the cache and the
  // ticks together; now_ is declared before cache_, so it is built before this lambda can run.
  ClusterTick() : cache_([this] { return now_.load(); }) {
    conf_.Set("schedule.heartbeat", "5");
    cache_.InitCurrentMember("c1-10.0.0.2", "10.0.0.2", "slave", "ONLINE", "ONLINE");
    s_.members = &cache_;
    s_.conf = &conf_;
    s_.params = &params_;
    // Counts every attempt, failed or not; fail_ decides whether the attempt returns an error, and
    // that error is what the heartbeat tick's failure counter reacts to.
    s_.send_heartbeat = [this]() -> kit::Result<void> {
      ++heartbeats_;
      if (fail_) return kit::Fail(kit::Error("sidecar down"));
      return {};
    };
    s_.send_members = [this]() -> kit::Result<void> {
      ++lists_;
      return {};
    };
    // infos_ is atomic because the last test polls it in a loop with a deadline instead of reading
    // it once, so it must stay readable while another thread may raise it.
    s_.send_cluster_info = [this]() -> kit::Result<void> {
      ++infos_;
      return {};
    };
    s_.now = [this] { return now_.load(); };
  }
  // Returns a copy taken from GetMembers, or a default Member with empty fields when no member has
  // that IP, so a check on a missing peer fails on a field instead of crashing.
  Member PeerNamed(const std::string& ip) {
    for (const Member& m : cache_.GetMembers()) {
      if (m.Ip == ip) return m;
    }
    return {};
  }

  // Seconds the fake clock reports; 1000 unless a test assigns another value.
  std::atomic<std::int64_t> now_{1000};
  config::Store conf_;
  common::RuntimeParams params_;
  common::MemberCache cache_;
  ClusterServices s_;
  int heartbeats_ = 0, lists_ = 0;
  std::atomic<int> infos_{0};
  bool fail_ = false;
};

TEST_F(ClusterTick, SixthFailedHeartbeatMarksTheFirstMasterAndOneSuccessRestoresIt) {
  cache_.AddMember(Peer("10.0.0.9", "master", 990));
  cache_.AddMember(Peer("10.0.0.10", "master", 990));  // after .9 in IP-descending order
  HeartbeatTick t(s_);
  fail_ = true;
  // Five failures only raise the counter to 5; no member's state changes yet.
  for (int i = 1; i <= 5; ++i) t.Do();
  EXPECT_EQ(t.sendHeartbeatFailedCounter(), 5);
  EXPECT_EQ(PeerNamed("10.0.0.9").OperatorState, "ONLINE");
  t.Do();
  EXPECT_EQ(PeerNamed("10.0.0.9").OperatorState, "UNREACHABLE");
  EXPECT_EQ(PeerNamed("10.0.0.10").OperatorState, "ONLINE");
  fail_ = false;
  t.Do();
  EXPECT_EQ(t.sendHeartbeatFailedCounter(), 0);
  EXPECT_EQ(PeerNamed("10.0.0.9").OperatorState, "ONLINE");
  // Counting starts afresh: five more failures change nothing.
  fail_ = true;
  for (int i = 0; i < 5; ++i) t.Do();
  EXPECT_EQ(PeerNamed("10.0.0.9").OperatorState, "ONLINE");
  // 6 + 1 + 5 = 12: every Do sends once, whatever the earlier sends returned.
  EXPECT_EQ(heartbeats_, 12);
}

TEST_F(ClusterTick, AMasterSendsNoHeartbeatButStampsItsOwnTime) {
  cache_.SetRole("master");
  HeartbeatTick t(s_);
  now_ = 1234;
  t.Do();
  EXPECT_EQ(heartbeats_, 0);
  EXPECT_EQ(cache_.CurrentMember().HeartbeatTime, 1234);
}

TEST_F(ClusterTick, CheckTimesOutStrictlyAfterThreePeriods) {
  cache_.SetRole("master");
  now_ = 1000;
  // With H = 5 and now 1000, age 15 puts the heartbeat at 985, and 1000 - 985 = 15 is not above 3
  // × 5, so it is alive; age 16 is above it. Only the slave falls to unknown/UNKNOWN; the proxy
  // and standby become UNREACHABLE but keep their role and member state.
  struct Case {
    const char* ip;
    const char* role;
    std::int64_t age;
    const char* op_state;
    const char* role_after;
    const char* member_state_after;
  } cases[] = {
      {"10.0.0.3", "slave", 15, "ONLINE", "slave", "ONLINE"},  // exactly 3 x H: alive
      {"10.0.0.4", "slave", 16, "UNREACHABLE", "unknown", "UNKNOWN"},
      {"10.0.0.5", "proxy", 16, "UNREACHABLE", "proxy", "ONLINE"},
      {"10.0.0.6", "standby", 99, "UNREACHABLE", "standby", "ONLINE"},
  };
  for (const Case& c : cases) {
    Member m = Peer(c.ip, c.role, now_ - c.age);
    // Every case starts as RECOVERING so that the tick's write of ONLINE or UNREACHABLE is
    // visible.
    m.OperatorState = "RECOVERING";
    cache_.AddMember(m);
  }
  // Captures log lines from here on, so the time-out message for the demoted slave can be searched
  // afterwards.
  kit::testing::LogCapture log;
  HeartbeatCheckTick(s_);
  for (const Case& c : cases) {
    const Member m = PeerNamed(c.ip);
    EXPECT_EQ(m.OperatorState, c.op_state) << c.ip;
    EXPECT_EQ(m.Role, c.role_after) << c.ip;
    EXPECT_EQ(m.MemberState, c.member_state_after) << c.ip;
  }
  bool logged = false;
  for (const auto& line : log.Messages()) {
    logged |= line.find("heartbeat of member c1-10.0.0.4 is timeout") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(ClusterTick, ASlaveNeitherChecksNorSyncsUntilItBecomesMaster) {
  cache_.AddMember(Peer("10.0.0.4", "slave", 0));
  HeartbeatCheckTick(s_);
  // As slave, neither tick touches the peer whose heartbeat is 0, and no member list is sent.
  MemberSyncTick(s_);
  EXPECT_EQ(PeerNamed("10.0.0.4").Role, "slave");
  EXPECT_EQ(lists_, 0);
  cache_.SetRole("master");
  HeartbeatCheckTick(s_);
  MemberSyncTick(s_);
  EXPECT_EQ(PeerNamed("10.0.0.4").Role, "unknown");
  EXPECT_EQ(lists_, 1);
  // The cluster info send is awaited for up to five seconds rather than checked at once, so it is
  // counted even if it arrives after MemberSyncTick returns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (infos_ == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(infos_, 1);
}

// Fresh covers ages up to 2 × 5 = 10 inclusive (110 - 100); timed out starts above 3 × 5 = 15, so
// 116 - 100 = 16 is the first age that counts.
TEST(HeartbeatRules, FreshnessIsInclusiveAtTwoPeriods) {
  EXPECT_TRUE(HeartbeatFresh(110, 100, 5));
  EXPECT_FALSE(HeartbeatFresh(111, 100, 5));
  EXPECT_FALSE(HeartbeatTimedOut(115, 100, 5));
  EXPECT_TRUE(HeartbeatTimedOut(116, 100, 5));
}

}  // namespace
}  // namespace velko::schedules
