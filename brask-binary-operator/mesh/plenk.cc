/*
 * Runs the broker operator on the event mesh. InitPlenk starts the framework with the sidecar
 * options from the remote config, validation, legacy mode, a callbackHandleWrapper gate and a
 * route function that maps each operation name to an OperatorHandler, all sharing one Services.
 * For each request, PreHandle fills the trace ID and copies the "action" property into the topic
 * ID. It then asks the broker for its redundancy state through the SEMP v1 client, within the
 * request's time budget, and passes the request on only when the node's own virtual router is
 * "Local Active"; otherwise the reply is marked for dropping and routing is skipped. PostHandle
 * prints each reply to standard output with secrets masked and the body removed. Routes are
 * registered only when a broker ID is configured.
 */
#include "brask-binary-operator/mesh/plenk.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brask-binary-operator/config/config.h"
#include "brask-binary-operator/handler/operator_handler.h"
#include "brask-binary-operator/handler/services.h"
#include "brask-binary-operator/solace/rpc/rpc.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/handler/start.h"
#include "kit/log/log.h"
#include "kit/masker/masker.h"
#include "kit/trusk/callback/options.h"
#include "kit/common/text.h"
#include "orvix-common/uuid/uuid.h"

namespace brask::mesh {

namespace {

namespace rt = kit::handler::router;

// Compared exactly, so "local active" or any other activity text discards the request.
constexpr std::string_view kLocalActive = "Local Active";

// Written straight to the descriptor: the text carries no line end and must
// not wait in a buffer.
void WriteStdout(std::string_view data) {
  // Loops until everything is written, since one write may take only part; an interrupted call is
  // retried, and any other error drops the rest silently.
  while (!data.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Marks the reply for dropping and sets skip, so no route runs and the bodyless gate reply is what
// goes back.
kit::handler::GateDecision Discard(kit::handler::GateDecision d) {
  d.reply->SetAppProperty(kDiscardResponse, "1");
  d.skip = true;
  return d;
}

// Registers `event_id` on the OperatorHandler method of that name; each
// request's handler gets the shared services.
void Route(kit::handler::HandlerRouter& router, std::string_view event_id,
           const handler::ServicesPtr& services) {
  using handler::OperatorHandler;
  // Each request gets a fresh OperatorHandler from this factory; it and the instance given at
  // registration hold the same services pointer.
  rt::HandlerFactory factory = [services]() -> std::unique_ptr<kit::handler::Handler> {
    return std::make_unique<OperatorHandler>(services);
  };
  router.Router(event_id, std::make_unique<OperatorHandler>(services),
                rt::Method(std::string(event_id)), rt::NewHandlerWith(std::move(factory)));
}

}  // namespace

// The result is upper-cased, giving 32 hex digits A-F, which the tests expect.
std::string GetUUID() { return kit::ToUpper(orvix::uuid::Getuuid()); }

kit::handler::GateDecision callbackHandleWrapper::PreHandle(const kit::Context& ctx,
                                                            kit::MessagePtr request) {
  // An empty traceId is treated the same as a missing one.
  if (auto [trace, found] = request->GetAppProperty("traceId"); !found || trace.empty()) {
    request->SetAppProperty("traceId", GetUUID());
  }
  // The action value (empty when absent) becomes the topic ID that the router matches on,
  // replacing any earlier ID.
  request->SetTopicValue(kit::topic::kId, request->GetAppProperty("action").first);

  kit::handler::GateDecision d;
  d.ctx = ctx;
  d.reply = kit::NewMessage();
  // The map is created when missing, so request and reply point at one and the same object.
  if (!request->TopicAttribute) request->TopicAttribute = std::make_shared<kit::StringMap>();
  d.reply->TopicAttribute = request->TopicAttribute;  // shared, as the request holds them

  // The broker is asked within the request's time budget, so that a hung
  // broker cannot hold the request's thread; a budget already spent (a
  // negative one) still gets the default, and the handler's own calls then
  // end at once.
  std::int64_t budget = kit::contexts::TimeBudgetMilliseconds(*request);
  if (budget <= 0) budget = kit::handler::kDefaultTimeoutMilliseconds;
  // ClampedBudget bounds the duration, so even the largest budget still yields a deadline in the
  // future rather than one that overflows.
  const auto deadline =
      std::chrono::steady_clock::now() + kit::contexts::ClampedBudget(budget);
  // A missing client becomes a failed result carrying the client's error, so both cases end in the
  // same log-and-discard path.
  auto client = services_->Rpc();
  auto res = client ? (*client)->ShowRedundancyRPC(deadline)
                    : kit::Result<rpc::ShowRedundancyRes>(kit::Fail(client.error()));
  if (!res) {
    kit::log::Errorsf("show redundancy rpc failed,err=%v", res.error());
    return Discard(std::move(d));
  }
  const auto& redundancy = res->RPC.Show.Redundancy;
  std::string activity;
  // Role names are compared exactly. "Primary" reads the primary router and "Backup" the backup
  // router, so after a fail-over a backup node whose backup router is "Local Active" serves.
  if (redundancy.ActiveStandbyRole == "Primary") {
    activity = redundancy.VirtualRouters.Primary.Status.Activity;
  } else if (redundancy.ActiveStandbyRole == "Backup") {
    activity = redundancy.VirtualRouters.Backup.Status.Activity;
  } else {
    return Discard(std::move(d));
  }
  // Logged only once the role is known.
  kit::log::Debugsf("show redundancy rpc finished[res=%v]", *res);
  if (activity != kLocalActive) return Discard(std::move(d));
  d.reply->SetAppProperty(kDiscardResponse, "0");
  // skip false hands the request on to routing.
  d.skip = false;
  return d;
}

kit::Result<kit::MessagePtr> callbackHandleWrapper::PostHandle(const kit::Context&,
                                                               kit::MessagePtr reply) {
  // A null reply is printed as "<nil>".
  std::string text = "<nil>";
  if (reply) {
    // Bodies may carry passwords; they are never printed. Secret
    // properties (a signature) are masked.
    auto printed = kit::masker::MaskSecretsInMessage(*reply);
    // Masking yields a separate message, so clearing its body leaves the returned reply, body
    // included, untouched.
    printed->Body.clear();
    text = printed->String();
  }
  WriteStdout(kit::Sprintf("PostHandle msg:%+v", text));
  return reply;
}

kit::Result<void> initHandlerRouter(kit::handler::HandlerRouter& router,
                                    const handler::ServicesPtr& services) {
  // Checked before any registration, so a failure leaves the router empty, and the error also
  // becomes InitPlenk's result.
  if (services->solace.broker_id.empty()) {
    return kit::Fail(kit::Error("there is no broker id configuration in the config file"));
  }
  // Each event ID is matched exactly and names the handler method with the same spelling.
  Route(router, "CreateQueues", services);
  Route(router, "CreateTopics", services);
  Route(router, "CreateDMRCluster", services);
  Route(router, "CreateDMRClusterLink", services);
  Route(router, "CreateMsgVPNs", services);
  Route(router, "UpdateMsgVPN", services);
  Route(router, "GetQueues", services);
  Route(router, "GetTopics", services);
  Route(router, "DeleteDmrCluster", services);
  Route(router, "DeleteDmrClusterLink", services);
  Route(router, "CreateVpnClientUser", services);
  Route(router, "UpdateVpnClientUser", services);
  Route(router, "GetVpnClientUser", services);
  Route(router, "CheckNetworkConnectivity", services);
  Route(router, "CreateMsgVpnBridge", services);
  Route(router, "DeleteMsgVpnBridge", services);
  Route(router, "FetchRemoteVpns", services);
  Route(router, "GetMangementCredential", services);
  return {};
}

kit::Result<void> InitPlenk(const config::Remote& remote, handler::ServicesPtr services) {
  const std::int64_t port = remote.port;
  const std::string address = remote.address;
  // Port and address are copied into the option functions, because the framework applies them
  // later.
  std::vector<kit::trusk::callback::Option> sidecar = {
      [port](kit::trusk::callback::Options& o) { o.CallbackPort = port; },
      [address](kit::trusk::callback::Options& o) { o.ServerAddress = address; },
  };
  auto routes = [services](kit::handler::HandlerRouter& router) {
    return initHandlerRouter(router, services);
  };
  // The route function runs during the start, so a routing error such as an empty broker ID comes
  // back as the start's error.
  return kit::handler::StartWithCustomOptions(
      routes,
      {kit::handler::WithCallbackOptions(std::move(sidecar)),
       kit::handler::WithDefaultEnableValidation(true, {}),
       kit::handler::WithCallbackHandleWrapper(std::make_shared<callbackHandleWrapper>(services)),
       // The broker operator keeps the framework's older reply keys, log keys
       // and print forms.
       kit::handler::WithLegacyMode(true)});
}

}  // namespace brask::mesh
