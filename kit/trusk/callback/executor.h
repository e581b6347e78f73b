// Executor: what the sidecar link hands every incoming message to.
//
// The handler framework's event callback implements it. The link calls Init
// once when it starts, CallbackOptions for its settings, Handle once per
// incoming message and ResponseTemplate when Handle fails (to render the
// error reply); it never calls Destroy.
//
// Thread-safety: Handle is called concurrently, one call per incoming
// request, each on the request's own thread; the implementation must allow
// that. The other operations are called from the starting thread.
#pragma once

#include <string>

#include "kit/common/message.h"
#include "kit/common/result.h"
#include "kit/contexts/context.h"
#include "kit/trusk/callback/options.h"

namespace kit::trusk::callback {

class Executor {
 public:
  virtual ~Executor() = default;

  // The link's settings: sidecar address, callback port and host, and the
  // status-machine switches.
  virtual Options CallbackOptions() = 0;
  virtual kit::Result<void> Destroy() = 0;
  // The reply to `msg`; nullptr when there is none. `ctx` has no deadline and
  // no values.
  virtual kit::Result<kit::MessagePtr> Handle(const kit::Context& ctx, kit::MessagePtr msg) = 0;
  virtual kit::Result<void> Init() = 0;
  // The text template of the service's reply envelope, used for error bodies.
  virtual std::string ResponseTemplate() = 0;
};

}  // namespace kit::trusk::callback
