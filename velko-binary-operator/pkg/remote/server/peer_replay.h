// PeerReplayGuard: the peer messages a member has taken, by action, sender,
// request time and signature, for as long as their time is within the
// accepted window of this member's clock. A message seen again in that time
// (a captured one replayed, or one delivered twice) is not taken again.
//
// Bounded: at most `max_entries` messages and `max_bytes` bytes of their
// keys (with a fixed overhead each) are held; an entry leaves once its
// request time is more than the window behind the wall clock, when it could
// no longer pass the signature check anyway, and it has also been held for
// more than the window on the steady clock: a wall clock that steps forward
// and back again does not let a held message go while its window may still
// be open. A message that would exceed either bound after those have left
// is not taken (kFull): a message is never taken without being held.
//
// Thread-safety: every call may come from any thread; each is whole under
// the guard's lock, which is held only for the set's own work.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace velko::server {

class PeerReplayGuard {
 public:
  // Bytes counted for each held entry beside its key.
  static constexpr std::size_t kEntryOverhead = 64;

  PeerReplayGuard(std::size_t max_entries, std::size_t max_bytes, std::chrono::milliseconds window);

  // The fields that name a peer message.
  struct Key {
    std::string_view action;
    std::string_view sender;
    std::string_view request_time;  // decimal epoch milliseconds
    std::string_view signature;
  };

  enum class Take {
    kFirst,  // not seen within the window: now held
    kAgain,  // seen within the window (or its time is no number): not taken
    kFull,   // a bound would be exceeded: not held, not taken
  };
  // `now_ms`: the wall clock in epoch milliseconds (what request times are
  // read against); `steady_ms`: a steady clock in milliseconds, from any
  // origin, never going back.
  Take TakeOnce(const Key& key, std::int64_t now_ms, std::int64_t steady_ms);
  // Lets a message taken by TakeOnce be taken again (its handling was
  // refused after all).
  void Forget(const Key& key);

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  using Entry = std::pair<std::int64_t, std::string>;  // request time, key text
  static bool EntryOf(const Key& key, Entry& out);
  void DropExpired(std::int64_t now_ms, std::int64_t steady_ms);

  const std::size_t max_entries_;
  const std::size_t max_bytes_;
  const std::int64_t window_ms_;
  mutable std::mutex mu_;
  // Ordered by request time, oldest first; each with the steady time it
  // was taken at.
  std::map<Entry, std::int64_t> seen_;
  std::size_t bytes_ = 0;
};

}  // namespace velko::server
