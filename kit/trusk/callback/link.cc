/*
 * Holds the link's process-wide settings behind one mutex and starts the link.
 * RegisterCallbackExecutor sets the client identity and status, runs Init, reads the executor's
 * options, stores the executor and starts the callback server thread. It then either hands
 * start-up to the status machine or runs the hooks and marks both statuses STARTED.
 */
#include "kit/trusk/callback/link.h"

#include <mutex>
#include <utility>

#include "kit/common/mode.h"
#include "kit/log/log.h"
#include "kit/trusk/callback/internal.h"

namespace kit::trusk::callback {
namespace {

constexpr std::string_view kClientVersionText = "v1.0.0";
constexpr int kClientProtocolLevelValue = 2;

struct LinkState {
  std::mutex mu;
  std::string kit_version;
  std::string server_addr = std::string(kDefaultServerAddress);
  std::shared_ptr<Executor> executor;
};

LinkState& L() {
  static auto* s = new LinkState();  // process-wide, never torn down
  return *s;
}

}  // namespace

void SetKitVersion(std::string version) {
  LinkState& s = L();
  std::lock_guard lock(s.mu);
  s.kit_version = std::move(version);
}

std::string KitVersion() {
  LinkState& s = L();
  std::lock_guard lock(s.mu);
  return s.kit_version;
}

void SetTruskServerAddr(std::string_view address) {
  // An empty address is ignored, so the default or an earlier address stays in force.
  if (address.empty()) return;
  {
    LinkState& s = L();
    std::lock_guard lock(s.mu);
    s.server_addr = std::string(address);
  }
  log::Infosf("Trusk server address:%s", address);
}

std::string TruskServerAddr() {
  LinkState& s = L();
  std::lock_guard lock(s.mu);
  return s.server_addr;
}

std::shared_ptr<Executor> RegisteredExecutor() {
  LinkState& s = L();
  std::lock_guard lock(s.mu);
  return s.executor;
}

kit::Result<void> RegisterCallbackExecutor(std::shared_ptr<Executor> executor) {
  if (!executor) return kit::Fail(kit::Error("register callback executor failed, executor is nil"));
  SetClientVersion(std::string(kClientVersionText));
  SetClientProtocolLevel(kClientProtocolLevelValue);
  SetClientStatus(kClientStartingInit);

  // In legacy mode a failed Init does not stop the start; the options are still read and the
  // callback server still starts.
  if (auto r = executor->Init(); !r && !kit::LegacyMode()) {
    return kit::Fail(kit::PlainErrorf("init callback executor failed, error=%++v", r.error()));
  }

  const Options opts = executor->CallbackOptions();
  SetTruskServerAddr(opts.ServerAddress);
  {
    LinkState& s = L();
    std::lock_guard lock(s.mu);
    // The executor is stored before the callback server thread is started.
    s.executor = executor;
  }
  detail::StartCallbackServerThread(opts.CallbackPort, opts.CallbackHost);

  // With the status machine on, the hooks are not run and no status is set to STARTED here; the
  // call returns once the machine has started.
  if (opts.EnableClientSideStatusFSM) {
    if (auto r = StartClientSideStatusFSM(opts.ClientSideStatusIntervalMilliseconds,
                                          opts.ServerHealthCheckAddress);
        !r) {
      return kit::Fail(kit::PlainErrorf("start client side FSM failed, error=%++v", r.error()));
    }
    return {};
  }

  // A hook failure returns with the client status still at its starting value and the callback
  // server already running.
  if (auto r = RunHookHandleFunc(); !r) {
    return kit::Fail(kit::PlainErrorf("run hook handle function failed, error=%++v", r.error()));
  }
  log::Infosf("Skip client side status FSM, set server status to `STARTED`...");
  SetServerStatus(kServerStarted);
  SetClientStatus(kClientStarted);
  return {};
}

void ResetLinkForTest() {
  ResetStatusForTest();
  detail::StopCallbackServersForTest();
  ResetHooksForTest();
  {
    LinkState& s = L();
    std::lock_guard lock(s.mu);
    s.kit_version.clear();
    s.server_addr = std::string(kDefaultServerAddress);
    s.executor.reset();
  }
  UseEphemeralCallbackPortForTest(true);
}

}  // namespace kit::trusk::callback
