#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/services.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/pkg/utils/files.h"
#include "velko-binary-operator/pkg/utils/hotbackup/binlog.h"
#include "velko-binary-operator/pkg/utils/hotbackup/tool_secrets.h"
#include "velko-binary-operator/pkg/utils/hotbackup/xtrabackup_info.h"
#include "velko-binary-operator/pkg/utils/shell.h"

namespace velko::utils {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Slurp(const std::string& path) {
  auto r = ReadWholeFile(path);
  return r ? *r : "<unreadable>";
}

void Write(const std::string& path, std::string_view content, mode_t mode = 0644) {
  ASSERT_TRUE(WriteWholeFile(path, content, mode)) << path;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Binlog, Index) {
  EXPECT_EQ(GetBinlogIndex("mysql-bin.000042").value_or(-1), 42);
  EXPECT_EQ(GetBinlogIndex("x.+7").value_or(-1), 7);
  EXPECT_EQ(GetBinlogIndex("x.-007").value_or(0), -7);
  EXPECT_EQ(GetBinlogIndex("12").value_or(-1), 12);
  for (const char* bad : {"mysql-bin.index", "mysql-bin.000001.gz", "", "mysql-bin"}) {
    EXPECT_FALSE(GetBinlogIndex(bad)) << bad;
  }
}

TEST(Binlog, ListAndSize) {
  kit::testing::TempDir tmp("binlog");
  const std::string d = tmp.path();
  Write(d + "/mysql-bin.000009", "9");
  Write(d + "/mysql-bin.000010", "1010");
  Write(d + "/mysql-bin.000011", "111111");
  Write(d + "/mysql-bin.index", "index index");
  Write(d + "/mysql-bin.000012.qp", "x");
  Write(d + "/ib_logfile0", "x");

  auto listed = ListBinlogFiles(d, "mysql-bin.000010");
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_THAT(listed->files, ElementsAre("mysql-bin.000010", "mysql-bin.000011"));
  EXPECT_EQ(listed->max_index, 11);

  EXPECT_FALSE(ListBinlogFiles(d, ""));  // the number parser's error
  auto not_folder = ListBinlogFiles(d + "/ib_logfile0", "mysql-bin.000001");
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().Text(), "path " + d + "/ib_logfile0 is not a folder");
  EXPECT_FALSE(ListBinlogFiles(d + "/missing", "mysql-bin.000001"));

  auto space = CalcDiskSpaceOfBinlog(d);
  ASSERT_TRUE(space) << space.error().Text();
  EXPECT_THAT(space->indexes, ElementsAre(9, 10, 11));
  EXPECT_EQ(space->total, 1 + 4 + 6);
  EXPECT_FALSE(CalcDiskSpaceOfBinlog(d + "/missing"));
}

// A chain with a hole (the start binlog purged, or one in the middle gone)
// is refused with the first missing name; binlogs that all come before the
// start (numbering started again) are refused with the newest one named. Only
// a folder without any binlog is an empty listing.
TEST(Binlog, ListRefusesAGapInTheChain) {
  kit::testing::TempDir tmp("binlog");
  const std::string d = tmp.path();
  for (const char* n : {"mysql-bin.000004", "mysql-bin.000005", "mysql-bin.000007"})
    Write(d + "/" + n, "x");
  const std::string none = d + "/none";  // the index, but no binlog
  ASSERT_TRUE(MkdirAll(none, false));
  Write(none + "/mysql-bin.index", "");
  Write(none + "/ib_logfile0", "x");
  const struct {
    std::string dir;
    const char* from;
    std::string error;  // "" for success
    std::vector<std::string> files;
  } cases[] = {
      {d, "mysql-bin.000003", "binlog mysql-bin.000003 is missing from " + d + " (purged?)"},
      {d, "mysql-bin.000004", "binlog mysql-bin.000006 is missing from " + d + " (purged?)"},
      {d, "mysql-bin.000006", "binlog mysql-bin.000006 is missing from " + d + " (purged?)"},
      {d, "mysql-bin.000007", "", {"mysql-bin.000007"}},
      {d, "mysql-bin.000008",
       "binlog mysql-bin.000008 is missing from " + d +
           ", whose newest binlog is mysql-bin.000007 (reset or renumbered?): a full backup is "
           "needed"},
      {none, "mysql-bin.000008", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.from);
    auto r = ListBinlogFiles(c.dir, c.from);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->files, c.files);
      EXPECT_EQ(r->max_index, c.files.empty() ? 0 : 7);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

// The server's own base name, and numbers that grow past six digits: taken
// in number order across the widening, the chain still checked there;
// other base names, the index and too few digits left out.
TEST(Binlog, ListTakesTheBaseNameAndWiderNumbers) {
  kit::testing::TempDir tmp("binlog");
  const std::string d = tmp.path();
  for (const char* n : {"binlog.999998", "binlog.999999", "binlog.1000000", "binlog.1000001",
                        "binlog.index", "binlog.01000", "mysql-bin.999999", "xbinlog.1000002"})
    Write(d + "/" + n, "x");
  const std::string gap = d + "/gap";
  ASSERT_TRUE(MkdirAll(gap, false));
  for (const char* n : {"binlog.999999", "binlog.1000001"}) Write(gap + "/" + n, "x");
  const struct {
    std::string dir;
    const char* base;
    const char* from;
    std::string error;  // "" for success
    std::vector<std::string> files;
    std::int64_t max_index;
  } cases[] = {
      {d,
       "binlog",
       "binlog.999999",
       "",
       {"binlog.999999", "binlog.1000000", "binlog.1000001"},
       1000001},
      {d, "binlog", "binlog.1000001", "", {"binlog.1000001"}, 1000001},
      // The number counts, whatever the name it was reported under.
      {d, "binlog", "mysql-bin.1000000", "", {"binlog.1000000", "binlog.1000001"}, 1000001},
      {d, "mysql-bin", "mysql-bin.999999", "", {"mysql-bin.999999"}, 999999},
      {gap,
       "binlog",
       "binlog.999999",
       "binlog binlog.1000000 is missing from " + gap + " (purged?)",
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.base + " " + c.from);
    auto r = ListBinlogFiles(c.dir, c.from, c.base);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->files, c.files);
      EXPECT_EQ(r->max_index, c.max_index);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(Binlog, RestartMysqlRunsSystemctlFromPath) {
  kit::testing::TempDir tmp("binlog");
  const std::string bin = tmp.path();
  const std::string record = tmp.path() + "/calls";
  const std::string old_path = ::getenv("PATH");
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  for (const int status : {0, 3}) {
    Write(bin + "/systemctl",
          "#!/bin/sh\necho \"$@\" >>" + ShellQuote(record) + "\nexit " + std::to_string(status) + "\n",
          0755);
    auto r = RestartMysql();
    EXPECT_EQ(static_cast<bool>(r), status == 0);
    if (!r) {
      EXPECT_EQ(r.error().Text(), "exit status 3");
    }
  }
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(Slurp(record), "restart mysql\nrestart mysql\n");
}

TEST(ToolSecrets, PrivateFilesRemovedAfterTheRun) {
  std::string dir;
  {
    auto secrets = ToolSecrets::Make();
    ASSERT_TRUE(secrets);
    dir = secrets->dir();
    EXPECT_EQ(ModeOf(dir), 0700u);
    auto key = secrets->KeyFile("k3y\n");
    ASSERT_TRUE(key);
    EXPECT_EQ(Slurp(*key), "k3y\n");
    EXPECT_EQ(ModeOf(*key), 0600u);
    auto option = secrets->DefaultsExtraFile("p\"w\\d #1");
    ASSERT_TRUE(option);
    const std::string path = dir + "/client-2.cnf";
    EXPECT_EQ(*option, "--defaults-extra-file=" + ShellQuote(path));
    EXPECT_EQ(Slurp(path), "[client]\npassword=\"p\\\"w\\\\d #1\"\n");
    EXPECT_EQ(ModeOf(path), 0600u);
  }
  EXPECT_FALSE(ExistsPath(dir));
}

// A stand-in for the hot-backup tool's decrypt and decompress: records its
// arguments and the key file it was given, writes the plain information
// file into the target folder and removes the original, as the tool does.
class FakeTool {
 public:
  explicit FakeTool(const std::string& dir, std::string_view stderr_text = "[00] completed OK!\n")
      : path_(dir + "/xtrabackup"), record_(dir + "/record") {
    Write(path_,
          "#!/bin/bash\n"
          "echo \"$*\" >>" + ShellQuote(record_) + "\n"
          "for a in \"$@\"; do case $a in\n"
          "  --target-dir=*) t=${a#--target-dir=} ;;\n"
          "  --encrypt-key-file=*) k=${a#--encrypt-key-file=}; stat -c %a \"$k\" >>" +
              ShellQuote(record_) + "; cat \"$k\" >>" + ShellQuote(record_) +
              "; echo >>" + ShellQuote(record_) + " ;;\n"
          "esac; done\n"
          "for f in \"$t\"/xtrabackup_info.*; do sed 's/^#//' \"$f\" >\"$t/xtrabackup_info\"; rm \"$f\"; done\n"
          "printf '%s' " + ShellQuote(stderr_text) + " >&2\n",
          0755);
  }
  HotBackupTool tool() const { return {path_}; }
  std::string record() const { return Slurp(record_); }

 private:
  std::string path_, record_;
};

constexpr std::string_view kInfo =
    "uuid = 1\n"
    "binlog_pos = filename 'mysql-bin.000003', position '1234', GTID of the last change '0-1-5,\n"
    "1-2-7'\n"
    "=tail of the gtid line\n"
    "innodb_from_lsn = 0\r\n";

TEST(XtrabackupInfo, LineRules) {
  struct Case {
    std::string content;
    std::string want_binlog, want_gtid, want_error;
  } cases[] = {
      {std::string(kInfo), "mysql-bin.000003", "0-1-5,1-2-7", ""},
      {"binlog_pos= filename 'a', position '1', GTID of the last change ''\n", "a", "", ""},
      {"binlog_pos = filename 'mysql-bin.000003', position '1234'\n", "", "", "invalid xtrabackup_info"},
      {"uuid = 1\nname = x\n", "", "", "invalid xtrabackup_info"},
      // A key that comes again replaces the value; keys are trimmed.
      {"binlog_pos = 'a'\n  binlog_pos\t= 'b' 'c' 'd'\n", "b", "d", ""},
      // Text before the first key belongs to the empty key.
      {"no key here 'x' 'y' 'z'\n", "", "", "invalid xtrabackup_info"},
  };
  for (const auto& c : cases) {
    kit::testing::TempDir tmp("xinfo");
    Write(tmp.path() + "/xtrabackup_info", c.content);
    Write(tmp.path() + "/ibdata1", "x");
    // A schema named "_tmp" is the backup's own.
    ASSERT_TRUE(MkdirAll(tmp.path() + "/_tmp", false));
    Write(tmp.path() + "/_tmp/t.ibd", "rows");
    // Any file of the backup folder leads to the information file.
    auto r = ParseXtrabackupInfo(tmp.path() + "/ibdata1", "");
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << c.content << r.error().Text();
      EXPECT_EQ(r->binlog_file_name, c.want_binlog);
      EXPECT_EQ(r->gtid, c.want_gtid) << c.content;
    } else {
      ASSERT_FALSE(r) << c.content;
      EXPECT_EQ(r.error().Text(), c.want_error);
    }
    EXPECT_EQ(Slurp(tmp.path() + "/_tmp/t.ibd"), "rows");
    EXPECT_THAT(*ReadDirNames(tmp.path()), ElementsAre("_tmp", "ibdata1", "xtrabackup_info"));
  }
}

TEST(XtrabackupInfo, DecryptsAndDecompressesThroughTheTool) {
  kit::testing::TempDir tmp("xinfo");
  FakeTool fake(tmp.path());
  const std::string backup = tmp.path() + "/backup";
  ASSERT_TRUE(MkdirAll(backup, false));
  // The stand-in "decrypts" by dropping the leading '#' of each line.
  Write(backup + "/xtrabackup_info.qp.xbcrypt",
        "#binlog_pos = filename 'mysql-bin.000007', position '4', GTID of the last change '0-1-9'\n");
  Write(backup + "/xtrabackup_checkpoints", "x");

  auto no_key = ParseXtrabackupInfo(backup + "/xtrabackup_checkpoints", "", fake.tool());
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().Text(), "encrypt key can not be null");
  EXPECT_FALSE(ExistsPath(backup + "/_tmp"));
  EXPECT_EQ(fake.record(), "<unreadable>");  // never ran

  auto r = ParseXtrabackupInfo(backup + "/xtrabackup_checkpoints", "s3cret key", fake.tool());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->binlog_file_name, "mysql-bin.000007");
  EXPECT_EQ(r->gtid, "0-1-9");
  // One run with both steps; the key only in a 0600 file, never in the
  // arguments; the original stays in the backup.
  const std::string record = fake.record();
  // The tool works in a scratch folder of the call's own, outside the
  // backup, gone afterwards.
  EXPECT_THAT(
      record,
      ::testing::MatchesRegex(
          "--decompress --decrypt=AES256 --encrypt-key-file=[^ ]+ "
          "--remove-original --target-dir=/[^ ]*/velko-xtrabackup-info-[^ /]+\n600\ns3cret key\n"));
  const auto at = record.find("--target-dir=") + 13;
  const std::string scratch = record.substr(at, record.find('\n', at) - at);
  EXPECT_FALSE(scratch.starts_with(backup)) << scratch;
  EXPECT_FALSE(ExistsPath(scratch)) << scratch;
  EXPECT_THAT(*ReadDirNames(backup),
              ElementsAre("xtrabackup_checkpoints", "xtrabackup_info.qp.xbcrypt"));
}

TEST(XtrabackupInfo, ToolFailureCarriesItsErrorLines) {
  kit::testing::TempDir tmp("xinfo");
  FakeTool fake(tmp.path(), "[01] xtrabackup: error: cannot open key\nnoise\nerror: second\n");
  Write(tmp.path() + "/xtrabackup_info.zst", "binlog_pos = 'a' 'b' 'c'\n");
  auto r = ParseXtrabackupInfo(tmp.path() + "/xtrabackup_info.zst", "", fake.tool());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "error: cannot open key;error: second");
  EXPECT_THAT(fake.record(), HasSubstr("--decompress --remove-original"));
  EXPECT_FALSE(ExistsPath(tmp.path() + "/_tmp"));
}

// ---- Against the test MariaDB server -----------------------------------------

class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = kit::testing::ServiceValue("mariadb", "MARIADB_PORT");
    if (port_.empty()) GTEST_SKIP() << "service mariadb not started";
    user_ = kit::testing::ServiceValue("mariadb", "MARIADB_ROOT_USER");
    password_ = kit::testing::ServiceValue("mariadb", "MARIADB_ROOT_PASSWORD");
    binlog_dir_ = kit::testing::ServiceValue("mariadb", "MARIADB_BINLOG_DIR");
  }
  // Runs `sql` with the mariadb client as `user`, the password handed over
  // in a private option file.
  kit::Result<std::string> Sql(std::string_view sql, std::string_view user,
                               std::string_view password) {
    auto secrets = ToolSecrets::Make();
    if (!secrets) return kit::Fail(secrets.error());
    auto option = secrets->DefaultsExtraFile(password);
    if (!option) return kit::Fail(option.error());
    return RunBash("mariadb " + *option + " --host=127.0.0.1 --port=" + port_ +
                   " --user=" + ShellQuote(user) + " -N -B -e " + ShellQuote(sql));
  }
  kit::Result<std::string> Sql(std::string_view sql) { return Sql(sql, user_, password_); }

  std::string port_, user_, password_, binlog_dir_;
  kit::testing::TempDir tmp_{"hotbackup"};
};

TEST_F(RealServer, PasswordFileServesTheClient) {
  // Characters that an option file or a shell would otherwise read.
  const std::string password = "p\"a'ss\\w #rd;$x";
  ASSERT_TRUE(Sql("CREATE USER IF NOT EXISTS 'velko_secret'@'127.0.0.1' IDENTIFIED BY " +
                  std::string("'p\"a\\'ss\\\\w #rd;$x'")));
  auto r = Sql("SELECT CURRENT_USER()", "velko_secret", password);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "velko_secret@127.0.0.1\n");
  EXPECT_FALSE(Sql("SELECT 1", "velko_secret", "wrong"));
}

TEST_F(RealServer, BinlogFolder) {
  ASSERT_TRUE(Sql("FLUSH BINARY LOGS"));
  ASSERT_TRUE(Sql("FLUSH BINARY LOGS"));
  auto all = ListBinlogFiles(binlog_dir_, "mysql-bin.000001");
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_GE(all->files.size(), 3u);
  EXPECT_EQ(all->files.front(), "mysql-bin.000001");
  EXPECT_EQ(all->max_index, GetBinlogIndex(all->files.back()).value_or(-1));

  auto space = CalcDiskSpaceOfBinlog(binlog_dir_);
  ASSERT_TRUE(space) << space.error().Text();
  std::int64_t total = 0;
  std::size_t count = 0;
  for (const auto& e : fs::directory_iterator(binlog_dir_)) {
    if (e.path().filename() != "mysql-bin.index") {
      total += static_cast<std::int64_t>(e.file_size());
      ++count;
    }
  }
  EXPECT_GE(space->indexes.size(), all->files.size());
  // Files may grow between the two reads; both see the index file left out.
  EXPECT_EQ(space->indexes.size(), count);
  EXPECT_LE(space->total, total);
}

// Full backups with the real hot-backup tool, its information file read back
// and checked against the tool's own binlog record of the same point.
TEST_F(RealServer, InfoOfRealBackups) {
  ASSERT_TRUE(Sql("CREATE DATABASE IF NOT EXISTS velko_b; "
                  "CREATE TABLE IF NOT EXISTS velko_b.t (x INT); INSERT INTO velko_b.t VALUES (1)"));
  for (const bool compress : {false, true}) {
    const std::string target = tmp_.path() + (compress ? "/compressed" : "/plain");
    auto secrets = ToolSecrets::Make();
    ASSERT_TRUE(secrets);
    auto option = secrets->DefaultsExtraFile(password_);
    ASSERT_TRUE(option);
    auto outcome = RunHotBackupTool("mariadb-backup " + *option + " --backup --host=127.0.0.1 --port=" +
                                    port_ + " --user=" + ShellQuote(user_) +
                                    (compress ? " --compress" : "") +
                                    " --target-dir=" + ShellQuote(target));
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->completed) << outcome->errors;
    if (!compress) {
      auto info = ParseXtrabackupInfo(target + "/xtrabackup_checkpoints", "");
      ASSERT_TRUE(info) << info.error().Text();
      // xtrabackup_binlog_info: "<file>\t<position>\t<gtid>".
      std::string own = Slurp(target + "/xtrabackup_binlog_info");
      EXPECT_EQ(own.substr(0, own.find('\t')), info->binlog_file_name);
      EXPECT_EQ(own.substr(own.rfind('\t') + 1), info->gtid + "\n");
      EXPECT_THAT(info->gtid, ::testing::MatchesRegex("[0-9]+-[0-9]+-[0-9]+"));
      continue;
    }
    // A compressed backup holds only the compressed information file,
    // turned back into plain text by the stand-in decompressor (the tool's
    // own needs a program this machine lacks).
    ASSERT_TRUE(ExistsPath(target + "/xtrabackup_info.qp"));
    ASSERT_FALSE(ExistsPath(target + "/xtrabackup_info"));
    auto info = ParseXtrabackupInfo(target + "/ibdata1.qp", "", {VELKO_HOTBACKUP_SIM});
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_TRUE(ExistsPath(target + "/xtrabackup_info.qp"));
    // The tool's own binlog record, decompressed the same way.
    const std::string check = tmp_.path() + "/check";
    ASSERT_TRUE(MkdirAll(check, false));
    ASSERT_TRUE(CopyFile(target + "/xtrabackup_binlog_info.qp", check + "/xtrabackup_binlog_info.qp"));
    auto plain = RunHotBackupTool(std::string(VELKO_HOTBACKUP_SIM) +
                                  " --decompress --target-dir=" + ShellQuote(check));
    ASSERT_TRUE(plain && plain->completed);
    const std::string own = Slurp(check + "/xtrabackup_binlog_info");
    EXPECT_EQ(own.substr(0, own.find('\t')), info->binlog_file_name);
    EXPECT_EQ(own.substr(own.rfind('\t') + 1), info->gtid + "\n");
    EXPECT_FALSE(ExistsPath(target + "/_tmp"));
  }
}

}  // namespace
}  // namespace velko::utils
