// The request gate called directly: what the replies carry in their topic
// attributes, the trace ID, and the hand-over of signed cluster messages.
#include "velko-binary-operator/pkg/remote/server/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "orvix-common/crypto/signature.h"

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
