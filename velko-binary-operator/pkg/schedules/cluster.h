// The cluster's shared picture of its membership, kept without a central
// store: every member that is not the master announces itself each
// heartbeat period (HeartbeatTick), the master judges from the records it
// keeps which peers are alive (HeartbeatCheckTick) and publishes its
// picture to the cluster and the platform (MemberSyncTick). On the proxy
// host the election (elect.h) reads the same records.
//
// Time rules, in Unix seconds with H = schedule.heartbeat read at each test:
// a record has timed out when 3*H < now - heartbeat time (a record exactly
// three periods old is alive); it is fresh for the election while
// now - heartbeat time <= 2*H.
//
// Threads: each tick runs on its schedule's thread; the ticks work on copies
// taken from the member cache and write single records back, so the cache
// lock is never held while anything is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kit/common/result.h"
#include "velko-binary-operator/pkg/common/member_cache.h"
#include "velko-binary-operator/pkg/common/runtime_params.h"
#include "velko-binary-operator/pkg/config/store.h"

namespace velko::schedules {

// What the cluster schedules work with: the process's own objects in the
// program (see makers.h), others in tests. Every pointer outlives the
// schedules.
struct ClusterServices {
  common::MemberCache* members = nullptr;
  const config::Store* conf = nullptr;
  common::RuntimeParams* params = nullptr;
  std::function<kit::Result<void>()> send_heartbeat;     // this member's record to the cluster
  std::function<kit::Result<void>()> send_members;       // the member list to the cluster
  std::function<kit::Result<void>()> send_cluster_info;  // the cluster information report
  // An alert of level "Fatal" for cluster_id.
  std::function<kit::Result<void>(std::string_view name, const std::string& message)> send_alert;
  std::function<std::int64_t()> now;  // Unix seconds
};

bool HeartbeatTimedOut(std::int64_t now, std::int64_t heartbeat_time, std::int64_t period);
bool HeartbeatFresh(std::int64_t now, std::int64_t heartbeat_time, std::int64_t period);

// One per heartbeat schedule; keeps the count of failed sends in a row.
class HeartbeatTick {
 public:
  explicit HeartbeatTick(const ClusterServices& s) : s_(s) {}
  void Do();
  int sendHeartbeatFailedCounter() const { return sendHeartbeatFailedCounter_; }

 private:
  const ClusterServices& s_;
  int sendHeartbeatFailedCounter_ = 0;
};

// Both act only while the own role is "master".
void HeartbeatCheckTick(const ClusterServices& s);
// The cluster information push runs on a short-lived thread of its own.
void MemberSyncTick(const ClusterServices& s);

}  // namespace velko::schedules
