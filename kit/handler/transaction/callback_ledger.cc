/*
 * Begin and Finish share one mutex-guarded map from key to state, plus a queue of succeeded keys
 * in the order they succeeded. Finish wakes every waiter under the condition variable, and each
 * waiter looks its key up again: a missing key lets it take the run, and a succeeded key answers
 * kDone.
 */
#include "kit/handler/transaction/callback_ledger.h"

namespace kit::handler::transaction {

CallbackLedger::Claim CallbackLedger::Begin(const std::string& key,
                                            std::optional<TimePoint> deadline) {
  std::unique_lock lock(mu_);
  // After the deadline passes, one more look: the run may have ended just
  // as the wait did.
  for (bool timed_out = false;;) {
    auto it = states_.find(key);
    if (it == states_.end()) {
      // A missing key means no run is going and none is remembered, so this caller now owns the
      // run and must call Finish.
      states_.emplace(key, kRunning);
      return kRun;
    }
    if (it->second == kSucceeded) return kDone;
    if (timed_out) return kBusy;
    if (!deadline) {
      changed_.wait(lock);
    } else {
      timed_out = changed_.wait_until(lock, *deadline) == std::cv_status::timeout;
    }
  }
}

void CallbackLedger::Finish(const std::string& key, bool succeeded) {
  {
    std::lock_guard lock(mu_);
    if (!succeeded) {
      // Erasing a failed key lets the next waiter find it absent and take the run itself.
      states_.erase(key);
    } else {
      states_[key] = kSucceeded;
      succeeded_.push_back(key);
      // Example with capacity 2: successes a, b, c push a out, so a later Begin("a") gets kRun
      // again.
      while (succeeded_.size() > capacity_) {
        states_.erase(succeeded_.front());
        succeeded_.pop_front();
      }
    }
  }
  changed_.notify_all();
}

CallbackLedger& CallbackLedger::Process() {
  // The ledger is allocated once and never freed, so it stays usable while statics are torn down.
  static auto* ledger = new CallbackLedger();
  return *ledger;
}

}  // namespace kit::handler::transaction
