// DMR cluster and link operations, and the message-spool size that a new
// cluster needs, typed into the broker's command line inside its container.
//
// None of these operations undoes anything: a failure leaves in place what
// was created before it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "brask-binary-operator/docker/docker.h"
#include "brask-binary-operator/handler/broker_calls.h"
#include "brask-binary-operator/handler/operator_handler.h"
#include "brask-binary-operator/handler/services.h"
#include "brask-binary-operator/handler/spool.h"
#include "brask-binary-operator/solace/rpc/rpc.h"
#include "brask-binary-operator/solace/semp_client.h"
#include "kit/common/error.h"
#include "kit/log/log.h"

namespace brask::handler {
namespace {

// The spool size a broker needs once it takes part in a DMR cluster.
constexpr std::int64_t kDmrMaxSpoolUsage = 15000;

}  // namespace

// Reads the broker's router name over RPC, creates the cluster under that node name with basic
// authentication on, then sets the spool size. A failure before the SEMP v2 POST creates nothing,
// and one after it leaves the cluster in place.
kit::Result<void> OperatorHandler::CreateDMRCluster(const CreateDMRClusterReq& req) {
  auto rpc_client = services_->Rpc();
  if (!rpc_client) return kit::Fail(std::move(rpc_client).error());
  auto router = (*rpc_client)->ShowRouterName(kit::contexts::RequestDeadline(Ctx));
  // Returns before any SEMP v2 call, so a refused router-name read (e.g. status 500) leaves no
  // cluster behind.
  if (!router) return kit::Fail(std::move(router).error());

  auto local = LocalSemp(Ctx, *services_, "create dmr cluster");
  if (!local) return kit::Fail(local.error());
  dto::DmrCluster body;
  body.DmrClusterName = req.DmrClusterName;
  body.NodeName = router->RPC.Show.RouterName.RouterName;
  body.Enabled = true;
  body.AuthenticationBasicEnabled = true;
  // An empty password does not appear in the posted body.
  body.AuthenticationBasicPassword = req.Password;
  if (auto r = (*local)->CreateDMRCluster(body); !r) {
    return kit::Fail(BrokerCallError(Ctx, r.error(), "request to broker CreateDMRCluster",
                                     "create dmr cluster"));
  }
  // Runs only once the cluster exists; its failure is returned as it is, and the cluster stays.
  return configuringMaxSpoolUsage(kDmrMaxSpoolUsage);
}

kit::Result<void> OperatorHandler::CreateDMRClusterLink(const CreateDMRClusterLinkReq& req) {
  auto local = LocalSemp(Ctx, *services_, "create dmr cluster link");
  if (!local) return kit::Fail(local.error());
  solace::SEMPClient& client = **local;
  // Links go in request order, and the first failure returns at once. Earlier links stay created,
  // addressed and enabled, and whatever was already posted for the failing link stays too.
  for (const DMRClusterLink& link : req.DmrClusterLinks) {
    dto::DmrClusterLink body;
    body.DmrClusterName = req.DmrClusterName;
    body.RemoteNodeName = link.RemoteNodeName;
    body.Span = link.Span;
    body.Initiator = link.Initiator;
    // Created disabled: it is enabled once its addresses are in place.
    if (auto r = client.CreateDMRClusterLink(body); !r) {
      return kit::Fail(BrokerCallError(Ctx, r.error(), "request to broker CreateDMRClusterLink",
                                       "create dmr cluster link"));
    }

    for (const std::string& address : link.RemoteAddresses) {
      dto::DmrClusterLinkRemoteAddress addr;
      addr.DmrClusterName = req.DmrClusterName;
      addr.RemoteNodeName = link.RemoteNodeName;
      addr.RemoteAddress = address;
      // Each remote address is its own POST, so a link with two addresses costs four calls:
      // create, two addresses, enable.
      if (auto r = client.CreateDMRClusterRemoteAddressLink(addr); !r) {
        return kit::Fail(BrokerCallError(Ctx, r.error(),
                                         "request to broker CreateDMRClusterRemoteAddressLink",
                                         "create dmr cluster remote address link"));
      }
    }

    // A fresh body holding only the two keys and Enabled, so the PATCH changes nothing but the
    // enabled flag.
    dto::DmrClusterLink enable;
    enable.DmrClusterName = req.DmrClusterName;
    enable.RemoteNodeName = link.RemoteNodeName;
    enable.Enabled = true;
    if (auto r = client.UpdateDMRClusterLink(enable); !r) {
      return kit::Fail(BrokerCallError(Ctx, r.error(), "request to broker UpdateDMRClusterLink",
                                       "update dmr cluster link"));
    }
  }
  return {};
}

kit::Result<void> OperatorHandler::DeleteDmrCluster(const DeleteDmrClusterReq& req) {
  auto local = LocalSemp(Ctx, *services_, "delete dmr cluster");
  if (!local) return kit::Fail(local.error());
  auto r = (*local)->DeleteDMRCluster(req.ClusterName);
  // A refusal, e.g. code 6 when the cluster is already gone, is returned with that code in its
  // text.
  if (r) return {};
  return kit::Fail(BrokerCallError(Ctx, r.error(), "request to broker delete dmr cluster",
                                   "delete dmr cluster"));
}

kit::Result<void> OperatorHandler::DeleteDmrClusterLink(const DeleteDmrClusterLinkReq& req) {
  auto local = LocalSemp(Ctx, *services_, "delete dmr cluster link");
  if (!local) return kit::Fail(local.error());
  // Deleting a link that no longer exists is refused with code 6.
  auto r = (*local)->DeleteDMRClusterLink(req.ClusterName, req.RemoteNodeName);
  if (r) return {};
  return kit::Fail(BrokerCallError(Ctx, r.error(), "request to broker delete dmr cluster link",
                                   "delete dmr cluster link"));
}

// Types the spool-size script into the broker's command line in the container named by
// solace.container_name, and succeeds only on the spool command's own answer, which it logs. Every
// failure is logged under one text and returned.
kit::Result<void> OperatorHandler::configuringMaxSpoolUsage(std::int64_t size) {
  Script script = SpoolSizeScript(size);
  kit::log::Debugf(Ctx, "configuringMaxSpoolUsage cmd:%v", ScriptText(script));
  auto engine = services_->Engine();
  if (!engine) {
    kit::log::Errorf(Ctx, "configuring broker max spool usage occurred error: %v", engine.error());
    return kit::Fail(engine.error());
  }
  // The spool command's own answer decides, read once the command line has
  // run the whole script and ended.
  auto deadline = kit::contexts::RequestDeadline(Ctx);
  // Uses the request's deadline when there is one, else kSpoolScriptTimeout from now.
  auto result =
      RunSpoolScript(**engine, services_->solace.container_name, script,
                     deadline.value_or(std::chrono::steady_clock::now() + kSpoolScriptTimeout));
  if (!result) {
    kit::log::Errorf(Ctx, "configuring broker max spool usage occurred error: %v", result.error());
    return kit::Fail(std::move(result).error());
  }
  // The result is the prompt the spool command left, e.g.
  // "broker(configure/hardware/message-spool)# ".
  kit::log::Infof(Ctx, "configuringMaxSpoolUsage success: %s", *result);
  return {};
}

}  // namespace brask::handler
