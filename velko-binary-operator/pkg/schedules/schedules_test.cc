// Schedules on a clock the test moves: the ticker's catch-up rule, faults in
// a tick, and which schedules each member runs.
#include "velko-binary-operator/pkg/schedules/schedules.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "testing/log_capture.h"
#include "velko-binary-operator/pkg/schedules/fake_clock.h"

namespace velko::schedules {
namespace {

using namespace std::chrono_literals;

// Period 10 s with the clock taken as t=0 at start; the first tick moves the clock itself by 25 s
// to act as a tick lasting 2.5 periods.
TEST(Schedule, DropsTicksDueDuringALongTickButOne) {
  auto clock = std::make_shared<FakeClock>();
  std::mutex mu;
  std::vector<Clock::TimePoint> ticks;
  int n = 0;
  baseSchedule s("S", 10s, [&] {
    {
      std::lock_guard lock(mu);
      ticks.push_back(clock->Now());
      ++n;
    }
    if (n == 1) clock->Advance(25s);  // the first tick lasts 2.5 periods
  }, clock);
  ASSERT_TRUE(s.Run());
  ASSERT_TRUE(clock->AwaitWait(1));
  clock->Advance(10s);  // t=10: first tick, ends at t=35
  // The third wait comes right after the catch-up tick: the second wait returned at once because
  // the due time 30 had already passed at 35.
  ASSERT_TRUE(clock->AwaitWait(3));
  // One catch-up tick ran right after, at t=35; the next is due at t=40.
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[1] - ticks[0], 25s);
  }
  // t=40 is the next due time, so the third tick lies 30 s after the first.
  clock->Advance(5s);
  ASSERT_TRUE(clock->AwaitWait(4));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(ticks.size(), 3u);
    EXPECT_EQ(ticks[2] - ticks[0], 30s);
  }
  s.Stop();
}

TEST(Schedule, AFaultInATickIsLoggedAndTheNextTickRuns) {
  kit::testing::LogCapture log;
  auto clock = std::make_shared<FakeClock>();
  std::atomic<int> n{0};
  // The name is given so the logged message can be checked for it.
  baseSchedule s("MetricSchedule", 1s, [&] {
    if (++n == 1) throw std::runtime_error("boom");
  }, clock);
  ASSERT_TRUE(s.Run());
  // Each pass waits until the schedule waits, then moves one period: tick 1 throws, tick 2 runs
  // normally.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(clock->AwaitWait(i));
    clock->Advance(1s);
  }
  ASSERT_TRUE(clock->AwaitWait(3));
  EXPECT_EQ(n, 2);
  bool found = false;
  for (const auto& m : log.Messages()) {
    // err is e.what(), here "boom".
    found |= m.starts_with("[panic] schedule MetricSchedule has panic error, err=boom, stack=");
  }
  EXPECT_TRUE(found);
  s.Stop();
}

TEST(Schedule, WhatEachMemberRuns) {
  struct Case {
    std::string type, role;
    std::vector<std::string> want;
  };
  const std::string hb(kHeartbeat), metric(kMetric), elect(kClusterMasterElect),
      status(kMemberStatusCheck), sync(kClusterMemberSync), check(kHeartbeatCheck),
      clean(kDataSpaceClean);
  // A role other than proxy or standby, "unknown" included, gets the full list.
  const std::vector<Case> cases = {
      {"cluster", "proxy", {hb, metric, elect}},
      {"single", "proxy", {metric, elect}},
      {"cluster", "standby", {hb, metric, status}},
      {"single", "standby", {metric, status}},
      {"cluster", "master", {hb, metric, status, sync, check, clean}},
      {"cluster", "unknown", {hb, metric, status, sync, check, clean}},
      {"single", "slave", {metric, status}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SchedulesFor(c.type, c.role), c.want) << c.type << "/" << c.role;
  }
}

TEST(Schedule, InitScheduleRefusesANonPositivePeriodBeforeRunningAny) {
  config::Store conf;
  conf.Set("cluster_type", "single");
  // Metric comes before member status check in SchedulesFor, so its zero period fails first.
  conf.Set("schedule.metric", "0");
  conf.Set("schedule.member_status_check", "5");
  common::MemberCache members;
  members.SetRole("slave");
  int made = 0;
  Makers makers = {
      {std::string(kMetric),
       [&](const config::Store& c) {
         ++made;
         return NewSchedule(std::string(kMetric), c, "schedule.metric", [] {});
       }},
      {std::string(kMemberStatusCheck), [&](const config::Store& c) {
         ++made;
         return NewSchedule(std::string(kMemberStatusCheck), c, "schedule.member_status_check",
                            [] {});
       }},
  };
  auto factory = MakeScheduleFactory();
  EXPECT_FALSE(InitSchedule(conf, members, makers, *factory));
  // Nothing was added, because InitSchedule adds only after every maker succeeded.
  EXPECT_TRUE(factory->Names().empty());

  conf.Set("schedule.metric", "60");
  ASSERT_TRUE(InitSchedule(conf, members, makers, *factory));
  // Sorted by the factory's map: "MemberStatusCheckSchedule" comes before "MetricSchedule".
  EXPECT_EQ(factory->Names(),
            (std::vector<std::string>{std::string(kMemberStatusCheck), std::string(kMetric)}));
  // Requests both stops; the threads are joined when the factory and its schedules are destroyed
  // at the end of the test.
  factory->Stop();
}

}  // namespace
}  // namespace velko::schedules
