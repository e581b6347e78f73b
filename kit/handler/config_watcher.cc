/*
 * Carries changed service configurations from the hook registry into the executor's settings.
 * StartConfigWatcher registers an "executor" hook that copies each new, different configuration
 * into a ConfigWatcher, a bounded queue drained by its own thread, which calls ApplyServiceConfigs
 * to copy the current Settings, refresh the changed service, transaction, downstream and ext
 * entries, apply the APM switch and install the result. An exception while applying ends the
 * watcher for good, after which offers are dropped.
 */
#include "kit/handler/config_watcher.h"

#include <exception>
#include <string>
#include <utility>

#include "kit/apm/apm.h"
#include "kit/common/mode.h"
#include "kit/handler/executor.h"
#include "kit/log/log.h"

namespace kit::handler {

// ---- ConfigWatcher ----------------------------------------------------------------

ConfigWatcher::ConfigWatcher(ApplyFunc apply, std::size_t capacity)
    : apply_(std::move(apply)),
      capacity_(capacity == 0 ? 1 : capacity),
      thread_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

// Stopping wakes both the draining thread and any Offer blocked for room, since both wait with
// this thread's stop token.
ConfigWatcher::~ConfigWatcher() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool ConfigWatcher::Offer(ConfigPtr next) {
  {
    std::unique_lock lock(mu_);
    const std::stop_token stop = thread_.get_stop_token();
    // Blocks while the queue is full; with capacity 1 a second offer waits until Run has taken the
    // first.
    changed_.wait(lock, stop, [&] { return ended_ || queue_.size() < capacity_; });
    // The wait also returns on stop, so both conditions are rechecked before enqueueing.
    if (!ended_ && !stop.stop_requested()) {
      queue_.push_back(std::move(next));
      changed_.notify_all();
      return true;
    }
  }
  // Nobody would ever take it: waiting for room would block the caller (the
  // hook registry's thread) for good.
  log::Errorsf("the service config watcher has ended, the changed service config is dropped");
  return false;
}

bool ConfigWatcher::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void ConfigWatcher::Run(std::stop_token stop) {
  for (;;) {
    ConfigPtr next;
    {
      std::unique_lock lock(mu_);
      // The wait fails only when stop is requested with the queue empty, so items already queued
      // are still applied before the thread exits.
      if (!changed_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      next = std::move(queue_.front());
      queue_.pop_front();
      // Frees a slot for an Offer waiting on a full queue.
      changed_.notify_all();
    }
    try {
      apply_(next);
    } catch (...) {
      log::Errorsf("failed to watch service config, error:%++v\n",
                   FaultText(std::current_exception()));
      std::lock_guard lock(mu_);
      ended_ = true;
      // Clearing and notifying releases blocked offers, which then see ended_ and return false.
      queue_.clear();
      changed_.notify_all();
      return;
    }
  }
}

// ---- APM settings ------------------------------------------------------------------

Result<void> ApplyApmSettings(const config::ServiceConfigs& configs) {
  if (!configs.Apm.Enable) {
    apm::SetEnabled(false);
    return {};
  }
  // The logger is opened once; while one exists, changes to RootPath or FileRows only toggle the
  // enabled switch.
  if (!apm::ApmLogger()) {
    auto opened = apm::NewLogger(apm::FilePath(configs.Apm.RootPath, configs.Service.InstanceID),
                                 apm::LimitFromFileRows(configs.Apm.FileRows));
    if (!opened) return Fail(std::move(opened).error());
    apm::SetApmLogger(*opened);
  }
  apm::SetEnabled(true);
  return {};
}

// ---- The executor's side -------------------------------------------------------------

void EventCallback::StartConfigWatcher() {
  if (watcher_) return;  // Init ran before
  watcher_ = std::make_shared<ConfigWatcher>(
      [this](const ConfigWatcher::ConfigPtr& next) { ApplyServiceConfigs(next); });
  // A weak reference lets the hook do nothing once the watcher is gone instead of keeping it
  // alive.
  std::weak_ptr<ConfigWatcher> watcher = watcher_;
  // "executor": every changed configuration goes to the watcher's queue.
  config::RegisterConfigOnChangeHookFunc(
      "executor",
      [watcher](std::shared_ptr<const config::ServiceConfigs> old,
                std::shared_ptr<const config::ServiceConfigs> next) -> Result<void> {
        // Null and unchanged configurations are skipped; the copy gives the watcher its own
        // snapshot.
        if (!next || (old && old->Equals(next.get()))) return {};
        if (auto w = watcher.lock()) {
          w->Offer(std::make_shared<const config::ServiceConfigs>(*next));
        }
        return {};
      },
      false);
}

void EventCallback::ApplyServiceConfigs(const std::shared_ptr<const config::ServiceConfigs>& next) {
  const Settings* current = Snapshot();
  auto st = std::make_shared<Settings>(*current);
  const trusk::callback::ExtConfigMap& ext = *current->ext;
  auto changed_ext = std::make_shared<trusk::callback::ExtConfigMap>(ext);
  // Keeping next in the settings keeps alive the Service and Transaction that the pointers below
  // refer to.
  st->source = next;

  if (!LegacyMode()) st->enable_executor_logging = next->EnableExecutorLogging;

  const config::Service& svc = next->Service;
  if (current->service == nullptr || !(*current->service == svc)) {
    // An ext entry already present for the template or the mapping takes precedence over the
    // service section.
    if (!ext.contains(ext::kCustomResponseTemplate)) {
      st->response_template = svc.ResponseTemplate;
      if (!svc.CustomResponseTemplate.Value.empty()) {
        st->response_template = svc.CustomResponseTemplate.Value;
      }
    }
    st->duplicate_error_code_to = svc.DuplicateErrorCodeTo;
    if (!ext.contains(ext::kResponseAutoParseKeyMapping)) {
      st->response_auto_parse_key_mapping = svc.ResponseAutoParseKeyMapping.value_or(StringMap{});
    }
    st->service = &svc;
    // The transaction is only compared when the service section changed.
    if (current->transaction == nullptr || !(*current->transaction == next->Transaction)) {
      st->transaction = &next->Transaction;
    }
    (*changed_ext)[std::string(ext::kService)] = &svc;
  }

  // The downstream services. Circuit breakers, once configured from them,
  // are re-configured by the breaker set-up of the changed entries.
  static const config::DownstreamMap kNone;
  const auto* held = ExtValue<config::DownstreamMapPtr>(ext, ext::kDownstreamService);
  // A null held pointer and an absent section both count as an empty map, so going from absent to
  // empty changes nothing.
  const config::DownstreamMap& before = held && *held ? **held : kNone;
  const config::DownstreamMap& now = next->Downstream ? *next->Downstream : kNone;
  if (!(before == now)) {
    auto map = std::make_shared<const config::DownstreamMap>(now);
    ReconfigureCircuitBreakers(map, held ? *held : nullptr);
    (*changed_ext)[std::string(ext::kDownstreamService)] = config::DownstreamMapPtr(map);
    st->downstream = std::move(map);
  }

  // An APM failure is logged, yet the other settings are still installed.
  if (auto r = ApplyApmSettings(*next); !r) {
    log::Errorsf("failed to open the APM record file, error=%++v", r.error());
  }

  st->ext = std::move(changed_ext);
  Install(std::move(st));
}

}  // namespace kit::handler
