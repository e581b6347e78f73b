// The binlog replay's conversion with a binlog tool stand-in that writes its
// arguments: which binlogs are converted and in which order, where the
// replay starts, that no end time means no --stop-datetime, and which
// increments are refused before anything is converted.
#include "velko-binary-operator/pkg/backend/recovery.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/pkg/utils/files.h"

namespace velko::backend {
namespace {

constexpr const char* kCrcLine =
    "ERROR: Error in Log_event::read_log_event(): 'Event crc check failed! Most likely there is "
    "event corruption.', data_len: 54, event_type: 23";

class ConvertToSql : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = tmp_.path() + "/bin";
    ASSERT_TRUE(utils::MkdirAll(bin, false));
    // Prints its arguments, one a line; for a binlog that holds "changed"
    // or "late" it writes the real tool's lines for a checksum mismatch or
    // an end time past the binlog's end, and exits 0 either way.
    const std::string tool = R"(#!/bin/bash
printf '%s\n' "$@"
for f; do :; done
case $(cat "$f") in
  changed) echo ")" + std::string(kCrcLine) +
                             R"(" >&2
    echo 'ERROR: Could not read entry at offset 826: Error in log format or read error.' >&2 ;;
  late) echo "WARNING: Did not reach stop datetime '2026-12-15 04:05:06' before end of input" >&2 ;;
esac
exit 0
)";
    ASSERT_TRUE(utils::WriteWholeFile(bin + "/mysqlbinlog", tool, 0755));
    path_ = getenv("PATH");
    setenv("PATH", (bin + ":" + path_).c_str(), 1);
    dir_ = tmp_.path() + "/increment";
    ASSERT_TRUE(utils::MkdirAll(dir_, false));
    for (const char* n : {"mysql-bin.000011", "mysql-bin.000012", "mysql-bin.000013"}) {
      ASSERT_TRUE(utils::WriteWholeFile(dir_ + "/" + n, "binlog", 0644));
    }
  }
  void TearDown() override { setenv("PATH", path_.c_str(), 1); }

  kit::testing::TempDir tmp_{"velko-convert"};
  std::string path_;
  std::string dir_;
};

// Stop times as the binlog tool reads them, here in UTC: the tool's last
// readable second and the one after it, and texts that are no time.
TEST(StopTime, ParsedAsTheBinlogToolReadsIt) {
  const char* tz = ::getenv("TZ");
  const std::string old_tz = tz != nullptr ? tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    const char* text;
    std::int64_t want;  // -1: refused
  };
  const Case cases[] = {
      {"2038-01-19 03:14:07", kBinlogToolLastStopTime},
      {"2038-01-19T03:14:08", kBinlogToolLastStopTime + 1},
      {"2099-01-01 00:00:00", 4070908800},
      {"2099-01-01", -1},
      {"1970-01-01 00:00:00", 0},
      {"2024-02-30 00:00:00", -1},
      {"2024-13-01 00:00:00", -1},
      {"2024-01-01 24:00:00", -1},
      {"2024-1-01 00:00:00", -1},
      {"2024-01-01 00:00", -1},
      {"2024-01-01 00:00:00x", -1},
      {"yesterday", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseStopTime(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(t);
    } else {
      ASSERT_TRUE(t) << t.error().Text();
      EXPECT_EQ(*t, c.want);
    }
  }
  if (tz != nullptr) {
    ::setenv("TZ", old_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(ConvertToSql, FromTheBackupsBinlogOn) {
  auto sql = convertToSql({"mysql-bin.000012", "5"}, "", dir_);
  ASSERT_TRUE(sql) << sql.error().Text();
  ASSERT_EQ(*sql, (std::vector<std::string>{dir_ + "/mysql-bin.000012.sql",
                                            dir_ + "/mysql-bin.000013.sql"}));
  EXPECT_EQ(kit::testing::ReadFile((*sql)[0]),
            "--no-defaults\n--verify-binlog-checksum\n--start-position=5\n" + dir_ +
                "/mysql-bin.000012\n");
  EXPECT_EQ(kit::testing::ReadFile((*sql)[1]),
            "--no-defaults\n--verify-binlog-checksum\n" + dir_ + "/mysql-bin.000013\n");
  // Converted binlogs go; the older one is left untouched.
  EXPECT_EQ(*utils::ReadDirNames(dir_),
            (std::vector<std::string>{"mysql-bin.000011", "mysql-bin.000012.sql",
                                      "mysql-bin.000013.sql"}));
}

TEST_F(ConvertToSql, EndTimeReachesTheToolAsOneArgument) {
  auto sql = convertToSql({"mysql-bin.000013", "4"}, "2026-12-15 04:05:06'; rm -rf /", dir_);
  ASSERT_TRUE(sql);
  ASSERT_EQ(sql->size(), 1u);
  EXPECT_EQ(kit::testing::ReadFile(sql->front()),
            "--no-defaults\n--verify-binlog-checksum\n--start-position=4\n"
            "--stop-datetime=2026-12-15 04:05:06'; rm -rf /\n" +
                dir_ + "/mysql-bin.000013\n");
}

// A line of the tool's that begins with "ERROR" fails the conversion even
// though the tool exits 0: the error names the binlog and quotes the line.
// Its other lines (an end time past the binlog's end) do not.
TEST_F(ConvertToSql, AnErrorLineOfTheToolFailsIt) {
  ASSERT_TRUE(utils::WriteWholeFile(dir_ + "/mysql-bin.000013", "changed", 0644));
  auto sql = convertToSql({"mysql-bin.000012", "4"}, "", dir_);
  ASSERT_FALSE(sql);
  EXPECT_EQ(sql.error().Text(), "convert binlog " + dir_ +
                                    "/mysql-bin.000013 failed, err=the "
                                    "binlog tool wrote \"" +
                                    std::string(kCrcLine) + "\"");
  // mysql-bin.000012 was converted before; what the failed run left goes.
  for (const char* n : {"mysql-bin.000012.sql", "mysql-bin.000013.sql"}) {
    ASSERT_EQ(::unlink((dir_ + "/" + n).c_str()), 0) << n;
  }
  ASSERT_TRUE(utils::WriteWholeFile(dir_ + "/mysql-bin.000012", "binlog", 0644));
  ASSERT_TRUE(utils::WriteWholeFile(dir_ + "/mysql-bin.000013", "late", 0644));
  sql = convertToSql({"mysql-bin.000012", "4"}, "2026-12-15 04:05:06", dir_);
  ASSERT_TRUE(sql) << sql.error().Text();
  EXPECT_EQ(sql->size(), 2u);
}

// The increment must run from the full backup's binlog on without a gap,
// of the same base name, and hold nothing else; otherwise nothing is
// converted. Numbers, not names, give the order.
TEST_F(ConvertToSql, TheChainFromTheBackupsBinlogOn) {
  struct Case {
    std::vector<std::string> files;  // each holds the 6 bytes "binlog"
    std::string start;
    std::vector<std::string> converted;  // in order; empty when refused
    std::string error;
    std::string position = "4";
  };
  const std::vector<Case> cases = {
      {{"mysql-bin.999999", "mysql-bin.1000000", "mysql-bin.999998"},
       "mysql-bin.999999",
       {"mysql-bin.999999", "mysql-bin.1000000"},
       ""},
      {{"my.bin.000007", "my.bin.000008"}, "my.bin.000007", {"my.bin.000007", "my.bin.000008"}, ""},
      {{"mysql-bin.000013", "mysql-bin.000014"},
       "mysql-bin.000012",
       {},
       "the increment backup starts at binlog mysql-bin.000013, after the full backup's binlog "
       "mysql-bin.000012"},
      {{"mysql-bin.000010", "mysql-bin.000011"},
       "mysql-bin.000012",
       {},
       "the increment backup is older than the full backup: its newest binlog mysql-bin.000011 "
       "comes before the full backup's binlog mysql-bin.000012"},
      {{"mysql-bin.000012", "mysql-bin.000014", "mysql-bin.000015"},
       "mysql-bin.000012",
       {},
       "binlog mysql-bin.000013 is missing from the increment backup"},
      {{"mysql-bin.000012", "other-bin.000013"},
       "mysql-bin.000012",
       {},
       "file other-bin.000013 is a binlog of another base name than the full backup's binlog "
       "mysql-bin.000012"},
      {{"mysql-bin.000012", "mysql-bin.index"}, "mysql-bin.000012", {}, "parsing \"index\""},
      {{"mysql-bin.000012", "mysql-bin.12"}, "mysql-bin.000012", {}, "have the same number"},
      // Its copy of the full backup's binlog ends before the position, or
      // right at it.
      {{"mysql-bin.000012", "mysql-bin.000013"},
       "mysql-bin.000012",
       {},
       "the increment backup ends before the full backup: its copy of binlog mysql-bin.000012 "
       "holds 6 bytes, the full backup's position in it is 7",
       "7"},
      {{"mysql-bin.000012", "mysql-bin.000013"},
       "mysql-bin.000012",
       {"mysql-bin.000012", "mysql-bin.000013"},
       "",
       "6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.front() + " from " + c.start);
    const std::string dir = tmp_.path() + "/case";
    ASSERT_TRUE(utils::MkdirAll(dir, true));
    for (const auto& n : c.files) ASSERT_TRUE(utils::WriteWholeFile(dir + "/" + n, "binlog", 0644));
    auto sql = convertToSql({c.start, c.position}, "", dir);
    if (!c.error.empty()) {
      ASSERT_FALSE(sql);
      EXPECT_NE(sql.error().Text().find(c.error), std::string::npos) << sql.error().Text();
      auto left = utils::ReadDirNames(dir);
      ASSERT_TRUE(left);
      EXPECT_EQ(left->size(), c.files.size()) << "a refused increment is not converted";
      continue;
    }
    ASSERT_TRUE(sql) << sql.error().Text();
    std::vector<std::string> want;
    for (const auto& n : c.converted) want.push_back(dir + "/" + n + ".sql");
    EXPECT_EQ(*sql, want);
    EXPECT_EQ(kit::testing::ReadFile(want.front()),
              "--no-defaults\n--verify-binlog-checksum\n--start-position=" + c.position + "\n" +
                  dir + "/" + c.converted.front() + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(want.front().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(*getIndexOfBinlog("mysql-bin.000012"), 12);
  EXPECT_EQ(*getIndexOfBinlog("my.bin.000012"), 12);
  EXPECT_EQ(getIndexOfBinlog("mysqlbin").error().Text(), "invalid binlog file name");
}

}  // namespace
}  // namespace velko::backend
