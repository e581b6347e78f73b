// mysql-sim as a process: the operator's Group Replication queries answered
// from a script, through the real client library and pool.
#include <gtest/gtest.h>

#include "testing/process.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/pkg/mysql/mgr_operator.h"

namespace {

using namespace std::chrono_literals;

// The script answers the two member-count queries and makes "stop group_replication" fail. The
// password reaches the sim only through its environment.
TEST(MysqlSimTest, AnswersFromItsScriptAndChecksThePassword) {
  kit::testing::TempDir dir("mysql-sim-e2e");
  std::string script = dir.path() + "/script.json";
  ASSERT_TRUE(kit::testing::WriteFile(script, R"([
    {"match": "normalMemberCount", "columns": ["normalMemberCount"], "rows": [["2"]]},
    {"match": "group_replication_group_seeds", "columns": ["Variable_name", "Value"],
     "rows": [["group_replication_group_seeds", "a:33061,b:33061,c:33061"]]},
    {"match": "^stop group_replication$",
     "error": {"code": 3093, "state": "HY000", "message": "The STOP GROUP_REPLICATION command failed."}}
  ])"));
  kit::testing::ChildProcess sim({MYSQL_SIM_BIN, "--script", script, "--user", "operator"},
                                 dir.path() + "/err.log", {{"MYSQL_SIM_PASSWORD", "pw"}});
  std::string port = sim.WaitLine("mysql-sim: listening on 127.0.0.1:", 10s);
  // An empty result means the listening line never came, so the sim's standard error is shown
  // instead.
  ASSERT_FALSE(port.empty()) << kit::testing::ReadFile(dir.path() + "/err.log");

  velko::mysql::ConnectOptions o;
  o.Port = static_cast<unsigned>(std::stoi(port));
  o.User = "operator";
  o.Password = "pw";
  velko::mysql::PoolSlot slot;
  slot.Set(std::move(*velko::mysql::Pool::Create(o)));
  velko::mysql::MgrOperator mgr("Database", &slot);
  auto counts = mgr.QueryMemberCount();
  ASSERT_TRUE(counts.has_value()) << counts.error().Text();
  // The expected 3 matches the three comma-separated addresses in the scripted seeds value, and
  // the 2 is the scripted normalMemberCount row.
  EXPECT_EQ(counts->member_count, 3);
  EXPECT_EQ(counts->normal_member_count, 2);
  auto restart = mgr.RestartGroupReplication();
  ASSERT_FALSE(restart.has_value());
  // The error text carries the scripted code, state and message unchanged.
  EXPECT_EQ(restart.error().Text(), "Error 3093 (HY000): The STOP GROUP_REPLICATION command failed.");

  o.Password = "wrong";
  auto denied = velko::mysql::Conn::Open(o);
  ASSERT_FALSE(denied.has_value());
  // A wrong password must be refused at the handshake with MySQL's access-denied error number.
  EXPECT_EQ(velko::mysql::ErrorNumber(denied.error()), 1045);

  // Stop ends the sim by signal; only then does it print the statements it received.
  EXPECT_EQ(sim.Stop(), 0);
  std::string out = sim.Output();
  EXPECT_NE(out.find("query: stop group_replication\n"), std::string::npos) << out;
  // The failed stop must keep the restart from ever sending "start group_replication".
  EXPECT_EQ(out.find("start group_replication"), std::string::npos) << out;
}

// No MYSQL_SIM_PASSWORD is set here. The hung sim never sends a greeting, so the password does not
// matter.
TEST(MysqlSimTest, HungAcceptsAndNeverAnswers) {
  kit::testing::TempDir dir("mysql-sim-hang");
  std::string script = dir.path() + "/script.json";
  ASSERT_TRUE(kit::testing::WriteFile(script, "[]"));
  kit::testing::ChildProcess sim({MYSQL_SIM_BIN, "--script", script, "--hang"},
                                 dir.path() + "/err.log", {});
  std::string port = sim.WaitLine("mysql-sim: listening on 127.0.0.1:", 10s);
  ASSERT_FALSE(port.empty()) << kit::testing::ReadFile(dir.path() + "/err.log");

  velko::mysql::ConnectOptions o;
  o.Port = static_cast<unsigned>(std::stoi(port));
  o.User = "operator";
  // The short limits make Open give up within seconds instead of waiting on a greeting that never
  // comes.
  o.Limits = {1s, 1s, 1s};
  auto conn = velko::mysql::Conn::Open(o);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(velko::mysql::IsNetworkError(conn.error())) << conn.error().Text();
  EXPECT_EQ(sim.Stop(), 0);
}

}  // namespace
