/*
 * Tests ExistsMySqlProcess against a pid file in a scratch folder. The test's own process reads as
 * alive and a reaped child reads as ended. An unreadable or non-numeric file is an error, and
 * numbers below 1 read as not alive.
 */
#include "velko-binary-operator/pkg/utils/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace velko::utils {
namespace {

class ExistsMySqlProcessTest : public ::testing::Test {
 protected:
  // Overwrites mysql.pid with the given text; a failed write fails the test.
  void PidFile(std::string_view content) {
    ASSERT_TRUE(kit::testing::WriteFile(tmp_.path() + "/mysql.pid", content));
  }
  kit::testing::TempDir tmp_{"velko-pid"};
};

TEST_F(ExistsMySqlProcessTest, LiveAndEndedProcesses) {
  PidFile(std::to_string(::getpid()) + "\n");
  auto live = ExistsMySqlProcess(tmp_.path());
  ASSERT_TRUE(live.has_value());
  EXPECT_TRUE(*live);

  // The child exits at once and waitpid reaps it, so its number no longer names a live process
  // when it is probed.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  PidFile(std::to_string(child) + "\n");
  // A path that already ends in '/' gets no second slash before "mysql.pid".
  auto ended = ExistsMySqlProcess(tmp_.path() + "/");
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(*ended);
}

TEST_F(ExistsMySqlProcessTest, FileFaults) {
  EXPECT_FALSE(ExistsMySqlProcess(tmp_.path()).has_value());  // no pid file

  // Empty text and a leading space fail to parse. "0" and "-1" parse, but give false without an
  // error.
  const struct {
    std::string_view content;
    bool ok;
  } cases[] = {
      {"12a\n", false}, {"", false}, {" 12\n", false},
      // kill() would read these as process groups: not one live server.
      {"0\n", true}, {"-1\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.content));
    PidFile(c.content);
    auto r = ExistsMySqlProcess(tmp_.path());
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_FALSE(*r);
    }
  }
}

TEST(Getuuid, ThirtyTwoLowerCaseHexDigits) {
  const std::string id = Getuuid();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}

}  // namespace
}  // namespace velko::utils
