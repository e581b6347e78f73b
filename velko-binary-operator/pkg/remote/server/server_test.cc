// The request gate called directly: what the replies carry in their topic
// attributes, the trace ID, the request line without the request's secrets,
// and the hand-over of signed cluster messages.
#include "velko-binary-operator/pkg/remote/server/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "kit/common/base64.h"
#include "orvix-common/crypto/signature.h"
#include "testing/log_capture.h"

namespace velko::server {
namespace {

constexpr const char* kKey = "gate-test-key-16";

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    members_.InitCurrentMember("c1-10.0.0.5", "10.0.0.5", "slave", "ONLINE", "ONLINE");
    conf_.Set("remote.signature_key", kKey);
  }
  std::shared_ptr<callbackHandleWrapper> Gate(ClusterActions actions = {}) {
    GateServices s;
    s.members = &members_;
    s.conf = &conf_;
    s.params = &params_;
    s.cluster_actions = std::move(actions);
    return std::make_shared<callbackHandleWrapper>(kit::handler::config::ServiceConfigs{},
                                                   std::move(s));
  }
  static kit::MessagePtr Signed(std::initializer_list<std::pair<const char*, const char*>> props,
                                const char* key = kKey) {
    auto m = kit::NewMessage();
    for (const auto& [k, v] : props) m->SetAppProperty(k, v);
    m->SetAppProperty("requestTime", "1700000000000");
    m->SetAppProperty("signature", orvix::crypto::SignatureByBytes(key, "", "1700000000000"));
    return m;
  }

  common::MemberCache members_;
  config::Store conf_;
  common::RuntimeParams params_;
};

TEST_F(GateTest, DiscardMarkers) {
  auto gate = Gate();
  auto by_ip = Signed({{"operateType", "Api"}, {"action", "STORAGE_QUERY"},
                       {"executorChoiceType", "ip"}, {"executorIp", "10.0.0.6"}});
  auto d = gate->PreHandle(kit::Context(), by_ip);
  EXPECT_TRUE(d.skip);
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.reply->GetAppPropertySilence("_DISCARD_RESPONSE"), "1");
  EXPECT_EQ(d.reply->TopicValue("_DISCARD_RESPONSE"), "");
  EXPECT_EQ(by_ip->TopicValue("id"), "STORAGE_QUERY");

  auto by_role = Signed({{"operateType", "Api"}, {"action", "STORAGE_QUERY"},
                         {"executorChoiceType", "role"}, {"executorRole", "master"}});
  d = gate->PreHandle(kit::Context(), by_role);
  EXPECT_TRUE(d.skip);
  EXPECT_EQ(d.reply->GetAppPropertySilence("_DISCARD_RESPONSE"), "1");
  EXPECT_EQ(d.reply->TopicValue("_DISCARD_RESPONSE"), "1");

  auto mine = Signed({{"operateType", "Api"}, {"action", "STORAGE_QUERY"},
                      {"executorChoiceType", "role"}, {"executorRole", "slave"},
                      {"traceId", "kept"}});
  d = gate->PreHandle(kit::Context(), mine);
  EXPECT_FALSE(d.skip);
  EXPECT_FALSE(d.error);
  EXPECT_EQ(mine->GetAppPropertySilence("traceId"), "kept");
}

TEST_F(GateTest, RequestLineShowsNeitherSignatureNorPrivateKey) {
  kit::testing::LogCapture logs;
  const std::string kServer = "create server s foreign data wrapper mysql options (password ";
  const std::string signature = orvix::crypto::SignatureByBytes(kKey, "", "1700000000000");
  struct Case {
    const char* action;
    std::string body;
    std::vector<std::string> secrets;  // never in the line
    std::vector<std::string> shown;    // in the line as sent
  };
  const Case cases[] = {
      {"ADD_SSL",
       R"({"ca":"CA-PEM-1","cert":"CERT-PEM-1","key":"PRIVATE-KEY-PEM-1"})",
       {"PRIVATE-KEY-PEM-1"},
       {"CA-PEM-1", "CERT-PEM-1", "1700000000000"}},
      // Escaped, cut short and in other letter cases: still not shown.
      {"ADD_SSL",
       R"({"cert":"CERT-PEM-2","KEY":"PRIVATE-KEY-PEM-2"})",
       {"PRIVATE-KEY-PEM-2"},
       {"CERT-PEM-2"}},
      {"ADD_SSL",
       R"({"cert":"CERT-PEM-3","k\u0065y":"PRIVATE-KEY-PEM-3"})",
       {"PRIVATE-KEY-PEM-3"},
       {"CERT-PEM-3"}},
      {"ADD_SSL", R"({"cert":"CERT-PEM-4","key":"PRIVATE-KEY-PEM-4)", {"PRIVATE-KEY-PEM-4"}, {}},
      {"STORAGE_QUERY", "{}", {}, {"STORAGE_QUERY"}},
      // The statement requests take their own way to the line.
      {"DDL_EXECUTE", R"({"sql":"Y3JlYXRlIHRhYmxlIHQoaSBpbnQp"})", {}, {"DDL_EXECUTE"}},
      // The key the body's decoder reads as "sql" in any letter case; a body
      // that does not parse is left out.
      {"DML_EXECUTE",
       R"({"SQL":")" + kit::Base64Encode(kServer + "'Pw-Line-1')") + R"("})",
       {kit::Base64Encode(kServer + "'Pw-Line-1')")},
       {kit::Base64Encode(kServer + "'***')")}},
      {"DDL_EXECUTE",
       R"({"sql":")" + kit::Base64Encode(kServer + "'Pw-Line-2')"),
       {kit::Base64Encode(kServer + "'Pw-Line-2')")},
       {"DDL_EXECUTE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto m = Signed({{"operateType", "Api"}, {"action", c.action}, {"executorChoiceType", "any"}});
    m->Body = c.body;
    auto d = Gate()->PreHandle(kit::Context(), m);
    ASSERT_FALSE(d.skip);
    // The request itself is untouched.
    EXPECT_EQ(m->GetAppPropertySilence("signature"), signature);
    EXPECT_EQ(m->Body, c.body);

    std::string line;
    for (const std::string& msg : logs.Messages()) {
      if (msg.starts_with("[API] - [" + std::string(c.action) + "] - request: ")) line = msg;
    }
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find(signature), std::string::npos) << line;
    EXPECT_NE(line.find(R"("signature":"******")"), std::string::npos) << line;
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    for (const std::string& text : c.shown) {
      EXPECT_NE(line.find(text), std::string::npos) << text << " in " << line;
    }
  }
}

TEST_F(GateTest, TraceIdIsSetEvenOnARefusal) {
  auto m = kit::NewMessage();
  auto d = Gate()->PreHandle(kit::Context(), m);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->Text(), "invalid request");
  const std::string trace = m->GetAppPropertySilence("traceId");
  EXPECT_EQ(trace.size(), 32u);
  EXPECT_EQ(trace.find_first_not_of("0123456789abcdef"), std::string::npos) << trace;
}

TEST_F(GateTest, SignedClusterMessageReachesItsHandlerOnItsOwnThread) {
  std::promise<std::string> got;
  auto gate = Gate({{"heartbeat", [&](kit::MessagePtr m) {
                       got.set_value(m->GetAppPropertySilence("senderIp"));
                     }}});
  auto m = Signed({{"operateType", "Cluster"}, {"action", "heartbeat"}, {"senderIp", "10.0.0.7"}});
  auto d = gate->PreHandle(kit::Context(), m);
  EXPECT_TRUE(d.skip);
  EXPECT_FALSE(d.error);
  EXPECT_TRUE(d.reply->Body.empty());
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "10.0.0.7");

  // Signed with another key: refused, the handler never runs.
  auto forged = Signed({{"operateType", "Cluster"}, {"action", "heartbeat"},
                        {"senderIp", "10.0.0.7"}},
                       "forged-key-00016");
  d = gate->PreHandle(kit::Context(), forged);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->Text(), "invalid request");
}

}  // namespace
}  // namespace velko::server
