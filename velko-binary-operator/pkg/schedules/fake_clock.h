// A Clock that tests move by hand, for running schedules' ticks without
// waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "velko-binary-operator/pkg/schedules/schedules.h"

namespace velko::schedules {

class FakeClock final : public Clock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool WaitUntil(TimePoint deadline, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    ++waits_;
    cv_.notify_all();
    return cv_.wait(lock, stop, [&] { return now_ >= deadline; });
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits (at most 10 s) until the schedule's thread has begun its n-th
  // wait for a tick.
  bool AwaitWait(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waits_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_{};
  int waits_ = 0;
};

}  // namespace velko::schedules
