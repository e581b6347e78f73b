// The control server in-process: every status of the three paths, the
// token check's refusals, the runtime switches it sets, and /haproxy against
// the Data Plane API stand-in.
#include "velko-binary-operator/pkg/backend/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/common/base64.h"
#include "kit/net/http_client.h"
#include "testing/fake_dataplane.h"
#include "testing/log_capture.h"
#include "velko-binary-operator/pkg/security/aes.h"

namespace velko::backend {
namespace {

using kit::testing::FakeDataPlane;

// The token key handed to the server; Sealed encrypts under it unless given another.
constexpr char kKey[] = "0123456789ABCDEF0123456789ABCDEF";
// The access token the server expects after decryption.
constexpr char kToken[] = "AAAABBBBCCCCDDDDEEEEFFFF00001111";

// An encryption failure yields "", which the server refuses like any bad token, so the failure
// shows in a status check.
std::string Sealed(std::string_view plain, std::string_view key = kKey) {
  auto t = security::Encrypt(plain, key);
  return t ? *t : std::string();
}

class ControlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeDataPlane::Options o;
    o.password = "dp-secret";
    dataplane_ = std::make_unique<FakeDataPlane>(o);
    ASSERT_TRUE(dataplane_->AddBackend("mysql_back"));
    ASSERT_TRUE(dataplane_->Start());
    conf_.Set("proxy.dataplane_apihost", dataplane_->BaseUrl());
    conf_.Set("proxy.username", "admin");
    conf_.Set("proxy.password", "dp-secret");
    conf_.Set("proxy.backend_name", "mysql_back");
    conf_.Set("proxy.server_name", "master");
    conf_.Set("proxy.backend_port", "3306");

    // The own record starts with heartbeat 0; the peer gets a fixed heartbeat so /info's JSON can
    // be compared whole.
    members_.InitCurrentMember("c1-10.0.0.5", "10.0.0.5", "master", "ONLINE", "ONLINE");
    common::Member peer;
    peer.MemberId = "c1-10.0.0.7";
    peer.Ip = "10.0.0.7";
    peer.Role = "slave";
    peer.HeartbeatTime = 1700000000;
    members_.AddMember(peer);

    ControlSettings s;
    // Port 0 lets the server pick a free port, which Call reads back through port().
    s.Port = 0;
    s.TokenKey = kKey;
    s.AccessToken = kToken;
    server_ = std::make_unique<BackendServer>(
        s, ServerServices{&members_, &params_, &conf_, &steering_});
    ASSERT_TRUE(server_->Start());
  }

  // A transport failure fails the test and returns an empty response, so the status checks after
  // it fail as well.
  kit::net::HttpClient::Response Call(std::string method, std::string path, std::string body = "",
                                      std::optional<std::string> token = std::nullopt) {
    kit::net::HttpClient::Request req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    req.body = std::move(body);
    if (token) req.headers.Add("token", *token);  // the name matches in any case
    auto r = http_.Do(req, std::chrono::seconds(10));
    EXPECT_TRUE(r.has_value());
    return r ? *r : kit::net::HttpClient::Response{};
  }
  // Sends the access token sealed under kKey, the form the server accepts.
  kit::net::HttpClient::Response Authorized(std::string method, std::string path,
                                            std::string body = "") {
    return Call(std::move(method), std::move(path), std::move(body), Sealed(kToken));
  }

  std::unique_ptr<FakeDataPlane> dataplane_;
  config::Store conf_;
  // The member cache's clock: 1700000100 is what /info reports as the own entry's heartbeat in the
  // member list.
  common::MemberCache members_{[] { return std::int64_t{1700000100}; }};
  common::RuntimeParams params_;
  // Declared after conf_ and before server_: fields are destroyed in reverse order, so the server
  // goes first and the services it points at outlive it.
  DataPlaneSteering steering_{conf_};
  std::unique_ptr<BackendServer> server_;
  kit::net::HttpClient http_;
};

// Requests without a token: only method and path decide, since 405 and 404 come before the token
// check.
TEST_F(ControlServer, MethodIsCheckedBeforeTokenAndOtherPathsAre404) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // "/info/" and "/" show that a path must match exactly, with no prefix matching.
  const std::vector<Case> cases = {
      {"GET", "/set", 405, "invalid request"},
      {"POST", "/info", 405, "invalid request"},
      {"GET", "/haproxy", 405, "invalid request"},
      {"GET", "/debug/pprof/", 404, "404 page not found\n"},
      {"GET", "/info/", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
  // A method in lower case is upper-cased before the comparison.
  EXPECT_EQ(Call("get", "/info", "", Sealed(kToken)).status, 200);
}

// Captures the log lines so each refusal's reason can be checked after the requests.
TEST_F(ControlServer, TokenRefusals) {
  kit::testing::LogCapture logs;
  // Cipher text whose last block decrypts to an impossible fill count: the
  // access token sealed under another key and opened under ours.
  const std::string other_key = Sealed(kToken, "FEDCBA9876543210FEDCBA9876543210");
  struct Case {
    std::optional<std::string> token;
    std::string log;  // the error line written, empty for none
  };
  // No header refuses before any log line; plain text, an empty value, bad base64 and a length of
  // no whole blocks fail decryption; a token sealed under another key may fail either way, so no
  // line is required for it.
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {std::string(kToken), "decrypt token failed"},  // plain text, not encrypted
      {"", "decrypt token failed"},
      {"!!not base64!!", "decrypt token failed"},
      {kit::Base64Encode("short"), "decrypt token failed"},  // not whole blocks
      {other_key, ""},  // refused: wrong fill, or decrypts to other bytes
      {Sealed("another token"), "token is invalid"},
      {Sealed(std::string(kToken) + " "), "token is invalid"},
  };
  for (const auto& c : cases) {
    // Every path is refused the same way, /info included, since the token is checked before any
    // handler.
    for (const std::string path : {"/info", "/set", "/haproxy"}) {
      const std::string method = path == "/info" ? "GET" : "POST";
      // Each path gets its own method so the refusal comes from the token, not from a 405.
      auto r = Call(method, path, "{}", c.token);
      EXPECT_EQ(r.status, 401) << path << " " << c.token.value_or("<none>");
      EXPECT_EQ(r.body, "invalid request");
    }
  }
  // No switch was touched by a refused request.
  EXPECT_EQ(params_.Get(common::kClusterMasterElect), "true");
  // Each expected reason need only begin a captured line, since the decrypt failure's line carries
  // the error after it.
  const auto msgs = logs.Messages();
  for (const auto& c : cases) {
    if (c.log.empty()) continue;
    EXPECT_TRUE(std::any_of(msgs.begin(), msgs.end(),
                            [&](const std::string& m) { return m.starts_with(c.log); }))
        << c.log;
  }
  // At least one line is exactly "token is invalid", with nothing appended.
  EXPECT_TRUE(std::find(msgs.begin(), msgs.end(), "token is invalid") != msgs.end());
}

TEST_F(ControlServer, InfoAnswersOwnRecordAndSortedMembers) {
  // The "current" record carries heartbeat 0 from InitCurrentMember, while the own entry in
  // "members" carries 1700000100 from the cache's clock; the peer, with 1700000000, comes first.
  auto r = Authorized("GET", "/info");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"current\":{\"memberId\":\"c1-10.0.0.5\",\"ip\":\"10.0.0.5\",\"role\":\"master\","
            "\"memberState\":\"ONLINE\",\"operatorState\":\"ONLINE\",\"gtidGap\":0,"
            "\"heartbeatTime\":0,\"masterMemberIp\":\"\",\"memberCount\":0,"
            "\"normalMemberCount\":0},"
            "\"members\":[{\"memberId\":\"c1-10.0.0.7\",\"ip\":\"10.0.0.7\",\"role\":\"slave\","
            "\"memberState\":\"\",\"operatorState\":\"\",\"gtidGap\":0,"
            "\"heartbeatTime\":1700000000,\"masterMemberIp\":\"\",\"memberCount\":0,"
            "\"normalMemberCount\":0},"
            "{\"memberId\":\"c1-10.0.0.5\",\"ip\":\"10.0.0.5\",\"role\":\"master\","
            "\"memberState\":\"ONLINE\",\"operatorState\":\"ONLINE\",\"gtidGap\":0,"
            "\"heartbeatTime\":1700000100,\"masterMemberIp\":\"\",\"memberCount\":0,"
            "\"normalMemberCount\":0}]}");
}

TEST_F(ControlServer, SetStoresTextValuesOnly) {
  kit::testing::LogCapture logs;
  // A key the program does not know is stored like any other.
  auto ok = Authorized("POST", "/set", R"({"print_server_log":"true","anything":"x"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  EXPECT_TRUE(params_.PrintServerLog());
  EXPECT_EQ(params_.Get("anything"), "x");
  const auto msgs = logs.Messages();
  EXPECT_TRUE(std::find(msgs.begin(), msgs.end(),
                        "set runtime option 'print_server_log' to 'true'") != msgs.end());

  // Not an object of texts: nothing changes.
  for (const std::string body : {R"({"print_metric_log":"true","n":1})", "[\"a\"]", "{",
                                 R"({"print_metric_log":true})"}) {
    // Each body fails whole: a number value, an array, a cut-off object and a boolean value are
    // all not an object of texts.
    auto bad = Authorized("POST", "/set", body);
    EXPECT_EQ(bad.status, 503) << body;
    EXPECT_EQ(bad.body, "server error");
  }
  // The first bad body held print_metric_log as a text next to a number, and still nothing was
  // set.
  EXPECT_FALSE(params_.PrintMetricLog());
}

TEST_F(ControlServer, HaproxyAddsReplacesOrLeavesTheServer) {
  using Entry = FakeDataPlane::ServerEntry;
  // Missing: added with the configured name and port, weight 100.
  auto added = Authorized("POST", "/haproxy", R"({"backendHost":"10.0.0.7"})");
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body, "");
  EXPECT_EQ(params_.Get(common::kClusterMasterElect), "false");
  EXPECT_EQ(dataplane_->Servers("mysql_back"),
            (std::vector<Entry>{{"master", "10.0.0.7", 3306, "", 100}}));

  // Already there: no transaction, nothing changes, the election stays off.
  params_.Set(common::kClusterMasterElect, "true");
  // Version and the call log show that the repeated request queried only and committed nothing.
  const auto version = dataplane_->Version();
  dataplane_->ClearCalls();
  EXPECT_EQ(Authorized("POST", "/haproxy", R"({"backendHost":"10.0.0.7"})").status, 200);
  EXPECT_EQ(dataplane_->Version(), version);
  EXPECT_EQ(dataplane_->Calls().size(), 1u);  // the query alone
  EXPECT_EQ(params_.Get(common::kClusterMasterElect), "false");

  // Another address: replaced.
  EXPECT_EQ(Authorized("POST", "/haproxy", R"({"backendHost":"10.0.0.9"})").status, 200);
  EXPECT_EQ(dataplane_->Servers("mysql_back"),
            (std::vector<Entry>{{"master", "10.0.0.9", 3306, "", 100}}));
  EXPECT_EQ(dataplane_->Transactions(), 0u);
}

// Each case fails one Data Plane request with 500 and checks the handler's 503 reason, that the
// election stays off and that HAProxy's servers are unchanged.
TEST_F(ControlServer, HaproxyFailures) {
  struct Case {
    std::string method, path_prefix;
    int status;
    bool seed;  // the server exists before the call
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"GET", "configuration/servers", 500, true, "query backend information failed"},
      {"PUT", "configuration/servers", 500, true, "update backend information failed"},
      {"POST", "configuration/servers", 500, false, "add backend information failed"},
      {"POST", "transactions", 500, false, "add backend information failed"},
      {"GET", "configuration/version", 500, true, "update backend information failed"},
      // A refused commit: HAProxy still runs the old configuration.
      {"PUT", "transactions", 500, false, "add backend information failed"},
      {"PUT", "transactions", 500, true, "update backend information failed"},
  };
  for (const auto& c : cases) {
    SetUp();  // a fresh stand-in for each case
    if (c.seed) {
      ASSERT_EQ(Authorized("POST", "/haproxy", R"({"backendHost":"10.0.0.7"})").status, 200);
    }
    // Turned back on so each case shows the handler turning it off even when the change fails.
    params_.Set(common::kClusterMasterElect, "true");
    // "404" in a refusal's text never makes the server missing.
    dataplane_->FailNext(c.method, c.path_prefix, c.status,
                         R"({"code":500,"message":"runtime API at 127.0.0.1:4040 is busy"})");
    auto r = Authorized("POST", "/haproxy", R"({"backendHost":"10.0.0.9"})");
    EXPECT_EQ(r.status, 503) << c.method << " " << c.path_prefix;
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(params_.Get(common::kClusterMasterElect), "false");
    // A failed change leaves HAProxy as it was.
    EXPECT_EQ(dataplane_->Servers("mysql_back").size(), c.seed ? 1u : 0u);
    if (c.seed) {
      EXPECT_EQ(dataplane_->Servers("mysql_back")[0].address, "10.0.0.7");
    }
  }
  // An API that cannot be reached, at an address holding "404": a failed
  // query, not a missing server.
  const std::uint16_t port = kit::testing::ClosedPortHolding404();
  ASSERT_NE(port, 0);
  // The other proxy.* keys stay; only the API address points at the closed port.
  conf_.Set("proxy.dataplane_apihost", "http://127.0.0.1:" + std::to_string(port));
  auto unreachable = Authorized("POST", "/haproxy", R"({"backendHost":"10.0.0.9"})");
  EXPECT_EQ(unreachable.status, 503);
  EXPECT_EQ(unreachable.body, "query backend information failed");

  // A body that is not the record: refused before anything is switched.
  params_.Set(common::kClusterMasterElect, "true");
  auto bad = Authorized("POST", "/haproxy", "[1]");
  EXPECT_EQ(bad.status, 503);
  EXPECT_EQ(bad.body, "server error");
  EXPECT_EQ(params_.Get(common::kClusterMasterElect), "true");
}

}  // namespace
}  // namespace velko::backend
