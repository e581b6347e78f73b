#include <map>
#include <mutex>
#include <string>

#include "kit/common/error.h"
#include "velko-binary-operator/pkg/handlers/recovery.h"
#include "velko-binary-operator/pkg/utils/run_lock.h"

namespace velko::handlers {

namespace {

// The recovery locks held off, by path: the lock and how many hold it.
struct HeldLock {
  utils::RunLock lock;
  int holders = 0;
};
std::mutex& HeldMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::map<std::string, HeldLock>& Held() {
  static auto* held = new std::map<std::string, HeldLock>();
  return *held;
}

}  // namespace

RecoveriesHeldOff::~RecoveriesHeldOff() {
  if (lock_path_.empty()) return;
  std::lock_guard<std::mutex> guard(HeldMutex());
  auto it = Held().find(lock_path_);
  if (it != Held().end() && --it->second.holders == 0) Held().erase(it);  // releases the lock
}

kit::Result<RecoveriesHeldOff> HoldOffRecoveries(const std::string& lock_path) {
  {
    std::lock_guard<std::mutex> guard(HeldMutex());
    auto it = Held().find(lock_path);
    if (it == Held().end()) {
      // Tried, never waited for: a recovery holds it for as long as it runs.
      auto taken = utils::RunLock::TryTake(lock_path);
      if (!taken) {
        return kit::Fail(kit::PlainErrorf("take the recovery lock %s failed, err=%v", lock_path,
                                          taken.error()));
      }
      if (!*taken) {
        const std::string pid = utils::RunLock::Holder(lock_path);
        return kit::Fail(kit::PlainErrorf(
            "a recovery is running (%s holds %s): mysql is not started or stopped until it ends",
            pid.empty() ? std::string("a tool that an ended recovery started") : "process " + pid,
            lock_path));
      }
      it = Held().emplace(lock_path, HeldLock{std::move(**taken), 0}).first;
    }
    ++it->second.holders;
  }
  RecoveriesHeldOff hold(lock_path);
  // Looked at under the lock: no restore writes or removes its mark now.
  KIT_TRY(NoUnfinishedRestore(lock_path));
  return hold;
}

}  // namespace velko::handlers
