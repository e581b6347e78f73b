// The database operator's timed schedules: the Schedule interface, the
// ticker loop each one runs on a thread of its own, the process-wide
// factory that holds and starts them, and InitSchedule, which decides once,
// at the end of start-up, which schedules this member runs.
//
// Ticker: a tick falls due every period; while a tick runs, ticks that fall
// due are dropped but one, which runs right after (at most one catch-up).
// A fault escaping a tick is logged with the schedule's name and the next
// tick runs as usual. Stop ends the thread after the running tick.
//
// Threads: one per started schedule. The factory is filled on the start-up
// thread before Exec; Exec and Stop may be called from any one thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/common/result.h"
#include "velko-binary-operator/pkg/common/member_cache.h"
#include "velko-binary-operator/pkg/config/store.h"

namespace velko::schedules {

// Where schedules read the time and wait; tests use a clock they move.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Returns when Now() >= deadline (true) or when `stop` is requested
  // (false).
  virtual bool WaitUntil(TimePoint deadline, std::stop_token stop) = 0;
};
// The steady clock of the system.
std::shared_ptr<Clock> SystemClock();

class Schedule {
 public:
  virtual ~Schedule() = default;
  virtual std::string Name() const = 0;
  // Starts the schedule's thread and returns at once.
  virtual kit::Result<void> Run() = 0;
  // Ends the thread after the running tick, if any.
  virtual kit::Result<void> Stop() = 0;
};
using SchedulePtr = std::shared_ptr<Schedule>;

// A schedule whose tick is a function; the base of every schedule.
class baseSchedule : public Schedule {
 public:
  using Tick = std::function<void()>;
  // `period` must be positive (see NewSchedule).
  baseSchedule(std::string name, std::chrono::nanoseconds period, Tick tick,
               std::shared_ptr<Clock> clock = SystemClock());
  ~baseSchedule() override;
  std::string Name() const override { return name_; }
  kit::Result<void> Run() override;
  kit::Result<void> Stop() override;

 private:
  void Loop(std::stop_token stop);
  void RunTick();
  std::string name_;
  std::chrono::nanoseconds period_;
  Tick tick_;
  std::shared_ptr<Clock> clock_;
  std::jthread thread_;
};

// A schedule named `name` whose period is the configuration key
// `period_key` in seconds; a period that is missing, zero or negative is an
// error.
kit::Result<SchedulePtr> NewSchedule(std::string name, const config::Store& conf,
                                     std::string_view period_key, baseSchedule::Tick tick,
                                     std::shared_ptr<Clock> clock = SystemClock());

class ScheduleFactory {
 public:
  virtual ~ScheduleFactory() = default;
  // Stores `s` under its name, replacing one of the same name.
  virtual void AddSchedule(SchedulePtr s) = 0;
  // Runs every stored schedule ("[schedule] %s is started").
  virtual void Exec() = 0;
  // Stops every stored schedule ("[schedule] %s is stopped").
  virtual void Stop() = 0;
  // The stored names, sorted.
  virtual std::vector<std::string> Names() const = 0;
};
std::unique_ptr<ScheduleFactory> MakeScheduleFactory();
// The process's factory, created empty on the first call.
ScheduleFactory& NewScheduleFactory();

// The schedule names.
inline constexpr std::string_view kHeartbeat = "HeartbeatSchedule";
inline constexpr std::string_view kHeartbeatCheck = "HeartbeatCheckSchedule";
inline constexpr std::string_view kClusterMemberSync = "ClusterMemberSyncSchedule";
inline constexpr std::string_view kClusterMasterElect = "ClusterMasterElectSchedule";
inline constexpr std::string_view kMemberStatusCheck = "MemberStatusCheckSchedule";
inline constexpr std::string_view kMetric = "MetricSchedule";
inline constexpr std::string_view kDataSpaceClean = "DataSpaceCleanSchedule";

// Makes the schedule of one name (its period read from `conf`); kinds that
// have no maker yet are left out.
using Maker = std::function<kit::Result<SchedulePtr>(const config::Store& conf)>;
using Makers = std::map<std::string, Maker, std::less<>>;

// The names this member runs, by cluster_type and the own role.
std::vector<std::string> SchedulesFor(std::string_view cluster_type, std::string_view role);

// Adds the schedules of SchedulesFor that `makers` can make to `factory`,
// then Exec. A maker's error returns before anything runs.
kit::Result<void> InitSchedule(const config::Store& conf, const common::MemberCache& members,
                               const Makers& makers, ScheduleFactory& factory);

}  // namespace velko::schedules
