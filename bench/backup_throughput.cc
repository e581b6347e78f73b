// Driver: a full backup through the database operator beside the same work
// done by hand, on one database of about 1 GiB, in one run.
//
//   backup_throughput <mariadb service dir> <s3 service dir> <operator> <trusk-sim>
//                     [--size-mib N]
//
// The database is filled first (bulk INSERT ... SELECT doubling, binary log
// off for the session). Then, in this order:
//   by hand   the hot-backup tool (mariadb-backup) into a folder, tar -cf of
//             the folder, curl --upload-file of the archive to s3rver (one
//             signed PUT, its payload hash by sha256sum first);
//   operator  the program as a process, its sidecar a fake one in this
//             driver: BACKUP (full, storageType 1) sent with trusk-sim send,
//             timed until the result callback arrives;
//   by hand   once more; the faster of the two by-hand runs is the baseline.
// Throughput is the size of the database's files over the time; the last
// line gives the operator's share of the by-hand throughput (target 0.80).
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "testing/services.h"
#include "kit/common/error.h"
#include "orvix-common/crypto/signature.h"
#include "testing/fake_sidecar.h"
#include "testing/process.h"
#include "velko-binary-operator/pkg/utils/hotbackup/tool_secrets.h"
#include "velko-binary-operator/pkg/utils/shell.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velko::utils::RunBash;
using velko::utils::ShellQuote;

// The same key goes into app.toml as signature_key and signs the requestTime of the BACKUP send,
// so the operator's signature check can match.
constexpr const char* kSigningKey = "bench-signing-16";

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "backup_throughput: %s\n", what.c_str());
  std::exit(1);
}

// Keys and values of each service's env file, filled at the start of main and read by Sql and
// ByHand.
std::map<std::string, std::string> db, s3;

std::string Sql(const std::string& sql) {
  // std::exit does not destroy automatic objects, so the secrets object lives in the inner block
  // and is gone before the check below can call Die.
  kit::Result<std::string> out = kit::Fail(kit::Error("no password file"));
  {
    // The password file goes before any exit.
    auto secrets = velko::utils::ToolSecrets::Make();
    auto option = secrets ? secrets->DefaultsExtraFile(db["MARIADB_ROOT_PASSWORD"])
                          : kit::Result<std::string>(kit::Fail(secrets.error()));
    if (option) {
      // Each call runs a new mariadb client, so session settings such as sql_log_bin last for that
      // one statement string only; -N drops column names and -B gives bare tab-separated rows.
      out = RunBash("mariadb " + *option + " --host=127.0.0.1 --port=" + db["MARIADB_PORT"] +
                    " --user=" + ShellQuote(db["MARIADB_ROOT_USER"]) + " -N -B -e " +
                      ShellQuote(sql));
    } else {
      out = kit::Fail(option.error());
    }
  }
  if (!out) Die(sql + ": " + out.error().Text());
  return *out;
}

// The tool, the archive and the upload, as a person would run them.
double ByHand(const std::string& work, int n) {
  const std::string target = work + "/hand" + std::to_string(n);
  fs::remove_all(target);
  fs::remove(target + ".tar");
  std::optional<velko::utils::ToolSecrets> secrets;
  if (auto made = velko::utils::ToolSecrets::Make()) secrets.emplace(std::move(*made));
  if (!secrets) Die("no folder for the password file");
  auto option = secrets->DefaultsExtraFile(db["MARIADB_ROOT_PASSWORD"]);
  if (!option) Die(option.error().Text());
  // Timing starts after the password file exists, so writing it is not counted.
  const auto start = std::chrono::steady_clock::now();
  auto tool = RunBash("mariadb-backup " + *option + " --backup --host=127.0.0.1 --port=" +
                      db["MARIADB_PORT"] + " --user=" + ShellQuote(db["MARIADB_ROOT_USER"]) +
                      " --target-dir=" + ShellQuote(target) + " 2>" + ShellQuote(target + ".log"));
  // The password file is dropped as soon as the tool returns, before its result is checked.
  secrets.reset();
  if (!tool) Die("mariadb-backup: " + tool.error().Text());
  const auto tool_end = std::chrono::steady_clock::now();
  // With -C and a relative name, the archive's entries start at handN instead of the full path.
  auto tar = RunBash("tar -cf " + ShellQuote(target + ".tar") + " -C " + ShellQuote(work) + " " +
                     ShellQuote("hand" + std::to_string(n)));
  if (!tar) Die("tar: " + tar.error().Text());
  const auto tar_end = std::chrono::steady_clock::now();
  const std::string q = ShellQuote(target + ".tar");
  // The SHA-256 is computed inside the timed step and sent as x-amz-content-sha256, which SigV4
  // signs; cut keeps the 64 hex digits without the file name, -f turns an HTTP error into a
  // failing exit, and the empty Expect header stops curl waiting for 100 Continue.
  auto curl = RunBash(
      "h=$(sha256sum " + q + " | cut -c1-64) && curl -sS -f -o /dev/null --aws-sigv4 " +
      ShellQuote("aws:amz:" + s3["S3_REGION"] + ":s3") + " -u " +
      ShellQuote(s3["S3_ACCESS_KEY"] + ":" + s3["S3_SECRET_KEY"]) +
      " -H \"x-amz-content-sha256: $h\" -H 'Expect:' --upload-file " + q + " " +
      ShellQuote("http://" + s3["S3_HOST"] + "/" + s3["S3_BUCKET"] + "/hand" + std::to_string(n)));
  if (!curl) Die("curl: " + curl.error().Text());
  const auto end = std::chrono::steady_clock::now();
  std::printf("  by hand %d: tool %.2f s, tar %.2f s, curl %.2f s\n", n, Seconds(tool_end - start),
              Seconds(tar_end - tool_end), Seconds(end - tar_end));
  fs::remove_all(target);
  fs::remove(target + ".tar");
  return Seconds(end - start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <mariadb dir> <s3 dir> <operator> <trusk-sim> [--size-mib N]\n",
                 argv[0]);
    return 2;
  }
  db = kit::testing::ReadServiceEnv(std::string(argv[1]) + "/env");
  s3 = kit::testing::ReadServiceEnv(std::string(argv[2]) + "/env");
  const std::string op_bin = argv[3], sim_bin = argv[4];
  std::uint64_t size_mib = 1024;
  // The size is read only when exactly two extra arguments are given; a value that is not a number
  // gives 0, and then the doubling loop adds no rows.
  if (argc == 7 && std::string(argv[5]) == "--size-mib") size_mib = std::strtoull(argv[6], nullptr, 10);
  char tmpl[] = "/tmp/velko-backup-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  const std::string work = tmpl;

  // About 300 bytes of table file a row.
  const auto fill_start = std::chrono::steady_clock::now();
  // Seeds the table with up to 256 rows; each pad is 32 hex digits of MD5 repeated 8 times, 256
  // characters, cut to the column's 255.
  Sql("SET SESSION sql_log_bin=0; DROP DATABASE IF EXISTS velko_bench; CREATE DATABASE velko_bench;"
      "CREATE TABLE velko_bench.t (id BIGINT AUTO_INCREMENT PRIMARY KEY, pad CHAR(255) NOT NULL);"
      "INSERT INTO velko_bench.t (pad) SELECT LEFT(REPEAT(MD5(RAND()), 8), 255) FROM "
      "(SELECT 1 FROM information_schema.COLLATIONS LIMIT 256) a");
  const std::uint64_t rows_wanted = size_mib * 1024 * 1024 / 300;
  // rows tracks the row count and each statement copies at most that many, so the table doubles
  // until the last step tops it up to exactly rows_wanted. For 1024 MiB, rows_wanted is 3579139:
  // 13 doublings reach 2097152, and a 14th statement adds 1481987. sql_log_bin is set again
  // because every call is a new session.
  for (std::uint64_t rows = 256; rows < rows_wanted; rows *= 2) {
    Sql("SET SESSION sql_log_bin=0; INSERT INTO velko_bench.t (pad) SELECT LEFT(REPEAT(MD5(RAND()), 8), 255) "
        "FROM velko_bench.t LIMIT " + std::to_string(std::min(rows, rows_wanted - rows)));
  }
  std::uint64_t bytes = 0;
  // Every regular file under the data folder counts, so the figure is the files' size on disk
  // after filling, not the rows' payload.
  for (const auto& e : fs::recursive_directory_iterator(db["MARIADB_DATADIR"])) {
    if (e.is_regular_file()) bytes += e.file_size();
  }
  const double mib = static_cast<double>(bytes) / (1024 * 1024);
  std::printf("database files: %.0f MiB (filled in %.1f s)\n", mib,
              Seconds(std::chrono::steady_clock::now() - fill_start));

  const double hand1 = ByHand(work, 1);

  // The operator, its callback answered by the fake sidecar.
  std::mutex mu;
  std::condition_variable cv;
  std::string result;
  kit::testing::FakeSidecar sidecar;
  // Stores the callback's body under the lock, then wakes the main thread. A frame without a
  // message stores "?", which still ends the wait and then fails the backupSuccess check. The
  // reply is a success envelope.
  sidecar.SetEventResponder("BACKUP_RESULT", [&](const kit::testing::ReceivedFrame& f) {
    {
      std::lock_guard lock(mu);
      result = f.message ? f.message->Body : "?";
    }
    cv.notify_all();
    auto reply = kit::NewMessage();
    reply->Body = R"({"errorCode":"0","errorMsg":"","response":null})";
    return kit::testing::Step::Reply(reply);
  });
  if (!sidecar.Start()) Die("sidecar");
  const std::string tool = work + "/tool";
  // A wrapper handed to the operator through VELKO_HOTBACKUP_TOOL. It execs mariadb-backup with
  // the operator's arguments plus this database's --port, and chmod 0700 makes it runnable.
  std::ofstream(tool) << "#!/bin/bash\nexec mariadb-backup \"$@\" --port=" << db["MARIADB_PORT"]
                      << "\n";
  ::chmod(tool.c_str(), 0700);
  const int port = kit::testing::FreePort();
  std::ofstream(work + "/role.toml") << "role = \"master\"\n";
  // server_addr points the operator at the fake sidecar, backup_callback_topic_id matches the
  // responder's BACKUP_RESULT, and the log path is the operator.log read for startup and for the
  // step list.
  std::ofstream(work + "/app.toml")
      << "cluster_id = \"c1\"\ncluster_type = \"single\"\nlocal_ip = \"127.0.0.1\"\n"
      << "role_file_path = \"" << work << "/role.toml\"\nself_healing = false\n"
      << "[remote]\nserver_addr = \"" << sidecar.base_url() << "\"\nport = " << port
      << "\nsignature_key = \"" << kSigningKey << "\"\n"
      << "[orvix]\nbackup_callback_topic_id = \"BACKUP_RESULT\"\nbackup_callback_topic_type = \"TRN\"\n"
      << "[mysql]\nhost = \"127.0.0.1:" << db["MARIADB_PORT"] << "\"\nusername = \""
      << db["MARIADB_ROOT_USER"] << "\"\npassword = \"" << db["MARIADB_ROOT_PASSWORD"]
      << "\"\nmax_idle_conns = 2\nmax_open_conns = 4\ndata_dir = \"" << db["MARIADB_BINLOG_DIR"]
      << "\"\nbackup_tmppath = \"" << work << "/base\"\n"
      << "[schedule]\nmetric = 60\nmember_status_check = 60\n"
      << "[log]\nlog_file_rootpath = \"" << work << "/log\"\nlog_file = \"operator.log\"\n"
      << "log_level = \"info\"\nconsole = false\n";
  double op_s = 0;
  {
    // The operator process object lives only inside this block. The block ends before the log is
    // read for the steps and before the second by-hand run.
    kit::testing::ChildProcess op({op_bin, "-c", work + "/app.toml", "--encrypt_config=false",
                                   "-hot_refresh=false"},
                                  work + "/op.err", {{"VELKO_HOTBACKUP_TOOL", tool}});
    const auto up_deadline = std::chrono::steady_clock::now() + 60s;
    // Polls the log every 50 ms for the startup line, giving up after 60 s.
    while (kit::testing::ReadFile(work + "/log/operator.log").find("Operator start success!!!") ==
           std::string::npos) {
      if (std::chrono::steady_clock::now() > up_deadline) Die("operator did not start");
      std::this_thread::sleep_for(50ms);
    }
    const std::string body =
        "{\"backupId\":1,\"backupType\":\"full\",\"storageType\":1,\"storageCeph\":{\"url\":\"" +
        s3["S3_HOST"] + "\",\"region\":\"" + s3["S3_REGION"] + "\",\"bucket\":\"" +
        s3["S3_BUCKET"] + "\",\"accessKey\":\"" + s3["S3_ACCESS_KEY"] + "\",\"secretKey\":\"" +
        s3["S3_SECRET_KEY"] + "\"}}";
    // The same requestTime string is sent as a property and signed with the key, so the two must
    // stay equal.
    const std::string time = "1765765765000";
    // The clock starts before trusk-sim runs, so the send's own process time is in the operator's
    // figure.
    const auto start = std::chrono::steady_clock::now();
    auto sent = kit::testing::RunToEnd(
        {sim_bin, "send", "--to", "127.0.0.1:" + std::to_string(port), "--event", "BACKUP",
         "--body", body, "--prop", "operateType=Api", "--prop", "action=BACKUP", "--prop",
         "executorChoiceType=ip", "--prop", "executorIp=127.0.0.1", "--prop", "traceId=bench",
         "--prop", "requestTime=" + time, "--prop",
         "signature=" + orvix::crypto::SignatureByBytes(kSigningKey, "", time)},
        work);
    if (sent.status != 0) Die("send: " + sent.out + sent.err);
    std::unique_lock lock(mu);
    // The predicate covers a callback that came before the wait began, since result is then
    // already non-empty, and it covers spurious wakeups; the wait gives up after 600 s.
    if (!cv.wait_for(lock, 600s, [&] { return !result.empty(); })) Die("no callback");
    op_s = Seconds(std::chrono::steady_clock::now() - start);
    if (result.find("\"backupSuccess\":true") == std::string::npos) Die("backup failed: " + result);
  }
  std::printf("  operator: %.2f s; its steps:\n", op_s);
  {
    std::istringstream log(kit::testing::ReadFile(work + "/log/operator.log"));
    for (std::string line; std::getline(log, line);) {
      if (line.find("===>") == std::string::npos && line.find("...done!") == std::string::npos) continue;
      const auto t = line.find("\"time\":\"");
      const auto m = line.find("\"msg\":\"");
      if (t == std::string::npos || m == std::string::npos) continue;
      // The time is the 12 characters that begin 19 past the key's start, which is 11 characters
      // into the value. The message runs from just after "msg":" to the line's last quote.
      std::printf("    %s %s\n", line.substr(t + 19, 12).c_str(),
                  line.substr(m + 7, line.rfind('"') - m - 7).c_str());
    }
  }

  const double hand2 = ByHand(work, 2);
  const double hand = std::min(hand1, hand2);
  std::printf("%-52s %8.2f s %9.1f MiB/s\n", "by hand (mariadb-backup + tar + curl), best of 2", hand,
              mib / hand);
  std::printf("%-52s %8.2f s %9.1f MiB/s\n", "operator BACKUP to s3rver (until the callback)", op_s,
              mib / op_s);
  // Both throughputs use the same size, so their ratio is hand / op_s; a 40 s by-hand best against
  // a 50 s operator run gives 0.80.
  std::printf("operator / by-hand throughput: %.2f (target >= 0.80)\n", hand / op_s);
  Sql("DROP DATABASE velko_bench");
  fs::remove_all(work);
  return 0;
}
