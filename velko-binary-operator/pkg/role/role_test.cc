// Role detection against the MySQL-protocol stand-in, whose member row is
// scripted pass by pass; the one-second waits are counted, not slept.
#include "velko-binary-operator/pkg/role/role.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "testing/log_capture.h"
#include "testing/mysql_standin.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/pkg/config/config.h"
#include "velko-binary-operator/pkg/mysql/base_operator.h"
#include "velko-binary-operator/pkg/mysql/mgr_operator.h"
#include "velko-binary-operator/pkg/utils/run_lock.h"

namespace velko::role {
namespace {

using kit::testing::StandinReply;

// Key under which every reply to the member-row query is registered with standin_.On; it is the
// only query these tests script.
constexpr const char* kMemberRow = "replication_group_members` m";

StandinReply Row(const std::string& state, const std::string& primary) {
  return StandinReply::Rows({"member_host", "member_port", "member_state", "primary", "master_ip"},
                            {{"10.0.0.5", "3306", state, primary, "10.0.0.7"}});
}

// Compares whole captured messages, not substrings, so every expected text must be the full
// formatted line.
bool Logged(const kit::testing::LogCapture& log, const std::string& text) {
  auto m = log.Messages();
  return std::find(m.begin(), m.end(), text) != m.end();
}

// Each test gets a fresh temp directory, server and pool. Only query_member reaches the server;
// every other dependency is a lambda that counts or succeeds, and sleep counts passes instead of
// waiting.
class RoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.Start());
    mysql::ConnectOptions o;
    o.Port = static_cast<unsigned>(standin_.port());
    o.User = "standin";
    o.Password = "standin-pw";
    auto pool = mysql::Pool::Create(o);
    ASSERT_TRUE(pool);
    slot_.Set(std::move(*pool));
    members_.InitCurrentMember("c1-10.0.0.5", "10.0.0.5", "", "", "");
    deps_.conf = &conf_;
    deps_.role_conf = &role_conf_;
    deps_.members = &members_;
    deps_.query_member = [this] { return mysql::MgrOperator("Database", &slot_).QueryMember(); };
    // Reported dead, so any healing that is let through goes straight to a MySQL restart instead
    // of a Group Replication restart, and the tests count those restarts.
    deps_.mysql_alive = [] { return kit::Result<bool>(false); };
    deps_.ping = [] { return kit::Result<void>(); };
    deps_.restart_mysql = [this] {
      ++mysql_restarts_;
      return kit::Result<void>();
    };
    deps_.restart_group_replication = [] { return kit::Result<void>(); };
    deps_.set_role = [this](std::string_view r) { return config::SetRole(role_conf_, r); };
    // InitRole sleeps once at the end of each pass that is not ONLINE, after any healing, so
    // passes_ counts those passes and is where tests act between them.
    deps_.sleep = [this](std::chrono::milliseconds) { ++passes_; };
  }
  // Rewrites and reloads both files, so a test may call it once per case.
  void Configure(const std::string& cluster_type, const std::string& role, bool healing = false) {
    ASSERT_TRUE(kit::testing::WriteFile(dir_.path() + "/app.toml",
                                        "cluster_type = \"" + cluster_type + "\"\nself_healing = " +
                                            (healing ? "true" : "false") + "\n"));
    ASSERT_TRUE(kit::testing::WriteFile(dir_.path() + "/role.toml", "role = \"" + role + "\"\n"));
    ASSERT_TRUE(conf_.Load(dir_.path() + "/app.toml"));
    ASSERT_TRUE(role_conf_.Load(dir_.path() + "/role.toml"));
  }
  std::string RoleFile() { return kit::testing::ReadFile(dir_.path() + "/role.toml"); }

  kit::testing::TempDir dir_{"velko-role"};
  kit::testing::MysqlStandin standin_{"standin", "standin-pw"};
  mysql::PoolSlot slot_;
  config::Store conf_, role_conf_;
  common::MemberCache members_;
  Deps deps_;
  std::atomic<int> passes_{0}, mysql_restarts_{0};
};

TEST_F(RoleTest, ClusterWaitsForOnlineAndRewritesTheRoleFile) {
  kit::testing::LogCapture log;
  Configure("cluster", "unknown");
  // Lower-case yes still gives master, because Primary is upper-cased before the comparison. The
  // RECOVERING reply registered with count 3 is served first, as passes_ == 3 shows, and the
  // ONLINE reply after it.
  standin_.On(kMemberRow, Row("ONLINE", "yes"));  // lower case counts
  standin_.On(kMemberRow, Row("RECOVERING", "NO"), 3);
  ASSERT_TRUE(InitRole(deps_));
  EXPECT_EQ(passes_, 3);
  const common::Member own = members_.CurrentMember();
  EXPECT_EQ(own.Role, "master");
  EXPECT_EQ(own.MemberState, "ONLINE");
  EXPECT_EQ(own.MasterMemberIp, "10.0.0.7");
  EXPECT_NE(RoleFile().find("master"), std::string::npos) << RoleFile();
  EXPECT_TRUE(Logged(log, "modify role in config from unknown to master success"));
  EXPECT_TRUE(Logged(log, "the state of current mysql node is RECOVERING"));
  EXPECT_TRUE(Logged(log, "the role of current mysql node is: master"));
  EXPECT_EQ(mysql_restarts_, 0);  // a recovering member is not healed
}

// Pass 1 starts a restart that blocks on released. Passes 2 and 3 find it still running and start
// none. At the third sleep the count, still 1, is read and the restart is let go. Primary NO then
// turns the configured master into a slave, and the file is rewritten.
TEST_F(RoleTest, HealingWaitsForARestartStillComingUp) {
  Configure("cluster", "master", /*healing=*/true);
  standin_.On(kMemberRow, Row("ONLINE", "NO"));
  standin_.On(kMemberRow, Row("ERROR", "NO"), 4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  int restarts_while_blocked = -1;
  deps_.restart_mysql = [&] {
    ++mysql_restarts_;
    released.wait();
    return kit::Result<void>();
  };
  deps_.sleep = [&](std::chrono::milliseconds) {
    if (++passes_ == 3) {
      restarts_while_blocked = mysql_restarts_;
      release.set_value();
    }
  };
  ASSERT_TRUE(InitRole(deps_));
  EXPECT_EQ(restarts_while_blocked, 1);
  EXPECT_EQ(members_.CurrentMember().Role, "slave");
  EXPECT_NE(RoleFile().find("slave"), std::string::npos);
}

// While a restore of the data directory is unfinished, a recovery holds
// its lock (a -recovery's import, its mark gone) or a bootstrap flag left ON
// cannot be switched back, the healing starts nothing (mysql would run on
// half-written data, or bootstrap a second group); once that ends, it heals
// as usual.
TEST_F(RoleTest, HealingWaitsWhileItMustNotRestart) {
  // Both the test, as a running recovery would, and hold_off_recoveries take this file, so only
  // one holder at a time succeeds.
  const std::string lock_path = dir_.path() + "/locks/recovery.lock";
  struct Case {
    const char* name;
    const char* refusal;  // logged while it refuses
  };
  const Case cases[] = {
      {"unfinished restore",
       "self-healing refused, err=a restore of the data directory is unfinished"},
      {"recovery lock held", "self-healing waits until no recovery runs, err=a recovery is running"},
      {"recovery unknown", "self-healing waits until no recovery runs, err=lock unreadable"},
      {"bootstrap flag left ON",
       "self-healing refused, err=the bootstrap flag cannot be switched back OFF"},
  };
  // Three OFFLINE passes come before ONLINE. Passes 1 and 2 are refused, pass 3 heals, and the
  // ONLINE pass 4 ends the loop, which leaves exactly one restart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit::testing::LogCapture log;
    Configure("cluster", "slave", /*healing=*/true);
    standin_.On(kMemberRow, Row("ONLINE", "NO"));
    standin_.On(kMemberRow, Row("OFFLINE", "NO"), 3);
    // The fixture is shared by all cases, so the counters start again at zero for each one.
    passes_ = 0;
    mysql_restarts_ = 0;
    const std::string_view name = c.name;
    std::optional<utils::RunLock> lock;
    // The test takes the lock itself, so the TryTake in hold_off_recoveries fails until refusing
    // releases it.
    if (name == "recovery lock held") {
      auto taken = utils::RunLock::TryTake(lock_path);
      ASSERT_TRUE(taken && *taken);
      lock = std::move(**taken);
    }
    int restarts_while_refused = -1;
    // Refuses for the first two passes.
    auto refusing = [&] {
      // passes_ is 0 and 1 during the healing of passes 1 and 2, because sleep increments it
      // afterwards. At pass 3 the restarts so far are recorded once and the test's lock is
      // dropped.
      if (passes_ < 2) return true;
      if (restarts_while_refused < 0) restarts_while_refused = mysql_restarts_;
      lock.reset();
      return false;
    };
    deps_.no_unfinished_restore = [&]() -> kit::Result<void> {
      if (name == "unfinished restore" && refusing()) {
        return kit::Fail(kit::Error("a restore of the data directory is unfinished"));
      }
      return {};
    };
    // The healing's hold, which a recovery then cannot take: kept until
    // the restart it allowed has ended.
    std::weak_ptr<void> hold;
    std::weak_ptr<void> settled;  // what the check gave, kept for the restart
    bool held_through_restart = false;
    deps_.restart_mysql = [&] {
      // Both holds must still be alive while the restart runs. hold comes from
      // hold_off_recoveries; settled is overwritten by the restart thread's own settle call, since
      // the guard from Heal's check is dropped at once.
      held_through_restart = !hold.expired() && !settled.expired();
      ++mysql_restarts_;
      return kit::Result<void>();
    };
    deps_.hold_off_recoveries = [&]() -> kit::Result<std::shared_ptr<void>> {
      // Here refusing only decides when the test's lock is let go; the failure itself comes from
      // TryTake below.
      if (name == "recovery lock held") refusing();
      if (name == "recovery unknown" && refusing()) {
        return kit::Fail(kit::Error("lock unreadable"));
      }
      auto taken = utils::RunLock::TryTake(lock_path);
      if (!taken || !*taken) return kit::Fail(kit::Error("a recovery is running"));
      auto held = std::make_shared<utils::RunLock>(std::move(**taken));
      hold = held;
      return std::shared_ptr<void>(held);
    };
    deps_.settle_bootstrap_mark = [&]() -> kit::Result<std::shared_ptr<void>> {
      // Each healing that gets through calls this twice, once for Heal's check and once on the
      // restart thread; refused passes call it once.
      if (name == "bootstrap flag left ON" && refusing()) {
        return kit::Fail(kit::Error("the bootstrap flag cannot be switched back OFF"));
      }
      auto guard = std::make_shared<int>(0);
      settled = guard;
      return std::shared_ptr<void>(guard);
    };
    ASSERT_TRUE(InitRole(deps_));
    EXPECT_EQ(restarts_while_refused, 0);
    EXPECT_EQ(mysql_restarts_, 1);
    EXPECT_TRUE(held_through_restart);
    EXPECT_TRUE(Logged(log, c.refusal));
  }
}

// The healing's hold on the recovery lock ends with the restart it allowed,
// not when the member is ONLINE: a broken server that never comes back is
// exactly when a recovery must be able to start.
TEST_F(RoleTest, HealingLetsGoOfTheRecoveryLockOnceItsRestartHasEnded) {
  const std::string lock_path = dir_.path() + "/locks/recovery.lock";
  Configure("cluster", "slave", /*healing=*/true);
  standin_.On(kMemberRow, Row("ONLINE", "NO"));
  standin_.On(kMemberRow, Row("ERROR", "NO"), 3);
  // The hold is the RunLock itself, so the lock is free as soon as the restart body drops it.
  deps_.hold_off_recoveries = [&]() -> kit::Result<std::shared_ptr<void>> {
    auto taken = utils::RunLock::TryTake(lock_path);
    if (!taken || !*taken) return kit::Fail(kit::Error("a recovery is running"));
    return std::shared_ptr<void>(std::make_shared<utils::RunLock>(std::move(**taken)));
  };
  std::atomic<bool> restart_returned{false};
  deps_.restart_mysql = [&] {
    ++mysql_restarts_;
    restart_returned = true;
    return kit::Result<void>();
  };
  // After the first pass a recovery tries the lock, as RECOVERY would,
  // while the member is still in ERROR.
  bool recovery_took_lock = false;
  // At the first sleep, the restart from pass 1 runs on its own thread. Wait until restart_mysql
  // has returned, then retry TryTake, because the hold goes only when the body exits just after.
  // Each lock taken here is released at the end of its iteration, which leaves it free for later
  // passes; ten seconds bounds the wait.
  deps_.sleep = [&](std::chrono::milliseconds) {
    if (++passes_ != 1) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!recovery_took_lock && std::chrono::steady_clock::now() < deadline) {
      if (!restart_returned) {
        std::this_thread::yield();
        continue;
      }
      auto taken = utils::RunLock::TryTake(lock_path);
      ASSERT_TRUE(taken);
      recovery_took_lock = taken->has_value();
      if (!recovery_took_lock) std::this_thread::yield();
    }
  };
  ASSERT_TRUE(InitRole(deps_));
  EXPECT_TRUE(recovery_took_lock);
  // At least one, because passes 2 and 3 are still ERROR and may heal again once the lock is free.
  EXPECT_GE(mysql_restarts_, 1);
}

TEST_F(RoleTest, OtherBranchesDoNotAskMysql) {
  struct Case {
    std::string type, role;
    std::string want_role, want_state, want_master;
    bool fails = false;
  };
  // Single sets ONLINE and its own IP as master without asking. Proxy and standby skip detection
  // and get only the role. Master fails because roles are compared case-sensitively.
  const std::vector<Case> cases = {
      {"single", "slave", "slave", "ONLINE", "10.0.0.5"},
      {"cluster", "proxy", "proxy", "", ""},
      {"cluster", "standby", "standby", "", ""},
      {"cluster", "Master", "", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.role);
    // A fresh cache for each case keeps state set by one case from satisfying the next.
    common::MemberCache members;
    members.InitCurrentMember("c1-10.0.0.5", "10.0.0.5", "", "", "");
    deps_.members = &members;
    Configure(c.type, c.role);
    auto r = InitRole(deps_);
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(
          r.error().Text(),
          R"(the property 'role' in app.toml is error, should be in ["master", "slave", "proxy", "standby"])");
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(members.CurrentMember().Role, c.want_role);
    EXPECT_EQ(members.CurrentMember().MemberState, c.want_state);
    EXPECT_EQ(members.CurrentMember().MasterMemberIp, c.want_master);
  }
  // No case, not even the cluster ones, sent a single query.
  EXPECT_TRUE(standin_.Queries().empty());
}

}  // namespace
}  // namespace velko::role
