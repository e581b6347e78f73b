#include "velko-binary-operator/pkg/remote/server/peer_replay.h"

#include <charconv>

namespace velko::server {

PeerReplayGuard::PeerReplayGuard(std::size_t max_entries, std::size_t max_bytes,
                                 std::chrono::milliseconds window)
    : max_entries_(max_entries), max_bytes_(max_bytes), window_ms_(window.count()) {}

bool PeerReplayGuard::EntryOf(const Key& key, Entry& out) {
  const std::string_view t = key.request_time;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out.first);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || out.first < 0) {
    return false;
  }
  // The signature covers the other three, so the key text names one message;
  // the separators keep the fields apart all the same.
  out.second.reserve(key.action.size() + key.sender.size() + t.size() + key.signature.size() + 3);
  out.second.append(key.action).push_back('\n');
  out.second.append(key.sender).push_back('\n');
  out.second.append(t).push_back('\n');
  out.second.append(key.signature);
  return true;
}

void PeerReplayGuard::DropExpired(std::int64_t now_ms, std::int64_t steady_ms) {
  // Only entries whose request time is out of the window can leave; of
  // those, the ones taken less than the window ago stay (after a forward
  // step of the wall clock they are looked at again at each call, at most
  // for the window).
  for (auto it = seen_.begin(); it != seen_.end() && now_ms - it->first.first > window_ms_;) {
    if (steady_ms - it->second <= window_ms_) {
      ++it;
      continue;
    }
    bytes_ -= it->first.second.size() + kEntryOverhead;
    it = seen_.erase(it);
  }
}

PeerReplayGuard::Take PeerReplayGuard::TakeOnce(const Key& key, std::int64_t now_ms,
                                                std::int64_t steady_ms) {
  Entry entry;
  if (!EntryOf(key, entry)) return Take::kAgain;
  const std::size_t cost = entry.second.size() + kEntryOverhead;
  std::lock_guard lock(mu_);
  DropExpired(now_ms, steady_ms);
  if (seen_.contains(entry)) return Take::kAgain;
  if (seen_.size() >= max_entries_ || cost > max_bytes_ || bytes_ > max_bytes_ - cost) {
    return Take::kFull;
  }
  seen_.emplace(std::move(entry), steady_ms);
  bytes_ += cost;
  return Take::kFirst;
}

void PeerReplayGuard::Forget(const Key& key) {
  Entry entry;
  if (!EntryOf(key, entry)) return;
  std::lock_guard lock(mu_);
  if (seen_.erase(entry) != 0) bytes_ -= entry.second.size() + kEntryOverhead;
}

std::size_t PeerReplayGuard::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

std::size_t PeerReplayGuard::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace velko::server
