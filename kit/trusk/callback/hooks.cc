/*
 * Keeps a process-wide registry of named start-up hooks and runs them. RegisterInitHookFunc adds
 * or replaces a hook under the writer lock. RunHookHandleFunc walks the registry under the reader
 * lock: it calls in-line hooks on the calling thread, starts a thread for each other hook, then
 * joins those threads. KitFormat renders a hook for the logs.
 */
#include "kit/trusk/callback/hooks.h"

#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kit/log/log.h"

namespace kit::trusk::callback {
namespace {

struct Registry {
  std::shared_mutex mu;
  // Keyed by hook name, so the run goes through the hooks in ascending name order.
  std::map<std::string, HookHandleFunc, std::less<>> hooks;
};

Registry& Hooks() {
  static auto* r = new Registry();  // process-wide, never torn down
  return *r;
}

// A function prints as the address of the object holding it.
const void* FuncAddress(const HookFunc& f) { return f ? static_cast<const void*>(&f) : nullptr; }

}  // namespace

void KitFormat(kit::FormatState& st, const HookHandleFunc& h) {
  // Any of the +v, ++v or # flags selects the form with field names; otherwise the three fields
  // print bare and space-separated.
  const bool named = st.fs.plusv || st.fs.plusplus || st.fs.sharp;
  if (!named) {
    st.out += kit::Sprintf("{%s %v %v}", h.Name, FuncAddress(h.Func), h.IsSync);
  } else {
    st.out += kit::Sprintf("{Name:%s Func:%v IsSync:%v}", h.Name, FuncAddress(h.Func), h.IsSync);
  }
}

void RegisterInitHookFunc(std::string name, HookFunc func, bool is_sync) {
  Registry& r = Hooks();
  std::unique_lock lock(r.mu);
  log::Infosf("Register init hook function, function name[%s], handleFunc[%++v], isSync[%v]", name,
              FuncAddress(func), is_sync);
  HookHandleFunc hook{name, std::move(func), is_sync};
  r.hooks.insert_or_assign(std::move(name), std::move(hook));
}

kit::Result<void> RunHookHandleFunc() {
  Registry& r = Hooks();
  std::shared_lock lock(r.mu);
  if (r.hooks.empty()) {
    log::Infosf("FSM hasn't registered any function, skip run hook...");
    return {};
  }
  log::Infosf("Start run hook ...");
  std::vector<std::thread> running;
  // On an early return the threaded hooks already started go on by
  // themselves; they hold their own copy of the hook.
  struct Detach {
    std::vector<std::thread>& threads;
    // On the normal path every thread is joined before this runs, so nothing is detached; only an
    // early return leaves joinable threads.
    ~Detach() {
      for (auto& t : threads) {
        if (t.joinable()) t.detach();
      }
    }
  } detach{running};

  for (const auto& [name, hook] : r.hooks) {
    log::Infosf("Start running hook[%s], hook info:[%++v]", name, hook);
    // In-line and threaded hooks interleave in name order, so an in-line hook can run while
    // threaded hooks started before it are still going.
    if (hook.IsSync) {
      // An empty function counts as success.
      kit::Result<void> res = hook.Func ? hook.Func() : kit::Result<void>();
      if (!res) {
        log::Errorsf("Running sync hook function[%s] failed, error=%++v", name, res.error());
        return kit::Fail(std::move(res).error());
      }
      log::Infosf("Run hook[%s] end!", name);
      continue;
    }
    // The hook is copied into the thread so it stays valid after the lock is released or the
    // thread is detached. Exceptions become errors here because one escaping a thread function
    // would terminate the process.
    running.emplace_back([hook = hook] {
      kit::Result<void> res;
      try {
        if (hook.Func) res = hook.Func();
      } catch (const std::exception& e) {
        res = kit::Fail(kit::Error(e.what()));
      } catch (...) {
        res = kit::Fail(kit::Error("unknown exception"));
      }
      if (!res) {
        log::Errorsf("Running async hook function[%s] failed, error=%++v", hook.Name, res.error());
      }
      log::Infosf("Service config, run hook[%s] end!", hook.Name);
    });
  }
  for (auto& t : running) t.join();
  log::Infosf("Running hook function successfully!");
  return {};
}

void ResetHooksForTest() {
  Registry& r = Hooks();
  std::unique_lock lock(r.mu);
  r.hooks.clear();
}

}  // namespace kit::trusk::callback
