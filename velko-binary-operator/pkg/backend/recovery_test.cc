// The binlog replay's conversion with a binlog tool stand-in that writes its
// arguments: which binlogs are converted, where the replay starts, and that
// no end time means no --stop-datetime.
#include "velko-binary-operator/pkg/backend/recovery.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "testing/process.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/pkg/utils/files.h"

namespace velko::backend {
namespace {

class ConvertToSql : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = tmp_.path() + "/bin";
    ASSERT_TRUE(utils::MkdirAll(bin, false));
    // Prints its arguments, one a line.
    ASSERT_TRUE(utils::WriteWholeFile(bin + "/mysqlbinlog",
                                      "#!/bin/bash\nprintf '%s\\n' \"$@\"\n", 0755));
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

TEST_F(ConvertToSql, FromTheBackupsBinlogOn) {
  auto sql = convertToSql({"mysql-bin.000012", "345"}, "", dir_);
  ASSERT_TRUE(sql) << sql.error().Text();
  ASSERT_EQ(*sql, (std::vector<std::string>{dir_ + "/mysql-bin.000012.sql",
                                            dir_ + "/mysql-bin.000013.sql"}));
  EXPECT_EQ(kit::testing::ReadFile((*sql)[0]),
            "--no-defaults\n--start-position=345\n" + dir_ + "/mysql-bin.000012\n");
  EXPECT_EQ(kit::testing::ReadFile((*sql)[1]), "--no-defaults\n" + dir_ + "/mysql-bin.000013\n");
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
            "--no-defaults\n--start-position=4\n--stop-datetime=2026-12-15 04:05:06'; rm -rf /\n" +
                dir_ + "/mysql-bin.000013\n");
}

TEST_F(ConvertToSql, ALeftoverFileEndsTheConversion) {
  ASSERT_TRUE(utils::WriteWholeFile(dir_ + "/mysql-bin.index", "", 0644));
  EXPECT_FALSE(convertToSql({"mysql-bin.000012", "4"}, "", dir_));
  EXPECT_EQ(getIndexOfBinlog("mysql.bin.000001").error().Text(), "invalid binlog file name");
  EXPECT_EQ(*getIndexOfBinlog("mysql-bin.000012"), 12);
}

}  // namespace
}  // namespace velko::backend
