/*
 * Exercises the breaker Registry through its public calls. Configure sets settings per name, Do
 * and DoBounded run work under the breaker, and StateOf, SettingsOf and Snapshot read back what it
 * recorded. Most tests move time with FakeClock, so opening, sleep windows and the ten-second
 * window are checked without real waiting. The time-out and concurrency tests still block real
 * threads on futures, latches and condition variables. The last test starts a MonitorServer on a
 * free port and reads its event stream over a loopback socket.
 */
#include "kit/breaker/breaker.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>

#include "kit/breaker/monitor.h"

namespace kit::breaker {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Time moves only when Advance is called; the mutex lets a run on another thread read Now while
// the test moves it.
class FakeClock final : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  // A fixed start, so every run of a test sees the same times.
  TimePoint now_ = TimePoint(1000h);
};

Outcome Ok() { return {}; }
Outcome Bad() { return Outcome{Error("downstream down")}; }

// Adapts a plain function to the callable Do takes; with no fallback the run's error reaches the
// caller unchanged, as the fallback test shows.
std::optional<Error> Call(Registry& r, const char* name, Outcome (*f)(),
                          const FallbackFunc& fallback = nullptr) {
  return r.Do(
      name, [f] { return f(); }, fallback);
}

// An absent name yields a default Metrics, so a breaker never seen reads as all-zero counts.
Metrics MetricsOf(const Registry& r, const std::string& name) {
  for (const Metrics& m : r.Snapshot()) {
    if (m.Name == name) return m;
  }
  return {};
}

TEST(BreakerTest, OpensRefusesHalfOpensAndCloses) {
  FakeClock clock;
  Registry r(clock);
  r.Configure("svc", {.Timeout = 5000,
                      .RequestVolumeThreshold = 4,
                      .SleepWindow = 2000,
                      .ErrorPercentThreshold = 50});

  // Below the volume threshold nothing opens, whatever the share of errors.
  ASSERT_FALSE(Call(r, "svc", Ok));
  // Three calls with two failures make 67 % errors, but a volume of 3 is below the threshold of 4.
  ASSERT_TRUE(Call(r, "svc", Bad));
  ASSERT_TRUE(Call(r, "svc", Bad));
  EXPECT_EQ(r.StateOf("svc"), State::kClosed);
  // The fourth call reaches the threshold with 75 % errors.
  ASSERT_TRUE(Call(r, "svc", Bad));
  EXPECT_EQ(r.StateOf("svc"), State::kOpen);

  // Open: refused without running, through the fallback's fixed text.
  std::atomic<int> runs{0};
  auto counted = [&] {
    ++runs;
    return Outcome{};
  };
  // Hands the error back, so the refusal arrives wrapped in the fallback-failed text with the
  // open-circuit text on both sides.
  auto fb = [](const Error& e) -> std::optional<Error> { return e; };
  auto refused = r.Do("svc", counted, fb);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Text(), "fallback failed with '" + std::string(kCircuitOpenText) +
                                 "'. run error was '" + std::string(kCircuitOpenText) + "'");
  // Zero runs proves the refused call never executed its function.
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(MetricsOf(r, "svc").ShortCircuitCount, 1);

  // After the sleep window one trial runs; its failure keeps the breaker open.
  clock.Advance(2000ms);
  ASSERT_TRUE(Call(r, "svc", Bad));
  EXPECT_EQ(r.StateOf("svc"), State::kOpen);
  // With no time passed since the failed trial, the next call is refused too and its function does
  // not run.
  ASSERT_TRUE(r.Do("svc", counted, nullptr));
  EXPECT_EQ(runs, 0);

  // The next trial succeeds and closes it with a clean window.
  clock.Advance(2000ms);
  ASSERT_FALSE(r.Do("svc", counted, nullptr));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(r.StateOf("svc"), State::kClosed);
  // Only the closing trial is counted: 1 request, where before there were four and more.
  EXPECT_EQ(MetricsOf(r, "svc").RequestCount, 1);
}

TEST(BreakerTest, WindowForgetsOutcomesOlderThanTenSeconds) {
  FakeClock clock;
  Registry r(clock);
  // Two failures at 50 % would open the breaker if both were inside the window.
  r.Configure("svc", {.RequestVolumeThreshold = 2, .ErrorPercentThreshold = 50});
  ASSERT_TRUE(Call(r, "svc", Bad));
  // Eleven seconds pushes the first failure out of the ten-second window, so the second call sees
  // a volume of 1 and the breaker stays closed.
  clock.Advance(11s);
  ASSERT_TRUE(Call(r, "svc", Bad));
  EXPECT_EQ(r.StateOf("svc"), State::kClosed);
  EXPECT_EQ(MetricsOf(r, "svc").FailureCount, 1);
}

TEST(BreakerTest, TimeoutsOfTheRunAndOfTheBreakerCountAsTimeouts) {
  FakeClock clock;
  Registry r(clock);
  // A volume threshold of 100 keeps the breaker closed across three time-outs, so every call runs;
  // the time-out is 20 ms.
  r.Configure("svc", {.Timeout = 20, .RequestVolumeThreshold = 100});

  // A run that reports a time-out of its own.
  auto own = r.Do(
      "svc",
      [] {
        // The run's own error text is replaced: the caller gets kTimeoutText.
        return Outcome{Error("SY99999998 call timeout"), true};
      },
      nullptr);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Text(), kTimeoutText);

  // A run still going when the breaker's time-out ends the wait.
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto given_up = r.Do(
      "svc",
      [gate] {
        gate.wait();
        return Outcome{};
      },
      nullptr);
  ASSERT_TRUE(given_up);
  EXPECT_EQ(given_up->Text(), kTimeoutText);
  // Released only after the breaker gave up, so the abandoned run's thread can finish.
  release.set_value();

  // A bounded run is given the time-out as its deadline; a success that
  // comes after it is not the caller's any more.
  TimePoint given{};
  auto late = r.DoBounded(
      "svc",
      [&](TimePoint deadline) {
        given = deadline;
        std::mutex mu;
        std::condition_variable cv;
        std::unique_lock lock(mu);
        // The predicate never holds, so the wait lasts until 1 ms past the deadline and the
        // success always comes late.
        cv.wait_until(lock, deadline + 1ms, [] { return false; });
        return Outcome{};
      },
      nullptr);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Text(), kTimeoutText);
  // The deadline is a real steady-clock time, so it falls within the last ten seconds.
  EXPECT_GT(given, std::chrono::steady_clock::now() - 10s);
  // A run that returns at once succeeds; this is the only success among the four calls.
  EXPECT_FALSE(r.DoBounded(
      "svc", [](TimePoint) { return Outcome{}; }, nullptr));

  Metrics m = MetricsOf(r, "svc");
  // Time-outs count as errors but not as failures: three time-outs give ErrorCount 3 and
  // FailureCount 0.
  EXPECT_EQ(m.TimeoutCount, 3);
  EXPECT_EQ(m.SuccessCount, 1);
  EXPECT_EQ(m.FailureCount, 0);
  EXPECT_EQ(m.ErrorCount, 3);
}

TEST(BreakerTest, ConcurrentRequestLimit) {
  FakeClock clock;
  Registry r(clock);
  // A 60 s time-out keeps the blocked first run from being given up while the second call is
  // tried.
  r.Configure("svc", {.Timeout = 60000, .MaxConcurrentRequests = 1});
  // The latch makes the second call wait until the first run holds the only slot.
  std::latch started(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    return r.Do(
        "svc",
        [&] {
          started.count_down();
          gate.wait();
          return Outcome{};
        },
        nullptr);
  });
  started.wait();
  auto second = Call(r, "svc", Ok);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Text(), kMaxConcurrencyText);
  // The running first call is counted; the refused second is not.
  EXPECT_EQ(MetricsOf(r, "svc").CurrentConcurrentCount, 1);
  release.set_value();
  EXPECT_FALSE(first.get());
  EXPECT_EQ(MetricsOf(r, "svc").RejectedCount, 1);
}

TEST(BreakerTest, FallbackDecidesTheCallersOutcome) {
  Registry r;
  const auto swallow = [](const Error&) -> std::optional<Error> { return std::nullopt; };
  const auto replace = [](const Error&) -> std::optional<Error> { return Error("fb"); };
  // A fallback that returns nullopt turns the failure into success for the caller and counts as a
  // fallback success.
  EXPECT_FALSE(Call(r, "svc", Bad, swallow));
  auto replaced = Call(r, "svc", Bad, replace);
  ASSERT_TRUE(replaced);
  // A fallback that returns an error gives a text naming both the fallback's error and the run's
  // error.
  EXPECT_EQ(replaced->Text(), "fallback failed with 'fb'. run error was 'downstream down'");
  auto plain = Call(r, "svc", Bad);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Text(), "downstream down");
  Metrics m = MetricsOf(r, "svc");
  EXPECT_EQ(m.FallbackSuccessCount, 1);
  EXPECT_EQ(m.FallbackFailureCount, 1);
}

TEST(BreakerTest, ConfigureAgainReplacesTheSettings) {
  Registry r;
  // A name never configured reports the default settings.
  EXPECT_EQ(r.SettingsOf("svc"), WithDefaults({}));
  r.Configure("svc", {.Timeout = 30000, .ErrorPercentThreshold = 10});
  // The second Configure replaces the whole Settings: ErrorPercentThreshold is back to its default
  // although only the first call set it.
  r.Configure("svc", {.Timeout = 30000000, .MaxConcurrentRequests = 3});
  Settings s = r.SettingsOf("svc");
  EXPECT_EQ(s.Timeout, 30000000);
  EXPECT_EQ(s.MaxConcurrentRequests, 3);
  EXPECT_EQ(s.ErrorPercentThreshold, WithDefaults({}).ErrorPercentThreshold);
}

// Reads from a plain socket until `until` appears or the deadline passes.
std::string ReadStream(std::uint16_t port, std::string_view until) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A 10 s receive time-out bounds each read, so a stream that never shows `until` ends the loop
  // when a read fails.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Any path and method will do, since the monitor answers them all.
    const std::string req = "GET /any/path HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)::write(fd, req.data(), req.size());
    char buf[4096];
    while (got.find(until) == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // Zero means the peer closed; a negative value includes the receive time-out.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

TEST(BreakerMonitorTest, StreamsEventsWithTheCounts) {
  Registry r;
  r.Configure("orders", {.Timeout = 1000});
  ASSERT_FALSE(Call(r, "orders", Ok));
  // One success and one failure give the counts checked below: 2 requests, 50 % errors.
  ASSERT_TRUE(Call(r, "orders", Bad));

  // Port 0 lets the system pick a free port; ticks come every 20 ms.
  MonitorServer server(r, {.host = "127.0.0.1", .port = 0, .interval = 20ms});
  ASSERT_TRUE(server.Start());
  // Two ticks: the stream goes on after its first events.
  std::string got = ReadStream(server.port(), "}\n\ndata: ");
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(got, HasSubstr("Content-Type: text/event-stream\r\n"));
  EXPECT_THAT(got, HasSubstr("data: {\"name\":\"orders\",\"state\":\"closed\""));
  EXPECT_THAT(got, HasSubstr("\"requestCount\":2,\"errorCount\":1,\"errorPercentage\":50,"
                             "\"successCount\":1,\"failureCount\":1"));
  server.Stop();
}

}  // namespace
}  // namespace kit::breaker
