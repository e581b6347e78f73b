/*
 * Runs each schedule's tick on a std::jthread of its own: Run starts Loop, which waits on the
 * Clock until the next due time, runs the tick through RunTick (which logs and swallows any
 * exception) and moves the due time on, dropping all overdue ticks but one. Stop only requests the
 * stop token, which wakes the wait; the thread is joined when the schedule is destroyed.
 * NewSchedule reads the period in seconds from the configuration, and SchedulesFor picks the names
 * from cluster type and role. InitSchedule makes every schedule first and only then hands them to
 * the factory, whose map keeps them by name and starts them all in Exec.
 */
#include "velko-binary-operator/pkg/schedules/schedules.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "kit/common/error.h"
#include "kit/log/log.h"

namespace velko::schedules {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  // The predicate is always false, so the wait ends only at the deadline or when `stop` is
  // requested, which wakes the condition variable. Mutex and variable are local because nothing
  // else ever notifies them. The result is false exactly when a stop was requested.
  bool WaitUntil(TimePoint deadline, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

// The std::map keeps schedules sorted by name, which is why Names comes out sorted; adding a name
// that is already there replaces the old pointer. Exec and Stop go on past a schedule that fails,
// logging it.
class scheduleFactoryImpl final : public ScheduleFactory {
 public:
  void AddSchedule(SchedulePtr s) override {
    std::lock_guard lock(mu_);
    schedules_[s->Name()] = std::move(s);
  }
  void Exec() override {
    // The lock is held across every Run, which is fine because Run only starts a thread and
    // returns.
    std::lock_guard lock(mu_);
    for (auto& [name, s] : schedules_) {
      if (auto r = s->Run(); !r) {
        kit::log::Errorsf("[schedule] %s run failed, err=%++v", name, r.error());
      } else {
        kit::log::Infosf("[schedule] %s is started", name);
      }
    }
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    for (auto& [name, s] : schedules_) {
      if (auto r = s->Stop(); !r) {
        kit::log::Errorsf("[schedule] %s stop failed, err=%++v", name, r.error());
      } else {
        kit::log::Infosf("[schedule] %s is stopped", name);
      }
    }
  }
  std::vector<std::string> Names() const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, s] : schedules_) out.push_back(name);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, SchedulePtr> schedules_;
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  // One instance for the whole process, created on the first call.
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

baseSchedule::baseSchedule(std::string name, std::chrono::nanoseconds period, Tick tick,
                           std::shared_ptr<Clock> clock)
    : name_(std::move(name)), period_(period), tick_(std::move(tick)), clock_(std::move(clock)) {}

// Only requests the stop; thread_, declared last, is destroyed first and joins, so a running tick
// finishes before tick_ and clock_ go away.
baseSchedule::~baseSchedule() { Stop(); }

kit::Result<void> baseSchedule::Run() {
  // A thread is started only when none is held; any later call returns success and starts nothing,
  // also after Stop, because the stopped thread stays joinable until destruction.
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  return {};
}

kit::Result<void> baseSchedule::Stop() {
  // Returns at once without waiting for the thread.
  thread_.request_stop();
  return {};
}

void baseSchedule::RunTick() {
  // Catching here keeps Loop alive: a throwing tick is logged with the schedule's name and the
  // next tick runs as usual.
  try {
    tick_();
  } catch (const std::exception& e) {
    kit::log::Errorsf("[panic] schedule %s has panic error, err=%++v, stack=%s", name_, e.what(),
                      kit::CurrentStackText());
  } catch (...) {
    kit::log::Errorsf("[panic] schedule %s has panic error, err=%++v, stack=%s", name_,
                      "unknown exception", kit::CurrentStackText());
  }
}

void baseSchedule::Loop(std::stop_token stop) {
  // The first tick falls due one period after start, never at once.
  Clock::TimePoint next = clock_->Now() + period_;
  while (!stop.stop_requested()) {
    // False only on a stop request, which ends the thread.
    if (!clock_->WaitUntil(next, stop)) return;
    // Moved on before the tick, so due times stay on the grid from start instead of drifting by
    // the tick's length. Example, period 10 s from t=0: the tick runs at t=10 and lasts to t=35;
    // next is 20, the catch-up loop moves it to 30 (40 > 35), so the next wait returns at once, a
    // tick runs at t=35 and next becomes 40.
    next += period_;
    RunTick();
    // Ticks that fell due meanwhile: all dropped but the last, which the
    // next pass runs at once.
    const Clock::TimePoint now = clock_->Now();
    while (next + period_ <= now) next += period_;
  }
}

kit::Result<SchedulePtr> NewSchedule(std::string name, const config::Store& conf,
                                     std::string_view period_key, baseSchedule::Tick tick,
                                     std::shared_ptr<Clock> clock) {
  const std::int64_t seconds = conf.GetInt64(period_key);
  // Refused here because a zero period would make Loop's catch-up loop never end.
  if (seconds <= 0) {
    return kit::Fail(kit::PlainErrorf("non-positive interval for NewTicker of %s (%s=%d)", name,
                                      period_key, seconds));
  }
  // For example schedule.metric = 15 gives a 15 s period.
  return SchedulePtr(std::make_shared<baseSchedule>(std::move(name), std::chrono::seconds(seconds),
                                                    std::move(tick), std::move(clock)));
}

std::unique_ptr<ScheduleFactory> MakeScheduleFactory() {
  return std::make_unique<scheduleFactoryImpl>();
}

ScheduleFactory& NewScheduleFactory() {
  // Released and never destroyed, so every call returns the same factory and it stays usable
  // during process exit.
  static ScheduleFactory* factory = MakeScheduleFactory().release();
  return *factory;
}

// Example: "cluster" and "master" give heartbeat, metric, member status check, member sync,
// heartbeat check and data space clean. A proxy stops after master elect, a standby after member
// status check, and "single" adds neither the heartbeat nor the last three. Any role other than
// proxy or standby gets the full list.
std::vector<std::string> SchedulesFor(std::string_view cluster_type, std::string_view role) {
  const bool cluster = cluster_type == common::kClusterTypeCluster;
  std::vector<std::string> out;
  if (cluster) out.emplace_back(kHeartbeat);
  out.emplace_back(kMetric);
  if (role == common::kRoleProxy) {
    out.emplace_back(kClusterMasterElect);
    return out;
  }
  out.emplace_back(kMemberStatusCheck);
  if (role == common::kRoleStandby) return out;
  if (cluster) {
    out.emplace_back(kClusterMemberSync);
    out.emplace_back(kHeartbeatCheck);
    out.emplace_back(kDataSpaceClean);
  }
  return out;
}

kit::Result<void> InitSchedule(const config::Store& conf, const common::MemberCache& members,
                               const Makers& makers, ScheduleFactory& factory) {
  std::vector<SchedulePtr> made;
  for (const std::string& name :
       SchedulesFor(conf.GetString("cluster_type"), members.CurrentMember().Role)) {
    auto it = makers.find(name);
    // Names with no maker are skipped, not treated as errors.
    if (it == makers.end()) continue;
    auto s = it->second(conf);
    // Returns before anything is added, so the factory stays untouched and schedules already made
    // are dropped without ever running.
    if (!s) return kit::Fail(s.error());
    made.push_back(std::move(*s));
  }
  // Exec starts every schedule the factory holds, including any added before this call.
  for (auto& s : made) factory.AddSchedule(std::move(s));
  factory.Exec();
  return {};
}

}  // namespace velko::schedules
