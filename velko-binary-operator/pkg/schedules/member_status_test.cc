// The member status tick against the MySQL-protocol stand-in: a lone
// server, a standby's replica threads, a Group Replication member's role
// changes (with the demotion of stale masters, the heartbeat and the role
// file) and self-healing.
#include "velko-binary-operator/pkg/schedules/member_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/pkg/mysql/mysql_fixture.h"
#include "velko-binary-operator/pkg/utils/run_lock.h"

namespace velko::schedules {
namespace {

using mysql::testing::StandinReply;
using Cells = std::vector<std::vector<std::optional<std::string>>>;

class MemberStatus : public ::testing::Test {
 protected:
  MemberStatus() {
    cache_.InitCurrentMember("c1-10.0.0.2", "10.0.0.2", "slave", "ONLINE", "ONLINE");
    conf_.Set("cluster_type", "cluster");
    conf_.Set("role_file_path", "/x/role.toml");
    s_.members = &cache_;
    s_.conf = &conf_;
    s_.pool = &db_.slot;
    s_.send_heartbeat = [this]() -> kit::Result<void> {
      ++heartbeats_;
      return {};
    };
    s_.set_role = [this](std::string_view r) -> kit::Result<void> {
      role_file_.emplace_back(r);
      return {};
    };
    // alive_ is read at call time, so a test can flip it between ticks.
    s_.mysql_alive = [this]() -> kit::Result<bool> { return alive_; };
    s_.restart_mysql = [this]() -> kit::Result<void> {
      ++mysql_restarts_;
      return {};
    };
    // With these replies, the member-count query yields 3 members in total and 3 normal ones, as
    // the master test expects.
    db_.server.On("normalMemberCount", StandinReply::Rows({"normalMemberCount"}, {{"3"}}));
    db_.server.On("group_replication_group_seeds",
                  StandinReply::Rows({"Variable_name", "Value"},
                                     {{"group_replication_group_seeds", "a:1,b:1,c:1"}}));
    // The group member's gap query reads this set. The tests expect a gap of 4 from it.
    db_.server.On("GTID_SUBTRACT\\(\\(SELECT RECEIVED",
                  StandinReply::Rows({"gitIdGap"}, {{"u:1-5"}}));
    // Used both by the lone-server ping in Do and by Heal's reachability check.
    db_.server.On("^select 1 as result$", StandinReply::Rows({"result"}, {{"1"}}));
  }
  // Sets the reply to the own-member query. Calling it again for the same pattern is how the tests
  // change the server's answer between ticks.
  void Member(const char* state, const char* primary, const char* master_ip) {
    db_.server.On(
        "replication_group_members` m WHERE",
        StandinReply::Rows({"member_host", "member_port", "member_state", "primary", "master_ip"},
                           {{"db", "3306", state, primary, master_ip}}));
  }
  // Returns the cached member with this IP, or a default Member when there is none.
  common::Member Peer(const std::string& ip) {
    for (const auto& m : cache_.GetMembers()) {
      if (m.Ip == ip) return m;
    }
    return {};
  }

  mysql::testing::Standin db_;
  common::MemberCache cache_;
  config::Store conf_;
  StatusServices s_;
  int heartbeats_ = 0, mysql_restarts_ = 0;
  bool alive_ = false;
  std::vector<std::string> role_file_;
};

// A "single" type only pings, so the role file is never touched. After Stop the ping fails and the
// state drops to UNREACHABLE.
TEST_F(MemberStatus, LoneServerFollowsThePing) {
  conf_.Set("cluster_type", "single");
  db_.server.On("^select 1 as result$", StandinReply::Rows({"result"}, {{"1"}}));
  MemberStatusTick t(s_);
  t.Do();
  EXPECT_EQ(cache_.CurrentMember().MemberState, "ONLINE");
  db_.server.Stop();
  t.Do();
  EXPECT_EQ(cache_.CurrentMember().MemberState, "UNREACHABLE");
  EXPECT_TRUE(role_file_.empty());
}

// A server that accepts and never answers (stopped, say): each tick ends
// within the pool's limits and the member is no longer healthy; a master
// stops calling itself one.
TEST_F(MemberStatus, HungServerIsReportedUnreachable) {
  // Short timeouts make a hung query fail fast enough for the test.
  mysql::testing::Standin hung(mysql::testing::kShortTimeouts);
  hung.server.On("^select 1 as result$", StandinReply::Rows({"result"}, {{"1"}}));
  hung.server.On(
      "replication_group_members` m WHERE",
      StandinReply::Rows({"member_host", "member_port", "member_state", "primary", "master_ip"},
                         {{"db", "3306", "ONLINE", "YES", "10.0.0.2"}}));
  s_.pool = &hung.slot;
  // On the "cluster" pass, the first tick sees primary YES and turns the slave into master, which
  // writes "master". The hung tick then fails the member query, so the role becomes unknown and
  // "unknown" is written. The "single" pass writes nothing.
  for (const char* cluster_type : {"single", "cluster"}) {
    conf_.Set("cluster_type", cluster_type);
    hung.server.SetHung(false);
    MemberStatusTick t(s_);
    t.Do();
    ASSERT_EQ(cache_.CurrentMember().MemberState, "ONLINE") << cluster_type;
    hung.server.SetHung(true);
    t.Do();
    EXPECT_EQ(cache_.CurrentMember().MemberState, "UNREACHABLE") << cluster_type;
  }
  EXPECT_EQ(cache_.CurrentMember().Role, "unknown");  // was master before the hang
  EXPECT_EQ(role_file_, (std::vector<std::string>{"master", "unknown"}));
}

// The standby role routes Do to Standby. The thread flags are upper-cased first, so "Yes" matches.
// Any IO value other than YES gives OFFLINE.
TEST_F(MemberStatus, StandbyReplicaThreadsTable) {
  cache_.SetRole("standby");
  struct Case {
    const char* io;
    const char* sql;
    const char* state;
  } cases[] = {
      {"Yes", "Yes", "ONLINE"}, {"Yes", "No", "RECOVERING"}, {"Connecting", "Yes", "OFFLINE"}};
  MemberStatusTick t(s_);
  for (const Case& c : cases) {
    db_.server.On("show slave status",
                  StandinReply::Rows({"Master_Host", "Slave_IO_Running", "Slave_SQL_Running",
                                      "Retrieved_Gtid_Set", "Executed_Gtid_Set"},
                                     {{"10.0.0.7", c.io, c.sql, "u:1-9", "u:1-3"}}));
    // The gap query is built from the retrieved and executed sets reported by the replica status.
    // The test expects 5 from this reply.
    db_.server.On("GTID_SUBTRACT\\('u:1-9', 'u:1-3'\\)",
                  StandinReply::Rows({"gitIdGap"}, {{"u:4-9"}}));
    t.Do();
    EXPECT_EQ(cache_.CurrentMember().MemberState, c.state) << c.io << "/" << c.sql;
    EXPECT_EQ(cache_.CurrentMember().MasterMemberIp, "10.0.0.7");
    EXPECT_EQ(cache_.CurrentMember().GtidGap, 5);
  }
  // A failed replica query: unreachable, zeros, no gap query.
  db_.server.On("show slave status", StandinReply::Error(1227, "42000", "denied"));
  // The failed replica query must be the only new query, since Standby returns before asking for a
  // gap. Unreachable zeroes the counts and the gap but keeps the standby role, so no heartbeat
  // goes out.
  const std::size_t before = db_.server.Queries().size();
  t.Do();
  const auto own = cache_.CurrentMember();
  EXPECT_EQ(own.MemberState, "UNREACHABLE");
  EXPECT_EQ(own.GtidGap, 0);
  EXPECT_EQ(own.MemberCount, 0);
  EXPECT_EQ(db_.server.Queries().size(), before + 1);
  EXPECT_EQ(own.Role, "standby");
  EXPECT_EQ(heartbeats_, 0);
}

TEST_F(MemberStatus, BecomingMasterDemotesStaleMastersWithoutAHeartbeat) {
  common::Member old;
  old.MemberId = "c1-10.0.0.1";
  old.Ip = "10.0.0.1";
  old.Role = "master";
  old.MemberState = "ONLINE";
  cache_.AddMember(old);
  common::Member proxy = old;
  proxy.MemberId = "c1-10.0.0.9";
  proxy.Ip = "10.0.0.9";
  proxy.Role = "proxy";
  cache_.AddMember(proxy);
  Member("ONLINE", "YES", "10.0.0.2");
  MemberStatusTick t(s_);
  t.Do();
  const auto own = cache_.CurrentMember();
  EXPECT_EQ(own.Role, "master");
  EXPECT_EQ(own.MasterMemberIp, "10.0.0.2");
  EXPECT_EQ(own.MemberCount, 3);
  EXPECT_EQ(own.NormalMemberCount, 3);
  EXPECT_EQ(own.GtidGap, 4);
  EXPECT_EQ(Peer("10.0.0.1").Role, "unknown");
  EXPECT_EQ(Peer("10.0.0.1").MemberState, "UNREACHABLE");
  EXPECT_EQ(Peer("10.0.0.9").Role, "proxy");
  EXPECT_EQ(heartbeats_, 0);
  EXPECT_EQ(role_file_, std::vector<std::string>{"master"});

  // The server now says "NO": slave again, with a heartbeat and the file.
  kit::testing::LogCapture log;
  // "no" is upper-cased to NO, so the role is slave. Since the old role was master, this change
  // sends a heartbeat and writes the file.
  Member("ONLINE", "no", "10.0.0.3");
  t.Do();
  EXPECT_EQ(cache_.CurrentMember().Role, "slave");
  EXPECT_EQ(heartbeats_, 1);
  EXPECT_EQ(role_file_, (std::vector<std::string>{"master", "slave"}));
  bool logged = false;
  for (const auto& l : log.Messages()) {
    logged |= l.find("modify role in config /x/role.toml from master to slave success") !=
              std::string::npos;
  }
  EXPECT_TRUE(logged);
  // No change: nothing sent, nothing written.
  t.Do();
  // The third tick detects the same role, so neither branch runs.
  EXPECT_EQ(heartbeats_, 1);
  EXPECT_EQ(role_file_.size(), 2u);
}

// The failing member query leaves the member UNREACHABLE with an unknown role. The change from
// slave sends one heartbeat, and the heal then restarts the stopped process once before restarting
// Group Replication.
TEST_F(MemberStatus, SelfHealingRestartsAStoppedServerAndGroupReplicationInOneTick) {
  conf_.Set("self_healing", "true");
  db_.server.On("replication_group_members` m WHERE", StandinReply::Error(2013, "HY000", "gone"));
  db_.server.On("stop group_replication", StandinReply::Ok());
  db_.server.On("set global group_replication_bootstrap_group", StandinReply::Ok());
  db_.server.On("start group_replication", StandinReply::Ok());
  MemberStatusTick t(s_);
  t.Do();
  const auto own = cache_.CurrentMember();
  EXPECT_EQ(own.Role, "unknown");
  EXPECT_EQ(own.MemberState, "UNREACHABLE");
  EXPECT_EQ(heartbeats_, 1);
  EXPECT_EQ(mysql_restarts_, 1);
  const auto q = db_.server.Queries();
  // The bootstrap setting goes OFF before the start: left ON by a bootstrap
  // start, it would make this start a second group.
  const auto start = std::find(q.begin(), q.end(), "start group_replication");
  // The start must have a statement before it, so that the check of the preceding statement is in
  // range.
  ASSERT_NE(start, q.end());
  ASSERT_NE(start, q.begin());
  EXPECT_EQ(*(start - 1), "set global group_replication_bootstrap_group = OFF");

  // Unknown but RECOVERING: no restart.
  Member("RECOVERING", "", "");
  // The empty primary flag gives an unknown role, but RECOVERING is one of the two states that
  // keep Heal from running.
  t.Do();
  EXPECT_EQ(mysql_restarts_, 1);
  // Process alive and reachable: only Group Replication is restarted.
  alive_ = true;
  // With the process alive and the ping answered, mysql is not restarted, yet Group Replication
  // is, giving a second start.
  Member("OFFLINE", "", "");
  t.Do();
  EXPECT_EQ(mysql_restarts_, 1);
  const auto q2 = db_.server.Queries();
  EXPECT_EQ(std::count(q2.begin(), q2.end(), "start group_replication"), 2);
}

// While a recovery holds its lock (the server stopped on purpose, its data
// being rewritten), self-healing starts nothing and says so once; once the
// lock is free it heals again.
TEST_F(MemberStatus, SelfHealingWaitsWhileARecoveryRuns) {
  conf_.Set("self_healing", "true");
  kit::testing::TempDir dir("member-status-lock");
  const std::string lock_path = dir.path() + "/recovery.lock";
  // The heal's hold: the lock taken for as long as the restarts run.
  bool held_through_restart = false;
  // A lock already taken yields no lock, and the hold then fails as a running recovery.
  s_.hold_off_recoveries = [&]() -> kit::Result<std::shared_ptr<void>> {
    auto taken = utils::RunLock::TryTake(lock_path);
    if (!taken || !*taken) return kit::Fail(kit::Error("a recovery is running"));
    return std::shared_ptr<void>(std::make_shared<utils::RunLock>(std::move(**taken)));
  };
  s_.restart_mysql = [&]() -> kit::Result<void> {
    ++mysql_restarts_;
    auto free = utils::RunLock::TryTake(lock_path);
    // An empty take during the restart shows that the heal's hold still had the lock.
    held_through_restart = free && !*free;
    return {};
  };
  db_.server.On("replication_group_members` m WHERE", StandinReply::Error(2013, "HY000", "gone"));
  db_.server.On("stop group_replication", StandinReply::Ok());
  db_.server.On("set global group_replication_bootstrap_group", StandinReply::Ok());
  db_.server.On("start group_replication", StandinReply::Ok());
  kit::testing::LogCapture log;
  MemberStatusTick t(s_);
  {
    // While the test holds the lock, both ticks fail the hold. told_recovery_ makes only the first
    // of them log.
    auto held = utils::RunLock::TryTake(lock_path);
    ASSERT_TRUE(held && held->has_value());
    t.Do();
    t.Do();
    EXPECT_EQ(mysql_restarts_, 0);
    const auto q = db_.server.Queries();
    EXPECT_EQ(std::find(q.begin(), q.end(), "start group_replication"), q.end());
    const auto m = log.Messages();
    EXPECT_EQ(std::count_if(m.begin(), m.end(),
                            [](const std::string& line) {
                              return line.find("self-healing waits until no recovery runs, "
                                               "err=a recovery is running") != std::string::npos;
                            }),
              1);
  }
  // The lock was freed when the block ended, so this tick heals. The hold lives until Heal
  // returns, across restart_mysql.
  t.Do();
  EXPECT_EQ(mysql_restarts_, 1);
  EXPECT_TRUE(held_through_restart);
}

// Every tick, whatever the cluster type and role, first finishes a restore
// that a killed recovery left behind. While that fails the restore stays
// unfinished: self-healing starts nothing, the failure is logged and the
// next tick tries again.
TEST_F(MemberStatus, TickFinishesACutRestoreBeforeAnything) {
  // settle_bootstrap_mark is unset and counts as settled, so finish_cut_restore is always reached.
  conf_.Set("self_healing", "true");
  db_.server.On("replication_group_members` m WHERE", StandinReply::Error(2013, "HY000", "gone"));
  db_.server.On("stop group_replication", StandinReply::Ok());
  db_.server.On("set global group_replication_bootstrap_group", StandinReply::Ok());
  db_.server.On("start group_replication", StandinReply::Ok());
  int finishes = 0;
  bool fails = true;
  s_.finish_cut_restore = [&]() -> kit::Result<void> {
    ++finishes;
    if (fails) return kit::Fail(kit::Error("rolling back the restore of /data/mysql failed"));
    return {};
  };
  kit::testing::LogCapture log;
  MemberStatusTick t(s_);
  struct Case {
    const char* cluster_type;
    const char* role;
  };
  for (const Case& c : {Case{"single", "slave"}, Case{"cluster", "standby"},
                        Case{"cluster", "unknown"}, Case{"cluster", "unknown"}}) {
    conf_.Set("cluster_type", c.cluster_type);
    cache_.SetRole(c.role);
    t.Do();
  }
  EXPECT_EQ(finishes, 4);
  EXPECT_EQ(mysql_restarts_, 0);
  const auto q = db_.server.Queries();
  EXPECT_EQ(std::find(q.begin(), q.end(), "start group_replication"), q.end());
  const auto m = log.Messages();
  EXPECT_NE(std::find(m.begin(), m.end(),
                      "finish the restore cut short failed, err=rolling back the restore of "
                      "/data/mysql failed; mysql is not restarted, the next tick tries again"),
            m.end());
  // Once the restore finishes, restore_open_ clears and the unknown, unreachable member is healed
  // on this very tick.
  fails = false;
  t.Do();
  EXPECT_EQ(finishes, 5);
  EXPECT_EQ(mysql_restarts_, 1);
}

// Heal's guard must clear restarting_ even when an exception leaves Do, or no later tick could
// heal.
TEST_F(MemberStatus, AFaultDuringSelfHealingDoesNotSwitchItOff) {
  conf_.Set("self_healing", "true");
  db_.server.On("replication_group_members` m WHERE", StandinReply::Error(2013, "HY000", "gone"));
  db_.server.On("stop group_replication", StandinReply::Ok());
  db_.server.On("set global group_replication_bootstrap_group", StandinReply::Ok());
  db_.server.On("start group_replication", StandinReply::Ok());
  // Each step of the restart that can fault, in turn.
  int alive_checks = 0;
  bool throw_alive = true;
  s_.mysql_alive = [&]() -> kit::Result<bool> {
    ++alive_checks;
    if (throw_alive) throw std::runtime_error("process table unreadable");
    return false;
  };
  s_.restart_mysql = [this]() -> kit::Result<void> {
    if (++mysql_restarts_ == 1) throw std::runtime_error("systemctl vanished");
    return {};
  };
  MemberStatusTick t(s_);
  // The first tick's process check throws out of Do. The second gets past that check, and its
  // first restart throws. The third restarts mysql and reaches Group Replication, so exactly one
  // start is seen.
  EXPECT_THROW(t.Do(), std::runtime_error);  // the process check faults
  throw_alive = false;
  EXPECT_THROW(t.Do(), std::runtime_error);  // the restart faults
  t.Do();                                    // healed at last
  EXPECT_EQ(alive_checks, 3);
  EXPECT_EQ(mysql_restarts_, 2);
  const auto q = db_.server.Queries();
  EXPECT_EQ(std::count(q.begin(), q.end(), "start group_replication"), 1);
}

}  // namespace
}  // namespace velko::schedules
