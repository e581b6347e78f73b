// Start-up hooks: named functions that the start of the sidecar link runs
// once the callback server is on its way (and, with the status machine, once
// the sidecar can take messages).
//
// A hook runs in line (IsSync) or on a thread of its own. A hook registered
// under an existing name replaces the earlier one.
//
// Thread-safety: the registry is guarded by one reader-writer lock;
// RunHookHandleFunc holds it shared for its whole run, so a hook must not
// register hooks.
#pragma once

#include <functional>
#include <string>

#include "kit/common/format.h"
#include "kit/common/result.h"

namespace kit::trusk::callback {

using HookFunc = std::function<kit::Result<void>()>;

struct HookHandleFunc {
  std::string Name;
  HookFunc Func;
  bool IsSync = false;
};

// Prints {Name:a Func:0x... IsSync:true}: the function as an address.
void KitFormat(kit::FormatState& st, const HookHandleFunc& h);

void RegisterInitHookFunc(std::string name, HookFunc func, bool is_sync);

// Runs every hook in no fixed order. A failing in-line hook ends the run at
// once with its error (hooks already running on their own threads go on,
// unwaited); a failing threaded hook is logged only. Otherwise waits for
// every threaded hook and succeeds.
kit::Result<void> RunHookHandleFunc();

// Test support: forgets every registered hook.
void ResetHooksForTest();

}  // namespace kit::trusk::callback
