// The whole broker operator end to end: the real brask-binary-operator
// process, the sidecar simulator, two broker stand-ins and the container
// engine stand-in, each a process of its own; requests go in as the sidecar
// delivers them (trusk-sim send, or frames posted to the callback server).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/common/base64.h"
#include "kit/common/frame.h"
#include "kit/common/message.h"
#include "kit/net/http_client.h"
#include "testing/config_secret.h"
#include "testing/fake_sidecar.h"
#include "testing/process.h"

namespace {

using namespace std::chrono_literals;
using kit::testing::ChildProcess;
using kit::testing::ReadFile;
using Json = nlohmann::json;

constexpr const char* kKey = "Kq7mWz2pLx9vRt4nBc6hJd8fGs3yTa5e";  // the setting's default

// A reply as trusk-sim send prints it: properties, an empty line, the body.
struct Reply {
  int status = -1;
  std::map<std::string, std::string> props;
  Json body;  // null when the body is empty or not JSON
  std::string raw;

  bool Discarded() const {
    auto it = props.find("_DISCARD_RESPONSE");
    return it != props.end() && it->second == "1";
  }
  std::string Code() const { return body.is_object() ? body.value("errorCode", "") : ""; }
  std::string Msg() const { return body.is_object() ? body.value("errorMsg", "") : ""; }
  const Json& Response() const {
    static const Json null;
    return body.is_object() && body.contains("response") ? body["response"] : null;
  }
};

Reply ParseReply(const kit::testing::RunOutcome& r) {
  Reply out;
  out.status = r.status;
  out.raw = r.out + r.err;
  // No properties: the output starts with the empty line.
  std::size_t split = r.out.starts_with("\n") ? 0 : r.out.find("\n\n");
  std::size_t body_at = split == 0 ? 1 : split + 2;
  std::string head = r.out.substr(0, split);
  std::istringstream in(head);
  for (std::string line; std::getline(in, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) {
      out.props[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  if (split != std::string::npos) {
    out.body = Json::parse(r.out.substr(body_at), nullptr, false);
    if (out.body.is_discarded()) out.body = nullptr;
    if (!out.body.is_null()) out.raw += "\n" + out.body.dump();
  }
  return out;
}

class OperatorE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/brask-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/conf");
    std::filesystem::create_directories(dir_ + "/home");
    std::filesystem::create_directories(dir_ + "/etc");

    sim_ = new ChildProcess({TRUSK_SIM_BIN, "serve", "--listen", "127.0.0.1:0"},
                            dir_ + "/sim.err");
    sim_addr_ = sim_->WaitLine("listening on ", 20s);
    ASSERT_FALSE(sim_addr_.empty()) << ReadFile(dir_ + "/sim.err");

    local_port_ = kit::testing::FreePort();
    remote_port_ = kit::testing::FreePort();
    StartLocalBroker();
    StartRemoteBroker();

    engine_ = new ChildProcess({ENGINE_SIM_BIN, "--socket", dir_ + "/engine.sock", "--container",
                                "broker-node"},
                               dir_ + "/engine.err");
    ASSERT_FALSE(engine_->WaitLine("engine-sim: serving API", 20s).empty())
        << ReadFile(dir_ + "/engine.err");

    callback_port_ = kit::testing::FreePort();
    std::ofstream(dir_ + "/conf/app.yaml")
        << "solace:\n"
           "  host: 127.0.0.1:" << local_port_ << "\n"
           "  schema: http\n"
           "  base_path:\n"
           "    config: /SEMP/v2/config\n"
           "    private_monitor: /SEMP/v2/monitor\n"
           "  user: admin\n"
           "  password: " << kit::testing::EncryptConfigPassword("local-secret", kKey) << "\n"
           "  broker_id: e2e-broker\n"
           "  container_name: broker-node\n"
           "log:\n"
           "  level: info\n"
           "  console: true\n"
           "  file_path: " << dir_ << "/log\n"
           "  file_name: operator.log\n"
           "  max_size: 10\n"
           "  max_backups: 2\n"
           "  max_age: 1\n"
           "remote:\n"
           "  address: http://" << sim_addr_ << "\n"
           "  port: " << callback_port_ << "\n";
    op_ = new ChildProcess({OPERATOR_BIN, "run", "--conf", dir_ + "/conf"}, dir_ + "/op.err",
                           {{"HOME", dir_ + "/home"},
                            {"INSTANCE_ID", "e2e"},
                            {"DOCKER_HOST", "unix://" + dir_ + "/engine.sock"}});
    ASSERT_FALSE(op_->WaitLine("Start BRASK Binary Operator success!", 30s).empty())
        << op_->Output() << ReadFile(dir_ + "/op.err");
    // The callback server listens on a thread of its own: the start line can
    // come before it does.
    ASSERT_TRUE(kit::testing::WaitAccepting(callback_port_, 30s))
        << op_->Output() << ReadFile(dir_ + "/op.err");
  }

  static void TearDownTestSuite() {
    delete op_;
    delete engine_;
    delete local_;
    delete remote_;
    delete sim_;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static void StartLocalBroker() {
    local_ = new ChildProcess({BROKER_SIM_BIN, "--port", std::to_string(local_port_), "--user",
                               "admin", "--password", "local-secret", "--router-name", "node-a",
                               "--seed-vpn", "default"},
                              dir_ + "/local.err");
    ASSERT_FALSE(local_->WaitLine("listening on", 20s).empty()) << ReadFile(dir_ + "/local.err");
  }
  static void StartRemoteBroker() {
    remote_ = new ChildProcess({BROKER_SIM_BIN, "--port", std::to_string(remote_port_), "--user",
                                "radmin", "--password", "remote-secret", "--seed-vpn", "rvpn"},
                               dir_ + "/remote.err");
    ASSERT_FALSE(remote_->WaitLine("listening on", 20s).empty()) << ReadFile(dir_ + "/remote.err");
  }

  static Reply Send(const std::string& event, const std::string& body,
                    std::vector<std::string> props = {}) {
    std::vector<std::string> args{TRUSK_SIM_BIN, "send",   "--to",       "127.0.0.1:" + std::to_string(callback_port_),
                                  "--event",     event,    "--timeout-ms", "20000",
                                  "--prop",      "action=" + event, "--body", body};
    for (auto& p : props) {
      args.push_back("--prop");
      args.push_back(p);
    }
    return ParseReply(kit::testing::RunToEnd(args, dir_));
  }

  static Json Control(int port, const std::string& method, const std::string& path,
                      const std::string& body = "") {
    kit::net::HttpClient http;
    auto r = http.Do({method, "http://127.0.0.1:" + std::to_string(port) + path,
                      {{"Content-Type", "application/json"}}, body});
    if (!r || r->status != 200) return nullptr;
    return Json::parse(r->body, nullptr, false);
  }
  static void SetRole(const std::string& role, const std::string& primary,
                      const std::string& backup) {
    Json j = {{"role", role}, {"primary", primary}, {"backup", backup}};
    ASSERT_FALSE(Control(local_port_, "POST", "/__sim/redundancy", j.dump()).is_null());
  }
  // The recorded calls of a broker stand-in.
  static Json Calls(int port) { return Control(port, "GET", "/__sim/calls"); }

  static std::string dir_, sim_addr_;
  static int local_port_, remote_port_, callback_port_;
  static ChildProcess *sim_, *local_, *remote_, *engine_, *op_;
};

std::string OperatorE2E::dir_, OperatorE2E::sim_addr_;
int OperatorE2E::local_port_ = 0, OperatorE2E::remote_port_ = 0, OperatorE2E::callback_port_ = 0;
ChildProcess *OperatorE2E::sim_ = nullptr, *OperatorE2E::local_ = nullptr,
             *OperatorE2E::remote_ = nullptr, *OperatorE2E::engine_ = nullptr,
             *OperatorE2E::op_ = nullptr;

// Every event ID, in an order in which each request finds what it needs.
TEST_F(OperatorE2E, EveryOperationAnswers) {
  const std::string remote = "http://127.0.0.1:" + std::to_string(remote_port_);
  struct Case {
    std::string event, body;
    std::string want_code;     // "0", or the error code
    std::string want_in_body;  // a piece of the reply body's JSON text
  } cases[] = {
      {"CreateMsgVPNs", R"({"vpns":[{"msgVpnName":"v1","enable":true},{"msgVpnName":"v2"}]})",
       "0", R"("response":null)"},
      {"UpdateMsgVPN", R"({"msgVpnName":"v1","maxMsgSpoolUsage":2000,"dmrEnabled":true})", "0", ""},
      {"CreateQueues", R"({"vpnName":"v1","queueNames":["q1","q2","q/3"],"maxTtl":60})", "0", ""},
      {"CreateTopics", R"({"vpnName":"v1","queueName":"q1","topics":["a/b","a/c"]})", "0", ""},
      {"GetQueues", R"({"vpnName":"v1","count":2})", "0", R"("queueName":"q/3")"},
      {"GetTopics", R"({"vpnName":"v1","queueName":"q1"})", "0", R"("subscriptionTopic":"a/c")"},
      {"CreateVpnClientUser",
       R"({"msgVpnName":"v1","clientUsername":"u1","password":"p1","clientProfileName":"default"})",
       "0", ""},
      {"UpdateVpnClientUser", R"({"msgVpnName":"v1","clientUsername":"u1","password":"p2"})", "0",
       ""},
      {"GetVpnClientUser", R"({"vpnName":"v1","clientUserName":"u1"})", "0",
       R"("clientUsername":"u1")"},
      {"GetVpnClientUser", R"({"vpnName":"v1","clientUserName":"nobody"})", "0",
       R"("response":null)"},
      {"GetMangementCredential", "{}", "0", R"("password":"local-secret")"},
      {"CreateDMRCluster", R"({"dmrClusterName":"c1","password":"cpw"})", "0", ""},
      {"CreateDMRClusterLink",
       R"({"dmrClusterName":"c1","dmrClusterLinks":[{"remoteNodeName":"node-b","remoteAddresses":["10.0.0.2:55555"],"span":"external"}]})",
       "0", ""},
      {"DeleteDmrClusterLink", R"({"clusterName":"c1","remoteNodeName":"node-b"})", "0", ""},
      {"DeleteDmrCluster", R"({"clusterName":"c1"})", "0", ""},
      {"CheckNetworkConnectivity", R"({"hosts":["127.0.0.1","::1"]})", "0", ""},
      {"FetchRemoteVpns",
       R"({"endpoint":")" + remote + R"(","username":"radmin","password":"remote-secret"})", "0",
       R"("vpns":["rvpn"])"},
      {"CreateMsgVpnBridge",
       R"({"bridgeName":"b1","bridgeType":"remote","msgVpnName":"v1","remoteMsgVpnName":"rvpn",)"
       R"("remoteManagementCredential":{"endpoint":")" +
           remote +
           R"(","username":"radmin","password":"remote-secret"},)"
           R"("localClient":{"username":"lb","password":"lbp"},"remoteClient":{"username":"rb","password":"rbp"},)"
           R"("localAddresses":["127.0.0.1:55555"],"remoteAddresses":["127.0.0.2:55555"],)"
           R"("guaranteed":true,"bridgeQueueName":"bq"})",
       "0", ""},
      {"DeleteMsgVpnBridge", R"({"bridgeName":"b1","msgVpnName":"v1"})", "0", ""},
      // Refusals: validation, a broker refusal, an unknown event.
      {"CreateQueues", R"({"vpnName":"v1"})", "SY99999983", ""},
      {"CreateVpnClientUser", R"({"msgVpnName":"v1","clientUsername":"u1","password":"p1"})",
       "SY99999999", "create vpn client user failed[code=10]"},
      {"NoSuchOperation", "{}", "SY99999972", ""},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event + " " + c.body);
    Reply r = Send(c.event, c.body);
    ASSERT_FALSE(r.Discarded()) << r.raw;
    if (c.want_code == "0") {
      EXPECT_EQ(r.status, 0) << r.raw;
      EXPECT_EQ(r.Code(), "0") << r.raw;
      seen.insert(c.event);
    } else {
      EXPECT_EQ(r.props["RetStatus"], "F") << r.raw;
      EXPECT_EQ(r.props["retErrCode"], c.want_code) << r.raw;
    }
    if (!c.want_in_body.empty()) {
      EXPECT_NE(r.raw.find(c.want_in_body), std::string::npos) << r.raw;
    }
  }
  EXPECT_EQ(seen.size(), 18u);

  // The spool size was typed into the broker's command line in the container.
  EXPECT_NE(engine_->WaitLine("max-spool-usage 15000", 5s), "") << engine_->Output();
  // The bridge's remote side lives on the other broker.
  bool remote_bridge = false;
  for (const auto& call : Calls(remote_port_)) {
    if (call.value("method", "") == "POST" &&
        call.value("path", "") == "/SEMP/v2/config/msgVpns/rvpn/bridges") {
      remote_bridge = call.value("status", 0) == 200;
    }
  }
  EXPECT_TRUE(remote_bridge) << Calls(remote_port_).dump();
  // Passwords are masked in the operator's log.
  std::string log = ReadFile(dir_ + "/log/e2e/operator.log");
  EXPECT_NE(log.find("Request:["), std::string::npos);
  EXPECT_EQ(log.find("rbp"), std::string::npos);
  EXPECT_EQ(log.find("remote-secret"), std::string::npos);
}

// Secrets inside property values and JSON string values stay out of the
// log, and a body of chained URLs is answered without harm to the process.
TEST_F(OperatorE2E, SecretsInValuesAndUrlChainsInTheLog) {
  std::string chain = R"({"vpnName":"default","note":")";
  while (chain.size() < (100 << 10)) chain += "a:// ";
  chain += R"(@h"})";
  Reply r = Send("CreateQueues", chain);
  EXPECT_FALSE(r.Discarded()) << r.raw;
  EXPECT_EQ(r.props["retErrCode"], "SY99999983") << r.raw;  // no queue names: refused

  r = Send("GetQueues",
           R"({"vpnName":"default","note":"user=u1&password=FormSecret88",)"
           R"("cfg":"{\"password\":\"EscSecret99\"}","cmd":"login --password=hunter2",)"
           R"("f":"{\"\\u0070assword\":\"Nest1\"}","g":"{\"\\u212Aey\":\"Nest2\"}"})",
           {"callbackUrl=https://admin:PropSecret77@hooks.example.com/x",
            "hook=https://admin:Pw77x@hooks.example.com/x", "dsn=root:hunter3@tcp(db:3306)/x",
            R"(d={"\u0070assword":"PropSecB1"})", "https://u:PropSecB2@h=v",
            "note=pass%77ord=PropSecB3"});
  EXPECT_EQ(r.Code(), "0") << r.raw;

  // Bodies that are not JSON, with a secret-named member in shapes a
  // lenient reader can take its name for a value in: refused, and the
  // secret in neither the reply nor the log.
  const std::pair<const char*, const char*> not_json[] = {
      {R"("password":"NJLeak1")", "NJLeak1"},
      {R"(["token":"NJLeak2"])", "NJLeak2"},
      {R"("clientSecret": "NJLeak3", "clientId": "app")", "NJLeak3"},
      {R"(["p\u0061ssword":NJLeak4])", "NJLeak4"},
      {R"("pass%77ord":"NJLeak5")", "NJLeak5"},
      {R"({"vpnName":"password":"NJLeak6",})", "NJLeak6"},
      // A password holding a quotation mark pasted into JSON text, and a key
      // outside double quotes: the whole body is withheld.
      {R"({"password":"ab" NJLeak7"})", "NJLeak7"},
      {R"({"token":"abc" + "NJLeak8"})", "NJLeak8"},
      {R"({"cmd":"login --password="NJLeak9 --user=bob"})", "NJLeak9"},
      {"key=NJLeakA&user=bob", "NJLeakA"},
      {"{'key': 'NJLeakB'}", "NJLeakB"},
      {"redirect=https%3A%2F%2Fbob%3ANJLeakC%40db%2Fx", "NJLeakC"},
  };
  // The sidecar passes a body as it is; the simulator's send takes JSON
  // only, so these frames go straight to the callback server.
  kit::net::HttpClient http;
  for (const auto& [body, secret] : not_json) {
    kit::MessagePtr req = kit::testing::MakeRequest("OPS", "CreateQueues", body);
    req->SetAppProperty("action", "CreateQueues");
    auto reply = kit::testing::SendToApp(http, "127.0.0.1:" + std::to_string(callback_port_),
                                         *req, true);
    ASSERT_TRUE(reply.has_value()) << body;
    const std::string shown = (*reply)->String();
    EXPECT_EQ((*reply)->GetAppPropertySilence("RetStatus"), "F") << shown;
    EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  }
  // What can hold no secret is still shown: a body without a secret word,
  // and the other members of a valid JSON body.
  for (const char* body : {"vpnName=v1&note=NJShown1",
                           R"({"vpnName":"NJShown2","password":"NJLeakD"})"}) {
    kit::MessagePtr req = kit::testing::MakeRequest("OPS", "GetQueues", body);
    req->SetAppProperty("action", "GetQueues");
    ASSERT_TRUE(kit::testing::SendToApp(http, "127.0.0.1:" + std::to_string(callback_port_),
                                        *req, true)
                    .has_value())
        << body;
  }

  const std::string log = ReadFile(dir_ + "/log/e2e/operator.log");
  for (const char* secret :
       {"PropSecret77", "Pw77x", "hunter3", "FormSecret88", "EscSecret99", "hunter2", "Nest1",
        "Nest2", "PropSecB1", "PropSecB2", "PropSecB3", "NJLeak"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(op_->Output().find(secret), std::string::npos) << secret;
  }
  // A URL keeps its host beside the masked password; a value whose "@"
  // follows a ":" outside a URL (a DSN, the chain) is hidden whole, and the
  // members beside it are still shown.
  EXPECT_NE(log.find("hook:https://******@hooks.example.com/x"), std::string::npos);
  EXPECT_NE(log.find("dsn:******"), std::string::npos);
  EXPECT_NE(log.find(R"(Body:[{\"vpnName\":\"default\",\"note\":\"******\"}])"), std::string::npos);
  EXPECT_NE(log.find("vpnName=v1&note=NJShown1"), std::string::npos);
  EXPECT_NE(log.find("NJShown2"), std::string::npos);
}

// Escapes are read through every layer: a secret behind two layers (a
// JSON document in a string, a query encoded twice, a written "\n" in a
// property) stays out of the log, and what holds no sign at any layer is
// shown. A long record of small values named by a secret is one mask.
TEST_F(OperatorE2E, EveryLayerOfEscapesAndHiddenRecordsInTheLog) {
  std::string record = R"({"vpnName":"default","args":["--password","L2Secret5")";
  for (int i = 0; i < 50; ++i) record += ",0";
  record += "]}";
  const std::string bodies[] = {
      R"({"vpnName":"default","data":"{\"cfg\": \"host=db\\npass=L2Secret1\\n\"}"})",
      R"({"vpnName":"default","data":"{\"cfg\": \"[db]\\nkey = L2Secret2\\n\"}"})",
      R"({"vpnName":"default","u":"https://a.example/login?redirect=%2Fcb%253Fkey%253DL2Secret3"})",
      R"({"vpnName":"default","data":"{\"cfg\": \"[db]\\nhost = L2Shown1\\n\"}"})",
      R"({"vpnName":"default","u":"https://a.example/login?redirect=%2Fcb%253Fpage%253DL2Shown2"})",
      record,
  };
  for (const std::string& body : bodies) {
    Reply r = Send("GetQueues", body, {R"(note=host=db\npass=L2Secret4)"});
    EXPECT_EQ(r.Code(), "0") << r.raw;
  }
  const std::string log = ReadFile(dir_ + "/log/e2e/operator.log");
  for (const char* secret : {"L2Secret1", "L2Secret2", "L2Secret3", "L2Secret4", "L2Secret5"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(op_->Output().find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(log.find("L2Shown1"), std::string::npos);
  EXPECT_NE(log.find("L2Shown2"), std::string::npos);
  EXPECT_NE(log.find(R"(Body:[{\"vpnName\":\"default\",\"args\":\"******\"}])"),
            std::string::npos);
}

TEST_F(OperatorE2E, StandbyNodeDiscardsAndActiveNodeServes) {
  struct Case {
    std::string role, primary, backup;
    bool served;
  } cases[] = {
      {"Backup", "Local Active", "Mate Active", false},
      {"Backup", "Mate Active", "Local Active", true},
      {"Primary", "Mate Active", "Local Active", false},
      {"Primary", "Local Active", "Mate Active", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role + " " + c.primary + " " + c.backup);
    SetRole(c.role, c.primary, c.backup);
    Reply r = Send("GetQueues", R"({"vpnName":"default"})");
    EXPECT_EQ(r.Discarded(), !c.served) << r.raw;
    if (c.served) {
      EXPECT_EQ(r.Code(), "0") << r.raw;
    }
  }
}

TEST_F(OperatorE2E, BrokersGoingAwayAndComingBack) {
  const std::string fetch = R"({"endpoint":"http://127.0.0.1:)" + std::to_string(remote_port_) +
                            R"(","username":"radmin","password":"remote-secret"})";
  // The other broker gone: an error reply, the operator keeps serving.
  delete remote_;
  remote_ = nullptr;
  Reply r = Send("FetchRemoteVpns", fetch);
  EXPECT_EQ(r.props["RetStatus"], "F") << r.raw;
  EXPECT_EQ(r.props["retErrCode"], "SY99999999") << r.raw;
  // The local broker gone: its state cannot be read, so requests are dropped.
  delete local_;
  local_ = nullptr;
  r = Send("GetQueues", R"({"vpnName":"default"})");
  EXPECT_TRUE(r.Discarded()) << r.raw;
  // Both back on their ports: served again.
  StartLocalBroker();
  StartRemoteBroker();
  r = Send("GetQueues", R"({"vpnName":"default"})");
  EXPECT_EQ(r.Code(), "0") << r.raw;
  r = Send("FetchRemoteVpns", fetch);
  EXPECT_EQ(r.Code(), "0") << r.raw;
  EXPECT_NE(r.raw.find("rvpn"), std::string::npos) << r.raw;
}

// 200 requests at once, each creating its own queue: every one answered once,
// every queue created once.
TEST_F(OperatorE2E, ConcurrentRequestsAreNeitherLostNorDuplicated) {
  ASSERT_EQ(Send("CreateMsgVPNs", R"({"vpns":[{"msgVpnName":"load"}]})").Code(), "0");
  constexpr int kRequests = 200;
  std::vector<std::string> frames;
  for (int i = 0; i < kRequests; ++i) {
    kit::Message m;
    m.ID = i;
    m.SetTopicValue(kit::topic::kType, "OPS");
    m.SetAppProperty("action", "CreateQueues");
    m.Body = R"({"vpnName":"load","queueNames":["lq-)" + std::to_string(i) + R"("]})";
    kit::ProtoMessage pm = kit::MsgToProtocolMsg(m);
    pm.NeedReply = true;
    frames.push_back(kit::ProtoMsg2String(pm, nullptr));
  }
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  const std::string url = "http://127.0.0.1:" + std::to_string(callback_port_) + "/v1/newmsg";
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      kit::net::HttpClient http;
      auto r = http.Do({"POST", url, {{"v", "1"}}, frames[static_cast<std::size_t>(i)]});
      if (!r || r->status != 200) return;
      auto pm = kit::String2protoMsg(r->body);
      if (!pm) return;
      auto msg = kit::ProtocolMsgToMsg(*pm);
      if (msg && (*msg)->Body.find(R"("errorCode":"0")") != std::string::npos) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kRequests);

  std::multiset<std::string> created;
  for (const auto& call : Calls(local_port_)) {
    if (call.value("method", "") != "POST" ||
        call.value("path", "") != "/SEMP/v2/config/msgVpns/load/queues") {
      continue;
    }
    Json body = Json::parse(call.value("body", ""), nullptr, false);
    if (call.value("status", 0) == 200 && body.is_object()) created.insert(body.value("queueName", ""));
  }
  EXPECT_EQ(created.size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(std::set<std::string>(created.begin(), created.end()).size(),
            static_cast<std::size_t>(kRequests));
}

}  // namespace
