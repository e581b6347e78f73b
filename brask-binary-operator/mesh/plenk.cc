#include "brask-binary-operator/mesh/plenk.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "brask-binary-operator/config/config.h"
#include "brask-binary-operator/handler/operator_handler.h"
#include "brask-binary-operator/solace/rpc/rpc.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/handler/start.h"
#include "kit/log/log.h"
#include "kit/trusk/callback/options.h"

namespace brask::mesh {

namespace {

namespace rt = kit::handler::router;

constexpr std::string_view kLocalActive = "Local Active";

// Written straight to the descriptor: the text carries no line end and must
// not wait in a buffer.
void WriteStdout(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

kit::handler::GateDecision Discard(kit::handler::GateDecision d) {
  d.reply->SetAppProperty(kDiscardResponse, "1");
  d.skip = true;
  return d;
}

template <class H>
void Route(kit::handler::HandlerRouter& router, std::string_view event_id) {
  router.Router(event_id, kit::handler::Instance<H>(), rt::Method(std::string(event_id)));
}

}  // namespace

std::string GetUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 0x0f];
  }
  return out;
}

kit::handler::GateDecision callbackHandleWrapper::PreHandle(const kit::Context& ctx,
                                                            kit::MessagePtr request) {
  if (auto [trace, found] = request->GetAppProperty("traceId"); !found || trace.empty()) {
    request->SetAppProperty("traceId", GetUUID());
  }
  request->SetTopicValue(kit::topic::kId, request->GetAppProperty("action").first);

  kit::handler::GateDecision d;
  d.ctx = ctx;
  d.reply = kit::NewMessage();
  if (!request->TopicAttribute) request->TopicAttribute = std::make_shared<kit::StringMap>();
  d.reply->TopicAttribute = request->TopicAttribute;  // shared, as the request holds them

  // The broker is asked within the request's time budget, so that a hung
  // broker cannot hold the request's thread; a budget already spent (a
  // negative one) still gets the default, and the handler's own calls then
  // end at once.
  std::int64_t budget = kit::contexts::TimeBudgetMilliseconds(*request);
  if (budget <= 0) budget = kit::handler::kDefaultTimeoutMilliseconds;
  auto res = rpc::ShowRedundancyRPC(std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(budget));
  if (!res) {
    kit::log::Errorsf("show redundancy rpc failed,err=%v", res.error());
    return Discard(std::move(d));
  }
  const auto& redundancy = res->RPC.Show.Redundancy;
  std::string activity;
  if (redundancy.ActiveStandbyRole == "Primary") {
    activity = redundancy.VirtualRouters.Primary.Status.Activity;
  } else if (redundancy.ActiveStandbyRole == "Backup") {
    activity = redundancy.VirtualRouters.Backup.Status.Activity;
  } else {
    return Discard(std::move(d));
  }
  kit::log::Debugsf("show redundancy rpc finished[res=%v]", *res);
  if (activity != kLocalActive) return Discard(std::move(d));
  d.reply->SetAppProperty(kDiscardResponse, "0");
  d.skip = false;
  return d;
}

kit::Result<kit::MessagePtr> callbackHandleWrapper::PostHandle(const kit::Context&,
                                                               kit::MessagePtr reply) {
  std::string text = "<nil>";
  if (reply) {
    // Bodies may carry passwords; they are never printed.
    auto printed = reply->Clone();
    printed->Body.clear();
    text = printed->String();
  }
  WriteStdout(kit::Sprintf("PostHandle msg:%+v", text));
  return reply;
}

kit::Result<void> initHandlerRouter(kit::handler::HandlerRouter& router) {
  const auto& solace = config::Conf.solace;
  if (!solace || solace->broker_id.empty()) {
    return kit::Fail(kit::Error("there is no broker id configuration in the config file"));
  }
  using handler::OperatorHandler;
  Route<OperatorHandler>(router, "CreateQueues");
  Route<OperatorHandler>(router, "CreateTopics");
  Route<OperatorHandler>(router, "CreateDMRCluster");
  Route<OperatorHandler>(router, "CreateDMRClusterLink");
  Route<OperatorHandler>(router, "CreateMsgVPNs");
  Route<OperatorHandler>(router, "UpdateMsgVPN");
  Route<OperatorHandler>(router, "GetQueues");
  Route<OperatorHandler>(router, "GetTopics");
  Route<OperatorHandler>(router, "DeleteDmrCluster");
  Route<OperatorHandler>(router, "DeleteDmrClusterLink");
  Route<OperatorHandler>(router, "CreateVpnClientUser");
  Route<OperatorHandler>(router, "UpdateVpnClientUser");
  Route<OperatorHandler>(router, "GetVpnClientUser");
  Route<OperatorHandler>(router, "CheckNetworkConnectivity");
  Route<OperatorHandler>(router, "CreateMsgVpnBridge");
  Route<OperatorHandler>(router, "DeleteMsgVpnBridge");
  Route<OperatorHandler>(router, "FetchRemoteVpns");
  Route<OperatorHandler>(router, "GetMangementCredential");
  return {};
}

kit::Result<void> InitPlenk() {
  const auto& remote = config::Conf.remote;
  const std::int64_t port = remote ? remote->port : 0;
  const std::string address = remote ? remote->address : std::string();
  std::vector<kit::trusk::callback::Option> sidecar = {
      [port](kit::trusk::callback::Options& o) { o.CallbackPort = port; },
      [address](kit::trusk::callback::Options& o) { o.ServerAddress = address; },
  };
  return kit::handler::StartWithCustomOptions(
      initHandlerRouter,
      {kit::handler::WithCallbackOptions(std::move(sidecar)),
       kit::handler::WithDefaultEnableValidation(true, {}),
       kit::handler::WithCallbackHandleWrapper(std::make_shared<callbackHandleWrapper>()),
       // The broker operator keeps the framework's older reply keys, log keys
       // and print forms.
       kit::handler::WithCustomOption(std::string(kit::handler::kLegacyModeKey), true)});
}

}  // namespace brask::mesh
