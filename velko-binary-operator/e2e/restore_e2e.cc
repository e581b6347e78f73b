// Backups and restores that must lose nothing, end to end on the MariaDB
// server of mariadb-restore (never the shared one), with the real
// hot-backup tool (mariadb-backup) and the S3 test store: the program's
// BACKUP and RECOVERY requests (delivered and called back through
// trusk-sim) and its -backup and -recovery modes, round trips compared
// table by table; a restore whose copy-back fails half-way keeps the old
// data and the server running; a second recovery while one runs is refused
// and changes nothing; a restore cut short by a kill of the operator is
// rolled back at its next start (and one already proven keeps its data);
// -recovery waits for a server that starts late; a schema named "_tmp"
// survives; an increment whose first binlog was purged, or that starts past
// every binlog after reset master, fails and raises the alert. systemctl,
// mysqld and chown are the stand-ins of testing/standins, first in PATH.
//
// The tool is mariadb-backup behind a wrapper that can hold the prepare step
// until released, hold the copy-back after copying a part, make the
// copy-back fail after copying a part, or have it go on writing into the
// data directory for five seconds before failing, each while a switch file
// of the test exists.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/process.h"
#include "testing/services.h"
#include "testing/stalling_peer.h"
#include "velko-binary-operator/e2e/operator_harness.h"
#include "velko-binary-operator/pkg/security/aes.h"
#include "velko-binary-operator/pkg/utils/ceph/ceph_client.h"
#include "velko-binary-operator/pkg/utils/files.h"
#include "velko-binary-operator/pkg/utils/gzip.h"
#include "velko-binary-operator/pkg/utils/hotbackup/xtrabackup_info.h"
#include "velko-binary-operator/pkg/utils/shell.h"
#include "velko-binary-operator/pkg/utils/tar.h"

namespace velko::e2e {
namespace {

using namespace std::chrono_literals;
using kit::testing::ChildProcess;
using kit::testing::ReadFile;
using kit::testing::RunToEnd;
using kit::testing::Which;
namespace fs = std::filesystem;

constexpr const char* kService = "mariadb-restore";
constexpr const char* kSignatureKey = "e2e-restore-k001";  // 16 characters
constexpr const char* kRecoveryResult = "RECOVERY_RESULT";
constexpr const char* kBackupResult = "BACKUP_RESULT";
constexpr const char* kAlert = "VELKO_ALERT";
constexpr const char* kFlagOff = "loose-group_replication_bootstrap_group = OFF";
constexpr const char* kFlagOn = "loose-group_replication_bootstrap_group = ON";

std::string M(std::string_view key) { return Maria(key, kService); }
std::string S3(std::string_view key) { return kit::testing::ServiceValue("s3", key); }

// SQL as root over the server's socket; the rows as tab-separated lines.
kit::testing::RunOutcome RunSql(const std::string& sql) {
  static const std::string client = Which("mariadb");
  return RunToEnd(
      {client, "--no-defaults", "--socket=" + M("MARIADB_SOCKET"), "-uroot", "-N", "-B", "-e", sql},
      "/tmp");
}
std::string Sql(const std::string& sql) {
  auto r = RunSql(sql);
  EXPECT_EQ(r.status, 0) << sql << "\n" << r.err;
  return r.out;
}

// The tables the tests fill, with the schema "_tmp" among them.
const std::vector<std::string> kTables = {"shop.t", "shop.orders", "_tmp.t"};

// Every table's rows in key order ("missing" for a table that is not
// there).
std::map<std::string, std::string> Tables() {
  std::map<std::string, std::string> rows;
  for (const auto& t : kTables) {
    const auto dot = t.find('.');
    auto r =
        RunSql("SELECT * FROM `" + t.substr(0, dot) + "`.`" + t.substr(dot + 1) + "` ORDER BY 1");
    rows[t] = r.status == 0 ? r.out : "missing";
  }
  return rows;
}

void Fill() {
  Sql("DROP DATABASE IF EXISTS shop; DROP DATABASE IF EXISTS `_tmp`; CREATE DATABASE shop; "
      "CREATE DATABASE `_tmp`; "
      "CREATE TABLE shop.t (id INT PRIMARY KEY, v VARCHAR(32)); "
      "CREATE TABLE shop.orders (id INT PRIMARY KEY, item VARCHAR(32), qty INT); "
      "CREATE TABLE `_tmp`.t (id INT PRIMARY KEY, note VARCHAR(32)); "
      "INSERT INTO shop.t VALUES (1,'one'),(2,'two'),(3,'it''s \"quoted\"'); "
      "INSERT INTO shop.orders VALUES (10,'pen',2),(11,'ink',5); "
      "INSERT INTO `_tmp`.t VALUES (1,'kept'),(2,'also kept')");
}

// Changes every table; the schema "_tmp" goes altogether.
void Change() {
  Sql("UPDATE shop.t SET v='changed' WHERE id=2; DELETE FROM shop.t WHERE id=1; "
      "INSERT INTO shop.t VALUES (9,'nine'); DELETE FROM shop.orders; "
      "DROP DATABASE `_tmp`");
}

std::string Today() {
  char day[16];
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  strftime(day, sizeof day, "%Y-%m-%d", &local);
  return day;
}

bool WaitFile(const std::string& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!utils::ExistsPath(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);  // polling a file that another process makes
  }
  return true;
}

// Whether the process `pid` has ended (gone, or a zombie nobody reaped).
bool Gone(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
}

bool WaitGone(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Gone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);  // another process's end
  }
  return true;
}

// "mysql-bin." and `n` in six or more digits.
std::string BinlogName(long long n) {
  char name[64];
  std::snprintf(name, sizeof name, "mysql-bin.%06lld", n);
  return name;
}

class RestoreE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/velko-restore-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_FALSE(M("MARIADB_PORT").empty()) << "the mariadb-restore service is not running";
    // The tool, with the test's switches.
    const std::string tool = dir_ + "/hotbackup";
    const std::string d = utils::ShellQuote(dir_);
    ASSERT_TRUE(kit::testing::WriteFile(
        tool,
        "#!/bin/bash\n"
        "for a in \"$@\"; do case $a in\n"
        "  --decompress) exec " +
            utils::ShellQuote(HOTBACKUP_SIM) +
            " \"$@\" ;;\n"
            "  --prepare) if [ -e " +
            d +
            "/hold-prepare ]; then\n"
            "      touch " +
            d +
            "/prepare-held; n=0\n"
            "      while [ -e " +
            d +
            "/hold-prepare ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done\n"
            "    fi ;;\n"
            "  --copy-back) if [ -e " +
            d +
            "/slow-copy-back ]; then\n"
            "      for b in \"$@\"; do case $b in --datadir=*) dd=${b#--datadir=} ;; esac; done\n"
            "      echo half > \"$dd/ibdata1\"\n"
            "      echo $$ > " +
            d + "/copy-back-held.tmp; mv " + d + "/copy-back-held.tmp " + d +
            "/copy-back-held; n=0\n"
            "      while [ $n -lt 50 ]; do echo $n > \"$dd/stand-in-wrote\"; sleep 0.1; "
            "n=$((n+1)); done\n"
            "      touch " +
            d +
            "/copy-back-ended; exit 1\n"
            "    fi\n"
            "    if [ -e " +
            d +
            "/hold-copy-back ]; then\n"
            "      for b in \"$@\"; do case $b in --datadir=*) echo half > "
            "\"${b#--datadir=}/ibdata1\" ;; esac; done\n"
            "      echo $$ > " +
            d + "/copy-back-held.tmp; mv " + d + "/copy-back-held.tmp " + d +
            "/copy-back-held; n=0\n"
            "      while [ -e " +
            d +
            "/hold-copy-back ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done\n"
            "      exit 1\n"
            "    fi\n"
            "    if [ -e " +
            d +
            "/fail-copy-back ]; then\n"
            "      for b in \"$@\"; do case $b in --datadir=*) echo half > "
            "\"${b#--datadir=}/ibdata1\" ;; esac; done\n"
            "      echo '[00] error: the stand-in copy-back fails half-way' >&2; exit 1\n"
            "    fi ;;\n"
            "  --backup) exec " +
            utils::ShellQuote(Which("mariadb-backup")) +
            " \"$@\" --host=127.0.0.1 --port=" + M("MARIADB_PORT") +
            " ;;\n"
            "esac; done\n"
            "exec " +
            utils::ShellQuote(Which("mariadb-backup")) + " \"$@\"\n"));
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    env_ = {{"PATH", std::string(STANDINS_DIR) + ":" + getenv("PATH")},
            {"MARIADB_SERVICE_DIR", kit::testing::ServiceDir(kService)},
            {"VELKO_HOTBACKUP_TOOL", tool},
            {"VELKO_RECOVERY_DIR", dir_ + "/recovery"},
            {"VELKO_RECOVERY_LOCK", dir_ + "/recovery.lock"},
            {"SYSTEMCTL_HOLD_STOP", dir_ + "/hold-stop"}};

    ASSERT_TRUE(kit::testing::WriteFile(
        dir_ + "/reply.json", R"({"body": {"errorCode": "0", "errorMsg": "", "response": null}})"));
    std::string sim_addr;
    sim_ = StartSim(dir_, sim_addr,
                    {"--journal", dir_ + "/journal", "--reply",
                     std::string(kRecoveryResult) + "=" + dir_ + "/reply.json", "--reply",
                     std::string(kBackupResult) + "=" + dir_ + "/reply.json"})
               .release();
    ASSERT_FALSE(sim_addr.empty()) << ReadFile(dir_ + "/sim.err");
    port_ = kit::testing::FreePort();
    ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/role.toml", "role = \"master\"\n"));
    const std::string toml =
        OperatorToml(dir_, "http://" + sim_addr, port_, kSignatureKey,
                     "data_dir = \"" + M("MARIADB_BINLOG_DIR") + "\"\nbackup_tmppath = \"" + dir_ +
                         "/base\"\nwemba_low_speed_time = 5\nmysql_config_path = \"" + dir_ +
                         "/my.cnf\"\n",
                     kService) +
        "[orvix]\nsynchhisdata_callback_topic_id = \"" + kRecoveryResult +
        "\"\nsynchhisdata_callback_topic_type = \"OPS\"\nbackup_callback_topic_id = \"" +
        kBackupResult + "\"\nbackup_callback_topic_type = \"TRN\"\n[ops]\nalert_topic_id = \"" +
        kAlert + "\"\nalert_topic_type = \"ALT\"\n";
    ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/app.toml", toml));
    // The option file of member starts (not the one this server reads).
    ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/my.cnf", std::string("[mysqld]\n") + kFlagOff + "\n"));
    op_ = StartOperator(dir_, dir_ + "/app.toml", env_).release();
    ASSERT_NE(op_, nullptr);
  }
  static void TearDownTestSuite() {
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0 && op_ != nullptr) {
      std::fprintf(stderr, "operator output:\n%s\n", op_->Output().c_str());
    }
    delete op_;
    delete sim_;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void TearDown() override {
    for (const char* s :
         {"hold-prepare", "prepare-held", "fail-copy-back", "hold-copy-back", "copy-back-held",
          "slow-copy-back", "copy-back-ended", "hold-stop", "hold-stop.held"}) {
      fs::remove(dir_ + "/" + s);
    }
  }

  static Reply Request(const std::string& event, const Json& body) {
    return Send(dir_, port_, event, body.dump(),
                Signed({"operateType=Api", "action=" + event, "executorChoiceType=any",
                        "traceId=e2e-restore"},
                       kSignatureKey),
                true);
  }
  static Json StoreOf() {
    return {{"url", S3("S3_HOST")},
            {"region", S3("S3_REGION")},
            {"bucket", S3("S3_BUCKET")},
            {"accessKey", S3("S3_ACCESS_KEY")},
            {"secretKey", S3("S3_SECRET_KEY")},
            {"certContent", ""}};
  }
  static Json Recovery(std::int64_t task, const std::string& file) {
    return {{"taskId", task},     {"storageCeph", StoreOf()}, {"isCompress", false},
            {"isEncrypt", false}, {"encryptKey", ""},         {"filePath", file},
            {"fileSize", 0}};
  }
  static Json RecoveryResult(std::int64_t task, std::chrono::seconds limit = 120s) {
    return WaitJournalBody(
        dir_ + "/journal", kRecoveryResult,
        [&](const Json& b) { return b.value("taskId", 0) == task; }, limit);
  }
  static Json BackupResult(std::int64_t id, std::chrono::seconds limit = 120s) {
    return WaitJournalBody(
        dir_ + "/journal", kBackupResult,
        [&](const Json& b) { return b.value("backupId", 0) == id; }, limit);
  }
  // An increment from `from` into a local folder fails with `want`, raises
  // the alert with it and stores nothing.
  static void IncrementFailsAndAlerts(std::int64_t id, const std::string& from,
                                      const std::string& want) {
    const std::string local = dir_ + "/local" + std::to_string(id);
    ASSERT_EQ(Request("BACKUP", {{"backupId", id},
                                 {"backupType", "increment"},
                                 {"lastPositionBinlogName", from},
                                 {"storageType", 0},
                                 {"storageLocalDevice", {{"path", local}}}})
                  .Code(),
              "0");
    const Json result = BackupResult(id);
    ASSERT_TRUE(result.is_object()) << op_->Output();
    EXPECT_EQ(result["backupSuccess"], false);
    EXPECT_EQ(result["errorMsg"], want);
    const Json alert = WaitJournalBody(
        dir_ + "/journal", kAlert, [&](const Json& b) { return b.value("msg", "") == want; }, 30s);
    ASSERT_TRUE(alert.is_object()) << ReadFile(dir_ + "/journal");
    EXPECT_EQ(alert["name"], "backup failed");
    EXPECT_FALSE(utils::ExistsPath(local));
  }

  // The modes' environment with the password, which never goes on a
  // command line.
  static std::map<std::string, std::string> SecretEnv() {
    auto env = env_;
    env["VELKO_PASSWORD"] = M("MARIADB_ROOT_PASSWORD");
    return env;
  }
  // A full backup by the program's -backup mode, packed as an archive of
  // the layout BACKUP makes: <dir>/<name>.tar with the folder <name> in it.
  static std::string ModeBackupArchive(const std::string& name) {
    const std::string base = dir_ + "/made";
    EXPECT_TRUE(utils::MkdirAll(base, false));
    auto r = RunToEnd({OPERATOR_BIN, "-backup", "--username", M("MARIADB_ROOT_USER"),
                       "--target_dir", base + "/" + name},
                      dir_, SecretEnv());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("full backup success"), std::string::npos) << r.out << r.err;
    const std::string archive = dir_ + "/" + name + ".tar";
    EXPECT_TRUE(utils::Pack(base, name, archive));
    return archive;
  }
  // The archive where RECOVERY looks first: in today's day folder.
  static void IntoDayFolder(const std::string& archive) {
    const std::string day = dir_ + "/recovery/" + Today();
    ASSERT_TRUE(utils::MkdirAll(day, false));
    ASSERT_TRUE(utils::CopyFile(archive, day + "/" + fs::path(archive).filename().string()));
  }
  // The operator again, its member status tick every second, or as
  // configured when `ticking` is false.
  static void RestartOperator(bool ticking) {
    op_->Stop(SIGKILL);
    delete op_;
    op_ = nullptr;
    if (ticking) {
      std::string toml = ReadFile(dir_ + "/app.toml");
      const std::string every_minute = "member_status_check = 60";
      ASSERT_NE(toml.find(every_minute), std::string::npos);
      toml.replace(toml.find(every_minute), every_minute.size(), "member_status_check = 1");
      ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/app-tick.toml", toml));
    }
    op_ = StartOperator(dir_, dir_ + (ticking ? "/app-tick.toml" : "/app.toml"), env_).release();
    ASSERT_NE(op_, nullptr);
  }
  // Fill() and a full backup by -backup (ModeBackupArchive) with a binlog
  // older than its own; `binlog` gets the number of the full backup's.
  // `early` gets a copy of the full backup's binlog taken before a change
  // that the backup holds, as an increment taken just before it would.
  static std::string FilledFullBackup(const std::string& name, long long& binlog,
                                      std::string* early = nullptr) {
    Fill();
    Sql("FLUSH BINARY LOGS");
    if (early != nullptr) {
      const std::string status = Sql("SHOW MASTER STATUS");
      *early = ReadFile(M("MARIADB_BINLOG_DIR") + "/" + status.substr(0, status.find('\t')));
      Sql("INSERT INTO shop.orders VALUES (19,'early',1)");
    }
    const std::string archive = ModeBackupArchive(name);
    auto info = utils::ParseXtrabackupInfo(dir_ + "/made/" + name + "/xtrabackup_info", "");
    EXPECT_TRUE(info) << info.error().Text();
    binlog = -1;
    if (!info) return archive;
    EXPECT_TRUE(info->binlog_file_name.starts_with("mysql-bin.")) << info->binlog_file_name;
    binlog = std::stoll(info->binlog_file_name.substr(info->binlog_file_name.rfind('.') + 1));
    EXPECT_GT(binlog, 1);
    return archive;
  }
  // A -recovery that ended with status 1 and `line`, the server untouched:
  // never stopped or started, its rows `rows`.
  static void ExpectRefusedUntouched(const kit::testing::RunOutcome& r, const std::string& line,
                                     const std::map<std::string, std::string>& rows,
                                     const std::string& calls) {
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(line), std::string::npos) << r.out << r.err;
    EXPECT_EQ(Tables(), rows);
    EXPECT_EQ(Calls(), calls);
  }
  // An increment archive <dir>/<tag>.tar of the folder <tag>: each of
  // `files` (name -> content), gzip'd and encrypted under `key` when one is
  // given; the folder 0755 and the files 0644 in the archive's headers.
  static std::string IncrementArchive(const std::string& tag,
                                      const std::map<std::string, std::string>& files,
                                      const std::string& key = "") {
    const std::string base = dir_ + "/made-inc";
    const std::string folder = base + "/" + tag;
    EXPECT_TRUE(utils::MkdirAll(folder, true));
    EXPECT_EQ(::chmod(folder.c_str(), 0755), 0);
    for (const auto& [name, content] : files) {
      std::string path = folder + "/" + name;
      EXPECT_TRUE(utils::WriteWholeFile(path, content, 0644));
      if (!key.empty()) {
        EXPECT_TRUE(utils::Compress(path, path + ".qp"));
        EXPECT_TRUE(security::EncryptFile(path + ".qp", path + ".qp.xbcrypt", key));
        fs::remove(path);
        fs::remove(path + ".qp");
        path += ".qp.xbcrypt";
      }
      EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
    }
    const std::string archive = dir_ + "/" + tag + ".tar";
    EXPECT_TRUE(utils::Pack(base, tag, archive));
    return archive;
  }
  static std::string Binlog(long long n) {
    return ReadFile(M("MARIADB_BINLOG_DIR") + "/" + BinlogName(n));
  }
  static std::string ServerPid() {
    return ReadFile(kit::testing::ServiceDir(kService) + "/mysqld.pid");
  }
  static std::string Calls() {
    return ReadFile(kit::testing::ServiceDir(kService) + "/systemctl.calls");
  }
  static std::string SetAsideDir() {
    return kit::testing::ServiceDir(kService) + "/.data.before-recovery";
  }
  static kit::testing::RunOutcome ModeRecovery(const std::string& full, const std::string& work,
                                               const std::vector<std::string>& more = {},
                                               const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args{OPERATOR_BIN, "-recovery",           "--full-backup-path",
                                  full,         "--target_dir",        work,
                                  "--username", M("MARIADB_ROOT_USER")};
    args.insert(args.end(), more.begin(), more.end());
    auto all = SecretEnv();
    all.insert(env.begin(), env.end());
    return RunToEnd(args, dir_, all);
  }

  static std::string dir_;
  static int port_;
  static std::map<std::string, std::string> env_;
  static ChildProcess *sim_, *op_;

  // A RECOVERY of `file` from a broken `store` fails at its download.
  void ExpectDownloadFails(const kit::testing::StallingPeer& store, std::int64_t task,
                           const std::string& file) {
    Json req = Recovery(task, file);
    req["storageCeph"]["url"] = store.host();
    ASSERT_EQ(Request("RECOVERY", req).Code(), "0");
    const Json result = RecoveryResult(task);
    ASSERT_TRUE(result.is_object()) << op_->Output();
    EXPECT_EQ(result["recoverySuccess"], false);
    EXPECT_NE(result.value("errorMsg", "").find("download backup file from Ceph"),
              std::string::npos)
        << result;
  }
};

std::string RestoreE2E::dir_;
int RestoreE2E::port_ = 0;
std::map<std::string, std::string> RestoreE2E::env_;
ChildProcess *RestoreE2E::sim_ = nullptr, *RestoreE2E::op_ = nullptr;

// BACKUP into the store, changes, then RECOVERY of the archive BACKUP made:
// every table as it was at the backup, the schema "_tmp" included.
TEST_F(RestoreE2E, RoundTripThroughTheRequests) {
  Fill();
  const auto at_backup = Tables();
  ASSERT_EQ(Request("BACKUP", {{"backupId", 501},
                               {"backupType", "full"},
                               {"storageType", 1},
                               {"storageCeph", StoreOf()}})
                .Code(),
            "0");
  const Json backup = BackupResult(501);
  ASSERT_TRUE(backup.is_object()) << op_->Output();
  ASSERT_EQ(backup["backupSuccess"], true) << backup.dump();
  const std::string key = backup["path"];
  // The archive holds the schema "_tmp".
  auto s3 = utils::NewCephClient(S3("S3_HOST"), S3("S3_REGION"), S3("S3_SECRET_KEY"),
                                 S3("S3_ACCESS_KEY"));
  ASSERT_TRUE(s3.DownloadTo(S3("S3_BUCKET"), key, dir_ + "/fetched"));
  auto listing = utils::RunBash("tar -tf " + utils::ShellQuote(dir_ + "/fetched/" + key));
  ASSERT_TRUE(listing);
  EXPECT_NE(listing->find(fs::path(key).stem().string() + "/_tmp/t.frm"), std::string::npos)
      << *listing;

  Change();
  ASSERT_NE(Tables(), at_backup);
  ASSERT_EQ(Request("RECOVERY", Recovery(502, key)).Code(), "0");
  const Json result = RecoveryResult(502);
  ASSERT_TRUE(result.is_object()) << op_->Output();
  EXPECT_EQ(result, (Json{{"taskId", 502}, {"recoverySuccess", true}, {"errorMsg", ""}}))
      << op_->Output();
  const auto restored = Tables();
  for (const auto& t : kTables) EXPECT_EQ(restored.at(t), at_backup.at(t)) << t;
  // The old data went once the restored server answered.
  EXPECT_FALSE(utils::ExistsPath(SetAsideDir()));
}

// The command line's -backup, then -recovery of it with the binlogs of an
// increment replayed up to a time between two sets of changes.
TEST_F(RestoreE2E, RoundTripThroughTheCommandLine) {
  Fill();
  const std::string full = ModeBackupArchive("FULLBACKUP_20261215050505");
  // Changes the replay must bring back.
  Sql("INSERT INTO shop.orders VALUES (12,'pad',1); UPDATE shop.t SET v='TWO' WHERE id=2; "
      "DELETE FROM `_tmp`.t WHERE id=1");
  const auto at_end = Tables();
  const time_t changed = time(nullptr);
  while (time(nullptr) == changed) std::this_thread::sleep_for(20ms);  // the clock's next second
  char end[32];
  const time_t end_t = changed + 1;
  struct tm local {};
  localtime_r(&end_t, &local);
  strftime(end, sizeof end, "%Y-%m-%d %H:%M:%S", &local);
  // Changes at or after the end, which must not come back.
  Change();

  // The increment: every binlog of the server, as they are.
  const std::string inc = dir_ + "/made/INCREMENTBACKUP_20261215060606";
  ASSERT_TRUE(utils::MkdirAll(inc, true));
  auto binlogs = utils::ListFiles(M("MARIADB_BINLOG_DIR"), "mysql-bin.");
  ASSERT_TRUE(binlogs);
  for (const auto& f : *binlogs) {
    if (f.Name == "mysql-bin.index") continue;
    ASSERT_TRUE(utils::CopyFile(M("MARIADB_BINLOG_DIR") + "/" + f.Name, inc + "/" + f.Name));
  }
  const std::string increment = dir_ + "/INCREMENTBACKUP_20261215060606.tar";
  ASSERT_TRUE(utils::Pack(dir_ + "/made", "INCREMENTBACKUP_20261215060606", increment));

  auto r = ModeRecovery(full, dir_ + "/work",
                        {"--increment-backup-path", increment, "--end-datetime", end});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("increment backup recovery done!!!"), std::string::npos);
  const auto restored = Tables();
  for (const auto& t : kTables) EXPECT_EQ(restored.at(t), at_end.at(t)) << t;
  EXPECT_FALSE(utils::ExistsPath(SetAsideDir()));
}

// The stop time is settled before the server is touched: a text that is no
// time and a time before the full backup ended are refused with the server
// untouched; a time past the binlog tool's range (2099) replays every
// change of the increment instead of none.
TEST_F(RestoreE2E, StopTimeIsSettledBeforeTheStop) {
  Fill();
  const std::string full = ModeBackupArchive("FULLBACKUP_20261215121212");
  Sql("INSERT INTO shop.orders VALUES (13,'cap',3); UPDATE shop.t SET v='2' WHERE id=2; "
      "DELETE FROM shop.t WHERE id=1");
  const auto at_end = Tables();
  const std::string inc = dir_ + "/made/INCREMENTBACKUP_20261215131313";
  ASSERT_TRUE(utils::MkdirAll(inc, true));
  auto binlogs = utils::ListFiles(M("MARIADB_BINLOG_DIR"), "mysql-bin.");
  ASSERT_TRUE(binlogs);
  for (const auto& f : *binlogs) {
    if (f.Name == "mysql-bin.index") continue;
    ASSERT_TRUE(utils::CopyFile(M("MARIADB_BINLOG_DIR") + "/" + f.Name, inc + "/" + f.Name));
  }
  const std::string increment = dir_ + "/INCREMENTBACKUP_20261215131313.tar";
  ASSERT_TRUE(utils::Pack(dir_ + "/made", "INCREMENTBACKUP_20261215131313", increment));
  Change();
  const auto changed = Tables();

  struct Refusal {
    const char* end;
    const char* line;
  };
  const Refusal refusals[] = {
      {"the day after", "invalid end datetime: not a date-time of the form YYYY-MM-DD HH:MM:SS"},
      {"2099-01-01", "invalid end datetime: not a date-time of the form YYYY-MM-DD HH:MM:SS"},
      {"2000-01-01 00:00:00",
       "the end datetime 2000-01-01 00:00:00 comes before the full backup ended"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.end);
    const std::string calls = Calls();
    auto r = ModeRecovery(full, dir_ + "/work-stop-" + std::to_string(&c - refusals),
                          {"--increment-backup-path", increment, "--end-datetime", c.end});
    ExpectRefusedUntouched(r, c.line, changed, calls);
    EXPECT_EQ((r.out + r.err).find("backup success!!!"), std::string::npos);
  }

  auto r = ModeRecovery(full, dir_ + "/work-2099",
                        {"--increment-backup-path", increment, "--end-datetime",
                         "2099-01-01 00:00:00"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("every transaction of the increment is replayed, without an end "
                                 "bound"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("--stop-datetime"), std::string::npos);
  const auto restored = Tables();
  for (const auto& t : kTables) EXPECT_EQ(restored.at(t), at_end.at(t)) << t;
}

// A copy-back that fails half-way: the old data comes back and the server
// runs on it, by request and on the command line; the failed step is
// reported.
TEST_F(RestoreE2E, FailedCopyBackKeepsTheOldData) {
  Fill();
  const std::string archive = ModeBackupArchive("FULLBACKUP_20261215070707");
  Change();
  const auto before = Tables();
  ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/fail-copy-back", ""));

  IntoDayFolder(archive);
  ASSERT_EQ(Request("RECOVERY", Recovery(511, "FULLBACKUP_20261215070707.tar")).Code(), "0");
  const Json result = RecoveryResult(511);
  ASSERT_TRUE(result.is_object()) << op_->Output();
  EXPECT_EQ(result["recoverySuccess"], false);
  const std::string msg = result.value("errorMsg", "");
  EXPECT_NE(msg.find(" --copy-back "), std::string::npos) << msg;
  EXPECT_TRUE(msg.ends_with("failed, unknown error")) << msg;
  EXPECT_EQ(Tables(), before);
  EXPECT_FALSE(utils::ExistsPath(SetAsideDir()));

  const std::string work = dir_ + "/work-failed";
  auto r = ModeRecovery(archive, work);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("--copy-back"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(Tables(), before);
  EXPECT_FALSE(utils::ExistsPath(SetAsideDir()));
}

// The operator (and its tool, as a stop of the service ends both) killed
// during the copy-back: its next start puts the old data back and starts
// the server on it before anything else, and says so.
TEST_F(RestoreE2E, RestoreCutShortIsRolledBackAtTheNextStart) {
  Fill();
  const std::string archive = ModeBackupArchive("FULLBACKUP_20261215090909");
  Change();
  const auto before = Tables();
  ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/hold-copy-back", ""));
  IntoDayFolder(archive);
  ASSERT_EQ(Request("RECOVERY", Recovery(541, "FULLBACKUP_20261215090909.tar")).Code(), "0");
  ASSERT_TRUE(WaitFile(dir_ + "/copy-back-held", 120s)) << op_->Output();
  EXPECT_TRUE(utils::ExistsPath(SetAsideDir()));
  op_->Stop(SIGKILL);
  const pid_t tool = std::stoi(ReadFile(dir_ + "/copy-back-held"));
  ASSERT_EQ(::kill(tool, SIGKILL), 0);
  // The tool holds the recovery lock until it is gone.
  ASSERT_TRUE(WaitGone(tool, 30s));
  EXPECT_NE(RunSql("SELECT 1").status, 0);  // the restore had stopped it

  delete op_;
  op_ = StartOperator(dir_, dir_ + "/app.toml", env_).release();
  ASSERT_NE(op_, nullptr);
  EXPECT_EQ(Tables(), before);
  EXPECT_FALSE(utils::ExistsPath(SetAsideDir()));
  EXPECT_FALSE(utils::ExistsPath(dir_ + "/restore.mark"));
  EXPECT_NE(op_->Output().find("a restore of " + kit::testing::ServiceDir(kService) +
                               "/data was cut short before its server was proven; rolling it "
                               "back: the old data kept in " +
                               SetAsideDir()),
            std::string::npos)
      << op_->Output();
}

// The operator killed while `systemctl stop mysql` still runs (a unit whose
// stop hangs once the server is down): the mark written before the stop
// brings the server back on its own data at the next start, which would
// otherwise wait for it for ever.
TEST_F(RestoreE2E, KillDuringTheStopIsRolledBackAtTheNextStart) {
  Fill();
  const std::string archive = ModeBackupArchive("FULLBACKUP_20261215111111");
  Change();
  const auto before = Tables();
  ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/hold-stop", ""));
  IntoDayFolder(archive);
  ASSERT_EQ(Request("RECOVERY", Recovery(551, "FULLBACKUP_20261215111111.tar")).Code(), "0");
  ASSERT_TRUE(WaitFile(dir_ + "/hold-stop.held", 120s)) << op_->Output();
  op_->Stop(SIGKILL);
  const pid_t stopping = std::stoi(ReadFile(dir_ + "/hold-stop.held"));
  ASSERT_EQ(::kill(stopping, SIGKILL), 0);
  fs::remove(dir_ + "/hold-stop");
  EXPECT_NE(RunSql("SELECT 1").status, 0);  // stopped, and nothing moved yet
  EXPECT_TRUE(utils::ExistsPath(dir_ + "/restore.mark"));
  EXPECT_FALSE(utils::ExistsPath(SetAsideDir()));

  delete op_;
  op_ = StartOperator(dir_, dir_ + "/app.toml", env_).release();
  ASSERT_NE(op_, nullptr);
  EXPECT_EQ(Tables(), before);
  EXPECT_FALSE(utils::ExistsPath(dir_ + "/restore.mark"));
}

// The operator killed while a bootstrap start's restart runs (its stop
// held): the option file keeps the flag ON with the mark beside it, and the
// next start of the operator switches it back OFF and removes the mark.
TEST_F(RestoreE2E, BootstrapFlagOfAKilledStartIsSwitchedBackAtTheNextStart) {
  const std::string cnf = dir_ + "/my.cnf";
  ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/hold-stop", ""));
  ASSERT_EQ(Request("MEMBER_OPERATE", {{"operateId", "k1"}, {"type", 0}, {"asMaster", true},
                                       {"isSynch", false}})
                .Code(),
            "0");
  ASSERT_TRUE(WaitFile(dir_ + "/hold-stop.held", 120s)) << op_->Output();
  op_->Stop(SIGKILL);
  EXPECT_EQ(ReadFile(cnf), std::string("[mysqld]\n") + kFlagOn + "\n");
  EXPECT_TRUE(utils::ExistsPath(dir_ + "/bootstrap.mark"));
  // The unit's stop goes on and starts the server again.
  fs::remove(dir_ + "/hold-stop");
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (RunSql("SELECT 1").status != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);  // a server that another process starts
  }

  delete op_;
  op_ = StartOperator(dir_, dir_ + "/app.toml", env_).release();
  ASSERT_NE(op_, nullptr);
  EXPECT_EQ(ReadFile(cnf), std::string("[mysqld]\n") + kFlagOff + "\n");
  EXPECT_FALSE(utils::ExistsPath(dir_ + "/bootstrap.mark"));
  EXPECT_NE(op_->Output().find("found the bootstrap mark " + dir_ + "/bootstrap.mark"),
            std::string::npos)
      << op_->Output();
}

// A bootstrap mark that stands with the flag ON while no switch-back can
// be made (the option file's lock a folder): RECOVERY and -recovery refuse
// before MySQL is stopped, the server serving its data as it was. Once the
// flag can go OFF, -recovery switches it OFF first and restores.
TEST_F(RestoreE2E, RestoreWithAStandingBootstrapMark) {
  Fill();
  const std::string archive = ModeBackupArchive("FULLBACKUP_20261215131313");
  Change();
  const auto before = Tables();
  const std::string cnf = dir_ + "/my.cnf";
  const std::string on = std::string("[mysqld]\n") + kFlagOn + "\n";
  const std::string lock_folder = dir_ + "/option-file.lock";
  ASSERT_TRUE(kit::testing::WriteFile(cnf, on));
  ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/bootstrap.mark", "option_file=" + cnf + "\n"));
  fs::remove(lock_folder);
  ASSERT_TRUE(utils::MkdirAll(lock_folder, false));
  const std::string calls = Calls();
  const std::string why = "the bootstrap flag cannot be switched back OFF, so mysql is not restarted";

  ASSERT_EQ(Request("RECOVERY", Recovery(561, "FULLBACKUP_20261215131313.tar")).Code(), "0");
  const Json result = RecoveryResult(561);
  ASSERT_TRUE(result.is_object()) << op_->Output();
  EXPECT_EQ(result["recoverySuccess"], false);
  EXPECT_NE(result.value("errorMsg", "").find(why), std::string::npos) << result;
  ExpectRefusedUntouched(ModeRecovery(archive, dir_ + "/work-mark"), why, before, calls);
  EXPECT_EQ(ReadFile(cnf), on);
  EXPECT_TRUE(utils::ExistsPath(dir_ + "/bootstrap.mark"));

  fs::remove(lock_folder);
  auto r = ModeRecovery(archive, dir_ + "/work-mark");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(cnf), std::string("[mysqld]\n") + kFlagOff + "\n");
  EXPECT_NE(Calls(), calls);
  fs::remove(dir_ + "/bootstrap.mark");
}

// A flag written another way than the line looked for switches nothing on:
// the bootstrap start fails before systemctl is asked for anything.
TEST_F(RestoreE2E, BootstrapStartWithoutItsFlagLineFailsBeforeTheRestart) {
  const std::string cnf = dir_ + "/my.cnf";
  const std::string tight = "[mysqld]\nloose-group_replication_bootstrap_group=OFF\n";
  ASSERT_TRUE(kit::testing::WriteFile(cnf, tight));
  const std::string calls = kit::testing::ServiceDir(kService) + "/systemctl.calls";
  const std::string before = ReadFile(calls);
  const Reply r = Request("MEMBER_OPERATE", {{"operateId", "t1"}, {"type", 0}, {"asMaster", true},
                                             {"isSynch", true}});
  EXPECT_EQ(r.Code(), "700028");
  EXPECT_EQ(r.Msg(), "start member failed, cause: the bootstrap flag was not switched on: the "
                     "[mysqld] group of " + cnf + " has no line \"" + kFlagOff +
                         "\", mysql is not restarted");
  EXPECT_EQ(ReadFile(calls), before);
  EXPECT_EQ(ReadFile(cnf), tight);
  EXPECT_EQ(RunSql("SELECT 1").status, 0);
  ASSERT_TRUE(kit::testing::WriteFile(cnf, std::string("[mysqld]\n") + kFlagOff + "\n"));
}

// A "restoring" mark whose set-aside folder is missing or empty (the old
// data moved back by hand after a failed put-back): the start refuses it
// with exit status 1 before touching anything, MySQL left running on its
// data and the mark kept.
TEST_F(RestoreE2E, MarkWithoutItsSetAsideDataStopsTheStart) {
  Fill();
  const auto now = Tables();
  op_->Stop(SIGKILL);
  delete op_;
  op_ = nullptr;
  const std::string mark = dir_ + "/restore.mark";
  const std::string data = kit::testing::ServiceDir(kService) + "/data";
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty);
    if (empty) {
      ASSERT_TRUE(utils::MkdirAll(SetAsideDir(), false));
    }
    ASSERT_TRUE(kit::testing::WriteFile(mark, "phase=restoring\ndata_dir=" + data + "\nset_aside=" +
                                                  SetAsideDir() + "\ninside=false\n"));
    const std::string calls_before = Calls();
    auto env = env_;
    env["INSTANCE_ID"] = "e2e";
    auto r = RunToEnd(
        {OPERATOR_BIN, "-c", dir_ + "/app.toml", "-hot_refresh=false", "--encrypt_config=false"},
        dir_, env);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err)
                  .find("the restore mark " + mark + " says that the old data of " + data +
                        " is set aside in " + SetAsideDir() + ", but that folder is " +
                        (empty ? "empty" : "missing")),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(Calls(), calls_before);  // mysql was not stopped
    EXPECT_EQ(Tables(), now);
    EXPECT_TRUE(utils::ExistsPath(mark));
  }
  // What the administrator does once the data is where it belongs.
  fs::remove(mark);
  fs::remove(SetAsideDir());
  op_ = StartOperator(dir_, dir_ + "/app.toml", env_).release();
  ASSERT_NE(op_, nullptr);
  EXPECT_EQ(Tables(), now);
}

// What a -recovery killed during its copy-back leaves while the service
// runs (the mark with the lock free, mysql stopped, the old data set aside,
// a part of the backup in the data directory): the service's next member
// status tick rolls it back, and mysql serves the old rows again.
TEST_F(RestoreE2E, MarkLeftWhileTheServiceRunsIsRolledBackByItsTick) {
  Fill();
  const auto before = Tables();
  RestartOperator(true);

  auto stopped = RunToEnd({std::string(STANDINS_DIR) + "/systemctl", "stop", "mysql"}, dir_, env_);
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  const std::string data = kit::testing::ServiceDir(kService) + "/data";
  ASSERT_EQ(::mkdir(SetAsideDir().c_str(), 0700), 0);
  auto names = utils::ReadDirNames(data);
  ASSERT_TRUE(names);
  for (const auto& name : *names) {
    fs::rename(data + "/" + name, SetAsideDir() + "/" + name);
  }
  ASSERT_TRUE(kit::testing::WriteFile(data + "/ibdata1", "half"));
  ASSERT_TRUE(kit::testing::WriteFile(
      dir_ + "/restore.mark",
      "phase=restoring\ndata_dir=" + data + "\nset_aside=" + SetAsideDir() + "\ninside=false\n"));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (utils::ExistsPath(dir_ + "/restore.mark") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);  // the mark is another process's file
  }
  EXPECT_FALSE(utils::ExistsPath(dir_ + "/restore.mark")) << op_->Output();
  EXPECT_EQ(Tables(), before);
  EXPECT_FALSE(utils::ExistsPath(SetAsideDir()));

  RestartOperator(false);
}

// A restore proven just before the end of its process: the next start only
// removes the old copy; the restored data stays and is served.
TEST_F(RestoreE2E, RestoreProvenBeforeTheEndKeepsItsDataAtTheNextStart) {
  Fill();
  const auto now = Tables();
  // The state a process leaves when it ends right after the proof: the mark
  // says so, the old copy is still there.
  ASSERT_TRUE(utils::MkdirAll(SetAsideDir(), false));
  ASSERT_TRUE(kit::testing::WriteFile(SetAsideDir() + "/ibdata1", "old data"));
  ASSERT_TRUE(kit::testing::WriteFile(
      dir_ + "/restore.mark", "phase=proven\ndata_dir=" + kit::testing::ServiceDir(kService) +
                                  "/data\nset_aside=" + SetAsideDir() + "\ninside=false\n"));
  op_->Stop(SIGKILL);
  delete op_;
  const std::string calls_before = Calls();
  op_ = StartOperator(dir_, dir_ + "/app.toml", env_).release();
  ASSERT_NE(op_, nullptr);
  EXPECT_EQ(Tables(), now);
  EXPECT_FALSE(utils::ExistsPath(SetAsideDir()));
  EXPECT_FALSE(utils::ExistsPath(SetAsideDir() + ".removing"));
  EXPECT_FALSE(utils::ExistsPath(dir_ + "/restore.mark"));
  EXPECT_EQ(Calls(), calls_before);  // the server was left running
}

// A member with TLS on, its CA, certificate and key in the data directory
// and named there by the option file: the backup carries none of them, so
// the restore brings them over from the old data, with their owner and
// modes, before the restored server starts; it starts, and serves TLS.
TEST_F(RestoreE2E, RestoreKeepsTheServersTlsFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "gives the files another owner";
  const std::string data = M("MARIADB_DATADIR");
  const std::string server_cnf = M("MARIADB_CNF");
  const std::string server_cnf_before = ReadFile(server_cnf);
  const std::string op_cnf_before = ReadFile(dir_ + "/my.cnf");
  const struct {
    const char* name;
    std::string from;
    mode_t mode;
  } files[] = {{"ca.pem", M("MARIADB_CA"), 0644},
               {"server.crt", M("MARIADB_SERVER_CERT"), 0644},
               {"server.pem", M("MARIADB_SERVER_KEY"), 0600}};
  const auto restart = [&] {
    auto r = RunToEnd({std::string(STANDINS_DIR) + "/systemctl", "restart", "mysql"}, dir_, env_);
    return r.status == 0 ? std::string() : r.out + r.err;
  };
  // The server as it was, whatever the test ends with.
  struct PutBack {
    std::function<void()> run;
    ~PutBack() { run(); }
  } put_back{[&] {
    kit::testing::WriteFile(server_cnf, server_cnf_before);
    kit::testing::WriteFile(dir_ + "/my.cnf", op_cnf_before);
    for (const auto& f : files) fs::remove(data + "/" + f.name);
    EXPECT_EQ(restart(), "");
  }};
  std::string lines;
  for (const auto& f : files) {
    const std::string path = data + "/" + f.name;
    ASSERT_TRUE(kit::testing::WriteFile(path, ReadFile(f.from)));
    ASSERT_EQ(::chmod(path.c_str(), f.mode), 0);
    ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
  }
  lines = "ssl-ca=" + data + "/ca.pem\nssl-cert=" + data + "/server.crt\nssl-key=" + data +
          "/server.pem\n";
  std::string cnf;
  std::istringstream in(server_cnf_before);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("ssl-")) cnf += line + "\n";
  }
  ASSERT_TRUE(kit::testing::WriteFile(server_cnf, cnf + lines));
  ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/my.cnf", std::string("[mysqld]\n") + kFlagOff + "\n" + lines));
  ASSERT_EQ(restart(), "");
  const auto serves_tls = [&] {
    static const std::string client = Which("mariadb");
    auto r = RunToEnd({client, "--no-defaults", "--protocol=TCP", "-h127.0.0.1", "-P" + M("MARIADB_PORT"),
                       "-u" + M("MARIADB_ROOT_USER"), "--ssl", "--ssl-ca=" + M("MARIADB_CA"),
                       "--ssl-verify-server-cert", "-N", "-B", "-e", "SHOW STATUS LIKE 'Ssl_cipher'"},
                      "/tmp", {{"MYSQL_PWD", M("MARIADB_ROOT_PASSWORD")}});
    return r.status == 0 && r.out.starts_with("Ssl_cipher\t") && r.out.size() > 12;
  };
  ASSERT_TRUE(serves_tls());
  EXPECT_EQ(Sql("SELECT @@ssl_cert"), data + "/server.crt\n");

  Fill();
  const auto at_backup = Tables();
  const std::string archive = ModeBackupArchive("FULLBACKUP_20261216010101");
  auto listing = utils::RunBash("tar -tf " + utils::ShellQuote(archive));
  ASSERT_TRUE(listing);
  for (const auto& f : files) EXPECT_EQ(listing->find(f.name), std::string::npos) << *listing;
  Change();
  IntoDayFolder(archive);
  ASSERT_EQ(Request("RECOVERY", Recovery(561, "FULLBACKUP_20261216010101.tar")).Code(), "0");
  const Json result = RecoveryResult(561);
  ASSERT_TRUE(result.is_object()) << op_->Output();
  EXPECT_EQ(result, (Json{{"taskId", 561}, {"recoverySuccess", true}, {"errorMsg", ""}}))
      << op_->Output();
  EXPECT_EQ(Tables(), at_backup);
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = data + "/" + f.name;
    EXPECT_EQ(ReadFile(path), ReadFile(f.from));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, f.mode);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
  }
  EXPECT_TRUE(serves_tls());
  EXPECT_FALSE(utils::ExistsPath(SetAsideDir()));
}

// -recovery against a unit that returns before its server listens (it
// starts a few seconds later): the restored server is waited for, not
// rolled back.
TEST_F(RestoreE2E, CommandLineWaitsForALateServer) {
  Fill();
  const auto at_backup = Tables();
  const std::string archive = ModeBackupArchive("FULLBACKUP_20261215101010");
  Change();
  auto r = ModeRecovery(archive, dir_ + "/work-late", {}, {{"SYSTEMCTL_LATE_START", "3"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Tables(), at_backup);
  EXPECT_FALSE(utils::ExistsPath(SetAsideDir()));
}

// While one recovery runs (held in its prepare step), a second RECOVERY and
// a -recovery are refused before their first step: the day folder, the
// data and the server stay as they are. The first one then completes.
TEST_F(RestoreE2E, SecondRecoveryIsRefused) {
  Fill();
  const auto at_backup = Tables();
  const std::string archive = ModeBackupArchive("FULLBACKUP_20261215080808");
  Change();
  const auto before = Tables();
  ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/hold-prepare", ""));
  IntoDayFolder(archive);
  ASSERT_EQ(Request("RECOVERY", Recovery(521, "FULLBACKUP_20261215080808.tar")).Code(), "0");
  ASSERT_TRUE(WaitFile(dir_ + "/prepare-held", 60s)) << op_->Output();

  const std::string day = dir_ + "/recovery/" + Today();
  const auto day_before = utils::ReadDirNames(day);
  ASSERT_TRUE(day_before && !day_before->empty());
  const std::string calls_before = Calls();
  ASSERT_EQ(Request("RECOVERY", Recovery(522, "FULLBACKUP_20261215080808.tar")).Code(), "0");
  const Json refused = RecoveryResult(522, 30s);
  EXPECT_EQ(refused, (Json{{"taskId", 522},
                           {"recoverySuccess", false},
                           {"errorMsg", "another recovery is running"}}))
      << op_->Output();
  const std::string work = dir_ + "/work-second";
  auto r = ModeRecovery(archive, work);
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("another recovery is running"), std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(utils::ExistsPath(work));
  EXPECT_EQ(utils::ReadDirNames(day).value_or(std::vector<std::string>{}), *day_before);
  EXPECT_EQ(Calls(), calls_before);
  EXPECT_EQ(Tables(), before);

  fs::remove(dir_ + "/hold-prepare");
  const Json first = RecoveryResult(521);
  ASSERT_TRUE(first.is_object()) << op_->Output();
  EXPECT_EQ(first["recoverySuccess"], true) << first.dump();
  EXPECT_EQ(Tables(), at_backup);
}

// An increment from a binlog that was purged fails, names the file and
// raises the alert.
TEST_F(RestoreE2E, IncrementAfterPurgeFailsAndAlerts) {
  Sql("FLUSH BINARY LOGS; FLUSH BINARY LOGS");
  std::vector<std::string> names;
  {
    std::istringstream in(Sql("SHOW BINARY LOGS"));
    for (std::string line; std::getline(in, line);)
      names.push_back(line.substr(0, line.find('\t')));
  }
  ASSERT_GE(names.size(), 3u);
  const std::string purged = names[names.size() - 3];
  // The server keeps a binlog until its checkpoint has passed it: purged
  // again until it is gone.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    Sql("PURGE BINARY LOGS TO '" + names[names.size() - 2] + "'");
    if (!utils::ExistsPath(M("MARIADB_BINLOG_DIR") + "/" + purged)) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(utils::ExistsPath(M("MARIADB_BINLOG_DIR") + "/" + purged));

  IncrementFailsAndAlerts(
      531, purged,
      "binlog " + purged + " is missing from " + M("MARIADB_BINLOG_DIR") + " (purged?)");
}

// RECOVERY runs reset master, so the server's binlogs are numbered from
// mysql-bin.000001 again: an increment from a position recorded before it
// would take none of them, so it fails, names the newest one and alerts.
TEST_F(RestoreE2E, IncrementAfterResetMasterFailsAndAlerts) {
  Sql("FLUSH BINARY LOGS; FLUSH BINARY LOGS");  // the position is past mysql-bin.000002
  const std::string recorded = Sql("SHOW MASTER STATUS").substr(0, 16);
  ASSERT_TRUE(recorded.starts_with("mysql-bin.") && recorded > "mysql-bin.000002") << recorded;
  Sql("RESET MASTER");
  ASSERT_EQ(Sql("SHOW BINARY LOGS").substr(0, 17), "mysql-bin.000001\t");

  IncrementFailsAndAlerts(532, recorded,
                          "binlog " + recorded + " is missing from " + M("MARIADB_BINLOG_DIR") +
                              ", whose newest binlog is mysql-bin.000001 (reset or "
                              "renumbered?): a full backup is needed");
}

// The offset of the header of the first file entry whose name holds
// `part`, read from the ustar headers ("" when there is none).
std::size_t FileEntryOffset(const std::string& tar, std::string_view part) {
  std::size_t at = 0;
  while (at + 512 <= tar.size() && tar[at] != '\0') {
    const std::string name(tar.data() + at, strnlen(tar.data() + at, 100));
    if (name.find(part) != std::string::npos && tar[at + 156] == '0') return at;
    const std::uint64_t size = std::stoull(tar.substr(at + 124, 12), nullptr, 8);
    at += 512 + (size + 511) / 512 * 512;
  }
  return std::string::npos;
}

// A download that the store breaks off half-way fails the recovery before
// the server is touched and leaves nothing under the archive's name; what
// a killed download left under its temporary name is never taken for the
// archive: the next RECOVERY of the day downloads it again and restores
// every row.
TEST_F(RestoreE2E, CutDownloadIsFetchedAgain) {
  Fill();
  const std::string name = "FULLBACKUP_20261215111111";
  const std::string archive = ModeBackupArchive(name);
  const auto at_backup = Tables();
  auto s3 = utils::NewCephClient(S3("S3_HOST"), S3("S3_REGION"), S3("S3_SECRET_KEY"),
                                 S3("S3_ACCESS_KEY"));
  ASSERT_TRUE(s3.Upload(S3("S3_BUCKET"), archive, name + ".tar"));
  Change();
  const auto before = Tables();
  const std::string calls = Calls();
  const std::string bytes = ReadFile(archive);
  const std::string day = dir_ + "/recovery/" + Today();
  {
    kit::testing::StallingPeer store(kit::testing::StallingPeer::Mode::kCloseMidBody, bytes,
                                     bytes.size() / 2);
    ExpectDownloadFails(store, 551, name + ".tar");
  }
  EXPECT_EQ(Tables(), before);
  EXPECT_EQ(Calls(), calls);  // never stopped
  EXPECT_FALSE(utils::ExistsPath(day + "/" + name + ".tar"));

  ASSERT_TRUE(utils::MkdirAll(day, false));
  ASSERT_TRUE(kit::testing::WriteFile(day + "/." + name + ".tar.download-k1ll3d",
                                      bytes.substr(0, bytes.size() / 2)));
  const auto skipped = [] {
    const std::string out = op_->Output();
    std::size_t n = 0;
    for (auto at = out.find("has exists, ignore download"); at != std::string::npos;
         at = out.find("has exists, ignore download", at + 1)) {
      ++n;
    }
    return n;
  };
  const std::size_t skipped_before = skipped();
  ASSERT_EQ(Request("RECOVERY", Recovery(552, name + ".tar")).Code(), "0");
  const Json result = RecoveryResult(552);
  ASSERT_TRUE(result.is_object()) << op_->Output();
  EXPECT_EQ(result, (Json{{"taskId", 552}, {"recoverySuccess", true}, {"errorMsg", ""}}));
  EXPECT_EQ(skipped(), skipped_before);
  EXPECT_EQ(Tables(), at_backup);
}

// An archive cut just before a table's data file, at an entry boundary,
// fails the recovery in the unpacking: the server keeps running on its
// rows, never stopped.
TEST_F(RestoreE2E, ArchiveWithoutItsEndTouchesNothing) {
  Fill();
  const std::string name = "FULLBACKUP_20261215121212";
  const std::string bytes = ReadFile(ModeBackupArchive(name));
  Change();
  const auto before = Tables();
  const std::string calls = Calls();
  const std::size_t cut = FileEntryOffset(bytes, "/shop/");
  ASSERT_NE(cut, std::string::npos);
  const std::string day = dir_ + "/recovery/" + Today();
  ASSERT_TRUE(utils::MkdirAll(day, false));
  ASSERT_TRUE(kit::testing::WriteFile(day + "/" + name + ".tar", bytes.substr(0, cut)));

  ASSERT_EQ(Request("RECOVERY", Recovery(561, name + ".tar")).Code(), "0");
  const Json result = RecoveryResult(561);
  ASSERT_TRUE(result.is_object()) << op_->Output();
  EXPECT_EQ(result["recoverySuccess"], false);
  EXPECT_NE(result.value("errorMsg", "").find("decompress file"), std::string::npos) << result;
  EXPECT_EQ(Tables(), before);
  EXPECT_EQ(Calls(), calls);
}

// -recovery unpacks and checks its increment before it restores anything:
// a missing, cut or empty one ends the mode with status 1 and the server
// untouched.
TEST_F(RestoreE2E, CommandLineChecksTheIncrementFirst) {
  Fill();
  const std::string full = ModeBackupArchive("FULLBACKUP_20261215131313");
  Change();
  const auto before = Tables();
  const std::string calls = Calls();
  const std::string made = dir_ + "/made-inc";
  ASSERT_TRUE(kit::testing::WriteFile(made + "/INCREMENTBACKUP_1/mysql-bin.000001", "binlog"));
  ASSERT_TRUE(utils::Pack(made, "INCREMENTBACKUP_1", dir_ + "/inc-whole.tar"));
  const std::string whole = ReadFile(dir_ + "/inc-whole.tar");
  // Our archives carry no record padding: without its last 1024 bytes the
  // archive ends right after its last entry.
  ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/inc-cut.tar", whole.substr(0, whole.size() - 1024)));
  ASSERT_TRUE(utils::MkdirAll(made + "/INCREMENTBACKUP_2", false));
  ASSERT_TRUE(utils::Pack(made, "INCREMENTBACKUP_2", dir_ + "/inc-empty.tar"));
  const struct {
    std::string path, line;
  } cases[] = {
      {dir_ + "/no-such-increment.tar", "uncompress increment backup file failed"},
      {dir_ + "/inc-cut.tar", "uncompress increment backup file failed"},
      {dir_ + "/inc-empty.tar", "has no files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ModeRecovery(full, dir_ + "/work-inc", {"--increment-backup-path", c.path});
    ExpectRefusedUntouched(r, c.line, before, calls);
    std::error_code ec;
    fs::remove_all(dir_ + "/work-inc", ec);
  }
}

// Every file under `dir` (relative path -> content).
std::map<std::string, std::string> FilesUnder(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) {
      files[fs::relative(it->path(), dir).string()] = ReadFile(it->path().string());
    }
  }
  return files;
}

// -recovery settles its increment before it stops the server: an increment
// that does not run on from the full backup's binlog without a gap (the
// second of a chain, one older than the full backup, one that lacks a
// binlog in the middle, one whose copy of the full backup's binlog ends
// before the backup's position), one that does not decrypt under the key
// given, one whose binlog the tool cannot read or whose checksum fails for
// one changed byte, one with a file that is no binlog, and a full archive
// named "...tar": each ends the mode with status 1 and the line that names
// the cause, the server never stopped and its rows unchanged. The user's
// files in the working folder (in an "increment" folder, in the day folder
// and beside them) stay as they were, and a whole run, the last, leaves
// nothing else there.
TEST_F(RestoreE2E, IncrementThatCannotBeReplayedWholeTouchesNothing) {
  long long n = 0;
  std::string early;
  const std::string full = FilledFullBackup("FULLBACKUP_20261216010101", n, &early);
  ASSERT_GT(n, 1);
  // Changes in the full backup's binlog and in the two after it.
  Sql("INSERT INTO shop.orders VALUES (20,'twenty',1); FLUSH BINARY LOGS; "
      "INSERT INTO shop.orders VALUES (21,'b',1); FLUSH BINARY LOGS; "
      "INSERT INTO shop.orders VALUES (22,'c',1)");
  // One byte of the row that the full backup's binlog holds after the
  // backup's position: its event's checksum no longer matches.
  std::string changed = Binlog(n);
  const auto value = changed.rfind("twenty");
  ASSERT_NE(value, std::string::npos);
  changed[value] = 'T';
  const std::string dots = dir_ + "/...tar";
  ASSERT_TRUE(utils::CopyFile(full, dots));
  const std::string key = "k-of-the-backup-0123456789abcdef";
  const std::map<std::string, std::string> whole_chain = {{BinlogName(n), Binlog(n)},
                                                          {BinlogName(n + 1), Binlog(n + 1)},
                                                          {BinlogName(n + 2), Binlog(n + 2)}};
  const struct {
    std::string tag;
    std::map<std::string, std::string> files;
    std::string key, run_key, line;
    std::string full = "";  // the full archive, when not `full`
    bool whole = false;     // a whole run, not a refused one
  } cases[] = {
      {"INCREMENTBACKUP_SECOND",
       {{BinlogName(n + 1), Binlog(n + 1)}, {BinlogName(n + 2), Binlog(n + 2)}},
       "",
       "",
       "the increment backup starts at binlog " + BinlogName(n + 1) +
           ", after the full backup's binlog " + BinlogName(n)},
      {"INCREMENTBACKUP_OLDER",
       {{BinlogName(n - 1), Binlog(n - 1)}},
       "",
       "",
       "the increment backup is older than the full backup"},
      {"INCREMENTBACKUP_GAP",
       {{BinlogName(n), Binlog(n)}, {BinlogName(n + 2), Binlog(n + 2)}},
       "",
       "",
       "binlog " + BinlogName(n + 1) + " is missing from the increment backup"},
      {"INCREMENTBACKUP_EARLY",
       {{BinlogName(n), early}, {BinlogName(n + 1), Binlog(n + 1)}},
       "",
       "",
       "the increment backup ends before the full backup: its copy of binlog " + BinlogName(n) +
           " holds " + std::to_string(early.size()) +
           " bytes, the full backup's position in it is "},
      {"INCREMENTBACKUP_WRONGKEY",
       {{BinlogName(n), Binlog(n)}, {BinlogName(n + 1), Binlog(n + 1)}},
       key,
       "another-key-0123456789abcdefghij",
       "file " + BinlogName(n) + ".qp"},
      {"INCREMENTBACKUP_UNREADABLE",
       {{BinlogName(n), "not a binlog at all"}, {BinlogName(n + 1), Binlog(n + 1)}},
       "",
       "",
       "convert binlog to sql file failed"},
      {"INCREMENTBACKUP_CHANGED",
       {{BinlogName(n), changed}, {BinlogName(n + 1), Binlog(n + 1)}},
       "",
       "",
       "/" + BinlogName(n) +
           " failed, err=the binlog tool wrote \"ERROR: Error in Log_event::read_log_event(): "
           "'Event crc check failed!"},
      {"INCREMENTBACKUP_STRAY",
       {{BinlogName(n), Binlog(n)}, {"mysql-bin.index", "./" + BinlogName(n) + "\n"}},
       "",
       "",
       "file mysql-bin.index is not an effective binlog file"},
      {"INCREMENTBACKUP_DOTS", whole_chain, "", "",
       "invalid full backup file path: the archive name \"...tar\" leaves no backup folder of "
       "its own",
       dots},
      {"INCREMENTBACKUP_WHOLE", whole_chain, "", "", "increment backup recovery done!!!", "", true},
  };
  const auto before = Tables();
  const std::string calls = Calls();
  const std::string server = ServerPid();
  const std::string work = dir_ + "/work-refused";
  // The user's own, among them an "increment" folder and the day folder.
  const std::map<std::string, std::string> users = {
      {"increment/INCREMENTBACKUP_OLD/" + BinlogName(1), "an older increment"},
      {"increment/notes.txt", "notes"},
      {Today() + "/mine.txt", "in the day folder"},
      {"keep.txt", "beside them"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    for (const auto& [path, content] : users) {
      ASSERT_TRUE(utils::MkdirAll(fs::path(work + "/" + path).parent_path().string(), false));
      ASSERT_TRUE(kit::testing::WriteFile(work + "/" + path, content));
    }
    const std::string increment = IncrementArchive(c.tag, c.files, c.key);
    std::map<std::string, std::string> env;
    if (!c.run_key.empty()) env["VELKO_ENCRYPT_KEY"] = c.run_key;
    if (c.whole) Change();
    auto r = ModeRecovery(c.full.empty() ? full : c.full, work,
                          {"--increment-backup-path", increment}, env);
    if (c.whole) {
      // The rows as at the increment; nothing of the run's stays.
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE((r.out + r.err).find(c.line), std::string::npos) << r.out << r.err;
      EXPECT_EQ(Tables(), before);
      EXPECT_EQ(FilesUnder(work), users);
      EXPECT_EQ(utils::ReadDirNames(work).value_or(std::vector<std::string>{}),
                (std::vector<std::string>{Today(), "increment", "keep.txt"}));
      EXPECT_EQ(utils::ReadDirNames(work + "/" + Today()).value_or(std::vector<std::string>{}),
                std::vector<std::string>{"mine.txt"});
      continue;
    }
    ExpectRefusedUntouched(r, c.line, before, calls);
    if (!c.run_key.empty()) {
      // Whether the padding or the gzip header gives the wrong key away.
      EXPECT_TRUE((r.out + r.err).find("decrypt file") != std::string::npos ||
                  (r.out + r.err).find("decompress file") != std::string::npos)
          << r.out << r.err;
    }
    EXPECT_EQ((r.out + r.err).find(">>>>>>stop mysql service..."), std::string::npos);
    EXPECT_EQ(ServerPid(), server);
    auto left = FilesUnder(work);
    for (const auto& [path, content] : users) EXPECT_EQ(left[path], content) << path;
    std::error_code ec;
    fs::remove_all(work, ec);
  }
}

// A whole -recovery with a gzip'd, encrypted increment whose archive says
// 0755 for its folder and 0644 for its files: the rows come back as they
// were when the increment was taken, and while the mode runs nothing in its
// working folder is open to other users (every folder 0700, what it
// decrypts, decompresses and converts 0600).
TEST_F(RestoreE2E, CommandLineReplaysAnEncryptedIncrementPrivately) {
  long long n = 0;
  const std::string full = FilledFullBackup("FULLBACKUP_20261216020202", n);
  Sql("INSERT INTO shop.orders VALUES (30,'d',3); FLUSH BINARY LOGS; "
      "UPDATE shop.t SET v='THREE' WHERE id=3; DELETE FROM `_tmp`.t WHERE id=2");
  const auto at_increment = Tables();
  const std::string key = "k-of-the-backup-0123456789abcdef";
  ASSERT_GT(n, 1);
  // An older binlog too, which the replay leaves out.
  const std::string increment = IncrementArchive("INCREMENTBACKUP_20261216030303",
                                                 {{BinlogName(n - 1), Binlog(n - 1)},
                                                  {BinlogName(n), Binlog(n)},
                                                  {BinlogName(n + 1), Binlog(n + 1)}},
                                                 key);
  Change();

  const std::string work = dir_ + "/work-private";
  std::atomic<bool> done{false};
  std::mutex mu;
  std::set<std::string> open_to_others;
  std::size_t saw_sql = 0;
  std::thread watch([&] {
    while (!done) {
      std::error_code ec;
      std::vector<fs::path> paths{work};
      for (fs::recursive_directory_iterator it(work, ec), end; !ec && it != end;
           it.increment(ec)) {
        paths.push_back(it->path());
      }
      for (const auto& path : paths) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
        const std::string p = path.string();
        const bool from_archive =
            p.find("/increment-") == std::string::npos || p.ends_with(".xbcrypt");
        std::lock_guard<std::mutex> l(mu);
        if (p.ends_with(".sql")) ++saw_sql;
        if ((st.st_mode & 077) != 0 && (S_ISDIR(st.st_mode) || !from_archive)) {
          char mode[16];
          std::snprintf(mode, sizeof mode, " %04o", st.st_mode & 07777);
          open_to_others.insert(p + mode);
        }
      }
      std::this_thread::sleep_for(5ms);  // sampling the folder while the mode runs
    }
  });
  auto r = ModeRecovery(full, work, {"--increment-backup-path", increment},
                        {{"VELKO_ENCRYPT_KEY", key}});
  done = true;
  watch.join();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("increment backup recovery done!!!"), std::string::npos);
  // The replay was converted before the server was stopped.
  EXPECT_LT((r.out + r.err).find("convert binlog "), (r.out + r.err).find(">>>>>>stop mysql"));
  EXPECT_EQ(Tables(), at_increment);
  EXPECT_GT(saw_sql, 0u);
  EXPECT_EQ(open_to_others, std::set<std::string>{});
  EXPECT_FALSE(utils::ExistsPath(work));
}

// -recovery killed during its copy-back while the tool goes on writing into
// the data directory for five seconds: the recovery lock stays held by the
// tool, so the service's tick (every second) neither starts MySQL nor
// rolls back until the tool has ended; then it rolls back, and the old rows
// survive a restart of MySQL. Nothing the tool wrote lands in the old data.
TEST_F(RestoreE2E, KilledCommandLineIsRolledBackOnlyOnceItsToolEnds) {
  RestartOperator(true);
  Fill();
  const std::string full = ModeBackupArchive("FULLBACKUP_20261216040404");
  Change();
  const auto before = Tables();
  const std::string data = kit::testing::ServiceDir(kService) + "/data";
  ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/slow-copy-back", ""));
  auto env = SecretEnv();
  ChildProcess mode({OPERATOR_BIN, "-recovery", "--full-backup-path", full, "--target_dir",
                     dir_ + "/work-killed", "--username", M("MARIADB_ROOT_USER")},
                    dir_ + "/mode-killed.err", env);
  ASSERT_TRUE(WaitFile(dir_ + "/copy-back-held", 120s)) << ReadFile(dir_ + "/mode-killed.err");
  mode.Stop(SIGKILL);
  const pid_t tool = std::stoi(ReadFile(dir_ + "/copy-back-held"));
  const std::string calls = Calls();
  std::size_t looks = 0;
  while (!Gone(tool)) {
    // The tool still writes: the restore stands as it was cut.
    EXPECT_TRUE(utils::ExistsPath(dir_ + "/restore.mark"));
    EXPECT_NE(RunSql("SELECT 1").status, 0) << "mysql started under the tool";
    EXPECT_EQ(Calls(), calls);
    ++looks;
    std::this_thread::sleep_for(200ms);  // watching another process's work
  }
  EXPECT_TRUE(utils::ExistsPath(dir_ + "/copy-back-ended"));
  EXPECT_GT(looks, 10u);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (utils::ExistsPath(dir_ + "/restore.mark") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);  // the mark is another process's file
  }
  EXPECT_FALSE(utils::ExistsPath(dir_ + "/restore.mark")) << op_->Output();
  EXPECT_EQ(Tables(), before);
  EXPECT_FALSE(utils::ExistsPath(data + "/stand-in-wrote"));
  EXPECT_FALSE(utils::ExistsPath(SetAsideDir()));
  auto restarted =
      RunToEnd({std::string(STANDINS_DIR) + "/systemctl", "restart", "mysql"}, dir_, env_);
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_EQ(Tables(), before);
  RestartOperator(false);
}

// A store that accepts and never answers, or stops half-way through the
// archive: BACKUP fails with its result and alert and leaves no work
// folder; RECOVERY fails with its result and the server untouched. The
// stall limit is set to 5 s for this operator.
TEST_F(RestoreE2E, StalledStoreEndsBackupAndRecovery) {
  using Mode = kit::testing::StallingPeer::Mode;
  const auto before = Tables();
  const std::string calls = Calls();
  {
    kit::testing::StallingPeer store(Mode::kNeverAnswer, "", 0);
    Json ceph = StoreOf();
    ceph["url"] = store.host();
    ASSERT_EQ(
        Request(
            "BACKUP",
            {{"backupId", 571}, {"backupType", "full"}, {"storageType", 1}, {"storageCeph", ceph}})
            .Code(),
        "0");
    const Json result = BackupResult(571);
    ASSERT_TRUE(result.is_object()) << op_->Output();
    EXPECT_EQ(result["backupSuccess"], false);
    const std::string msg = result.value("errorMsg", "");
    EXPECT_FALSE(msg.empty());
    const Json alert = WaitJournalBody(
        dir_ + "/journal", kAlert, [&](const Json& b) { return b.value("msg", "") == msg; }, 30s);
    ASSERT_TRUE(alert.is_object()) << ReadFile(dir_ + "/journal");
    EXPECT_EQ(alert["name"], "backup failed");
    // The name was free, the archive was made, and its upload stalled.
    EXPECT_NE(msg.find("Operation too slow"), std::string::npos) << msg;
    EXPECT_NE(op_->Output().find("===> 4. storage backup file to ceph"), std::string::npos);
    auto left = utils::ReadDirNames(dir_ + "/base");
    ASSERT_TRUE(left);
    for (const auto& n : *left) EXPECT_FALSE(n.starts_with("FULLBACKUP_")) << n;
  }
  {
    kit::testing::StallingPeer store(Mode::kStallMidBody, std::string(1 << 20, 'x'), 64 * 1024);
    ExpectDownloadFails(store, 572, "FULLBACKUP_20261215141414.tar");
  }
  EXPECT_EQ(Tables(), before);
  EXPECT_EQ(Calls(), calls);
}

}  // namespace
}  // namespace velko::e2e
