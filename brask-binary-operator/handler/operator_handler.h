// The broker operations: one handler method per event ID.
//
// The framework makes a fresh OperatorHandler for every request (through
// the route's factory, which hands it the operator's services), sets its
// request context, body and headers, decodes and validates the request
// record and calls the method named by the route; a returned error becomes
// the error reply. Methods write their log lines with the request's context.
// Handlers share only the Services (services.h), whose clients serve
// concurrent calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "kit/common/result.h"
#include "kit/handler/base/handler.h"
#include "orvix-common/models/tamsk/broker.h"

namespace brask::solace {
class SEMPClient;
}

namespace brask::handler {

struct Services;

using namespace orvix::tamsk;  // NOLINT: the records are this handler's vocabulary

class OperatorHandler : public kit::handler::Handler {
 public:
  // `services` must not be null.
  explicit OperatorHandler(std::shared_ptr<const Services> services)
      : services_(std::move(services)) {}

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

  // CreateQueues on the broker `client` (the local one when null).
  kit::Result<void> createQueuesOn(const CreateQueuesReq& req,
                                   std::shared_ptr<solace::SEMPClient> client);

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

 private:
  // Deletes the first `created` VPNs of the request, with a time limit of
  // their own; failures are dropped.
  void UndoVpnCreations(const CreateMsgVpnsReq& req, std::size_t created);

  std::shared_ptr<const Services> services_;
};

KIT_METHODS_DECL(OperatorHandler);

}  // namespace brask::handler
