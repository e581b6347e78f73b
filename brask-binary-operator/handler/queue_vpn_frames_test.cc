// Queue, VPN and client-user operations reached through the mesh: the
// sidecar stand-in delivers frames to the callback server that InitPlenk
// starts, so decoding, validation, the gate and reply encoding all take part.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "brask-binary-operator/handler/operator_fixture.h"
#include "kit/net/http_server.h"

namespace brask::handler::testing {
namespace {

class QueueVpnFramesTest : public OperatorFixture {
 protected:
  void SetUp() override {
    OperatorFixture::SetUp();
    // A fatal failure in the base SetUp leaves the fixture half built, so the mesh is not started
    // on it.
    if (HasFatalFailure()) return;
    StartMesh();
  }

  // Only the gate's SEMP v1 call reached the broker.
  bool BrokerUntouched() const {
    // Every recorded broker call must be the gate's "/SEMP" call; with no calls recorded at all
    // this also holds.
    for (const auto& c : broker_->Calls()) {
      if (c.path != "/SEMP") return false;
    }
    return true;
  }
};

TEST_F(QueueVpnFramesTest, ValidationRefusals) {
  struct Case {
    std::string action;
    std::string body;
    std::string lang;  // request property "UserLang"; empty: none
    std::string message;
  };
  // Each body breaks a field rule and must be refused with SY99999983; several broken rules are
  // joined by ", " in one message, and "th-TH" gives the same rule in Thai.
  const Case cases[] = {
      {"CreateQueues", R"({"vpnName":"v1"})", "", "queueNames is a required field"},
      {"CreateQueues", R"({"vpnName":"v1","queueNames":[]})", "", "queueNames is a required field"},
      {"CreateQueues", R"({"vpnName":"v1"})", "th-TH", "queueNamesเป็นฟิลด์บังคับ"},
      {"CreateQueues", R"({"queueNames":["q"],"accessType":"shared"})", "",
       "vpnName is a required field, accessType must be one of [exclusive non-exclusive]"},
      {"CreateTopics", R"({"vpnName":"v1","queueName":"q"})", "", "topics is a required field"},
      {"GetVpnClientUser", R"({"clientUserName":"u"})", "", "vpnName is a required field"},
      {"GetVpnClientUser", R"({"clientUserName":"u"})", "th-TH", "vpnNameเป็นฟิลด์บังคับ"},
      {"CreateVpnClientUser", R"({"clientUsername":"u","msgVpnName":"v1"})", "",
       "password is a required field"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> props;
    // Without a language property the English messages are expected.
    if (!c.lang.empty()) props.emplace_back("UserLang", c.lang);
    auto reply = Send(c.action, c.body, props);
    EXPECT_EQ(reply->GetAppPropertySilence("retErrCode"), "SY99999983") << c.action << c.body;
    EXPECT_EQ(reply->GetAppPropertySilence("retErrMsg"), c.message) << c.action << c.body;
  }
  // Checked after all refusals: validation answered each one before any operation called the
  // broker.
  EXPECT_TRUE(BrokerUntouched());
}

TEST_F(QueueVpnFramesTest, Replies) {
  // The queries below look up "v1", so the fake broker must hold it first.
  ASSERT_TRUE(broker_->SeedVpn("v1"));
  struct Case {
    std::string action;
    std::string body;
    std::string reply_body;  // for success
    std::string error;       // retErrMsg prefix for failure
  };
  // A case with an empty error expects that exact reply body; "nobody" is not found and comes back
  // as a null response, the credential case expects the fixture's broker account, and the last
  // case expects the broker's refusal (code 10) as SY99999999.
  const Case cases[] = {
      {"GetQueues", R"({"vpnName":"v1"})",
       R"({"errorCode":"0","errorMsg":"","response":{"queues":[],"cursor":""}})"},
      {"GetVpnClientUser", R"({"vpnName":"v1","clientUserName":"nobody"})",
       R"({"errorCode":"0","errorMsg":"","response":null})"},
      {"CreateQueues", R"({"vpnName":"v1","queueNames":["q1"]})",
       R"({"errorCode":"0","errorMsg":"","response":null})"},
      {"GetMangementCredential", "",
       std::string(R"({"errorCode":"0","errorMsg":"","response":{"endpoint":"","username":")") +
           std::string(kBrokerUser) + R"(","password":")" + std::string(kBrokerPassword) +
           R"("}})"},
      {"CreateVpnClientUser", R"({"clientUsername":"default","msgVpnName":"v1","password":"x"})",
       "", "request to broker create vpn client user failed[code=10],err="},
  };
  for (const Case& c : cases) {
    auto reply = Send(c.action, c.body);
    if (c.error.empty()) {
      EXPECT_EQ(reply->Body, c.reply_body) << c.action;
      // A successful reply carries no retErrCode property at all.
      EXPECT_FALSE(reply->GetAppProperty("retErrCode").second) << c.action;
    } else {
      EXPECT_EQ(reply->GetAppPropertySilence("retErrCode"), "SY99999999") << c.action;
      EXPECT_EQ(reply->GetAppPropertySilence("RetStatus"), "F") << c.action;
      EXPECT_THAT(reply->GetAppPropertySilence("retErrMsg"), ::testing::StartsWith(c.error))
          << c.action;
    }
  }
  // The CreateQueues case must have really created "q1" on the fake broker.
  EXPECT_TRUE(broker_->Queue("v1", "q1"));
}

// A broker whose management API takes calls and never answers: the request
// is answered with the time-out error when its budget ("_TO3") ends.
TEST_F(QueueVpnFramesTest, HungBrokerAnswersWithTheTimeoutErrorAtTheBudget) {
  // These let the test release the hung handler at the end instead of leaving it in its 20 s wait.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  kit::net::HttpServer hung;
  hung.HandlePrefix("", "/", [&](const kit::net::HttpServer::Request&,
                                 kit::net::HttpServer::Response& resp) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    resp.body = "{}";
  });
  ASSERT_TRUE(hung.Start().has_value());
  // The local SEMP v2 client is replaced by one aimed at the hung server, so GetQueues calls it
  // and waits.
  auto client = solace::InitSEMPClient(services_->brokers, hung.address(), "admin", "pw", "http");
  ASSERT_TRUE(client.has_value());
  services_->semp.store(*client);

  auto t0 = std::chrono::steady_clock::now();
  // "_TO3" of 400 gives the request a 400 ms budget; the answer must be the time-out code
  // SY99999998.
  auto reply = Send("GetQueues", R"({"vpnName":"v1"})", {{"_TO3", "400"}});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(reply->GetAppPropertySilence("retErrCode"), "SY99999998");
  EXPECT_EQ(reply->GetAppPropertySilence("RetStatus"), "F");
  EXPECT_GE(took, std::chrono::milliseconds(400));  // not before the budget ends
  {
    // Released before Stop so the blocked handler returns at once.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  hung.Stop();
}

}  // namespace
}  // namespace brask::handler::testing
