/*
 * Checks what ClusterClient publishes through a fake sidecar: the peer messages (join, heartbeat,
 * member list), the platform reports (cluster info, metrics, alert) and how failures come back.
 * SetUp starts the sidecar, points the callback link at it, writes a config file naming the
 * cluster, the signing key and the report topics, and fills the member cache with one current
 * member. The tests change params_ and the config after the client is built and expect it to see
 * the change on its next send. Only, Props and Logged then read back what the sidecar received and
 * what was logged.
 */
#include "velko-binary-operator/pkg/remote/client/cluster_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "kit/trusk/callback/link.h"
#include "testing/fake_sidecar.h"
#include "testing/log_capture.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/pkg/security/peer_signature.h"

namespace velko::remote::client {
namespace {

using kit::testing::Endpoint;
using kit::testing::Step;

// The member cache's clock: a record the client stamps with the current time shows this value, as
// heartbeatTime in online_now does.
constexpr std::int64_t kNow = 1700000000;

class ClusterClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared first so a link left over from an earlier test cannot carry messages elsewhere;
    // TearDown clears it again.
    kit::trusk::callback::ResetLinkForTest();
    ASSERT_TRUE(sidecar_.Start());
    // The link is pointed at this test's sidecar, so every publish below lands in sidecar_.
    kit::trusk::callback::SetTruskServerAddr(sidecar_.base_url());
    // ALT is the alert topic type PlatformReports expects; FailuresAreReturned rewrites the file
    // with an unsupported one.
    WriteConfig("ALT");
    cache_.InitCurrentMember("c1-10.0.0.2", "10.0.0.2", "master", "ONLINE", "RECOVERING");
    cache_.SetGtidGap(3);
    cache_.SetMasterMemberIp("10.0.0.2");
    cache_.SetHeartbeatTime(1234);
    cache_.SetMemberCount(3);
    cache_.SetNormalMemberCount(2);
  }
  void TearDown() override {
    sidecar_.Stop();
    kit::trusk::callback::ResetLinkForTest();
  }

  void WriteConfig(const std::string& alert_type) {
    const std::string path = dir_.path() + "/app.toml";
    // The config names cluster c1 (the event ID of peer messages and the target of reports), the
    // peer signing key, and an ID and type for each of the three report topics; only the alert
    // type varies.
    ASSERT_TRUE(kit::testing::WriteFile(path,
                                        "cluster_id = \"c1\"\n"
                                        "[remote]\n"
                                        "signature_key = \"peer-test-key-16\"\n"
                                        "[orvix]\n"
                                        "cluster_info_push_topic_id = \"CLUSTER_INFO\"\n"
                                        "cluster_info_push_topic_type = \"DXC\"\n"
                                        "[ops]\n"
                                        "status_mgmt_metric_topic_id = \"METRIC\"\n"
                                        "status_mgmt_metric_topic_type = \"MTR\"\n"
                                        "alert_topic_id = \"ALERT\"\n"
                                        "alert_topic_type = \"" +
                                            alert_type + "\"\n"));
    // An ASSERT in a helper returns only from the helper, so a failed load here leaves the test
    // running on the config loaded before.
    ASSERT_TRUE(conf_.Load(path));
  }

  // The one message published under `event_id`.
  kit::MessagePtr Only(std::string_view event_id) {
    auto published = sidecar_.Published(event_id);
    // A count other than one fails the test but still returns a message: an empty one when none
    // came, else the last, so callers can dereference without a check.
    EXPECT_EQ(published.size(), 1u) << event_id;
    return published.empty() ? std::make_shared<kit::Message>() : published.back();
  }

  // The message's properties, without the sidecar link's own "_TO1".
  static kit::StringMap Props(const kit::Message& m) {
    // A message without properties gives an empty map rather than a null dereference.
    kit::StringMap out = m.GetAppProps() ? *m.GetAppProps() : kit::StringMap();
    out.erase("_TO1");
    return out;
  }

  bool Logged(std::string_view part) const {
    for (const auto& m : log_.Messages()) {
      // Substring match, so a caller can check the start of a line whose tail varies, such as the
      // error text after err=.
      if (m.find(part) != std::string::npos) return true;
    }
    return false;
  }

  kit::testing::TempDir dir_{"velko-cluster-client"};
  kit::testing::FakeSidecar sidecar_;
  kit::testing::LogCapture log_;
  config::Store conf_;
  // A fixed clock, so bodies that carry the current time compare exactly.
  common::MemberCache cache_{[] { return kNow; }};
  common::RuntimeParams params_;
  // Declared last: members are built in declaration order, and the client is handed conf_, cache_
  // and params_, which must exist first.
  ClusterClient client_{conf_, cache_, params_};
};

// The properties every peer message carries apart from requestTime and signature, which change per
// send; only action differs between the three kinds.
kit::StringMap PeerProps(std::string_view action) {
  return {{"operateType", "Cluster"},
          {"role", "roles"},
          {"executorRoles", "master,slave,proxy,unknown,standby"},
          {"action", std::string(action)},
          {"senderIp", "10.0.0.2"},
          {"_TO3", "30000"}};
}

// Join and heartbeat carry the own record with heartbeatTime 0; the member
// list holds the peers and the own record, ONLINE and stamped now.
TEST_F(ClusterClientTest, PeerMessages) {
  // The current member as join and heartbeat send it: the cached values, operatorState as cached,
  // heartbeatTime 0.
  const std::string own =
      R"({"memberId":"c1-10.0.0.2","ip":"10.0.0.2","role":"master","memberState":"ONLINE",)"
      R"("operatorState":"RECOVERING","gtidGap":3,"masterMemberIp":"10.0.0.2","heartbeatTime":0,)"
      R"("memberCount":3,"normalMemberCount":2})";
  struct Case {
    std::string action;
    std::function<kit::Result<void>()> send;
    std::string body;
  };
  // The same member as the member list carries it: operatorState ONLINE instead of the cached
  // RECOVERING, and heartbeatTime kNow.
  const std::string online_now =
      R"({"memberId":"c1-10.0.0.2","ip":"10.0.0.2","role":"master","memberState":"ONLINE",)"
      R"("operatorState":"ONLINE","gtidGap":3,"masterMemberIp":"10.0.0.2","heartbeatTime":1700000000,)"
      R"("memberCount":3,"normalMemberCount":2})";
  // Each case pairs the action name that the signature and properties must show with the call that
  // sends it and the exact body expected.
  const std::vector<Case> cases = {
      {"joinCluster", [&] { return client_.SendJoinClusterRequest(); }, own},
      {"heartbeat", [&] { return client_.SendHeartBeatRequest(); }, own},
      {"syncClusterMembers", [&] { return client_.SendMembersRequest(); },
       R"({"dataTime":0,"members":[)" + online_now + "]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // Cleared per case so Only counts only this case's message.
    sidecar_.ClearFrames();
    ASSERT_TRUE(c.send());
    // Peer messages go out under the cluster ID from the config, c1.
    auto m = Only("c1");
    EXPECT_EQ(m->Body, c.body);
    EXPECT_EQ(m->GetMsgTopicType(), "OPS");
    // Signed with the peer scheme over the body as it went out, at this
    // member's clock.
    auto props = Props(*m);
    // Read after the send, so requestTime is checked against a clock no earlier than the one it
    // was signed at.
    const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    // The signature covers action, sender IP, requestTime and body; a body changed after signing
    // would fail here.
    EXPECT_EQ(security::CheckPeerSignature(
                  "peer-test-key-16", {c.action, "10.0.0.2", props["requestTime"], m->Body},
                  props["signature"], now_ms),
              security::PeerCheck::kOk)
        << props["requestTime"] << " " << props["signature"];
    // Removed only after the check used them, so the rest must equal PeerProps exactly.
    props.erase("requestTime");
    props.erase("signature");
    EXPECT_EQ(props, PeerProps(c.action));
  }

  // With a peer: both records, sorted by IP text descending.
  sidecar_.ClearFrames();
  // Only these fields are set; the others show in the body as defaults: gtidGap 0, masterMemberIp
  // empty, both counts 0.
  common::Member peer;
  peer.MemberId = "c1-10.0.0.9";
  peer.Ip = "10.0.0.9";
  peer.Role = "slave";
  peer.MemberState = "RECOVERING";
  peer.OperatorState = "ONLINE";
  peer.HeartbeatTime = 99;
  cache_.AddMember(peer);
  ASSERT_TRUE(client_.SendMembersRequest());
  EXPECT_EQ(
      Only("c1")->Body,
      R"({"dataTime":0,"members":[{"memberId":"c1-10.0.0.9","ip":"10.0.0.9","role":"slave",)"
      R"("memberState":"RECOVERING","operatorState":"ONLINE","gtidGap":0,"masterMemberIp":"",)"
      R"("heartbeatTime":99,"memberCount":0,"normalMemberCount":0},)" +
          online_now + "]}");
}

// The three reports: their topics, properties and exact bodies.
TEST_F(ClusterClientTest, PlatformReports) {
  // A peer without heartbeat or operator state; the cluster info body shows only IP, role and
  // member state.
  common::Member peer;
  peer.MemberId = "c1-10.0.0.9";
  peer.Ip = "10.0.0.9";
  peer.Role = "slave";
  peer.MemberState = "RECOVERING";
  cache_.AddMember(peer);

  ASSERT_TRUE(client_.SendClusterInfoToOrvix());
  auto info = Only("CLUSTER_INFO");
  EXPECT_EQ(info->GetMsgTopicType(), "DXC");
  // Same order as the member list, peer first; memberStatus is taken from memberState.
  EXPECT_EQ(info->Body, R"({"clusterId":"c1","clusterType":"","members":[)"
                        R"({"ip":"10.0.0.9","role":"slave","memberStatus":"RECOVERING"},)"
                        R"({"ip":"10.0.0.2","role":"master","memberStatus":"ONLINE"}]})");
  // Apart from _TO1, which Props strips, reports carry only _TO3.
  EXPECT_EQ(Props(*info), (kit::StringMap{{"_TO3", "30000"}}));

  ASSERT_TRUE(client_.SendMetrics({"mysql_up 1", "mysql_gap 3"}));
  auto metric = Only("METRIC");
  EXPECT_EQ(metric->GetMsgTopicType(), "MTR");
  // Lines are joined with a newline, without a trailing one.
  EXPECT_EQ(metric->Body, "mysql_up 1\nmysql_gap 3");
  // The metric properties identify the sender: cluster c1, the current member's IP (as both nodeID
  // and ip) and its role.
  EXPECT_EQ(Props(*metric), (kit::StringMap{{"clusterID", "c1"},
                                            {"nodeID", "10.0.0.2"},
                                            {"ip", "10.0.0.2"},
                                            {"role", "master"},
                                            {"_TO3", "30000"}}));
  // Metric logging stays off until print_metric_log is set; the Set below takes effect without
  // rebuilding the client.
  EXPECT_FALSE(Logged("send metrics"));
  params_.Set("print_metric_log", "true");
  ASSERT_TRUE(client_.SendMetrics({"x 1"}));
  EXPECT_TRUE(Logged("send metrics\xEF\xBC\x9Ax 1"));

  ASSERT_TRUE(
      client_.SendAlert("c1", "MasterSwitch", "master %s lost after %d tries", "10.0.0.2", 3));
  auto alert = Only("ALERT");
  EXPECT_EQ(alert->GetMsgTopicType(), "ALT");
  // Fields the config does not give (org, az, workspace, env, su) are empty strings and labels is
  // null; level Fatal and type VELKO do not come from the config.
  EXPECT_EQ(alert->Body,
            R"({"target":"c1","org":"","az":"","workspace":"","env":"","su":"","type":"VELKO",)"
            R"("name":"MasterSwitch","level":"Fatal","receive_type":["Zu"],"receivers":"Zu",)"
            R"("labels":null,"msg":"master 10.0.0.2 lost after 3 tries"})");
  EXPECT_EQ(Props(*alert), (kit::StringMap{{"_TO3", "30000"}}));
}

// Failures come back once, without retry: an unsupported topic type sends
// nothing; a refusing sidecar is logged for peer messages.
TEST_F(ClusterClientTest, FailuresAreReturned) {
  // Rewritten and reloaded mid-test; the client uses the new alert type on its next send.
  WriteConfig("XYZ");
  auto bad = client_.SendAlert("c1", "A", "m");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("unsupported topic type[XYZ]"), std::string::npos);
  // Refused before publishing: the sidecar saw no frame at all.
  EXPECT_EQ(sidecar_.FrameCount(Endpoint::kPublish), 0u);

  // The sidecar answers the next publish with an error frame.
  sidecar_.Push(Endpoint::kPublish, Step::ErrorFrame("SY99999999", "no route"));
  auto refused = client_.SendHeartBeatRequest();
  ASSERT_FALSE(refused);
  // Exactly one frame: the failed heartbeat is not retried.
  EXPECT_EQ(sidecar_.FrameCount(Endpoint::kPublish), 1u);
  EXPECT_TRUE(Logged("send heartbeat request to master failed, err="));
}

}  // namespace
}  // namespace velko::remote::client
