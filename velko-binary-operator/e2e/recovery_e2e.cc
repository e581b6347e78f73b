// Restores end to end, on a MariaDB server of the test's own (never the
// shared one): the operator program restores it from a full backup archive
// on the RECOVERY request (delivered and called back through trusk-sim),
// and the program's -recovery mode restores it to a point in time with the
// real binlog tool and mysql client. The first full backup is compressed by
// the tool and decompressed by the stand-in decompressor. systemctl, mysqld
// and chown are the stand-ins of testing/standins, first in PATH, so a
// recovery stops and starts this server on its data folder. While the tools run, no command
// line of this test's processes may show the password or the key (both
// reach the -recovery mode through a private file or the environment), and
// no log line either. The keys are made for each run.
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvix-common/crypto/signature.h"
#include "testing/process.h"
#include "testing/process_watch.h"
#include "testing/services.h"
#include "velko-binary-operator/pkg/security/aes.h"
#include "velko-binary-operator/pkg/utils/ceph/ceph_client.h"
#include "velko-binary-operator/pkg/utils/files.h"
#include "velko-binary-operator/pkg/utils/gzip.h"
#include "velko-binary-operator/pkg/utils/hotbackup/tool_secrets.h"
#include "velko-binary-operator/pkg/utils/hotbackup/xtrabackup_info.h"
#include "velko-binary-operator/pkg/utils/shell.h"
#include "velko-binary-operator/pkg/utils/tar.h"

namespace {

using namespace std::chrono_literals;
using kit::testing::ChildProcess;
using kit::testing::ReadFile;
using kit::testing::RunToEnd;
using kit::testing::Which;
using Json = nlohmann::json;

constexpr const char* kCallbackEvent = "RECOVERY_RESULT";

std::string Maria(std::string_view key) {
  return kit::testing::ServiceValue("mariadb-restore", key);
}
std::string S3(std::string_view key) { return kit::testing::ServiceValue("s3", key); }

// Runs SQL as root over the server's socket; the rows as tab-separated lines.
std::string Sql(const std::string& sql) {
  static const std::string client = Which("mariadb");
  auto r = RunToEnd({client, "--no-defaults", "--socket=" + Maria("MARIADB_SOCKET"), "-uroot",
                     "-N", "-B", "-e", sql},
                    "/tmp");
  EXPECT_EQ(r.status, 0) << sql << "\n" << r.err;
  return r.out;
}
std::string Rows() { return Sql("SELECT id, v FROM shop.t ORDER BY id"); }

// A secret of this run only (the suite may run beside another copy of
// itself): `n` characters.
std::string RandomSecret(std::size_t n) {
  std::random_device rd;
  std::string s;
  while (s.size() < n) {
    s += "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$"[rd() % 65];
  }
  return s;
}

class RecoveryE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signature_key_ = RandomSecret(16);
    increment_key_ = RandomSecret(32);
    char tmpl[] = "/tmp/velko-recovery-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_FALSE(Maria("MARIADB_PORT").empty()) << "the mariadb-restore service is not running";
    // The hot-backup tool: mariadb-backup, with the stand-in decompressor
    // for --decompress (this machine's tool lacks its decompressor).
    const std::string tool = dir_ + "/hotbackup";
    ASSERT_TRUE(kit::testing::WriteFile(
        tool, "#!/bin/bash\nfor a in \"$@\"; do\n  [ \"$a\" = --decompress ] && exec " +
                  velko::utils::ShellQuote(HOTBACKUP_SIM) + " \"$@\"\ndone\nexec " +
                  velko::utils::ShellQuote(Which("mariadb-backup")) + " \"$@\"\n"));
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    env_ = {{"PATH", std::string(STANDINS_DIR) + ":" + getenv("PATH")},
            {"MARIADB_SERVICE_DIR", kit::testing::ServiceDir("mariadb-restore")},
            {"VELKO_HOTBACKUP_TOOL", tool},
            {"VELKO_RECOVERY_DIR", dir_ + "/recovery"},
            {"VELKO_RECOVERY_LOCK", dir_ + "/recovery.lock"}};
    Sql("DROP DATABASE IF EXISTS shop; CREATE DATABASE shop; "
        "CREATE TABLE shop.t (id INT PRIMARY KEY, v VARCHAR(32))");
  }
  static void TearDownTestSuite() {
    delete op_;
    delete sim_;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The operator with trusk-sim as its sidecar, made on first use.
  static void StartOperator() {
    if (op_ != nullptr) return;
    ASSERT_TRUE(kit::testing::WriteFile(
        dir_ + "/reply.json", R"({"body": {"errorCode": "0", "errorMsg": "", "response": null}})"));
    sim_ = new ChildProcess({TRUSK_SIM_BIN, "serve", "--listen", "127.0.0.1:0", "--journal",
                             dir_ + "/journal", "--reply",
                             std::string(kCallbackEvent) + "=" + dir_ + "/reply.json"},
                            dir_ + "/sim.err");
    const std::string sim_addr = sim_->WaitLine("listening on ", 20s);
    ASSERT_FALSE(sim_addr.empty()) << ReadFile(dir_ + "/sim.err");
    port_ = kit::testing::FreePort();
    ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/role.toml", "role = \"master\"\n"));
    std::ostringstream toml;
    toml << "cluster_id = \"c1\"\ncluster_type = \"single\"\nlocal_ip = \"127.0.0.1\"\n"
         << "role_file_path = \"" << dir_ << "/role.toml\"\nself_healing = false\n"
         << "[orvix]\nsynchhisdata_callback_topic_id = \"" << kCallbackEvent << "\"\n"
         << "synchhisdata_callback_topic_type = \"OPS\"\n"
         << "[remote]\nserver_addr = \"http://" << sim_addr << "\"\nport = " << port_
         << "\nsignature_key = \"" << signature_key_ << "\"\n"
         << "[mysql]\nhost = \"127.0.0.1:" << Maria("MARIADB_PORT") << "\"\nusername = \""
         << Maria("MARIADB_ROOT_USER") << "\"\npassword = \"" << Maria("MARIADB_ROOT_PASSWORD")
         << "\"\nmax_idle_conns = 2\nmax_open_conns = 4\n"
         << "[schedule]\nmetric = 60\nmember_status_check = 60\n"
         << "[log]\nlog_file_rootpath = \"" << dir_ << "/log\"\nlog_file = \"operator.log\"\n"
         << "log_level = \"debug\"\nconsole = true\n";
    ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/app.toml", toml.str()));
    auto env = env_;
    env["INSTANCE_ID"] = "e2e";
    op_ = new ChildProcess(
        {OPERATOR_BIN, "-c", dir_ + "/app.toml", "--encrypt_config=false", "-hot_refresh=false"},
        dir_ + "/op.err", env);
    ASSERT_FALSE(op_->WaitLine("Operator start success!!!", 60s).empty())
        << op_->Output() << ReadFile(dir_ + "/op.err");
  }

  // A full backup of the server by the hot-backup tool, packed as
  // <dir>/<name>.tar with the backup's folder as its top entry.
  static std::string FullBackupArchive(const std::string& name, bool compress = false) {
    const std::string base = dir_ + "/made";
    EXPECT_TRUE(velko::utils::MkdirAll(base, false));
    auto secrets = velko::utils::ToolSecrets::Make();
    EXPECT_TRUE(secrets);
    auto option = secrets->DefaultsExtraFile(Maria("MARIADB_ROOT_PASSWORD"));
    EXPECT_TRUE(option);
    auto outcome = velko::utils::RunHotBackupTool(
        "mariadb-backup " + *option + " --backup --host=127.0.0.1 --port=" +
        Maria("MARIADB_PORT") + " --user=" + velko::utils::ShellQuote(Maria("MARIADB_ROOT_USER")) +
        (compress ? " --compress" : "") + " --target-dir=" + velko::utils::ShellQuote(base + "/" + name));
    EXPECT_TRUE(outcome && outcome->completed) << (outcome ? outcome->errors : "");
    const std::string archive = dir_ + "/" + name + ".tar";
    EXPECT_TRUE(velko::utils::Pack(base, name, archive));
    return archive;
  }

  // The recovery request's body for an archive in the store.
  static std::string RecoveryBody(std::int64_t task, const std::string& file) {
    Json storage = {{"url", S3("S3_HOST")},           {"region", S3("S3_REGION")},
                    {"bucket", S3("S3_BUCKET")},      {"accessKey", S3("S3_ACCESS_KEY")},
                    {"secretKey", S3("S3_SECRET_KEY")}, {"certContent", ""}};
    return Json{{"taskId", task},      {"storageCeph", storage}, {"isCompress", false},
                {"isEncrypt", false},  {"encryptKey", increment_key_}, {"filePath", file},
                {"fileSize", 0}}
        .dump();
  }

  static kit::testing::RunOutcome SendRecovery(const std::string& body) {
    const std::string time = "1765765765000";
    // From a file: the body holds a key, which no command line may show.
    const std::string body_file = dir_ + "/body.json";
    EXPECT_TRUE(velko::utils::WriteWholeFile(body_file, body, 0600));
    return RunToEnd({TRUSK_SIM_BIN, "send", "--to", "127.0.0.1:" + std::to_string(port_),
                     "--event", "RECOVERY", "--timeout-ms", "20000", "--body-file", body_file,
                     "--prop",
                     "operateType=Api", "--prop", "action=RECOVERY", "--prop",
                     "executorChoiceType=any", "--prop", "traceId=e2e-recovery", "--prop",
                     "requestTime=" + time, "--prop",
                     "signature=" + Signature(time)},
                    dir_);
  }
  static std::string Signature(const std::string& time);

  // The body of the result callback for `task`, waited for in the journal.
  static Json WaitCallback(std::int64_t task, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream in(ReadFile(dir_ + "/journal"));
      for (std::string line; std::getline(in, line);) {
        if (line.find(kCallbackEvent) == std::string::npos) continue;
        Json j = Json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.contains("message")) continue;
        Json body = Json::parse(j["message"].value("Body", ""), nullptr, false);
        if (body.is_object() && body.value("taskId", 0) == task) return body;
      }
      // Wait on the journal by polling it, bounded by the deadline.
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }

  static std::string dir_, signature_key_, increment_key_;
  static int port_;
  static std::map<std::string, std::string> env_;
  static ChildProcess *sim_, *op_;
};

std::string RecoveryE2E::dir_, RecoveryE2E::signature_key_, RecoveryE2E::increment_key_;
int RecoveryE2E::port_ = 0;
std::map<std::string, std::string> RecoveryE2E::env_;
ChildProcess *RecoveryE2E::sim_ = nullptr, *RecoveryE2E::op_ = nullptr;

std::string RecoveryE2E::Signature(const std::string& time) {
  return orvix::crypto::SignatureByBytes(signature_key_, "", time);
}

// Rows at the backup's time come back exactly, through the store and the
// sidecar; the result is called back.
TEST_F(RecoveryE2E, RecoveryRestoresTheBackupsRows) {
  Sql("DELETE FROM shop.t; INSERT INTO shop.t VALUES (1,'one'),(2,'two'),(3,'three'),"
      "(4,'four'),(5,'it''s \"quoted\"')");
  const std::string at_backup = Rows();
  // Compressed by the tool: recovery decompresses it first.
  const std::string archive = FullBackupArchive("FULLBACKUP_20261215010101", true);
  auto client = velko::utils::NewCephClient(S3("S3_HOST"), S3("S3_REGION"), S3("S3_SECRET_KEY"),
                                            S3("S3_ACCESS_KEY"));
  ASSERT_TRUE(client.Upload(S3("S3_BUCKET"), archive, "FULLBACKUP_20261215010101.tar"));
  Sql("UPDATE shop.t SET v='changed' WHERE id=2; DELETE FROM shop.t WHERE id IN (1,4); "
      "INSERT INTO shop.t VALUES (9,'nine')");
  ASSERT_NE(Rows(), at_backup);

  StartOperator();
  kit::testing::ProcessWatch watch({Maria("MARIADB_ROOT_PASSWORD"), increment_key_});
  auto reply = SendRecovery(RecoveryBody(71, "FULLBACKUP_20261215010101.tar"));
  ASSERT_EQ(reply.status, 0) << reply.out << reply.err;
  Json result = WaitCallback(71, 90s);
  watch.Stop();
  ASSERT_TRUE(result.is_object()) << op_->Output();
  EXPECT_EQ(result, (Json{{"taskId", 71}, {"recoverySuccess", true}, {"errorMsg", ""}}))
      << op_->Output();
  EXPECT_EQ(Rows(), at_backup);
  EXPECT_EQ(watch.Leaks(), std::vector<std::string>{});
  EXPECT_GT(watch.Scans(), 0u);

  // Written once the callback is accepted.
  EXPECT_FALSE(op_->WaitLine("recovery success", 10s).empty()) << op_->Output();
  const std::string out = op_->Output();
  for (const char* line :
       {"receive a recovery request from ORVIX...", ">>>>>>download backup file from Ceph...",
        ">>>>>>recovering: decompress backup file from ",
        ">>>>>>recovering: prepare backup file from ", ">>>>>>stop mysql service...",
        ">>>>>>recovering: copy back backup file...", ">>>>>>restart mysql service...",
        ">>>>>>reset global gtid_purged to "}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  // Prepared before the server was stopped.
  EXPECT_LT(out.find("prepare backup file from"), out.find(">>>>>>stop mysql service..."));
  EXPECT_EQ(out.find(Maria("MARIADB_ROOT_PASSWORD")), std::string::npos);
  EXPECT_EQ(out.find(increment_key_), std::string::npos);
  // The day folder was emptied.
  auto left = velko::utils::ReadDirNames(dir_ + "/recovery");
  ASSERT_TRUE(left && left->size() == 1);
  auto day = velko::utils::ReadDirNames(dir_ + "/recovery/" + left->front());
  EXPECT_TRUE(day && day->empty());
}

// A backup that cannot be prepared fails the recovery before the server is
// touched: it still serves its rows. The archive already lies in the day
// folder, so nothing is downloaded.
TEST_F(RecoveryE2E, FailedPrepareLeavesTheServerServing) {
  StartOperator();
  Sql("INSERT INTO shop.t VALUES (42,'kept') ON DUPLICATE KEY UPDATE v='kept'");
  const std::string before = Rows();
  const std::string calls_file = kit::testing::ServiceDir("mariadb-restore") + "/systemctl.calls";
  const std::string calls_before = ReadFile(calls_file);

  char day[16];
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  strftime(day, sizeof day, "%Y-%m-%d", &local);
  const std::string made = dir_ + "/broken";
  ASSERT_TRUE(velko::utils::MkdirAll(made + "/FULLBACKUP_20261215020202", false));
  ASSERT_TRUE(kit::testing::WriteFile(made + "/FULLBACKUP_20261215020202/xtrabackup_info",
                                      "not a backup\n"));
  ASSERT_TRUE(velko::utils::MkdirAll(dir_ + "/recovery/" + day, false));
  ASSERT_TRUE(velko::utils::Pack(made, "FULLBACKUP_20261215020202",
                                 dir_ + "/recovery/" + day + "/FULLBACKUP_20261215020202.tar"));

  auto reply = SendRecovery(RecoveryBody(72, "FULLBACKUP_20261215020202.tar"));
  ASSERT_EQ(reply.status, 0) << reply.out << reply.err;
  Json result = WaitCallback(72, 60s);
  ASSERT_TRUE(result.is_object()) << op_->Output();
  EXPECT_EQ(result["recoverySuccess"], false);
  const std::string msg = result.value("errorMsg", "");
  EXPECT_NE(msg.find("--prepare"), std::string::npos) << msg;
  EXPECT_TRUE(msg.ends_with("failed, unknown error")) << msg;
  EXPECT_NE(op_->Output().find("has exists, ignore download from Ceph"), std::string::npos);
  EXPECT_EQ(Rows(), before);
  EXPECT_EQ(ReadFile(calls_file), calls_before);  // never stopped
}

// An archive name that leads out of the day folder fails the download step.
TEST_F(RecoveryE2E, ArchiveNameMustStayInsideTheDayFolder) {
  StartOperator();
  auto reply = SendRecovery(RecoveryBody(73, "../../escape.tar"));
  ASSERT_EQ(reply.status, 0) << reply.out << reply.err;
  Json result = WaitCallback(73, 30s);
  ASSERT_TRUE(result.is_object()) << op_->Output();
  EXPECT_EQ(result["recoverySuccess"], false);
  EXPECT_NE(result.value("errorMsg", "").find("leads out of"), std::string::npos) << result;
}

// The -recovery mode: the full backup, then the binlogs of an increment
// (compressed and encrypted) replayed up to a time between two changes.
TEST_F(RecoveryE2E, PointInTimeRecovery) {
  Sql("DELETE FROM shop.t; INSERT INTO shop.t VALUES (1,'a'),(2,'b'),(3,'c')");
  const std::string full = FullBackupArchive("FULLBACKUP_20261215030303");
  // Changes after the backup that the replay must bring back.
  Sql("INSERT INTO shop.t VALUES (4,'d'); UPDATE shop.t SET v='B' WHERE id=2; "
      "DELETE FROM shop.t WHERE id=3");
  const std::string at_end = Rows();
  // The end time: the first second after those changes.
  const time_t changed = time(nullptr);
  while (time(nullptr) == changed) std::this_thread::sleep_for(20ms);
  char end[32];
  const time_t end_t = changed + 1;
  struct tm local {};
  localtime_r(&end_t, &local);
  strftime(end, sizeof end, "%Y-%m-%d %H:%M:%S", &local);
  // Changes at or after the end time, which must not come back.
  Sql("INSERT INTO shop.t VALUES (5,'late'); DELETE FROM shop.t WHERE id=1");

  // The increment: every binlog of the server, gzip'd and encrypted.
  const std::string inc = dir_ + "/made/INCREMENTBACKUP_20261215040404";
  ASSERT_TRUE(velko::utils::MkdirAll(inc, true));
  auto binlogs = velko::utils::ListFiles(Maria("MARIADB_BINLOG_DIR"), "mysql-bin.");
  ASSERT_TRUE(binlogs);
  for (const auto& f : *binlogs) {
    if (f.Name == "mysql-bin.index") continue;
    const std::string qp = inc + "/" + f.Name + ".qp";
    ASSERT_TRUE(velko::utils::Compress(Maria("MARIADB_BINLOG_DIR") + "/" + f.Name, qp));
    ASSERT_TRUE(velko::security::EncryptFile(qp, qp + ".xbcrypt", increment_key_));
    ASSERT_EQ(unlink(qp.c_str()), 0);
  }
  const std::string increment = dir_ + "/INCREMENTBACKUP_20261215040404.tar";
  ASSERT_TRUE(velko::utils::Pack(dir_ + "/made", "INCREMENTBACKUP_20261215040404", increment));

  const std::string work = dir_ + "/work";
  const std::string password = Maria("MARIADB_ROOT_PASSWORD");
  // The password from a private file, the key from the environment: neither
  // stands on a command line at any time, so the watch runs from before the
  // start to the end.
  const std::string password_file = dir_ + "/mode-password";
  ASSERT_TRUE(velko::utils::WriteWholeFile(password_file, password + "\n", 0600));
  auto env = env_;
  env["VELKO_ENCRYPT_KEY"] = increment_key_;
  kit::testing::ProcessWatch watch({password, increment_key_}, "--full-backup-path");
  ChildProcess mode({OPERATOR_BIN, "-recovery", "--full-backup-path", full,
                     "--increment-backup-path", increment, "--target_dir", work,
                     "--end-datetime", end, "--username", Maria("MARIADB_ROOT_USER"),
                     "--password_file", password_file},
                    dir_ + "/mode.err", env);
  ASSERT_TRUE(watch.WaitSeen(1, 20s));
  ASSERT_EQ(mode.Wait(120s), 0) << ReadFile(dir_ + "/mode.err");
  watch.Stop();
  const std::string out = mode.Output() + ReadFile(dir_ + "/mode.err");
  EXPECT_NE(out.find("increment backup recovery done!!!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("backup success!!!"), std::string::npos) << out;
  EXPECT_EQ(Rows(), at_end) << out;
  EXPECT_FALSE(velko::utils::ExistsPath(work)) << "the working folder it made stays";
  EXPECT_EQ(watch.Leaks(), std::vector<std::string>{});
  EXPECT_EQ(out.find(password), std::string::npos);
  EXPECT_EQ(out.find(increment_key_), std::string::npos);
}

// The mode's refusals come before anything is touched.
TEST_F(RecoveryE2E, RecoveryModeRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, "full backup file path is required"},
      {{"--full-backup-path", "/x/FULLBACKUP_1.tar.gz"}, "invalid full backup file path"},
      {{"--full-backup-path", "/x/FULLBACKUP_1.tar", "--increment-backup-path", "/x/I.zip"},
       "invalid increment backup file path"},
  };
  const std::string calls_file = kit::testing::ServiceDir("mariadb-restore") + "/systemctl.calls";
  const std::string calls_before = ReadFile(calls_file);
  for (const auto& c : cases) {
    std::vector<std::string> args = {OPERATOR_BIN, "-recovery", "--target_dir", dir_ + "/refused"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunToEnd(args, dir_, env_);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find(c.line), std::string::npos) << c.line << "\n" << r.out;
  }
  EXPECT_FALSE(velko::utils::ExistsPath(dir_ + "/refused"));
  EXPECT_EQ(ReadFile(calls_file), calls_before);
}

}  // namespace
