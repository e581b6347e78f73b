// The peer cluster messages: what this operator does with the join,
// heartbeat, leave and member-list messages the other operators of its
// cluster publish. The request gate hands each message whose peer signature
// it accepted to one of these on one of its peer workers; nothing is
// answered to the sender.
//
// A join or heartbeat stores the sender's own record as "ONLINE" with this
// operator's clock as its heartbeat time; a join or leave is answered by
// publishing this operator's member list; a member list replaces the peer
// map (and may set this operator's own operator state).
//
// Member IDs are "<cluster ID>-<IP>". A join or heartbeat is taken only for
// the sender's own member ID ("<own cluster ID>-<senderIp>"), a leave only
// for a member ID "<own cluster ID>-<an IP>" (a member found dead may be
// named by another), and a member list only when every member ID in it is
// "<own cluster ID>-<that member's ip>": the clusters that share one
// signature key cannot pass their messages to each other. What is refused
// changes nothing and is logged.
//
// Each message is logged at debug level with its signature and other secrets
// masked, as the request gate logs it.
//
// Thread-safe: every handler may run on many threads at once; each member
// cache call is whole under the cache's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "kit/common/message.h"
#include "kit/common/result.h"
#include "velko-binary-operator/pkg/common/member_cache.h"

namespace velko::handlers {

struct PeerServices {
  common::MemberCache* members = nullptr;
  // This member's cluster ID (configuration key cluster_id).
  std::string cluster_id;
  // Publishes this operator's member list to the cluster (logs its failure).
  std::function<kit::Result<void>()> send_members;
  // Unix seconds now.
  std::function<std::int64_t()> now;
};

// The peer half of the cluster handler; the platform's standby requests are
// the other half (ClusterHandler, standby_handlers.h).
class ClusterPeerHandler {
 public:
  explicit ClusterPeerHandler(const PeerServices& s) : s_(s) {}
  void JoinCluster(const kit::Message& msg) const;
  void Heartbeat(const kit::Message& msg) const;
  void LeaveOut(const kit::Message& msg) const;
  void ClusterMembers(const kit::Message& msg) const;

 private:
  // Whether `member_id` is "<own cluster ID>-<senderIp of msg>"; logs the
  // refusal of `action` when not.
  bool FromSender(std::string_view action, const kit::Message& msg,
                  const std::string& member_id) const;

  const PeerServices& s_;
};

// The four handlers by action ("joinCluster", "heartbeat", "leaveOut",
// "syncClusterMembers"), each on a fresh ClusterPeerHandler; `s` is copied.
using PeerActions = std::map<std::string, std::function<void(kit::MessagePtr)>, std::less<>>;
PeerActions ClusterPeerActions(PeerServices s);

}  // namespace velko::handlers
