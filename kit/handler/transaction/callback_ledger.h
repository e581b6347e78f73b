// Which confirm and cancel callbacks of this process have run to success,
// so that a coordinator repeating a callback (a lost answer, a retry after
// its own time-out) does not run the service's confirm or cancel twice.
//
// Begin claims a branch's phase: kRun when the caller should run it, kDone
// when it already succeeded (answer success again, run nothing). A second
// claim while the first runs waits for its outcome: success makes it kDone,
// failure hands the run to the waiter (a failed phase may be tried again).
// The ledger remembers the last `capacity` successes; an older repeat runs
// again, as does any repeat after the process restarted.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace kit::handler::transaction {

class CallbackLedger {
 public:
  enum Claim { kRun, kDone };

  explicit CallbackLedger(std::size_t capacity = 100000) : capacity_(capacity) {}

  Claim Begin(const std::string& key);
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
