// The loop of the result callbacks to the platform (backup, recovery, member
// operations): a call tried up to a number of times with a pause between.
//
// Thread-safe: a pure function of its arguments.
#pragma once

#include <functional>

namespace velko::utils {

// Calls `once` until it returns true or `attempts` calls were made, calling
// `pause` between two calls. `once` logs its own failure. True when a call
// succeeded.
inline bool TryTimes(int attempts, const std::function<bool()>& once,
                     const std::function<void()>& pause) {
  for (int attempt = 1;; ++attempt) {
    if (once()) return true;
    if (attempt >= attempts) return false;
    pause();
  }
}

}  // namespace velko::utils
