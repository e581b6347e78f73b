// The configuration watcher: the thread that applies service configurations
// changed at run time to the executor, one at a time, in the order they were
// queued.
//
// The "executor" configuration-change hook queues each changed configuration
// (Offer); the watcher's thread takes them from the queue and hands each to
// its apply function. The queue holds up to 1024 configurations; while it is
// full, Offer waits for room. An exception that leaves the apply function is
// logged ("failed to watch service config, error:...") and ends the watcher:
// no later configuration is applied, and from then on Offer logs and drops
// what it is given instead of waiting for room that would never come.
//
// Threads: Offer may be called from any thread. The apply function runs on
// the watcher's own thread only. The destructor stops the thread (the
// process-wide executor never destroys its watcher; tests do).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "kit/handler/config/service_configs.h"

namespace kit::handler {

class ConfigWatcher {
 public:
  using ConfigPtr = std::shared_ptr<const config::ServiceConfigs>;
  using ApplyFunc = std::function<void(const ConfigPtr&)>;

  static constexpr std::size_t kQueueCapacity = 1024;

  explicit ConfigWatcher(ApplyFunc apply, std::size_t capacity = kQueueCapacity);
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;
  ~ConfigWatcher();

  // Queues `next`; true when queued, false when dropped because the watcher
  // has ended (or is being destroyed).
  bool Offer(ConfigPtr next);
  // True once a fault has ended the watcher.
  bool Ended() const;

 private:
  void Run(std::stop_token stop);

  ApplyFunc apply_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;  // queue filled, emptied, or ended
  std::deque<ConfigPtr> queue_;
  bool ended_ = false;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// Applies the APM settings of `configs`: with its Apm section enabled, the
// process APM record file <RootPath>/<InstanceID>/apm.log is opened (unless
// one is open already) and APM records are switched on; otherwise they are
// switched off. A file that cannot be opened is the error, and the switch
// is then left as it was.
Result<void> ApplyApmSettings(const config::ServiceConfigs& configs);

}  // namespace kit::handler
