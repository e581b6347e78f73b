// The database operator's request gate and event server.
//
// Every message the sidecar delivers passes PreHandle before routing. It
// gets a trace ID, is sorted by its "operateType" property into a platform
// request ("Api") or a peer operator's cluster message ("Cluster"), and its
// signature (the AES form of its "requestTime" under remote.signature_key)
// is checked in constant time; both kinds must be signed, since member lists
// steer where the proxy sends traffic. A platform request then runs only on
// the member it names (by IP or by role); the others answer with a reply
// marked "_DISCARD_RESPONSE" = "1". Cluster messages go to the cluster
// handlers on threads of their own and always get an empty reply. Logged
// requests have their secret-named properties and body keys masked.
//
// Threads: one gate per process, made at start-up and kept by the framework;
// PreHandle runs on the request threads at once and keeps no state. It reads
// the member cache, the runtime switches and the configuration at each call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kit/common/message.h"
#include "kit/common/result.h"
#include "kit/contexts/context.h"
#include "kit/handler/config/service_configs.h"
#include "kit/handler/executor.h"
#include "velko-binary-operator/pkg/common/member_cache.h"
#include "velko-binary-operator/pkg/common/runtime_params.h"
#include "velko-binary-operator/pkg/config/store.h"
#include "velko-binary-operator/pkg/handlers/handlers.h"

namespace velko::server {

inline constexpr std::string_view kDiscardResponse = "_DISCARD_RESPONSE";

// A cluster handler: runs on a thread of its own with its copy of the
// message.
using ClusterAction = std::function<void(kit::MessagePtr msg)>;
// Cluster handlers by action ("joinCluster", "heartbeat", "leaveOut",
// "syncClusterMembers"); an action without one is logged as unsupported.
using ClusterActions = std::map<std::string, ClusterAction, std::less<>>;

struct GateServices {
  common::MemberCache* members = nullptr;
  const config::Store* conf = nullptr;  // remote.signature_key
  common::RuntimeParams* params = nullptr;
  ClusterActions cluster_actions;
};

class callbackHandleWrapper final
    : public kit::handler::CallbackHandleWrapper,
      public std::enable_shared_from_this<callbackHandleWrapper> {
 public:
  callbackHandleWrapper(kit::handler::config::ServiceConfigs configs, GateServices services)
      : configs_(std::move(configs)), services_(std::move(services)) {}

  // Starts the framework with this gate, the server-response interceptor as
  // every route's only default interceptor, the sidecar settings of the
  // service configuration and the route table; requests are served from
  // here on. The start's error unchanged; else logs "start event server,
  // listen: %d". The object must be owned by a shared_ptr.
  kit::Result<void> Listen(handlers::ServicesPtr handler_services);

  kit::handler::GateDecision PreHandle(const kit::Context& ctx, kit::MessagePtr request) override;
  // The reply unchanged.
  kit::Result<kit::MessagePtr> PostHandle(const kit::Context& ctx,
                                          kit::MessagePtr reply) override;

  // The switch print_server_log, upper-cased, is "TRUE".
  bool isPrintLog() const;

 private:
  kit::handler::GateDecision Gate(const kit::Context& ctx, const kit::MessagePtr& request);
  kit::handler::GateDecision ExecutorChoice(const kit::Context& ctx,
                                            const kit::MessagePtr& request);
  kit::handler::GateDecision ClusterMessage(const kit::Context& ctx,
                                            const kit::MessagePtr& request);
  // Nothing when the message carries "requestTime" and a matching
  // "signature"; else the log line's tail for the refusal.
  std::optional<std::string> CheckSignature(const kit::Message& request) const;

  kit::handler::config::ServiceConfigs configs_;
  GateServices services_;
};

}  // namespace velko::server
