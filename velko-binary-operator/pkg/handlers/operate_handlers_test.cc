// Member operations against a recording systemctl first in PATH on a
// temporary option file, the running server played by the MySQL protocol
// stand-in; callbacks and alerts through the fake sidecar.
#include "velko-binary-operator/pkg/handlers/operate_handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <future>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "kit/trusk/callback/link.h"
#include "testing/fake_sidecar.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/pkg/handlers/recovery.h"
#include "velko-binary-operator/pkg/handlers/ssl_handlers.h"
#include "velko-binary-operator/pkg/mysql/mysql_fixture.h"
#include "velko-binary-operator/pkg/utils/run_lock.h"

namespace velko::handlers {
namespace {

using kit::testing::Endpoint;
using kit::testing::Step;
using mysql::testing::StandinReply;
namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class OperateMemberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    cnf_ = dir_.path() + "/my.cnf";
    Put(cnf_, "[mysqld]\nloose-group_replication_bootstrap_group = OFF\nport=3306\n");
    // The stand-in records each call with the flag line the option file has
    // at that moment (and in "marked" the calls made while the bootstrap
    // mark stands); a file "fail" makes it exit 3, a file "break" turns the
    // option file into a folder so that the switch-back cannot edit it; it
    // does not return while a file "hold" stands (and makes "held").
    fs::create_directories(dir_.path() + "/bin");
    const std::string systemctl = dir_.path() + "/bin/systemctl";
    Put(systemctl, "#!/bin/bash\nd='" + dir_.path() +
                       "'\n"
                       "flag=$(grep bootstrap_group \"$d/my.cnf\")\n"
                       "echo \"$* | $flag\" >>\"$d/calls\"\n"
                       "[ -e \"$d/bootstrap.mark\" ] && echo \"$*\" >>\"$d/marked\"\n"
                       "if [ -e \"$d/break\" ]; then mv \"$d/my.cnf\" \"$d/my.cnf.kept\"; "
                       "mkdir \"$d/my.cnf\"; fi\n"
                       "while [ -e \"$d/hold\" ]; do touch \"$d/held\"; sleep 0.01; done\n"
                       "[ -e \"$d/fail\" ] && exit 3\nexit 0\n");
    ::chmod(systemctl.c_str(), 0755);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.path() + "/bin:" + old_path_).c_str(), 1);

    Put(dir_.path() + "/app.toml",
        "cluster_id = \"c1\"\ncluster_type = \"single\"\n"
        "[mysql]\nmysql_config_path = \"" +
            cnf_ +
            "\"\n"
            "[orvix]\noperate_callback_topic_id = \"OPCB\"\n"
            "operate_callback_topic_type = \"TRN\"\n"
            "[ops]\nalert_topic_id = \"ALERT\"\nalert_topic_type = \"ALT\"\n");
    ASSERT_TRUE(conf_.Load(dir_.path() + "/app.toml"));
    members_.InitCurrentMember("c1-10.0.0.2", "10.0.0.2", "slave", "ONLINE", "ONLINE");
    Answering(true);
    Services services{&members_, &conf_, &db_.slot};
    services.recovery_lock = dir_.path() + "/recovery.lock";
    services_ = std::make_shared<Services>(std::move(services));

    kit::trusk::callback::ResetLinkForTest();
    ASSERT_TRUE(sidecar_.Start());
    kit::trusk::callback::SetTruskServerAddr(sidecar_.base_url());
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    sidecar_.Stop();
    kit::trusk::callback::ResetLinkForTest();
  }

  kit::Result<void> Operate(std::int64_t type, bool as_master, bool synch) {
    OperateHandlers h(services_);
    h.SetRequestHeader(std::make_shared<kit::StringMap>(kit::StringMap{{"traceId", "t-1"}}));
    h.callback_pause = std::chrono::milliseconds(10);
    h.bootstrap_wait.limit = std::chrono::seconds(5);
    h.bootstrap_wait.pause = std::chrono::milliseconds(5);
    h.server_wait = server_wait_;
    return h.OperateMember(OperateMemberDTO{"op-9", type, as_master, synch});
  }
  // Whether the server (the stand-in) answers the operator's probe: a
  // started server does, a stopped one does not.
  void Answering(bool up) {
    db_.server.On("^select 1 as result$",
                  up ? StandinReply::Rows({"result"}, {{"1"}})
                     : StandinReply::Error(2002, "HY000", "Can't connect to server"));
  }

  std::string Calls() const { return Slurp(dir_.path() + "/calls"); }
  bool Logged(std::string_view part) const {
    for (const auto& m : log_.Messages()) {
      if (m.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Waits (at most 20 s) until a log line holds `part`: the asynchronous
  // operation has gone that far.
  bool WaitLogged(std::string_view part) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Logged(part)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The callback bodies received so far, waiting for `n`.
  std::vector<std::string> Callbacks(std::size_t n) {
    EXPECT_TRUE(sidecar_.WaitForFrames(Endpoint::kRequestReply, n, std::chrono::seconds(20)));
    std::vector<std::string> out;
    for (const auto& f : sidecar_.Frames(Endpoint::kRequestReply)) {
      if (f.EventId() == "OPCB" && f.message) out.push_back(f.message->Body);
    }
    return out;
  }

  kit::testing::LogCapture log_;
  kit::testing::TempDir dir_{"velko-operate"};
  std::string cnf_;
  std::string old_path_;
  config::Store conf_;
  common::MemberCache members_;
  mysql::testing::Standin db_;
  BootstrapWait server_wait_{std::chrono::seconds(5), std::chrono::milliseconds(5), {}};
  ServicesPtr services_;
  kit::testing::FakeSidecar sidecar_;
};

TEST_F(OperateMemberTest, SynchronousOperationsRunSystemctlAndBootstrapOnlyDuringTheRestart) {
  struct Case {
    std::int64_t type;
    bool as_master;
    std::string file_flag;  // the flag line of the option file before
    std::string call;       // what systemctl saw
  };
  const std::string off(kBootstrapOff), on(kBootstrapOn);
  const std::string tight = "loose-group_replication_bootstrap_group=OFF";
  for (const Case& c : std::vector<Case>{
           {0, true, off, "restart mysql | " + on},
           {0, false, off, "restart mysql | " + off},
           {1, true, off, "stop mysql | " + off},  // a stop ignores the flag
           {2, true, off, "restart mysql | " + off},
       }) {
    SCOPED_TRACE(c.call);
    Put(cnf_, "[mysqld]\n" + c.file_flag + "\n");
    fs::remove(dir_.path() + "/calls");
    Answering(c.type != 1);
    ASSERT_TRUE(Operate(c.type, c.as_master, true));
    EXPECT_EQ(Calls(), c.call + "\n");
    EXPECT_EQ(Slurp(cnf_), "[mysqld]\n" + c.file_flag + "\n");
  }
  EXPECT_TRUE(Logged("[t-1] switch the bootstrap flag ON in " + cnf_));
  EXPECT_TRUE(Logged("[t-1] operate member, cmd: start"));
  // Only the bootstrap start's restart ran while the mark stood, and the
  // mark is gone with the flag.
  EXPECT_EQ(Slurp(dir_.path() + "/marked"), "restart mysql\n");
  EXPECT_FALSE(fs::exists(dir_.path() + "/bootstrap.mark"));
  // An unknown type runs nothing and succeeds.
  fs::remove(dir_.path() + "/calls");
  ASSERT_TRUE(Operate(5, false, true));
  EXPECT_FALSE(fs::exists(dir_.path() + "/calls"));
  EXPECT_TRUE(Logged("[t-1] operate member, cmd: "));
  EXPECT_EQ(sidecar_.FrameCount(), 0u);
}

TEST_F(OperateMemberTest, FailingRestartSwitchesTheFlagBackAndFailsWithItsCode) {
  Put(dir_.path() + "/fail", "");
  struct Case {
    std::int64_t type;
    std::string code, message;
  };
  for (const Case& c : std::vector<Case>{
           {0, "700028", "start member failed, cause: exit status 3"},
           {1, "700030", "stop member failed, cause: exit status 3"},
           {2, "700029", "restart member failed, cause: exit status 3"},
       }) {
    auto r = Operate(c.type, c.type != 1, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().Text(), c.message);
    // A server whose restart failed may come up later with the setting ON:
    // the mark stays for the operator's next start. The plain restart
    // settles it first (the flag is OFF in the file, and a lone server has
    // no setting to switch).
    EXPECT_EQ(fs::exists(dir_.path() + "/bootstrap.mark"), c.type != 2);
  }
  EXPECT_EQ(Slurp(cnf_), "[mysqld]\n" + std::string(kBootstrapOff) + "\nport=3306\n");
  EXPECT_NE(Calls().find("restart mysql | " + std::string(kBootstrapOn)), std::string::npos);
}

TEST_F(OperateMemberTest, FailedSwitchBackFailsTheStartAndRaisesAnAlert) {
  Put(dir_.path() + "/break", "");
  auto r = Operate(0, true, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "700028");
  EXPECT_NE(
      r.error().Text().find("start member failed, cause: switch back the bootstrap flag failed"),
      std::string::npos)
      << r.error().Text();
  auto alerts = sidecar_.Published("ALERT");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0]->Body.find("\"name\":\"switch back bootstrap flag failed\""),
            std::string::npos)
      << alerts[0]->Body;
  EXPECT_NE(alerts[0]->Body.find("the flag is still ON"), std::string::npos);
  // The restart itself saw the flag ON and succeeded.
  EXPECT_EQ(Calls(), "restart mysql | " + std::string(kBootstrapOn) + "\n");
  ASSERT_TRUE(fs::exists(dir_.path() + "/bootstrap.mark"));

  // The fault gone, the next bootstrap start restarts with the flag that
  // stayed ON, then switches it back; the mark goes with it.
  fs::remove(dir_.path() + "/break");
  fs::remove(cnf_);
  fs::rename(cnf_ + ".kept", cnf_);
  ASSERT_EQ(Slurp(cnf_), "[mysqld]\n" + std::string(kBootstrapOn) + "\nport=3306\n");
  ASSERT_TRUE(Operate(0, true, true));
  EXPECT_EQ(Calls(), "restart mysql | " + std::string(kBootstrapOn) + "\nrestart mysql | " +
                         std::string(kBootstrapOn) + "\n");
  EXPECT_EQ(Slurp(cnf_), "[mysqld]\n" + std::string(kBootstrapOff) + "\nport=3306\n");
  EXPECT_FALSE(fs::exists(dir_.path() + "/bootstrap.mark"));
}

TEST_F(OperateMemberTest, BootstrapIsRefusedWhileAPeerIsMaster) {
  common::Member own = members_.CurrentMember();
  own.Role = "master";
  members_.SetRole("master");  // the own role does not matter
  ASSERT_TRUE(Operate(0, true, true));

  common::Member peer;
  peer.MemberId = "c1-10.0.0.3";
  peer.Ip = "10.0.0.3";
  peer.Role = "master";
  members_.AddMember(peer);
  fs::remove(dir_.path() + "/calls");
  for (std::int64_t type : {0, 2}) {
    for (bool synch : {true, false}) {
      auto r = Operate(type, true, synch);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), "700028");
      EXPECT_EQ(r.error().Text(), "start member failed, cause: master member is exists");
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() + "/calls"));
  EXPECT_TRUE(Logged(
      "[t-1] operate member, cmd: restart failed, because there is a master exists in cluster"));
  Answering(false);
  ASSERT_TRUE(Operate(1, true, true));  // a stop skips the test
  EXPECT_EQ(Calls(), "stop mysql | " + std::string(kBootstrapOff) + "\n");
  EXPECT_EQ(sidecar_.FrameCount(), 0u);
}

TEST_F(OperateMemberTest, AsynchronousOperationsReportThroughTheCallback) {
  Put(dir_.path() + "/fail", "");
  ASSERT_TRUE(Operate(2, false, false));  // answered before the outcome
  auto bodies = Callbacks(1);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0],
            R"({"operateId":"op-9","ip":"","status":-1,"errorMessage":"exit status 3"})");
  EXPECT_TRUE(Logged("[t-1] restart member"));

  fs::remove(dir_.path() + "/fail");
  sidecar_.ClearFrames();
  ASSERT_TRUE(Operate(5, false, false));
  bodies = Callbacks(1);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], R"({"operateId":"op-9","ip":"","status":1,"errorMessage":""})");
  EXPECT_TRUE(WaitLogged("[t-1]  member success"));
  // The failed restart logged no success line.
  EXPECT_FALSE(Logged("restart member success"));
}

// While a recovery holds its lock, or a restore's mark stands beside it,
// start, stop and restart run nothing and fail as their other failures do:
// with their code when synchronous, through the callback when not.
TEST_F(OperateMemberTest, OperationsAreRefusedWhileARecoveryRunsOrARestoreIsUnfinished) {
  const std::string lock = dir_.path() + "/recovery.lock";
  const std::string mark = dir_.path() + "/restore.mark";
  const std::string unfinished =
      "a restore of the data directory is unfinished (its mark " + mark +
      " is there): mysql is not started or stopped until the restore is finished or rolled back";
  const std::string running = "a recovery is running (process " + std::to_string(::getpid()) +
                              " holds " + lock +
                              "): mysql is not started or stopped until it ends";
  struct Case {
    std::int64_t type;
    bool as_master;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {0, false, "700028", "start member failed, cause: "},
      {0, true, "700028", "start member failed, cause: "},
      {1, false, "700030", "stop member failed, cause: "},
      {2, false, "700029", "restart member failed, cause: "},
  };
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "lock held" : "mark stands");
    const std::string why = held ? running : unfinished;
    std::optional<utils::RunLock> recovery;
    if (held) {
      auto taken = utils::RunLock::TryTake(lock);
      ASSERT_TRUE(taken && *taken);
      recovery = std::move(**taken);
    } else {
      Put(mark,
          "phase=moving\ndata_dir=/data/mysql\nset_aside=/data/.mysql.before-recovery\n"
          "inside=false\n");
    }
    for (const Case& c : cases) {
      auto r = Operate(c.type, c.as_master, true);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_EQ(r.error().Text(), c.message + why);
    }
    sidecar_.ClearFrames();
    ASSERT_TRUE(Operate(1, false, false));
    auto bodies = Callbacks(1);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0],
              R"({"operateId":"op-9","ip":"","status":-1,"errorMessage":")" + why + R"("})");
    // Neither systemctl nor the bootstrap edit ran.
    EXPECT_FALSE(fs::exists(dir_.path() + "/calls"));
    EXPECT_EQ(Slurp(cnf_), "[mysqld]\n" + std::string(kBootstrapOff) + "\nport=3306\n");
    fs::remove(mark);
  }
  // Once the recovery has ended, a start runs again.
  ASSERT_TRUE(Operate(0, false, true));
}

// A start or restart succeeds only once the server answers, a stop only
// once it no longer does; each waits for that within its limit. The
// recovery lock stays held off meanwhile: no recovery starts during the
// wait.
TEST_F(OperateMemberTest, OperationsWaitForTheServer) {
  server_wait_.limit = std::chrono::seconds(1);
  Answering(false);
  for (std::int64_t type : {0, 2}) {
    auto r = Operate(type, false, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), type == 0 ? "700028" : "700029");
    EXPECT_EQ(r.error().Text(), std::string(type == 0 ? "start" : "restart") +
                                    " member failed, cause: mysql did not answer within 1s");
  }
  Answering(true);
  auto still = Operate(1, false, true);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().code(), "700030");
  EXPECT_EQ(still.error().Text(), "stop member failed, cause: mysql still answered 1s after the stop");
  ASSERT_TRUE(Operate(5, false, false));  // an unknown type waits for nothing
  EXPECT_EQ(Callbacks(1).size(), 1u);

  // A server that comes up late: the restart waits for it, and a recovery
  // asked for meanwhile is refused.
  server_wait_.limit = std::chrono::seconds(20);
  Answering(false);
  int looks = 0;
  std::vector<bool> recovery_refused;
  server_wait_.sleep = [&](std::chrono::milliseconds) {
    auto taken = TakeRecoveryLock(dir_.path() + "/recovery.lock", [](const std::string&) {});
    recovery_refused.push_back(!taken.has_value());
    if (++looks == 3) Answering(true);
  };
  ASSERT_TRUE(Operate(2, false, true));
  EXPECT_EQ(recovery_refused, (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(TakeRecoveryLock(dir_.path() + "/recovery.lock", [](const std::string&) {}));
}

TEST_F(OperateMemberTest, RefusedCallbackIsTriedFiveTimes) {
  Answering(false);
  auto refused = kit::testing::MakeRequest("TRN", "OPCB", R"({"errorCode":"1","errorMsg":"busy"})");
  sidecar_.SetEventDefault("OPCB", Step::Reply(refused));
  ASSERT_TRUE(Operate(1, false, false));
  EXPECT_EQ(Callbacks(5).size(), 5u);
  EXPECT_TRUE(WaitLogged("[t-1] stop member success"));
  EXPECT_TRUE(Logged("[t-1] callback stop operate to orvix more than 3 times"));
  EXPECT_TRUE(Logged("[t-1] callback stop operate to orvix failed, err=busy"));
  EXPECT_EQ(sidecar_.FrameCount(Endpoint::kRequestReply), 5u);
}

// A flag line that is not the one looked for (written without blanks, or
// missing from the server's group) switches nothing on: the start fails
// before any restart, naming the file and the line, synchronously and
// through the callback.
TEST_F(OperateMemberTest, BootstrapStartFailsWhenNothingWasSwitchedOn) {
  for (const std::string& before : std::vector<std::string>{"[mysqld]\nloose-group_replication_bootstrap_group=OFF\n",
                                   "[client]\n" + std::string(kBootstrapOff) + "\n"}) {
    SCOPED_TRACE(before);
    Put(cnf_, before);
    auto r = Operate(0, true, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "700028");
    EXPECT_EQ(r.error().Text(),
              "start member failed, cause: the bootstrap flag was not switched on: the [mysqld] "
              "group of " + cnf_ + " has no line \"" + std::string(kBootstrapOff) +
                  "\", mysql is not restarted");
    EXPECT_EQ(Slurp(cnf_), before);
  }
  ASSERT_TRUE(Operate(0, true, false));
  auto bodies = Callbacks(1);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find(R"("status":-1,"errorMessage":"the bootstrap flag was not switched on)"),
            std::string::npos)
      << bodies[0];
  EXPECT_FALSE(fs::exists(dir_.path() + "/calls"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/bootstrap.mark"));

  // A flag set ON by hand, with no mark of a start, is not one to restart
  // with; a mark that an earlier failed switch-back left stays while the
  // file has no flag line to switch.
  Put(cnf_, "[mysqld]\n" + std::string(kBootstrapOn) + "\n");
  ASSERT_FALSE(Operate(0, true, true));
  EXPECT_FALSE(fs::exists(dir_.path() + "/bootstrap.mark"));
  Put(cnf_, "[mysqld]\nport=3306\n");
  ASSERT_TRUE(WriteBootstrapMark(dir_.path() + "/bootstrap.mark", cnf_));
  ASSERT_FALSE(Operate(0, true, true));
  EXPECT_TRUE(fs::exists(dir_.path() + "/bootstrap.mark"));
  // A bootstrap start while another one runs changes nothing.
  Put(cnf_, "[mysqld]\n" + std::string(kBootstrapOff) + "\n");
  {
    std::lock_guard<std::mutex> running(BootstrapLock());
    auto r = Operate(0, true, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              "start member failed, cause: another bootstrap start is running, mysql is not "
              "restarted");
  }
  EXPECT_EQ(Slurp(cnf_), "[mysqld]\n" + std::string(kBootstrapOff) + "\n");
  EXPECT_FALSE(fs::exists(dir_.path() + "/calls"));
}

// The running server keeps the bootstrap setting it started with: once the
// restarted member is ONLINE, the start switches it OFF there (a lone server
// has none, and is sent nothing). When the server refuses, the start fails
// with the switch-back alert and the mark stays for the next start.
TEST_F(OperateMemberTest, BootstrapStartSwitchesTheSettingOffInTheServer) {
  mysql::testing::Standin db;
  db.server.On("^select 1 as result$", StandinReply::Rows({"result"}, {{"1"}}));
  // The group's start is still under way at the first look.
  const std::vector<std::string> columns{"member_host", "member_port", "member_state", "primary",
                                         "master_ip"};
  db.server.On("replication_group_members` m WHERE",
               StandinReply::Rows(columns, {{"10.0.0.2", "3306", "ONLINE", "YES", "10.0.0.2"}}));
  db.server.On("replication_group_members` m WHERE",
               StandinReply::Rows(columns, {{"10.0.0.2", "3306", "RECOVERING", "NO", ""}}), 1);
  db.server.On("^set global group_replication_bootstrap_group = OFF$", StandinReply::Ok());
  Services s = *services_;
  s.pool = &db.slot;
  services_ = std::make_shared<Services>(s);

  ASSERT_TRUE(Operate(0, true, true));  // a lone server: only asked whether it answers
  for (const std::string& sql : db.server.Queries()) EXPECT_EQ(sql, "select 1 as result");

  conf_.Set("cluster_type", "cluster");
  ASSERT_TRUE(Operate(0, true, true));
  auto q = db.server.Queries();
  ASSERT_FALSE(q.empty());
  EXPECT_NE(std::find(q.begin(), q.end(), "set global group_replication_bootstrap_group = OFF"),
            q.end());
  EXPECT_EQ(std::count_if(q.begin(), q.end(),
                          [](const std::string& sql) { return sql.find("m.member_state") != sql.npos; }),
            2);
  EXPECT_FALSE(fs::exists(dir_.path() + "/bootstrap.mark"));
  EXPECT_EQ(sidecar_.FrameCount(), 0u);

  db.server.On("^set global group_replication_bootstrap_group",
               StandinReply::Error(1193, "HY000", "Unknown system variable"));
  auto r = Operate(0, true, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "700028");
  EXPECT_NE(r.error().Text().find("switch off the bootstrap setting in mysql failed: switch off "
                                  "group_replication_bootstrap_group failed"),
            std::string::npos)
      << r.error().Text();
  auto alerts = sidecar_.Published("ALERT");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0]->Body.find("\"name\":\"switch back bootstrap flag failed\""),
            std::string::npos);
  EXPECT_TRUE(fs::exists(dir_.path() + "/bootstrap.mark"));
  EXPECT_EQ(Slurp(cnf_), "[mysqld]\n" + std::string(kBootstrapOff) + "\nport=3306\n");
}

// Requests are taken between the start-up's two steps: a bootstrap start
// that ran meanwhile and could not switch its flag back leaves its mark with
// the flag ON. The second step switches the file back before the mark goes,
// so no flag is left ON without a mark.
TEST_F(OperateMemberTest, StartUpsSecondStepSwitchesBackAFlagLeftUnderAMark) {
  const std::string mark = dir_.path() + "/bootstrap.mark";
  Put(cnf_, "[mysqld]\n" + std::string(kBootstrapOn) + "\nport=3306\n");
  ASSERT_TRUE(WriteBootstrapMark(mark, cnf_));
  std::vector<std::string> alerts;
  FinishBootstrapMarkAtStart(*services_, [&](const std::string& m) { alerts.push_back(m); });
  EXPECT_EQ(Slurp(cnf_), "[mysqld]\n" + std::string(kBootstrapOff) + "\nport=3306\n");
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_TRUE(alerts.empty());
}

// A switch-back that fails at a start (the option file's lock cannot be
// taken) keeps the mark with the alert sent, and the heals restart nothing
// while it stands; once the fault is gone the next start, or the member
// status tick, switches the flag OFF and removes the mark.
TEST_F(OperateMemberTest, MarkOfAFailedSwitchBackStaysUntilTheFlagIsOff) {
  const std::string mark = dir_.path() + "/bootstrap.mark";
  const std::string lock = OptionFileLockOf(services_->recovery_lock);
  const std::string on = "[mysqld]\n" + std::string(kBootstrapOn) + "\n";
  const std::string off = "[mysqld]\n" + std::string(kBootstrapOff) + "\n";
  for (const bool by_tick : {false, true}) {
    SCOPED_TRACE(by_tick);
    Put(cnf_, on);
    ASSERT_TRUE(WriteBootstrapMark(mark, cnf_));
    fs::remove(lock);
    ASSERT_TRUE(fs::create_directory(lock));  // no edit can take its lock
    std::vector<std::string> alerts;
    const AlertFn alert = [&](const std::string& m) { alerts.push_back(m); };
    FinishBootstrapMarkAtStart(*services_, alert);
    EXPECT_EQ(Slurp(cnf_), on);
    EXPECT_TRUE(fs::exists(mark));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("the flag is still ON"), std::string::npos) << alerts[0];
    auto refused = SettleBootstrapMark(*services_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Text().starts_with(
        "the bootstrap flag cannot be switched back OFF, so mysql is not restarted"))
        << refused.error().Text();
    EXPECT_TRUE(fs::exists(mark));
    // Neither a restart nor a start that is no bootstrap runs with the flag
    // left ON.
    for (const std::int64_t type : {0, 2}) {
      auto r = Operate(type, false, true);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find("the bootstrap flag cannot be switched back OFF"),
                std::string::npos)
          << r.error().Text();
    }
    EXPECT_EQ(Calls(), "");

    ASSERT_TRUE(fs::remove(lock));
    if (by_tick) {
      ASSERT_TRUE(SettleBootstrapMark(*services_));
    } else {
      FinishBootstrapMarkAtStart(*services_, alert);
    }
    EXPECT_EQ(Slurp(cnf_), off);
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_EQ(alerts.size(), 1u);
  }
  // A bootstrap start that runs holds its mark: no heal restarts beside it.
  ASSERT_TRUE(WriteBootstrapMark(mark, cnf_));
  {
    std::lock_guard<std::mutex> running(BootstrapLock());
    auto busy = SettleBootstrapMark(*services_);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().Text().starts_with(
        "a bootstrap start or the settling of its mark is running"))
        << busy.error().Text();
  }
  ASSERT_TRUE(SettleBootstrapMark(*services_));
  EXPECT_FALSE(fs::exists(mark));
}

// A TLS set that an ADD_SSL cut short left mixed, which cannot be made
// whole (a kept old file its record names is gone): no start or restart
// runs, the bootstrap start included, and the refusal says why. Once the
// set can be made whole, it is, and the restart runs.
TEST_F(OperateMemberTest, NoStartWhileTheTlsSetCannotBeMadeWhole) {
  const std::string key = dir_.path() + "/server.pem";
  const std::string kept = dir_.path() + "/.server.pem.old-AAAAAAAA";
  const std::string record = TlsSetRecordOf(services_->recovery_lock);
  Put(key, "NEW-KEY");
  Put(record, "phase=commit\nfile=" + key + "\nstaged=" + dir_.path() +
                  "/.server.pem.tmp-AAAAAAAA\nkept=" + kept + "\n");
  for (const auto& [type, as_master] :
       std::vector<std::pair<std::int64_t, bool>>{{2, false}, {0, false}, {0, true}}) {
    SCOPED_TRACE(testing::Message() << type << as_master);
    auto r = Operate(type, as_master, true);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("the ssl files of an add ssl cut short are not a whole set, "
                                    "so mysql is not started or restarted"),
              std::string::npos)
        << r.error().Text();
  }
  EXPECT_EQ(Calls(), "");
  EXPECT_TRUE(fs::exists(record));

  Put(kept, "OLD-KEY");
  conf_.Set("mysql.data_dir", dir_.path());
  ASSERT_TRUE(Operate(2, false, true));
  EXPECT_EQ(Calls(), "restart mysql | " + std::string(kBootstrapOff) + "\n");
  EXPECT_EQ(Slurp(key), "NEW-KEY");
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(record));
}

// The TLS files stay as checked until the restart has returned: no ADD_SSL
// takes SslLock while systemctl runs; it is free once the call returned.
TEST_F(OperateMemberTest, RestartKeepsTheTlsFilesUntilItReturns) {
  const std::string hold = dir_.path() + "/hold";
  Put(hold, "");
  kit::Result<void> r;
  std::thread restart([&] { r = Operate(2, false, true); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(dir_.path() + "/held") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(fs::exists(dir_.path() + "/held"));
  const bool free_while_running = SslLock().try_lock();
  if (free_while_running) SslLock().unlock();
  fs::remove(hold);
  restart.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(free_while_running);
  ASSERT_TRUE(SslLock().try_lock());
  SslLock().unlock();
}

// A group member whose pool is not set yet (the start-up before it
// connects) cannot ask its running server: the flag goes OFF in the file
// and the mark stays, with success. Only a proxy, which runs no MySQL,
// settles the mark without a server.
TEST_F(OperateMemberTest, MarkStaysWhileTheServerCannotBeAskedYet) {
  const std::string mark = dir_.path() + "/bootstrap.mark";
  mysql::PoolSlot unset;
  Services s = *services_;
  s.pool = &unset;
  conf_.Set("cluster_type", "cluster");
  Put(cnf_, "[mysqld]\n" + std::string(kBootstrapOn) + "\n");
  ASSERT_TRUE(WriteBootstrapMark(mark, cnf_));
  ASSERT_TRUE(SettleBootstrapMark(s));
  EXPECT_EQ(Slurp(cnf_), "[mysqld]\n" + std::string(kBootstrapOff) + "\n");
  EXPECT_TRUE(fs::exists(mark));
  members_.SetRole(common::kRoleProxy);
  ASSERT_TRUE(SettleBootstrapMark(s));
  EXPECT_FALSE(fs::exists(mark));
}

// A tick that settles a mark with the server holds the bootstrap lock for
// the file only: a bootstrap start arriving meanwhile runs.
TEST_F(OperateMemberTest, BootstrapStartRunsWhileATickAsksTheServer) {
  mysql::testing::Standin db;
  db.server.On("^select 1 as result$", StandinReply::Rows({"result"}, {{"1"}}));
  db.server.On("replication_group_members` m WHERE",
               StandinReply::Rows({"member_host", "member_port", "member_state", "primary",
                                   "master_ip"},
                                  {{"10.0.0.2", "3306", "ONLINE", "YES", "10.0.0.2"}}));
  const std::string set_off = "set global group_replication_bootstrap_group = OFF";
  db.server.On("^" + set_off + "$", StandinReply::Ok());
  db.server.On("^" + set_off + "$", StandinReply::Hang(), 1);  // the tick's, until the stop
  Services s = *services_;
  s.pool = &db.slot;
  services_ = std::make_shared<Services>(s);
  conf_.Set("cluster_type", "cluster");
  const std::string mark = dir_.path() + "/bootstrap.mark";
  ASSERT_TRUE(WriteBootstrapMark(mark, cnf_));
  auto settling = std::async(std::launch::async, [&] { return SettleBootstrapMark(*services_); });
  const auto asked = [&] {
    const auto q = db.server.Queries();
    return std::find(q.begin(), q.end(), set_off) != q.end();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!asked() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(asked());
  auto started = Operate(0, true, true);
  EXPECT_TRUE(started) << started.error().Text();
  EXPECT_FALSE(fs::exists(mark));
  db.server.Stop();  // ends the tick's question
  EXPECT_FALSE(settling.get());
  EXPECT_FALSE(fs::exists(mark));
}

}  // namespace
}  // namespace velko::handlers
