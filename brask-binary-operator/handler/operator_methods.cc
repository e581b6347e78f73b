// The operator handler's method table: the closures that decode, validate
// and call each routed operation, compiled here once.
#include "brask-binary-operator/handler/operator_handler.h"
#include "kit/handler/base/method.h"

namespace brask::handler {

KIT_METHODS(OperatorHandler, CreateQueues, CreateTopics, CreateDMRCluster, CreateDMRClusterLink,
            CreateMsgVPNs, UpdateMsgVPN, GetQueues, GetTopics, DeleteDmrCluster,
            DeleteDmrClusterLink, CreateVpnClientUser, UpdateVpnClientUser, GetVpnClientUser,
            CheckNetworkConnectivity, CreateMsgVpnBridge, DeleteMsgVpnBridge, FetchRemoteVpns,
            GetMangementCredential);

}  // namespace brask::handler
