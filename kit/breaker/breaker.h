// Circuit breakers: named guards around calls to a downstream service.
//
// A breaker counts the outcomes of the calls run through it over a rolling
// window of ten one-second buckets. Once the window holds at least the
// request volume threshold and the share of failed calls (failures,
// time-outs and concurrency refusals) reaches the error percent threshold,
// the breaker opens: calls are refused at once ("circuit open") until the
// sleep window has passed. Then one trial call is let through (half-open);
// its success closes the breaker and clears the window, its failure keeps
// it open for another sleep window. At most MaxConcurrentRequests calls run
// at once; a call beyond that is refused. A call that has not finished
// within the time-out is given up (the run goes on and its late outcome is
// dropped; its concurrency slot is held until it ends).
//
// Every refusal and failure goes to the caller's fallback when one is given:
// a fallback that answers with no error turns the call into a success; one
// that answers with an error gives the error "fallback failed with '<the
// fallback's error>'. run error was '<the run's error>'".
//
//   kit::breaker::Registry& r = kit::breaker::Default();
//   r.Configure("orders", {.Timeout = 2000, .ErrorPercentThreshold = 50});
//   auto err = r.Do("orders", [&] { return Outcome{Call()}; }, nullptr);
//
// Ownership: a Registry owns its breakers; a breaker lives as long as its
// registry. Default() lives until the process ends.
//
// Threads: every operation may be called from any thread at once. Do makes
// its runs on the registry's worker threads, kept for reuse, while the
// calling thread waits for the outcome; DoBounded runs on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/error.h"
#include "kit/common/record.h"

namespace kit::breaker {

using TimePoint = std::chrono::steady_clock::time_point;

// What counts time for the window and the sleep window. Run time-outs are
// waited on the real clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The steady clock of the machine; shared, stateless.
const Clock& SteadyClock();

// The settings of one breaker, times in milliseconds; a 0 leaves the
// default beside it.
struct Settings {
  std::int64_t Timeout = 0;                 // default 1000
  std::int64_t MaxConcurrentRequests = 0;   // default 10
  std::int64_t RequestVolumeThreshold = 0;  // default 20
  std::int64_t SleepWindow = 0;             // default 5000
  std::int64_t ErrorPercentThreshold = 0;   // default 50

  bool operator==(const Settings&) const = default;
};
KIT_RECORD(Settings, KIT_F(Timeout), KIT_F(MaxConcurrentRequests), KIT_F(RequestVolumeThreshold),
           KIT_F(SleepWindow), KIT_F(ErrorPercentThreshold));

// The settings with every 0 replaced by its default.
Settings WithDefaults(Settings s);

// The refusal texts.
inline constexpr std::string_view kCircuitOpenText = "circuit breaker: circuit open";
inline constexpr std::string_view kMaxConcurrencyText = "circuit breaker: max concurrency";
inline constexpr std::string_view kTimeoutText = "circuit breaker: timeout";

// What a run reports: success (no error), a failure, or a time-out of its
// own (counted as a time-out; the breaker's time-out error replaces it).
struct Outcome {
  std::optional<Error> error;
  bool timeout = false;
};

using RunFunc = std::function<Outcome()>;
// A run that ends by the deadline it is given (the breaker's time-out from
// now, on the steady clock) by itself.
using BoundedRunFunc = std::function<Outcome(std::chrono::steady_clock::time_point deadline)>;
// Given the run's error (or a refusal); no error turns the call into success.
using FallbackFunc = std::function<std::optional<Error>(const Error&)>;

enum class State { kClosed, kOpen, kHalfOpen };

// One breaker's counts over its window and its state.
struct Metrics {
  std::string Name;
  std::string State;  // "closed", "open" or "half-open"
  bool IsCircuitBreakerOpen = false;
  std::int64_t RequestCount = 0;  // successes + errors
  std::int64_t ErrorCount = 0;    // failures + time-outs + concurrency refusals
  std::int64_t ErrorPercentage = 0;
  std::int64_t SuccessCount = 0;
  std::int64_t FailureCount = 0;
  std::int64_t TimeoutCount = 0;
  std::int64_t ShortCircuitCount = 0;
  std::int64_t RejectedCount = 0;
  std::int64_t FallbackSuccessCount = 0;
  std::int64_t FallbackFailureCount = 0;
  std::int64_t CurrentConcurrentCount = 0;
  std::int64_t TimeoutMilliseconds = 0;
  std::int64_t MaxConcurrentRequests = 0;
  std::int64_t RequestVolumeThreshold = 0;
  std::int64_t SleepWindowMilliseconds = 0;
  std::int64_t ErrorPercentThreshold = 0;
};
KIT_RECORD(Metrics, KIT_F(Name, "name"), KIT_F(State, "state"),
           KIT_F(IsCircuitBreakerOpen, "isCircuitBreakerOpen"), KIT_F(RequestCount, "requestCount"),
           KIT_F(ErrorCount, "errorCount"), KIT_F(ErrorPercentage, "errorPercentage"),
           KIT_F(SuccessCount, "successCount"), KIT_F(FailureCount, "failureCount"),
           KIT_F(TimeoutCount, "timeoutCount"), KIT_F(ShortCircuitCount, "shortCircuitCount"),
           KIT_F(RejectedCount, "rejectedCount"),
           KIT_F(FallbackSuccessCount, "fallbackSuccessCount"),
           KIT_F(FallbackFailureCount, "fallbackFailureCount"),
           KIT_F(CurrentConcurrentCount, "currentConcurrentCount"),
           KIT_F(TimeoutMilliseconds, "timeoutMilliseconds"),
           KIT_F(MaxConcurrentRequests, "maxConcurrentRequests"),
           KIT_F(RequestVolumeThreshold, "requestVolumeThreshold"),
           KIT_F(SleepWindowMilliseconds, "sleepWindowMilliseconds"),
           KIT_F(ErrorPercentThreshold, "errorPercentThreshold"));

// Where the registry's few log lines go (one formatted line each).
using LogFunc = std::function<void(const std::string& line)>;

class Registry {
 public:
  explicit Registry(const Clock& clock = SteadyClock());
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Sets the settings of the breaker `name` (created closed when new). Its
  // state and counts are kept.
  void Configure(std::string_view name, const Settings& settings);
  // Runs `run` through the breaker `name` (created with the defaults when
  // not configured) and returns the call's error, none on success.
  std::optional<Error> Do(std::string_view name, const RunFunc& run, const FallbackFunc& fallback);
  // The same for a run that keeps the deadline itself: it runs on the
  // calling thread, which saves the hand-over to a worker. An outcome that
  // comes after the deadline counts as a time-out.
  std::optional<Error> DoBounded(std::string_view name, const BoundedRunFunc& run,
                                 const FallbackFunc& fallback);

  // The settings in force for `name` (the defaults when unknown).
  Settings SettingsOf(std::string_view name) const;
  State StateOf(std::string_view name) const;
  // Every breaker's metrics, by name.
  std::vector<Metrics> Snapshot() const;

  void SetLogger(LogFunc log);

 private:
  struct Impl;
  struct Admission;
  Admission Admit(std::string_view name);
  std::optional<Error> Finish(const Admission& a, Outcome out, const FallbackFunc& fallback);

  std::shared_ptr<Impl> impl_;
};

// The process-wide registry.
Registry& Default();

}  // namespace kit::breaker
