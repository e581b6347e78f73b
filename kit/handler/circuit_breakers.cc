// The executor's circuit breakers: one per downstream entry that enables
// one, named by the entry's key in lower case, and their metrics stream.
#include <utility>

#include "kit/common/text.h"
#include "kit/handler/executor.h"
#include "kit/handler/served.h"
#include "kit/log/log.h"

namespace kit::handler {

namespace {

// The timeout of an entry without its own waiting time: at start, and when
// a configuration change sets the breaker again.
constexpr std::int64_t kStartTimeout = 30000;
// Unlike kStartTimeout, this value is applied only through ReconfigureCircuitBreakers.
constexpr std::int64_t kChangeTimeout = 30000000;

// Timeout takes the entry's own waiting time only when it is set and positive. Unset or 0 gives
// default_timeout, which is 30000 at start and 30000000 after a change. The other four values are
// copied from the entry's breaker section.
breaker::Settings SettingsOf(const config::Downstream& entry, std::int64_t default_timeout) {
  const config::CircuitBreaker& cb = entry.CircuitBreaker;
  return breaker::Settings{
      .Timeout = entry.MaxWaitingTimeMilliseconds && *entry.MaxWaitingTimeMilliseconds > 0
                     ? *entry.MaxWaitingTimeMilliseconds
                     : default_timeout,
      .MaxConcurrentRequests = cb.MaxConcurrentRequests,
      .RequestVolumeThreshold = cb.RequestVolumeThreshold,
      .SleepWindow = cb.SleepWindowMilliseconds,
      .ErrorPercentThreshold = cb.ErrorPercentThreshold,
  };
}

}  // namespace

// A null registry falls back to the process default, so once this has run, breakers_ is non-null
// for the methods below.
void EventCallback::SetCircuitBreakers(breaker::Registry* registry) {
  breakers_ = registry != nullptr ? registry : &breaker::Default();
}

void EventCallback::ConfigureCircuitBreaker(const std::string& key, const config::Downstream& entry,
                                            std::int64_t default_timeout) {
  const breaker::Settings settings = SettingsOf(entry, default_timeout);
  // Lower-casing means keys "Svc" and "svc" configure the same breaker, and the later one wins.
  const std::string name = ToLower(key);
  log::Infosf("Set circuit breaker[%++v] for [%s]", settings, name);
  breakers_->Configure(name, settings);
}

Result<void> EventCallback::InitCircuitBreakerIfNecessary() {
  // The logger is set before the early return, so the registry logs through it even when no
  // breaker is configured.
  breakers_->SetLogger([](const std::string& line) { log::Infosf("%s", line); });
  const config::DownstreamMapPtr& downstream = Snapshot()->downstream;
  if (!downstream || downstream->empty()) return {};
  bool any = false;
  for (const auto& [key, entry] : *downstream) {
    if (!entry.CircuitBreaker.Enable) continue;
    ConfigureCircuitBreaker(key, entry, kStartTimeout);
    any = true;
  }
  // The monitor starts only if at least one enabled entry was configured.
  if (any) EnableCircuitBreakerIfNecessary();
  return {};
}

void EventCallback::ReconfigureCircuitBreakers(const config::DownstreamMapPtr& next,
                                               const config::DownstreamMapPtr& old) {
  if (!next) return;
  static const config::Downstream kEmpty;
  bool any = false;
  for (const auto& [key, entry] : *next) {
    const config::Downstream* before = &kEmpty;
    if (old) {
      if (auto it = old->find(key); it != old->end()) before = &it->second;
    }
    // A key absent from the old map is compared with a default-constructed entry. Entries that are
    // unchanged, now disabled, or dropped from next are not touched.
    const bool changed = entry.CircuitBreaker != before->CircuitBreaker ||
                         entry.MaxWaitingTimeMilliseconds != before->MaxWaitingTimeMilliseconds;
    if (!changed || !entry.CircuitBreaker.Enable) continue;
    ConfigureCircuitBreaker(key, entry, kChangeTimeout);
    any = true;
  }
  if (any) EnableCircuitBreakerIfNecessary();
}

void EventCallback::EnableCircuitBreakerIfNecessary() {
  std::lock_guard lock(served_->mu);
  // The flag is read and set under served_->mu, and it is set even when the start fails, so the
  // monitor is tried at most once per callback.
  if (is_enabled_circuit_breaker_monitor_) return;
  const config::Service* svc = Snapshot()->service;
  const std::int64_t port = svc != nullptr ? svc->CircuitBreakerMonitorPort : 0;
  const std::string host = opts_.CallbackHost.empty() ? "127.0.0.1" : opts_.CallbackHost;
  log::Infosf("start enable circuit breaker monitor, endpoint address:%s",
              Sprintf("%s:%d", host, port));
  breaker::MonitorServer::Options mo;
  mo.host = host;
  mo.port = static_cast<std::uint16_t>(port);
  auto monitor = std::make_unique<breaker::MonitorServer>(*breakers_, mo);
  // The range check comes first because the cast above wraps out-of-range ports; for example,
  // 70000 becomes 4464. Such a port fails here instead of listening on the wrong port.
  auto started = (port < 0 || port > 65535)
                     ? Result<void>(Fail(Error(Sprintf("listen tcp: invalid port %d", port))))
                     : monitor->Start();
  if (!started) {
    // The breakers work on without their stream.
    log::Errorsf("failed to start circuit breaker monitor, error=%v", started.error().Text());
  } else {
    served_->monitor = std::move(monitor);
  }
  is_enabled_circuit_breaker_monitor_ = true;
}

std::uint16_t EventCallback::CircuitBreakerMonitorPort() const {
  std::lock_guard lock(served_->mu);
  // Returns zero whenever no monitor was stored, including after a failed start.
  return served_->monitor ? served_->monitor->port() : 0;
}

}  // namespace kit::handler
