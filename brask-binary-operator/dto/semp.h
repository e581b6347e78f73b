// The records of the broker's SEMP v2 management API: the bodies of
// requests and the "data" of replies (the model records), and the replies
// with their "meta" part.
//
// A model record writes a field to JSON only when it holds a value other
// than false, 0 or empty text, so a body carries exactly the fields a caller
// set. Plain values; no state, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/common/record.h"

namespace brask::dto {

// Request bodies and the "data" of replies.

struct MsgVpn {
  // With kOmitEmpty an empty name leaves the key out of the body, as every field below does at its
  // default.
  std::string MsgVpnName;
  // On the wire true is "dmrEnabled": true and false is no key at all; no bool field of these
  // model records can send an explicit false.
  bool DmrEnabled = false;
  // 0 writes nothing, so a zero limit cannot be sent; any other value, negative included, is
  // written.
  std::int64_t MaxMsgSpoolUsage = 0;
  std::string AuthenticationBasicType;
  bool Enabled = false;
};
// Each KIT_F ties a member to its JSON key; the key text, not the member's spelling, is what
// appears in JSON, e.g. MaxMsgSpoolUsage becomes "maxMsgSpoolUsage".
KIT_RECORD(MsgVpn, KIT_F(MsgVpnName, "msgVpnName", kit::kOmitEmpty),
           KIT_F(DmrEnabled, "dmrEnabled", kit::kOmitEmpty),
           KIT_F(MaxMsgSpoolUsage, "maxMsgSpoolUsage", kit::kOmitEmpty),
           KIT_F(AuthenticationBasicType, "authenticationBasicType", kit::kOmitEmpty),
           KIT_F(Enabled, "enabled", kit::kOmitEmpty));

// Keyed by MsgVpnName and ClientProfileName; all six flags default to false and so reach a body
// only when a caller sets them true.
struct ClientProfile {
  std::string MsgVpnName;
  std::string ClientProfileName;
  bool AllowBridgeConnectionsEnabled = false;
  bool AllowGuaranteedEndpointCreateEnabled = false;
  bool AllowGuaranteedMsgReceiveEnabled = false;
  bool AllowGuaranteedMsgSendEnabled = false;
  bool CompressionEnabled = false;
  // The member spells TLS in capitals while its key is "tlsAllowDowngradeToPlainTextEnabled"; only
  // the key matters in JSON.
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

// The ACL and client profile are referred to by name as plain text; Password is written only when
// set, so a body without one has no "password" key.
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

// Both int64 limits and MaxTTL are likewise left out at 0; MaxTTL maps to the key "maxTtl" and
// RespectTTLEnabled to "respectTtlEnabled".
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
           KIT_F(MaxDeliveredUnackedMsgsPerFlow, "maxDeliveredUnackedMsgsPerFlow", kit::kOmitEmpty),
           KIT_F(MaxTTL, "maxTtl", kit::kOmitEmpty),
           KIT_F(RespectTTLEnabled, "respectTtlEnabled", kit::kOmitEmpty));

// Three text keys; a subscription with any of them empty is written without that key.
struct QueueSubscription {
  std::string MsgVpnName;
  std::string QueueName;
  std::string SubscriptionTopic;
};
KIT_RECORD(QueueSubscription, KIT_F(MsgVpnName, "msgVpnName", kit::kOmitEmpty),
           KIT_F(QueueName, "queueName", kit::kOmitEmpty),
           KIT_F(SubscriptionTopic, "subscriptionTopic", kit::kOmitEmpty));

// AuthenticationBasicPassword goes into the body as plain text whenever it is set.
struct DmrCluster {
  std::string DmrClusterName;
  std::string NodeName;
  bool Enabled = false;
  bool AuthenticationBasicEnabled = false;
  std::string AuthenticationBasicPassword;
};
KIT_RECORD(DmrCluster, KIT_F(DmrClusterName, "dmrClusterName", kit::kOmitEmpty),
           KIT_F(NodeName, "nodeName", kit::kOmitEmpty), KIT_F(Enabled, "enabled", kit::kOmitEmpty),
           KIT_F(AuthenticationBasicEnabled, "authenticationBasicEnabled", kit::kOmitEmpty),
           KIT_F(AuthenticationBasicPassword, "authenticationBasicPassword", kit::kOmitEmpty));

// Span and Initiator are free text; the record does not restrict their values.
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

// BridgeVirtualRouter is text, sent only when non-empty like every other field here.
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
           KIT_F(RemoteAuthenticationBasicClientUsername, "remoteAuthenticationBasicClientUsername",
                 kit::kOmitEmpty),
           KIT_F(RemoteAuthenticationBasicPassword, "remoteAuthenticationBasicPassword",
                 kit::kOmitEmpty));

// The widest record; its three flags are written only when true, and Password only when non-empty.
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

// Replies.

struct SempError {
  std::int32_t Code = 0;
  std::string Description;
  std::string Status;
};
KIT_RECORD(SempError, KIT_F(Code, "code", kit::kOmitEmpty),
           KIT_F(Description, "description", kit::kOmitEmpty),
           KIT_F(Status, "status", kit::kOmitEmpty));

// The paging part of a list reply's meta; both fields are text and omitted when empty.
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
// Request has no kOmitEmpty, so "request" is always written, even with empty method and uri; the
// other four fields drop out at 0 or when absent.
KIT_RECORD(SempMeta, KIT_F(Count, "count", kit::kOmitEmpty), KIT_F(Error, "error", kit::kOmitEmpty),
           KIT_F(Paging, "paging", kit::kOmitEmpty), KIT_F(Request, "request"),
           KIT_F(ResponseCode, "responseCode", kit::kOmitEmpty));

// The reply of a delete, and the body of every refusal.
struct MetaOnlyResponse {
  // Meta carries no kOmitEmpty, so the object always holds a "meta" key.
  SempMeta Meta;
};
KIT_RECORD(MetaOnlyResponse, KIT_F(Meta, "meta"));

// One reply record per model: "data" is the object (or the list) the broker
// answers with; "links" is not read.
#define BRASK_SEMP_REPLY_(Name, DataType) \
  struct Name {                           \
    DataType Data;                        \
    SempMeta Meta;                        \
  };                                      \
  KIT_RECORD(Name, KIT_F(Data, "data", kit::kOmitEmpty), KIT_F(Meta, "meta"))

// Every reply: Data is omitted when empty, Meta always written; the plural names hold lists, e.g.
// MsgVpnsResponse's Data is std::vector<MsgVpn>.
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
// The last use of the macro; it is undefined right after, so it does not reach files that include
// this header.
BRASK_SEMP_REPLY_(MsgVpnBridgeRemoteMsgVpnResponse, MsgVpnBridgeRemoteMsgVpn);

#undef BRASK_SEMP_REPLY_

}  // namespace brask::dto
