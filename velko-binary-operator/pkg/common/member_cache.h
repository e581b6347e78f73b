// The member cache: this operator's view of its cluster, one record for
// itself and one per peer operator it has heard of. Nothing is persisted; the
// cache starts empty with every process.
//
// The own record's MemberId and Ip are set once at start-up; role detection,
// the schedules and start-up set its other fields. Peers are stored by member
// ID; a peer record under the own ID (possible after ReplaceAll) is never
// handed out.
//
// Thread-safe: one lock guards the own record and the peer map together and
// is held for the whole of every call (and for nothing else, so it is never
// taken twice by one thread). Records handed out are copies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "velko-binary-operator/pkg/common/member.h"

namespace velko::common {

class MemberCache {
 public:
  // Unix seconds now; the heartbeat time of the own record in every list.
  using Clock = std::function<std::int64_t()>;

  // An empty cache reading the system clock, or the given one.
  MemberCache();
  explicit MemberCache(Clock now);
  MemberCache(const MemberCache&) = delete;
  MemberCache& operator=(const MemberCache&) = delete;

  // Sets these five fields of the own record; the others keep their values.
  void InitCurrentMember(std::string_view member_id, std::string_view ip, std::string_view role,
                         std::string_view member_state, std::string_view operator_state);
  void SetRole(std::string_view role);
  void SetMemberState(std::string_view state);
  void SetOperatorState(std::string_view state);
  void SetMasterMemberIp(std::string_view ip);
  void SetGtidGap(std::int64_t gap);
  void SetMemberCount(std::int64_t count);
  void SetNormalMemberCount(std::int64_t count);
  void SetHeartbeatTime(std::int64_t unix_seconds);

  std::string GetOperatorStatus() const;
  // A copy of the own record as stored, for readers that need several fields
  // at once.
  Member CurrentMember() const;
  // Whether the own record's Ip / Role is `text`, without copying the record.
  bool IsCurrentIp(std::string_view text) const;
  bool IsCurrentRole(std::string_view text) const;

  // Stores a peer under its MemberId, replacing any record there; a record
  // with the own MemberId is ignored.
  void AddMember(const Member& m);
  // Deletes the peer under `member_id`, if any.
  void Remove(std::string_view member_id);
  // Replaces the peer map by the list (a later record with the same ID wins
  // over an earlier one). A record with the own MemberId also sets the own
  // OperatorState: this is how a member learns the master's view of it.
  void ReplaceAll(const MemberList& members);

  // Every peer except one stored under the own ID, then the own record with
  // OperatorState "ONLINE" and HeartbeatTime now; sorted by Ip text,
  // descending.
  MemberList GetMembers() const;
  // GetMembers without the records whose Role is "proxy" or "standby".
  MemberList GetDbMembers() const;

 private:
  Clock now_;
  mutable std::mutex mu_;
  Member own_;
  std::map<std::string, Member, std::less<>> peers_;
};

// The process's cache, made by the first call (from any thread) and kept
// until the process ends.
MemberCache& NewMemberCache();

}  // namespace velko::common
