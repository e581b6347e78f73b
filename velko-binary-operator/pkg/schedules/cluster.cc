/*
 * Implements the age tests and ticks declared in the header. HeartbeatTick counts failed sends in
 * a row, flips the master's record to unreachable past five, and back to online on the next
 * success. A master running it only stamps its own heartbeat time. HeartbeatCheckTick skips the
 * own record and rewrites every other one.
 */
#include "velko-binary-operator/pkg/schedules/cluster.h"

#include <thread>

#include "kit/log/log.h"

namespace velko::schedules {

// With H = 5 and a heartbeat at 100, now = 115 gives 15, which is not over 15, so the record is
// alive; now = 116 times out.
bool HeartbeatTimedOut(std::int64_t now, std::int64_t heartbeat_time, std::int64_t period) {
  return 3 * period < now - heartbeat_time;
}

// With the same H = 5 and heartbeat 100, the record is fresh up to now = 110, so a record 11 to 15
// seconds old is neither fresh nor timed out.
bool HeartbeatFresh(std::int64_t now, std::int64_t heartbeat_time, std::int64_t period) {
  return 2 * period >= now - heartbeat_time;
}

namespace {

bool IsMaster(const ClusterServices& s) {
  return s.members->CurrentMember().Role == common::kRoleMaster;
}

}  // namespace

void HeartbeatTick::Do() {
  if (IsMaster(s_)) {
    s_.members->SetHeartbeatTime(s_.now());
    return;
  }
  if (!s_.send_heartbeat()) {
    ++sendHeartbeatFailedCounter_;
    // Only the sixth failure in a row, and every one after it, marks the master; the counter is
    // not reset there.
    if (sendHeartbeatFailedCounter_ > 5) {
      for (common::Member m : s_.members->GetDbMembers()) {
        if (m.Role != common::kRoleMaster) continue;
        m.OperatorState = std::string(common::kOperatorStateUnreachable);
        s_.members->AddMember(m);
        break;
      }
    }
    return;
  }
  sendHeartbeatFailedCounter_ = 0;
  for (common::Member m : s_.members->GetDbMembers()) {
    if (m.Role != common::kRoleMaster || m.OperatorState == common::kOperatorStateOnline) continue;
    m.OperatorState = std::string(common::kOperatorStateOnline);
    s_.members->AddMember(m);
    break;
  }
}

void HeartbeatCheckTick(const ClusterServices& s) {
  if (!IsMaster(s)) return;
  const std::string own_id = s.members->CurrentMember().MemberId;
  for (common::Member m : s.members->GetMembers()) {
    if (m.MemberId == own_id) continue;
    if (HeartbeatTimedOut(s.now(), m.HeartbeatTime, s.conf->GetInt64("schedule.heartbeat"))) {
      kit::log::Errorsf("heartbeat of member %s is timeout", m.MemberId);
      m.OperatorState = std::string(common::kOperatorStateUnreachable);
      if (m.Role != common::kRoleProxy && m.Role != common::kRoleStandby) {
        m.Role = std::string(common::kRoleUnknown);
        m.MemberState = std::string(common::kMemberStateUnknown);
      }
    } else {
      m.OperatorState = std::string(common::kOperatorStateOnline);
    }
    s.members->AddMember(m);
  }
}

void MemberSyncTick(const ClusterServices& s) {
  if (!IsMaster(s)) return;
  (void)s.send_members();
  // The init-capture copies send_cluster_info into the thread, so the detached push does not read
  // through s.
  std::thread([push = s.send_cluster_info] { (void)push(); }).detach();
}

}  // namespace velko::schedules
