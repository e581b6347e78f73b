// The database operator's request gate and event server.
//
// Every message the sidecar delivers passes PreHandle before routing. It
// gets a trace ID and is sorted by its "operateType" property into a
// platform request ("Api") or a peer operator's cluster message ("Cluster").
// A platform request must carry the platform's signature (the AES form of
// its "requestTime" under remote.signature_key), checked in constant time;
// it then runs only on the member it names (by IP or by role), the others
// answer with a reply marked "_DISCARD_RESPONSE" = "1". A cluster message
// must carry the peer signature (security/peer_signature.h: over its action,
// sender, time and body, with a time within two minutes of this member's
// clock); the two schemes never stand in for each other. A cluster message
// already taken within that window (the same action, sender, time and
// signature) is dropped (PeerReplayGuard). Accepted cluster messages are
// handed to the cluster handlers on a bounded set of workers (PeerWorkers);
// one that finds their queue full is refused. Cluster
// messages get an empty reply. Logged requests have their secret-named
// properties and body keys masked.
//
// Threads: one gate per process, made at start-up and kept by the framework;
// PreHandle runs on the request threads at once. It reads the member cache,
// the runtime switches and the configuration at each call; its only state is
// the peer workers and the cluster messages taken within the window.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
#include "velko-binary-operator/pkg/remote/server/peer_replay.h"
#include "velko-binary-operator/pkg/remote/server/peer_workers.h"

namespace velko::server {

inline constexpr std::string_view kDiscardResponse = "_DISCARD_RESPONSE";

// A cluster handler: runs on one of the peer workers with its copy of the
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
  // Epoch milliseconds now; empty: the system clock.
  std::function<std::int64_t()> now_ms;
  // Milliseconds on a clock that never goes back; empty: the steady clock.
  std::function<std::int64_t()> steady_ms;
  // Threads that run cluster handlers, and how many messages may wait for
  // them; beyond that a cluster message is refused.
  std::size_t peer_workers = 4;
  std::size_t peer_queue = 64;
  // Cluster messages remembered as taken, at most this many and this many
  // bytes; beyond that a cluster message is refused.
  std::size_t peer_seen_entries = 4096;
  std::size_t peer_seen_bytes = 1024 * 1024;
};

class callbackHandleWrapper final
    : public kit::handler::CallbackHandleWrapper,
      public std::enable_shared_from_this<callbackHandleWrapper> {
 public:
  callbackHandleWrapper(kit::handler::config::ServiceConfigs configs, GateServices services);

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
  // "signature" of the platform's form; else the log line's tail for the
  // refusal.
  std::optional<std::string> CheckSignature(const kit::Message& request) const;
  // The same for the peer form, given the message's action and sender, at
  // `now_ms` on this member's clock.
  std::optional<std::string> CheckPeerSignature(const kit::Message& request,
                                                std::string_view action,
                                                std::string_view sender,
                                                std::int64_t now_ms) const;
  // Epoch milliseconds now: services_.now_ms, else the system clock.
  std::int64_t NowMs() const;
  // services_.steady_ms, else the steady clock, in milliseconds.
  std::int64_t SteadyMs() const;

  kit::handler::config::ServiceConfigs configs_;
  GateServices services_;
  PeerReplayGuard replays_;
  // Last: its threads stop before the services their jobs use go.
  std::unique_ptr<PeerWorkers> workers_;
};

}  // namespace velko::server
