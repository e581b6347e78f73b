// The database operator end to end against a MySQL server that stops
// answering: the real program on a MySQL-protocol stand-in (mysql-sim),
// which is then stopped with SIGSTOP, so it accepts connections and never
// answers. A request still gets its failure reply, within its time budget.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include "testing/process.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/e2e/operator_harness.h"

namespace {

using namespace std::chrono_literals;
using kit::testing::ChildProcess;
using kit::testing::ReadFile;
using velko::e2e::Reply;

constexpr const char* kHungSignatureKey = "e2e-signature-k2";  // 16 characters

TEST(HungMysqlE2E, RequestGetsItsFailureWhenTheServerStopsAnswering) {
  kit::testing::TempDir tmp("velko-hung");
  const std::string dir = tmp.path();

  ASSERT_TRUE(kit::testing::WriteFile(
      dir + "/script.json",
      R"([{"match": "^select 1 as result$", "columns": ["result"], "rows": [["1"]]}])"));
  ChildProcess mysql({MYSQL_SIM_BIN, "--script", dir + "/script.json", "--user", "operator"},
                     dir + "/mysql.err", {{"MYSQL_SIM_PASSWORD", "sim-pw"}});
  const std::string mysql_port = mysql.WaitLine("mysql-sim: listening on 127.0.0.1:", 10s);
  ASSERT_FALSE(mysql_port.empty()) << ReadFile(dir + "/mysql.err");

  std::string sim_addr;
  std::unique_ptr<ChildProcess> sim = velko::e2e::StartSim(dir, sim_addr);
  ASSERT_FALSE(sim_addr.empty()) << ReadFile(dir + "/sim.err");
  const int callback_port = kit::testing::FreePort();
  std::ostringstream toml;
  toml << "cluster_id = \"c1\"\ncluster_type = \"single\"\nlocal_ip = \"127.0.0.1\"\n"
       << "role_file_path = \"" << dir << "/role.toml\"\nself_healing = false\n"
       << "[remote]\nserver_addr = \"" << sim_addr << "\"\nport = " << callback_port
       << "\nsignature_key = \"" << kHungSignatureKey << "\"\n"
       << "[mysql]\nhost = \"127.0.0.1:" << mysql_port << "\"\nusername = \"operator\"\n"
       << "password = \"sim-pw\"\nmax_idleconns = 2\nmax_openconns = 8\n"
       << "[schedule]\nmetric = 60\nmember_status_check = 60\n"
       << "[log]\nlog_file_rootpath = \"" << dir << "/log\"\nlog_file = \"operator.log\"\n"
       << "log_level = \"info\"\nconsole = true\n";
  ASSERT_TRUE(kit::testing::WriteFile(dir + "/role.toml", "role = \"master\"\n"));
  ASSERT_TRUE(kit::testing::WriteFile(dir + "/app.toml", toml.str()));
  std::unique_ptr<ChildProcess> op = velko::e2e::StartOperator(dir, dir + "/app.toml");
  ASSERT_NE(op, nullptr);

  ASSERT_EQ(::kill(mysql.pid(), SIGSTOP), 0);
  // trusk-sim send gives up after 20 s, well inside the request's 30 s
  // budget: a reply at all means the statement did not wait for ever.
  Reply r = velko::e2e::Send(
      dir, callback_port, "DATABASES_QUERY", "{}",
      velko::e2e::Signed({"operateType=Api", "action=DATABASES_QUERY", "executorChoiceType=ip",
                          "executorIp=127.0.0.1", "traceId=e2e-hung"},
                         kHungSignatureKey));
  ::kill(mysql.pid(), SIGCONT);
  EXPECT_EQ(r.Code(), "700021") << r.raw;
  EXPECT_NE(r.Msg().find("query databases failed, cause: "), std::string::npos) << r.raw;
}

}  // namespace
