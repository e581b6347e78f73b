// BACKUP end to end: the operator as a process beside the test MariaDB (whose
// binlogs lie apart from its data folder: increments ask the server), its
// sidecar played by a fake sidecar in this test (which answers the result
// callbacks and records the alerts), requests delivered with trusk-sim send.
// The hot-backup tool is the real mariadb-backup behind a small wrapper
// (the test server's port; the stand-in decompressor; a switch that makes
// the tool fail). While the runs go on, a watcher reads the command lines of
// this test's own processes from /proc, looking for the password and the
// key.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvix-common/crypto/signature.h"
#include "testing/fake_sidecar.h"
#include "testing/process.h"
#include "testing/process_watch.h"
#include "testing/services.h"
#include "velko-binary-operator/pkg/security/aes.h"
#include "velko-binary-operator/pkg/utils/ceph/ceph_client.h"
#include "velko-binary-operator/pkg/utils/gzip.h"
#include "velko-binary-operator/pkg/utils/hotbackup/tool_secrets.h"
#include "velko-binary-operator/pkg/utils/shell.h"

namespace {

using namespace std::chrono_literals;
using kit::testing::ChildProcess;
using kit::testing::ReadFile;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kSignatureKey = "e2e-signature-k1";
constexpr const char* kKey = "Inc-Key-0123456789abcdef";  // 24 characters
constexpr const char* kResultEvent = "BACKUP_RESULT";
constexpr const char* kAlertEvent = "VELKO_ALERT";

std::string Maria(std::string_view key) { return kit::testing::ServiceValue("mariadb", key); }
std::string S3(std::string_view key) { return kit::testing::ServiceValue("s3", key); }

struct Callback {
  Json body;
  std::chrono::steady_clock::time_point at;
};

class BackupE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/velko-backup-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    watch_ = new kit::testing::ProcessWatch({Maria("MARIADB_ROOT_PASSWORD"), kKey},
                                            "mariadb-backup");
    sidecar_ = new kit::testing::FakeSidecar();
    sidecar_->SetEventResponder(kResultEvent, [](const kit::testing::ReceivedFrame& f) {
      Json body = Json::parse(f.message ? f.message->Body : "", nullptr, false);
      const std::int64_t id = body.is_object() ? body.value("backupId", std::int64_t{0}) : 0;
      int attempt;
      {
        std::lock_guard lock(mu_);
        callbacks_[id].push_back({body, std::chrono::steady_clock::now()});
        attempt = static_cast<int>(callbacks_[id].size());
        cv_.notify_all();
      }
      // 904 is refused four times, 905 always.
      const bool refuse = (id == 904 && attempt <= 4) || id == 905;
      auto reply = kit::NewMessage();
      reply->Body = refuse ? R"({"errorCode":"SY99999999","errorMsg":"receiver busy","response":null})"
                           : R"({"errorCode":"0","errorMsg":"","response":null})";
      return kit::testing::Step::Reply(reply);
    });
    ASSERT_TRUE(sidecar_->Start());

    // The tool: the real one on the test server's port, the stand-in for
    // decompressing, or a failure while the switch file exists. While
    // list-fds exists it first lists the descriptors it was given (as the
    // descriptors of an ls it starts, which adds one of its own); while
    // tool-holds exists it writes its process ID and runs until the file
    // goes (or the folder with it), as a long backup does.
    tool_ = dir_ + "/hotbackup-tool";
    ASSERT_TRUE(kit::testing::WriteFile(
        tool_, "#!/bin/bash\n"
               "[ -e " + dir_ + "/list-fds ] && ls /proc/self/fd >" + dir_ + "/fds.$$\n"
               "if [ -e " + dir_ + "/tool-holds ]; then\n  echo $$ >" + dir_ + "/tool.pid\n"
               "  while [ -e " + dir_ + "/tool-holds ]; do sleep 0.1; done; exit 1\nfi\n"
               "for a in \"$@\"; do [ \"$a\" = --decompress ] && exec " +
               std::string(VELKO_HOTBACKUP_SIM) + " \"$@\"; done\n"
               "if [ -e " + dir_ + "/tool-fails ]; then\n"
               "  echo '[00] error: the stand-in tool refuses' >&2; exit 1\nfi\n"
               "exec mariadb-backup \"$@\" --port=" + Maria("MARIADB_PORT") + "\n"));
    ASSERT_EQ(::chmod(tool_.c_str(), 0700), 0);

    callback_port_ = kit::testing::FreePort();
    ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/role.toml", "role = \"master\"\n"));
    std::ostringstream toml;
    toml << "cluster_id = \"c1\"\ncluster_type = \"single\"\nlocal_ip = \"127.0.0.1\"\n"
         << "role_file_path = \"" << dir_ << "/role.toml\"\nself_healing = false\n"
         << "[remote]\nserver_addr = \"" << sidecar_->base_url() << "\"\nport = " << callback_port_
         << "\nsignature_key = \"" << kSignatureKey << "\"\n"
         << "[orvix]\nbackup_callback_topic_id = \"" << kResultEvent
         << "\"\nbackup_callback_topic_type = \"TRN\"\n"
         << "[ops]\nalert_topic_id = \"" << kAlertEvent << "\"\nalert_topic_type = \"ALT\"\n"
         << "[mysql]\nhost = \"127.0.0.1:" << Maria("MARIADB_PORT") << "\"\nusername = \""
         << Maria("MARIADB_ROOT_USER") << "\"\npassword = \"" << Maria("MARIADB_ROOT_PASSWORD")
         << "\"\nmax_idle_conns = 2\nmax_open_conns = 8\ndata_dir = \"" << Maria("MARIADB_DATADIR")
         << "\"\nbackup_tmppath = \"" << dir_ << "/base\"\n"
         << "[schedule]\nmetric = 60\nmember_status_check = 60\n"
         << "[log]\nlog_file_rootpath = \"" << dir_ << "/log\"\nlog_file = \"operator.log\"\n"
         << "log_level = \"debug\"\nconsole = true\n";
    ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/app.toml", toml.str()));
    ASSERT_TRUE(StartOperator());
  }
  // The operator on the suite's configuration, as op_; false when it did
  // not report its start.
  // Its temporary files go to the suite's folder: a test that kills it
  // leaves the folders that hand secrets to its tools there.
  static bool StartOperator() {
    std::error_code ec;
    fs::create_directories(dir_ + "/tmp", ec);
    op_ = new ChildProcess(
        {OPERATOR_BIN, "-c", dir_ + "/app.toml", "--encrypt_config=false", "-hot_refresh=false"},
        dir_ + "/op.err",
        {{"INSTANCE_ID", "e2e"}, {"VELKO_HOTBACKUP_TOOL", tool_}, {"TMPDIR", dir_ + "/tmp"}});
    const bool started = !op_->WaitLine("Operator start success!!!", 60s).empty();
    EXPECT_TRUE(started) << op_->Output() << ReadFile(dir_ + "/op.err");
    return started;
  }
  static void TearDownTestSuite() {
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0 && op_ != nullptr) {
      std::fprintf(stderr, "operator output:\n%s\n", op_->Output().c_str());
    }
    delete op_;
    delete sidecar_;
    delete watch_;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // After every test: neither the password nor the key in any log line of
  // the operator, nor on any process's command line seen so far.
  void TearDown() override {
    const std::string logs =
        op_->Output() + ReadFile(dir_ + "/op.err") + ReadFile(dir_ + "/log/operator.log");
    for (const std::string& secret : {Maria("MARIADB_ROOT_PASSWORD"), std::string(kKey)}) {
      EXPECT_EQ(logs.find(secret), std::string::npos);
    }
    EXPECT_EQ(watch_->Leaks(), std::vector<std::string>{});
  }

  // Sends BACKUP; the reply's errorCode.
  static std::string Backup(const Json& body) {
    const std::string time = "1765765765000";
    // The body holds the key: it goes through a file, so that the watcher
    // finds no secret on this test's own command lines either.
    static std::atomic<int> sent{0};
    const std::string body_file = dir_ + "/body-" + std::to_string(++sent) + ".json";
    EXPECT_TRUE(kit::testing::WriteFile(body_file, body.dump()));
    std::vector<std::string> args{
        TRUSK_SIM_BIN, "send", "--to", "127.0.0.1:" + std::to_string(callback_port_), "--event",
        "BACKUP", "--timeout-ms", "20000", "--body-file", body_file};
    for (const std::string& p :
         {std::string("operateType=Api"), std::string("action=BACKUP"),
          std::string("executorChoiceType=ip"), std::string("executorIp=127.0.0.1"),
          std::string("traceId=e2e-backup"), "requestTime=" + time,
          "signature=" + orvix::crypto::SignatureByBytes(kSignatureKey, "", time)}) {
      args.push_back("--prop");
      args.push_back(p);
    }
    auto r = kit::testing::RunToEnd(args, dir_);
    // Error replies carry the code as a property; success the envelope.
    for (std::istringstream in(r.out); !in.eof();) {
      std::string line;
      std::getline(in, line);
      if (line.starts_with("errorCode=")) return line.substr(10);
    }
    auto at = r.out.find("\"errorCode\": \"");
    return at == std::string::npos ? r.out + r.err : r.out.substr(at + 14, r.out.find('"', at + 14) - at - 14);
  }

  // Waits for `n` callbacks of backup `id`.
  static std::vector<Callback> Callbacks(std::int64_t id, std::size_t n = 1,
                                         std::chrono::seconds timeout = 90s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return callbacks_[id].size() >= n; });
    return callbacks_[id];
  }

  static std::string Sql(const std::string& sql) {
    auto secrets = velko::utils::ToolSecrets::Make();
    auto option = secrets->DefaultsExtraFile(Maria("MARIADB_ROOT_PASSWORD"));
    auto out = velko::utils::RunBash("mariadb " + *option + " --host=127.0.0.1 --port=" +
                                     Maria("MARIADB_PORT") + " --user=" +
                                     velko::utils::ShellQuote(Maria("MARIADB_ROOT_USER")) +
                                     " -N -B -e " + velko::utils::ShellQuote(sql));
    EXPECT_TRUE(out) << sql << ": " << (out ? "" : out.error().Text());
    return out ? *out : "";
  }

  // "<type><name>" of each entry as tar lists them.
  static std::vector<std::string> Entries(const std::string& archive) {
    auto out = velko::utils::RunBash("tar -tvf " + velko::utils::ShellQuote(archive));
    EXPECT_TRUE(out);
    std::vector<std::string> entries;
    std::istringstream in(out ? *out : "");
    for (std::string line; std::getline(in, line);) {
      // tar shows a folder's name with a "/" of its own.
      std::string name = line.substr(line.rfind(' ') + 1);
      if (line[0] == 'd' && name.ends_with("/")) name.pop_back();
      entries.push_back(line.substr(0, 1) + name);
    }
    return entries;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  static bool Has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
  static std::string Extract(const std::string& archive, const std::string& into) {
    fs::create_directories(into);
    EXPECT_TRUE(velko::utils::RunBash("tar -xf " + velko::utils::ShellQuote(archive) + " -C " +
                                      velko::utils::ShellQuote(into)));
    return into;
  }
  static std::vector<std::string> Alerts() {
    std::vector<std::string> out;
    for (const auto& m : sidecar_->Published(kAlertEvent)) out.push_back(m->Body);
    return out;
  }

  static std::string dir_;
  static std::string tool_;
  static int callback_port_;
  static ChildProcess* op_;
  static kit::testing::FakeSidecar* sidecar_;
  static kit::testing::ProcessWatch* watch_;
  static std::mutex mu_;
  static std::condition_variable cv_;
  static std::map<std::int64_t, std::vector<Callback>> callbacks_;
};

std::string BackupE2E::dir_;
std::string BackupE2E::tool_;
int BackupE2E::callback_port_ = 0;
ChildProcess* BackupE2E::op_ = nullptr;
kit::testing::FakeSidecar* BackupE2E::sidecar_ = nullptr;
kit::testing::ProcessWatch* BackupE2E::watch_ = nullptr;
std::mutex BackupE2E::mu_;
std::condition_variable BackupE2E::cv_;
std::map<std::int64_t, std::vector<Callback>> BackupE2E::callbacks_;

TEST_F(BackupE2E, RefusedRequests) {
  EXPECT_EQ(Backup({{"backupId", 1}, {"backupType", "full"}, {"storageType", 2}}), "700013");
  EXPECT_EQ(Backup({{"backupId", 2}, {"backupType", "increment"}, {"storageType", 0},
                    {"storageLocalDevice", {{"path", "/x"}}}, {"isEncrypt", true},
                    {"encryptKey", "nine char"}}),
            "700020");
}

TEST_F(BackupE2E, ToolFailureAndStoreRefusal) {
  ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/tool-fails", ""));
  ASSERT_EQ(Backup({{"backupId", 801}, {"backupType", "full"}, {"storageType", 0},
                    {"storageLocalDevice", {{"path", dir_ + "/local"}}}}),
            "0");
  auto failed = Callbacks(801);
  fs::remove(dir_ + "/tool-fails");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].body["backupSuccess"], false);
  EXPECT_EQ(failed[0].body["errorMsg"], "execute full backup failed, unknown error");
  EXPECT_EQ(failed[0].body["backupFileSize"], 0);

  // The store has no such bucket.
  ASSERT_EQ(Backup({{"backupId", 802}, {"backupType", "increment"},
                    {"lastPositionBinlogName", "mysql-bin.000001"}, {"storageType", 1},
                    {"storageCeph", {{"url", S3("S3_HOST")}, {"region", S3("S3_REGION")},
                                     {"bucket", "no-such-bucket"}, {"accessKey", S3("S3_ACCESS_KEY")},
                                     {"secretKey", S3("S3_SECRET_KEY")}}}}),
            "0");
  auto refused = Callbacks(802);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].body["backupSuccess"], false);
  EXPECT_NE(refused[0].body["errorMsg"], "");
  // The store's refusal, after the binlogs were read and packed: they were
  // never stored, so no position, path or size.
  EXPECT_NE(refused[0].body["errorMsg"].get<std::string>().find("NoSuchBucket"), std::string::npos)
      << refused[0].body.dump();
  for (const char* field : {"positionBinlogName", "positionGtid", "path"}) {
    EXPECT_EQ(refused[0].body[field], "") << field;
  }
  EXPECT_EQ(refused[0].body["backupFileSize"], 0);

  // One alert per failed run, its message the run's errorMsg.
  ASSERT_TRUE(sidecar_->WaitForFrames(kit::testing::Endpoint::kPublish, 2, 10s));
  std::vector<std::string> msgs;
  for (const auto& a : Alerts()) {
    Json j = Json::parse(a, nullptr, false);
    EXPECT_EQ(j["name"], "backup failed");
    msgs.push_back(j["msg"]);
  }
  EXPECT_TRUE(Has(msgs, "execute full backup failed, unknown error"));
  EXPECT_TRUE(Has(msgs, refused[0].body["errorMsg"].get<std::string>()));
  EXPECT_TRUE(fs::is_empty(dir_ + "/base"));
}

TEST_F(BackupE2E, FullBackupsAndAnIncrement) {
  // The table is made anew: a repeated run finds the rows of the last one.
  Sql("CREATE DATABASE IF NOT EXISTS velko_bk; DROP TABLE IF EXISTS velko_bk.t; "
      "CREATE TABLE velko_bk.t (id INT PRIMARY KEY, v VARCHAR(64)); "
      "INSERT INTO velko_bk.t VALUES (1,'one'),(2,'two'),(3,'three'); FLUSH BINARY LOGS");
  // Two full backups at once: to a local folder, and compressed to the store.
  ASSERT_EQ(Backup({{"backupId", 811}, {"backupType", "full"}, {"storageType", 0},
                    {"storageLocalDevice", {{"path", dir_ + "/local/full"}}}}),
            "0");
  ASSERT_EQ(Backup({{"backupId", 812}, {"backupType", "full"}, {"storageType", 1},
                    {"isCompress", true},
                    {"storageCeph", {{"url", S3("S3_HOST")}, {"region", S3("S3_REGION")},
                                     {"bucket", S3("S3_BUCKET")}, {"accessKey", S3("S3_ACCESS_KEY")},
                                     {"secretKey", S3("S3_SECRET_KEY")}}}}),
            "0");
  const Json local = Callbacks(811).at(0).body;
  const Json stored = Callbacks(812).at(0).body;
  ASSERT_EQ(local["backupSuccess"], true) << local.dump();
  ASSERT_EQ(stored["backupSuccess"], true) << stored.dump();

  // The local archive: its top folder, then the tool's files.
  const std::string path = local["path"];
  ASSERT_EQ(fs::path(path).parent_path(), dir_ + "/local/full");
  EXPECT_EQ(local["backupFileSize"], fs::file_size(path));
  const std::string folder = fs::path(path).stem();
  EXPECT_TRUE(folder.starts_with("FULLBACKUP_")) << folder;
  // The copy, the folders the run made for it and the work folder are the
  // operator's only.
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir_ + "/local/full"), 0700u);
  EXPECT_EQ(Mode(dir_ + "/local"), 0700u);
  EXPECT_EQ(Mode(dir_ + "/base"), 0700u);
  const auto entries = Entries(path);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0], "d" + folder);
  EXPECT_TRUE(Has(entries, "-" + folder + "/xtrabackup_info"));
  EXPECT_TRUE(Has(entries, "d" + folder + "/velko_bk"));
  const std::string out = Extract(path, dir_ + "/x811");
  const std::string info = ReadFile(out + "/" + folder + "/xtrabackup_info");
  EXPECT_NE(info.find("binlog_pos = filename '" + local["positionBinlogName"].get<std::string>() + "'"),
            std::string::npos) << info;
  EXPECT_NE(local["positionGtid"], "");
  EXPECT_NE(info.find("tool_command = "), std::string::npos);
  EXPECT_EQ(info.find(Maria("MARIADB_ROOT_PASSWORD")), std::string::npos) << info;

  // The stored archive, fetched back: compressed files.
  const std::string key = stored["path"];
  EXPECT_TRUE(key.starts_with("FULLBACKUP_") && key.ends_with(".tar")) << key;
  EXPECT_NE(key, fs::path(path).filename().string());
  auto s3 = velko::utils::NewCephClient(S3("S3_HOST"), S3("S3_REGION"), S3("S3_SECRET_KEY"),
                                        S3("S3_ACCESS_KEY"));
  ASSERT_TRUE(s3.DownloadTo(S3("S3_BUCKET"), key, dir_ + "/fetched"));
  const std::string fetched = dir_ + "/fetched/" + key;
  EXPECT_EQ(stored["backupFileSize"], fs::file_size(fetched));
  const std::string sfolder = fs::path(key).stem();
  const auto sentries = Entries(fetched);
  EXPECT_EQ(sentries.at(0), "d" + sfolder);
  EXPECT_TRUE(Has(sentries, "-" + sfolder + "/xtrabackup_info.qp"));
  EXPECT_FALSE(Has(sentries, "-" + sfolder + "/xtrabackup_info"));

  // Changes after the full backup, then an increment from its binlog on,
  // compressed and encrypted.
  Sql("DELETE FROM velko_bk.t WHERE id = 2; INSERT INTO velko_bk.t VALUES (4,'four'); "
      "FLUSH BINARY LOGS; INSERT INTO velko_bk.t VALUES (5,'five')");
  const std::string from = local["positionBinlogName"];
  const std::string binlog_dir = Maria("MARIADB_BINLOG_DIR");
  std::vector<std::string> binlogs_before;
  for (const auto& e : fs::directory_iterator(binlog_dir)) {
    const std::string n = e.path().filename();
    if (n != "mysql-bin.index" && n >= from) binlogs_before.push_back(n);
  }
  ASSERT_GE(binlogs_before.size(), 2u);
  ASSERT_EQ(Backup({{"backupId", 813}, {"backupType", "increment"},
                    {"lastPositionBinlogName", from}, {"storageType", 0},
                    {"storageLocalDevice", {{"path", dir_ + "/local/inc"}}},
                    {"isCompress", true}, {"isEncrypt", true}, {"encryptKey", kKey}}),
            "0");
  const Json inc = Callbacks(813).at(0).body;
  ASSERT_EQ(inc["backupSuccess"], true) << inc.dump();
  EXPECT_EQ(inc["positionGtid"], "");
  const std::string ifolder = fs::path(inc["path"].get<std::string>()).stem();
  const auto ientries = Entries(inc["path"]);
  ASSERT_GE(ientries.size(), 3u);
  EXPECT_EQ(ientries[0], "d" + ifolder);
  // Every binlog from the full backup's on (others may have begun since).
  for (const auto& n : binlogs_before) {
    EXPECT_TRUE(Has(ientries, "-" + ifolder + "/" + n + ".qp.xbcrypt")) << n;
  }
  EXPECT_EQ(ientries[1], "-" + ifolder + "/" + from + ".qp.xbcrypt");
  EXPECT_EQ(ientries.back(),
            "-" + ifolder + "/" + inc["positionBinlogName"].get<std::string>() + ".qp.xbcrypt");
  // The first binlog taken is closed: it comes back byte for byte.
  const std::string iout = Extract(inc["path"], dir_ + "/x813");
  const std::string file = iout + "/" + ifolder + "/" + from + ".qp.xbcrypt";
  ASSERT_TRUE(velko::security::DecryptFile(file, file + ".qp", kKey));
  ASSERT_TRUE(velko::utils::Decompress(file + ".qp", file + ".raw"));
  EXPECT_EQ(ReadFile(file + ".raw"), ReadFile(binlog_dir + "/" + from));

  EXPECT_TRUE(fs::is_empty(dir_ + "/base"));
  // The tool ran while the watcher looked, and its command line was logged
  // (without secrets: see TearDown).
  EXPECT_GT(watch_->Seen(), 0u);
  EXPECT_NE(op_->Output().find("execute full backup, cmd: "), std::string::npos);
}

// A copy into the work folder would be the archive itself, or lie among
// the files that every run removes: it is refused before the run makes
// anything, and nothing there is lost.
TEST_F(BackupE2E, AStoragePathInTheWorkFolderIsRefused) {
  const std::string base = dir_ + "/base";
  fs::create_directories(base);
  ASSERT_TRUE(kit::testing::WriteFile(base + "/keep.me", "kept"));
  fs::create_directory_symlink(base, dir_ + "/base-link");
  const std::vector<std::string> paths = {base, base + "/", dir_ + "/base-link",
                                          dir_ + "/base-link/sub"};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ASSERT_EQ(Backup({{"backupId", 840 + i},
                      {"backupType", "increment"},
                      {"lastPositionBinlogName", "mysql-bin.000001"},
                      {"storageType", 0},
                      {"storageLocalDevice", {{"path", paths[i]}}}}),
              "0");
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const Json r = Callbacks(840 + i).at(0).body;
    EXPECT_EQ(r["backupSuccess"], false) << paths[i];
    EXPECT_EQ(r["errorMsg"], "the storage path " + paths[i] + " lies in the backup work folder " +
                                 base + ", whose files every run removes");
    EXPECT_EQ(r["backupFileSize"], 0);
    EXPECT_EQ(r["path"], "");
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(base)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"keep.me"});
  EXPECT_EQ(ReadFile(base + "/keep.me"), "kept");
  fs::remove(base + "/keep.me");
  fs::remove(dir_ + "/base-link");
}

TEST_F(BackupE2E, CallbackTries) {
  // Cheap runs (they start past every binlog of the server and fail at
  // once); their callbacks are refused.
  for (int id : {904, 905}) {
    ASSERT_EQ(Backup({{"backupId", id}, {"backupType", "increment"},
                      {"lastPositionBinlogName", "mysql-bin.999999"}, {"storageType", 0},
                      {"storageLocalDevice", {{"path", dir_ + "/tries"}}}}),
              "0");
  }
  const auto delivered = Callbacks(904, 5);
  ASSERT_EQ(delivered.size(), 5u);
  for (std::size_t i = 1; i < delivered.size(); ++i) {
    EXPECT_GE(delivered[i].at - delivered[i - 1].at, 4900ms) << i;
  }
  ASSERT_FALSE(op_->WaitLine("callback backup to orvix more than 3 times", 40s).empty());
  const auto given_up = Callbacks(905, 5);
  EXPECT_EQ(given_up.size(), 5u);
  EXPECT_EQ(given_up[0].body["backupSuccess"], false);
  EXPECT_TRUE(given_up[0].body["errorMsg"].get<std::string>().starts_with(
      "binlog mysql-bin.999999 is missing from " + Maria("MARIADB_BINLOG_DIR") + ", whose newest"))
      << given_up[0].body.dump();
  EXPECT_EQ(Callbacks(904, 6, 0s).size(), 5u);
}

// While a run goes on the operator holds its listeners, MySQL sessions and
// files; the tool gets none of them.
TEST_F(BackupE2E, TheToolGetsOnlyTheStandardDescriptors) {
  ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/list-fds", ""));
  ASSERT_EQ(Backup({{"backupId", 821}, {"backupType", "full"}, {"storageType", 0},
                    {"storageLocalDevice", {{"path", dir_ + "/local/fds"}}}}),
            "0");
  const Json done = Callbacks(821).at(0).body;
  fs::remove(dir_ + "/list-fds");
  EXPECT_EQ(done["backupSuccess"], true) << done.dump();
  std::size_t lists = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (!e.path().filename().string().starts_with("fds.")) continue;
    ++lists;
    // 0, 1 and 2, and the one ls opens for the folder it reads.
    EXPECT_EQ(ReadFile(e.path()), "0\n1\n2\n3\n") << e.path();
  }
  EXPECT_GT(lists, 0u);
}

// A tool still running when the operator is killed keeps nothing of it: the
// operator started again gets its port.
TEST_F(BackupE2E, AnOperatorStartedAgainWhileItsToolRunsServes) {
  ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/tool-holds", ""));
  ASSERT_EQ(Backup({{"backupId", 822}, {"backupType", "full"}, {"storageType", 0},
                    {"storageLocalDevice", {{"path", dir_ + "/local/held"}}}}),
            "0");
  pid_t tool = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       tool <= 0 && std::chrono::steady_clock::now() < deadline;) {
    tool = std::atoi(ReadFile(dir_ + "/tool.pid").c_str());
    if (tool <= 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(tool, 0) << "the tool did not start";
  EXPECT_EQ(op_->Stop(SIGKILL), 128 + SIGKILL);
  const bool tool_runs = ::kill(tool, 0) == 0;
  delete op_;
  const bool started = StartOperator();
  fs::remove(dir_ + "/tool-holds");  // the tool ends
  ASSERT_TRUE(tool_runs) << "the tool ended with the operator";
  ASSERT_TRUE(started);
  // The port is the new operator's: a request gets its answer.
  EXPECT_EQ(Backup({{"backupId", 1}, {"backupType", "full"}, {"storageType", 2}}), "700013");
}

}  // namespace
