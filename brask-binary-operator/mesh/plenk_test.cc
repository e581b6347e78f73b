// The operator on the event mesh: the redundancy gate driven through the
// fake sidecar against the broker stand-in, the gate's request changes, the
// printed replies and the route table.

#include "brask-binary-operator/mesh/plenk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "brask-binary-operator/config/config.h"
#include "brask-binary-operator/solace/rpc/rpc.h"
#include "brask-binary-operator/handler/services.h"
#include "brask-binary-operator/solace/semp_client.h"
#include "kit/common/mode.h"
#include "kit/handler/router/router.h"
#include "kit/net/http_client.h"
#include "kit/trusk/callback/link.h"
#include "testing/fake_broker.h"
#include "testing/fake_sidecar.h"
#include "testing/log_capture.h"

namespace brask::mesh {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A generous deadline for waiting on the callback server's port.
constexpr auto kWait = 10s;  // deadline of every wait; never reached when things work

// The HTTP client of the services' broker calls in these tests.
kit::net::HttpClient& TestHttp() {
  // One client serves the whole test binary; it is created on first use and never freed, so
  // services from any test can point at it.
  static auto* http = new kit::net::HttpClient();
  return *http;
}

// Services of a broker with this broker ID and no clients yet.
handler::ServicesPtr BrokerServices(const std::string& broker_id) {
  // Only the user and broker ID are set; the SEMP v1 client stays absent until a test stores one.
  config::Solace s;
  s.user = "admin";
  s.broker_id = broker_id;
  return handler::NewServices(s, &TestHttp());
}

// Each test starts the fake broker and fake sidecar, builds services for "broker-1" with a SEMP v1
// client, and starts the mesh with callback port 0. It then waits for the port the callback server
// actually took.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback link is reset before starting, so every test gets its own callback server.
    kit::trusk::callback::ResetLinkForTest();
    ASSERT_TRUE(broker_.Start());
    ASSERT_TRUE(sidecar_.Start());
    services_ = BrokerServices("broker-1");
    UseRpcClient(true);
    auto started = InitPlenk(config::Remote{.address = sidecar_.base_url(), .port = 0}, services_);
    ASSERT_TRUE(started) << started.error().Text();
    port_ = kit::trusk::callback::WaitCallbackServerPort(kWait);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    kit::trusk::callback::ResetLinkForTest();
    // InitPlenk turns legacy mode on globally, so it is switched off here for tests that do not
    // start the mesh.
    kit::SetLegacyMode(false);
  }

  void UseRpcClient(bool on) {
    // Storing null removes the client, so the gate's redundancy question fails.
    services_->rpc.store(on ? std::make_shared<rpc::RpcClient>(
                                  &TestHttp(), "http://" + broker_.address() + "/SEMP", "admin",
                                  "admin")
                            : nullptr);
  }

  // Sends an OPS request with ID 9, adding the action property when it is not empty. A failed send
  // records a test failure and yields an empty message, so later checks fail instead of
  // dereferencing null.
  kit::MessagePtr Send(const std::string& action, const std::string& body = "{}") {
    auto m = kit::testing::MakeRequest("OPS", "", body);
    m->ID = 9;
    if (!action.empty()) m->SetAppProperty("action", action);
    auto r = sidecar_.SendToApp("127.0.0.1:" + std::to_string(port_), *m, true);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : kit::NewMessage();
  }

  kit::testing::LogCapture logs_;
  kit::testing::FakeBroker broker_;
  kit::testing::FakeSidecar sidecar_;
  handler::ServicesPtr services_;
  std::uint16_t port_ = 0;
};

// A request is served only when the node's role is exactly "Primary" or "Backup" and that role's
// router is exactly "Local Active"; a refused SEMP v1 question also leads to a discard.
TEST_F(GateTest, OnlyTheLocalActiveRouterServes) {
  struct Case {
    const char* name;
    std::string role, primary, backup;
    int semp_v1_status;  // 0: answered normally
    bool served;
  };
  const Case cases[] = {
      {"primary node, primary router active", "Primary", "Local Active", "Mate Active", 0, true},
      {"backup node after a fail-over", "Backup", "Mate Active", "Local Active", 0, true},
      {"primary node, primary router standby", "Primary", "Mate Active", "Local Active", 0, false},
      {"backup node, backup router standby", "Backup", "Local Active", "Mate Active", 0, false},
      {"neither primary nor backup", "Undefined", "Local Active", "Local Active", 0, false},
      {"role compared exactly", "primary", "Local Active", "Local Active", 0, false},
      {"activity compared exactly", "Primary", "local active", "Local Active", 0, false},
      {"SEMP v1 refuses", "Primary", "Local Active", "Mate Active", 401, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker_.SetRedundancy(c.role, c.primary, c.backup);
    broker_.SetSempV1Status(c.semp_v1_status);
    broker_.ClearCalls();
    // An action without a route: a served request gets the no-route reply.
    auto reply = Send("NoSuchAction");
    if (c.served) {
      EXPECT_NE(reply->GetAppProperty("_DISCARD_RESPONSE").first, "1");
      EXPECT_EQ(reply->GetAppProperty("retErrCode").first, "SY99999972");
    } else {
      // A discarded request gets only the mark: no error code and an empty body.
      EXPECT_EQ(reply->GetAppProperty("_DISCARD_RESPONSE"), std::make_pair(std::string("1"), true));
      EXPECT_FALSE(reply->GetAppProperty("retErrCode").second);
      EXPECT_EQ(reply->Body, "");
    }
    // One SEMP v1 question per request, never cached.
    auto calls = broker_.Calls();
    // Even the 401 case makes exactly one call, to "/SEMP".
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/SEMP");
  }
  // The 401 case's log line; served cases log the parsed result instead.
  EXPECT_THAT(logs_.Messages(),
              Contains("show redundancy rpc failed,err=status code[401] is not expected"));
  EXPECT_THAT(logs_.Messages(), Contains(HasSubstr("show redundancy rpc finished[res=")));
}

// A budget too large for the clock still leaves the redundancy check a
// deadline in the future: the request is served, not discarded.
TEST_F(GateTest, HugeTimeBudgetIsServed) {
  broker_.SetRedundancy("Primary", "Local Active", "Mate Active");
  auto m = kit::testing::MakeRequest("OPS", "", "{}");
  m->SetAppProperty("action", "NoSuchAction");
  // The budget property holds the largest signed 64-bit value, in milliseconds.
  m->SetAppProperty("_TO3", "9223372036854775807");
  auto r = sidecar_.SendToApp("127.0.0.1:" + std::to_string(port_), *m, true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE((*r)->GetAppProperty("_DISCARD_RESPONSE").first, "1");
  EXPECT_EQ((*r)->GetAppProperty("retErrCode").first, "SY99999972");
}

TEST_F(GateTest, DiscardsWithoutASempV1Client) {
  // With no client the gate cannot ask the broker, so it discards the request and logs the
  // failure.
  UseRpcClient(false);
  auto reply = Send("NoSuchAction");
  EXPECT_EQ(reply->GetAppProperty("_DISCARD_RESPONSE").first, "1");
  EXPECT_THAT(logs_.Messages(), Contains(HasSubstr("show redundancy rpc failed,err=")));
}

TEST_F(GateTest, RoutesByTheActionProperty) {
  // The action reaches its route: the record is decoded and validated.
  auto routed = Send("CreateQueues", "{}");
  // An empty record reaches the CreateQueues route and is refused by validation with SY99999983.
  EXPECT_EQ(routed->GetAppProperty("retErrCode").first, "SY99999983");
  // No action: an empty event ID, unroutable.
  auto unroutable = Send("");
  // An empty action gives an empty topic ID, which matches no route.
  EXPECT_EQ(unroutable->GetAppProperty("retErrCode").first, "SY99999972");
}

// The logged request line masks the signature property and the body's password while still showing
// other properties, and no log line may hold either secret value.
TEST_F(GateTest, RequestLineShowsNoSignatureAndNoPassword) {
  broker_.SetRedundancy("Primary", "Local Active", "Mate Active");
  // Refused by validation after the request line is written.
  auto m =
      kit::testing::MakeRequest("OPS", "", R"({"username":"admin","password":"pw-not-logged"})");
  m->ID = 11;
  m->SetAppProperty("action", "CreateQueues");
  m->SetAppProperty("requestTime", "1700000000000");
  m->SetAppProperty("signature", "c2lnLW5vdC1sb2dnZWQ=");
  auto r = sidecar_.SendToApp("127.0.0.1:" + std::to_string(port_), *m, true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->GetAppProperty("retErrCode").first, "SY99999983");

  // Keeps the last request line logged.
  std::string line;
  for (const std::string& msg : logs_.Messages()) {
    if (msg.starts_with("Request:[")) line = msg;
  }
  ASSERT_FALSE(line.empty());
  EXPECT_THAT(line, HasSubstr("signature:******"));
  EXPECT_THAT(line, HasSubstr("requestTime:1700000000000"));
  EXPECT_THAT(line, HasSubstr(R"("username":"admin","password":"******")"));
  for (const std::string& msg : logs_.Messages()) {
    EXPECT_THAT(msg, Not(HasSubstr("c2lnLW5vdC1sb2dnZWQ="))) << msg;
    EXPECT_THAT(msg, Not(HasSubstr("pw-not-logged"))) << msg;
  }
}

// ---- The gate's own changes, called directly ----------------------------------

TEST(GatePreHandleTest, FillsTraceIdAndCopiesActionIntoId) {
  kit::testing::LogCapture logs;
  // No SEMP v1 client: the redundancy question fails, the request is discarded.
  callbackHandleWrapper gate(BrokerServices("broker-1"));
  struct Case {
    const char* name;
    std::optional<std::string> trace_id;  // nullopt: absent
    std::optional<std::string> action;
    bool generated;
  };
  const Case cases[] = {
      {"absent trace ID", std::nullopt, "GetQueues", true},
      {"empty trace ID", "", "GetQueues", true},
      {"trace ID kept", "abc-123", "GetQueues", false},
      {"no action", "t", std::nullopt, false},
  };
  // Thirty-two upper-case hex digits, since GetUUID removes the dashes and upper-cases the rest.
  const std::regex uuid("[0-9A-F]{32}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The topic ID "stale-id" must be replaced by the action, or by an empty ID when there is no
    // action.
    auto request = kit::testing::MakeRequest("OPS", "stale-id", "{}");
    if (c.trace_id) request->SetAppProperty("traceId", *c.trace_id);
    if (c.action) request->SetAppProperty("action", *c.action);
    auto d = gate.PreHandle(kit::Context(), request);

    auto [trace, found] = request->GetAppProperty("traceId");
    ASSERT_TRUE(found);
    if (c.generated) {
      EXPECT_TRUE(std::regex_match(trace, uuid)) << trace;
      // In a UUID without dashes, the version digit is the thirteenth character.
      EXPECT_EQ(trace[12], '4');  // version 4
    } else {
      EXPECT_EQ(trace, *c.trace_id);
    }
    EXPECT_EQ(request->GetMsgTopicId(), c.action.value_or(""));
    // The gate reply shares the request's topic attributes and carries only
    // the discard mark.
    ASSERT_TRUE(d.reply);
    EXPECT_TRUE(d.skip);
    EXPECT_FALSE(d.error);
    EXPECT_EQ(d.reply->TopicAttribute, request->TopicAttribute);
    // The traceId stays on the request; the reply carries nothing but the discard mark.
    EXPECT_EQ(*d.reply->GetAppProps(), (kit::StringMap{{"_DISCARD_RESPONSE", "1"}}));
    EXPECT_EQ(d.reply->Body, "");
  }
  // Each call gives a new UUID.
  EXPECT_NE(GetUUID(), GetUUID());
}

TEST(GatePostHandleTest, PrintsTheReplyWithoutItsBody) {
  // Legacy mode selects the print form compared below. It is switched off again before any
  // assertion, so a failing check cannot leave it on.
  kit::SetLegacyMode(true);
  auto reply = kit::NewMessage();
  reply->ID = 42;
  reply->SetTopicValue("id", "GetMangementCredential");
  reply->SetTopicValue("type", "OPS");
  reply->NeedReply = true;
  reply->SessionName = "s1";
  reply->SetAppProperty("traceId", "T1");
  reply->Body = R"({"errorCode":"0","errorMsg":"","response":{"password":"secret"}})";

  callbackHandleWrapper gate(BrokerServices("broker-1"));
  ::testing::internal::CaptureStdout();
  auto out = gate.PostHandle(kit::Context(), reply);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  kit::SetLegacyMode(false);

  ASSERT_TRUE(out);
  // The same pointer comes back, and its body is kept.
  EXPECT_EQ(*out, reply);  // unchanged, body included
  EXPECT_THAT(reply->Body, HasSubstr("secret"));
  // The exact printed form: the body is shown empty and no line end follows.
  EXPECT_EQ(printed,
            "PostHandle msg:{ID:42 TopicAttribute:[id:GetMangementCredential type:OPS] "
            "NeedReply:true SessionName:s1 AppProps:[traceId:T1] Body:[]}");
}

// ---- Route table ---------------------------------------------------------------

TEST(RouteTableTest, RegistersTheEighteenOperationsByExactId) {
  kit::testing::LogCapture logs;
  const std::vector<std::string> ids = {"CreateQueues",        "CreateTopics",
                                        "CreateDMRCluster",    "CreateDMRClusterLink",
                                        "CreateMsgVPNs",       "UpdateMsgVPN",
                                        "GetQueues",           "GetTopics",
                                        "DeleteDmrCluster",    "DeleteDmrClusterLink",
                                        "CreateVpnClientUser", "UpdateVpnClientUser",
                                        "GetVpnClientUser",    "CheckNetworkConnectivity",
                                        "CreateMsgVpnBridge",  "DeleteMsgVpnBridge",
                                        "FetchRemoteVpns",     "GetMangementCredential"};
  kit::handler::HandlerRouter router;
  ASSERT_TRUE(initHandlerRouter(router, BrokerServices("broker-1")));
  // Exactly eighteen exact-ID routes, no more.
  EXPECT_EQ(router.DefiniteEventHandlers.size(), ids.size());
  for (const auto& id : ids) {
    const auto* route = router.MatchHandler(id);
    ASSERT_NE(route, nullptr) << id;
    EXPECT_EQ(route->HandlerOptions.HandlerMethodName, id);
  }
  // Matching is case-sensitive and covers the whole ID, so neither a different case nor a longer
  // ID finds a route.
  EXPECT_EQ(router.MatchHandler("createqueues"), nullptr);
  EXPECT_EQ(router.MatchHandler("CreateQueuesX"), nullptr);
}

TEST(RouteTableTest, RefusesAnEmptyBrokerId) {
  kit::handler::HandlerRouter router;
  // An empty broker ID fails with the configuration error and registers nothing.
  auto r = initHandlerRouter(router, BrokerServices(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "there is no broker id configuration in the config file");
  EXPECT_TRUE(router.DefiniteEventHandlers.empty());
}

TEST(InitPlenkTest, EmptyBrokerIdStartsNoCallbackServer) {
  kit::testing::LogCapture logs;
  kit::trusk::callback::ResetLinkForTest();
  // The start fails with the route function's error and leaves no executor registered; the link
  // and legacy mode are reset so later tests start clean.
  auto started =
      InitPlenk(config::Remote{.address = "http://127.0.0.1:1", .port = 0}, BrokerServices(""));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "there is no broker id configuration in the config file");
  EXPECT_EQ(kit::trusk::callback::RegisteredExecutor(), nullptr);
  kit::trusk::callback::ResetLinkForTest();
  kit::SetLegacyMode(false);
}

}  // namespace
}  // namespace brask::mesh
