/*
 * Handles the four peer messages (join, heartbeat, leave-out and member sync) by updating the
 * member cache in the shared services. ClusterPeerActions keeps one immutable copy of the services
 * and maps each action name to a callback. Each callback builds a handler per message and calls
 * one member function. Each handler logs the masked message at debug level and decodes the JSON
 * body. It then checks that member IDs have the form "<cluster_id>-<ip>" for this cluster. Only
 * after these checks does it add, remove or replace members. Join and leave-out then push the
 * member list through send_members. Refused messages are logged and dropped.
 */
#include "velko-binary-operator/pkg/handlers/cluster_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <optional>
#include <string_view>

#include "kit/common/json.h"
#include "kit/log/log.h"
#include "kit/masker/masker.h"
#include "velko-binary-operator/pkg/remote/client/cluster_client.h"

namespace velko::handlers {
namespace {

using remote::client::MemberDTO;

// Copies the peer record field by field into the cache record.
common::Member FromDTO(const MemberDTO& d) {
  common::Member m;
  m.MemberId = d.MemberId;
  m.Ip = d.Ip;
  m.Role = d.Role;
  m.MemberState = d.MemberState;
  m.OperatorState = d.OperatorState;
  m.GtidGap = d.GtidGap;
  m.HeartbeatTime = d.HeartbeatTime;
  m.MasterMemberIp = d.MasterMemberIp;
  m.MemberCount = d.MemberCount;
  m.NormalMemberCount = d.NormalMemberCount;
  return m;
}

// The sender's own record as this operator keeps it: alive now.
common::Member Alive(const MemberDTO& d, std::int64_t now) {
  common::Member m = FromDTO(d);
  // The sender's own state claim is overwritten: its message proves it online, and the heartbeat
  // time comes from this operator's clock.
  m.OperatorState = std::string(common::kOperatorStateOnline);
  m.HeartbeatTime = now;
  return m;
}

// The sender's address as a log shows a property.
std::string ShownSender(const kit::Message& msg) {
  // The value is masked by its property name, as for any logged property.
  return kit::masker::ShownPropertyValue("senderIp", msg.GetAppPropertySilence("senderIp"));
}

// The body as T; none, with `invalid` logged for the sender, when it is not
// valid JSON for T.
template <class T>
std::optional<T> Decode(const kit::Message& msg, std::string_view invalid) {
  T body;
  if (!kit::json::Unmarshal(msg.Body, body)) {
    // `invalid` is a format with one %s, which takes the masked sender.
    kit::log::Errorsf(invalid, ShownSender(msg));
    return std::nullopt;
  }
  return body;
}

// The message at debug level, its signature and other secrets masked as the
// gate masks them: a request time and its signature authorise any request.
void LogMessage(std::string_view format, const kit::Message& msg) {
  // Checked first, so the masking work is skipped when debug logging is off.
  if (!kit::log::IsEnable(kit::log::kDebugLevel)) return;
  std::string text;
  kit::masker::AppendMaskedMessageText(text, msg);
  kit::log::Debugsf(format, text);
}

bool HasMemberId(const std::string& id) {
  if (id.empty()) kit::log::Errorsf("memberId is required");
  return !id.empty();
}

// Whether `id` is "<cluster_id>-<ip>", the member ID the operator builds.
bool IsMemberIdAt(std::string_view id, std::string_view cluster_id, std::string_view ip) {
  return id.size() == cluster_id.size() + 1 + ip.size() && id.starts_with(cluster_id) &&
         id[cluster_id.size()] == '-' && id.ends_with(ip);
}

bool IsIpText(std::string_view text) {
  // The length bound rejects texts no address can have. The std::string copy gives inet_pton a
  // NUL-terminated string.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  const std::string z(text);
  unsigned char buf[sizeof(in6_addr)];
  // Either an IPv4 or an IPv6 text form is accepted.
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

}  // namespace

// A member speaks only for itself, and only within its own cluster.
bool ClusterPeerHandler::FromSender(std::string_view action, const kit::Message& msg,
                                    const std::string& member_id) const {
  const std::string sender = msg.GetAppPropertySilence("senderIp");
  // Only the exact ID built from this cluster and the sender's address passes.
  if (IsMemberIdAt(member_id, s_.cluster_id, sender)) return true;
  kit::log::Errorsf("[cluster] %s from %s refused, memberId %s is not the sender's in cluster %s",
                    action, ShownSender(msg), member_id, s_.cluster_id);
  return false;
}

void ClusterPeerHandler::JoinCluster(const kit::Message& msg) const {
  LogMessage("[cluster] join: %++v", msg);
  auto body = Decode<remote::client::JoinDTO>(msg, "invalid join request for sender %s");
  if (!body) return;
  // A joiner claiming the master role is refused before any ID check.
  if (body->Role == common::kRoleMaster) {
    kit::log::Errorsf("cluster is single primary");
    return;
  }
  // An empty ID is reported first, then the sender match is checked.
  if (!HasMemberId(body->MemberId) || !FromSender("join", msg, body->MemberId)) return;
  // The result of pushing the list is ignored; the cache is already updated.
  s_.members->AddMember(Alive(*body, s_.now()));
  (void)s_.send_members();
}

void ClusterPeerHandler::Heartbeat(const kit::Message& msg) const {
  LogMessage("[cluster] heartbeat: %++v", msg);
  auto body = Decode<remote::client::HeartbeatDTO>(msg, "invalid heartbeat request for sender %s");
  if (!body || !HasMemberId(body->MemberId) || !FromSender("heartbeat", msg, body->MemberId)) {
    return;
  }
  // A heartbeat only refreshes the record and pushes no list.
  s_.members->AddMember(Alive(*body, s_.now()));
}

// A leave may be about another member (one found dead, published by any
// member), but only about one of this cluster.
void ClusterPeerHandler::LeaveOut(const kit::Message& msg) const {
  LogMessage("[cluster] leaveout: %++v", msg);
  auto body = Decode<remote::client::LeaveOutDTO>(msg, "invalid leaveout request for sender %s");
  if (!body || !HasMemberId(body->MemberId)) return;
  const std::string_view id = body->MemberId;
  const std::size_t at = s_.cluster_id.size() + 1;
  // Passing the ID's own tail makes IsMemberIdAt check only the prefix and the dash, and IsIpText
  // then requires the tail to be an address.
  if (id.size() <= at || !IsMemberIdAt(id, s_.cluster_id, id.substr(at)) ||
      !IsIpText(id.substr(at))) {
    kit::log::Errorsf("[cluster] leaveout from %s refused, memberId %s is not of cluster %s",
                      ShownSender(msg), body->MemberId, s_.cluster_id);
    return;
  }
  // Any sender may remove any member of this cluster.
  s_.members->Remove(body->MemberId);
  (void)s_.send_members();
}

void ClusterPeerHandler::ClusterMembers(const kit::Message& msg) const {
  LogMessage("[cluster] cluster info: %++v", msg);
  remote::client::ClusterMembersDTO body;
  if (auto r = kit::json::Unmarshal(msg.Body, body); !r) {
    kit::log::Errorsf("cluster members request error, err=%++v", r.error());
    return;
  }
  common::MemberList list;
  list.reserve(body.Members.size());
  for (const MemberDTO& d : body.Members) {
    // One bad row refuses the whole list: the return comes before ReplaceAll, so the cache is
    // untouched.
    if (!IsMemberIdAt(d.MemberId, s_.cluster_id, d.Ip)) {
      kit::log::Errorsf(
          "[cluster] cluster info from %s refused, memberId %s is not of ip %s in cluster %s",
          ShownSender(msg), d.MemberId, d.Ip, s_.cluster_id);
      return;
    }
    list.push_back(FromDTO(d));
  }
  // The whole cache becomes the received list, and no list is pushed on.
  s_.members->ReplaceAll(list);
}

PeerActions ClusterPeerActions(PeerServices s) {
  // The services are moved once into a const shared copy that every callback keeps alive.
  auto shared = std::make_shared<const PeerServices>(std::move(s));
  using Method = void (ClusterPeerHandler::*)(const kit::Message&) const;
  auto bind = [shared](Method m) {
    return [shared, m](kit::MessagePtr msg) {
      // A null message is ignored. Otherwise a handler is built from the shared services for this
      // one call.
      if (msg) (ClusterPeerHandler(*shared).*m)(*msg);
    };
  };
  PeerActions out;
  // The map keys are the action names the peer client sends.
  out[std::string(remote::client::kActionJoinCluster)] = bind(&ClusterPeerHandler::JoinCluster);
  out[std::string(remote::client::kActionHeartbeat)] = bind(&ClusterPeerHandler::Heartbeat);
  out[std::string(remote::client::kActionLeaveOut)] = bind(&ClusterPeerHandler::LeaveOut);
  out[std::string(remote::client::kActionSyncClusterMembers)] =
      bind(&ClusterPeerHandler::ClusterMembers);
  return out;
}

}  // namespace velko::handlers
