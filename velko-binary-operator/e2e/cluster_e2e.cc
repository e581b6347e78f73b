// A cluster end to end: three database operators and the proxy host's
// operator as processes, each with its own MySQL-protocol stand-in scripting
// Group Replication rows, joined through a mesh of sidecar simulators; the
// proxy steers the Data Plane API stand-in, which drives a real haproxy.
// Shows the join, the member lists converging, the master set in haproxy,
// the failover after the master's operator is killed (and prints its time),
// and the server deleted with an alert once the majority is lost.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/net/http_client.h"
#include "orvix-common/crypto/signature.h"
#include "testing/fake_sidecar.h"
#include "testing/mysql_standin.h"
#include "testing/process.h"
#include "testing/tag_server.h"

namespace {

using namespace std::chrono_literals;
using kit::testing::ChildProcess;
using kit::testing::MysqlStandin;
using kit::testing::ReadFile;
using kit::testing::StandinReply;
using kit::testing::TagServer;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "e2e-cluster-key1";  // 16 characters
constexpr const char* kDbUser = "operator";
constexpr const char* kDbPassword = "st4nd-in-e2e";
constexpr const char* kApiPassword = "dp-e2e-pass";

// Polls `cond` every 50 ms until the deadline, then checks once more after it, so a condition that
// turns true during the last sleep still passes; the default allows 20 s.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// What a fresh connection through haproxy's frontend receives.
std::string Fetch(int port) { return kit::testing::FetchTag(port, 2s); }

// A port free on 127.0.0.1, .2 and .3 alike (the backend port of every member).
int SharedFreePort() {
  for (int tries = 0; tries < 20; ++tries) {
    const int port = kit::testing::FreePort();
    bool ok = true;
    for (const char* ip : {"127.0.0.2", "127.0.0.3"}) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, ip, &a.sin_addr);
      // A failed `socket` call returns -1, so the `bind` fails too; a failure on either address
      // rejects the port.
      ok &= ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      ::close(fd);
    }
    if (ok) return port;
  }
  return 0;
}

// One operator with its sidecar simulator and MySQL stand-in.
struct Node {
  std::string ip;
  std::string role;  // in the role file at start
  int callback_port = 0;
  std::unique_ptr<MysqlStandin> db;
  std::unique_ptr<ChildProcess> sim, op;

  // The Group Replication row of this member.
  void Script(const std::string& state, const std::string& primary, const std::string& master_ip) {
    // Answers any statement containing this text with one row for this member; an empty `primary`
    // or `master_ip` becomes SQL NULL, and the test calls this again mid-run to change what the
    // member reports.
    db->On("replication_group_members` m WHERE",
           StandinReply::Rows({"member_host", "member_port", "member_state", "primary", "master_ip"},
                              {{ip, "3306", state,
                                primary.empty() ? std::nullopt : std::optional<std::string>(primary),
                                master_ip.empty() ? std::nullopt
                                                  : std::optional<std::string>(master_ip)}}));
  }
};

class ClusterE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velko-cluster-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    backend_port_ = SharedFreePort();
    ASSERT_NE(backend_port_, 0);
    frontend_port_ = kit::testing::FreePort();
    api_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{DATAPLANE_SIM_BIN, "--port", "0", "--user", "admin", "--backend",
                                 "mysql_back", "--frontend",
                                 "front=127.0.0.1:" + std::to_string(frontend_port_) + "=mysql_back",
                                 "--haproxy", "/usr/sbin/haproxy", "--work-dir", dir_ + "/haproxy"},
        dir_ + "/api.err", std::map<std::string, std::string>{{"DATAPLANE_SIM_PASSWORD", kApiPassword}});
    api_url_ = api_->WaitLine("listening on ", 20s);
    ASSERT_FALSE(api_url_.empty()) << ReadFile(dir_ + "/api.err");
    // Each tag server answers with "db-" and its address, so `Fetch` through haproxy shows which
    // member the backend server points at.
    for (int i = 1; i <= 3; ++i) {
      tags_.push_back(std::make_unique<TagServer>("db-127.0.0." + std::to_string(i),
                                                  "127.0.0." + std::to_string(i), backend_port_));
      ASSERT_TRUE(tags_.back()->ok());
    }
    const char* roles[] = {"master", "slave", "slave", "proxy"};
    for (int i = 0; i < 4; ++i) {
      Node& n = nodes_[i];
      n.ip = "127.0.0." + std::to_string(i + 1);
      n.role = roles[i];
      n.callback_port = kit::testing::FreePort();
      n.db = std::make_unique<MysqlStandin>(kDbUser, kDbPassword);
      ASSERT_TRUE(n.db->Start());
      n.db->On("^select 1 as result$", StandinReply::Rows({"result"}, {{"1"}}));
      // Fixed replies so every operator sees a healthy group of three members with no GTID gap.
      n.db->On("normalMemberCount", StandinReply::Rows({"normalMemberCount"}, {{"3"}}));
      n.db->On("group_replication_group_seeds",
               StandinReply::Rows({"Variable_name", "Value"},
                                  {{"group_replication_group_seeds", "a:1,b:1,c:1"}}));
      n.db->On("GTID_SUBTRACT", StandinReply::Rows({"gitIdGap"}, {{""}}));
      n.Script("ONLINE", i == 0 ? "YES" : "NO", "127.0.0.1");
    }
  }

  void TearDown() override {
    // Processes first (the operators before their sidecars), then the folder.
    for (Node& n : nodes_) n.op.reset();
    for (Node& n : nodes_) n.sim.reset();
    api_.reset();
    // The folder goes last, once no child process writes its logs, journals or haproxy files in it
    // any more.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The sidecar simulator starts first because its printed address goes into the operator's
  // configuration; all simulators share one mesh folder and the topic c1, so cluster messages
  // reach every node.
  void StartNode(Node& n) {
    const std::string d = dir_ + "/" + n.ip;
    std::filesystem::create_directories(d);
    n.sim = std::make_unique<ChildProcess>(
        std::vector<std::string>{TRUSK_SIM_BIN, "serve", "--listen", "127.0.0.1:0", "--journal",
                                 d + "/journal", "--mesh", dir_ + "/mesh", "--app",
                                 "127.0.0.1:" + std::to_string(n.callback_port), "--mesh-topic",
                                 "c1"},
        d + "/sim.err");
    const std::string sim_addr = n.sim->WaitLine("listening on ", 20s);
    ASSERT_FALSE(sim_addr.empty()) << ReadFile(d + "/sim.err");
    ASSERT_TRUE(kit::testing::WriteFile(d + "/role.toml", "role = \"" + n.role + "\"\n"));
    std::ostringstream toml;
    // Every schedule that the test watches runs each second, while metric and data_space_clean run
    // hourly so they stay out of the test; trusk_restart_cmd is the shell's no-op `true`.
    toml << "cluster_id = \"c1\"\ncluster_type = \"cluster\"\nlocal_ip = \"" << n.ip << "\"\n"
         << "role_file_path = \"" << d << "/role.toml\"\nself_healing = false\n"
         << "trusk_restart_cmd = \"true\"\n"
         << "[remote]\nserver_addr = \"http://" << sim_addr << "\"\nport = " << n.callback_port
         << "\nsignature_key = \"" << kKey << "\"\n"
         << "[mysql]\nhost = \"127.0.0.1:" << n.db->port() << "\"\nusername = \"" << kDbUser
         << "\"\npassword = \"" << kDbPassword << "\"\nmax_idle_conns = 2\nmax_open_conns = 4\n"
         << "data_dir = \"" << d << "/data\"\n"
         << "[schedule]\nheartbeat = 1\nheartbeat_check = 1\ncluster_members_sync = 1\n"
         << "cluster_master_elect = 1\nmember_status_check = 1\nmetric = 3600\n"
         << "data_space_clean = 3600\n"
         << "[proxy]\ndataplane_apihost = \"" << api_url_ << "\"\nusername = \"admin\"\n"
         << "password = \"" << kApiPassword << "\"\nbackend_name = \"mysql_back\"\n"
         << "server_name = \"master\"\nbackend_port = " << backend_port_ << "\n"
         << "[ops]\nalert_topic_id = \"ops-alert\"\nalert_topic_type = \"OPS\"\n"
         << "[log]\nlog_file_rootpath = \"" << d << "/log\"\nlog_file = \"operator.log\"\n"
         << "log_level = \"info\"\nconsole = true\n";
    ASSERT_TRUE(kit::testing::WriteFile(d + "/app.toml", toml.str()));
    // Each operator gets its own INSTANCE_ID; the start counts as done only once the start line
    // appears within 40 s.
    n.op = std::make_unique<ChildProcess>(
        std::vector<std::string>{OPERATOR_BIN, "-c", d + "/app.toml", "--encrypt_config=false",
                                 "-hot_refresh=false"},
        d + "/op.err", std::map<std::string, std::string>{{"INSTANCE_ID", "e2e-" + n.ip}});
    ASSERT_FALSE(n.op->WaitLine("Operator start success!!!", 40s).empty())
        << n.op->Output() << ReadFile(d + "/op.err");
  }

  // The members (ip -> role) that CLUSTER_INFO_QUERY on `n` reports.
  std::map<std::string, std::string> Members(const Node& n) {
    // A fixed request time: the signature is made from the shared key, an empty string and this
    // time, and sent along with both.
    const std::string time = "1765765765000";
    auto msg = kit::testing::MakeRequest("OPS", "CLUSTER_INFO_QUERY", "{}");
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"operateType", "Api"},
             {"action", "CLUSTER_INFO_QUERY"},
             {"executorChoiceType", "ip"},
             {"executorIp", n.ip},
             {"requestTime", time},
             {"signature", orvix::crypto::SignatureByBytes(kKey, "", time)}}) {
      msg->SetAppProperty(k, v);
    }
    kit::net::HttpClient client;
    auto reply = kit::testing::SendToApp(client, "127.0.0.1:" + std::to_string(n.callback_port),
                                         *msg, true, 5s);
    std::map<std::string, std::string> out;
    // No reply or a body of the wrong shape gives an empty map, which never equals `want`, so
    // `Eventually` simply asks again.
    if (!reply) return out;
    Json body = Json::parse((*reply)->Body, nullptr, false);
    if (!body.is_object() || !body.contains("response") || !body["response"].is_object()) return out;
    // A member without "ip" or "role" is stored under the empty string.
    for (const auto& m : body["response"].value("members", Json::array())) {
      out[m.value("ip", "")] = m.value("role", "");
    }
    return out;
  }

  std::string dir_;
  int backend_port_ = 0, frontend_port_ = 0;
  std::string api_url_;
  std::unique_ptr<ChildProcess> api_;
  std::vector<std::unique_ptr<TagServer>> tags_;
  Node nodes_[4];
};

TEST_F(ClusterE2E, JoinElectFailOverAndLoseTheMajority) {
  for (Node& n : nodes_) {
    StartNode(n);
    // An `ASSERT` inside `StartNode` returns only from `StartNode`, so the test checks here and
    // stops before later nodes start.
    if (HasFatalFailure()) return;
  }
  Node &m1 = nodes_[0], &m2 = nodes_[1], &m3 = nodes_[2], &proxy = nodes_[3];

  // Every operator ends with the same picture: three members and the proxy.
  const std::map<std::string, std::string> want = {
      {"127.0.0.1", "master"}, {"127.0.0.2", "slave"}, {"127.0.0.3", "slave"}, {"127.0.0.4", "proxy"}};
  // The proxy must converge too: each operator is asked separately through its own callback port.
  for (Node* n : {&m1, &m2, &m3, &proxy}) {
    EXPECT_TRUE(Eventually([&] { return Members(*n) == want; })) << n->ip;
  }

  // The proxy's election puts the master behind haproxy.
  ASSERT_TRUE(Eventually([&] { return Fetch(frontend_port_) == "db-127.0.0.1"; }))
      << proxy.op->Output();

  // The master's operator dies with its server; the group elects .2.
  const auto killed = Clock::now();
  m1.op->Stop(9);
  m2.Script("ONLINE", "YES", "127.0.0.2");
  m3.Script("ONLINE", "NO", "127.0.0.2");
  ASSERT_TRUE(Eventually([&] { return Fetch(frontend_port_) == "db-127.0.0.2"; }))
      << proxy.op->Output();
  // Seconds from the kill until a fetch returns the new master; the 50 ms polling step and each
  // fetch's own time are counted in it.
  const double failover = std::chrono::duration<double>(Clock::now() - killed).count();
  std::printf("failover: %.2f s from the master's operator killed to haproxy routing to the new "
              "master (heartbeat 1 s, election tick 1 s; target at most 4 s)\n",
              failover);
  // The new master times the dead member out and tells every member.
  EXPECT_FALSE(m2.op->WaitLine("heartbeat of member c1-127.0.0.1 is timeout", 20s).empty());
  EXPECT_TRUE(Eventually([&] {
    auto l = Members(m3);
    return l["127.0.0.1"] == "unknown" && l["127.0.0.2"] == "master";
  }));
  // The new master's role file is rewritten on disk.
  EXPECT_NE(ReadFile(dir_ + "/127.0.0.2/role.toml").find("master"), std::string::npos);

  // Two of the three servers leave the group: the majority is lost.
  m2.Script("ERROR", "", "");
  // With two of three members in ERROR and no primary or master address, no majority is left.
  m3.Script("ERROR", "", "");
  // An empty fetch means haproxy has no server left in the backend to forward to.
  EXPECT_TRUE(Eventually([&] { return Fetch(frontend_port_).empty(); }));
  // The alert lands in the journal of the proxy node's sidecar simulator.
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(dir_ + "/127.0.0.4/journal").find("VELKO cluster is unavailable") !=
           std::string::npos;
  }));
  // Only 5 s here, since the empty fetch above already waited for the deletion.
  EXPECT_FALSE(proxy.op->WaitLine("delete server master in backend mysql_back success", 5s).empty());
}

}  // namespace
