// The request gate called directly: what the replies carry in their topic
// attributes, the trace ID, the request line without the request's secrets,
// the two signature schemes kept apart, and the bounded hand-over of cluster
// messages.
#include "velko-binary-operator/pkg/remote/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kit/common/base64.h"
#include "orvix-common/crypto/signature.h"
#include "testing/log_capture.h"
#include "velko-binary-operator/pkg/handlers/cluster_peer.h"
#include "velko-binary-operator/pkg/security/peer_signature.h"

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
  // A key travels as PEM text, which is no plain name: it hides only its own
  // value, and the certificates beside it are shown (a plain name holding a
  // secret word, "PRIVATE-KEY", would hide the whole record).
  const Case cases[] = {
      {"ADD_SSL",
       R"({"ca":"CA-PEM-1","cert":"CERT-PEM-1",)"
       R"("key":"-----BEGIN PRIVATE KEY-----\nPK-PEM-1\n-----END PRIVATE KEY-----"})",
       {"PK-PEM-1"},
       {"CA-PEM-1", "CERT-PEM-1", "1700000000000"}},
      // Escaped, cut short and in other letter cases: still not shown.
      {"ADD_SSL",
       R"({"cert":"CERT-PEM-2","KEY":"-----BEGIN PRIVATE KEY-----\nPK-PEM-2\n-----END"})",
       {"PK-PEM-2"},
       {"CERT-PEM-2"}},
      {"ADD_SSL",
       R"({"cert":"CERT-PEM-3","k\u0065y":"-----BEGIN PRIVATE KEY-----\nPK-PEM-3\n-----END"})",
       {"PK-PEM-3"},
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
      // A variable's value may be a credential whatever its name: shown as a
      // password is, under every key the decoder reads as "value"; a body
      // that does not parse is left out.
      {"VARIABLES_SET",
       R"({"name":"app_sync_auth","value":"acct:Var-Line-1","isString":1})",
       {"Var-Line-1"},
       {"app_sync_auth", R"(\"value\":\"******\")"}},
      {"VARIABLES_SET",
       R"({"Name":"app_peer_auth","VALUE":"VarLine2","v\u0061lue":"VarLine3","isString":0})",
       {"VarLine2", "VarLine3"},
       {"app_peer_auth"}},
      {"VARIABLES_SET", R"({"name":"app_db_password","value":"Var-Line-4")", {"Var-Line-4"}, {}},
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

constexpr std::int64_t kGateNowMs = 1700000000000;

// A cluster message from `sender`, signed with the peer scheme at `time_ms`.
kit::MessagePtr PeerSigned(const std::string& action, const std::string& sender,
                           const std::string& body, std::int64_t time_ms = kGateNowMs) {
  auto m = kit::NewMessage();
  m->SetAppProperty("operateType", "Cluster");
  m->SetAppProperty("action", action);
  m->SetAppProperty("senderIp", sender);
  const std::string time = std::to_string(time_ms);
  m->SetAppProperty("requestTime", time);
  m->SetAppProperty("signature", security::PeerSignature(kKey, {action, sender, time, body}));
  m->Body = body;
  return m;
}

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

bool WaitFor(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Cluster messages through the gate to the real peer handlers: only the peer
// scheme, fresh and over the body as sent, gets in; the platform's scheme
// gets into neither path with the other's pair.
TEST_F(GateTest, PeerMessagesPassOnlyWithTheirOwnFreshSignature) {
  std::atomic<int> lists_sent{0};
  handlers::PeerServices peer;
  peer.members = &members_;
  peer.cluster_id = "c1";
  peer.send_members = [&]() -> kit::Result<void> {
    ++lists_sent;
    return {};
  };
  peer.now = [] { return kGateNowMs / 1000; };
  GateServices s;
  s.members = &members_;
  s.conf = &conf_;
  s.params = &params_;
  s.cluster_actions = handlers::ClusterPeerActions(peer);
  s.now_ms = [] { return kGateNowMs; };
  auto gate = std::make_shared<callbackHandleWrapper>(kit::handler::config::ServiceConfigs{},
                                                      std::move(s));

  // A member list that makes 6.6.6.6 the master, in the forms that must fail.
  const std::string evil =
      R"({"dataTime":0,"members":[{"memberId":"c1-6.6.6.6","ip":"6.6.6.6","role":"master",)"
      R"("memberState":"ONLINE","operatorState":"ONLINE","heartbeatTime":99999999999}]})";
  auto platform_form = kit::NewMessage();
  for (auto [k, v] : {std::pair{"operateType", "Cluster"}, {"action", "syncClusterMembers"},
                      {"senderIp", "10.0.0.7"}, {"requestTime", "1700000000000"}}) {
    platform_form->SetAppProperty(k, v);
  }
  platform_form->SetAppProperty("signature",
                                orvix::crypto::SignatureByBytes(kKey, evil, "1700000000000"));
  platform_form->Body = evil;
  auto body_changed = PeerSigned("syncClusterMembers", "10.0.0.7", R"({"dataTime":0,"members":[]})");
  body_changed->Body = evil;
  auto unsigned_msg = PeerSigned("syncClusterMembers", "10.0.0.7", evil);
  unsigned_msg->DeleteProperty("signature");
  const struct {
    const char* name;
    kit::MessagePtr msg;
  } refused[] = {
      {"platform scheme", platform_form},
      {"ten minutes old", PeerSigned("syncClusterMembers", "10.0.0.7", evil, kGateNowMs - 600000)},
      {"ten minutes ahead", PeerSigned("syncClusterMembers", "10.0.0.7", evil, kGateNowMs + 600000)},
      {"body changed after signing", body_changed},
      {"sender changed after signing",
       [&] {
         auto m = PeerSigned("syncClusterMembers", "10.0.0.7", evil);
         m->SetAppProperty("senderIp", "10.0.0.8");
         return m;
       }()},
      {"unsigned", unsigned_msg},
  };
  for (const auto& c : refused) {
    auto d = gate->PreHandle(kit::Context(), c.msg);
    ASSERT_TRUE(d.error) << c.name;
    EXPECT_EQ(d.error->Text(), "invalid request") << c.name;
  }

  // The pair of a published join, sent as a platform request: refused.
  auto join = PeerSigned("joinCluster", "10.0.0.7", R"({"memberId":"c1-10.0.0.7"})");
  auto api = kit::NewMessage();
  for (auto [k, v] : {std::pair{"operateType", "Api"}, {"action", "DDL_EXECUTE"},
                      {"executorChoiceType", "any"}}) {
    api->SetAppProperty(k, v);
  }
  api->SetAppProperty("requestTime", join->GetAppPropertySilence("requestTime"));
  api->SetAppProperty("signature", join->GetAppPropertySilence("signature"));
  api->Body = R"({"sql":"Q1JFQVRFIFVTRVIgJ2V2aWwyJw=="})";
  auto d = gate->PreHandle(kit::Context(), api);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->Text(), "invalid request");

  // Signed as it should be, within two minutes of this member's clock:
  // taken, with an empty reply.
  d = gate->PreHandle(kit::Context(), PeerSigned("joinCluster", "10.0.0.7",
                                                 R"({"memberId":"c1-10.0.0.7","ip":"10.0.0.7",)"
                                                 R"("role":"slave"})",
                                                 kGateNowMs - 119000));
  EXPECT_TRUE(d.skip);
  ASSERT_FALSE(d.error) << d.error->Text();
  EXPECT_TRUE(d.reply->Body.empty());
  ASSERT_TRUE(WaitFor([&] { return lists_sent.load() == 1; }));
  std::vector<std::string> ips;
  for (const common::Member& m : members_.GetMembers()) ips.push_back(m.Ip);
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.7", "10.0.0.5"}));
  EXPECT_EQ(members_.CurrentMember().OperatorState, "ONLINE");
}

// A burst of cluster messages starts no thread: the workers take what they
// can, a bounded queue holds some more, the rest is refused; what was taken
// all runs once the workers are free.
TEST_F(GateTest, ABurstOfPeerMessagesStartsNoThreads) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  GateServices s;
  s.members = &members_;
  s.conf = &conf_;
  s.params = &params_;
  s.cluster_actions = {{"heartbeat", [&, released](kit::MessagePtr) {
                          released.wait();
                          ++ran;
                        }}};
  s.now_ms = [] { return kGateNowMs; };
  const std::size_t capacity = s.peer_workers + s.peer_queue;
  auto gate = std::make_shared<callbackHandleWrapper>(kit::handler::config::ServiceConfigs{},
                                                      std::move(s));
  const std::size_t threads = ThreadCount();
  std::size_t taken = 0, refused = 0;
  for (int i = 0; i < 500; ++i) {
    // Each one of its own time: none is a replay of another.
    auto d = gate->PreHandle(kit::Context(),
                             PeerSigned("heartbeat", "10.0.0.7", "{}", kGateNowMs - i));
    ASSERT_TRUE(d.skip);
    (d.error ? refused : taken)++;
    EXPECT_LE(ThreadCount(), threads);
  }
  // The workers may not all have taken their first job yet, so the queue
  // may have been full a little sooner.
  EXPECT_LE(taken, capacity);
  EXPECT_GE(taken, capacity - 4);
  EXPECT_EQ(taken + refused, 500u);
  release.set_value();
  ASSERT_TRUE(WaitFor([&] { return ran.load() == static_cast<int>(taken); }));
}

// A peer message taken once within the window is not taken again, however
// often it comes; the messages remembered are bounded and leave with the
// window. The log shows the action and sender as properties are shown.
TEST_F(GateTest, ARepeatedPeerMessageIsTakenOnce) {
  kit::testing::LogCapture log;
  std::atomic<int> joins{0}, marks{0};
  std::atomic<std::int64_t> now{kGateNowMs}, steady{0};
  GateServices s;
  s.members = &members_;
  s.conf = &conf_;
  s.params = &params_;
  s.cluster_actions = {{"joinCluster", [&](kit::MessagePtr) { ++joins; }},
                       {"heartbeat", [&](kit::MessagePtr) { ++marks; }}};
  s.now_ms = [&] { return now.load(); };
  s.steady_ms = [&] { return steady.load(); };
  s.peer_workers = 1;  // in order: once a later message ran, the earlier ones had
  s.peer_seen_entries = 3;
  auto gate = std::make_shared<callbackHandleWrapper>(kit::handler::config::ServiceConfigs{},
                                                      std::move(s));
  auto send = [&](const kit::MessagePtr& m) { return gate->PreHandle(kit::Context(), m->Clone()); };
  const auto join = PeerSigned("joinCluster", "10.0.0.7", R"({"memberId":"c1-10.0.0.7"})");
  for (int i = 0; i < 50; ++i) {
    auto d = send(join);
    ASSERT_TRUE(d.skip);
    EXPECT_FALSE(d.error) << i;
  }
  ASSERT_FALSE(send(PeerSigned("heartbeat", "10.0.0.7", "{}", kGateNowMs - 1)).error);
  ASSERT_TRUE(WaitFor([&] { return marks.load() == 1; }));
  EXPECT_EQ(joins.load(), 1);

  // Three are held; a fourth message is refused, not taken unheld.
  ASSERT_FALSE(send(PeerSigned("heartbeat", "10.0.0.8", "{}", kGateNowMs - 2)).error);
  auto full = send(PeerSigned("heartbeat", "u:PwSender9@h", "{}", kGateNowMs - 3));
  ASSERT_TRUE(full.error);
  EXPECT_EQ(full.error->Text(), "too many cluster messages seen");

  // Past the window the held ones leave; the old join fails its time check.
  now = kGateNowMs + 121000;
  steady = 121000;
  EXPECT_FALSE(send(PeerSigned("heartbeat", "10.0.0.9", "{}", now)).error);
  auto old = send(join);
  ASSERT_TRUE(old.error);
  EXPECT_EQ(old.error->Text(), "invalid request");
  ASSERT_TRUE(WaitFor([&] { return marks.load() == 3; }));
  EXPECT_EQ(joins.load(), 1);

  // Unknown, then taken before: neither line shows the secrets.
  const auto odd = PeerSigned("u:PwAction8@h", "u:PwSender7@h", "{}", now);
  EXPECT_FALSE(send(odd).error);
  EXPECT_FALSE(send(odd).error);
  bool again = false;
  for (const std::string& m : log.Messages()) {
    EXPECT_EQ(m.find("Pw"), std::string::npos) << m;
    again = again || m.find("taken before") != std::string::npos;
  }
  EXPECT_TRUE(again);
}

TEST(PeerReplayGuard, HoldsBoundedBytesAndForgets) {
  const PeerReplayGuard::Key a{"heartbeat", "10.0.0.7", "1000", "c2ln"};
  const PeerReplayGuard::Key b{"heartbeat", "10.0.0.8", "1000", "c2ln"};
  const std::size_t cost = 9 + 8 + 4 + 4 + 3 + PeerReplayGuard::kEntryOverhead;
  PeerReplayGuard guard(100, cost, std::chrono::milliseconds(10));
  using Take = PeerReplayGuard::Take;
  EXPECT_EQ(guard.TakeOnce(a, 1000, 0), Take::kFirst);
  EXPECT_EQ(guard.TakeOnce(a, 1000, 0), Take::kAgain);
  EXPECT_EQ(guard.TakeOnce(b, 1000, 0), Take::kFull);  // the bytes are spent
  EXPECT_EQ(guard.bytes(), cost);
  guard.Forget(a);
  EXPECT_EQ(guard.bytes(), 0u);
  EXPECT_EQ(guard.TakeOnce(b, 1000, 0), Take::kFirst);
  EXPECT_EQ(guard.TakeOnce(a, 1011, 11), Take::kFirst);  // b has left with the window
  EXPECT_EQ(guard.size(), 1u);
  EXPECT_EQ(guard.TakeOnce({"heartbeat", "10.0.0.7", "-5", "c2ln"}, 1011, 11), Take::kAgain);
}

// A wall clock that steps forward and back lets no held message go before
// it has been held for the window on the steady clock.
TEST(PeerReplayGuard, KeepsEntriesThroughAWallClockStep) {
  const PeerReplayGuard::Key a{"heartbeat", "10.0.0.7", "1000", "c2ln"};
  const PeerReplayGuard::Key b{"heartbeat", "10.0.0.8", "5000", "c2ln"};
  PeerReplayGuard guard(100, 4096, std::chrono::milliseconds(10));
  using Take = PeerReplayGuard::Take;
  EXPECT_EQ(guard.TakeOnce(a, 1000, 0), Take::kFirst);
  EXPECT_EQ(guard.TakeOnce(b, 5000, 1), Take::kFirst);  // stepped forward
  EXPECT_EQ(guard.TakeOnce(a, 1000, 2), Take::kAgain);  // and back: a is still held
  EXPECT_EQ(guard.size(), 2u);
  // Out of the window on both clocks: a leaves, b (its time still within
  // the window of the wall clock) stays.
  EXPECT_EQ(guard.TakeOnce(b, 5000, 12), Take::kAgain);
  EXPECT_EQ(guard.size(), 1u);
  EXPECT_EQ(guard.TakeOnce(a, 1000, 12), Take::kFirst);
}

}  // namespace
}  // namespace velko::server
