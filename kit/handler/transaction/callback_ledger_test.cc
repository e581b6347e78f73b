#include "kit/handler/transaction/callback_ledger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kit::handler::transaction {
namespace {

// Repeats that arrive while the first run is still going wait for it: one
// run in all. After a failure the next claim runs again.
TEST(CallbackLedger, ConcurrentRepeatsRunOnceAndFailuresRunAgain) {
  CallbackLedger ledger;
  for (bool succeed : {true, false}) {
    SCOPED_TRACE(succeed);
    const std::string key = succeed ? "ok" : "fails";
    std::atomic<int> runs{0}, done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (ledger.Begin(key) == CallbackLedger::kDone) {
          ++done;
          return;
        }
        ++runs;
        std::this_thread::yield();
        ledger.Finish(key, succeed);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), succeed ? 1 : 8);
    EXPECT_EQ(done.load(), succeed ? 7 : 0);
  }
}

TEST(CallbackLedger, RemembersTheLastSuccessesOnly) {
  CallbackLedger ledger(2);
  for (const char* k : {"a", "b", "c"}) {
    ASSERT_EQ(ledger.Begin(k), CallbackLedger::kRun);
    ledger.Finish(k, true);
  }
  EXPECT_EQ(ledger.Begin("c"), CallbackLedger::kDone);
  EXPECT_EQ(ledger.Begin("b"), CallbackLedger::kDone);
  EXPECT_EQ(ledger.Begin("a"), CallbackLedger::kRun);
}

// A repeat waits for the first run at most until its deadline; then it is
// told the run is still busy and the first run goes on to its own end.
TEST(CallbackLedger, RepeatWaitsAtMostUntilItsDeadline) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  CallbackLedger ledger;
  for (bool succeed : {true, false}) {
    SCOPED_TRACE(succeed);
    const std::string key = succeed ? "ok" : "fails";
    ASSERT_EQ(ledger.Begin(key), CallbackLedger::kRun);
    EXPECT_EQ(ledger.Begin(key, Clock::now() - 1ms), CallbackLedger::kBusy);
    EXPECT_EQ(ledger.Begin(key, Clock::now() + 20ms), CallbackLedger::kBusy);
    // Within its deadline a repeat still learns the outcome.
    std::thread first([&] { ledger.Finish(key, succeed); });
    EXPECT_EQ(ledger.Begin(key, Clock::now() + 60s),
              succeed ? CallbackLedger::kDone : CallbackLedger::kRun);
    first.join();
  }
}

}  // namespace
}  // namespace kit::handler::transaction
