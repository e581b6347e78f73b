// The broker's SEMP v2 configuration API (JSON over HTTP).
//
// A SEMPClient talks to one broker: the local one (built once at start by
// InitDefaultSEMPClient and handed to the operations by the program's start)
// or another one reached for a single request (built with InitSEMPClient and
// dropped with the request).
//
// Every call is one HTTP exchange through the HTTP client the SEMPClient was
// built with (the program's start owns one for all broker calls): Basic
// authentication on every call, no retry of its own, no time limit unless the
// client was made for one request with WithDeadline. Its outcome is one of
// three kinds:
//   - success: the broker answered 200 and the reply decoded into the
//     operation's reply record;
//   - refusal: the broker answered another status and its meta-only reply
//     carries an error code (SempFailure::IsRefusal(), Code(), Description());
//   - plain failure: no connection, a reply that cannot be decoded, a refusal
//     without an error code, or any other transport fault (IsRefusal() false;
//     error() holds the cause). A call that the deadline ended carries the
//     framework's time-out error (code SY99999998) around the cause.
//
// Model records write a field to JSON only when it holds a value other than
// false, 0 or empty text, so a body carries exactly the fields a caller set.
//
// Thread-safety: a SEMPClient holds only constant settings after it is built;
// every operation may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/error.h"
#include "kit/common/format.h"
#include "kit/common/record.h"
#include "kit/common/result.h"
#include "kit/common/text.h"

namespace kit::net {
class HttpClient;
}  // namespace kit::net

namespace brask::monitor {
class Client;
}  // namespace brask::monitor

namespace brask::rpc {
class RpcClient;
}  // namespace brask::rpc

namespace brask::config {
struct Solace;
}  // namespace brask::config

namespace brask::solace {

// ---- Model records (request bodies and the "data" of replies) ----------------

struct MsgVpn {
  std::string MsgVpnName;
  bool DmrEnabled = false;
  std::int64_t MaxMsgSpoolUsage = 0;
  std::string AuthenticationBasicType;
  bool Enabled = false;
};
KIT_RECORD(MsgVpn, KIT_F(MsgVpnName, "msgVpnName", kit::kOmitEmpty),
           KIT_F(DmrEnabled, "dmrEnabled", kit::kOmitEmpty),
           KIT_F(MaxMsgSpoolUsage, "maxMsgSpoolUsage", kit::kOmitEmpty),
           KIT_F(AuthenticationBasicType, "authenticationBasicType", kit::kOmitEmpty),
           KIT_F(Enabled, "enabled", kit::kOmitEmpty));

struct ClientProfile {
  std::string MsgVpnName;
  std::string ClientProfileName;
  bool AllowBridgeConnectionsEnabled = false;
  bool AllowGuaranteedEndpointCreateEnabled = false;
  bool AllowGuaranteedMsgReceiveEnabled = false;
  bool AllowGuaranteedMsgSendEnabled = false;
  bool CompressionEnabled = false;
  bool TLSAllowDowngradeToPlainTextEnabled = false;
};
KIT_RECORD(ClientProfile, KIT_F(MsgVpnName, "msgVpnName", kit::kOmitEmpty),
           KIT_F(ClientProfileName, "clientProfileName", kit::kOmitEmpty),
           KIT_F(AllowBridgeConnectionsEnabled, "allowBridgeConnectionsEnabled", kit::kOmitEmpty),
           KIT_F(AllowGuaranteedEndpointCreateEnabled, "allowGuaranteedEndpointCreateEnabled",
                 kit::kOmitEmpty),
           KIT_F(AllowGuaranteedMsgReceiveEnabled, "allowGuaranteedMsgReceiveEnabled",
                 kit::kOmitEmpty),
           KIT_F(AllowGuaranteedMsgSendEnabled, "allowGuaranteedMsgSendEnabled", kit::kOmitEmpty),
           KIT_F(CompressionEnabled, "compressionEnabled", kit::kOmitEmpty),
           KIT_F(TLSAllowDowngradeToPlainTextEnabled, "tlsAllowDowngradeToPlainTextEnabled",
                 kit::kOmitEmpty));

struct MsgVpnClientUsername {
  std::string MsgVpnName;
  std::string ClientUsername;
  std::string ACLProfileName;
  std::string ClientProfileName;
  bool Enabled = false;
  std::string Password;
};
KIT_RECORD(MsgVpnClientUsername, KIT_F(MsgVpnName, "msgVpnName", kit::kOmitEmpty),
           KIT_F(ClientUsername, "clientUsername", kit::kOmitEmpty),
           KIT_F(ACLProfileName, "aclProfileName", kit::kOmitEmpty),
           KIT_F(ClientProfileName, "clientProfileName", kit::kOmitEmpty),
           KIT_F(Enabled, "enabled", kit::kOmitEmpty),
           KIT_F(Password, "password", kit::kOmitEmpty));

struct Queue {
  std::string MsgVpnName;
  std::string QueueName;
  std::string AccessType;
  bool EgressEnabled = false;
  bool IngressEnabled = false;
  std::int64_t MaxMsgSpoolUsage = 0;
  std::string Permission;
  std::int64_t MaxDeliveredUnackedMsgsPerFlow = 0;
  std::int64_t MaxTTL = 0;
  bool RespectTTLEnabled = false;
};
KIT_RECORD(Queue, KIT_F(MsgVpnName, "msgVpnName", kit::kOmitEmpty),
           KIT_F(QueueName, "queueName", kit::kOmitEmpty),
           KIT_F(AccessType, "accessType", kit::kOmitEmpty),
           KIT_F(EgressEnabled, "egressEnabled", kit::kOmitEmpty),
           KIT_F(IngressEnabled, "ingressEnabled", kit::kOmitEmpty),
           KIT_F(MaxMsgSpoolUsage, "maxMsgSpoolUsage", kit::kOmitEmpty),
           KIT_F(Permission, "permission", kit::kOmitEmpty),
           KIT_F(MaxDeliveredUnackedMsgsPerFlow, "maxDeliveredUnackedMsgsPerFlow",
                 kit::kOmitEmpty),
           KIT_F(MaxTTL, "maxTtl", kit::kOmitEmpty),
           KIT_F(RespectTTLEnabled, "respectTtlEnabled", kit::kOmitEmpty));

struct QueueSubscription {
  std::string MsgVpnName;
  std::string QueueName;
  std::string SubscriptionTopic;
};
KIT_RECORD(QueueSubscription, KIT_F(MsgVpnName, "msgVpnName", kit::kOmitEmpty),
           KIT_F(QueueName, "queueName", kit::kOmitEmpty),
           KIT_F(SubscriptionTopic, "subscriptionTopic", kit::kOmitEmpty));

struct DmrCluster {
  std::string DmrClusterName;
  std::string NodeName;
  bool Enabled = false;
  bool AuthenticationBasicEnabled = false;
  std::string AuthenticationBasicPassword;
};
KIT_RECORD(DmrCluster, KIT_F(DmrClusterName, "dmrClusterName", kit::kOmitEmpty),
           KIT_F(NodeName, "nodeName", kit::kOmitEmpty),
           KIT_F(Enabled, "enabled", kit::kOmitEmpty),
           KIT_F(AuthenticationBasicEnabled, "authenticationBasicEnabled", kit::kOmitEmpty),
           KIT_F(AuthenticationBasicPassword, "authenticationBasicPassword", kit::kOmitEmpty));

struct DmrClusterLink {
  std::string DmrClusterName;
  std::string RemoteNodeName;
  std::string Span;
  std::string Initiator;
  bool Enabled = false;
};
KIT_RECORD(DmrClusterLink, KIT_F(DmrClusterName, "dmrClusterName", kit::kOmitEmpty),
           KIT_F(RemoteNodeName, "remoteNodeName", kit::kOmitEmpty),
           KIT_F(Span, "span", kit::kOmitEmpty), KIT_F(Initiator, "initiator", kit::kOmitEmpty),
           KIT_F(Enabled, "enabled", kit::kOmitEmpty));

struct DmrClusterLinkRemoteAddress {
  std::string DmrClusterName;
  std::string RemoteNodeName;
  std::string RemoteAddress;
};
KIT_RECORD(DmrClusterLinkRemoteAddress, KIT_F(DmrClusterName, "dmrClusterName", kit::kOmitEmpty),
           KIT_F(RemoteNodeName, "remoteNodeName", kit::kOmitEmpty),
           KIT_F(RemoteAddress, "remoteAddress", kit::kOmitEmpty));

struct MsgVpnBridge {
  std::string MsgVpnName;
  std::string BridgeName;
  std::string BridgeVirtualRouter;
  bool Enabled = false;
  std::string RemoteAuthenticationBasicClientUsername;
  std::string RemoteAuthenticationBasicPassword;
};
KIT_RECORD(MsgVpnBridge, KIT_F(MsgVpnName, "msgVpnName", kit::kOmitEmpty),
           KIT_F(BridgeName, "bridgeName", kit::kOmitEmpty),
           KIT_F(BridgeVirtualRouter, "bridgeVirtualRouter", kit::kOmitEmpty),
           KIT_F(Enabled, "enabled", kit::kOmitEmpty),
           KIT_F(RemoteAuthenticationBasicClientUsername,
                 "remoteAuthenticationBasicClientUsername", kit::kOmitEmpty),
           KIT_F(RemoteAuthenticationBasicPassword, "remoteAuthenticationBasicPassword",
                 kit::kOmitEmpty));

struct MsgVpnBridgeRemoteMsgVpn {
  std::string MsgVpnName;
  std::string BridgeName;
  std::string BridgeVirtualRouter;
  std::string RemoteMsgVpnName;
  std::string RemoteMsgVpnLocation;
  std::string ClientUsername;
  std::string Password;
  std::string QueueBinding;
  bool CompressedDataEnabled = false;
  bool TLSEnabled = false;
  bool Enabled = false;
};
KIT_RECORD(MsgVpnBridgeRemoteMsgVpn, KIT_F(MsgVpnName, "msgVpnName", kit::kOmitEmpty),
           KIT_F(BridgeName, "bridgeName", kit::kOmitEmpty),
           KIT_F(BridgeVirtualRouter, "bridgeVirtualRouter", kit::kOmitEmpty),
           KIT_F(RemoteMsgVpnName, "remoteMsgVpnName", kit::kOmitEmpty),
           KIT_F(RemoteMsgVpnLocation, "remoteMsgVpnLocation", kit::kOmitEmpty),
           KIT_F(ClientUsername, "clientUsername", kit::kOmitEmpty),
           KIT_F(Password, "password", kit::kOmitEmpty),
           KIT_F(QueueBinding, "queueBinding", kit::kOmitEmpty),
           KIT_F(CompressedDataEnabled, "compressedDataEnabled", kit::kOmitEmpty),
           KIT_F(TLSEnabled, "tlsEnabled", kit::kOmitEmpty),
           KIT_F(Enabled, "enabled", kit::kOmitEmpty));

// ---- Reply records --------------------------------------------------------------

struct SempError {
  std::int32_t Code = 0;
  std::string Description;
  std::string Status;
};
KIT_RECORD(SempError, KIT_F(Code, "code", kit::kOmitEmpty),
           KIT_F(Description, "description", kit::kOmitEmpty),
           KIT_F(Status, "status", kit::kOmitEmpty));

struct SempPaging {
  std::string CursorQuery;  // the cursor of the next page
  std::string NextPageURI;
};
KIT_RECORD(SempPaging, KIT_F(CursorQuery, "cursorQuery", kit::kOmitEmpty),
           KIT_F(NextPageURI, "nextPageUri", kit::kOmitEmpty));

struct SempRequest {
  std::string Method;
  std::string URI;
};
KIT_RECORD(SempRequest, KIT_F(Method, "method", kit::kOmitEmpty),
           KIT_F(URI, "uri", kit::kOmitEmpty));

struct SempMeta {
  std::int64_t Count = 0;
  std::optional<SempError> Error;    // absent on success
  std::optional<SempPaging> Paging;  // absent on the last page and on single objects
  SempRequest Request;
  std::int32_t ResponseCode = 0;
};
KIT_RECORD(SempMeta, KIT_F(Count, "count", kit::kOmitEmpty),
           KIT_F(Error, "error", kit::kOmitEmpty), KIT_F(Paging, "paging", kit::kOmitEmpty),
           KIT_F(Request, "request"), KIT_F(ResponseCode, "responseCode", kit::kOmitEmpty));

// The reply of a delete, and the body of every refusal.
struct MetaOnlyResponse {
  SempMeta Meta;
};
KIT_RECORD(MetaOnlyResponse, KIT_F(Meta, "meta"));

// One reply record per model: "data" is the object (or the list) the broker
// answers with; "links" is not read.
#define BRASK_SEMP_REPLY_(Name, DataType)                          \
  struct Name {                                                    \
    DataType Data;                                                 \
    SempMeta Meta;                                                 \
  };                                                               \
  KIT_RECORD(Name, KIT_F(Data, "data", kit::kOmitEmpty), KIT_F(Meta, "meta"))

BRASK_SEMP_REPLY_(MsgVpnResponse, MsgVpn);
BRASK_SEMP_REPLY_(MsgVpnsResponse, std::vector<MsgVpn>);
BRASK_SEMP_REPLY_(ClientProfileResponse, ClientProfile);
BRASK_SEMP_REPLY_(ClientUsernameResponse, MsgVpnClientUsername);
BRASK_SEMP_REPLY_(QueueResponse, Queue);
BRASK_SEMP_REPLY_(QueuesResponse, std::vector<Queue>);
BRASK_SEMP_REPLY_(QueueSubscriptionResponse, QueueSubscription);
BRASK_SEMP_REPLY_(QueueSubscriptionsResponse, std::vector<QueueSubscription>);
BRASK_SEMP_REPLY_(DmrClusterResponse, DmrCluster);
BRASK_SEMP_REPLY_(DmrClusterLinkResponse, DmrClusterLink);
BRASK_SEMP_REPLY_(DmrClusterLinkRemoteAddressResponse, DmrClusterLinkRemoteAddress);
BRASK_SEMP_REPLY_(MsgVpnBridgeResponse, MsgVpnBridge);
BRASK_SEMP_REPLY_(MsgVpnBridgeRemoteMsgVpnResponse, MsgVpnBridgeRemoteMsgVpn);

#undef BRASK_SEMP_REPLY_

// ---- Outcome of a call ----------------------------------------------------------

// Why a call did not succeed: a refusal by the broker or a plain failure.
//
//   auto r = client->CreateQueue(q);
//   if (!r && r.error().IsRefusal() && r.error().Code() == 10) { /* exists */ }
//   else if (!r && r.error().IsRefusal()) { ... r.error().Code(), r.error().Description() }
//   else if (!r) { log "... occurred error: %v" with r.error(); return r.error().error(); }
//
// Prints with %v (and %+v, %s) as the text of error().
class SempFailure {
 public:
  // A refusal: `status` is the HTTP status (not 200), `reply` the decoded
  // meta-only record, whose meta.error carries the code.
  static SempFailure Refusal(int status, MetaOnlyResponse reply, kit::Error error);
  // A plain failure.
  static SempFailure Plain(kit::Error error);

  // True for a refusal that carries a SEMP error code.
  bool IsRefusal() const { return refusal_; }
  // The HTTP status of a refusal; 0 for a plain failure.
  int Status() const { return status_; }
  // meta.error.code of a refusal; 0 for a plain failure.
  std::int32_t Code() const;
  // meta.error.description of a refusal; empty for a plain failure.
  std::string Description() const;
  // The meta-only record of a refusal; null for a plain failure.
  const MetaOnlyResponse* Reply() const { return refusal_ ? &reply_ : nullptr; }
  // The failure as an error value, for "occurred error: %v" and for handing
  // a plain failure on to the caller.
  const kit::Error& error() const { return error_; }

 private:
  SempFailure(bool refusal, int status, MetaOnlyResponse reply, kit::Error error)
      : refusal_(refusal), status_(status), reply_(std::move(reply)), error_(std::move(error)) {}
  bool refusal_ = false;
  int status_ = 0;
  MetaOnlyResponse reply_;
  kit::Error error_;
};

void KitFormat(kit::FormatState& st, const SempFailure& f);

template <class T>
using SempResult = std::expected<T, SempFailure>;

// ---- The client -------------------------------------------------------------------

// What GetQueues and GetTopics send besides the names: "select" and "where"
// joined with "," when not empty, "count" when given, "cursor" when given
// and not empty.
class SEMPClient {
 public:
  // Use InitSEMPClient. `scheme` empty means "https"; `base_path` gets a
  // leading "/" when it lacks one. `http` must outlive the client.
  SEMPClient(std::string host, std::string user, std::string password, std::string scheme,
             std::string base_path, kit::net::HttpClient* http,
             std::shared_ptr<monitor::Client> monitor);
  ~SEMPClient();
  SEMPClient& operator=(const SEMPClient&) = delete;

  // A client for the calls made while serving one request: the same broker
  // and settings, every call ending by `deadline` (nullopt: no limit).
  std::shared_ptr<SEMPClient> WithDeadline(
      std::optional<std::chrono::steady_clock::time_point> deadline) const;

  // "<scheme>://<host><base path>", e.g. "https://10.0.0.1:943/SEMP/v2/config".
  const std::string& BaseURL() const { return base_url_; }
  // The private monitor client built beside this one; no operation uses it.
  const std::shared_ptr<monitor::Client>& Monitor() const { return monitor_; }

  // VPN bridges.
  SempResult<MsgVpnBridgeResponse> CreateMsgVpnBridge(const MsgVpnBridge& body);
  SempResult<MsgVpnBridgeRemoteMsgVpnResponse> CreateMsgVpnBridgeRemoteMsgVpn(
      const MsgVpnBridgeRemoteMsgVpn& body);
  SempResult<MetaOnlyResponse> DeleteMsgVpnBridge(std::string_view msg_vpn_name,
                                                  std::string_view bridge_name,
                                                  std::string_view bridge_virtual_router);

  // DMR clusters and links.
  SempResult<DmrClusterResponse> CreateDMRCluster(const DmrCluster& body);
  SempResult<MetaOnlyResponse> DeleteDMRCluster(std::string_view dmr_cluster_name);
  SempResult<DmrClusterLinkResponse> CreateDMRClusterLink(const DmrClusterLink& body);
  SempResult<DmrClusterLinkResponse> UpdateDMRClusterLink(const DmrClusterLink& body);
  SempResult<MetaOnlyResponse> DeleteDMRClusterLink(std::string_view dmr_cluster_name,
                                                    std::string_view remote_node_name);
  SempResult<DmrClusterLinkRemoteAddressResponse> CreateDMRClusterRemoteAddressLink(
      const DmrClusterLinkRemoteAddress& body);

  // Queues and their subscriptions.
  SempResult<QueueResponse> CreateQueue(const Queue& body);
  SempResult<QueuesResponse> GetQueues(std::string_view msg_vpn_name,
                                       const std::vector<std::string>& select,
                                       const std::vector<std::string>& where,
                                       std::optional<std::int64_t> count,
                                       std::optional<std::string> cursor);
  SempResult<QueueSubscriptionResponse> CreateTopic(const QueueSubscription& body);
  SempResult<QueueSubscriptionsResponse> GetTopics(std::string_view msg_vpn_name,
                                                   std::string_view queue_name,
                                                   const std::vector<std::string>& select,
                                                   const std::vector<std::string>& where,
                                                   std::optional<std::int64_t> count,
                                                   std::optional<std::string> cursor);

  // Message VPNs (GetVPNs reads the first page only).
  SempResult<MsgVpnsResponse> GetVPNs();
  SempResult<MsgVpnResponse> CreateMsgVPN(const MsgVpn& body);
  SempResult<MsgVpnResponse> UpdateMsgVPN(const MsgVpn& body);
  SempResult<MetaOnlyResponse> DeleteMsgVPN(std::string_view msg_vpn_name);

  // Client usernames and profiles. DeleteVpnClientUser takes its path from
  // the record's MsgVpnName and ClientUsername.
  SempResult<ClientUsernameResponse> CreateVpnClientUser(const MsgVpnClientUsername& body);
  SempResult<MetaOnlyResponse> DeleteVpnClientUser(const MsgVpnClientUsername& user);
  SempResult<ClientUsernameResponse> UpdateVpnClientUser(const MsgVpnClientUsername& body);
  SempResult<ClientUsernameResponse> GetVpnClientUser(std::string_view msg_vpn_name,
                                                      std::string_view client_username);
  SempResult<ClientProfileResponse> UpdateVpnClientProfile(const ClientProfile& body);

 private:
  struct Call;
  template <class Reply>
  SempResult<Reply> Do(const Call& call);

  std::string host_;
  std::string user_;
  std::string password_;
  std::string base_url_;
  std::string authorization_;  // "Basic <base64 of user:password>"
  kit::net::HttpClient* http_;
  std::shared_ptr<monitor::Client> monitor_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;

  SEMPClient(const SEMPClient&) = default;  // for WithDeadline
};

// URL escapes (kit/common/text.h).
using kit::PathSegmentEscape;
using kit::QueryEscape;

// What every client is built with besides a broker's address and account:
// the HTTP client its calls go through (it must outlive the clients) and the
// configured base paths.
struct Connection {
  kit::net::HttpClient* http = nullptr;
  std::string config_path;   // solace.base_path.config
  std::string monitor_path;  // solace.base_path.private_monitor
};

// Builds a client for the broker at `host` ("host" or "host:port"), with the
// connection's base path and the given scheme (empty: "https"). Also builds
// its private monitor client; that failure is returned. Fails without an
// HTTP client.
kit::Result<std::shared_ptr<SEMPClient>> InitSEMPClient(const Connection& conn,
                                                        std::string_view host,
                                                        std::string_view user,
                                                        std::string_view password,
                                                        std::string_view scheme);

// The local broker's two clients.
struct LocalClients {
  std::shared_ptr<SEMPClient> semp;      // SEMP v2
  std::shared_ptr<rpc::RpcClient> rpc;  // SEMP v1
};

// Start-up: decrypts solace.password (a failure is logged), builds the local
// SEMP v2 client, probes the broker with GetVPNs and, when that succeeds,
// builds the SEMP v1 client. Both go through `http`, which must outlive
// them. Called once by the run command.
kit::Result<LocalClients> InitDefaultSEMPClient(const config::Solace& conf,
                                                kit::net::HttpClient* http);

}  // namespace brask::solace
