// The broker operator on the event mesh: the framework start with the
// operator's sidecar settings, validation on every route, the redundancy
// gate, and the route table of the 18 broker operations.
//
// Of a redundant broker pair only the node whose own virtual router is
// "Local Active" carries requests out; every other node, and a node whose
// redundancy state cannot be read (the SEMP v1 client missing or failing),
// answers with a reply marked "_DISCARD_RESPONSE" = "1", which the sidecar
// drops. The gate keeps no state: every request asks the broker again.
//
// Threads: InitPlenk runs once on the main thread. The gate is shared by all
// request threads; its calls run on the request's thread.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "brask-binary-operator/config/config.h"
#include "kit/common/message.h"
#include "kit/common/result.h"
#include "kit/contexts/context.h"
#include "kit/handler/executor.h"
#include "kit/handler/router/router.h"

namespace brask::handler {
struct Services;
using ServicesPtr = std::shared_ptr<Services>;
}  // namespace brask::handler

namespace brask::mesh {

// Reply property telling the sidecar whether to drop the reply: "1" drop,
// "0" the gate let the request pass.
inline constexpr std::string_view kDiscardResponse = "_DISCARD_RESPONSE";

// Starts the framework's event-mesh service with the sidecar options from
// `remote` (callback port, then server address, also when empty or 0),
// validation on for every route with combined messages, and the redundancy
// gate; the route function is initHandlerRouter. The gate and every
// request's handler use `services` (not null), which the caller may still
// fill in afterwards. Returns the start's error unchanged. The callback
// server then serves requests on its own thread.
kit::Result<void> InitPlenk(const config::Remote& remote, handler::ServicesPtr services);

// Registers the 18 broker operations by exact event ID, each naming the
// OperatorHandler method of the same name and making each request's handler
// with `services`. Fails with "there is no broker id configuration in the
// config file" (registering nothing) when solace.broker_id is empty.
kit::Result<void> initHandlerRouter(kit::handler::HandlerRouter& router,
                                    const handler::ServicesPtr& services);

// A random version-4 UUID without dashes, in upper case (32 characters).
std::string GetUUID();

// The redundancy gate; it asks the broker through the services' SEMP v1
// client.
class callbackHandleWrapper final : public kit::handler::CallbackHandleWrapper {
 public:
  explicit callbackHandleWrapper(handler::ServicesPtr services) : services_(std::move(services)) {}

  // Fills a missing or empty "traceId" property, routes by the "action"
  // property, and lets the request pass only when the broker's own virtual
  // router (primary for role "Primary", backup for "Backup") is "Local
  // Active". Never returns an error.
  kit::handler::GateDecision PreHandle(const kit::Context& ctx, kit::MessagePtr request) override;
  // Prints "PostHandle msg:" and the reply's text form without its body to
  // standard output (no line end); returns the reply unchanged.
  kit::Result<kit::MessagePtr> PostHandle(const kit::Context& ctx, kit::MessagePtr reply) override;

 private:
  handler::ServicesPtr services_;
};

}  // namespace brask::mesh
