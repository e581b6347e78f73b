// The peer message handlers on a member cache with a set clock: what each
// stores, what it publishes, and the bodies it refuses.
#include "velko-binary-operator/pkg/handlers/cluster_peer.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace velko::handlers {
namespace {

class PeerTest : public ::testing::Test {
 protected:
  // The cache gets a function that returns 777, which differs from s_.now's 500, so a
  // HeartbeatTime of 500 below can only come from the handlers' own clock.
  PeerTest() : cache_([] { return 777; }) {
    cache_.InitCurrentMember("c1-10.0.0.2", "10.0.0.2", "slave", "ONLINE", "RECOVERING");
    s_.members = &cache_;
    s_.cluster_id = "c1";
    s_.send_members = [this]() -> kit::Result<void> {
      ++published_;
      return {};
    };
    s_.now = [] { return std::int64_t{500}; };
    // ClusterPeerActions copies s_, so every field must be set before this call; a later change to
    // s_ does not reach the handlers.
    actions_ = ClusterPeerActions(s_);
  }
  void Deliver(const std::string& action, const std::string& body,
               const std::string& sender = "10.0.0.5") {
    auto m = kit::NewMessage();
    m->SetAppProperty("senderIp", sender);
    m->Body = body;
    actions_.at(action)(m);
  }
  // Leaves out the own member, so the counts below are peers only; with two peers the tests index
  // only fields they share.
  std::vector<common::Member> Peers() {
    std::vector<common::Member> out;
    for (auto& m : cache_.GetMembers()) {
      if (m.MemberId != "c1-10.0.0.2") out.push_back(m);
    }
    return out;
  }
  // Searches every captured line for the text as a substring, so a check needs only a stable piece
  // of the line.
  bool Logged(const std::string& text) {
    for (const auto& l : log_.Messages()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  kit::testing::LogCapture log_;
  common::MemberCache cache_;
  PeerServices s_;
  PeerActions actions_;
  int published_ = 0;
};

// The body says RECOVERING and heartbeatTime 0, but the stored record is ONLINE at 500; the other
// fields are kept as sent, and the join publishes once.
TEST_F(PeerTest, JoinAndHeartbeatStoreTheSenderAliveNow) {
  Deliver("joinCluster",
          R"({"memberId":"c1-10.0.0.5","ip":"10.0.0.5","role":"slave","memberState":"RECOVERING",)"
          R"("operatorState":"RECOVERING","gtidGap":2,"masterMemberIp":"10.0.0.1","heartbeatTime":0,)"
          R"("memberCount":3,"normalMemberCount":2})");
  ASSERT_EQ(Peers().size(), 1u);
  common::Member m = Peers()[0];
  EXPECT_EQ(m.OperatorState, "ONLINE");
  EXPECT_EQ(m.HeartbeatTime, 500);
  EXPECT_EQ(m.MemberState, "RECOVERING");
  EXPECT_EQ(m.MasterMemberIp, "10.0.0.1");
  EXPECT_EQ(m.NormalMemberCount, 2);
  EXPECT_EQ(published_, 1);

  Deliver("heartbeat",
          R"({"memberId":"c1-10.0.0.6","ip":"10.0.0.6","role":"master",)"
          R"("operatorState":"RECOVERING","heartbeatTime":0})",
          "10.0.0.6");
  EXPECT_EQ(Peers().size(), 2u);
  EXPECT_EQ(Peers()[0].OperatorState, "ONLINE");
  EXPECT_EQ(Peers()[0].HeartbeatTime, 500);
  EXPECT_EQ(published_, 1);  // heartbeats publish nothing
  // The own ID from another IP changes nothing.
  Deliver("heartbeat", R"({"memberId":"c1-10.0.0.2","ip":"10.0.0.8","role":"slave"})", "10.0.0.2");
  EXPECT_EQ(Peers().size(), 2u);
}

// Each case stops at a different check: a body that does not parse, a second master, an empty or
// missing memberId, or members that is not an array.
TEST_F(PeerTest, RefusedBodiesChangeNothingAndPublishNothing) {
  struct Case {
    const char* action;
    const char* body;
    const char* log;
  } cases[] = {
      {"joinCluster", "not json", "invalid join request for sender 10.0.0.5"},
      {"joinCluster", R"({"memberId":"c1-10.0.0.5","role":"master"})", "cluster is single primary"},
      {"joinCluster", R"({"memberId":"","role":"slave"})", "memberId is required"},
      {"heartbeat", "[1,", "invalid heartbeat request for sender 10.0.0.5"},
      {"leaveOut", "{", "invalid leaveout request for sender 10.0.0.5"},
      {"leaveOut", R"({"reason":"x"})", "memberId is required"},
      {"syncClusterMembers", R"({"members":7})", "cluster members request error, err="},
  };
  // The state is checked only once, after all cases, so any case that stored a peer or published
  // anything fails the checks below.
  for (const Case& c : cases) {
    Deliver(c.action, c.body);
    EXPECT_TRUE(Logged(c.log)) << c.action << " " << c.body;
  }
  EXPECT_TRUE(Peers().empty());
  EXPECT_EQ(published_, 0);
}

TEST_F(PeerTest, MemberListReplacesPeersAndSetsTheOwnOperatorState) {
  Deliver("heartbeat", R"({"memberId":"c1-10.0.0.6","ip":"10.0.0.6","role":"slave"})", "10.0.0.6");
  Deliver("syncClusterMembers",
          R"({"dataTime":0,"members":[{"memberId":"c1-10.0.0.1","ip":"10.0.0.1","role":"master",)"
          R"("operatorState":"ONLINE","heartbeatTime":42},)"
          R"({"memberId":"c1-10.0.0.2","ip":"10.0.0.2","role":"slave","operatorState":"UNREACHABLE"}]})");
  ASSERT_EQ(Peers().size(), 1u);
  EXPECT_EQ(Peers()[0].Ip, "10.0.0.1");
  EXPECT_EQ(Peers()[0].HeartbeatTime, 42);  // as received
  EXPECT_EQ(cache_.GetOperatorStatus(), "UNREACHABLE");
  // An empty list empties the peers and keeps the own state.
  Deliver("syncClusterMembers", R"({"members":[]})");
  EXPECT_TRUE(Peers().empty());
  EXPECT_EQ(cache_.GetOperatorStatus(), "UNREACHABLE");
  // A leave of an absent member still publishes the list.
  Deliver("leaveOut", R"({"memberId":"c1-10.0.0.44","reason":"gone"})", "10.0.0.44");
  EXPECT_EQ(published_, 1);
  // A leave may name another member of the cluster (one found dead).
  Deliver("heartbeat", R"({"memberId":"c1-fd00::6","ip":"fd00::6","role":"slave"})", "fd00::6");
  ASSERT_EQ(Peers().size(), 1u);
  Deliver("leaveOut", R"({"memberId":"c1-fd00::6","reason":"dead"})", "10.0.0.5");
  EXPECT_TRUE(Peers().empty());
  EXPECT_EQ(published_, 2);
}

// A member speaks only for itself and only within its cluster: a message of
// another cluster that shares the signature key, or one about another
// member, changes nothing and publishes nothing.
TEST_F(PeerTest, MessagesOfAnotherClusterOrMemberAreRefused) {
  // A master peer that each refused case must leave in place, with the same ID and role.
  Deliver("heartbeat", R"({"memberId":"c1-10.0.0.6","ip":"10.0.0.6","role":"master"})", "10.0.0.6");
  const struct {
    const char* action;
    const char* body;
  } cases[] = {
      {"joinCluster", R"({"memberId":"c9-10.0.0.5","ip":"10.0.0.5","role":"slave"})"},
      {"heartbeat", R"({"memberId":"c9-10.0.0.5","ip":"10.0.0.5","role":"master"})"},
      {"heartbeat", R"({"memberId":"c1-10.0.0.7","ip":"10.0.0.7","role":"master"})"},
      {"heartbeat", R"({"memberId":"c1-10.0.0.55","ip":"10.0.0.5","role":"master"})"},
      {"leaveOut", R"({"memberId":"c9-10.0.0.6","reason":"gone"})"},
      {"leaveOut", R"({"memberId":"c1-x-10.0.0.6","reason":"gone"})"},
      {"leaveOut", R"({"memberId":"c1-","reason":"gone"})"},
      {"syncClusterMembers",
       R"({"members":[{"memberId":"c1-10.0.0.5","ip":"10.0.0.5","role":"slave"},)"
       R"({"memberId":"c9-6.6.6.6","ip":"6.6.6.6","role":"master"}]})"},
      {"syncClusterMembers",
       R"({"members":[{"memberId":"c10-6.6.6.6","ip":"6.6.6.6","role":"master"}]})"},
      {"syncClusterMembers",
       R"({"members":[{"memberId":"c1-x-6.6.6.6","ip":"6.6.6.6","role":"master"}]})"},
      {"syncClusterMembers",
       R"({"members":[{"memberId":"c1-10.0.0.5","ip":"6.6.6.6","role":"master"}]})"},
  };
  // Each case must add exactly one line containing "refused, memberId ".
  const auto refusals = [this] {
    int n = 0;
    for (const auto& l : log_.Messages()) n += l.find("refused, memberId ") != std::string::npos;
    return n;
  };
  for (const auto& c : cases) {
    const int before = refusals();
    Deliver(c.action, c.body);
    EXPECT_EQ(refusals(), before + 1) << c.action << " " << c.body;
    ASSERT_EQ(Peers().size(), 1u) << c.body;
    EXPECT_EQ(Peers()[0].MemberId, "c1-10.0.0.6");
    EXPECT_EQ(Peers()[0].Role, "master");
  }
  EXPECT_EQ(published_, 0);
  // RECOVERING shows that no refused list set this operator's own status.
  EXPECT_EQ(cache_.GetOperatorStatus(), "RECOVERING");
}

// A signed message logged at debug level: the line shows the message with
// its signature masked; the signature, which with its request time
// authorises any request, is in no line.
TEST_F(PeerTest, DebugLinesHoldNoSignature) {
  // Any distinctive value works here; only its absence from every line is checked.
  const std::string signature = "c2lnbmF0dXJlLW9mLXRoZS10aW1l";
  const struct {
    const char* action;
    const char* line;
  } cases[] = {{"heartbeat", "[cluster] heartbeat: "},
               {"joinCluster", "[cluster] join: "},
               {"leaveOut", "[cluster] leaveout: "},
               {"syncClusterMembers", "[cluster] cluster info: "}};
  for (const auto& c : cases) {
    auto m = kit::NewMessage();
    m->SetAppProperty("senderIp", "10.0.0.5");
    m->SetAppProperty("requestTime", "1765765765000");
    m->SetAppProperty("signature", signature);
    m->Body = R"({"memberId":"c1-10.0.0.6","ip":"10.0.0.6","role":"slave","members":[]})";
    actions_.at(c.action)(m);
    EXPECT_TRUE(Logged(std::string(c.line))) << c.action;
  }
  // Every line is checked, refusals included; the heartbeat line must show the masked placeholder
  // in place of the signature.
  for (const auto& l : log_.Messages()) {
    EXPECT_EQ(l.find(signature), std::string::npos) << l;
    if (l.starts_with("[cluster] heartbeat: ")) {
      EXPECT_NE(l.find(R"("signature":"******")"), std::string::npos) << l;
    }
  }
}

}  // namespace
}  // namespace velko::handlers
