/*
 * Keeps one mutex-guarded own record plus a map of peer records keyed by member ID. Setters change
 * single fields of the own record, and AddMember, Remove and ReplaceAll change the peer map.
 * GetMembers and GetDbMembers copy both out under the lock and then sort outside it. The own
 * record is always presented ONLINE with the injected clock's time, while its stored OperatorState
 * and HeartbeatTime stay as they were set.
 */
#include "velko-binary-operator/pkg/common/member_cache.h"

#include <algorithm>
#include <chrono>

namespace velko::common {

namespace {

std::int64_t SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The default clock reads the system clock in whole Unix seconds; a test can pass a fixed one
// instead.
MemberCache::MemberCache() : MemberCache(SystemUnixSeconds) {}
MemberCache::MemberCache(Clock now) : now_(std::move(now)) {}

void MemberCache::InitCurrentMember(std::string_view member_id, std::string_view ip,
                                    std::string_view role, std::string_view member_state,
                                    std::string_view operator_state) {
  std::lock_guard lock(mu_);
  own_.MemberId = member_id;
  own_.Ip = ip;
  own_.Role = role;
  own_.MemberState = member_state;
  own_.OperatorState = operator_state;
}

void MemberCache::SetRole(std::string_view role) {
  std::lock_guard lock(mu_);
  own_.Role = role;
}

void MemberCache::SetMemberState(std::string_view state) {
  std::lock_guard lock(mu_);
  own_.MemberState = state;
}

void MemberCache::SetOperatorState(std::string_view state) {
  std::lock_guard lock(mu_);
  own_.OperatorState = state;
}

void MemberCache::SetMasterMemberIp(std::string_view ip) {
  std::lock_guard lock(mu_);
  own_.MasterMemberIp = ip;
}

void MemberCache::SetGtidGap(std::int64_t gap) {
  std::lock_guard lock(mu_);
  own_.GtidGap = gap;
}

void MemberCache::SetMemberCount(std::int64_t count) {
  std::lock_guard lock(mu_);
  own_.MemberCount = count;
}

void MemberCache::SetNormalMemberCount(std::int64_t count) {
  std::lock_guard lock(mu_);
  own_.NormalMemberCount = count;
}

void MemberCache::SetHeartbeatTime(std::int64_t unix_seconds) {
  std::lock_guard lock(mu_);
  own_.HeartbeatTime = unix_seconds;
}

std::string MemberCache::GetOperatorStatus() const {
  std::lock_guard lock(mu_);
  return own_.OperatorState;
}

Member MemberCache::CurrentMember() const {
  std::lock_guard lock(mu_);
  return own_;
}

bool MemberCache::IsCurrentIp(std::string_view text) const {
  std::lock_guard lock(mu_);
  return own_.Ip == text;
}

bool MemberCache::IsCurrentRole(std::string_view text) const {
  std::lock_guard lock(mu_);
  return own_.Role == text;
}

void MemberCache::AddMember(const Member& m) {
  std::lock_guard lock(mu_);
  // Compared against the own ID as it stands now, so before InitCurrentMember a peer with an empty
  // MemberId is dropped.
  if (m.MemberId == own_.MemberId) return;
  peers_.insert_or_assign(m.MemberId, m);
}

void MemberCache::Remove(std::string_view member_id) {
  std::lock_guard lock(mu_);
  if (auto it = peers_.find(member_id); it != peers_.end()) peers_.erase(it);
}

void MemberCache::ReplaceAll(const MemberList& members) {
  std::lock_guard lock(mu_);
  peers_.clear();
  for (const Member& m : members) {
    // Unlike AddMember, this keeps a record under the own ID in the map. Only its OperatorState is
    // copied into the own record, and GetMembers later skips it.
    if (m.MemberId == own_.MemberId) own_.OperatorState = m.OperatorState;
    peers_.insert_or_assign(m.MemberId, m);
  }
}

MemberList MemberCache::GetMembers() const {
  MemberList list;
  {
    std::lock_guard lock(mu_);
    list.reserve(peers_.size() + 1);
    for (const auto& [id, m] : peers_) {
      // Skips a peer stored under the own ID, so the own record appears exactly once.
      if (id != own_.MemberId) list.push_back(m);
    }
    Member self = own_;
    self.OperatorState = kOperatorStateOnline;
    self.HeartbeatTime = now_();
    list.push_back(std::move(self));
  }
  std::sort(list.begin(), list.end(),
            [](const Member& a, const Member& b) { return a.Ip > b.Ip; });
  return list;
}

MemberList MemberCache::GetDbMembers() const {
  MemberList list = GetMembers();
  // Filters after GetMembers, so the own record is dropped too when its own Role is proxy or
  // standby.
  std::erase_if(list, [](const Member& m) { return m.Role == kRoleProxy || m.Role == kRoleStandby; });
  return list;
}

MemberCache& NewMemberCache() {
  // Allocated once and never deleted, so the reference stays valid until the process ends.
  // Function-local static initialisation runs only once even if several threads make the first
  // call together.
  static MemberCache* const cache = new MemberCache();
  return *cache;
}

}  // namespace velko::common
