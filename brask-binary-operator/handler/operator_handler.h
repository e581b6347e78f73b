// The broker operations: one handler method per event ID.
//
// The framework makes a fresh OperatorHandler for every request, sets its
// request context, body and headers, decodes and validates the request
// record and calls the method named by the route; a returned error becomes
// the error reply. Methods write their log lines with the request's context.
// Handlers share only the process-wide broker clients, which serve
// concurrent calls.
#pragma once

#include <cstdint>
#include <memory>

#include "kit/common/result.h"
#include "kit/handler/base/handler.h"
#include "kit/handler/base/method.h"
#include "orvix-common/models/tamsk/broker.h"

namespace brask::solace {
class SEMPClient;
}

namespace brask::handler {

using namespace orvix::tamsk;  // NOLINT: the records are this handler's vocabulary

class OperatorHandler : public kit::handler::Handler {
 public:
  // Queues and topics.
  kit::Result<void> CreateQueues(const CreateQueuesReq& req);
  kit::Result<void> CreateTopics(const CreateTopicsReq& req);
  kit::Result<GetQueuesRes> GetQueues(const GetQueuesReq& req);
  kit::Result<GetTopicsRes> GetTopics(const GetTopicsReq& req);

  // Message VPNs, client users and the management credential.
  kit::Result<void> CreateMsgVPNs(const CreateMsgVpnsReq& req);
  kit::Result<void> UpdateMsgVPN(const UpdateMsgVPNReq& req);
  kit::Result<void> CreateVpnClientUser(const CreateVpnClientUserReq& req);
  kit::Result<void> UpdateVpnClientUser(const UpdateVpnClientUserReq& req);
  // Absent (null) when the broker has no such client username.
  kit::Result<std::shared_ptr<GetVpnClientUserRes>> GetVpnClientUser(
      const GetVpnClientUserReq& req);
  kit::Result<GetMangementCredentialRes> GetMangementCredential();

  // DMR clusters and links.
  kit::Result<void> CreateDMRCluster(const CreateDMRClusterReq& req);
  kit::Result<void> CreateDMRClusterLink(const CreateDMRClusterLinkReq& req);
  kit::Result<void> DeleteDmrCluster(const DeleteDmrClusterReq& req);
  kit::Result<void> DeleteDmrClusterLink(const DeleteDmrClusterLinkReq& req);
  // Types the spool-size script into the broker's command line (not routed).
  kit::Result<void> configuringMaxSpoolUsage(std::int64_t size);

  // VPN bridges, remote VPNs and reachability.
  kit::Result<void> CreateMsgVpnBridge(const CreateMsgVpnBridgeReq& req);
  kit::Result<void> DeleteMsgVpnBridge(const DeleteMsgVpnBridgeReq& req);
  kit::Result<FetchRemoteVpnsRes> FetchRemoteVpns(const FetchRemoteVpnsReq& req);
  kit::Result<void> CheckNetworkConnectivity(const CheckNetworkConnectivityReq& req);

  // Steps of CreateMsgVpnBridge; `other` is the other side's broker.
  kit::Result<void> createBridgeClientUser(const CreateMsgVpnBridgeReq& req,
                                           const std::shared_ptr<solace::SEMPClient>& other);
  kit::Result<void> createBridgeQueue(const CreateMsgVpnBridgeReq& req,
                                      const std::shared_ptr<solace::SEMPClient>& other);
  kit::Result<void> createBridgeObject(const CreateMsgVpnBridgeReq& req,
                                       const std::shared_ptr<solace::SEMPClient>& other);
  kit::Result<void> createBridgeRemoteConnections(
      const CreateMsgVpnBridgeReq& req, const std::shared_ptr<solace::SEMPClient>& other);
  kit::Result<void> deleteBridgeClient(const CreateMsgVpnBridgeReq& req,
                                       const std::shared_ptr<solace::SEMPClient>& other);
};

// The local broker's client for the calls made while serving the request of
// `ctx`: every call ends when the request's time budget runs out. A plain
// failure while the client does not exist yet.
kit::Result<std::shared_ptr<solace::SEMPClient>> LocalClient(const kit::Context& ctx);

KIT_METHODS(OperatorHandler, CreateQueues, CreateTopics, CreateDMRCluster, CreateDMRClusterLink,
            CreateMsgVPNs, UpdateMsgVPN, GetQueues, GetTopics, DeleteDmrCluster,
            DeleteDmrClusterLink, CreateVpnClientUser, UpdateVpnClientUser, GetVpnClientUser,
            CheckNetworkConnectivity, CreateMsgVpnBridge, DeleteMsgVpnBridge, FetchRemoteVpns,
            GetMangementCredential);

}  // namespace brask::handler
