/*
 * Checks SEMPClient against a local HTTP server that records each request and answers with a
 * configured reply. It covers the method, target, body and headers of every operation; the
 * escaping of names and list queries; how replies sort into decoded records, refusals and plain
 * failures with their outcomes; transport failures; the scheme and base-path rules; TLS; the
 * start-up probe of InitDefaultSEMPClient; and a deadline on a broker that never answers. Most
 * tests share one HttpClient and build clients through InitSEMPClient with a Connection taken from
 * a test configuration. The deadline test also counts the process's descriptors and threads to
 * show that a failed call leaves none behind.
 */
#include "brask-binary-operator/solace/semp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brask-binary-operator/config/config.h"
#include "brask-binary-operator/solace/local_clients.h"
#include "brask-binary-operator/solace/monitor.h"
#include "brask-binary-operator/solace/rpc/rpc.h"
#include "kit/common/format.h"
#include "kit/net/http_client.h"
#include "kit/net/http_server.h"
#include "kit/net/tls.h"
#include "testing/http_recorder.h"
#include "testing/log_capture.h"
#include "testing/test_certs.h"

namespace brask::solace {
namespace {

using kit::net::HttpServer;

// Records every request and answers each with one configured reply.
class Recorder : public kit::testing::HttpRecorder {
 public:
  // Fails the test at once if the recording server did not start, since every later expectation
  // reads from it.
  explicit Recorder(HttpServer::Options options = {}) : HttpRecorder(std::move(options)) {
    EXPECT_TRUE(started());
  }
};

// The HTTP client of every client these tests build.
kit::net::HttpClient& TestHttp() {
  // Allocated and never freed, so it outlives every client the tests build and the order of static
  // destruction at exit does not matter.
  static auto* http = new kit::net::HttpClient();
  return *http;
}

Connection ConnectionOf(const config::Solace& s) {
  // Fields in Connection's order: HTTP client, config path, private monitor path.
  return {&TestHttp(), s.base_path.config, s.base_path.private_monitor};
}

config::Solace TestSolace(const std::string& host) {
  config::Solace s;
  s.host = host;
  s.schema = "http";
  s.base_path.config = "SEMP/v2/config";  // no leading "/"
  s.base_path.private_monitor = "/SEMP/v2/__private_monitor__";
  s.user = "admin";
  // "secret" under the default key.
  s.password = "NiECKoruosXMr1LwR0eEDa==";
  return s;
}

class SempClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The password is passed plain because InitSEMPClient does not decrypt it, unlike
    // InitDefaultSEMPClient, which reads the encrypted one from the configuration.
    auto c = InitSEMPClient(ConnectionOf(TestSolace(rec_.host())), rec_.host(), "admin", "secret",
                            "http");
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    client_ = *c;
  }
  Recorder rec_;
  std::shared_ptr<SEMPClient> client_;
};

TEST_F(SempClientTest, EveryOperationsWireForm) {
  struct Case {
    std::string name;
    std::function<bool(SEMPClient&)> call;
    std::string method;
    std::string target;  // after the base path
    std::string body;    // empty: no body and no Content-Type
  };
  const std::vector<Case> cases = {
      {"CreateMsgVpnBridge",
       [](SEMPClient& c) {
         return c.CreateMsgVpnBridge({"v", "b", "auto", true, "ru", "rp"}).has_value();
       },
       "POST", "/msgVpns/v/bridges",
       R"({"msgVpnName":"v","bridgeName":"b","bridgeVirtualRouter":"auto","enabled":true,)"
       R"("remoteAuthenticationBasicClientUsername":"ru","remoteAuthenticationBasicPassword":"rp"})"},
      {"CreateMsgVpnBridgeRemoteMsgVpn",
       [](SEMPClient& c) {
         return c
             .CreateMsgVpnBridgeRemoteMsgVpn(
                 {"v", "b", "auto", "rv", "10.0.0.2:55555", "cu", "cp", "bq", false, true, true})
             .has_value();
       },
       "POST", "/msgVpns/v/bridges/b,auto/remoteMsgVpns",
       R"({"msgVpnName":"v","bridgeName":"b","bridgeVirtualRouter":"auto","remoteMsgVpnName":"rv",)"
       R"("remoteMsgVpnLocation":"10.0.0.2:55555","clientUsername":"cu","password":"cp",)"
       R"("queueBinding":"bq","tlsEnabled":true,"enabled":true})"},
      {"DeleteMsgVpnBridge",
       [](SEMPClient& c) { return c.DeleteMsgVpnBridge("v", "b", "auto").has_value(); }, "DELETE",
       "/msgVpns/v/bridges/b,auto", ""},
      {"CreateDMRCluster",
       [](SEMPClient& c) { return c.CreateDMRCluster({"c", "node1", true, true, ""}).has_value(); },
       "POST", "/dmrClusters",
       R"({"dmrClusterName":"c","nodeName":"node1","enabled":true,"authenticationBasicEnabled":true})"},
      {"DeleteDMRCluster", [](SEMPClient& c) { return c.DeleteDMRCluster("c").has_value(); },
       "DELETE", "/dmrClusters/c", ""},
      {"CreateDMRClusterLink",
       [](SEMPClient& c) {
         return c.CreateDMRClusterLink({"c", "r", "external", "", false}).has_value();
       },
       "POST", "/dmrClusters/c/links",
       R"({"dmrClusterName":"c","remoteNodeName":"r","span":"external"})"},
      {"UpdateDMRClusterLink",
       [](SEMPClient& c) { return c.UpdateDMRClusterLink({"c", "r", "", "", true}).has_value(); },
       "PATCH", "/dmrClusters/c/links/r",
       R"({"dmrClusterName":"c","remoteNodeName":"r","enabled":true})"},
      {"DeleteDMRClusterLink",
       [](SEMPClient& c) { return c.DeleteDMRClusterLink("c", "r").has_value(); }, "DELETE",
       "/dmrClusters/c/links/r", ""},
      {"CreateDMRClusterRemoteAddressLink",
       [](SEMPClient& c) {
         return c.CreateDMRClusterRemoteAddressLink({"c", "r", "10.0.0.3:55555"}).has_value();
       },
       "POST", "/dmrClusters/c/links/r/remoteAddresses",
       R"({"dmrClusterName":"c","remoteNodeName":"r","remoteAddress":"10.0.0.3:55555"})"},
      {"CreateQueue",
       [](SEMPClient& c) {
         return c.CreateQueue({"v", "q", "exclusive", true, false, 0, "consume", 0, 60, true})
             .has_value();
       },
       "POST", "/msgVpns/v/queues",
       R"({"msgVpnName":"v","queueName":"q","accessType":"exclusive","egressEnabled":true,)"
       R"("permission":"consume","maxTtl":60,"respectTtlEnabled":true})"},
      {"GetQueues",
       [](SEMPClient& c) {
         return c.GetQueues("v", {"queueName", "accessType"}, {"queueName==a*"}, 10, "abc")
             .has_value();
       },
       "GET", "/msgVpns/v/queues?count=10&cursor=abc&select=queueName%2CaccessType&where=queueName%3D%3Da%2A",
       ""},
      {"CreateTopic",
       [](SEMPClient& c) { return c.CreateTopic({"v", "q", "a/b/>"}).has_value(); }, "POST",
       "/msgVpns/v/queues/q/subscriptions",
       R"({"msgVpnName":"v","queueName":"q","subscriptionTopic":"a/b/\u003e"})"},
      {"GetTopics",
       [](SEMPClient& c) {
         return c.GetTopics("v", "q", {}, {}, std::nullopt, std::nullopt).has_value();
       },
       "GET", "/msgVpns/v/queues/q/subscriptions", ""},
      {"GetVPNs", [](SEMPClient& c) { return c.GetVPNs().has_value(); }, "GET", "/msgVpns", ""},
      {"CreateMsgVPN",
       [](SEMPClient& c) { return c.CreateMsgVPN({"v", true, 1500, "internal", false}).has_value(); },
       "POST", "/msgVpns",
       R"({"msgVpnName":"v","dmrEnabled":true,"maxMsgSpoolUsage":1500,"authenticationBasicType":"internal"})"},
      {"UpdateMsgVPN",
       [](SEMPClient& c) { return c.UpdateMsgVPN({"v", false, 0, "", false}).has_value(); },
       "PATCH", "/msgVpns/v", R"({"msgVpnName":"v"})"},
      {"DeleteMsgVPN", [](SEMPClient& c) { return c.DeleteMsgVPN("v").has_value(); }, "DELETE",
       "/msgVpns/v", ""},
      {"CreateVpnClientUser",
       [](SEMPClient& c) {
         return c.CreateVpnClientUser({"v", "u", "acl", "", true, "pw"}).has_value();
       },
       "POST", "/msgVpns/v/clientUsernames",
       R"({"msgVpnName":"v","clientUsername":"u","aclProfileName":"acl","enabled":true,"password":"pw"})"},
      {"DeleteVpnClientUser",
       [](SEMPClient& c) { return c.DeleteVpnClientUser({"v", "u", "", "", false, ""}).has_value(); },
       "DELETE", "/msgVpns/v/clientUsernames/u", ""},
      {"UpdateVpnClientUser",
       [](SEMPClient& c) {
         return c.UpdateVpnClientUser({"v", "default", "", "", true, "kepviro"}).has_value();
       },
       "PATCH", "/msgVpns/v/clientUsernames/default",
       R"({"msgVpnName":"v","clientUsername":"default","enabled":true,"password":"kepviro"})"},
      {"GetVpnClientUser",
       [](SEMPClient& c) { return c.GetVpnClientUser("v", "u").has_value(); }, "GET",
       "/msgVpns/v/clientUsernames/u", ""},
      {"UpdateVpnClientProfile",
       [](SEMPClient& c) {
         return c.UpdateVpnClientProfile({"v", "default", true, true, true, true, true, true})
             .has_value();
       },
       "PATCH", "/msgVpns/v/clientProfiles/default",
       R"({"msgVpnName":"v","clientProfileName":"default","allowBridgeConnectionsEnabled":true,)"
       R"("allowGuaranteedEndpointCreateEnabled":true,"allowGuaranteedMsgReceiveEnabled":true,)"
       R"("allowGuaranteedMsgSendEnabled":true,"compressionEnabled":true,)"
       R"("tlsAllowDowngradeToPlainTextEnabled":true})"},
  };
  // Take drains the recorder, so each case sees exactly its own request.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(tc.call(*client_));
    auto seen = rec_.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, tc.method);
    // The base path was configured without a leading slash and still appears with one.
    EXPECT_EQ(seen[0].target, "/SEMP/v2/config" + tc.target);
    EXPECT_EQ(seen[0].body, tc.body);
    EXPECT_EQ(seen[0].headers.Get("Accept"), "application/json");
    // The same header for every method, built once in the constructor from "admin" and "secret".
    EXPECT_EQ(seen[0].headers.Get("Authorization"), "Basic YWRtaW46c2VjcmV0");
    if (tc.body.empty()) {
      // Content-Type must be absent whenever no body is sent.
      EXPECT_EQ(seen[0].headers.FindFold("Content-Type"), nullptr);
    } else {
      EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
    }
  }
}

// Each name goes into a two-name segment and into a plain one. Dots are escaped only when the
// whole name is "." or "..", which would otherwise read as path steps; "..." stays as it is.
TEST_F(SempClientTest, NamesAreEscapedAsOnePathSegment) {
  struct Case {
    std::string name;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"a/b", "a%2Fb"}, {".", "%2E"},        {"..", "%2E%2E"},    {"a,b", "a%2Cb"},
      {"a b", "a%20b"}, {"a.b-c_d~", "a.b-c_d~"}, {"q?x#y", "q%3Fx%23y"}, {"...", "..."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The same name fills both the VPN and the bridge placeholder.
    ASSERT_TRUE(client_->DeleteMsgVpnBridge(tc.name, tc.name, "auto").has_value());
    ASSERT_TRUE(client_->GetTopics("v", tc.name, {}, {}, std::nullopt, std::nullopt).has_value());
    auto seen = rec_.Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target,
              "/SEMP/v2/config/msgVpns/" + tc.escaped + "/bridges/" + tc.escaped + ",auto");
    EXPECT_EQ(seen[1].target,
              "/SEMP/v2/config/msgVpns/v/queues/" + tc.escaped + "/subscriptions");
  }
}

// GetQueues and GetTopics share one query builder, so both are checked with the same inputs and
// the same expected query.
TEST_F(SempClientTest, ListQueryRules) {
  struct Case {
    std::vector<std::string> select;
    std::vector<std::string> where;
    std::optional<std::int64_t> count;
    std::optional<std::string> cursor;
    std::string query;
  };
  const std::vector<Case> cases = {
      {{}, {}, std::nullopt, std::nullopt, ""},
      {{}, {}, std::nullopt, "", ""},  // an empty cursor is not sent
      {{"queueName"}, {}, 25, std::nullopt, "?count=25&select=queueName"},
      {{}, {"a==1", "b!=2"}, std::nullopt, std::nullopt, "?where=a%3D%3D1%2Cb%21%3D2"},
      // A cursor the caller already escaped is encoded once more.
      {{}, {}, std::nullopt, "a b%2Fc", "?cursor=a+b%252Fc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    ASSERT_TRUE(client_->GetQueues("v", tc.select, tc.where, tc.count, tc.cursor).has_value());
    ASSERT_TRUE(client_->GetTopics("v", "q", tc.select, tc.where, tc.count, tc.cursor).has_value());
    auto seen = rec_.Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/SEMP/v2/config/msgVpns/v/queues" + tc.query);
    EXPECT_EQ(seen[1].target, "/SEMP/v2/config/msgVpns/v/queues/q/subscriptions" + tc.query);
  }
}

// The reply holds a key no record maps, a links array and paging; only the mapped fields are
// checked.
TEST_F(SempClientTest, SuccessDecodesTheReply) {
  rec_.Reply(200, R"({"data":[{"msgVpnName":"default","enabled":true,"maxMsgSpoolUsage":1500,)"
                  R"("unknownKey":[1,2]},{"msgVpnName":"v2"}],"links":[{}],)"
                  R"("meta":{"count":2,"paging":{"cursorQuery":"c1","nextPageUri":"http://x/next"},)"
                  R"("request":{"method":"GET","uri":"http://x/msgVpns"},"responseCode":200}})");
  auto r = client_->GetVPNs();
  ASSERT_TRUE(r.has_value()) << kit::Sprintf("%v", r.error());
  ASSERT_EQ(r->Data.size(), 2u);
  EXPECT_EQ(r->Data[0].MsgVpnName, "default");
  EXPECT_TRUE(r->Data[0].Enabled);
  EXPECT_EQ(r->Data[0].MaxMsgSpoolUsage, 1500);
  EXPECT_EQ(r->Data[1].MsgVpnName, "v2");
  ASSERT_TRUE(r->Meta.Paging.has_value());
  EXPECT_EQ(r->Meta.Paging->CursorQuery, "c1");
  EXPECT_EQ(r->Meta.ResponseCode, 200);

  // A single object, and a reply without paging (the last page).
  rec_.Reply(200, R"({"data":{"msgVpnName":"v","clientUsername":"u","password":"p"},"meta":{}})");
  auto u = client_->GetVpnClientUser("v", "u");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Data.ClientUsername, "u");
  EXPECT_EQ(u->Data.Password, "p");
  // A reply without a paging object leaves Paging empty, which marks the last page.
  EXPECT_FALSE(u->Meta.Paging.has_value());
}

TEST_F(SempClientTest, RefusalsAndPlainFailures) {
  // A refusal carries the status and the broker's code and description.
  rec_.Reply(400, R"({"meta":{"error":{"code":10,"description":"Already exists",)"
                  R"("status":"ALREADY_EXISTS"},"responseCode":400}})");
  // Designated initializers leave the other queue fields at their defaults.
  auto r = client_->CreateQueue({.MsgVpnName = "v", .QueueName = "q"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsRefusal());
  EXPECT_EQ(r.error().Status(), 400);
  EXPECT_EQ(r.error().Code(), 10);
  EXPECT_EQ(r.error().Description(), "Already exists");
  ASSERT_NE(r.error().Reply(), nullptr);
  EXPECT_EQ(r.error().Reply()->Meta.Error->Status, "ALREADY_EXISTS");

  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  // Each body is the answer to GetVPNs, and none may count as a refusal: the error code is
  // missing, the body is not JSON, or a 200 body holds no usable list.
  const std::vector<Case> plain = {
      {"refusal without error code", 404, R"({"meta":{"responseCode":404}})"},
      {"refusal without error object code", 400, R"({"meta":{"error":{"description":"x"}}})"},
      {"refusal with an HTML body", 401, "<html>Unauthorized</html>"},
      {"refusal with no body", 503, ""},
      {"success that cannot be decoded", 200, "not json"},
      // A success says what the broker did only through its record.
      {"success with no body", 200, ""},
      {"success of JSON null", 200, " null\n"},
      {"success of JSON null after a byte order mark", 200, "\xEF\xBB\xBFnull"},
      {"success cut short in a password", 200, R"({"data":[{"password":"SECRETPW)"},
      {"success of the wrong shape", 200, R"({"data":{"msgVpnName":"v"}})"},  // object, not list
  };
  for (const auto& tc : plain) {
    SCOPED_TRACE(tc.name);
    rec_.Reply(tc.status, tc.body);
    auto f = client_->GetVPNs();
    ASSERT_FALSE(f.has_value());
    EXPECT_FALSE(f.error().IsRefusal());
    // A plain failure reports code 0 and no reply record.
    EXPECT_EQ(f.error().Code(), 0);
    EXPECT_EQ(f.error().Reply(), nullptr);
    // The failure prints as its error text, which names the call.
    std::string text = kit::Sprintf("occurred error: %v", f.error());
    EXPECT_EQ(text, "occurred error: " + f.error().error().Text());
    EXPECT_NE(text.find("[GET /msgVpns][" + std::to_string(tc.status) + "]"), std::string::npos)
        << text;
    // The password text from the body that was cut short must not be echoed into the error.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    // A 200 was carried out, whatever its body; a refusal was not.
    EXPECT_EQ(f.error().outcome(), tc.status == 200 ? SempFailure::Outcome::kDone
                                                    : SempFailure::Outcome::kNotDone);
  }
}

TEST(SempClientTransportTest, ConnectionRefusedIsAPlainFailure) {
  // The server is started and destroyed within this scope, so its address is known but nothing
  // listens there when the call is made.
  std::string host;
  {
    HttpServer gone;
    ASSERT_TRUE(gone.Start().has_value());
    host = gone.address();
  }
  auto c = InitSEMPClient(ConnectionOf(TestSolace(host)), host, "admin", "secret", "http");
  ASSERT_TRUE(c.has_value());
  auto r = (*c)->GetVPNs();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().IsRefusal());
  std::string text = kit::Sprintf("%v", r.error());
  // The text starts with the method as MethodWord spells it and the quoted URL, from the transport
  // branch of Do.
  EXPECT_EQ(text.rfind("Get \"http://" + host + "/SEMP/v2/config/msgVpns\": ", 0), 0u) << text;
  // The password shows neither in the URL nor in the error.
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

// The cases cover an empty scheme with a base path lacking its slash, a trailing slash, and an
// empty base path. In each case the monitor URL comes from its own configured path.
TEST(SempClientBuildTest, SchemeBasePathAndMonitor) {
  config::Solace s = TestSolace("broker:943");
  struct Case {
    std::string scheme;
    std::string base_path;
    std::string base_url;
    std::string monitor_url;
  };
  const std::vector<Case> cases = {
      {"", "SEMP/v2/config", "https://broker:943/SEMP/v2/config",
       "https://broker:943/SEMP/v2/__private_monitor__"},
      {"http", "/SEMP/v2/config/", "http://broker:943/SEMP/v2/config",
       "http://broker:943/SEMP/v2/__private_monitor__"},
      {"https", "", "https://broker:943", "https://broker:943/SEMP/v2/__private_monitor__"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.scheme + " " + tc.base_path);
    s.base_path.config = tc.base_path;
    auto c = InitSEMPClient(ConnectionOf(s), "broker:943", "admin", "secret", tc.scheme);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ((*c)->BaseURL(), tc.base_url);
    ASSERT_NE((*c)->Monitor(), nullptr);
    EXPECT_EQ((*c)->Monitor()->base_url(), tc.monitor_url);
  }
}

// Builds SEMPClient directly, with an HTTP client that trusts the test CA and no monitor client,
// so the constructor alone supplies the https default.
TEST(SempClientTlsTest, HttpsCallsReachATlsBroker) {
  const auto& certs = kit::testing::GetTestCerts();
  auto tls = kit::net::TlsServerContext::Load({certs.server_cert, certs.server_key, ""});
  ASSERT_TRUE(tls.has_value()) << tls.error().Text();
  HttpServer::Options o;
  o.tls = *tls;
  Recorder rec(o);
  rec.Reply(200, R"({"data":[{"msgVpnName":"default"}],"meta":{"responseCode":200}})");

  kit::net::HttpClient::Options ho;
  ho.ca_file = certs.ca;
  kit::net::HttpClient http(ho);
  // No scheme configured: the client speaks https.
  SEMPClient client(rec.host(), "admin", "secret", "", "/SEMP/v2/config", &http, nullptr);
  auto r = client.GetVPNs();
  ASSERT_TRUE(r.has_value()) << kit::Sprintf("%v", r.error());
  ASSERT_EQ(r->Data.size(), 1u);
  auto seen = rec.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/SEMP/v2/config/msgVpns");
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Basic YWRtaW46c2VjcmV0");

  // Plain HTTP to the TLS port does not get through.
  SEMPClient plain(rec.host(), "admin", "secret", "http", "/SEMP/v2/config", &http, nullptr);
  // The exchange fails in transport, so the failure is plain rather than a refusal.
  auto f = plain.GetVPNs();
  ASSERT_FALSE(f.has_value());
  EXPECT_FALSE(f.error().IsRefusal());
}

// ---- start-up ----------------------------------------------------------------------

class InitDefaultTest : public ::testing::Test {
 protected:
  // Declared before conf_, so the recorder's host is known when conf_ is initialized.
  Recorder rec_;
  config::Solace conf_ = TestSolace(rec_.host());
  kit::testing::LogCapture log_;
};

// A single GET /msgVpns probe with the decrypted password must succeed before the RPC client is
// built at the broker's /SEMP address, and no log line may contain the password.
TEST_F(InitDefaultTest, ProbesThenBuildsTheRpcClient) {
  rec_.Reply(200, R"({"data":[{"msgVpnName":"default"}],"meta":{"responseCode":200}})");
  auto r = InitDefaultSEMPClient(conf_, &TestHttp());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_NE(r->semp, nullptr);
  EXPECT_EQ(r->semp->BaseURL(), "http://" + rec_.host() + "/SEMP/v2/config");
  auto seen = rec_.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/SEMP/v2/config/msgVpns");
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Basic YWRtaW46c2VjcmV0");  // decrypted
  ASSERT_NE(r->rpc, nullptr);
  EXPECT_EQ(r->rpc->address(), "http://" + rec_.host() + "/SEMP");
  auto msgs = log_.Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "init SEMP client success"), msgs.end());
  for (const auto& m : msgs) EXPECT_EQ(m.find("secret"), std::string::npos) << m;
}

// A refused probe appears in the error text with its call and status, and no success line is
// logged.
TEST_F(InitDefaultTest, FailedProbeBuildsNoRpcClient) {
  rec_.Reply(401, R"({"meta":{"error":{"code":8,"description":"Unauthorized"},"responseCode":401}})");
  auto r = InitDefaultSEMPClient(conf_, &TestHttp());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("[GET /msgVpns][401]"), std::string::npos) << r.error().Text();
  auto msgs = log_.Messages();
  EXPECT_EQ(std::find(msgs.begin(), msgs.end(), "init SEMP client success"), msgs.end());
}

// A password that does not decode fails before any request is sent, and the last log line repeats
// the returned error.
TEST_F(InitDefaultTest, UndecryptablePasswordIsLogged) {
  conf_.password = "not base64!";
  auto r = InitDefaultSEMPClient(conf_, &TestHttp());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(rec_.Take().empty());
  auto msgs = log_.Messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "decrypt password failed: " + r.error().Text());
}

// Counts the entries of a directory; used on /proc/self/fd and /proc/self/task to count open
// descriptors and threads.
int CountEntries(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A broker that takes calls and never answers: a call made for a request
// ends with the framework's time-out error when the request's budget runs
// out, and leaves no thread or descriptor behind.
TEST(SempClientDeadlineTest, HungBrokerEndsAtTheDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  HttpServer broker;
  // Every request blocks until release is set or 20 seconds pass, so the call can end earlier only
  // through its deadline.
  broker.HandlePrefix("", "/", [&](const HttpServer::Request&, HttpServer::Response& resp) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    resp.body = "{}";
  });
  ASSERT_TRUE(broker.Start().has_value());
  const config::Solace solace = TestSolace(broker.address());
  // Counted after the broker started, so its listening socket and threads are part of the
  // baseline.
  const int fds = CountEntries("/proc/self/fd");
  const int threads = CountEntries("/proc/self/task");
  {
    auto c = InitSEMPClient(ConnectionOf(solace), broker.address(), "admin", "secret", "http");
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    auto t0 = std::chrono::steady_clock::now();
    // The bound copy ends its calls 300 ms after t0, while the original client keeps no deadline.
    auto bound = (*c)->WithDeadline(t0 + std::chrono::milliseconds(300));
    auto r = bound->GetVPNs();
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().IsRefusal());
    // The deadline branch of Do wraps the time-out in the framework's code.
    EXPECT_EQ(r.error().error().code(), kit::code::kTimeout) << r.error().error().Text();
    // Not before the deadline: the transfer library times in whole
    // milliseconds and may end its wait up to one early.
    EXPECT_GE(took, std::chrono::milliseconds(299));
    // A deadline already passed sends nothing and fails the same way.
    auto late = (*c)->WithDeadline(t0)->GetVPNs();
    // The deadline t0 has already passed when this call starts.
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().error().code(), kit::code::kTimeout);
  }
  {
    std::lock_guard lock(mu);
    // Setting release lets the blocked handler return, so Stop can finish its connection thread.
    release = true;
  }
  cv.notify_all();
  broker.Stop();
  // The server's own connection thread was the only one; the client kept
  // no connection of the failed call. A thread that has been joined can
  // still be listed for a moment while the kernel lets it go, so the counts
  // are waited for (at most 5 s) rather than read once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int fds_after = CountEntries("/proc/self/fd");
  int threads_after = CountEntries("/proc/self/task");
  while ((fds_after > fds || threads_after > threads) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fds_after = CountEntries("/proc/self/fd");
    threads_after = CountEntries("/proc/self/task");
  }
  // LE rather than EQ, since descriptors or threads unrelated to the call may have closed in the
  // meantime.
  EXPECT_LE(fds_after, fds);
  EXPECT_LE(threads_after, threads);
}

}  // namespace
}  // namespace brask::solace
