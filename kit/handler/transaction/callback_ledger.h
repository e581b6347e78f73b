// Which confirm and cancel callbacks of this process have run to success,
// so that a coordinator repeating a callback (a lost answer, a retry after
// its own time-out) does not run the service's confirm or cancel twice.
//
// Begin claims a branch's phase: kRun when the caller should run it, kDone
// when it already succeeded (answer success again, run nothing). A second
// claim while the first runs waits for its outcome, at most until the
// claim's deadline: success makes it kDone, failure hands the run to the
// waiter (a failed phase may be tried again), and a first run still going
// at the deadline makes it kBusy (the first run goes on; the repeat is
// answered as timed out). The ledger remembers the last `capacity`
// successes; an older repeat runs again, as does any repeat after the
// process restarted.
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
#include <string>

#include "kit/compensable/branch_guard.h"

namespace kit::handler::transaction {

class CallbackLedger {
 public:
  enum Claim { kRun, kDone, kBusy };
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit CallbackLedger(std::size_t capacity = compensable::kCallbackMemory)
      : capacity_(capacity) {}

  // `deadline` none: waits for the first run however long it takes.
  Claim Begin(const std::string& key, std::optional<TimePoint> deadline = std::nullopt);
  // Ends the run that Begin handed out with kRun.
  void Finish(const std::string& key, bool succeeded);

  // The process-wide ledger of the callback routes.
  static CallbackLedger& Process();

 private:
  enum State { kRunning, kSucceeded };
  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, State> states_;
  std::deque<std::string> succeeded_;  // oldest first, for the bound
};

}  // namespace kit::handler::transaction
