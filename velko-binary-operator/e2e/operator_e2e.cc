// The database operator end to end: the real program against the test
// MariaDB server, its sidecar played by trusk-sim, requests delivered with
// trusk-sim send. Checks the start-up, the gate's refusals with their log
// lines, the runtime and schema handlers (and the database afterwards), that
// no password reaches the log, and the end on SIGTERM. The default start,
// with the configuration's secret fields encrypted under the key service's
// data key, runs against the sidecar and key-service stand-ins.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kit/common/base64.h"
#include "orvix-common/crypto/aes_cbc.h"
#include "testing/fake_key_service.h"
#include "testing/fake_sidecar.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/e2e/operator_harness.h"
#include "velko-binary-operator/pkg/mysql/db.h"
#include "velko-binary-operator/pkg/security/peer_signature.h"

namespace {

using namespace std::chrono_literals;
using kit::testing::ChildProcess;
using kit::testing::ReadFile;
using velko::e2e::Json;
using velko::e2e::Maria;
using velko::e2e::Reply;
using velko::e2e::Signed;

constexpr const char* kSignatureKey = "e2e-signature-k1";  // 16 characters

// `props` of a cluster message (with its "action" and "senderIp") signed
// with the peer scheme under `key` over `body`, at the clock now.
std::vector<std::string> PeerSigned(std::vector<std::string> props, const std::string& key,
                                    const std::string& body) {
  std::string action, sender;
  for (const std::string& p : props) {
    if (p.starts_with("action=")) action = p.substr(7);
    if (p.starts_with("senderIp=")) sender = p.substr(9);
  }
  const std::string time = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count());
  props.push_back("requestTime=" + time);
  props.push_back("signature=" +
                  velko::security::PeerSignature(key, {action, sender, time, body}));
  return props;
}
constexpr const char* kUserPassword = "Pw-e2e-7f3K!x";

class VelkoE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/velko-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string sim_addr;
    sim_ = velko::e2e::StartSim(dir_, sim_addr).release();
    ASSERT_FALSE(sim_addr.empty()) << ReadFile(dir_ + "/sim.err");
    callback_port_ = kit::testing::FreePort();
    const std::string conf = dir_ + "/app.toml";
    ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/role.toml", "role = \"master\"\n"));
    ASSERT_TRUE(kit::testing::WriteFile(
        conf, velko::e2e::OperatorToml(dir_, sim_addr, callback_port_, kSignatureKey,
                                       "data_dir = \"" + dir_ + "/data\"\n")));
    op_ = velko::e2e::StartOperator(dir_, conf).release();
    ASSERT_NE(op_, nullptr);
  }
  static void TearDownTestSuite() {
    delete op_;
    delete sim_;
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  static Reply Send(const std::string& event, const std::string& body,
                    const std::vector<std::string>& props) {
    return velko::e2e::Send(dir_, callback_port_, event, body, props);
  }
  // A signed platform request for this member.
  static Reply Api(const std::string& action, const std::string& body = "{}") {
    return Send(action, body,
                Signed({"operateType=Api", "action=" + action, "executorChoiceType=ip",
                        "executorIp=127.0.0.1", "traceId=e2e-" + action},
                       kSignatureKey));
  }
  // Waits until the operator's output holds `text`.
  static bool Logged(const std::string& text) { return !op_->WaitLine(text, 5s).empty(); }

  static std::string dir_;
  static int callback_port_;
  static ChildProcess *sim_, *op_;
};

std::string VelkoE2E::dir_;
int VelkoE2E::callback_port_ = 0;
ChildProcess *VelkoE2E::sim_ = nullptr, *VelkoE2E::op_ = nullptr;

TEST_F(VelkoE2E, StartSequenceAndInformationBlock) {
  const std::string out = op_->Output();
  for (const char* line :
       {">>>init member cache...", ">>>init event server...", ">>>init mysql connection...",
        ">>>init role", ">>>perfect member information...", ">>>init timer schedule...",
        "#> MemberId: [c1-127.0.0.1]", "#> MemberIp: [127.0.0.1]", "#> Role: [master]",
        "#> MemberState: [ONLINE]", "#> OperatorState: [ONLINE]", "#> MasterMemberIp: [127.0.0.1]",
        "#> CountMembers: [0]", "start event server, listen: "}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  // A master sends no join message.
  EXPECT_EQ(out.find(">>>init operator cluster..."), std::string::npos);
}

TEST_F(VelkoE2E, GateCases) {
  struct Case {
    const char* name;
    std::vector<std::string> props;
    bool sign;
    const char* key;  // signing key when sign
    std::string code;        // errorCode of the reply body, "" for none
    std::string log;         // a line the operator writes, "" for none
    bool discard = false;    // the reply's "_DISCARD_RESPONSE" = "1"
  };
  const std::string kInv = "[API] invalid request, the property '";
  const std::vector<Case> cases = {
      {"no operateType", {"action=CLUSTER_INFO_QUERY"}, false, "", "SY99999999",
       kInv + "operateType' is not exists in AppProps of Header"},
      {"lower-case api", {"operateType=api"}, false, "", "SY99999999",
       "[API] invalid request, the property 'operateType' is not supported: api"},
      {"no requestTime", {"operateType=Api", "signature=x"}, false, "", "SY99999999",
       kInv + "requestTime' is not exists in AppProps of Header"},
      {"no signature", {"operateType=Api", "requestTime=1"}, false, "", "SY99999999",
       kInv + "signature' is not exists in AppProps of Header"},
      {"wrong key", {"operateType=Api", "action=CLUSTER_INFO_QUERY"}, true, "another-key-0001",
       "SY99999999", "[API] invalid request, signature is not matched"},
      {"empty signature", {"operateType=Api", "requestTime=1", "signature="}, false, "",
       "SY99999999", "[API] invalid request, signature is not matched"},
      {"no executorChoiceType", {"operateType=Api", "action=CLUSTER_INFO_QUERY"}, true,
       kSignatureKey, "SY99999999", kInv + "executorChoiceType' is not exists in AppProps of Header"},
      {"ip without executorIp", {"operateType=Api", "executorChoiceType=ip"}, true, kSignatureKey,
       "SY99999999", kInv + "executorIp' is not exists in AppProps of Header"},
      {"role without executorRole", {"operateType=Api", "executorChoiceType=role"}, true,
       kSignatureKey, "SY99999999", kInv + "executorRole' is not exists in AppProps of Header"},
      {"another member's ip",
       {"operateType=Api", "action=CLUSTER_INFO_QUERY", "executorChoiceType=ip",
        "executorIp=10.9.9.9"},
       true, kSignatureKey, "", "", true},
      {"another role",
       {"operateType=Api", "action=CLUSTER_INFO_QUERY", "executorChoiceType=role",
        "executorRole=slave"},
       true, kSignatureKey, "", "", true},
      {"lower-case action matches no route",
       {"operateType=Api", "action=variables_query", "executorChoiceType=any"}, true,
       kSignatureKey, "SY99999972", "[API] - [variables_query] - request: "},
      {"peer action through the api",
       {"operateType=Api", "action=heartbeat", "executorChoiceType=role", "executorRole=master"},
       true, kSignatureKey, "SY99999972", ""},
      {"cluster message without action", {"operateType=Cluster", "senderIp=10.0.0.2"}, true,
       kSignatureKey, "SY99999999",
       "[cluster] invalid pub request, the property 'action' is not exists in AppProps of Header"},
      {"own cluster message", {"operateType=Cluster", "action=heartbeat", "senderIp=127.0.0.1"},
       false, "", "", ""},
      {"unsigned cluster message",
       {"operateType=Cluster", "action=syncClusterMembers", "senderIp=10.0.0.2"}, false, "",
       "SY99999999",
       "[cluster] invalid pub request, the property 'requestTime' is not exists in AppProps of "
       "Header"},
      {"forged cluster message",
       {"operateType=Cluster", "action=syncClusterMembers", "senderIp=10.0.0.2"}, true,
       "forged-key-00001", "SY99999999", "[cluster] invalid pub request, signature is not matched"},
      // Its own key, but the platform's form.
      {"cluster message signed like a platform request",
       {"operateType=Cluster", "action=heartbeat", "senderIp=10.0.0.2", "platformForm=1"}, true,
       kSignatureKey, "SY99999999", "[cluster] invalid pub request, signature is not matched"},
      {"unsupported cluster action",
       {"operateType=Cluster", "action=leave", "senderIp=10.0.0.2"}, true, kSignatureKey, "",
       "[cluster] unsupport pub request leave"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = R"({"password":"not-logged-1"})";
    // Cluster messages are signed with the peer scheme, platform requests
    // (and the case that says so) with the platform's.
    const bool cluster =
        std::find(c.props.begin(), c.props.end(), "operateType=Cluster") != c.props.end() &&
        std::find(c.props.begin(), c.props.end(), "platformForm=1") == c.props.end();
    auto props = !c.sign ? c.props : cluster ? PeerSigned(c.props, c.key, body) : Signed(c.props, c.key);
    Reply r = Send("GATE", body, props);
    EXPECT_EQ(r.Code(), c.code) << r.raw;
    if (c.code == "SY99999999") {
      EXPECT_EQ(r.Msg(), "invalid request") << r.raw;
    }
    if (c.code.empty()) {
      EXPECT_EQ(r.Prop("RetStatus"), "") << r.raw;
    }
    EXPECT_EQ(r.Prop("_DISCARD_RESPONSE") == "1", c.discard) << r.raw;
    if (!c.log.empty()) {
      EXPECT_TRUE(Logged(c.log)) << c.log;
    }
  }
  EXPECT_EQ(op_->Output().find("not-logged-1"), std::string::npos);
}

TEST_F(VelkoE2E, RuntimeAndStorage) {
  Reply info = Api("CLUSTER_INFO_QUERY");
  EXPECT_EQ(info.Code(), "0") << info.raw;
  EXPECT_EQ(info.Response(), Json::parse(R"({"clusterId":"c1","clusterType":"single",
      "members":[{"ip":"127.0.0.1","role":"master","memberStatus":"ONLINE"}]})"));

  Reply vars = Api("VARIABLES_QUERY", R"({"name":"timeout"})");
  ASSERT_EQ(vars.Code(), "0") << vars.raw;
  ASSERT_TRUE(vars.Response().is_array() && !vars.Response().empty()) << vars.raw;
  for (const auto& v : vars.Response()) {
    EXPECT_NE(v["name"].get<std::string>().find("timeout"), std::string::npos);
  }

  Reply set = Api("VARIABLES_SET", R"({"name":"max_connections","value":"abc","isString":0})");
  EXPECT_EQ(set.Code(), "700005") << set.raw;
  EXPECT_NE(set.Msg().find("set variable max_connections='***' failed, cause: "), std::string::npos)
      << set.Msg();

  Reply procs = Api("PROCESSLIST_QUERY");
  EXPECT_EQ(procs.Code(), "0") << procs.raw;
  EXPECT_TRUE(procs.Response().is_array()) << procs.raw;

  Reply kill = Api("PROCESS_KILL", R"({"id":424242424})");
  EXPECT_EQ(kill.Code(), "700007") << kill.raw;
  EXPECT_EQ(kill.Msg(), "the process 424242424 is not exists");

  Reply space = Api("STORAGE_QUERY");
  ASSERT_EQ(space.Code(), "0") << space.raw;
  EXPECT_GT(space.Response()["totalSpace"].get<std::int64_t>(), 0);
  EXPECT_EQ(space.Response()["totalSpace"].get<std::int64_t>(),
            space.Response()["usedSpace"].get<std::int64_t>() +
                space.Response()["freeSpace"].get<std::int64_t>());
}

TEST_F(VelkoE2E, SchemasAndAccounts) {
  Reply create = Api("DATABASE_CREATE", R"({"name":"e2e_db"})");
  EXPECT_EQ(create.Code(), "0") << create.raw;
  EXPECT_TRUE(create.Response().is_null());
  Reply again = Api("DATABASE_CREATE", R"({"name":"e2e_db","characterSetName":"latin1"})");
  EXPECT_EQ(again.Code(), "0") << again.raw;

  Reply dbs = Api("DATABASES_QUERY");
  ASSERT_EQ(dbs.Code(), "0") << dbs.raw;
  bool found = false;
  for (const auto& d : dbs.Response()) {
    if (d["name"] == "e2e_db") {
      found = true;
      EXPECT_EQ(d["characterSetName"], "utf8mb4");
      EXPECT_EQ(d["collationName"], "utf8mb4_general_ci");
    }
  }
  EXPECT_TRUE(found) << dbs.raw;

  Reply tables = Api("TABLES_QUERY", R"({"database":"e2e_db"})");
  EXPECT_EQ(tables.Code(), "0") << tables.raw;
  EXPECT_TRUE(tables.Response().is_null()) << tables.raw;

  Reply user = Api("USER_CREATEANDGRANT",
                   std::string(R"({"userName":"e2e_user","hosts":["127.0.0.1"],"password":")") +
                       kUserPassword +
                       R"(","privileges":["select"],"databaseName":"e2e_db","tableName":"*"})");
  ASSERT_EQ(user.Code(), "0") << user.raw;

  // The account logs in with its password and holds its grant.
  velko::mysql::ConnectOptions o;
  o.Port = static_cast<unsigned>(std::stoi(Maria("MARIADB_PORT")));
  o.User = "e2e_user";
  o.Password = kUserPassword;
  auto conn = velko::mysql::Conn::Open(o);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto grants = (*conn)->Query("show grants");
  ASSERT_TRUE(grants) << grants.error().Text();
  std::string all;
  for (const auto& row : grants->Data) all += row[0].value_or("") + "\n";
  EXPECT_NE(all.find("GRANT SELECT ON `e2e_db`.*"), std::string::npos) << all;

  Reply drop = Api("USER_DROP", R"({"userName":"e2e_nobody","hosts":["127.0.0.1"]})");
  EXPECT_EQ(drop.Code(), "700037") << drop.raw;
  Reply dropped = Api("USER_DROP", R"({"userName":"e2e_user","hosts":["127.0.0.1"]})");
  EXPECT_EQ(dropped.Code(), "0") << dropped.raw;

  // No password reaches the log. The file is written in batches: wait for
  // the account's last line to be in it.
  const std::string success = "create and grant user `e2e_user`@[127.0.0.1] success";
  std::string file = ReadFile(dir_ + "/log/e2e/operator.log");
  for (auto until = std::chrono::steady_clock::now() + 10s;
       file.find(success) == std::string::npos && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    file = ReadFile(dir_ + "/log/e2e/operator.log");
  }
  const std::string log = file + op_->Output();
  EXPECT_NE(log.find("create and grant user `e2e_user`@[127.0.0.1] success"), std::string::npos);
  EXPECT_EQ(log.find(kUserPassword), std::string::npos);
  EXPECT_EQ(log.find(Maria("MARIADB_ROOT_PASSWORD")), std::string::npos);
}

// The grants that `user` sees after logging in with `password`, one a line,
// or the login's error in angle brackets.
std::string GrantsAfterLogin(const std::string& user, const std::string& password) {
  velko::mysql::ConnectOptions o;
  o.Port = static_cast<unsigned>(std::stoi(Maria("MARIADB_PORT")));
  o.User = user;
  o.Password = password;
  auto conn = velko::mysql::Conn::Open(o);
  if (!conn) return "<" + conn.error().Text() + ">";
  auto grants = (*conn)->Query("show grants");
  if (!grants) return "<" + grants.error().Text() + ">";
  std::string all;
  for (const auto& row : grants->Data) all += row[0].value_or("") + "\n";
  return all;
}

// The first column of the first row of `sql`, run as the server's root.
std::string RootValue(const std::string& sql) {
  velko::mysql::ConnectOptions o;
  o.Port = static_cast<unsigned>(std::stoi(Maria("MARIADB_PORT")));
  o.User = Maria("MARIADB_ROOT_USER");
  o.Password = Maria("MARIADB_ROOT_PASSWORD");
  auto conn = velko::mysql::Conn::Open(o);
  if (!conn) return "<" + conn.error().Text() + ">";
  auto rows = (*conn)->Query(sql);
  if (!rows) return "<" + rows.error().Text() + ">";
  return rows->Data.empty() ? "<none>" : rows->Data[0][0].value_or("NULL");
}

// A variable's value may be a credential whatever its name: a set that fails
// (refused before any statement, or by the server, which may quote the value
// back) is answered as a failure, and neither the reply nor any log line
// (the request line, the SQL line, the error lines) holds the value. A set
// that goes through shows the name in its SQL line, not the value.
// What of a value must never be shown: from its "Hunter2" on, or all of it.
std::string Secret(std::string_view value) {
  const std::size_t at = value.find("Hunter2");
  return std::string(at == std::string_view::npos ? value : value.substr(at));
}

TEST_F(VelkoE2E, VariableValuesReachNoLogLineNorReply) {
  const struct {
    const char* name;
    const char* value;
    int is_string;
    const char* cause;  // in the reply's message
  } cases[] = {
      {"app_sync_auth", "acct:Hunter2-e2e-a", 1, "Unknown system variable 'app_sync_auth'"},
      {"app_sync_auth", "acct:Hunter2-e2e-b", 0,
       "invalid variable value '***': a number or one word is expected"},
      {"app_vault_token", "Hunter2e2eC", 0, "Unknown system variable 'app_vault_token'"},
      // The server refuses the value and quotes it.
      {"sql_mode", "Hunter2-e2e-d", 1, "Variable 'sql_mode' can't be set to the value of '***'"},
      {"sql_mode", "Hunter2e2eE", 0, "Variable 'sql_mode' can't be set to the value of '***'"},
      {"time_zone", "it's Hunter2-e2e-f", 1, "Unknown or incorrect time zone: '***'"},
      // A value whose quotation mark makes the server's quote of it end early.
      {"sql_mode", "sql_mode' Hunter2-e2e-g", 1, "Variable 'sql_mode' can't be set to the value"},
      // A reserved word is one word, and the server's syntax error quotes it.
      {"app_db_password", "OPTIONALLY", 0, "Error 1064"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Json body = {{"name", c.name}, {"value", c.value}, {"isString", c.is_string}};
    Reply r = Api("VARIABLES_SET", body.dump());
    EXPECT_EQ(r.Code(), "700005") << r.raw;
    EXPECT_EQ(r.Prop("RetStatus"), "F") << r.raw;
    EXPECT_EQ(r.Msg().rfind("set variable " + std::string(c.name) + "='***' failed, cause: ", 0),
              0u)
        << r.Msg();
    EXPECT_NE(r.Msg().find(c.cause), std::string::npos) << r.Msg();
    EXPECT_EQ(r.raw.find(Secret(c.value)), std::string::npos) << r.raw;
  }

  const std::string before = RootValue("select @@global.max_connections");
  Reply set = Api("VARIABLES_SET", R"({"name":"max_connections","value":"4321","isString":0})");
  EXPECT_EQ(set.Code(), "0") << set.raw;
  EXPECT_EQ(RootValue("select @@global.max_connections"), "4321");
  (void)RootValue("set global max_connections = " + before);
  EXPECT_TRUE(Logged("[e2e-VARIABLES_SET] [SQL]: set global max_connections='***', [Time]: "));

  // The file is written in batches: wait for the last request's line.
  const std::string done = "[e2e-VARIABLES_SET] set variable max_connections success";
  ASSERT_TRUE(Logged(done));
  std::string file = ReadFile(dir_ + "/log/e2e/operator.log");
  for (auto until = std::chrono::steady_clock::now() + 10s;
       file.find(done) == std::string::npos && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    file = ReadFile(dir_ + "/log/e2e/operator.log");
  }
  const std::string log = file + op_->Output();
  ASSERT_NE(log.find("[API] - [VARIABLES_SET] - request: "), std::string::npos);
  ASSERT_NE(log.find("failed to execute handler"), std::string::npos);
  for (const auto& c : cases) {
    EXPECT_EQ(log.find(Secret(c.value)), std::string::npos) << c.value;
  }
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("max_connections") == std::string::npos) continue;
    EXPECT_EQ(line.find("4321"), std::string::npos) << line;
  }
}

// The request line reads escapes through every layer: a secret behind two
// layers of them stays out of it, what holds no sign at any layer is shown,
// and a long record of small values named by a secret is one mask.
TEST_F(VelkoE2E, EveryLayerOfEscapesInTheRequestLine) {
  std::string record = R"({"args":["--password","V2Secret4")";
  for (int i = 0; i < 50; ++i) record += ",0";
  record += R"(],"n":"V2Shown3"})";
  const std::string bodies[] = {
      R"({"data":"{\"cfg\": \"host=db\\npass=V2Secret1\\n\"}"})",
      R"({"data":"{\"cfg\": \"[db]\\nkey = V2Secret2\\n\"}"})",
      R"({"u":"https://a.example/login?redirect=%2Fcb%253Fkey%253DV2Secret3"})",
      R"({"u":"https://a.example/login?redirect=%2Fcb%253Fpage%253DV2Shown1"})",
      R"({"data":"{\"cfg\": \"[db]\\nhost = V2Shown2\\n\"}"})",
      record,
  };
  for (const std::string& body : bodies) {
    Reply r = Api("DATABASES_QUERY", body);
    EXPECT_EQ(r.Code(), "0") << r.raw;
  }
  ASSERT_TRUE(Logged("V2Shown3"));
  const std::string log = ReadFile(dir_ + "/log/e2e/operator.log") + op_->Output();
  for (const char* secret : {"V2Secret1", "V2Secret2", "V2Secret3", "V2Secret4"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(log.find("V2Shown1"), std::string::npos);
  EXPECT_NE(log.find("V2Shown2"), std::string::npos);
  // The body as the line holds it: escaped in the message's print form, and
  // again as the line's message.
  EXPECT_NE(log.find(R"(\\\"args\\\":\\\"******\\\",\\\"n\\\":\\\"V2Shown3\\\")"),
            std::string::npos);
}

// A replace whose request is refused, or whose step after the drop fails,
// leaves the account as it was: it logs in with its old password and holds
// its old grants. Account requests without a name or password, or with a
// keyword field of several words, run nothing.
TEST_F(VelkoE2E, ReplaceKeepsTheAccountAndAccountFieldsAreChecked) {
  const std::string old_password = "Old-pw-31a", new_password = "New-pw-47b";
  ASSERT_EQ(RootValue("select 1 from dual where 0 = 1"), "<none>");
  (void)RootValue("drop user if exists e2e_rp@'127.0.0.1', e2e_np@'127.0.0.1'");
  (void)RootValue("create user e2e_rp@'127.0.0.1' identified by '" + old_password + "'");
  (void)RootValue("grant select on e2e_rp_db.* to e2e_rp@'127.0.0.1'");
  const std::string before = GrantsAfterLogin("e2e_rp", old_password);
  ASSERT_NE(before.find("GRANT SELECT ON `e2e_rp_db`.*"), std::string::npos) << before;

  const std::string account =
      R"("userName":"e2e_rp","isReplace":true,"password":")" + new_password + "\"";
  const struct {
    const char* name;
    std::string action, body;
    bool put_back;  // the account was dropped and had to be put back
  } replaces[] = {
      {"a listed host without the account", "USER_CREATE",
       "{" + account + R"(,"hosts":["127.0.0.1","10.9.9.9"]})", false},
      {"a privilege list in one entry", "USER_CREATEANDGRANT",
       "{" + account + R"(,"hosts":["127.0.0.1"],"privileges":["SELECT, INSERT"]})", false},
      {"a require clause of several words", "USER_CREATEANDGRANT",
       "{" + account +
           R"(,"hosts":["127.0.0.1"],"privileges":["SELECT"],"ssl":true,"sslValue":"NONE WITH GRANT OPTION"})",
       false},
      {"the grant refused after the drop", "USER_CREATEANDGRANT",
       "{" + account +
           R"(,"hosts":["127.0.0.1"],"privileges":["SELECT"],"databaseName":"mysql","tableName":"no_such_table"})",
       true},
      {"a grant with isReplace, which no grant can make again", "USER_GRANT",
       R"({"userName":"e2e_rp","isReplace":true,"hosts":["127.0.0.1"],"privileges":["INSERT"],"databaseName":"e2e_rp_db"})",
       false},
  };
  for (const auto& c : replaces) {
    SCOPED_TRACE(c.name);
    Reply r = Api(c.action, c.body);
    EXPECT_EQ(r.Code(), "700003") << r.raw;
    EXPECT_EQ(r.Msg().ends_with("; the replaced account was put back"), c.put_back) << r.Msg();
    EXPECT_EQ(GrantsAfterLogin("e2e_rp", old_password), before);
  }

  // Refused before anything runs: no anonymous account, no account without
  // a password, no grant to the anonymous account.
  const struct {
    std::string action, body;
  } refused[] = {
      {"USER_CREATE", R"({"hosts":["%"]})"},
      {"USER_CREATE", R"({"userName":"","hosts":["%"],"password":"x"})"},
      {"USER_CREATEANDGRANT", R"({"hosts":["%"],"password":"x","privileges":["SELECT"]})"},
      {"USER_GRANT", R"({"hosts":["%"],"privileges":["SELECT"]})"},
      {"USER_CREATE", R"({"userName":"e2e_np","hosts":["127.0.0.1"]})"},
      {"USER_CREATEANDGRANT",
       R"({"userName":"e2e_np","hosts":["127.0.0.1"],"password":"x","ssl":true,"sslValue":"SSL "})"},
  };
  for (const auto& c : refused) {
    Reply r = Api(c.action, c.body);
    EXPECT_EQ(r.Code(), "700003") << c.body << r.raw;
  }
  EXPECT_EQ(RootValue("select count(*) from mysql.user where user = '' and host = '%'"), "0");
  EXPECT_EQ(RootValue("select count(*) from mysql.user where user = 'e2e_np'"), "0");

  // Where the server's sql_mode lets a GRANT make an account, USER_GRANT
  // still makes none, and with isReplace drops nothing.
  const std::string mode = RootValue("select @@global.sql_mode");
  ASSERT_NE(mode.find("NO_AUTO_CREATE_USER"), std::string::npos) << mode;
  (void)RootValue("set global sql_mode = replace(@@global.sql_mode, 'NO_AUTO_CREATE_USER', '')");
  Reply grant_new = Api("USER_GRANT", R"({"userName":"e2e_np","hosts":["127.0.0.1"],"privileges":["SELECT"]})");
  Reply grant_replace = Api("USER_GRANT", R"({"userName":"e2e_rp","isReplace":true,"hosts":["127.0.0.1"],"privileges":["SELECT"]})");
  (void)RootValue("set global sql_mode = '" + mode + "'");
  EXPECT_EQ(grant_new.Code(), "700003") << grant_new.raw;
  EXPECT_NE(grant_new.Msg().find("Error 1133"), std::string::npos) << grant_new.Msg();
  EXPECT_EQ(RootValue("select count(*) from mysql.user where user = 'e2e_np'"), "0");
  EXPECT_EQ(grant_replace.Code(), "700003") << grant_replace.raw;
  EXPECT_EQ(GrantsAfterLogin("e2e_rp", old_password), before);

  // A replace that goes through: the new password logs in, the old one not.
  Reply replaced = Api("USER_CREATE", "{" + account + R"(,"hosts":["127.0.0.1"]})");
  EXPECT_EQ(replaced.Code(), "0") << replaced.raw;
  EXPECT_EQ(GrantsAfterLogin("e2e_rp", new_password).find("e2e_rp_db"), std::string::npos);
  EXPECT_EQ(GrantsAfterLogin("e2e_rp", old_password).rfind("<", 0), 0u);
  (void)RootValue("drop user if exists e2e_rp@'127.0.0.1'");
  EXPECT_TRUE(Logged("[e2e-USER_CREATE] create user `e2e_rp`@[127.0.0.1] success"));
  EXPECT_EQ((ReadFile(dir_ + "/log/e2e/operator.log") + op_->Output()).find(new_password),
            std::string::npos);
}

// What the server's root sees of an account: SHOW CREATE USER and SHOW
// GRANTS, one a line.
std::string AccountAsRootSees(const std::string& account) {
  velko::mysql::ConnectOptions o;
  o.Port = static_cast<unsigned>(std::stoi(Maria("MARIADB_PORT")));
  o.User = Maria("MARIADB_ROOT_USER");
  o.Password = Maria("MARIADB_ROOT_PASSWORD");
  auto conn = velko::mysql::Conn::Open(o);
  if (!conn) return "<" + conn.error().Text() + ">";
  std::string text;
  for (const char* show : {"show create user ", "show grants for "}) {
    auto rows = (*conn)->Query(show + account);
    if (!rows) return "<" + rows.error().Text() + ">";
    for (const auto& row : rows->Data) text += row[0].value_or("") + "\n";
  }
  return text;
}

// A replace refused after its drop puts back both accounts as they stood:
// the locked one with its expired password and limits, the other with its
// role, default role and grants, all but the grant on a table that is gone,
// which the reply names.
TEST_F(VelkoE2E, PutBackGivesTheAccountsBackAsTheyWere) {
  for (const char* sql :
       {"drop user if exists e2e_pb@'127.0.0.1', e2e_pb@'localhost'", "drop role if exists e2e_pb_r",
        "create or replace database e2e_pb_db", "create table e2e_pb_db.t2 (v int)",
        "create role e2e_pb_r",
        "create user e2e_pb@'127.0.0.1' identified by 'Pb-old-1' password expire interval 9 day",
        "grant select on e2e_pb_db.t2 to e2e_pb@'127.0.0.1'",
        "grant insert on e2e_pb_db.* to e2e_pb@'127.0.0.1'", "grant e2e_pb_r to e2e_pb@'127.0.0.1'",
        "set default role e2e_pb_r for e2e_pb@'127.0.0.1'", "drop table e2e_pb_db.t2",
        "create user e2e_pb@'localhost' identified by 'Pb-old-2' with max_user_connections 3 "
        "account lock password expire"}) {
    (void)RootValue(sql);
  }
  const std::string tcp_before = AccountAsRootSees("e2e_pb@'127.0.0.1'");
  const std::string local_before = AccountAsRootSees("e2e_pb@'localhost'");
  ASSERT_NE(tcp_before.find("SET DEFAULT ROLE `e2e_pb_r`"), std::string::npos) << tcp_before;
  ASSERT_NE(local_before.find("ACCOUNT LOCK PASSWORD EXPIRE"), std::string::npos) << local_before;

  // FILE is no privilege of a schema: the server refuses the grant after
  // the drop.
  Reply r = Api("USER_CREATEANDGRANT",
                R"({"userName":"e2e_pb","isReplace":true,"password":"Pb-new-3",)"
                R"("hosts":["127.0.0.1","localhost"],"privileges":["FILE"],"databaseName":"e2e_pb_db"})");
  EXPECT_EQ(r.Code(), "700003") << r.raw;
  EXPECT_NE(r.Msg().find("; the replaced account was not put back whole, cause: grant [GRANT "
                         "SELECT ON `e2e_pb_db`.`t2` TO `e2e_pb`@`127.0.0.1`] of user "
                         "e2e_pb@127.0.0.1 not put back, err=Error 1146"),
            std::string::npos)
      << r.Msg();
  std::string tcp_expected = tcp_before;
  const std::size_t t2 = tcp_expected.find("GRANT SELECT ON `e2e_pb_db`.`t2`");
  ASSERT_NE(t2, std::string::npos);
  tcp_expected.erase(t2, tcp_expected.find('\n', t2) + 1 - t2);
  EXPECT_EQ(AccountAsRootSees("e2e_pb@'127.0.0.1'"), tcp_expected);
  EXPECT_EQ(AccountAsRootSees("e2e_pb@'localhost'"), local_before);
  EXPECT_NE(GrantsAfterLogin("e2e_pb", "Pb-old-1").rfind("<", 0), 0u);

  for (const char* sql : {"drop user if exists e2e_pb@'127.0.0.1', e2e_pb@'localhost'",
                          "drop role e2e_pb_r", "drop database e2e_pb_db"}) {
    (void)RootValue(sql);
  }
  const std::string log = ReadFile(dir_ + "/log/e2e/operator.log") + op_->Output();
  for (const char* secret : {"Pb-new-3", "Pb-old"}) EXPECT_EQ(log.find(secret), std::string::npos);
}

// Two replaces of one account sent together take turns: both succeed, their
// steps do not cross, and the account ends with the password of the one
// that ran last.
TEST_F(VelkoE2E, TwoReplacesOfOneAccountTakeTurns) {
  (void)RootValue("drop user if exists e2e_cc@'127.0.0.1'");
  (void)RootValue("create user e2e_cc@'127.0.0.1' identified by 'Cc-old-0'");
  const std::string passwords[] = {"Cc-first-1", "Cc-second-2"};
  Reply replies[2];
  {
    std::vector<std::thread> sends;
    for (int i = 0; i < 2; ++i) {
      sends.emplace_back([&replies, &passwords, i] {
        replies[i] = Send("USER_CREATE",
                          R"({"userName":"e2e_cc","isReplace":true,"hosts":["127.0.0.1"],"password":")" +
                              passwords[i] + "\"}",
                          Signed({"operateType=Api", "action=USER_CREATE", "executorChoiceType=ip",
                                  "executorIp=127.0.0.1", "traceId=e2e-cc" + std::to_string(i)},
                                 kSignatureKey));
      });
    }
    for (auto& t : sends) t.join();
  }
  for (const Reply& r : replies) EXPECT_EQ(r.Code(), "0") << r.raw;
  const std::string done = " create user `e2e_cc`@[127.0.0.1] success";
  // Both success lines, in whichever order they came.
  ASSERT_TRUE(Logged(done));
  ASSERT_TRUE(Logged(done));
  const std::string out = op_->Output();
  std::size_t start[2], end[2];
  for (int i = 0; i < 2; ++i) {
    const std::string trace = "[e2e-cc" + std::to_string(i) + "]";
    start[i] = out.find(trace + " drop user `e2e_cc`@[127.0.0.1]");
    end[i] = out.find(trace + done);
    ASSERT_NE(start[i], std::string::npos);
  }
  const int last = end[0] < end[1] ? 1 : 0;
  EXPECT_LT(end[1 - last], start[last]) << out;
  EXPECT_NE(GrantsAfterLogin("e2e_cc", passwords[last]).rfind("<", 0), 0u);
  EXPECT_EQ(GrantsAfterLogin("e2e_cc", passwords[1 - last]).rfind("<", 0), 0u);
  (void)RootValue("drop user if exists e2e_cc@'127.0.0.1'");
}

// The default start: the first start fetches the data key through the
// sidecar, rewrites app.toml with the secret fields encrypted and serves
// with their plain values; a restart reads them back from the file,
// unchanged, and serves a signed request again.
TEST(EncryptedConfigE2E, FirstStartEncryptsRestartReadsBack) {
  kit::testing::TempDir dir("velko-e2e-encrypted");
  std::random_device rd;
  const auto random_text = [&rd](std::size_t n) {
    std::string s;
    while (s.size() < n) s += "0123456789abcdefghijklmnopqrstuvwxyz"[rd() % 36];
    return s;
  };
  const std::string data_key = random_text(32);
  const std::string signature_key = random_text(16);
  kit::testing::FakeSidecar sidecar;
  kit::testing::FakeKeyService keys;
  ASSERT_TRUE(keys.ok());
  keys.Attach(sidecar);
  keys.SetKey("c1", data_key);
  ASSERT_TRUE(sidecar.Start());

  const int port = kit::testing::FreePort();
  const std::string conf = dir.path() + "/app.toml";
  ASSERT_TRUE(kit::testing::WriteFile(dir.path() + "/role.toml", "role = \"master\"\n"));
  ASSERT_TRUE(kit::testing::WriteFile(
      conf, velko::e2e::OperatorToml(dir.path(), sidecar.base_url(), port, signature_key, "")));
  const auto encrypted = [&data_key](const std::string& plain) {
    auto sealed = orvix::crypto::AesCBCEncrypt(plain, data_key);
    // The file is written back with literal strings.
    return sealed ? "'ENC(" + kit::Base64Encode(*sealed) + ")'" : std::string("?");
  };
  const auto cluster_info = [&] {
    return velko::e2e::Send(dir.path(), port, "CLUSTER_INFO_QUERY", "{}",
                            Signed({"operateType=Api", "action=CLUSTER_INFO_QUERY",
                                    "executorChoiceType=any", "traceId=e2e-encrypted"},
                                   signature_key));
  };
  const std::string password = Maria("MARIADB_ROOT_PASSWORD");

  auto first = velko::e2e::StartOperator(dir.path(), conf, {}, true);
  ASSERT_NE(first, nullptr);
  const std::string file = ReadFile(conf);
  EXPECT_EQ(file.find(password), std::string::npos) << file;
  EXPECT_EQ(file.find(signature_key), std::string::npos) << file;
  EXPECT_NE(file.find("password = " + encrypted(password)), std::string::npos) << file;
  EXPECT_NE(file.find("signature_key = " + encrypted(signature_key)), std::string::npos) << file;
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/.app.toml"));
  Reply served = cluster_info();
  EXPECT_EQ(served.Code(), "0") << served.raw;
  EXPECT_EQ(first->Stop(SIGTERM), 0);
  EXPECT_NE(first->Output().find("encrypt config file " + conf + " success"), std::string::npos)
      << first->Output();

  auto again = velko::e2e::StartOperator(dir.path(), conf, {}, true);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ReadFile(conf), file);
  Reply served_again = cluster_info();
  EXPECT_EQ(served_again.Code(), "0") << served_again.raw;
  EXPECT_EQ(again->Stop(SIGTERM), 0);
  const std::string out = again->Output();
  EXPECT_NE(out.find("decrypt config 'remote.signature_key' success"), std::string::npos) << out;
  EXPECT_NE(out.find("decrypt config 'mysql.password' success"), std::string::npos) << out;
  EXPECT_EQ(out.find("encrypt config file"), std::string::npos) << out;

  // One public key and one data key asked for by each start; no request
  // refused; no secret in any output.
  EXPECT_EQ(keys.PemRequests(), 2u);
  EXPECT_EQ(keys.KeyRequests(), 2u);
  EXPECT_TRUE(keys.Refusals().empty());
  for (const std::string& text :
       {first->Output(), out, ReadFile(dir.path() + "/op.err"),
        ReadFile(dir.path() + "/log/e2e/operator.log")}) {
    for (const std::string& secret : {password, signature_key, data_key}) {
      EXPECT_EQ(text.find(secret), std::string::npos);
    }
  }
}

// Last: ends the program.
TEST_F(VelkoE2E, ZEndsOnSigterm) {
  EXPECT_EQ(op_->Stop(SIGTERM), 0);
  EXPECT_NE(op_->Output().find("Received signal terminated and exist"), std::string::npos)
      << op_->Output();
  // The lines still queued for the file are written before the process ends.
  EXPECT_NE(ReadFile(dir_ + "/log/e2e/operator.log").find("Received signal terminated and exist"),
            std::string::npos);
}

}  // namespace
