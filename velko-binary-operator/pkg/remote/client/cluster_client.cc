/*
 * Publishes the operator's messages on the event mesh: signed peer messages within the cluster,
 * and cluster information, metric text and alerts to configured topics. Every send goes through
 * Publish, which builds a new mesh client with a receive interceptor and a trace wrapper. It turns
 * an Addressing into request options and makes one asynchronous call under a bare context. Peer
 * messages first pass through PublishPeer, which encodes the body once, signs those bytes, and
 * sends them with the text codec so they leave unchanged. Each Send method reads the member cache
 * and configuration at call time, and returns and logs failures without retrying.
 */
#include "velko-binary-operator/pkg/remote/client/cluster_client.h"

#include <chrono>
#include <optional>

#include "kit/client/mesh/mesh_client.h"
#include "kit/common/json.h"
#include "kit/contexts/context.h"
#include "kit/interceptor/interceptor.h"
#include "kit/log/log.h"
#include "velko-binary-operator/pkg/dto/cluster.h"
#include "velko-binary-operator/pkg/security/peer_signature.h"

namespace velko::remote::client {

namespace mesh = kit::client::mesh;

namespace {

constexpr std::string_view kPeerTopicType = "OPS";
// Used as the timeout of every peer message; platform reports keep the mesh's default timeout.
constexpr std::chrono::seconds kPeerTimeBudget{30};
constexpr std::string_view kExecutorRoles = "master,slave,proxy,unknown,standby";

// Where and how one message goes.
struct Addressing {
  // Becomes the request's EventID: the cluster ID for peer messages, a configured topic ID for
  // reports.
  std::string event_id;
  std::string topic_type;
  // Left empty, the option is not touched, so the mesh's defaults apply.
  std::optional<mesh::Duration> timeout;
  std::optional<kit::StringMap> headers;
  kit::codec::CodecPtr codec;  // null: the default codec
};

// The body and Addressing are consumed by value. The result is whatever AsyncCall returns, so
// success means only that the call was accepted.
kit::Result<void> Publish(kit::codec::CodecValue body, Addressing a) {
  auto client = mesh::NewMeshClient(
      {mesh::DefaultCallInterceptors({kit::interceptor::ClientReceiveInterceptor()}),
       mesh::DefaultWrapperCall({mesh::TraceWrapper()})});
  // The setter captures `a` by reference, which holds because `a` lives until Publish returns.
  const mesh::RequestOption setter = [&a](mesh::RequestOptions& o) {
    o.EventID = a.event_id;
    o.TopicType = a.topic_type;
    if (a.timeout) o.Timeout = *a.timeout;
    if (a.headers) mesh::WithHeader (*a.headers)(o);
    if (a.codec) o.Codec = a.codec;
  };
  auto req = mesh::NewMeshRequest(body, setter);
  return client->AsyncCall(kit::Context(), req);
}

}  // namespace

// The aggregate initialiser is positional, so the order must match MemberDTO's fields. Several
// neighbours are same-typed strings or integers, and swapping them would compile and silently
// misassign values.
MemberDTO ToMemberDTO(const common::Member& m) {
  return MemberDTO{m.MemberId,       m.Ip,
                   m.Role,           m.MemberState,
                   m.OperatorState,  m.GtidGap,
                   m.MasterMemberIp, m.HeartbeatTime,
                   m.MemberCount,    m.NormalMemberCount};
}

// Every other field stays at its default, so the omit-empty fields drop out of the JSON, while
// org, az and the like are written as "".
PushAlert NewPushAlert(std::string_view cluster_id, std::string_view alert_name,
                       std::string_view message) {
  PushAlert a;
  a.AlertTarget = std::string(cluster_id);
  a.AlertType = "VELKO";
  a.AlertName = std::string(alert_name);
  a.AlertLevel = "Fatal";
  a.AlertReceiveType = {"Zu"};
  a.AlertReceivers = "Zu";
  a.AlertMsg = std::string(message);
  return a;
}

// An encoding failure is returned as a kEncodeRequest error before anything is sent.
kit::Result<void> ClusterClient::PublishPeer(std::string_view action,
                                             kit::codec::CodecValue body) const {
  // The body is encoded here, by the default codec, so that the signature
  // covers the bytes that go out; they go out as they are.
  auto bytes = kit::codec::DefaultRequestCodec()->Encoder()->Encode(body);
  if (!bytes) return kit::Fail(kit::New(kit::code::kEncodeRequest, bytes.error()));
  // The sender and time are read once, so the headers and the signature see identical values.
  const std::string sender = cache_.CurrentMember().Ip;
  const std::string time = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count());
  kit::StringMap headers;
  headers["operateType"] = "Cluster";
  headers["role"] = "roles";
  headers["executorRoles"] = std::string(kExecutorRoles);
  headers["action"] = std::string(action);
  headers["senderIp"] = sender;
  // Peers take only messages signed with the cluster's peer scheme: a member
  // list decides where the proxy sends traffic.
  headers["requestTime"] = time;
  // The signature is computed over the same action, sender, time and bytes that go out in the
  // message, so a receiver can recompute it.
  conf_.WithString("remote.signature_key", [&](std::string_view key) {
    headers["signature"] = security::PeerSignature(key, {action, sender, time, *bytes});
  });
  return Publish(kit::codec::ValueOf(*bytes),
                 Addressing{conf_.GetString("cluster_id"), std::string(kPeerTopicType),
                            kPeerTimeBudget, std::move(headers), kit::codec::BuildTextCodec()});
}

kit::Result<void> ClusterClient::SendJoinClusterRequest() const {
  JoinDTO own = ToMemberDTO(cache_.CurrentMember());
  own.HeartbeatTime = 0;  // receivers stamp their own clock
  kit::log::Debugsf("send join cluster request to master");
  auto r = AsyncRequest(kActionJoinCluster, own);
  if (!r) kit::log::Errorsf("send join cluster request to master failed, err=%++v", r.error());
  return r;
}

kit::Result<void> ClusterClient::SendHeartBeatRequest() const {
  HeartbeatDTO own = ToMemberDTO(cache_.CurrentMember());
  own.HeartbeatTime = 0;  // receivers stamp their own clock
  kit::log::Debugsf("send heartbeat request to master, heartbeats=%v", own);
  auto r = AsyncRequest(kActionHeartbeat, own);
  if (!r) kit::log::Errorsf("send heartbeat request to master failed, err=%++v", r.error());
  return r;
}

kit::Result<void> ClusterClient::SendMembersRequest() const {
  ClusterMembersDTO body;
  // DataTime is left at 0. Every cached member is sent, including this one.
  for (const common::Member& m : cache_.GetMembers()) body.Members.push_back(ToMemberDTO(m));
  kit::log::Debugsf("send members to other member, %++v", body.Members);
  auto r = AsyncRequest(kActionSyncClusterMembers, body);
  if (!r) kit::log::Errorsf("send members to other member failed, err=%++v", r.error());
  return r;
}

kit::Result<void> ClusterClient::SendClusterInfoToOrvix() const {
  dto::ClusterDTO info;
  info.ClusterId = conf_.GetString("cluster_id");
  for (const common::Member& m : cache_.GetMembers()) {
    info.Members.push_back(dto::MemberDTO{m.Ip, m.Role, m.MemberState});
  }
  // A null codec means the default codec encodes the record, with no headers and the mesh's
  // default timeout.
  return Publish(kit::codec::ValueOf(info),
                 Addressing{conf_.GetString("orvix.cluster_info_push_topic_id"),
                            conf_.GetString("orvix.cluster_info_push_topic_type"), std::nullopt,
                            std::nullopt, nullptr});
}

kit::Result<void> ClusterClient::SendMetrics(const std::vector<std::string>& lines) const {
  std::string text;
  // The lines are joined with "\n" and no trailing newline. An empty vector sends an empty text.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  if (params_.PrintMetricLog()) kit::log::Infosf("send metrics\xEF\xBC\x9A%s", text);
  const common::Member own = cache_.CurrentMember();
  kit::StringMap headers;
  headers["clusterID"] = conf_.GetString("cluster_id");
  // nodeID and ip both carry the member's own IP.
  headers["nodeID"] = own.Ip;
  headers["ip"] = own.Ip;
  headers["role"] = own.Role;
  return Publish(kit::codec::ValueOf(text),
                 Addressing{conf_.GetString("ops.status_mgmt_metric_topic_id"),
                            conf_.GetString("ops.status_mgmt_metric_topic_type"), std::nullopt,
                            std::move(headers), kit::codec::BuildTextCodec()});
}

kit::Result<void> ClusterClient::SendAlertMessage(std::string_view cluster_id,
                                                  std::string_view alert_name,
                                                  std::string_view message) const {
  auto json = kit::json::Marshal(NewPushAlert(cluster_id, alert_name, message));
  // If marshalling fails, that error is returned and nothing is published.
  if (!json) return kit::Fail(json.error());
  return Publish(
      kit::codec::ValueOf(*json),
      Addressing{conf_.GetString("ops.alert_topic_id"), conf_.GetString("ops.alert_topic_type"),
                 std::nullopt, std::nullopt, kit::codec::BuildTextCodec()});
}

}  // namespace velko::remote::client
