// Keeps a branch's cancel from overtaking its try. The coordinator may cancel
// a branch while its try still runs here (the root's call to the branch timed
// out and the root ended as failed), or before a late try begins. The guard
// remembers every branch whose cancel came, and counts the tries that run per
// branch: a try for a cancelled branch does not start, a try whose branch was
// cancelled while it ran is refused, and the cancel waits for the tries of
// its branch to end, so that it undoes what they did.
//
// The memory is the process's and as long as the callback ledger's: the last
// kCallbackMemory cancelled branches, each kept once; it is lost when the
// process restarts. Callers remember only cancels that reached a registered
// service, and only branches whose root and branch IDs are at most
// kMaxXidBytes long (longer ones are refused at begin, join, the try and the
// callbacks), so the memory is bounded in bytes too.
//
// Thread-safety: every operation may be called from any thread at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kit::compensable {

// How many completed confirms and cancels (and cancelled branches) a process
// remembers.
inline constexpr std::size_t kCallbackMemory = 100000;
// The longest root or branch ID a participant takes part with.
inline constexpr std::size_t kMaxXidBytes = 256;

// Whether the root and branch IDs are within kMaxXidBytes.
inline bool XidsFit(std::string_view root_xid, std::string_view branch_xid) {
  return root_xid.size() <= kMaxXidBytes && branch_xid.size() <= kMaxXidBytes;
}
// Why IDs that do not fit are refused (the IDs themselves are not quoted).
std::string XidTooLong();

class BranchGuard {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit BranchGuard(std::size_t capacity = kCallbackMemory) : capacity_(capacity) {}

  // The key of a branch: its service, root ID and branch ID.
  static std::string Key(std::string_view service, std::string_view root_xid,
                         std::string_view branch_xid);

  // A try of `key` begins; false (and nothing begins) when the branch was
  // cancelled already.
  bool EnterTry(const std::string& key);
  // The try that EnterTry let begin ended; false when its branch was
  // cancelled meanwhile.
  bool LeaveTry(const std::string& key);
  // The cancel of `key` came: remembers it, then waits until no try of the
  // branch runs, at most until `deadline` (none: without bound). False when
  // a try still runs at the deadline.
  bool Cancel(const std::string& key, std::optional<TimePoint> deadline);

  // Whether the cancel of `key` came (and is still remembered).
  bool Cancelled(const std::string& key);

  // The process-wide guard of the transaction proxy and the callbacks.
  static BranchGuard& Process();

 private:
  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::map<std::string, int, std::less<>> running_;  // tries per branch
  using CancelSet = std::set<std::string, std::less<>>;
  CancelSet cancelled_;
  std::deque<CancelSet::iterator> cancel_order_;  // oldest first, for the bound
};

}  // namespace kit::compensable
