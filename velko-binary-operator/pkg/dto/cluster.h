// The cluster-information record the platform receives: the answer to
// CLUSTER_INFO_QUERY and the report pushed by the member sync schedule.
//
// JSON keys in field order: {"clusterId","clusterType","members":[{"ip",
// "role","memberStatus"}]}. The member row here is not the member record of
// the peer messages (velko-binary-operator/pkg/remote/client).
#pragma once

#include <string>
#include <vector>

#include "kit/common/record.h"

namespace velko::dto {

struct MemberDTO {
  std::string Ip;
  std::string Role;          // "master", "slave", "proxy", "standby" or "unknown"
  std::string MemberStatus;  // the member state of the member cache
  bool operator==(const MemberDTO&) const = default;
};
KIT_RECORD(MemberDTO, KIT_F(Ip, "ip"), KIT_F(Role, "role"), KIT_F(MemberStatus, "memberStatus"));

struct ClusterDTO {
  std::string ClusterId;
  std::string ClusterType;
  std::vector<MemberDTO> Members;
  bool operator==(const ClusterDTO&) const = default;
};
KIT_RECORD(ClusterDTO, KIT_F(ClusterId, "clusterId"), KIT_F(ClusterType, "clusterType"),
           KIT_F(Members, "members"));

}  // namespace velko::dto
