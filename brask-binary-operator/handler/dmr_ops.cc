// DMR cluster and link operations, and the message-spool size that a new
// cluster needs, typed into the broker's command line inside its container.
//
// None of these operations undoes anything: a failure leaves in place what
// was created before it.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "brask-binary-operator/docker/docker.h"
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

kit::Result<void> OperatorHandler::CreateDMRCluster(const CreateDMRClusterReq& req) {
  auto rpc_client = services_->Rpc();
  if (!rpc_client) return kit::Fail(std::move(rpc_client).error());
  auto router = (*rpc_client)->ShowRouterName(kit::contexts::RequestDeadline(Ctx));
  if (!router) return kit::Fail(std::move(router).error());

  auto local = services_->Semp(Ctx);
  if (!local) {
    kit::log::Errorf(Ctx, "create dmr cluster occurred error: %v", local.error());
    return kit::Fail(local.error());
  }
  solace::DmrCluster body;
  body.DmrClusterName = req.DmrClusterName;
  body.NodeName = router->RPC.Show.RouterName.RouterName;
  body.Enabled = true;
  body.AuthenticationBasicEnabled = true;
  body.AuthenticationBasicPassword = req.Password;
  if (auto r = (*local)->CreateDMRCluster(body); !r) {
    const solace::SempFailure& f = r.error();
    if (f.IsRefusal()) {
      return kit::Fail(kit::PlainErrorf("request to broker CreateDMRCluster failed[code=%d],err=%s",
                                        f.Code(), f.Description()));
    }
    kit::log::Errorf(Ctx, "create dmr cluster occurred error: %v", f.error());
    return kit::Fail(f.error());
  }
  return configuringMaxSpoolUsage(kDmrMaxSpoolUsage);
}

kit::Result<void> OperatorHandler::CreateDMRClusterLink(const CreateDMRClusterLinkReq& req) {
  auto local = services_->Semp(Ctx);
  if (!local) {
    kit::log::Errorf(Ctx, "create dmr cluster link occurred error: %v", local.error());
    return kit::Fail(local.error());
  }
  solace::SEMPClient& client = **local;
  for (const DMRClusterLink& link : req.DmrClusterLinks) {
    solace::DmrClusterLink body;
    body.DmrClusterName = req.DmrClusterName;
    body.RemoteNodeName = link.RemoteNodeName;
    body.Span = link.Span;
    body.Initiator = link.Initiator;
    // Created disabled: it is enabled once its addresses are in place.
    if (auto r = client.CreateDMRClusterLink(body); !r) {
      const solace::SempFailure& f = r.error();
      if (f.IsRefusal()) {
        return kit::Fail(kit::PlainErrorf(
            "request to broker CreateDMRClusterLink failed[code=%d],err=%s", f.Code(),
            f.Description()));
      }
      kit::log::Errorf(Ctx, "create dmr cluster link occurred error: %v", f.error());
      return kit::Fail(f.error());
    }

    for (const std::string& address : link.RemoteAddresses) {
      solace::DmrClusterLinkRemoteAddress addr;
      addr.DmrClusterName = req.DmrClusterName;
      addr.RemoteNodeName = link.RemoteNodeName;
      addr.RemoteAddress = address;
      if (auto r = client.CreateDMRClusterRemoteAddressLink(addr); !r) {
        const solace::SempFailure& f = r.error();
        if (f.IsRefusal()) {
          return kit::Fail(kit::PlainErrorf(
              "request to broker CreateDMRClusterRemoteAddressLink failed[code=%d],err=%s",
              f.Code(), f.Description()));
        }
        kit::log::Errorf(Ctx, "create dmr cluster remote address link occurred error: %v",
                         f.error());
        return kit::Fail(f.error());
      }
    }

    solace::DmrClusterLink enable;
    enable.DmrClusterName = req.DmrClusterName;
    enable.RemoteNodeName = link.RemoteNodeName;
    enable.Enabled = true;
    if (auto r = client.UpdateDMRClusterLink(enable); !r) {
      const solace::SempFailure& f = r.error();
      if (f.IsRefusal()) {
        return kit::Fail(kit::PlainErrorf(
            "request to broker UpdateDMRClusterLink failed[code=%d],err=%s", f.Code(),
            f.Description()));
      }
      kit::log::Errorf(Ctx, "update dmr cluster link occurred error: %v", f.error());
      return kit::Fail(f.error());
    }
  }
  return {};
}

kit::Result<void> OperatorHandler::DeleteDmrCluster(const DeleteDmrClusterReq& req) {
  auto local = services_->Semp(Ctx);
  if (!local) {
    kit::log::Errorf(Ctx, "delete dmr cluster occurred error: %v", local.error());
    return kit::Fail(local.error());
  }
  auto r = (*local)->DeleteDMRCluster(req.ClusterName);
  if (r) return {};
  const solace::SempFailure& f = r.error();
  if (f.IsRefusal()) {
    return kit::Fail(kit::PlainErrorf("request to broker delete dmr cluster failed[code=%d],err=%s",
                                      f.Code(), f.Description()));
  }
  kit::log::Errorf(Ctx, "delete dmr cluster occurred error: %v", f.error());
  return kit::Fail(f.error());
}

kit::Result<void> OperatorHandler::DeleteDmrClusterLink(const DeleteDmrClusterLinkReq& req) {
  auto local = services_->Semp(Ctx);
  if (!local) {
    kit::log::Errorf(Ctx, "delete dmr cluster link occurred error: %v", local.error());
    return kit::Fail(local.error());
  }
  auto r = (*local)->DeleteDMRClusterLink(req.ClusterName, req.RemoteNodeName);
  if (r) return {};
  const solace::SempFailure& f = r.error();
  if (f.IsRefusal()) {
    return kit::Fail(kit::PlainErrorf(
        "request to broker delete dmr cluster link failed[code=%d],err=%s", f.Code(),
        f.Description()));
  }
  kit::log::Errorf(Ctx, "delete dmr cluster link occurred error: %v", f.error());
  return kit::Fail(f.error());
}

kit::Result<void> OperatorHandler::configuringMaxSpoolUsage(std::int64_t size) {
  Script script = SpoolSizeScript(size);
  kit::log::Debugf(Ctx, "configuringMaxSpoolUsage cmd:%v", ScriptText(script));
  auto engine = services_->Engine();
  if (!engine) {
    kit::log::Errorf(Ctx, "configuring broker max spool usage occurred error: %v", engine.error());
    return kit::Fail(engine.error());
  }
  auto stream = docker::ExecContainerCmd(**engine, services_->solace.container_name, script);
  if (!stream) {
    kit::log::Errorf(Ctx, "configuring broker max spool usage occurred error: %v", stream.error());
    return kit::Fail(stream.error());
  }
  // Only logged: nothing in the broker's answer is compared.
  auto line = (*stream)->ReadLine();
  kit::log::Infof(Ctx, "configuringMaxSpoolUsage success: %s", line ? *line : std::string());
  // The command line reads the rest of its input and ends on its own; the
  // request does not wait for it.
  std::thread([s = std::move(*stream)] { s->Finish(); }).detach();
  return {};
}

}  // namespace brask::handler
