/*
 * Keeps one breaker per name in a registry map, each with its own mutex, settings, state and ten
 * per-second count buckets. A call passes through Admit, then the run, then Finish. Admit decides
 * whether the call may start and takes a concurrency slot. Finish counts the outcome, moves the
 * state between closed, open and half-open, and hands any error or refusal to the fallback. Do
 * runs the call on a reusable worker of the registry's Pool and waits up to the time-out;
 * DoBounded runs it on the calling thread. The registry mutex is released before a breaker mutex
 * is taken.
 */
#include "kit/breaker/breaker.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "kit/common/format.h"

namespace kit::breaker {

namespace {

constexpr std::int64_t kDefaultTimeout = 1000;
constexpr std::int64_t kDefaultMaxConcurrent = 10;
constexpr std::int64_t kDefaultVolume = 20;
constexpr std::int64_t kDefaultSleepWindow = 5000;
constexpr std::int64_t kDefaultErrorPercent = 50;
// A bucket is chosen by its second modulo this count, so the window covers the last ten seconds.
constexpr int kBuckets = 10;  // one per second

class SteadyClockImpl final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

struct Bucket {
  // -1 marks a bucket never used; Sum skips it.
  std::int64_t second = -1;
  std::int64_t success = 0;
  std::int64_t failure = 0;
  std::int64_t timeout = 0;
  std::int64_t short_circuit = 0;
  std::int64_t rejected = 0;
  std::int64_t fallback_success = 0;
  std::int64_t fallback_failure = 0;
};

struct Breaker {
  std::string name;
  mutable std::mutex mu;
  Settings settings = WithDefaults({});
  State state = State::kClosed;
  TimePoint opened_at{};
  std::array<Bucket, kBuckets> buckets{};
  std::int64_t active = 0;

  static std::int64_t SecondOf(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  // Returns the bucket of now's second, and resets it first when it still holds an older second
  // that maps to the same slot. The double modulo keeps the index in 0..9 even for a negative
  // second: s = -3 gives ((-3 % 10) + 10) % 10 = 7.
  Bucket& At(TimePoint now) {
    const std::int64_t s = SecondOf(now);
    Bucket& b = buckets[static_cast<std::size_t>(((s % kBuckets) + kBuckets) % kBuckets)];
    if (b.second != s) b = Bucket{.second = s};
    return b;
  }
  // Adds only the buckets whose second lies in (s-10, s]; at s = 105 that is seconds 96 to 105.
  // Stale buckets and ones stamped after now are left out.
  Bucket Sum(TimePoint now) const {
    const std::int64_t s = SecondOf(now);
    Bucket t;
    for (const Bucket& b : buckets) {
      if (b.second < 0 || b.second <= s - kBuckets || b.second > s) continue;
      t.success += b.success;
      t.failure += b.failure;
      t.timeout += b.timeout;
      t.short_circuit += b.short_circuit;
      t.rejected += b.rejected;
      t.fallback_success += b.fallback_success;
      t.fallback_failure += b.fallback_failure;
    }
    return t;
  }
  // Short-circuits and fallback counts are part of neither errors nor requests.
  static std::int64_t Errors(const Bucket& t) { return t.failure + t.timeout + t.rejected; }
  static std::int64_t Requests(const Bucket& t) { return t.success + Errors(t); }
  static std::int64_t Percent(const Bucket& t) {
    const std::int64_t n = Requests(t);
    // Integer percent rounded down: 9 errors in 20 requests gives 45. No requests gives 0.
    return n == 0 ? 0 : Errors(t) * 100 / n;
  }
  // Both thresholds must hold. With the defaults, 19 requests that all failed stay healthy, while
  // 20 requests with 10 errors (50%) trip the breaker.
  bool Unhealthy(TimePoint now) const {
    const Bucket t = Sum(now);
    return Requests(t) >= settings.RequestVolumeThreshold &&
           Percent(t) >= settings.ErrorPercentThreshold;
  }
};

using BreakerPtr = std::shared_ptr<Breaker>;

// Worker threads kept for reuse; a post never waits for a busy worker.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // The task is queued first. If a worker is idle, it is taken off idle_ and signals_ is raised,
  // so each woken worker consumes exactly one signal. Otherwise a detached thread is started that
  // holds the pool through shared_from_this.
  void Post(std::function<void()> task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ > 0) {
      --idle_;
      ++signals_;
      cv_.notify_one();
      return;
    }
    lock.unlock();
    std::thread([self = shared_from_this()] { self->Loop(); }).detach();
  }
  // Workers run whatever is still queued before they see closing_ and return.
  void Close() {
    std::lock_guard lock(mu_);
    closing_ = true;
    cv_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        // Clearing the task destroys its captures, such as the shared Pending and breaker, before
        // the lock is taken again.
        task = nullptr;
        lock.lock();
        continue;
      }
      if (closing_) return;
      ++idle_;
      cv_.wait(lock, [&] { return signals_ > 0 || closing_; });
      // A wake with a signal consumes it, since Post already took this worker off idle_. A wake
      // for closing takes itself off idle_ here.
      if (signals_ > 0) {
        --signals_;
      } else {
        --idle_;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;
  int signals_ = 0;
  bool closing_ = false;
};

// What the waiting caller and the worker share for one run.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  // Lets the waiter tell a finished run apart from a spurious wake.
  bool done = false;
  Outcome outcome;
};

const char* StateText(State s) {
  switch (s) {
    case State::kOpen:
      return "open";
    case State::kHalfOpen:
      return "half-open";
    case State::kClosed:
      break;
  }
  return "closed";
}

}  // namespace

const Clock& SteadyClock() {
  static const SteadyClockImpl clock;
  return clock;
}

// Negative values are replaced too, not only 0.
Settings WithDefaults(Settings s) {
  if (s.Timeout <= 0) s.Timeout = kDefaultTimeout;
  if (s.MaxConcurrentRequests <= 0) s.MaxConcurrentRequests = kDefaultMaxConcurrent;
  if (s.RequestVolumeThreshold <= 0) s.RequestVolumeThreshold = kDefaultVolume;
  if (s.SleepWindow <= 0) s.SleepWindow = kDefaultSleepWindow;
  if (s.ErrorPercentThreshold <= 0) s.ErrorPercentThreshold = kDefaultErrorPercent;
  return s;
}

struct Registry::Impl {
  const Clock* clock;
  std::shared_ptr<Pool> pool = std::make_shared<Pool>();
  mutable std::mutex mu;  // guards breakers and log
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, BreakerPtr, std::less<>> breakers;
  LogFunc log;

  // Creates a breaker with default settings on the first use of a name; no shown code removes one.
  BreakerPtr Get(std::string_view name) {
    std::lock_guard lock(mu);
    auto it = breakers.find(name);
    if (it != breakers.end()) return it->second;
    auto b = std::make_shared<Breaker>();
    b->name = std::string(name);
    breakers.emplace(std::string(name), b);
    return b;
  }
  BreakerPtr Find(std::string_view name) const {
    std::lock_guard lock(mu);
    auto it = breakers.find(name);
    return it == breakers.end() ? nullptr : it->second;
  }
  // The function is copied under the lock and called outside it, so the registry mutex is not held
  // while it runs.
  void Log(const std::string& line) const {
    LogFunc f;
    {
      std::lock_guard lock(mu);
      f = log;
    }
    if (f) f(line);
  }

  // The refusal or failure handed to the fallback.
  std::optional<Error> Fallback(Breaker& b, const Error& err, const FallbackFunc& fallback) {
    // Without a fallback the error is returned as is, and no fallback count changes.
    if (!fallback) return err;
    std::optional<Error> r;
    try {
      // Only std::exception types are turned into the fallback's error; any other exception
      // propagates.
      r = fallback(err);
    } catch (const std::exception& e) {
      r = Error(e.what());
    }
    std::lock_guard lock(b.mu);
    Bucket& bucket = b.At(clock->Now());
    if (!r) {
      ++bucket.fallback_success;
      return std::nullopt;
    }
    ++bucket.fallback_failure;
    // For example: "fallback failed with 'x'. run error was 'circuit breaker: timeout'".
    return PlainErrorf("fallback failed with '%v'. run error was '%v'", r->Text(), err.Text());
  }
};

// The clock is kept by pointer and must outlive the registry.
Registry::Registry(const Clock& clock) : impl_(std::make_shared<Impl>()) { impl_->clock = &clock; }

// Only idle workers end here; a run still going keeps the pool alive through its own reference.
Registry::~Registry() { impl_->pool->Close(); }

void Registry::Configure(std::string_view name, const Settings& settings) {
  BreakerPtr b = impl_->Get(name);
  std::lock_guard lock(b->mu);
  b->settings = WithDefaults(settings);
}

Settings Registry::SettingsOf(std::string_view name) const {
  BreakerPtr b = impl_->Find(name);
  if (!b) return WithDefaults({});
  std::lock_guard lock(b->mu);
  return b->settings;
}

State Registry::StateOf(std::string_view name) const {
  BreakerPtr b = impl_->Find(name);
  if (!b) return State::kClosed;
  std::lock_guard lock(b->mu);
  return b->state;
}

void Registry::SetLogger(LogFunc log) {
  std::lock_guard lock(impl_->mu);
  impl_->log = std::move(log);
}

// Lets a call in, or refuses it (counted). An admitted call holds a
// concurrency slot until Finish.
struct Registry::Admission {
  std::shared_ptr<void> breaker;  // the Breaker
  Settings settings;
  bool trial = false;
  std::string_view refused;  // empty: admitted
};

Registry::Admission Registry::Admit(std::string_view name) {
  Impl& im = *impl_;
  BreakerPtr b = im.Get(name);
  Admission a;
  a.breaker = b;
  std::lock_guard lock(b->mu);
  const TimePoint now = im.clock->Now();
  // The settings are copied now, so a Configure during the call applies from the next call.
  a.settings = b->settings;
  // An open breaker past its sleep window turns half-open and makes this caller the trial. A
  // half-open breaker, or an open one still inside its window, counts a short-circuit and refuses.
  if (b->state != State::kClosed) {
    if (b->state == State::kOpen &&
        now >= b->opened_at + std::chrono::milliseconds(a.settings.SleepWindow)) {
      b->state = State::kHalfOpen;  // one trial; the rest stay refused
      a.trial = true;
    } else {
      ++b->At(now).short_circuit;
      a.refused = kCircuitOpenText;
      return a;
    }
  }
  if (b->active >= a.settings.MaxConcurrentRequests) {
    ++b->At(now).rejected;
    // opened_at is not moved, so the sleep window has already passed and the next caller becomes
    // the trial.
    if (a.trial) b->state = State::kOpen;  // the next caller may try again
    a.refused = kMaxConcurrencyText;
    return a;
  }
  ++b->active;
  return a;
}

std::optional<Error> Registry::Finish(const Admission& a, Outcome out,
                                      const FallbackFunc& fallback) {
  Impl& im = *impl_;
  Breaker& b = *static_cast<Breaker*>(a.breaker.get());
  // A refused call took no slot, and its refusal was already counted in Admit; only the fallback
  // count follows.
  if (!a.refused.empty()) return im.Fallback(b, Error(std::string(a.refused)), fallback);
  // A time-out replaces whatever error the run reported with the breaker's time-out text.
  if (out.timeout) out.error = Error(std::string(kTimeoutText));
  bool opened = false;
  bool closed = false;
  {
    std::lock_guard lock(b.mu);
    const TimePoint now = im.clock->Now();
    if (!out.error) {
      // Any success while not closed closes the breaker and clears every bucket, so the new window
      // starts with this success.
      if (b.state != State::kClosed) {
        b.state = State::kClosed;
        b.buckets = {};
        closed = true;
      }
      ++b.At(now).success;
    } else {
      Bucket& bucket = b.At(now);
      ++(out.timeout ? bucket.timeout : bucket.failure);
      // A failed trial reopens the breaker and restarts the sleep window. opened is true only for
      // a move from closed, so a reopen from half-open is not logged.
      if (a.trial || (b.state == State::kClosed && b.Unhealthy(now))) {
        opened = b.state == State::kClosed;
        b.state = State::kOpen;
        b.opened_at = now;
      }
    }
  }
  // Logged after the breaker lock is released.
  if (opened) im.Log(Sprintf("circuit breaker %s opened", b.name));
  if (closed) im.Log(Sprintf("circuit breaker %s closed", b.name));
  if (!out.error) return std::nullopt;
  return im.Fallback(b, *out.error, fallback);
}

std::optional<Error> Registry::Do(std::string_view name, const RunFunc& run,
                                  const FallbackFunc& fallback) {
  Admission a = Admit(name);
  if (!a.refused.empty()) return Finish(a, {}, fallback);

  auto b = std::static_pointer_cast<Breaker>(a.breaker);
  auto pending = std::make_shared<Pending>();
  // The worker holds pending and the breaker by shared pointer, so both stay valid after Do
  // returns on a time-out. The slot is freed when the run ends, not when Do gives up.
  impl_->pool->Post([pending, b, run] {
    Outcome out;
    try {
      out = run();
    } catch (const std::exception& e) {
      out.error = Error(e.what());
    } catch (...) {
      out.error = Error("unknown exception");
    }
    {
      std::lock_guard lock(pending->mu);
      pending->outcome = std::move(out);
      pending->done = true;
    }
    pending->cv.notify_all();
    std::lock_guard lock(b->mu);
    --b->active;
  });

  Outcome out;
  {
    std::unique_lock lock(pending->mu);
    // Returns false only when the time-out passes with done still false.
    if (pending->cv.wait_for(lock, std::chrono::milliseconds(a.settings.Timeout),
                             [&] { return pending->done; })) {
      out = std::move(pending->outcome);
    } else {
      out.timeout = true;
    }
  }
  return Finish(a, std::move(out), fallback);
}

std::optional<Error> Registry::DoBounded(std::string_view name, const BoundedRunFunc& run,
                                         const FallbackFunc& fallback) {
  Admission a = Admit(name);
  if (!a.refused.empty()) return Finish(a, {}, fallback);

  // Uses the real steady clock, not the registry's clock.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(a.settings.Timeout);
  Outcome out;
  try {
    out = run(deadline);
  } catch (const std::exception& e) {
    out.error = Error(e.what());
  } catch (...) {
    out.error = Error("unknown exception");
  }
  // An outcome that came after the time-out is not the caller's any more.
  if (std::chrono::steady_clock::now() > deadline) out = Outcome{std::nullopt, true};
  {
    // Unlike Do, the slot is freed here, since the run has already returned.
    auto* b = static_cast<Breaker*>(a.breaker.get());
    std::lock_guard lock(b->mu);
    --b->active;
  }
  return Finish(a, std::move(out), fallback);
}

// Copies the breaker pointers under the registry lock, then reads each breaker under its own lock.
// The result, in name order, is not one instant across breakers.
std::vector<Metrics> Registry::Snapshot() const {
  std::vector<BreakerPtr> all;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [name, b] : impl_->breakers) all.push_back(b);
  }
  std::vector<Metrics> out;
  out.reserve(all.size());
  for (const BreakerPtr& b : all) {
    std::lock_guard lock(b->mu);
    const Bucket t = b->Sum(impl_->clock->Now());
    Metrics m;
    m.Name = b->name;
    m.State = StateText(b->state);
    m.IsCircuitBreakerOpen = b->state != State::kClosed;
    m.RequestCount = Breaker::Requests(t);
    m.ErrorCount = Breaker::Errors(t);
    m.ErrorPercentage = Breaker::Percent(t);
    m.SuccessCount = t.success;
    m.FailureCount = t.failure;
    m.TimeoutCount = t.timeout;
    m.ShortCircuitCount = t.short_circuit;
    m.RejectedCount = t.rejected;
    m.FallbackSuccessCount = t.fallback_success;
    m.FallbackFailureCount = t.fallback_failure;
    m.CurrentConcurrentCount = b->active;
    m.TimeoutMilliseconds = b->settings.Timeout;
    m.MaxConcurrentRequests = b->settings.MaxConcurrentRequests;
    m.RequestVolumeThreshold = b->settings.RequestVolumeThreshold;
    m.SleepWindowMilliseconds = b->settings.SleepWindow;
    m.ErrorPercentThreshold = b->settings.ErrorPercentThreshold;
    out.push_back(std::move(m));
  }
  return out;
}

Registry& Default() {
  // Allocated once and never deleted, so its destructor never runs.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace kit::breaker
