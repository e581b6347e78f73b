/*
 * Implements the branch guard. Each try adds to a per-key count, and each cancel records its key
 * in a bounded set, then waits on a condition variable until that key's count is gone. Every
 * change happens under one mutex.
 */
#include "kit/compensable/branch_guard.h"

#include "kit/common/format.h"

namespace kit::compensable {

std::string XidTooLong() {
  return Sprintf("a root or branch ID is longer than %d bytes", kMaxXidBytes);
}

std::string BranchGuard::Key(std::string_view service, std::string_view root_xid,
                             std::string_view branch_xid) {
  std::string key;
  key.reserve(service.size() + root_xid.size() + branch_xid.size() + 2);
  // The parts are joined with newlines, so ("ab","c") and ("a","bc") give different keys unless a
  // part itself holds a newline.
  key.append(service).append(1, '\n').append(root_xid).append(1, '\n').append(branch_xid);
  return key;
}

bool BranchGuard::EnterTry(const std::string& key) {
  std::lock_guard lock(mu_);
  if (cancelled_.contains(key)) return false;
  ++running_[key];
  return true;
}

bool BranchGuard::LeaveTry(const std::string& key) {
  bool cancelled = false;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(key);
    if (it != running_.end() && --it->second <= 0) running_.erase(it);
    cancelled = cancelled_.contains(key);
  }
  // The notify comes after the lock is released, so a waking Cancel can take the mutex at once.
  ended_.notify_all();
  return !cancelled;
}

bool BranchGuard::Cancel(const std::string& key, std::optional<TimePoint> deadline) {
  std::unique_lock lock(mu_);
  if (auto [it, added] = cancelled_.insert(key); added) {
    // Set iterators stay valid while other elements come and go, so the deque can hold them for
    // oldest-first eviction.
    cancel_order_.push_back(it);
    while (cancel_order_.size() > capacity_) {
      cancelled_.erase(cancel_order_.front());
      cancel_order_.pop_front();
    }
  }
  auto idle = [&] { return !running_.contains(key); };
  if (!deadline) {
    ended_.wait(lock, idle);
    return true;
  }
  return ended_.wait_until(lock, *deadline, idle);
}

bool BranchGuard::Cancelled(const std::string& key) {
  std::lock_guard lock(mu_);
  return cancelled_.contains(key);
}

BranchGuard& BranchGuard::Process() {
  static auto* guard = new BranchGuard();
  return *guard;
}

}  // namespace kit::compensable
