#include "velko-binary-operator/pkg/mysql/cfg_operator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/log_capture.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace velko::mysql {
namespace {

using kit::testing::ReadFile;

const std::map<std::string, std::string> kSsl = {
    {"ssl-ca", "/etc/mysql/ca.pem"}, {"ssl-cert", "/etc/mysql/cert.pem"}, {"ssl-key", "/etc/mysql/key.pem"}};
constexpr std::string_view kSslLines =
    "ssl-ca=/etc/mysql/ca.pem\nssl-cert=/etc/mysql/cert.pem\nssl-key=/etc/mysql/key.pem";

class CfgOperatorTest : public ::testing::Test {
 protected:
  std::string Path() const { return tmp_.path() + "/my.cnf"; }
  void Put(std::string_view content) { ASSERT_TRUE(kit::testing::WriteFile(Path(), content)); }
  kit::testing::TempDir tmp_{"velko-mycnf"};
};

TEST_F(CfgOperatorTest, AddAppendsAfterOneLineFeedAndEndsWithout) {
  const struct {
    std::string name, before, after;
  } cases[] = {
      {"ends without a line feed", "[mysqld]\nport=3306",
       "[mysqld]\nport=3306\n" + std::string(kSslLines)},
      {"ends with one", "[mysqld]\nport=3306\n", "[mysqld]\nport=3306\n" + std::string(kSslLines)},
      {"empty", "", "\n" + std::string(kSslLines)},
      // Blanks around "=" or a prefix do not set the key: the old line stays.
      {"look-alike lines", "ssl-ca = /x\n#ssl-cert=/y\nloose-ssl-key=/z\n",
       "ssl-ca = /x\n#ssl-cert=/y\nloose-ssl-key=/z\n" + std::string(kSslLines)},
      // One key already set is enough to write nothing.
      {"one key set", "[mysqld]\n  ssl-cert=/x\n", "[mysqld]\n  ssl-cert=/x\n"},
      {"set in another group", "[client]\nssl-key=/k\n[mysqld]\n", "[client]\nssl-key=/k\n[mysqld]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.before);
    ASSERT_TRUE(CfgOperator(Path()).AddSSLVariables(kSsl).has_value());
    EXPECT_EQ(ReadFile(Path()), c.after);
  }
}

TEST_F(CfgOperatorTest, AddLogsAndNeverCreatesTheFile) {
  kit::testing::LogCapture logs;
  auto missing = CfgOperator(Path()).AddSSLVariables(kSsl);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(std::filesystem::exists(Path()));

  Put("[mysqld]\n");
  ASSERT_TRUE(CfgOperator(Path()).AddSSLVariables({{"ssl-ca", "/a"}}).has_value());
  const std::vector<std::string> msgs = logs.Messages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], "add variables into config file " + Path() + "...");
  EXPECT_TRUE(msgs[1].starts_with("read file info of " + Path() + " failed, err=")) << msgs[1];
  EXPECT_EQ(msgs[3], "add variables 'ssl-ca=/a' into config file " + Path() + " success");
}

TEST_F(CfgOperatorTest, RemoveDropsEveryLineThatSetsAKey) {
  const struct {
    std::string name, before, after;
    std::vector<std::string> keys;
  } cases[] = {
      {"exact and indented", "[mysqld]\nssl-ca=/a\n   ssl-ca=/b\nssl-capath=/c\nport=1\n",
       "[mysqld]\nssl-capath=/c\nport=1\n", {"ssl-ca"}},
      {"several keys, no final line feed", "ssl-ca=/a\nx=1\nssl-key=/k", "x=1", {"ssl-ca", "ssl-key"}},
      {"nothing to remove", "a=1\n\nb = 2\n", "a=1\n\nb = 2\n", {"ssl-ca"}},
      {"look-alikes stay", "ssl-ca = /a\n#ssl-ca=/b\n", "ssl-ca = /a\n#ssl-ca=/b\n", {"ssl-ca"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.before);
    ASSERT_TRUE(CfgOperator(Path()).RemoveVariables(c.keys).has_value());
    EXPECT_EQ(ReadFile(Path()), c.after);
  }
  std::filesystem::remove(Path());
  EXPECT_FALSE(CfgOperator(Path()).RemoveVariables({"ssl-ca"}).has_value());
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

}  // namespace
}  // namespace velko::mysql
