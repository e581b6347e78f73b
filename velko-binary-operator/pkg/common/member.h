// The member record of the database operator and the vocabulary it carries.
//
// A Member is one operator of the cluster as this operator sees it. Its JSON
// form (kit::json::Marshal) lists the keys in field order: memberId, ip, role,
// memberState, operatorState, gtidGap, heartbeatTime, masterMemberIp,
// memberCount, normalMemberCount. All vocabulary texts are compared exactly,
// case included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/record.h"

namespace velko::common {

// Roles.
inline constexpr std::string_view kRoleMaster = "master";    // the Group Replication primary
inline constexpr std::string_view kRoleSlave = "slave";      // a secondary
inline constexpr std::string_view kRoleProxy = "proxy";      // the operator on the proxy host
inline constexpr std::string_view kRoleStandby = "standby";  // a member of a standby copy
inline constexpr std::string_view kRoleUnknown = "unknown";  // heartbeat timed out, or so configured

// Member states: as MySQL reports them for the own Group Replication member,
// and "UNKNOWN" for a peer whose heartbeat has timed out.
inline constexpr std::string_view kMemberStateOnline = "ONLINE";
inline constexpr std::string_view kMemberStateRecovering = "RECOVERING";
inline constexpr std::string_view kMemberStateOffline = "OFFLINE";
inline constexpr std::string_view kMemberStateError = "ERROR";
inline constexpr std::string_view kMemberStateUnreachable = "UNREACHABLE";
inline constexpr std::string_view kMemberStateUnknown = "UNKNOWN";

// Operator states; the empty text while not yet known.
inline constexpr std::string_view kOperatorStateOnline = "ONLINE";
inline constexpr std::string_view kOperatorStateRecovering = "RECOVERING";
inline constexpr std::string_view kOperatorStateUnreachable = "UNREACHABLE";

// Cluster types (configuration key cluster_type).
inline constexpr std::string_view kClusterTypeCluster = "cluster";  // Group Replication
inline constexpr std::string_view kClusterTypeSingle = "single";    // a lone server

struct Member {
  std::string MemberId;        // the cluster ID, "-", the member's IP
  std::string Ip;              // the member's IP address
  std::string Role;            // a role above
  std::string MemberState;     // the MySQL server's state in the group
  std::string OperatorState;   // the operator's state as the cluster sees it
  std::int64_t GtidGap = 0;    // transactions received but not yet applied
  std::int64_t HeartbeatTime = 0;  // Unix seconds of the last sign of life
  std::string MasterMemberIp;  // the group's primary as this member sees it
  std::int64_t MemberCount = 0;        // members the group is built for
  std::int64_t NormalMemberCount = 0;  // members ONLINE or RECOVERING

  bool operator==(const Member&) const = default;
};
KIT_RECORD(Member, KIT_F(MemberId, "memberId"), KIT_F(Ip, "ip"), KIT_F(Role, "role"),
           KIT_F(MemberState, "memberState"), KIT_F(OperatorState, "operatorState"),
           KIT_F(GtidGap, "gtidGap"), KIT_F(HeartbeatTime, "heartbeatTime"),
           KIT_F(MasterMemberIp, "masterMemberIp"), KIT_F(MemberCount, "memberCount"),
           KIT_F(NormalMemberCount, "normalMemberCount"));

// Members ordered by the text of Ip, greatest first (byte order, so
// "10.0.0.9" comes before "10.0.0.10"); equal texts in no defined order.
using MemberList = std::vector<Member>;

}  // namespace velko::common
