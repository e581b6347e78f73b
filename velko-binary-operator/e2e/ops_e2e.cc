// The database operator end to end for the member operations, the standby
// set-up and the metric schedule: the real program with trusk-sim as its
// sidecar, a recording systemctl first in its PATH, a temporary option file,
// and the real metrics exporter reading the test MariaDB.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "orvix-common/crypto/signature.h"
#include "testing/process.h"
#include "testing/services.h"
#include "velko-binary-operator/pkg/mysql/db.h"

namespace {

using namespace std::chrono_literals;
using kit::testing::ChildProcess;
using kit::testing::ReadFile;
using kit::testing::WriteFile;
using Json = nlohmann::json;

// The same key goes into app.toml's [remote] table and signs every request in Api, so the operator
// accepts those requests only while both stay equal.
constexpr const char* kSignatureKey = "e2e-ops-signat-1";  // 16 characters
// The option file starts with this line, and MemberOperations expects to find it again after each
// member operation, whether the restart succeeded or failed.
constexpr const char* kFlagOff = "loose-group_replication_bootstrap_group = OFF";
// The line the recording systemctl must see in my.cnf during a successful restart, so the operator
// has to switch the flag on before calling systemctl.
constexpr const char* kFlagOn = "loose-group_replication_bootstrap_group = ON";

// Values of the shared "mariadb" service: they fill both app.toml and the direct connection in the
// standby test.
std::string Maria(std::string_view key) { return kit::testing::ServiceValue("mariadb", key); }

// Every test shares one operator, one trusk-sim and one exporter through static members. Tests run
// in the order they are written, and ZEndsOnSigterm stops the operator, so it has to stay last.
class VelkoOpsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array and
    // not a literal.
    char tmpl[] = "/tmp/velko-ops-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The recording systemctl: each call with the flag line the option file
    // holds at that moment; a file "fail" makes it exit 3.
    ASSERT_TRUE(WriteFile(dir_ + "/bin/systemctl",
                          "#!/bin/bash\nd='" + dir_ +
                              "'\necho \"$* | $(grep bootstrap_group \"$d/my.cnf\")\" >>\"$d/calls\"\n"
                              "[ -e \"$d/fail\" ] && exit 3\nexit 0\n"));
    ::chmod((dir_ + "/bin/systemctl").c_str(), 0755);
    // The recording systemctl greps this file on each call, so the calls file shows the flag as it
    // stood at that moment.
    ASSERT_TRUE(WriteFile(dir_ + "/my.cnf", std::string("[mysqld]\n") + kFlagOff + "\n"));

    // The exporter, reading its account from a file only its owner reads.
    ASSERT_TRUE(WriteFile(dir_ + "/exporter.cnf",
                          "[client]\nuser=" + Maria("MARIADB_ROOT_USER") +
                              "\npassword=" + Maria("MARIADB_ROOT_PASSWORD") +
                              "\nhost=127.0.0.1\nport=" + Maria("MARIADB_PORT") + "\n"));
    ::chmod((dir_ + "/exporter.cnf").c_str(), 0600);
    // FreePort only picks the port; app.toml's exportor_url points at the same address so the
    // operator scrapes this exporter.
    const std::string exporter_addr = "127.0.0.1:" + std::to_string(kit::testing::FreePort());
    // Nothing waits for the exporter to come up; the metric test allows for that by waiting for a
    // later tick.
    exporter_ = new ChildProcess({MYSQLD_EXPORTER_BIN, "--config.my-cnf=" + dir_ + "/exporter.cnf",
                                  "--web.listen-address=" + exporter_addr},
                                 dir_ + "/exporter.err");

    // Port 0 lets the system choose the port; the journal records each frame the operator sends,
    // and Bodies reads it.
    sim_ = new ChildProcess({TRUSK_SIM_BIN, "serve", "--listen", "127.0.0.1:0", "--journal",
                             dir_ + "/journal"},
                            dir_ + "/sim.err");
    // Empty when trusk-sim did not print its address within 20 seconds.
    const std::string sim_addr = sim_->WaitLine("listening on ", 20s);
    ASSERT_FALSE(sim_addr.empty()) << ReadFile(dir_ + "/sim.err");
    // Chosen before the operator starts, so app.toml and Api agree on the callback port.
    callback_port_ = kit::testing::FreePort();
    ASSERT_TRUE(WriteFile(dir_ + "/role.toml", "role = \"master\"\n"));
    // Unlike the shared OperatorToml, both schedules tick every second so metric frames come
    // quickly. The file also points mysql_config_path at the temporary my.cnf and names the METRIC
    // and OPCB topics that Bodies filters on.
    std::ostringstream toml;
    toml << "cluster_id = \"c1\"\ncluster_type = \"single\"\nlocal_ip = \"127.0.0.1\"\n"
         << "role_file_path = \"" << dir_ << "/role.toml\"\nself_healing = false\n"
         << "[remote]\nserver_addr = \"http://" << sim_addr << "\"\nport = " << callback_port_
         << "\nsignature_key = \"" << kSignatureKey << "\"\n"
         << "[mysql]\nhost = \"127.0.0.1:" << Maria("MARIADB_PORT") << "\"\nusername = \""
         << Maria("MARIADB_ROOT_USER") << "\"\npassword = \"" << Maria("MARIADB_ROOT_PASSWORD")
         << "\"\nmax_idle_conns = 2\nmax_open_conns = 8\ndata_dir = \"" << Maria("MARIADB_DATADIR")
         << "\"\nmysql_config_path = \"" << dir_ << "/my.cnf\"\n"
         << "[schedule]\nmetric = 1\nmember_status_check = 1\n"
         << "[ops]\nexportor_url = \"http://" << exporter_addr << "/metrics\"\n"
         << "export_metrics = \"mysql_up\"\n"
         << "status_mgmt_metric_topic_id = \"METRIC\"\nstatus_mgmt_metric_topic_type = \"MTR\"\n"
         << "[orvix]\noperate_callback_topic_id = \"OPCB\"\n"
         << "operate_callback_topic_type = \"TRN\"\n"
         << "[log]\nlog_file_rootpath = \"" << dir_ << "/log\"\nlog_file = \"operator.log\"\n"
         << "log_level = \"info\"\nconsole = true\n";
    ASSERT_TRUE(WriteFile(dir_ + "/app.toml", toml.str()));
    // getenv gives null when PATH is unset, hence the fallback.
    const char* path = std::getenv("PATH");
    // dir_/bin comes first in PATH, so every systemctl the operator runs is the recording script.
    op_ = new ChildProcess({OPERATOR_BIN, "-c", dir_ + "/app.toml", "--encrypt_config=false",
                            "-hot_refresh=false"},
                           dir_ + "/op.err",
                           {{"INSTANCE_ID", "e2e"},
                            {"VELKO_RECOVERY_LOCK", dir_ + "/lock/recovery.lock"},
                            {"PATH", dir_ + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin")}});
    ASSERT_FALSE(op_->WaitLine("Operator start success!!!", 60s).empty())
        << op_->Output() << ReadFile(dir_ + "/op.err");
  }
  // Removing the operator first stops any calls into the sidecar it still holds.
  static void TearDownTestSuite() {
    delete op_;
    delete sim_;
    delete exporter_;
    std::error_code ec;
    // dir_ stays empty when mkdtemp failed; the error_code keeps a failed removal from throwing.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // A signed platform request for this member: the reply's errorCode and
  // errorMsg (properties of an error reply, the body of a success).
  static std::pair<std::string, std::string> Api(const std::string& action,
                                                 const std::string& body = "{}") {
    // A fixed request time: the signature covers an empty body string and this time, so every
    // request carries the same signature.
    const std::string time = "1765765765000";
    std::vector<std::string> args{TRUSK_SIM_BIN, "send", "--to",
                                  "127.0.0.1:" + std::to_string(callback_port_), "--event", action,
                                  "--timeout-ms", "30000", "--body", body};
    for (const std::string& p : std::vector<std::string>{
             "operateType=Api", "action=" + action, "executorChoiceType=ip", "executorIp=127.0.0.1",
          "traceId=e2e-" + action, "requestTime=" + time,
          "signature=" + orvix::crypto::SignatureByBytes(kSignatureKey, "", time)}) {
      args.push_back("--prop");
      args.push_back(p);
    }
    auto r = kit::testing::RunToEnd(args, dir_);
    std::string code, msg;
    std::istringstream in(r.out);
    // Reading stops at the first empty line, which ends the properties, so a body line can never
    // be taken for an errorCode or errorMsg property.
    for (std::string line; std::getline(in, line) && !line.empty();) {
      // 10 is the length of "errorCode="; 9 below is the length of "errorMsg=".
      if (line.starts_with("errorCode=")) code = line.substr(10);
      if (line.starts_with("errorMsg=")) msg = line.substr(9);
    }
    // A success carries its code in the body, so only the code is read from there and msg stays
    // empty.
    if (code.empty()) {
      // Without a blank line the whole output is parsed; a parse failure yields a discarded value,
      // not an object, and the code stays empty.
      auto split = r.out.find("\n\n");
      auto body_json = Json::parse(split == std::string::npos ? r.out : r.out.substr(split + 2),
                                   nullptr, false);
      if (body_json.is_object()) code = body_json.value("errorCode", "");
    }
    return {code, msg};
  }

  // The bodies of the journal's messages under `event_id`, waiting for at
  // least `n` of them.
  static std::vector<std::string> Bodies(const std::string& event_id, std::size_t n) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (true) {
      // Each pass parses the whole journal again from its start, so the previous pass's results
      // are dropped first.
      out.clear();
      std::istringstream in(ReadFile(dir_ + "/journal"));
      for (std::string line; std::getline(in, line);) {
        auto j = Json::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("message")) continue;
        const auto& m = j["message"];
        if (m["TopicAttribute"].value("id", "") == event_id) out.push_back(m["Body"]);
      }
      // After the deadline whatever was found comes back, even fewer than n; callers check the
      // size.
      if (out.size() >= n || std::chrono::steady_clock::now() > deadline) return out;
      // Used only to wait up to a second before the next pass; its result is ignored.
      sim_->WaitLine("id=" + event_id, 1s);
    }
  }

  static std::string dir_;
  static int callback_port_;
  static ChildProcess *sim_, *op_, *exporter_;
};

std::string VelkoOpsE2E::dir_;
int VelkoOpsE2E::callback_port_ = 0;
ChildProcess *VelkoOpsE2E::sim_ = nullptr, *VelkoOpsE2E::op_ = nullptr,
             *VelkoOpsE2E::exporter_ = nullptr;

TEST_F(VelkoOpsE2E, MetricLinesReachThePlatformFromTheRealExporter) {
  // This first wait only shows that some metric frame arrived; the exporter's log explains an
  // empty result.
  auto bodies = Bodies("METRIC", 1);
  ASSERT_FALSE(bodies.empty()) << ReadFile(dir_ + "/exporter.err");
  // The exporter may have been starting at the first tick; a later one has it.
  bodies = Bodies("METRIC", 3);
  // The latest frame, taken once three have arrived, so the exporter had time to come up.
  const std::string& body = bodies.back();
  EXPECT_TRUE(body.starts_with("mysql_up 1\nglobal_storage_size ")) << body;
  EXPECT_NE(body.find("\nmysql_global_variables_max_connections 151\n"), std::string::npos);
  // The frame ends with this line and has no trailing newline.
  EXPECT_TRUE(body.ends_with("\nmysql_member_state_of_mgr 2")) << body;
}

TEST_F(VelkoOpsE2E, MemberOperations) {
  // Type 0 with asMaster and isSynch: the reply waits for the restart.
  auto [code, msg] = Api("MEMBER_OPERATE", R"({"operateId":"o1","type":0,"asMaster":true,"isSynch":true})");
  EXPECT_EQ(code, "0") << msg;
  // One restart call, made while the flag stood at ON.
  EXPECT_EQ(ReadFile(dir_ + "/calls"), std::string("restart mysql | ") + kFlagOn + "\n");
  EXPECT_EQ(ReadFile(dir_ + "/my.cnf"), std::string("[mysqld]\n") + kFlagOff + "\n");

  // While this file exists the recording systemctl exits with status 3.
  ASSERT_TRUE(WriteFile(dir_ + "/fail", ""));
  std::tie(code, msg) =
      Api("MEMBER_OPERATE", R"({"operateId":"o2","type":0,"asMaster":true,"isSynch":true})");
  EXPECT_EQ(code, "700028");
  EXPECT_EQ(msg, "start member failed, cause: exit status 3");
  // The flag returns to OFF even though the restart failed.
  EXPECT_EQ(ReadFile(dir_ + "/my.cnf"), std::string("[mysqld]\n") + kFlagOff + "\n");

  // Asynchronous: the reply gives 0 at once, and the outcome arrives later as an OPCB frame. The
  // fail file is still present, so that outcome is the failure.
  std::tie(code, msg) = Api("MEMBER_OPERATE", R"({"operateId":"o3","type":2,"isSynch":false})");
  EXPECT_EQ(code, "0") << msg;
  auto callbacks = Bodies("OPCB", 1);
  // The synchronous requests above left no OPCB frame, so only o3's callback is expected.
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(Json::parse(callbacks[0]),
            Json::parse(R"({"operateId":"o3","ip":"","status":-1,"errorMessage":"exit status 3"})"));
  ::unlink((dir_ + "/fail").c_str());
}

TEST_F(VelkoOpsE2E, StandbyRequestsOnAServerWithoutTheChannel) {
  // MariaDB knows no failover sources: the change of master is refused.
  auto [code, msg] = Api("INSTALL_AND_CONFIG_STANDBY",
                         R"({"members":[{"ip":"127.0.0.9","port":3306,"role":"master"}]})");
  // The first two requests fail with the same code and differ only in the message.
  EXPECT_EQ(code, "700048");
  EXPECT_EQ(msg, "config and start standby node failed because change master error");
  std::tie(code, msg) = Api("STANDBY_START");
  EXPECT_EQ(code, "700048");
  EXPECT_EQ(msg,
            "config and start standby node failed because start slave for channel 'mgr-standby' "
            "failed");

  // Unlike the channel requests, this one succeeds on MariaDB; the direct query below checks its
  // effect.
  std::tie(code, msg) = Api("SET_STANDBY_READONLY");
  EXPECT_EQ(code, "0") << msg;
  // A separate connection that bypasses the operator, so it shows the server's real read_only
  // value.
  velko::mysql::ConnectOptions o;
  o.Port = static_cast<unsigned>(std::stoi(Maria("MARIADB_PORT")));
  o.User = Maria("MARIADB_ROOT_USER");
  o.Password = Maria("MARIADB_ROOT_PASSWORD");
  auto conn = velko::mysql::Conn::Open(o);
  ASSERT_TRUE(conn);
  auto ro = (*conn)->Query("SELECT @@GLOBAL.read_only");
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->Data[0][0].value_or(""), "1");
  // Other tests use the same server, so read_only is switched back off here.
  ASSERT_TRUE((*conn)->Exec("SET GLOBAL read_only = 0"));  // the server is shared
}

// Last: ends the program.
TEST_F(VelkoOpsE2E, ZEndsOnSigterm) { EXPECT_EQ(op_->Stop(SIGTERM), 0); }

}  // namespace
