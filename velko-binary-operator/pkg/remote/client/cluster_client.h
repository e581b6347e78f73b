// Messages of the database operator on the event mesh: the peer messages of
// one cluster (join, heartbeat, member list; published under the cluster's
// ID with topic type "OPS") and the reports to the platform (cluster
// information, metric text, alerts; on the configured topics).
//
// Peer messages carry "requestTime" (this member's clock, epoch
// milliseconds) and a "signature" of the peer scheme (security/
// peer_signature.h) under remote.signature_key, over the action, the sender
// IP, the time and the body's bytes as sent.
//
// Every send is fire-and-forget: published once through the sidecar on a
// client made for it (TRACE wrapper, CLIENT-RECEIVE interceptor) under a
// bare context; success means the sidecar accepted the message. Nothing is
// retried or awaited.
//
// Thread-safety: every method may run on any thread at once; each send
// builds its own client and request, and reads the member cache, the
// switches and the configuration under their own locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/codec/codec.h"
#include "kit/common/format.h"
#include "kit/common/record.h"
#include "kit/common/result.h"
#include "velko-binary-operator/pkg/common/member_cache.h"
#include "velko-binary-operator/pkg/common/runtime_params.h"
#include "velko-binary-operator/pkg/config/store.h"

namespace velko::remote::client {

// Actions of the peer messages (message property "action").
inline constexpr std::string_view kActionJoinCluster = "joinCluster";
inline constexpr std::string_view kActionHeartbeat = "heartbeat";
inline constexpr std::string_view kActionSyncClusterMembers = "syncClusterMembers";
inline constexpr std::string_view kActionLeaveOut = "leaveOut";

// The member record of the peer messages. Unlike Member's own JSON form,
// "masterMemberIp" comes before "heartbeatTime".
struct MemberDTO {
  std::string MemberId;
  std::string Ip;
  std::string Role;
  std::string MemberState;
  std::string OperatorState;
  std::int64_t GtidGap = 0;
  std::string MasterMemberIp;
  std::int64_t HeartbeatTime = 0;
  std::int64_t MemberCount = 0;
  std::int64_t NormalMemberCount = 0;
  bool operator==(const MemberDTO&) const = default;
};
KIT_RECORD(MemberDTO, KIT_F(MemberId, "memberId"), KIT_F(Ip, "ip"), KIT_F(Role, "role"),
           KIT_F(MemberState, "memberState"), KIT_F(OperatorState, "operatorState"),
           KIT_F(GtidGap, "gtidGap"), KIT_F(MasterMemberIp, "masterMemberIp"),
           KIT_F(HeartbeatTime, "heartbeatTime"), KIT_F(MemberCount, "memberCount"),
           KIT_F(NormalMemberCount, "normalMemberCount"));

MemberDTO ToMemberDTO(const common::Member& m);

using JoinDTO = MemberDTO;
using HeartbeatDTO = MemberDTO;

struct ClusterMembersDTO {
  std::int64_t DataTime = 0;  // always 0 when this program sends
  std::vector<MemberDTO> Members;
};
KIT_RECORD(ClusterMembersDTO, KIT_F(DataTime, "dataTime"), KIT_F(Members, "members"));

// Accepted from the cluster topic; never sent by this program.
struct LeaveOutDTO {
  std::string MemberId;
  std::string Reason;
};
KIT_RECORD(LeaveOutDTO, KIT_F(MemberId, "memberId"), KIT_F(Reason, "reason"));

// An alert to the platform.
struct PushAlert {
  bool NeedAnalyse = false;
  std::string CIName;
  std::string CIFieldName;
  std::string AlertTarget;
  std::string Org;
  std::string Az;
  std::string WorkSpace;
  std::string Env;
  std::string Su;
  std::string AlertType;
  std::string AlertRuleType;
  std::string AlertName;
  std::string AlertLevel;
  std::vector<std::string> AlertReceiveType;
  std::string AlertReceivers;
  // Absent in every alert this program sends, so written as null.
  std::optional<std::map<std::string, std::string>> AlertLabels;
  std::string AlertMsg;
  std::int64_t RuleID = 0;
  std::optional<std::string> AlertValue;  // absent: left out
  std::string Frequency;
  std::string Period;
  int Count = 0;
};
KIT_RECORD(PushAlert, KIT_F(NeedAnalyse, "need_analyse", kit::kOmitEmpty),
           KIT_F(CIName, "ci_name", kit::kOmitEmpty),
           KIT_F(CIFieldName, "ci_fieldname", kit::kOmitEmpty), KIT_F(AlertTarget, "target"),
           KIT_F(Org, "org"), KIT_F(Az, "az"), KIT_F(WorkSpace, "workspace"), KIT_F(Env, "env"),
           KIT_F(Su, "su"), KIT_F(AlertType, "type"),
           KIT_F(AlertRuleType, "rule_type", kit::kOmitEmpty), KIT_F(AlertName, "name"),
           KIT_F(AlertLevel, "level"), KIT_F(AlertReceiveType, "receive_type", kit::kOmitEmpty),
           KIT_F(AlertReceivers, "receivers"), KIT_F(AlertLabels, "labels"), KIT_F(AlertMsg, "msg"),
           KIT_F(RuleID, "rule_id", kit::kOmitEmpty), KIT_F(AlertValue, "value", kit::kOmitEmpty),
           KIT_F(Frequency, "frequency", kit::kOmitEmpty), KIT_F(Period, "period", kit::kOmitEmpty),
           KIT_F(Count, "count", kit::kOmitEmpty));

// The alert this program sends: target, name and message from the caller,
// type "VELKO", level "Fatal", received by "Zu".
PushAlert NewPushAlert(std::string_view cluster_id, std::string_view alert_name,
                       std::string_view message);

class ClusterClient {
 public:
  // Reads cluster_id and the topic keys from `conf`, the own record and the
  // member list from `cache`, "print_metric_log" from `params`; all must
  // outlive the client.
  ClusterClient(const config::Store& conf, const common::MemberCache& cache,
                const common::RuntimeParams& params)
      : conf_(conf), cache_(cache), params_(params) {}

  // One peer message with `action` and `body` (encoded as JSON).
  template <class T>
  kit::Result<void> AsyncRequest(std::string_view action, const T& body) const {
    return PublishPeer(action, kit::codec::ValueOf(body));
  }

  kit::Result<void> SendJoinClusterRequest() const;
  kit::Result<void> SendHeartBeatRequest() const;
  kit::Result<void> SendMembersRequest() const;
  kit::Result<void> SendClusterInfoToOrvix() const;
  // The lines joined by "\n" as raw text.
  kit::Result<void> SendMetrics(const std::vector<std::string>& lines) const;
  // The message is `format` filled with `args` (kit::Sprintf verbs).
  template <class... Args>
  kit::Result<void> SendAlert(std::string_view cluster_id, std::string_view alert_name,
                              std::string_view format, const Args&... args) const {
    return SendAlertMessage(cluster_id, alert_name, kit::Sprintf(format, args...));
  }
  kit::Result<void> SendAlertMessage(std::string_view cluster_id, std::string_view alert_name,
                                     std::string_view message) const;

 private:
  kit::Result<void> PublishPeer(std::string_view action, kit::codec::CodecValue body) const;

  const config::Store& conf_;
  const common::MemberCache& cache_;
  const common::RuntimeParams& params_;
};

}  // namespace velko::remote::client
