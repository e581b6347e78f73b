/*
 * Checks CfgOperator against whole file contents in a fresh temporary directory: each case writes
 * my.cnf, runs one call and compares every byte, pinning where added lines go, line feeds and
 * untouched groups. Also checked are the log lines of an add, that a missing file fails and is
 * never created, that a symbolic link stays while its target is edited, and that two threads
 * editing at once lose no change.
 */
#include "velko-binary-operator/pkg/mysql/cfg_operator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

#include "testing/log_capture.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace velko::mysql {
namespace {

using kit::testing::ReadFile;

// Iterating the map yields ssl-ca, ssl-cert, ssl-key, the order of kSslLines, so a full add
// inserts exactly kSslLines.
const std::map<std::string, std::string> kSsl = {
    {"ssl-ca", "/etc/mysql/ca.pem"}, {"ssl-cert", "/etc/mysql/cert.pem"}, {"ssl-key", "/etc/mysql/key.pem"}};
constexpr std::string_view kSslLines =
    "ssl-ca=/etc/mysql/ca.pem\nssl-cert=/etc/mysql/cert.pem\nssl-key=/etc/mysql/key.pem";

class CfgOperatorTest : public ::testing::Test {
 protected:
  std::string Path() const { return tmp_.path() + "/my.cnf"; }
  void Put(std::string_view content) { ASSERT_TRUE(kit::testing::WriteFile(Path(), content)); }
  // A new operator per call is enough, as the class holds only its two paths.
  CfgOperator Cfg() const { return CfgOperator(Path(), tmp_.path() + "/lock/option-file.lock"); }
  kit::testing::TempDir tmp_{"velko-mycnf"};
};

TEST_F(CfgOperatorTest, AddWritesIntoTheServerGroup) {
  const std::string lines(kSslLines);
  // "ends without a line feed" shows additions joined after the last line with none added at the
  // end, "empty server group" shows them right after the header, and "no server group" shows the
  // client's ssl-ca ignored and a new [mysqld] group appended.
  const struct {
    std::string name, before, after;
  } cases[] = {
      {"ends without a line feed", "[mysqld]\nport=3306", "[mysqld]\nport=3306\n" + lines},
      {"ends with one", "[mysqld]\nport=3306\n", "[mysqld]\nport=3306\n" + lines + "\n"},
      // The lines go into the server's group, not into the group after it.
      {"client group last", "[mysqld]\nport=3306\n\n[client]\nuser=u\n",
       "[mysqld]\nport=3306\n" + lines + "\n\n[client]\nuser=u\n"},
      {"empty server group", "[mysqld]\n[client]\n", "[mysqld]\n" + lines + "\n[client]\n"},
      {"no server group", "[client]\nssl-ca=/c\n", "[client]\nssl-ca=/c\n[mysqld]\n" + lines + "\n"},
      {"empty", "", "[mysqld]\n" + lines + "\n"},
      // Blanks around "=" or a prefix do not set the key: the old line stays.
      {"look-alike lines", "[mysqld]\nssl-ca = /x\n#ssl-cert=/y\nloose-ssl-key=/z\n",
       "[mysqld]\nssl-ca = /x\n#ssl-cert=/y\nloose-ssl-key=/z\n" + lines + "\n"},
      // Only what the group lacks is added.
      {"one key set", "[mysqld]\n  ssl-cert=/etc/mysql/cert.pem\n",
       "[mysqld]\n  ssl-cert=/etc/mysql/cert.pem\nssl-ca=/etc/mysql/ca.pem\nssl-key=/etc/mysql/key.pem\n"},
      {"all set", "[mysqld]\n" + lines + "\n", "[mysqld]\n" + lines + "\n"},
  };
  // The cases share one file, rewritten by Put before each run; SCOPED_TRACE names the failing
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.before);
    ASSERT_TRUE(Cfg().AddSSLVariables(kSsl).has_value());
    EXPECT_EQ(ReadFile(Path()), c.after);
  }
  // The group names another file: not what was asked, and nothing written.
  Put("[mysqld]\nssl-ca=/other/ca.pem\n");
  auto r = Cfg().AddSSLVariables(kSsl);
  ASSERT_FALSE(r.has_value());
  // The error quotes the group, the path and the value already there, and the file stays byte for
  // byte as it was.
  EXPECT_EQ(r.error().Text(), "the [mysqld] group of " + Path() + " already sets ssl-ca=/other/ca.pem");
  EXPECT_EQ(ReadFile(Path()), "[mysqld]\nssl-ca=/other/ca.pem\n");
}

TEST_F(CfgOperatorTest, AddLogsAndNeverCreatesTheFile) {
  kit::testing::LogCapture logs;
  auto missing = Cfg().AddSSLVariables(kSsl);
  // The stat fails first, so the file is still absent afterwards.
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(std::filesystem::exists(Path()));

  Put("[mysqld]\n");
  ASSERT_TRUE(Cfg().AddSSLVariables({{"ssl-ca", "/a"}}).has_value());
  const std::vector<std::string> msgs = logs.Messages();
  // Two messages per call: the start line and the stat failure from the first, the start line and
  // the success line from the second.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], "add variables into config file " + Path() + "...");
  EXPECT_TRUE(msgs[1].starts_with("read file info of " + Path() + " failed, err=")) << msgs[1];
  EXPECT_EQ(msgs[3], "add variables 'ssl-ca=/a' into config file " + Path() + " success");
}

TEST_F(CfgOperatorTest, RemoveDropsEveryServerLineThatSetsAKey) {
  // "exact and indented" drops both ssl-ca lines but keeps ssl-capath, whose character after the
  // key is 'p'; "several keys" shows a missing final line feed stays missing.
  const struct {
    std::string name, before, after;
    std::vector<std::string> keys;
  } cases[] = {
      {"exact and indented", "[mysqld]\nssl-ca=/a\n   ssl-ca=/b\nssl-capath=/c\nport=1\n",
       "[mysqld]\nssl-capath=/c\nport=1\n", {"ssl-ca"}},
      {"several keys, no final line feed", "[mysqld]\nssl-ca=/a\nx=1\nssl-key=/k", "[mysqld]\nx=1",
       {"ssl-ca", "ssl-key"}},
      {"nothing to remove", "[mysqld]\na=1\n\nb = 2\n", "[mysqld]\na=1\n\nb = 2\n", {"ssl-ca"}},
      {"look-alikes stay", "[mysqld]\nssl-ca = /a\n#ssl-ca=/b\n", "[mysqld]\nssl-ca = /a\n#ssl-ca=/b\n",
       {"ssl-ca"}},
      // The client's own TLS lines are not the server's.
      {"client group kept", "[client]\nssl-ca=/c\n[mysqld]\nssl-ca=/s\n", "[client]\nssl-ca=/c\n[mysqld]\n",
       {"ssl-ca"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.before);
    ASSERT_TRUE(Cfg().RemoveVariables(c.keys).has_value());
    EXPECT_EQ(ReadFile(Path()), c.after);
  }
  // Removing from a missing file fails and does not create it.
  std::filesystem::remove(Path());
  EXPECT_FALSE(Cfg().RemoveVariables({"ssl-ca"}).has_value());
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

TEST_F(CfgOperatorTest, SwitchLineChangesTheServerGroupInTheLinkedFile) {
  constexpr std::string_view kOff = "loose-group_replication_bootstrap_group = OFF";
  constexpr std::string_view kOn = "loose-group_replication_bootstrap_group = ON";
  // The real file sits elsewhere and my.cnf links to it; the edit must reach the target and leave
  // the link a link.
  const std::string target = tmp_.path() + "/real.cnf";
  ASSERT_TRUE(kit::testing::WriteFile(
      target, "[client]\n" + std::string(kOff) + "\n[mysqld]\n  " + std::string(kOff) + " \nport=1\n"));
  std::filesystem::create_symlink(target, Path());
  // Only the [mysqld] line matches: the [client] copy stays OFF, and the matched line keeps its
  // two-space indent but loses its trailing blank.
  EXPECT_EQ(Cfg().SwitchLine(kOff, kOn), 1);
  EXPECT_TRUE(std::filesystem::is_symlink(Path()));
  EXPECT_EQ(ReadFile(target),
            "[client]\n" + std::string(kOff) + "\n[mysqld]\n  " + std::string(kOn) + "\nport=1\n");
  // Written another way, the line is not the one looked for.
  ASSERT_TRUE(kit::testing::WriteFile(target, "[mysqld]\nloose-group_replication_bootstrap_group=OFF\n"));
  EXPECT_EQ(Cfg().SwitchLine(kOff, kOn), 0);
  EXPECT_EQ(ReadFile(target), "[mysqld]\nloose-group_replication_bootstrap_group=OFF\n");
}

// Edits from two threads at once: each one's change is in the file once it
// returns, until that thread changes it again.
TEST_F(CfgOperatorTest, ConcurrentEditsLoseNothing) {
  constexpr std::string_view kOff = "loose-group_replication_bootstrap_group = OFF";
  constexpr std::string_view kOn = "loose-group_replication_bootstrap_group = ON";
  Put("[mysqld]\n" + std::string(kOff) + "\nport=1\n");
  // Counts every call that failed or whose change was missing when its own thread read the file
  // right after.
  std::atomic<int> lost{0};
  auto ssl = [&] {
    for (int i = 0; i < 60; ++i) {
      if (!Cfg().AddSSLVariables(kSsl) ||
          ReadFile(Path()).find(std::string(kSslLines)) == std::string::npos) {
        ++lost;
      }
      if (!Cfg().RemoveVariables({"ssl-ca", "ssl-cert", "ssl-key"}) ||
          ReadFile(Path()).find("ssl-") != std::string::npos) {
        ++lost;
      }
    }
  };
  auto flag = [&] {
    for (int i = 0; i < 60; ++i) {
      // Only this thread touches the flag line, so each switch must find exactly one line; a
      // rewrite by the other thread built on an older read would undo it.
      if (Cfg().SwitchLine(kOff, kOn) != 1 || ReadFile(Path()).find(kOn) == std::string::npos) ++lost;
      if (Cfg().SwitchLine(kOn, kOff) != 1 || ReadFile(Path()).find(kOff) == std::string::npos) ++lost;
    }
  };
  std::thread a(ssl), b(flag);
  a.join();
  b.join();
  EXPECT_EQ(lost.load(), 0);
  // Each add is undone by a remove and each switch by its reverse, so the file ends as Put wrote
  // it.
  EXPECT_EQ(ReadFile(Path()), "[mysqld]\n" + std::string(kOff) + "\nport=1\n");
}

}  // namespace
}  // namespace velko::mysql
