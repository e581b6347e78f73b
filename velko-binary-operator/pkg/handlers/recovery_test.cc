// The recovery run's result callback (its tries against a receiver that
// refuses) and the wait for the restarted server, with the waits and the
// clock made by the test. The run fails at its first step here (no store),
// before any server is touched.
#include "velko-binary-operator/pkg/handlers/recovery.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kit/common/message.h"
#include "kit/trusk/callback/link.h"
#include "testing/fake_sidecar.h"
#include "testing/log_capture.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/pkg/handlers/option_file.h"
#include "velko-binary-operator/pkg/handlers/ssl_handlers.h"
#include "velko-binary-operator/pkg/utils/files.h"
#include "velko-binary-operator/pkg/utils/run_lock.h"
#include "velko-binary-operator/pkg/utils/shell.h"
#include "velko-binary-operator/pkg/utils/tar.h"

namespace velko::handlers {
namespace {

using kit::testing::Step;
using std::chrono::milliseconds;

constexpr const char* kEvent = "RECOVERY_RESULT";

class RecoveryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    kit::trusk::callback::ResetLinkForTest();
    ASSERT_TRUE(sidecar_.Start());
    kit::trusk::callback::SetTruskServerAddr(sidecar_.base_url());
    const std::string path = dir_.path() + "/app.toml";
    ASSERT_TRUE(kit::testing::WriteFile(
        path, std::string("[orvix]\n") + "synchhisdata_callback_topic_id = \"" + kEvent +
                  "\"\nsynchhisdata_callback_topic_type = \"OPS\"\n"));
    ASSERT_TRUE(conf_.Load(path));
    services_ = std::make_shared<Services>();
    services_->conf = &conf_;
    services_->pool = &no_pool_;
    services_->recovery_dir = dir_.path() + "/recovery";
    services_->hotbackup_tool = dir_.path() + "/tool";
    services_->recovery_lock = dir_.path() + "/recovery.lock";
    handler_ = std::make_unique<RecoveryApiHandler>(services_);
    handler_->SetSleeper([this](milliseconds d) { waits_.push_back(d); });
  }
  void TearDown() override {
    sidecar_.Stop();
    kit::trusk::callback::ResetLinkForTest();
  }

  static Step Answer(const std::string& code) {
    auto m = kit::NewMessage();
    m->Body =
        R"({"errorCode":")" + code + R"(","errorMsg":"busy )" + code + R"(","response":null})";
    return Step::Reply(m);
  }
  bool Logged(std::string_view part) const {
    for (const auto& m : log_.Messages()) {
      if (m.find(part) != std::string::npos) return true;
    }
    return false;
  }

  kit::testing::TempDir dir_{"velko-recovery-run"};
  kit::testing::FakeSidecar sidecar_;
  kit::testing::LogCapture log_;
  config::Store conf_;
  mysql::PoolSlot no_pool_;  // every statement fails
  std::shared_ptr<Services> services_;
  std::unique_ptr<RecoveryApiHandler> handler_;
  std::vector<milliseconds> waits_;
};

TEST_F(RecoveryRun, CallbackTriesUntilAccepted) {
  for (const bool accepted_last : {true, false}) {
    waits_.clear();
    for (int i = 0; i < 4; ++i) sidecar_.PushForEvent(kEvent, Answer("7"));
    sidecar_.PushForEvent(kEvent, Answer(accepted_last ? "0" : "7"));
    dto::RecoveryDTO req;
    req.TaskId = accepted_last ? 11 : 12;
    req.FilePath = "FULLBACKUP_20240309101500.tar";
    req.Storage.Url = "127.0.0.1:1";  // nothing listens
    req.Storage.Bucket = "b";
    const dto::RecoveryResultDTO result = handler_->RunRecovery(req, "t1");
    EXPECT_FALSE(result.RecoverySuccess);
    EXPECT_TRUE(result.ErrorMsg.starts_with(
        "download backup file from Ceph [host=127.0.0.1:1, bucket=b] failed, err="))
        << result.ErrorMsg;
    // Five tries, 5 s apart; each carries the whole result.
    EXPECT_EQ(waits_, std::vector<milliseconds>(4, milliseconds(5000)));
    EXPECT_EQ(Logged("callback recover result to orvix more than 3 times"), !accepted_last);
    EXPECT_TRUE(Logged("callback recover result to orvix failed, err=busy 7"));
  }
  std::vector<std::string> bodies;
  for (const auto& f : sidecar_.Frames()) {
    if (f.message && f.message->GetMsgTopicId() == kEvent) bodies.push_back(f.message->Body);
  }
  ASSERT_EQ(bodies.size(), 10u);
  EXPECT_TRUE(bodies[0].starts_with(
      R"({"taskId":11,"recoverySuccess":false,"errorMsg":"download backup file from Ceph [host=127.0.0.1:1, bucket=b] failed, err=)"))
      << bodies[0];
  EXPECT_TRUE(bodies[9].starts_with(R"({"taskId":12,)")) << bodies[9];
  // Nothing was made in the day folder.
  EXPECT_FALSE(Logged(">>>>>>decompress "));
}

// While another recovery holds the lock, a run fails before its first step
// and says why; nothing is made or emptied.
TEST_F(RecoveryRun, SecondRecoveryTouchesNothing) {
  auto held = utils::RunLock::TryTake(services_->recovery_lock);
  ASSERT_TRUE(held && held->has_value());
  const std::string day_file = services_->recovery_dir + "/2026-12-15/FULLBACKUP_1.tar";
  ASSERT_TRUE(utils::MkdirAll(services_->recovery_dir + "/2026-12-15", false));
  ASSERT_TRUE(utils::WriteWholeFile(day_file, "the first run's archive", 0644));
  sidecar_.PushForEvent(kEvent, Answer("0"));
  dto::RecoveryDTO req;
  req.TaskId = 21;
  req.FilePath = "FULLBACKUP_1.tar";
  const dto::RecoveryResultDTO result = handler_->RunRecovery(req, "t3");
  EXPECT_FALSE(result.RecoverySuccess);
  EXPECT_EQ(result.ErrorMsg, "another recovery is running");
  EXPECT_FALSE(Logged(">>>>>>create tmp directory"));
  EXPECT_FALSE(Logged(">>>>>>clean backup file"));
  EXPECT_EQ(kit::testing::ReadFile(day_file), "the first run's archive");
  ASSERT_FALSE(sidecar_.Frames().empty());
  EXPECT_EQ(sidecar_.Frames().back().message->Body,
            R"({"taskId":21,"recoverySuccess":false,"errorMsg":"another recovery is running"})");
}

// The data directory's contents set aside and put back, in a folder beside
// it and in one inside it (for a data directory that is a mount point).
TEST_F(RecoveryRun, DataSetAsideComesBackWhole) {
  for (const bool inside : {false, true}) {
    SCOPED_TRACE(inside);
    const std::string data = dir_.path() + (inside ? "/in/data" : "/beside/data");
    ASSERT_TRUE(utils::MkdirAll(data + "/shop", false));
    ASSERT_TRUE(utils::WriteWholeFile(data + "/ibdata1", "system", 0640));
    ASSERT_TRUE(utils::WriteWholeFile(data + "/shop/t.ibd", "rows", 0640));
    ASSERT_TRUE(utils::WriteWholeFile(data + "/.hidden", "h", 0600));
    SetAside place{
        data, inside ? data + "/.before-recovery" : dir_.path() + "/beside/.data.before-recovery",
        inside};
    if (!inside) {
      auto worked_out = SetAsidePlaceOf(data + "/");
      ASSERT_TRUE(worked_out) << worked_out.error().Text();
      EXPECT_EQ(worked_out->data_dir, data);
      EXPECT_EQ(worked_out->dir, place.dir);
      EXPECT_FALSE(worked_out->inside);
    }
    ASSERT_TRUE(handler_->MoveDataDirAside(place));
    EXPECT_EQ(*utils::ReadDirNames(data),
              inside ? std::vector<std::string>{".before-recovery"} : std::vector<std::string>{});
    // Data set aside earlier is never overwritten by a later run.
    if (!inside) {
      auto refused = SetAsidePlaceOf(data);
      ASSERT_FALSE(refused);
      EXPECT_EQ(
          refused.error().Text(),
          place.dir + " holds the data that an earlier recovery set aside; move it away first");
    }
    // What a failed copy-back left.
    ASSERT_TRUE(utils::MkdirAll(data + "/half", false));
    ASSERT_TRUE(utils::WriteWholeFile(data + "/ibdata1", "half copied", 0640));
    ASSERT_TRUE(handler_->PutDataDirBack(place));
    EXPECT_EQ(*utils::ReadDirNames(data), (std::vector<std::string>{".hidden", "ibdata1", "shop"}));
    EXPECT_EQ(kit::testing::ReadFile(data + "/ibdata1"), "system");
    EXPECT_EQ(kit::testing::ReadFile(data + "/shop/t.ibd"), "rows");
    EXPECT_FALSE(utils::ExistsPath(place.dir));
  }
}

// Every file under `dir` with its content, by its path inside `dir`.
std::map<std::string, std::string> FilesUnder(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) {
      out[std::filesystem::relative(it->path(), dir).string()] =
          kit::testing::ReadFile(it->path().string());
    }
  }
  return out;
}

void PutFiles(const std::string& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [name, content] : files) {
    const std::string path = dir + "/" + name;
    ASSERT_TRUE(utils::MkdirAll(std::filesystem::path(path).parent_path().string(), false));
    ASSERT_TRUE(utils::WriteWholeFile(path, content, 0640));
  }
}

// A systemctl first in PATH that only notes its calls, for the tests that
// stop and start "mysql".
class WithSystemctl {
 public:
  // `then`: shell lines run after the call is noted.
  explicit WithSystemctl(const std::string& dir, const std::string& then = "")
      : calls_(dir + "/systemctl.calls") {
    const std::string bin = dir + "/bin";
    EXPECT_TRUE(utils::MkdirAll(bin, false));
    EXPECT_TRUE(utils::WriteWholeFile(
        bin + "/systemctl", "#!/bin/bash\necho \"$*\" >>" + utils::ShellQuote(calls_) + "\n" + then,
        0755));
    old_path_ = ::getenv("PATH");
    ::setenv("PATH", (bin + ":" + old_path_).c_str(), 1);
  }
  ~WithSystemctl() { ::setenv("PATH", old_path_.c_str(), 1); }
  std::string Calls() const { return kit::testing::ReadFile(calls_); }

 private:
  std::string calls_;
  std::string old_path_;
};

// A restore that the end of its process cut short, as the mark beside the
// lock tells, is finished by the next run: rolled back (what it wrote
// removed, the old data back, mysql stopped and started) until its server
// was proven, else only its old copy removed, also when the removal itself
// was cut short after its rename.
TEST_F(RecoveryRun, CutRestoreIsFinishedAtTheNextStart) {
  const std::map<std::string, std::string> old_data = {
      {"ibdata1", "system"}, {"shop/t.ibd", "rows"}, {".hidden", "h"}};
  struct Case {
    const char* name;
    const char* phase;
    bool inside;
    std::map<std::string, std::string> in_data;  // at the end of the process
    std::map<std::string, std::string> set_aside;
    bool removing_left;                       // "<set-aside>.removing" holds a part
    std::map<std::string, std::string> want;  // the data directory after
    const char* calls;
    // The set-aside folder is "missing" or "empty" while the mark says it
    // holds all the old data: refused, nothing touched.
    const char* refused = nullptr;
  };
  const std::map<std::string, std::string> restored = {{"ibdata1", "restored"},
                                                       {"shop/t.ibd", "restored rows"}};
  const Case cases[] = {
      {"cut while moving aside",
       "moving",
       false,
       {{"ibdata1", "system"}},
       {{"shop/t.ibd", "rows"}, {".hidden", "h"}},
       false,
       old_data,
       "stop mysql\nrestart mysql\n"},
      {"cut during copy-back",
       "restoring",
       false,
       {{"ibdata1", "half"}, {"half/x", "x"}},
       old_data,
       false,
       old_data,
       "stop mysql\nrestart mysql\n"},
      {"cut during copy-back, kept inside",
       "restoring",
       true,
       {{"ibdata1", "half"}},
       old_data,
       false,
       old_data,
       "stop mysql\nrestart mysql\n"},
      {"cut while putting back",
       "moving",
       false,
       {{".hidden", "h"}},
       {{"ibdata1", "system"}, {"shop/t.ibd", "rows"}},
       false,
       old_data,
       "stop mysql\nrestart mysql\n"},
      {"cut after the proof", "proven", false, restored, old_data, false, restored, ""},
      {"cut while removing the old copy", "proven", true, restored, {}, true, restored, ""},
      // Killed while mysql stopped: the mark is there, nothing was moved.
      {"cut before anything moved",
       "moving",
       false,
       old_data,
       {},
       false,
       old_data,
       "stop mysql\nrestart mysql\n"},
      // The old data was moved back by hand after a failed put-back.
      {"set-aside folder missing",
       "restoring",
       false,
       old_data,
       {},
       false,
       old_data,
       "",
       "missing"},
      {"set-aside folder empty", "restoring", false, old_data, {}, false, old_data, "", "empty"},
      {"set-aside folder inside, empty",
       "restoring",
       true,
       old_data,
       {},
       false,
       old_data,
       "",
       "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = dir_.path() + "/cut";
    std::filesystem::remove_all(root);
    WithSystemctl systemctl(root);
    const std::string data = root + "/data";
    const std::string aside =
        c.inside ? data + "/.before-recovery" : root + "/.data.before-recovery";
    ASSERT_TRUE(utils::MkdirAll(data, false));
    PutFiles(data, c.in_data);
    if (!c.set_aside.empty()) {
      ASSERT_TRUE(utils::MkdirAll(aside, false));
      PutFiles(aside, c.set_aside);
    }
    if (c.removing_left) PutFiles(aside + ".removing", {{"shop/t.ibd", "rows"}});
    const bool refused = c.refused != nullptr;
    if (refused && std::string(c.refused) == "empty") {
      ASSERT_TRUE(utils::MkdirAll(aside, false));
    }
    const std::string mark = dir_.path() + "/restore.mark";
    ASSERT_TRUE(utils::WriteWholeFile(mark,
                                      std::string("phase=") + c.phase + "\ndata_dir=" + data +
                                          "\nset_aside=" + aside +
                                          "\ninside=" + (c.inside ? "true" : "false") + "\n",
                                      0600));
    const std::size_t said_before = log_.Messages().size();
    auto finished = handler_->FinishCutRestore();
    if (refused) {
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error().Text(),
                "the restore mark " + mark + " says that the old data of " + data +
                    " is set aside in " + aside + ", but that folder is " + c.refused +
                    "; nothing is touched: find where the data is, then remove the mark");
      EXPECT_EQ(FilesUnder(data), c.want);
      EXPECT_TRUE(utils::ExistsPath(mark));
      EXPECT_EQ(utils::ExistsPath(aside), std::string(c.refused) == "empty");
      EXPECT_EQ(systemctl.Calls(), "");  // mysql was not even stopped
      // Refused again at every start until someone removes the mark.
      ASSERT_FALSE(handler_->FinishCutRestore());
      EXPECT_EQ(FilesUnder(data), c.want);
      // And by a RECOVERY request, before its first step: no new mark
      // replaces the one that tells where the old data was meant to be.
      sidecar_.PushForEvent(kEvent, Answer("0"));
      dto::RecoveryDTO req;
      req.TaskId = 31;
      req.FilePath = "FULLBACKUP_20240309101500.tar";
      const dto::RecoveryResultDTO result = handler_->RunRecovery(req, "t4");
      EXPECT_FALSE(result.RecoverySuccess);
      EXPECT_EQ(result.ErrorMsg, finished.error().Text());
      EXPECT_EQ(utils::ReadWholeFile(mark).value_or(""),
                std::string("phase=") + c.phase + "\ndata_dir=" + data + "\nset_aside=" + aside +
                    "\ninside=" + (c.inside ? "true" : "false") + "\n");
      EXPECT_EQ(FilesUnder(data), c.want);
      EXPECT_EQ(systemctl.Calls(), "");
      continue;
    }
    ASSERT_TRUE(finished) << finished.error().Text();
    EXPECT_EQ(FilesUnder(data), c.want);
    EXPECT_FALSE(utils::ExistsPath(aside));
    EXPECT_FALSE(utils::ExistsPath(aside + ".removing"));
    EXPECT_FALSE(utils::ExistsPath(mark));
    EXPECT_EQ(systemctl.Calls(), c.calls);
    const auto said = log_.Messages();
    const std::string rolled_back = "a restore of " + data +
                                    " was cut short before its server was proven; rolling it "
                                    "back: the old data kept in " +
                                    aside;
    EXPECT_EQ(std::count_if(
                  said.begin() + static_cast<std::ptrdiff_t>(said_before), said.end(),
                  [&](const std::string& m) { return m.find(rolled_back) != std::string::npos; }),
              *c.calls != '\0' ? 1 : 0);
    // Nothing more to do at the start after.
    ASSERT_TRUE(handler_->FinishCutRestore());
    EXPECT_EQ(systemctl.Calls(), c.calls);
  }
  // A mark that makes no sense is reported and kept; nothing is touched.
  const std::string mark = dir_.path() + "/restore.mark";
  ASSERT_TRUE(utils::WriteWholeFile(mark, "phase=halfway\ndata_dir=/x\n", 0600));
  auto refused = handler_->FinishCutRestore();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("makes no sense"), std::string::npos);
  EXPECT_TRUE(utils::ExistsPath(mark));
}

// The running service finishes a cut restore only while no recovery holds
// the lock (a running one owns its mark): then it rolls it back as a start
// would. Without a mark it does nothing at all.
TEST_F(RecoveryRun, CutRestoreIsFinishedByTheRunningServiceOnceTheLockIsFree) {
  const std::string root = dir_.path() + "/running";
  WithSystemctl systemctl(root);
  const std::string data = root + "/data";
  const std::string aside = root + "/.data.before-recovery";
  PutFiles(data, {{"ibdata1", "half"}});
  PutFiles(aside, {{"ibdata1", "system"}, {"shop/t.ibd", "rows"}});
  const std::string mark = dir_.path() + "/restore.mark";
  EXPECT_TRUE(FinishCutRestoreWhileRunning(services_));
  EXPECT_FALSE(utils::ExistsPath(services_->recovery_lock));  // not even the lock taken
  EXPECT_TRUE(NoUnfinishedRestore(services_->recovery_lock));
  ASSERT_TRUE(utils::WriteWholeFile(
      mark, "phase=restoring\ndata_dir=" + data + "\nset_aside=" + aside + "\ninside=false\n",
      0600));
  EXPECT_FALSE(NoUnfinishedRestore(services_->recovery_lock));
  {
    auto held = utils::RunLock::TryTake(services_->recovery_lock);
    ASSERT_TRUE(held && held->has_value());
    ASSERT_TRUE(FinishCutRestoreWhileRunning(services_));
    EXPECT_TRUE(utils::ExistsPath(mark));
    EXPECT_EQ(systemctl.Calls(), "");
  }
  ASSERT_TRUE(FinishCutRestoreWhileRunning(services_));
  EXPECT_EQ(FilesUnder(data),
            (std::map<std::string, std::string>{{"ibdata1", "system"}, {"shop/t.ibd", "rows"}}));
  EXPECT_FALSE(utils::ExistsPath(mark));
  EXPECT_FALSE(utils::ExistsPath(aside));
  EXPECT_EQ(systemctl.Calls(), "stop mysql\nrestart mysql\n");
  EXPECT_TRUE(NoUnfinishedRestore(services_->recovery_lock));
}

// No restore restarts mysql with the bootstrap flag ON while a bootstrap
// mark stands: the flag goes OFF in the option file first. While it cannot
// (the option file's lock is a folder), RECOVERY and the roll-back of a cut
// restore are refused before the stop, the data and both marks untouched.
TEST_F(RecoveryRun, BootstrapFlagGoesOffBeforeARestoreStopsMysql) {
  const std::string root = dir_.path() + "/flag";
  const std::string cnf = root + "/my.cnf";
  // Each call of systemctl notes the flag as the option file has it then.
  WithSystemctl systemctl(root, "grep -h bootstrap_group " + utils::ShellQuote(cnf) + " >>" +
                                    utils::ShellQuote(root + "/systemctl.calls") + "\n");
  const std::string data = root + "/data";
  const std::string aside = root + "/.data.before-recovery";
  const std::string restore_mark = RestoreMarkOf(services_->recovery_lock);
  const std::string bootstrap_mark = BootstrapMarkOf(services_->recovery_lock);
  const std::string on = "[mysqld]\nloose-group_replication_bootstrap_group = ON\n";
  PutFiles(data, {{"ibdata1", "half"}});
  PutFiles(aside, {{"ibdata1", "system"}});
  ASSERT_TRUE(utils::WriteWholeFile(cnf, on, 0644));
  ASSERT_TRUE(utils::WriteWholeFile(bootstrap_mark, "option_file=" + cnf + "\n", 0600));
  ASSERT_TRUE(utils::WriteWholeFile(
      restore_mark,
      "phase=restoring\ndata_dir=" + data + "\nset_aside=" + aside + "\ninside=false\n", 0600));
  const std::string lock_folder = OptionFileLockOf(services_->recovery_lock);
  ASSERT_TRUE(utils::MkdirAll(lock_folder, false));
  const std::string why = "the bootstrap flag cannot be switched back OFF, so mysql is not restarted";

  auto refused = FinishCutRestoreWhileRunning(services_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find(why), std::string::npos) << refused.error().Text();
  sidecar_.PushForEvent(kEvent, Answer("0"));
  dto::RecoveryDTO req;
  req.TaskId = 31;
  req.FilePath = "FULLBACKUP_20240309101500.tar";
  req.Storage.Url = "127.0.0.1:1";
  req.Storage.Bucket = "b";
  const dto::RecoveryResultDTO result = handler_->RunRecovery(req, "t4");
  EXPECT_FALSE(result.RecoverySuccess);
  EXPECT_NE(result.ErrorMsg.find(why), std::string::npos) << result.ErrorMsg;
  EXPECT_NE(result.ErrorMsg.find("the restore is refused before mysql is stopped"),
            std::string::npos)
      << result.ErrorMsg;
  EXPECT_EQ(systemctl.Calls(), "");
  EXPECT_EQ(FilesUnder(data), (std::map<std::string, std::string>{{"ibdata1", "half"}}));
  EXPECT_TRUE(utils::ExistsPath(restore_mark));
  EXPECT_TRUE(utils::ExistsPath(bootstrap_mark));
  EXPECT_EQ(kit::testing::ReadFile(cnf), on);

  // Once the flag can be switched: OFF before the stop, then the roll-back.
  ASSERT_EQ(::rmdir(lock_folder.c_str()), 0);
  ASSERT_TRUE(FinishCutRestoreWhileRunning(services_));
  const std::string off = "loose-group_replication_bootstrap_group = OFF\n";
  EXPECT_EQ(systemctl.Calls(), "stop mysql\n" + off + "restart mysql\n" + off);
  EXPECT_EQ(FilesUnder(data), (std::map<std::string, std::string>{{"ibdata1", "system"}}));
  EXPECT_FALSE(utils::ExistsPath(restore_mark));
}

// The roll-back of a cut restore starts mysql: while the TLS files of an
// ADD_SSL cut short cannot be made whole (a kept old file is gone), it
// waits, nothing stopped or started; once they can, they are made whole
// and the roll-back runs.
TEST_F(RecoveryRun, CutRestoreWaitsForAWholeTlsSet) {
  const std::string root = dir_.path() + "/tls";
  WithSystemctl systemctl(root);
  const std::string data = root + "/data";
  const std::string aside = root + "/.data.before-recovery";
  const std::string restore_mark = RestoreMarkOf(services_->recovery_lock);
  PutFiles(data, {{"ibdata1", "half"}});
  PutFiles(aside, {{"ibdata1", "system"}});
  ASSERT_TRUE(utils::WriteWholeFile(
      restore_mark,
      "phase=restoring\ndata_dir=" + data + "\nset_aside=" + aside + "\ninside=false\n", 0600));
  const std::string key = root + "/server.pem";
  const std::string kept = root + "/.server.pem.old-AAAAAAAA";
  const std::string record = TlsSetRecordOf(services_->recovery_lock);
  conf_.Set("mysql.data_dir", root);  // the TLS files' folder
  ASSERT_TRUE(utils::WriteWholeFile(key, "NEW-KEY", 0600));
  ASSERT_TRUE(utils::WriteWholeFile(
      record, "phase=commit\nfile=" + key + "\nstaged=" + root + "/.server.pem.tmp-AAAAAAAA\nkept=" +
                  kept + "\n",
      0600));

  auto refused = FinishCutRestoreWhileRunning(services_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("the restore cut short is not finished"),
            std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(systemctl.Calls(), "");
  EXPECT_EQ(FilesUnder(data), (std::map<std::string, std::string>{{"ibdata1", "half"}}));
  EXPECT_TRUE(utils::ExistsPath(restore_mark));
  EXPECT_TRUE(utils::ExistsPath(record));

  ASSERT_TRUE(utils::WriteWholeFile(kept, "OLD-KEY", 0600));
  ASSERT_TRUE(FinishCutRestoreWhileRunning(services_));
  EXPECT_FALSE(utils::ExistsPath(record));
  EXPECT_EQ(systemctl.Calls(), "stop mysql\nrestart mysql\n");
  EXPECT_EQ(FilesUnder(data), (std::map<std::string, std::string>{{"ibdata1", "system"}}));
  EXPECT_FALSE(utils::ExistsPath(restore_mark));
}

// The mark is written before mysql is stopped, and a restore that fails
// before anything was set aside (here: the stop itself) starts mysql again
// before the mark goes: a process killed at any point leaves a mark as long
// as mysql may be down.
TEST_F(RecoveryRun, MarkStandsWhileMysqlMayBeDown) {
  const std::string root = dir_.path() + "/early";
  const std::string mark = dir_.path() + "/restore.mark";
  WithSystemctl systemctl(root, "[ -e " + utils::ShellQuote(mark) + " ] && echo marked >>" +
                                    utils::ShellQuote(root + "/systemctl.calls") +
                                    "\n[ \"$1\" = stop ] && exit 1\nexit 0\n");
  const std::string data = root + "/data";
  PutFiles(data, {{"ibdata1", "system"}});
  auto restored = handler_->RestoreDataDir(dir_.path() + "/backup", data,
                                           [](const BackupPosition&) -> kit::Result<void> {
                                             ADD_FAILURE() << "nothing was restored";
                                             return {};
                                           });
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().Text().starts_with("execute shell 'systemctl stop mysql' failed"))
      << restored.error().Text();
  EXPECT_EQ(systemctl.Calls(), "stop mysql\nmarked\nrestart mysql\nmarked\n");
  EXPECT_FALSE(utils::ExistsPath(mark));
  EXPECT_EQ(FilesUnder(data), (std::map<std::string, std::string>{{"ibdata1", "system"}}));
}

// With the old data kept inside the data directory, the ownership change
// after copy-back leaves the set-aside folder to this process's user, 0700,
// and everything in it as it was: the server must not take the old
// tablespaces for its own.
TEST_F(RecoveryRun, OwnershipChangeLeavesTheOldCopyAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives files away";
  WithSystemctl systemctl(dir_.path());
  const std::string data = dir_.path() + "/owned/data";
  ASSERT_TRUE(utils::MkdirAll(data + "/shop", false));
  PutFiles(data, {{"ibdata1", "restored"}, {"shop/t.ibd", "restored rows"}});
  PutFiles(data, {{".before-recovery/ibdata1", "old"}, {".before-recovery/shop/t.ibd", "old"}});
  ASSERT_EQ(::chown((data + "/.before-recovery/shop/t.ibd").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod((data + "/.before-recovery").c_str(), 0700), 0);
  ASSERT_TRUE(handler_->ChownDataDir(data, true));
  const auto owner = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return std::make_pair(st.st_uid, st.st_mode & 07777);
  };
  struct passwd* mysql_user = ::getpwnam("mysql");
  ASSERT_NE(mysql_user, nullptr);
  for (const char* p : {"", "/ibdata1", "/shop", "/shop/t.ibd"}) {
    EXPECT_EQ(owner(data + p).first, mysql_user->pw_uid) << p;
  }
  EXPECT_EQ(owner(data + "/.before-recovery"), std::make_pair(::geteuid(), 0700u));
  EXPECT_EQ(owner(data + "/.before-recovery/ibdata1").first, ::geteuid());
  EXPECT_EQ(owner(data + "/.before-recovery/shop/t.ibd").first, 1234u);
}

// A data directory bind-mounted from the same file system: the set-aside
// folder beside it cannot take its entries (EXDEV), so the old data is kept
// inside instead, out of the server's reach while the restored server is
// proven, and removed after, or put back when the proof fails.
TEST_F(RecoveryRun, BindMountedDataDirKeepsItsOldDataInside) {
  const std::string root = dir_.path() + "/bind";
  const std::string src = root + "/src";
  const std::string data = root + "/data";
  ASSERT_TRUE(utils::MkdirAll(src, false));
  ASSERT_TRUE(utils::MkdirAll(data, false));
  if (::mount(src.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{data};
  WithSystemctl systemctl(root);
  ASSERT_TRUE(utils::WriteWholeFile(
      services_->hotbackup_tool,
      "#!/bin/bash\nfor a; do case $a in --datadir=*) d=${a#--datadir=};; esac; done\n"
      "echo -n restored >\"$d/ibdata1\"; mkdir -p \"$d/shop\"; echo -n 'restored rows' "
      ">\"$d/shop/t.ibd\"\nprintf \"binlog_pos = filename 'mysql-bin.000003', position '1234', "
      "GTID of the last change '0-1-5'\\n\" >\"$d/xtrabackup_info\"\n"
      "echo '[00] completed OK!' >&2\n",
      0755));
  const std::map<std::string, std::string> old_data = {{"ibdata1", "system"},
                                                       {"shop/t.ibd", "rows"}};
  for (const bool proven : {false, true}) {
    SCOPED_TRACE(proven);
    PutFiles(data, old_data);
    auto place = SetAsidePlaceOf(data);
    ASSERT_TRUE(place) << place.error().Text();
    ASSERT_FALSE(place->inside);  // the device numbers cannot tell
    bool proof_ran = false;
    auto restored = handler_->RestoreDataDir(
        dir_.path() + "/backup", data, [&](const BackupPosition& at) -> kit::Result<void> {
          proof_ran = true;
          EXPECT_EQ(at.binlog_file_name, "mysql-bin.000003");
          struct stat st {};
          EXPECT_EQ(::stat((data + "/.before-recovery").c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 07777, 0700u);
          EXPECT_EQ(st.st_uid, ::geteuid());
          EXPECT_EQ(FilesUnder(data + "/.before-recovery"), old_data);
          EXPECT_TRUE(utils::ExistsPath(dir_.path() + "/restore.mark"));
          if (proven) return {};
          return kit::Fail(kit::Error("the restored server does not answer"));
        });
    EXPECT_TRUE(proof_ran);
    EXPECT_EQ(static_cast<bool>(restored), proven);
    if (proven) {
      EXPECT_EQ(FilesUnder(data),
                (std::map<std::string, std::string>{
                    {"ibdata1", "restored"},
                    {"shop/t.ibd", "restored rows"},
                    {"xtrabackup_info", kit::testing::ReadFile(data + "/xtrabackup_info")}}));
    } else {
      EXPECT_EQ(restored.error().Text(), "the restored server does not answer");
      EXPECT_EQ(FilesUnder(data), old_data);
    }
    EXPECT_FALSE(utils::ExistsPath(data + "/.before-recovery"));
    EXPECT_FALSE(utils::ExistsPath(root + "/.data.before-recovery"));
    EXPECT_FALSE(utils::ExistsPath(dir_.path() + "/restore.mark"));
    ASSERT_TRUE(utils::CleanDirectory(data));
  }
  EXPECT_TRUE(Logged(data + " is a mount point: its data is set aside inside it"));
}

// A restore whose proof cannot be recorded (its mark can be neither
// rewritten as proven nor removed) is no success: the old data is back at
// once and mysql runs on it, the alert names the mark, and a later start
// that finds the mark refuses it instead of rolling back over new writes.
TEST_F(RecoveryRun, RestoreWhoseProofCannotBeRecordedPutsTheOldDataBack) {
  const std::string mark = dir_.path() + "/restore.mark";
  {
    const std::string root = dir_.path() + "/unrecorded";
    const std::string data = root + "/data";
    WithSystemctl systemctl(root);
    ASSERT_TRUE(utils::WriteWholeFile(
        services_->hotbackup_tool,
        "#!/bin/bash\nfor a; do case $a in --datadir=*) d=${a#--datadir=};; esac; done\n"
        "echo -n restored >\"$d/ibdata1\"\nprintf \"binlog_pos = filename 'mysql-bin.000003', "
        "position '4', GTID of the last change '0-1-5'\\n\" >\"$d/xtrabackup_info\"\n"
        "echo '[00] completed OK!' >&2\n",
        0755));
    const std::map<std::string, std::string> old_data = {{"ibdata1", "system"},
                                                         {"shop/t.ibd", "rows"}};
    PutFiles(data, old_data);
    std::vector<std::string> alerts;
    handler_->SetAlert([&](const std::string& m) { alerts.push_back(m); });
    std::string mark_text;
    auto restored = handler_->RestoreDataDir(
        dir_.path() + "/backup", data, [&](const BackupPosition&) -> kit::Result<void> {
          // The mark's name taken by a folder: no rename over it, no removal.
          mark_text = kit::testing::ReadFile(mark);
          std::filesystem::remove(mark);
          EXPECT_TRUE(utils::MkdirAll(mark + "/blocked", false));
          return {};
        });
    ASSERT_FALSE(restored);
    EXPECT_NE(restored.error().Text().find("cannot be recorded: its mark " + mark +
                                           " can be neither rewritten nor removed"),
              std::string::npos)
        << restored.error().Text();
    EXPECT_NE(restored.error().Text().find("the old data is back and mysql runs on it"),
              std::string::npos)
        << restored.error().Text();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], restored.error().Text());
    EXPECT_EQ(FilesUnder(data), old_data);
    EXPECT_EQ(systemctl.Calls(), "stop mysql\nrestart mysql\nstop mysql\nrestart mysql\n");
    EXPECT_FALSE(utils::ExistsPath(root + "/.data.before-recovery"));
    EXPECT_FALSE(utils::ExistsPath(root + "/.data.before-recovery.returning"));

    // The fault gone, the mark as it was left: a later start refuses it and
    // touches nothing.
    std::filesystem::remove_all(mark);
    ASSERT_TRUE(kit::testing::WriteFile(mark, mark_text));
    EXPECT_NE(mark_text.find("phase=restoring"), std::string::npos) << mark_text;
    auto later = handler_->FinishCutRestore();
    ASSERT_FALSE(later);
    EXPECT_NE(later.error().Text().find("but that folder is missing; nothing is touched"),
              std::string::npos)
        << later.error().Text();
    EXPECT_EQ(FilesUnder(data), old_data);
    EXPECT_EQ(systemctl.Calls(), "stop mysql\nrestart mysql\nstop mysql\nrestart mysql\n");
    EXPECT_NE(alerts[0].find(root + "/.data.before-recovery.returning"), std::string::npos)
        << alerts[0];
    // A put-back that the end of its process cut short: the refusal names
    // where the old data is.
    PutFiles(root + "/.data.before-recovery.returning", {{"ibdata1", "system"}});
    later = handler_->FinishCutRestore();
    ASSERT_FALSE(later);
    EXPECT_NE(later.error().Text().find("but that folder is missing; old data that a put-back did "
                                        "not finish moving is in " +
                                        root + "/.data.before-recovery.returning"),
              std::string::npos)
        << later.error().Text();
    std::filesystem::remove(mark);
  }
}

TEST_F(RecoveryRun, ArchiveNamesAndTheirBackupFolders) {
  EXPECT_EQ(BackupDirOf("/d/FULLBACKUP_20240309101500.tar"), "/d/FULLBACKUP_20240309101500");
  EXPECT_EQ(BackupDirOf("/d/a.tar.b.tar"), "/d/a.b");
  // Folders on the way keep their names.
  EXPECT_EQ(BackupDirOf("/w/x.tar.d/2024-03-09/FULLBACKUP_1.tar"),
            "/w/x.tar.d/2024-03-09/FULLBACKUP_1");
  EXPECT_EQ(BackupDirOf("FULLBACKUP_1.tar"), "FULLBACKUP_1");
  // In the day folder, only a folder of the archive's own.
  EXPECT_EQ(BackupDirIn("/w/day", "/x.tar.d/FULLBACKUP_1.tar").value_or(""), "/w/day/FULLBACKUP_1");
  for (const char* name : {"/x/...tar", "..tar", "/x/.tar", ".tar.tar", "/x/..tar.tar"}) {
    auto dir = BackupDirIn("/w/day", name);
    EXPECT_FALSE(dir) << name << " gives " << dir.value_or("");
  }
  EXPECT_TRUE(RecoveryApiHandler::IsCompress("xtrabackup_info.qp.xbcrypt"));
  EXPECT_TRUE(RecoveryApiHandler::IsCompress("xtrabackup_info.zst"));
  EXPECT_FALSE(RecoveryApiHandler::IsEncrypt("xtrabackup_info.zst"));
  EXPECT_TRUE(RecoveryApiHandler::IsEncrypt("xtrabackup_info.qp.xbcrypt"));
}

TEST_F(RecoveryRun, ServerThatStaysDownEndsTheWaitAfter180Seconds) {
  std::vector<std::int64_t> times = {1000, 1000, 1060, 1120, 1180, 1181};
  std::size_t next = 0;
  handler_->SetClock([&] { return times[std::min(next++, times.size() - 1)]; });
  auto r = handler_->SetGtidPurged("t2", "0-1-12");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "reset global gtid_purged timeout");
  // "reset master" was tried at 1000, 1060, 1120 and 1180 (180 s is not yet
  // over), a second apart.
  EXPECT_EQ(waits_, std::vector<milliseconds>(4, milliseconds(1000)));
  EXPECT_TRUE(Logged("mysql server is not ready when execute reset master, err="));
}

// A hot-backup tool stand-in that records its arguments (and the content of
// a key file it is given), then prints `last` on standard error and exits
// with `status`.
void WriteTool(const std::string& path, const std::string& record, const std::string& last,
               int status) {
  ASSERT_TRUE(utils::WriteWholeFile(
      path,
      "#!/bin/bash\necho \"$*\" >>" + utils::ShellQuote(record) +
          "\nfor a; do case $a in --encrypt-key-file=*) cat \"${a#*=}\" >>" +
          utils::ShellQuote(record + ".key") + ";; esac; done\necho " + utils::ShellQuote(last) +
          " >&2\nexit " + std::to_string(status) + "\n",
      0755));
}

// The information file's name decides what runs on the unpacked backup:
// decryption (the key in a file, never on the command line), then
// decompression.
TEST_F(RecoveryRun, InfoFileNameDecidesDecryptionAndDecompression) {
  const std::string record = dir_.path() + "/calls";
  WriteTool(services_->hotbackup_tool, record, "[00] completed OK!", 0);
  struct Case {
    const char* info;  // "" for none
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"xtrabackup_info.qp.xbcrypt", {"--decrypt=AES256", "--decompress"}},
      {"xtrabackup_info.zst", {"--decompress"}},
      {"xtrabackup_info", {}},
      {"", {}},
  };
  const std::string key = "k3y with 'quotes' $HOME";
  for (const auto& c : cases) {
    std::remove(record.c_str());
    std::remove((record + ".key").c_str());
    const std::string made = dir_.path() + "/made";
    const std::string day = dir_.path() + "/day";
    ASSERT_TRUE(utils::MkdirAll(made + "/FULLBACKUP_1", true));
    ASSERT_TRUE(utils::MkdirAll(day, true));
    ASSERT_TRUE(utils::WriteWholeFile(made + "/FULLBACKUP_1/ibdata1.qp", "x", 0644));
    if (*c.info) {
      ASSERT_TRUE(utils::WriteWholeFile(made + "/FULLBACKUP_1/" + c.info, "i", 0644));
    }
    ASSERT_TRUE(utils::Pack(made, "FULLBACKUP_1", day + "/FULLBACKUP_1.tar"));
    ASSERT_TRUE(
        handler_->DecompressBackupFile(day + "/FULLBACKUP_1.tar", day, day + "/FULLBACKUP_1", key))
        << c.info;
    std::vector<std::string> options;
    std::istringstream calls(kit::testing::ReadFile(record));
    for (std::string line; std::getline(calls, line);) {
      options.push_back(line.substr(0, line.find(' ')));
      EXPECT_TRUE(line.ends_with("--target-dir=" + day + "/FULLBACKUP_1")) << line;
      EXPECT_EQ(line.find(key), std::string::npos) << line;
    }
    EXPECT_EQ(options, c.options) << c.info;
    EXPECT_EQ(kit::testing::ReadFile(record + ".key"), c.options.size() == 2 ? key : "");
  }
  EXPECT_FALSE(Logged(key));
}

// A tool run succeeds by its "completed OK" line alone, whatever its exit
// status.
TEST_F(RecoveryRun, ToolOutcomeIsItsCompletedLine) {
  const std::string record = dir_.path() + "/calls";
  WriteTool(services_->hotbackup_tool, record, "InnoDB: error: no backup here", 0);
  auto failed = handler_->PrepareRecovery(dir_.path() + "/b a'ck");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "execute " + utils::ShellQuote(services_->hotbackup_tool) + " --prepare --target-dir=" +
                utils::ShellQuote(dir_.path() + "/b a'ck") + " failed, unknown error");
  WriteTool(services_->hotbackup_tool, record, "[00] completed OK!", 3);
  EXPECT_TRUE(handler_->PrepareRecovery(dir_.path() + "/b"));
}

}  // namespace
}  // namespace velko::handlers
