// Backup runs on folders of this test: increments of stand-in binlogs in
// every compress/encrypt form, the archive's layout read back with tar,
// failures of the hot-backup tool (a stand-in script) and of the local
// copy, the request checks, the result callback's tries, the modes of what a
// run makes, names that are never taken twice (locally and in the test S3
// store), and a stored key that another run wrote meanwhile is never
// replaced (the upload stand-in).
#include "velko-binary-operator/pkg/backup/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include "kit/common/error.h"
#include "testing/http_recorder.h"
#include "testing/log_capture.h"
#include "testing/multipart_store.h"
#include "testing/services.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/pkg/mysql/api_operator.h"
#include "velko-binary-operator/pkg/security/aes.h"
#include "velko-binary-operator/pkg/utils/ceph/ceph_client.h"
#include "velko-binary-operator/pkg/utils/files.h"
#include "velko-binary-operator/pkg/utils/gzip.h"
#include "velko-binary-operator/pkg/utils/shell.h"
#include "velko-binary-operator/pkg/utils/tar.h"

namespace velko::backup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";  // 32 characters

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The name a run started at `t` would take: the local time to the second.
std::string NameAt(const char* prefix, std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return std::string(prefix) + buf;
}

// Sets the usual umask for the test's life, so that modes that depend on
// what the code asks for, not on a strict umask, show.
class Umask022 {
 public:
  Umask022() : old_(::umask(022)) {}
  ~Umask022() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(CheckRequest, OrderOfTheChecks) {
  struct Case {
    const char* name;
    BackupDTO req;
    std::string code;  // "" passes
  };
  BackupDTO full_s3;
  full_s3.BackupType = "full";
  full_s3.StorageType = 1;
  full_s3.Ceph = {"h:1", "r", "b", "a", "s", ""};
  BackupDTO type2 = full_s3;
  type2.StorageType = 2;
  BackupDTO no_store = full_s3;
  no_store.Ceph = {};
  BackupDTO no_secret = full_s3;
  no_secret.Ceph.SecretKey = "";
  BackupDTO local_nothing;
  local_nothing.IsEncrypt = true;  // the path check comes before the key check
  BackupDTO local_no_key;
  local_no_key.LocalDevice.Path = "/x";
  local_no_key.IsEncrypt = true;
  BackupDTO plain_no_key = local_no_key;
  plain_no_key.IsEncrypt = false;
  BackupDTO inc_short_key = local_no_key;
  inc_short_key.BackupType = "increment";
  inc_short_key.EncryptKey = "short key";
  BackupDTO full_short_key = inc_short_key;
  full_short_key.BackupType = "full";
  BackupDTO inc_key24 = inc_short_key;
  inc_key24.EncryptKey = std::string(24, 'k');
  const std::vector<Case> cases = {
      {"type 2", type2, "700013"},
      {"store fields empty", no_store, "700015"},
      {"no secret key", no_secret, "700019"},
      {"local without path", local_nothing, "700014"},
      {"encrypt without key", local_no_key, "700020"},
      {"no encryption, no key", plain_no_key, ""},
      {"increment key of 9", inc_short_key, "700020"},
      {"full backup key of 9", full_short_key, ""},
      {"increment key of 24", inc_key24, ""},
      {"complete store", full_s3, ""},
  };
  for (const auto& c : cases) {
    auto r = CheckRequest(c.req);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code(), c.code) << c.name;
    }
  }
  EXPECT_EQ(CheckRequest(type2).error().Text(), "unsupport backup type");
  EXPECT_EQ(CheckRequest(no_store).error().Text(), "ceph storage url can not be null");
}

class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() + "/data";
    fs::create_directories(data_);
    for (int i = 3; i <= 7; ++i) {
      std::string body;
      for (int j = 0; j < 2000 * i; ++j) body += "binlog " + std::to_string(i) + " row " + std::to_string(j) + "\n";
      char name[32];
      std::snprintf(name, sizeof name, "mysql-bin.%06d", i);
      Put(data_ + "/" + name, body);
      binlogs_.push_back(name);
    }
    Put(data_ + "/mysql-bin.index", "./mysql-bin.000003\n");
    settings_.base_folder = tmp_.path() + "/base";
    settings_.data_dir = data_;
    settings_.username = "backup";
    settings_.password = "pw";
    settings_.tool = tmp_.path() + "/tool";
    server_.log_bin = true;
    server_.basename = data_ + "/mysql-bin";
    server_.files = binlogs_;
    settings_.server_binlogs = [this] { return kit::Result<ServerBinlogs>(server_); };
  }

  // The archive's entries as tar lists them: "<type><name>" per entry.
  std::vector<std::string> Entries(const std::string& archive) {
    auto out = utils::RunBash("tar -tvf " + utils::ShellQuote(archive));
    EXPECT_TRUE(out) << (out ? "" : out.error().Text());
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

  kit::testing::TempDir tmp_{"velko-backup"};
  std::string data_;
  std::vector<std::string> binlogs_;
  ServerBinlogs server_;  // what the server says of its binlogs
  Settings settings_;
};

TEST_F(Run, IncrementsInEveryForm) {
  struct Form {
    bool compress, encrypt;
    std::string suffix;
  };
  const std::map<std::string, std::string> before = [&] {
    std::map<std::string, std::string> m;
    for (const auto& b : binlogs_) m[b] = Slurp(data_ + "/" + b);
    return m;
  }();
  int id = 0;
  for (const Form& f : {Form{false, false, ""}, Form{true, false, ".qp"},
                        Form{false, true, ".xbcrypt"}, Form{true, true, ".qp.xbcrypt"}}) {
    SCOPED_TRACE(f.suffix);
    BackupDTO req;
    req.BackupId = ++id;
    req.BackupType = "increment";
    req.LastPositionBinlogName = "mysql-bin.000005";
    req.LocalDevice.Path = tmp_.path() + "/store/not/yet" + std::to_string(id);
    req.IsCompress = f.compress;
    req.IsEncrypt = f.encrypt;
    req.EncryptKey = f.encrypt ? kKey : "";
    const BackupResultDTO res = DoBackup({}, req, settings_);
    ASSERT_TRUE(res.BackupSuccess) << res.ErrorMsg;
    EXPECT_EQ(res.BackupId, id);
    EXPECT_EQ(res.PositionBinlogName, "mysql-bin.000007");
    EXPECT_EQ(res.PositionGtid, "");
    ASSERT_EQ(fs::path(res.Path).parent_path(), req.LocalDevice.Path);
    const std::string folder = fs::path(res.Path).stem().string();
    EXPECT_TRUE(folder.starts_with("INCREMENTBACKUP_") && folder.size() == 16 + 14) << folder;
    EXPECT_EQ(res.BackupFileSize, static_cast<std::int64_t>(fs::file_size(res.Path)));
    EXPECT_EQ(Entries(res.Path),
              (std::vector<std::string>{"d" + folder, "-" + folder + "/mysql-bin.000005" + f.suffix,
                                        "-" + folder + "/mysql-bin.000006" + f.suffix,
                                        "-" + folder + "/mysql-bin.000007" + f.suffix}));
    // Each file turns back into its binlog by the forms' own inverses.
    const std::string out = tmp_.path() + "/out" + std::to_string(id);
    fs::create_directories(out);
    ASSERT_TRUE(utils::RunBash("tar -xf " + utils::ShellQuote(res.Path) + " -C " + utils::ShellQuote(out)));
    for (const char* n : {"mysql-bin.000005", "mysql-bin.000007"}) {
      std::string file = out + "/" + folder + "/" + n + f.suffix;
      if (f.encrypt) {
        ASSERT_TRUE(security::DecryptFile(file, file + ".dec", kKey));
        file += ".dec";
      }
      if (f.compress) {
        ASSERT_TRUE(utils::Decompress(file, file + ".raw"));
        file += ".raw";
      }
      EXPECT_EQ(Slurp(file), before.at(n)) << n;
    }
    // Nothing left in the base folder; the data folder untouched.
    EXPECT_TRUE(fs::is_empty(settings_.base_folder));
    for (const auto& [name, content] : before) EXPECT_EQ(Slurp(data_ + "/" + name), content);
    EXPECT_EQ(fs::directory_iterator(data_) == fs::directory_iterator(), false);
  }
  std::size_t files = 0;
  for (auto it = fs::directory_iterator(data_); it != fs::directory_iterator(); ++it) ++files;
  EXPECT_EQ(files, binlogs_.size() + 1);
}

TEST_F(Run, EdgesOfIncrementsAndStorage) {
  BackupDTO req;
  req.BackupType = "increment";
  req.LocalDevice.Path = tmp_.path() + "/store";
  // The binlog to start from was purged: the increment would miss its
  // transactions, so it fails and names it.
  req.LastPositionBinlogName = "mysql-bin.000002";
  BackupResultDTO gap = DoBackup({}, req, settings_);
  EXPECT_FALSE(gap.BackupSuccess);
  EXPECT_EQ(gap.ErrorMsg, "binlog mysql-bin.000002 is missing from " + data_ + " (purged?)");
  EXPECT_TRUE(fs::is_empty(settings_.base_folder));

  // Every binlog comes before the start (reset master began the numbering
  // again): the binlogs written since would never be taken, so it fails.
  req.LastPositionBinlogName = "mysql-bin.000099";
  BackupResultDTO reset = DoBackup({}, req, settings_);
  EXPECT_FALSE(reset.BackupSuccess);
  EXPECT_EQ(reset.ErrorMsg, "binlog mysql-bin.000099 is missing from " + data_ +
                                ", whose newest binlog is mysql-bin.000007 (reset or "
                                "renumbered?): a full backup is needed");
  EXPECT_EQ(reset.PositionBinlogName, "");
  EXPECT_TRUE(fs::is_empty(settings_.base_folder));
  EXPECT_FALSE(fs::exists(req.LocalDevice.Path));

  // A server that writes no binlog: the data folder is listed as it always
  // was, and one without any binlog gives an archive of the empty folder.
  Settings no_binlogs = settings_;
  no_binlogs.data_dir = tmp_.path() + "/no-binlogs";
  no_binlogs.server_binlogs = [] { return kit::Result<ServerBinlogs>(ServerBinlogs{}); };
  fs::create_directories(no_binlogs.data_dir);
  Put(no_binlogs.data_dir + "/mysql-bin.index", "");
  BackupResultDTO none = DoBackup({}, req, no_binlogs);
  ASSERT_TRUE(none.BackupSuccess) << none.ErrorMsg;
  EXPECT_EQ(none.PositionBinlogName, "mysql-bin.000000");
  const std::string folder = fs::path(none.Path).stem().string();
  EXPECT_EQ(Entries(none.Path), std::vector<std::string>{"d" + folder});

  req.LastPositionBinlogName = "mysql-bin.last";
  BackupResultDTO bad = DoBackup({}, req, settings_);
  EXPECT_FALSE(bad.BackupSuccess);
  EXPECT_NE(bad.ErrorMsg, "");
  EXPECT_NE(bad.ErrorMsg, "the local disk space is not enough to support the backup");

  // A requested folder that climbs out of itself is refused, and the run
  // cleans up after itself.
  req.LastPositionBinlogName = "mysql-bin.000007";
  req.LocalDevice.Path = tmp_.path() + "/store/../../elsewhere";
  BackupResultDTO climb = DoBackup({}, req, settings_);
  EXPECT_FALSE(climb.BackupSuccess);
  EXPECT_NE(climb.ErrorMsg.find("leads outside its folder"), std::string::npos) << climb.ErrorMsg;
  EXPECT_TRUE(fs::is_empty(settings_.base_folder));

  // An unknown type makes nothing and reports no message.
  req.BackupType = "partial";
  BackupResultDTO unknown = DoBackup({}, req, settings_);
  EXPECT_FALSE(unknown.BackupSuccess);
  EXPECT_EQ(unknown.ErrorMsg, "");
  EXPECT_EQ(unknown.BackupFileSize, 0);
}

// Increments take the binlogs where the server says it writes them, under
// its base name and with numbers past 999999, and fail when the server
// keeps one that is not there or cannot be asked.
TEST_F(Run, IncrementsTakeTheBinlogsWhereTheServerWritesThem) {
  const std::string logs = data_ + "/logs";
  fs::create_directories(logs);
  for (const char* n : {"binlog.999998", "binlog.999999", "binlog.1000000"}) {
    Put(logs + "/" + n, std::string("events of ") + n);
  }
  Put(logs + "/binlog.index", "");
  const ServerBinlogs relative{
      true, "logs/binlog", {"binlog.999998", "binlog.999999", "binlog.1000000"}};
  ServerBinlogs one_more = relative;
  one_more.files.push_back("binlog.1000001");
  ServerBinlogs elsewhere = relative;
  elsewhere.basename = tmp_.path() + "/nowhere/binlog";
  struct Case {
    const char* name;
    BinlogQuery query;
    std::string error;  // "" for success
  };
  const auto says = [](ServerBinlogs b) { return [b] { return kit::Result<ServerBinlogs>(b); }; };
  const std::vector<Case> cases = {
      {"relative to the data folder", says(relative), ""},
      {"a binlog the server keeps is missing", says(one_more),
       "binlog binlog.1000001 that the server keeps is not in " + logs + " as binlog.<number>"},
      {"another folder that is not there", says(elsewhere), "stat " + tmp_.path() + "/nowhere"},
      {"the server does not answer",
       [] { return kit::Result<ServerBinlogs>(kit::Fail(kit::Error("connection refused"))); },
       "ask the server where it writes its binlogs: connection refused"},
      {"no way to ask", nullptr, "the server cannot be asked where it writes its binlogs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = settings_;
    s.server_binlogs = c.query;
    BackupDTO req;
    req.BackupType = "increment";
    req.LastPositionBinlogName = "binlog.999999";
    req.LocalDevice.Path = tmp_.path() + "/store";
    const BackupResultDTO res = DoBackup({}, req, s);
    if (c.error.empty()) {
      ASSERT_TRUE(res.BackupSuccess) << res.ErrorMsg;
      EXPECT_EQ(res.PositionBinlogName, "binlog.1000000");
      const std::string folder = fs::path(res.Path).stem().string();
      EXPECT_EQ(Entries(res.Path),
                (std::vector<std::string>{"d" + folder, "-" + folder + "/binlog.1000000",
                                          "-" + folder + "/binlog.999999"}));
    } else {
      EXPECT_FALSE(res.BackupSuccess);
      EXPECT_TRUE(res.ErrorMsg.starts_with(c.error)) << res.ErrorMsg;
      EXPECT_EQ(res.PositionBinlogName, "");
    }
    EXPECT_TRUE(fs::is_empty(settings_.base_folder));
  }
}

// Whatever step fails, the result names no position, path or size: the
// platform must not start the next increment past binlogs never stored.
TEST_F(Run, AFailedRunReportsNoPositionPathOrSize) {
  // A tool that leaves a backup information file and reports success.
  Put(settings_.tool,
      "#!/bin/bash\nfor a in \"$@\"; do case $a in --target-dir=*) t=${a#--target-dir=};; esac; "
      "done\nprintf \"binlog_pos = filename 'mysql-bin.000005', position '42', GTID of the last "
      "change '0-1-7'\\n\" >\"$t/xtrabackup_info\"\necho 'completed OK!' >&2\n");
  fs::permissions(settings_.tool, fs::perms::owner_all);
  const std::string not_a_folder = tmp_.path() + "/a-file";
  Put(not_a_folder, "x");
  const auto at = std::chrono::system_clock::from_time_t(1700000000);
  const auto folder_at = [&](const char* prefix) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char digits[32];
    std::strftime(digits, sizeof digits, "%Y%m%d%H%M%S", &tm);
    return settings_.base_folder + "/" + prefix + digits;
  };
  struct Case {
    const char* name;
    const char* type;
    bool block_archive;  // a folder where the archive goes: the packing fails
  };
  for (const Case& c : {Case{"full, the copy fails", "full", false},
                        Case{"increment, the copy fails", "increment", false},
                        Case{"increment, the packing fails", "increment", true}}) {
    SCOPED_TRACE(c.name);
    BackupDTO req;
    req.BackupId = 77;
    req.BackupType = c.type;
    req.LastPositionBinlogName = "mysql-bin.000005";
    req.LocalDevice.Path = not_a_folder;
    const std::string blocked =
        folder_at(req.BackupType == "full" ? "FULLBACKUP_" : "INCREMENTBACKUP_") + ".tar";
    if (c.block_archive) fs::create_directories(blocked);
    const BackupResultDTO res = DoBackup({}, req, settings_, [&] { return at; });
    fs::remove_all(blocked);
    EXPECT_FALSE(res.BackupSuccess);
    EXPECT_NE(res.ErrorMsg, "");
    EXPECT_EQ(res.BackupId, 77);
    EXPECT_EQ(res.PositionBinlogName, "");
    EXPECT_EQ(res.PositionGtid, "");
    EXPECT_EQ(res.BackupFileSize, 0);
    EXPECT_EQ(res.Path, "");
    EXPECT_TRUE(fs::is_empty(settings_.base_folder));
  }
}

// What a run holds at its peak: its copy, then the archive of it beside it;
// each a fifth of the source when compressed at the default rate.
TEST(PeakBytes, FullAndIncrementCompressedOrNot) {
  struct Case {
    const char* type;
    bool compress, encrypt;
    std::uint64_t source, rate, peak;
  };
  for (const Case& c :
       {Case{"full", false, false, 1000, 5, 2000}, Case{"full", true, false, 1000, 5, 400},
        Case{"full", false, true, 1000, 5, 2000}, Case{"increment", false, false, 1000, 5, 2000},
        Case{"increment", false, true, 1000, 5, 2000}, Case{"increment", true, true, 1000, 4, 500},
        Case{"increment", true, false, 1003, 5, 400}}) {
    BackupDTO req;
    req.BackupType = c.type;
    req.IsCompress = c.compress;
    req.IsEncrypt = c.encrypt;
    EXPECT_EQ(PeakBytes(req, c.source, c.rate), c.peak)
        << c.type << " compress=" << c.compress << " encrypt=" << c.encrypt;
  }
}

// A run whose peak does not fit is refused with its figures before anything
// is written: here a binlog (sparse) far larger than the free space.
TEST_F(Run, TheDiskCheckRefusesWithItsFigures) {
  const std::string huge = data_ + "/mysql-bin.000008";
  const std::uint64_t tib = std::uint64_t{1} << 40;
  { std::ofstream(huge, std::ios::binary); }
  fs::resize_file(huge, tib);
  server_.files.push_back("mysql-bin.000008");
  const std::uint64_t seventh = fs::file_size(data_ + "/mysql-bin.000007");
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    BackupDTO req;
    req.BackupType = "increment";
    req.LastPositionBinlogName = "mysql-bin.000007";
    req.LocalDevice.Path = tmp_.path() + "/store";
    req.IsCompress = compress;
    const BackupResultDTO res = DoBackup({}, req, settings_);
    EXPECT_FALSE(res.BackupSuccess);
    const std::uint64_t need = compress ? 2 * ((seventh + tib) / 5) : 2 * (seventh + tib);
    const std::string head =
        "the local disk space is not enough to support the backup: " + std::to_string(need) +
        " bytes needed at the peak, ";
    EXPECT_TRUE(res.ErrorMsg.starts_with(head)) << res.ErrorMsg;
    EXPECT_TRUE(res.ErrorMsg.ends_with(" bytes free in " + settings_.base_folder)) << res.ErrorMsg;
    EXPECT_TRUE(fs::is_empty(settings_.base_folder));
    EXPECT_FALSE(fs::exists(req.LocalDevice.Path));
  }
}

TEST_F(Run, FullBackupWithoutCompletedOkFails) {
  // The tool reports errors and even exits 0: only "completed OK" counts.
  Put(settings_.tool,
      "#!/bin/bash\necho '[00] xtrabackup: error: cannot connect' >&2\n"
      "echo \"$@\" >" + tmp_.path() + "/args\nexit 0\n");
  fs::permissions(settings_.tool, fs::perms::owner_all);
  BackupDTO req;
  req.BackupType = "full";
  req.LocalDevice.Path = tmp_.path() + "/store";
  req.IsCompress = true;
  BackupResultDTO res = DoBackup({}, req, settings_);
  EXPECT_FALSE(res.BackupSuccess);
  EXPECT_EQ(res.ErrorMsg, "execute full backup failed, unknown error");
  EXPECT_TRUE(fs::is_empty(settings_.base_folder));
  EXPECT_FALSE(fs::exists(req.LocalDevice.Path));
  // The password file comes first; the password itself is nowhere.
  const std::string args = Slurp(tmp_.path() + "/args");
  EXPECT_TRUE(args.starts_with("--defaults-extra-file=")) << args;
  EXPECT_NE(args.find(" --backup --host=127.0.0.1 --user=backup --compress --target-dir="),
            std::string::npos)
      << args;
  EXPECT_EQ(args.find("pw"), std::string::npos);
}

TEST_F(Run, WhatARunMakesIsTheOwnersOnly) {
  Umask022 umask;
  // A full backup: the tool finds the work folder (made by this run) and
  // its own target folder the owner's only.
  Put(settings_.tool,
      "#!/bin/bash\nfor a; do case $a in --target-dir=*) d=${a#--target-dir=};; esac; done\n"
      "stat -c %a \"$(dirname \"$d\")\" \"$d\" >" +
          tmp_.path() + "/modes\n");
  fs::permissions(settings_.tool, fs::perms::owner_all);
  BackupDTO full;
  full.BackupType = "full";
  full.LocalDevice.Path = tmp_.path() + "/store";
  EXPECT_FALSE(DoBackup({}, full, settings_).BackupSuccess);
  EXPECT_EQ(Slurp(tmp_.path() + "/modes"), "700\n700\n");

  // Increments in every form; the archive's headers carry the modes that
  // the run's folder and files had while the run went on. A storage folder
  // that exists keeps its mode; folders the run makes are 0700.
  const std::string kept = tmp_.path() + "/kept";
  fs::create_directories(kept);
  fs::permissions(kept, fs::perms(0755));
  struct Form {
    bool compress, encrypt;
    std::string store;
  };
  for (const Form& f : {Form{false, false, tmp_.path() + "/made/store"}, Form{true, false, kept},
                        Form{false, true, kept}, Form{true, true, kept}}) {
    SCOPED_TRACE(std::to_string(f.compress) + std::to_string(f.encrypt));
    BackupDTO req;
    req.BackupType = "increment";
    req.LastPositionBinlogName = "mysql-bin.000006";
    req.LocalDevice.Path = f.store;
    req.IsCompress = f.compress;
    req.IsEncrypt = f.encrypt;
    req.EncryptKey = f.encrypt ? kKey : "";
    const BackupResultDTO res = DoBackup({}, req, settings_);
    ASSERT_TRUE(res.BackupSuccess) << res.ErrorMsg;
    EXPECT_EQ(Mode(res.Path), 0600u);
    auto listing = utils::RunBash("tar -tvf " + utils::ShellQuote(res.Path));
    ASSERT_TRUE(listing);
    std::istringstream in(*listing);
    int entries = 0;
    for (std::string line; std::getline(in, line); ++entries) {
      EXPECT_TRUE(line.starts_with(line[0] == 'd' ? "drwx------" : "-rw-------")) << line;
    }
    EXPECT_EQ(entries, 3);
  }
  EXPECT_EQ(Mode(settings_.base_folder), 0700u);
  EXPECT_EQ(Mode(tmp_.path() + "/made"), 0700u);
  EXPECT_EQ(Mode(tmp_.path() + "/made/store"), 0700u);
  EXPECT_EQ(Mode(kept), 0755u);

  // The archive as the run packs it, before it is copied or uploaded.
  fs::create_directories(tmp_.path() + "/p/F");
  ASSERT_TRUE(utils::Pack(tmp_.path() + "/p", "F", tmp_.path() + "/p/F.tar"));
  EXPECT_EQ(Mode(tmp_.path() + "/p/F.tar"), 0600u);
}

TEST_F(Run, LocalNamesAreNeverTakenTwice) {
  using std::chrono::seconds;
  // The clock stands still: every run reads the same second.
  const auto t0 = std::chrono::system_clock::now();
  const Clock stuck = [t0] { return t0; };
  const std::string store = tmp_.path() + "/store";
  fs::create_directories(store);
  // Another host's backup already has the name of the next second.
  const std::string other = store + "/" + NameAt("INCREMENTBACKUP_", t0 + seconds(1)) + ".tar";
  Put(other, "another host's archive");

  BackupDTO req;
  req.BackupType = "increment";
  req.LastPositionBinlogName = "mysql-bin.000007";
  req.LocalDevice.Path = store;
  const BackupResultDTO first = DoBackup({}, req, settings_, stuck);
  ASSERT_TRUE(first.BackupSuccess) << first.ErrorMsg;
  const std::string first_bytes = Slurp(first.Path);
  const BackupResultDTO second = DoBackup({}, req, settings_, stuck);
  ASSERT_TRUE(second.BackupSuccess) << second.ErrorMsg;

  EXPECT_EQ(first.Path, store + "/" + NameAt("INCREMENTBACKUP_", t0) + ".tar");
  const std::string name = NameAt("INCREMENTBACKUP_", t0 + seconds(2));
  EXPECT_EQ(second.Path, store + "/" + name + ".tar");
  EXPECT_EQ(Entries(second.Path).at(0), "d" + name);
  EXPECT_EQ(second.BackupFileSize, static_cast<std::int64_t>(fs::file_size(second.Path)));
  EXPECT_EQ(Slurp(first.Path), first_bytes);
  EXPECT_EQ(Slurp(other), "another host's archive");
  // Only the three archives: no temporary copy is left beside them.
  std::size_t files = 0;
  for (auto it = fs::directory_iterator(store); it != fs::directory_iterator(); ++it) ++files;
  EXPECT_EQ(files, 3u);
}

TEST_F(Run, StoredNamesAreNeverTakenTwice) {
  using std::chrono::seconds;
  const auto s3 = [](std::string_view key) { return kit::testing::ServiceValue("s3", key); };
  BackupDTO req;
  req.BackupType = "increment";
  req.LastPositionBinlogName = "mysql-bin.000007";
  req.StorageType = 1;
  req.Ceph = {s3("S3_HOST"),       s3("S3_REGION"),     s3("S3_BUCKET"),
              s3("S3_ACCESS_KEY"), s3("S3_SECRET_KEY"), ""};

  // A store that cannot be reached fails the run before anything is made.
  BackupDTO unreachable = req;
  unreachable.Ceph.Url = "127.0.0.1:1";
  const BackupResultDTO refused = DoBackup({}, unreachable, settings_);
  EXPECT_FALSE(refused.BackupSuccess);
  EXPECT_NE(refused.ErrorMsg, "");
  EXPECT_FALSE(fs::exists(settings_.base_folder));

  // A store that forbids the question (403, as for credentials that may
  // not list the bucket) leaves the name unchecked: the run goes on, and
  // here its upload is refused too.
  {
    kit::testing::HttpRecorder store({}, "application/xml");
    ASSERT_TRUE(store.started());
    store.Reply(403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>");
    BackupDTO forbidden = req;
    forbidden.Ceph.Url = store.host();
    const BackupResultDTO unchecked = DoBackup({}, forbidden, settings_);
    EXPECT_FALSE(unchecked.BackupSuccess);
    EXPECT_TRUE(unchecked.ErrorMsg.starts_with("AccessDenied")) << unchecked.ErrorMsg;
    std::vector<std::string> methods;
    for (const auto& seen : store.Take()) methods.push_back(seen.method);
    EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "PUT"}));
  }

  // A second of a later year that no earlier run of this test can have
  // used (the store keeps its objects), read twice.
  std::random_device random;
  const auto t0 = std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 3) +
                  seconds(random() % 100000000);
  const Clock stuck = [t0] { return t0; };
  const BackupResultDTO first = DoBackup({}, req, settings_, stuck);
  ASSERT_TRUE(first.BackupSuccess) << first.ErrorMsg;
  const BackupResultDTO second = DoBackup({}, req, settings_, stuck);
  ASSERT_TRUE(second.BackupSuccess) << second.ErrorMsg;
  EXPECT_EQ(first.Path, NameAt("INCREMENTBACKUP_", t0) + ".tar");
  EXPECT_EQ(second.Path, NameAt("INCREMENTBACKUP_", t0 + seconds(1)) + ".tar");

  // Both objects whole, each with its own folder.
  auto client = utils::NewCephClient(s3("S3_HOST"), s3("S3_REGION"), s3("S3_SECRET_KEY"),
                                     s3("S3_ACCESS_KEY"));
  for (const BackupResultDTO* r : {&first, &second}) {
    const std::string out = tmp_.path() + "/fetched";
    ASSERT_TRUE(client.DownloadTo(s3("S3_BUCKET"), r->Path, out));
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(out + "/" + r->Path)), r->BackupFileSize);
    EXPECT_EQ(Entries(out + "/" + r->Path).at(0), "d" + fs::path(r->Path).stem().string());
  }
  auto missing =
      client.Exists(s3("S3_BUCKET"), NameAt("INCREMENTBACKUP_", t0 + seconds(2)) + ".tar");
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_FALSE(*missing);
}

// A store whose reply to the upload's completion is cut or carries a late
// error, or holds no result: the backup fails, its upload is aborted and the
// run leaves nothing behind. A store that completes it whole takes the
// backup.
TEST_F(Run, AnUploadTheStoreDidNotCompleteFailsTheBackup) {
  using Store = kit::testing::MultipartStore;
  // A binlog of more than one part, so the archive goes up in parts.
  std::mt19937_64 gen(17);
  std::string big(utils::CephClient::kPartSize + 4096, '\0');
  for (char& c : big) c = static_cast<char>(gen());
  Put(data_ + "/mysql-bin.000007", big);
  BackupDTO req;
  req.BackupType = "increment";
  req.LastPositionBinlogName = "mysql-bin.000007";
  req.StorageType = 1;
  for (const Store::Completion completion :
       {Store::Completion::kCutAfterBlanks, Store::Completion::kErrorAfterBlanks,
        Store::Completion::kNoResult, Store::Completion::kWhole}) {
    const bool whole = completion == Store::Completion::kWhole;
    SCOPED_TRACE(static_cast<int>(completion));
    Store store(completion);
    ASSERT_FALSE(store.host().empty());
    req.Ceph = {store.host(), "us-east-1", "backups", "access", "secret", ""};
    const BackupResultDTO r = DoBackup({}, req, settings_);
    EXPECT_EQ(r.BackupSuccess, whole) << r.ErrorMsg;
    EXPECT_EQ(store.aborted(), !whole);
    if (whole) {
      EXPECT_TRUE(store.holds(r.Path)) << r.Path;
    } else {
      EXPECT_NE(r.ErrorMsg, "");
      EXPECT_EQ(r.Path, "");
      EXPECT_EQ(r.BackupFileSize, 0);
    }
    EXPECT_TRUE(fs::is_empty(settings_.base_folder));
  }
}

// Two runs write one key (members sent the same BACKUP, hosts share the
// bucket) into a store that honours If-None-Match: the first keeps the key
// with its size; the second fails naming the key and leaves no open
// upload. The backup run is the first or the second, its archive going up
// in one request or in parts; the other run is an upload of the same key
// under the same condition. As the second, the backup run found the name
// free: the other run's upload ends between its check and its write.
TEST_F(Run, ABackupNeverReplacesAnotherRunsObject) {
  using Store = kit::testing::MultipartStore;
  using Condition = Store::Condition;
  const auto t0 = std::chrono::system_clock::now();
  const Clock stuck = [t0] { return t0; };
  const std::string key = NameAt("INCREMENTBACKUP_", t0) + ".tar";
  const std::string binlog = data_ + "/mysql-bin.000007";
  const std::string small_binlog = Slurp(binlog);
  std::mt19937_64 gen(23);
  std::string big_binlog(utils::CephClient::kPartSize + 4096, '\0');
  for (char& c : big_binlog) c = static_cast<char>(gen());
  // The other run's archives: sizes no tar archive has.
  const std::string other_single = tmp_.path() + "/other-single";
  const std::string other_parts = tmp_.path() + "/other-parts";
  Put(other_single, std::string(1001, 'o'));
  Put(other_parts, big_binlog.substr(0, utils::CephClient::kPartSize + 1001));
  const std::uint64_t other_size[] = {1001, utils::CephClient::kPartSize + 1001};
  const std::string taken = "another run wrote the same key or was writing it";

  struct Case {
    const char* name;
    bool backup_first, backup_parts, other_parts;
    Condition condition;
  } cases[] = {
      {"backup single first, other single", true, false, false, Condition::k412},
      {"backup parts first, other parts", true, true, true, Condition::k412},
      {"other parts first, backup single", false, false, true, Condition::k412},
      {"other single first, backup parts", false, true, false, Condition::k412},
      {"completion refused in a 200", false, true, false, Condition::kErrorIn200},
      {"write under way elsewhere", false, false, true, Condition::k409},
      // A store that does not implement the condition (501, or a 400 that
      // names the header): both go up as they always did, and the key
      // keeps the later.
      {"condition not implemented", false, true, false, Condition::kNotImplemented},
      {"a 400 naming the header", false, false, true, Condition::kBadRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(binlog, c.backup_parts ? big_binlog : small_binlog);
    Store store(Store::Completion::kWhole);
    ASSERT_FALSE(store.host().empty());
    store.set_condition(c.condition);
    const auto other_upload = [&] {
      return utils::NewCephClient(store.host(), "us-east-1", "secret", "access")
          .Upload("backups", c.other_parts ? other_parts : other_single, key, {.if_absent = true});
    };
    BackupDTO req;
    req.BackupType = "increment";
    req.LastPositionBinlogName = "mysql-bin.000007";
    req.StorageType = 1;
    req.Ceph = {store.host(), "us-east-1", "backups", "access", "secret", ""};

    std::optional<kit::testing::LogCapture> log;
    const bool not_honoured =
        c.condition == Condition::kNotImplemented || c.condition == Condition::kBadRequest;
    if (not_honoured) log.emplace();
    std::optional<kit::Result<void>> other;
    std::promise<kit::Result<void>> other_before;
    if (!c.backup_first) store.BeforeNextWrite([&] { other_before.set_value(other_upload()); });
    const BackupResultDTO backup = DoBackup({}, req, settings_, stuck);
    if (c.backup_first) {
      other = other_upload();
    } else {
      // The other run went up on the store's thread, before the backup's
      // write was answered.
      auto f = other_before.get_future();
      ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      other = f.get();
    }
    EXPECT_TRUE(fs::is_empty(settings_.base_folder));
    EXPECT_EQ(store.open_uploads(), 0u);
    // Only the writes carry the condition, never a start or a part.
    for (const auto& r : store.conditional_requests()) {
      EXPECT_TRUE(r == "PUT " || r.starts_with("POST uploadId=")) << r;
    }
    EXPECT_EQ(store.conditional_requests().size(), 2u);

    if (not_honoured) {
      ASSERT_TRUE(backup.BackupSuccess) << backup.ErrorMsg;
      EXPECT_TRUE(*other) << other->error().Text();
      EXPECT_EQ(backup.Path, key);
      EXPECT_EQ(store.size_of(key), static_cast<std::uint64_t>(backup.BackupFileSize));
      // Said once by each client (a backup run makes one for its store).
      const auto lines = log->Messages();
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& l) {
                                return l.find("refuses If-None-Match") != std::string::npos;
                              }),
                2);
      continue;
    }
    const bool second_parts = c.backup_first ? c.other_parts : c.backup_parts;
    EXPECT_EQ(store.aborted(), second_parts);
    if (c.backup_first) {
      ASSERT_TRUE(backup.BackupSuccess) << backup.ErrorMsg;
      EXPECT_EQ(backup.Path, key);
      EXPECT_EQ(store.size_of(key), static_cast<std::uint64_t>(backup.BackupFileSize));
      ASSERT_FALSE(*other);
      EXPECT_THAT(other->error().Text(), HasSubstr(key + " refused by the store: " + taken));
    } else {
      ASSERT_TRUE(*other) << other->error().Text();
      EXPECT_EQ(store.size_of(key), other_size[c.other_parts]);
      EXPECT_FALSE(backup.BackupSuccess);
      EXPECT_THAT(backup.ErrorMsg, HasSubstr(key + " refused by the store: " + taken));
      EXPECT_EQ(backup.Path, "");
      EXPECT_EQ(backup.BackupFileSize, 0);
    }
  }
}

class FakeReporter : public Reporter {
 public:
  explicit FakeReporter(int failures) : failures_(failures) {}
  kit::Result<Reply> Callback(const kit::Context&, const BackupResultDTO& r) override {
    results.push_back(r);
    if (static_cast<int>(results.size()) <= failures_) {
      if (results.size() % 2 == 0) return kit::Fail(kit::Error("sidecar down"));
      return Reply{"SY99999999", "busy"};
    }
    return Reply{"0", ""};
  }
  kit::Result<void> Alert(std::string_view message) override {
    alerts.emplace_back(message);
    return {};
  }
  std::vector<BackupResultDTO> results;
  std::vector<std::string> alerts;

 private:
  int failures_;
};

TEST_F(Run, CallbackTriesAndAlert) {
  struct Case {
    int failures;
    bool fail_run;
    std::size_t calls, pauses, alerts;
  };
  for (const Case& c : {Case{0, false, 1, 0, 0}, Case{4, false, 5, 4, 0},
                        Case{5, true, 5, 4, 1}, Case{9, true, 5, 4, 1}}) {
    SCOPED_TRACE(c.failures);
    BackupDTO req;
    req.BackupType = "increment";
    req.LastPositionBinlogName = c.fail_run ? "mysql-bin.x" : "mysql-bin.000007";
    req.LocalDevice.Path = tmp_.path() + "/store";
    FakeReporter reporter(c.failures);
    std::vector<std::chrono::nanoseconds> pauses;
    RunAndReport({}, req, settings_, reporter, [&](auto d) { pauses.push_back(d); });
    EXPECT_EQ(reporter.results.size(), c.calls);
    EXPECT_EQ(pauses, std::vector<std::chrono::nanoseconds>(c.pauses, std::chrono::seconds(5)));
    ASSERT_EQ(reporter.alerts.size(), c.alerts);
    if (c.alerts) {
      EXPECT_EQ(reporter.alerts[0], reporter.results[0].ErrorMsg);
    }
    EXPECT_EQ(reporter.results[0].BackupSuccess, !c.fail_run);
  }
}

// A real server whose binlogs have another base name and lie in a folder
// apart from the data folder: the increment asks it and takes them.
TEST(RealServer, IncrementTakesBinlogsOfAnotherNameAndFolder) {
  kit::testing::TempDir tmp("velko-backup-server");
  const std::string dir = tmp.path() + "/server";
  const std::string logs = tmp.path() + "/elsewhere";
  auto started = kit::testing::RunToEnd({MARIADB_SCRIPT, "start", dir}, "/tmp",
                                        {{"MARIADB_LOG_BIN", logs + "/binlog"}});
  struct Stop {
    std::string dir;
    ~Stop() { (void)kit::testing::RunToEnd({MARIADB_SCRIPT, "stop", dir}, "/tmp"); }
  } stop{dir};
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  const std::string env = Slurp(dir + "/env");
  const auto value = [&](const std::string& key) {
    const auto at = env.find(key + "=");
    return env.substr(at + key.size() + 1, env.find('\n', at) - at - key.size() - 1);
  };
  mysql::ConnectOptions o;
  o.Port = static_cast<unsigned>(std::stoi(value("MARIADB_PORT")));
  o.User = value("MARIADB_ROOT_USER");
  o.Password = value("MARIADB_ROOT_PASSWORD");
  auto pool = mysql::Pool::Create(o);
  ASSERT_TRUE(pool);
  mysql::PoolSlot slot;
  slot.Set(std::move(*pool));
  const mysql::ApiOperator op("backup-test", &slot);
  ASSERT_TRUE(op.Exec("CREATE DATABASE d"));
  ASSERT_TRUE(op.Exec("FLUSH BINARY LOGS"));
  ASSERT_TRUE(op.Exec("CREATE TABLE d.t (id INT PRIMARY KEY)"));
  ASSERT_TRUE(op.Exec("FLUSH BINARY LOGS"));

  Settings s;
  s.base_folder = tmp.path() + "/base";
  s.data_dir = value("MARIADB_DATADIR");
  s.server_binlogs = [&op]() -> kit::Result<ServerBinlogs> {
    auto b = op.QueryBinlogs();
    if (!b) return kit::Fail(b.error());
    return ServerBinlogs{b->LogBin, b->Basename, b->Files};
  };
  auto server = s.server_binlogs();
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_TRUE(server->log_bin);
  EXPECT_EQ(fs::path(server->basename), fs::path(logs) / "binlog");
  ASSERT_GE(server->files.size(), 3u);
  EXPECT_EQ(server->files[0], "binlog.000001");

  BackupDTO req;
  req.BackupType = "increment";
  req.LastPositionBinlogName = "binlog.000002";
  req.LocalDevice.Path = tmp.path() + "/store";
  const BackupResultDTO res = DoBackup({}, req, s);
  ASSERT_TRUE(res.BackupSuccess) << res.ErrorMsg;
  EXPECT_EQ(res.PositionBinlogName, server->files.back());
  const std::string out = tmp.path() + "/out";
  fs::create_directories(out);
  ASSERT_TRUE(
      utils::RunBash("tar -xf " + utils::ShellQuote(res.Path) + " -C " + utils::ShellQuote(out)));
  const std::string folder = out + "/" + fs::path(res.Path).stem().string();
  for (std::size_t i = 1; i < server->files.size(); ++i) {
    EXPECT_TRUE(fs::exists(folder + "/" + server->files[i])) << server->files[i];
  }
  EXPECT_FALSE(fs::exists(folder + "/binlog.000001"));
  // A closed binlog comes back byte for byte.
  EXPECT_EQ(Slurp(folder + "/binlog.000002"), Slurp(logs + "/binlog.000002"));
}

}  // namespace
}  // namespace velko::backup
