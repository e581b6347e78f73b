// Request and result records of the broker operator's management requests.
//
// Each record lists its JSON keys once (KIT_RECORD) and, where the platform
// holds requests to rules, its validation rules next to it (KIT_VALIDATE);
// the framework checks them before an operation runs. Labels in validation
// messages are the JSON keys the caller sent. Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/common/record.h"
#include "kit/validation/validation.h"

namespace orvix::tamsk {

// ---- queues and topics ----

struct CreateQueuesReq {
  // Required, so an empty name fails validation before the operation runs.
  std::string VpnName;
  // "required,min=1" refuses both an absent list and an empty one, for example "queueNames": [].
  std::vector<std::string> QueueNames;
  // "omitempty" lets an empty value pass. Otherwise the value must be "exclusive" or
  // "non-exclusive".
  std::string AccessType;
  bool EgressEnabled = false;
  bool IngressEnabled = false;
  // None of the numeric and boolean settings has a rule, so any value, including zero and
  // negatives, passes validation.
  std::int64_t MaxMsgSpoolUsage = 0;
  // Empty passes. Otherwise the value must be one of the five listed permission words.
  std::string Permission;
  std::int64_t MaxDeliveredUnackedMsgsPerFlow = 0;
  std::int64_t MaxTtl = 0;
};
KIT_RECORD(CreateQueuesReq, KIT_F(VpnName, "vpnName"), KIT_F(QueueNames, "queueNames"),
           KIT_F(AccessType, "accessType"), KIT_F(EgressEnabled, "egressEnabled"),
           KIT_F(IngressEnabled, "ingressEnabled"), KIT_F(MaxMsgSpoolUsage, "maxMsgSpoolUsage"),
           KIT_F(Permission, "permission"),
           KIT_F(MaxDeliveredUnackedMsgsPerFlow, "maxDeliveredUnackedMsgsPerFlow"),
           KIT_F(MaxTtl, "maxTtl"));
// For example, {"vpnName":"v","queueNames":["q"],"accessType":""} passes, while the same request
// with "accessType":"shared" or with "queueNames":[] is refused.
KIT_VALIDATE(CreateQueuesReq, KIT_V(VpnName, "vpnName", "required"),
             KIT_V(QueueNames, "queueNames", "required,min=1"),
             KIT_V(AccessType, "accessType", "omitempty,oneof=exclusive non-exclusive"),
             KIT_V(Permission, "permission",
                   "omitempty,oneof=no-access read-only consume modify-topic delete"));

struct CreateTopicsReq {
  // Both names are required, together with at least one entry in Topics.
  std::string VpnName;
  std::string QueueName;
  std::vector<std::string> Topics;
};
KIT_RECORD(CreateTopicsReq, KIT_F(VpnName, "vpnName"), KIT_F(QueueName, "queueName"),
           KIT_F(Topics, "topics"));
KIT_VALIDATE(CreateTopicsReq, KIT_V(VpnName, "vpnName", "required"),
             KIT_V(QueueName, "queueName", "required"),
             KIT_V(Topics, "topics", "required,min=1"));

// No KIT_VALIDATE follows, so every field, VpnName included, may arrive empty.
struct GetQueuesReq {
  std::string VpnName;
  std::int64_t Count = 0;
  std::vector<std::string> Select;
  std::vector<std::string> Where;
  std::string Cursor;
};
KIT_RECORD(GetQueuesReq, KIT_F(VpnName, "vpnName"), KIT_F(Count, "count"),
           KIT_F(Select, "select"), KIT_F(Where, "where"), KIT_F(Cursor, "cursor"));

// Like GetQueuesReq, but scoped to one queue. It also has no validation rules, so an empty
// QueueName is accepted.
struct GetTopicsReq {
  std::string VpnName;
  std::string QueueName;
  std::int64_t Count = 0;
  std::vector<std::string> Select;
  std::vector<std::string> Where;
  std::string Cursor;
};
KIT_RECORD(GetTopicsReq, KIT_F(VpnName, "vpnName"), KIT_F(QueueName, "queueName"),
           KIT_F(Count, "count"), KIT_F(Select, "select"), KIT_F(Where, "where"),
           KIT_F(Cursor, "cursor"));

// One listed queue as returned in GetQueuesRes.
struct Queue {
  std::string QueueName;
  std::string AccessType;
  bool Incoming = false;
  bool Outgoing = false;
};
KIT_RECORD(Queue, KIT_F(QueueName, "queueName"), KIT_F(AccessType, "accessType"),
           KIT_F(Incoming, "incoming"), KIT_F(Outgoing, "outgoing"));

struct GetQueuesRes {
  std::vector<Queue> Queues;  // [] when the broker listed nothing
  std::string Cursor;         // empty on the last page
};
KIT_RECORD(GetQueuesRes, KIT_F(Queues, "queues"), KIT_F(Cursor, "cursor"));

struct Topic {
  std::string SubscriptionTopic;
};
KIT_RECORD(Topic, KIT_F(SubscriptionTopic, "subscriptionTopic"));

// Same page shape as GetQueuesRes: a list plus the cursor text.
struct GetTopicsRes {
  std::vector<Topic> Topics;
  std::string Cursor;
};
KIT_RECORD(GetTopicsRes, KIT_F(Topics, "topics"), KIT_F(Cursor, "cursor"));

// ---- message VPNs, client users, management credential ----

struct VPN {
  // The element of CreateMsgVpnsReq. It has the same members and JSON keys as UpdateMsgVPNReq but
  // no validation of its own.
  bool DmrEnabled = false;
  std::string MsgVpnName;
  std::int64_t MaxMsgSpoolUsage = 0;
  bool Enable = false;
};
KIT_RECORD(VPN, KIT_F(DmrEnabled, "dmrEnabled"), KIT_F(MsgVpnName, "msgVpnName"),
           KIT_F(MaxMsgSpoolUsage, "maxMsgSpoolUsage"), KIT_F(Enable, "enable"));

// No rules, so an empty or absent "vpns" list passes validation.
struct CreateMsgVpnsReq {
  std::vector<VPN> Vpns;
};
KIT_RECORD(CreateMsgVpnsReq, KIT_F(Vpns, "vpns"));

// Same fields and keys as VPN. No rules are attached, so even MsgVpnName may be empty.
struct UpdateMsgVPNReq {
  bool DmrEnabled = false;
  std::string MsgVpnName;
  std::int64_t MaxMsgSpoolUsage = 0;
  bool Enable = false;
};
KIT_RECORD(UpdateMsgVPNReq, KIT_F(DmrEnabled, "dmrEnabled"), KIT_F(MsgVpnName, "msgVpnName"),
           KIT_F(MaxMsgSpoolUsage, "maxMsgSpoolUsage"), KIT_F(Enable, "enable"));

// Emits KIT_RECORD for type T with five members. It only compiles for a type whose body is
// ORVIX_VPN_CLIENT_USER_BODY, since it names exactly those members.
#define ORVIX_VPN_CLIENT_USER_FIELDS(T)                                                 \
  KIT_RECORD(T, KIT_F(AclProfileName, "aclProfileName"),                               \
             KIT_F(ClientProfileName, "clientProfileName"),                            \
             KIT_F(ClientUsername, "clientUsername"), KIT_F(MsgVpnName, "msgVpnName"), \
             KIT_F(Password, "password"))

// The shared member list of the four client-user records. Both helper macros are undefined after
// use, so they do not reach files that include this header.
#define ORVIX_VPN_CLIENT_USER_BODY \
  std::string AclProfileName;      \
  std::string ClientProfileName;   \
  std::string ClientUsername;      \
  std::string MsgVpnName;          \
  std::string Password;

// VpnClientUser and the create and update requests share layout, keys and rules: username, VPN
// name and password are required, while the two profile names may be empty.
struct VpnClientUser {
  ORVIX_VPN_CLIENT_USER_BODY
};
ORVIX_VPN_CLIENT_USER_FIELDS(VpnClientUser);
KIT_VALIDATE(VpnClientUser, KIT_V(ClientUsername, "clientUsername", "required"),
             KIT_V(MsgVpnName, "msgVpnName", "required"), KIT_V(Password, "password", "required"));

struct CreateVpnClientUserReq {
  ORVIX_VPN_CLIENT_USER_BODY
};
ORVIX_VPN_CLIENT_USER_FIELDS(CreateVpnClientUserReq);
KIT_VALIDATE(CreateVpnClientUserReq, KIT_V(ClientUsername, "clientUsername", "required"),
             KIT_V(MsgVpnName, "msgVpnName", "required"), KIT_V(Password, "password", "required"));

struct UpdateVpnClientUserReq {
  ORVIX_VPN_CLIENT_USER_BODY
};
ORVIX_VPN_CLIENT_USER_FIELDS(UpdateVpnClientUserReq);
KIT_VALIDATE(UpdateVpnClientUserReq, KIT_V(ClientUsername, "clientUsername", "required"),
             KIT_V(MsgVpnName, "msgVpnName", "required"), KIT_V(Password, "password", "required"));

// Shares the layout but has no rules, so any field may be empty.
struct GetVpnClientUserRes {
  ORVIX_VPN_CLIENT_USER_BODY
};
ORVIX_VPN_CLIENT_USER_FIELDS(GetVpnClientUserRes);

#undef ORVIX_VPN_CLIENT_USER_FIELDS
#undef ORVIX_VPN_CLIENT_USER_BODY

// Its key is "clientUserName", with a capital N, unlike "clientUsername" in the client-user
// records. A caller must use this spelling here.
struct GetVpnClientUserReq {
  std::string VpnName;
  std::string ClientUserName;
};
KIT_RECORD(GetVpnClientUserReq, KIT_F(VpnName, "vpnName"), KIT_F(ClientUserName, "clientUserName"));
KIT_VALIDATE(GetVpnClientUserReq, KIT_V(VpnName, "vpnName", "required"),
             KIT_V(ClientUserName, "clientUserName", "required"));

// All three fields are required, both when sent alone and when nested in CreateMsgVpnBridgeReq.
struct ManagementCredential {
  std::string Endpoint;
  std::string Username;
  std::string Password;
};
KIT_RECORD(ManagementCredential, KIT_F(Endpoint, "endpoint"), KIT_F(Username, "username"),
           KIT_F(Password, "password"));
KIT_VALIDATE(ManagementCredential, KIT_V(Endpoint, "endpoint", "required"),
             KIT_V(Username, "username", "required"), KIT_V(Password, "password", "required"));

// Same members and keys as ManagementCredential, without rules.
struct GetMangementCredentialRes {
  std::string Endpoint;
  std::string Username;
  std::string Password;
};
KIT_RECORD(GetMangementCredentialRes, KIT_F(Endpoint, "endpoint"), KIT_F(Username, "username"),
           KIT_F(Password, "password"));

// ---- DMR clusters ----

struct CreateDMRClusterReq {
  std::string DmrClusterName;
  // No rule covers the password, so an empty one passes.
  std::string Password;
};
KIT_RECORD(CreateDMRClusterReq, KIT_F(DmrClusterName, "dmrClusterName"),
           KIT_F(Password, "password"));
KIT_VALIDATE(CreateDMRClusterReq, KIT_V(DmrClusterName, "dmrClusterName", "required"));

struct DMRClusterLink {
  std::string RemoteNodeName;
  // Required, so an empty address list fails.
  std::vector<std::string> RemoteAddresses;
  // Span may be empty, "internal" or "external". Initiator may be empty, "lexical", "local" or
  // "remote".
  std::string Span;
  std::string Initiator;
};
KIT_RECORD(DMRClusterLink, KIT_F(RemoteNodeName, "remoteNodeName"),
           KIT_F(RemoteAddresses, "remoteAddresses"), KIT_F(Span, "span"),
           KIT_F(Initiator, "initiator"));
KIT_VALIDATE(DMRClusterLink, KIT_V(RemoteNodeName, "remoteNodeName", "required"),
             KIT_V(RemoteAddresses, "remoteAddresses", "required"),
             KIT_V(Span, "span", "omitempty,oneof=internal external"),
             KIT_V(Initiator, "initiator", "omitempty,oneof=lexical local remote"));

struct CreateDMRClusterLinkReq {
  std::string DmrClusterName;
  std::vector<DMRClusterLink> DmrClusterLinks;
};
KIT_RECORD(CreateDMRClusterLinkReq, KIT_F(DmrClusterName, "dmrClusterName"),
           KIT_F(DmrClusterLinks, "dmrClusterLinks"));
// "dive" extends the check to each link, so DMRClusterLink's own rules apply to every element of
// the list.
KIT_VALIDATE(CreateDMRClusterLinkReq, KIT_V(DmrClusterName, "dmrClusterName", "required"),
             KIT_V(DmrClusterLinks, "dmrClusterLinks", "required,min=1,dive"));

// Uses the key "clusterName", not the "dmrClusterName" key of the create requests.
struct DeleteDmrClusterReq {
  std::string ClusterName;
};
KIT_RECORD(DeleteDmrClusterReq, KIT_F(ClusterName, "clusterName"));
KIT_VALIDATE(DeleteDmrClusterReq, KIT_V(ClusterName, "clusterName", "required"));

// Both the cluster and the remote node must be named.
struct DeleteDmrClusterLinkReq {
  std::string ClusterName;
  std::string RemoteNodeName;
};
KIT_RECORD(DeleteDmrClusterLinkReq, KIT_F(ClusterName, "clusterName"),
           KIT_F(RemoteNodeName, "remoteNodeName"));
KIT_VALIDATE(DeleteDmrClusterLinkReq, KIT_V(ClusterName, "clusterName", "required"),
             KIT_V(RemoteNodeName, "remoteNodeName", "required"));

// ---- VPN bridges, remote VPNs, reachability ----

struct Client {
  std::string Username;
  std::string Password;
};
KIT_RECORD(Client, KIT_F(Username, "username"), KIT_F(Password, "password"));
KIT_VALIDATE(Client, KIT_V(Username, "username", "required"),
             KIT_V(Password, "password", "required"));

struct CreateMsgVpnBridgeReq {
  std::string BridgeName;
  std::string BridgeType;
  std::string MsgVpnName;
  // Its own KIT_VALIDATE rules also require endpoint, username and password inside it.
  ManagementCredential RemoteManagementCredential;
  std::string RemoteMsgVpnName;
  Client LocalClient;
  Client RemoteClient;
  std::vector<std::string> LocalAddresses;
  std::vector<std::string> RemoteAddresses;
  // Guaranteed, Compressed, TlsEnabled and BridgeQueueName carry no rules and may be left at their
  // defaults.
  bool Guaranteed = false;
  bool Compressed = false;
  bool TlsEnabled = false;
  std::string BridgeQueueName;
};
KIT_RECORD(CreateMsgVpnBridgeReq, KIT_F(BridgeName, "bridgeName"),
           KIT_F(BridgeType, "bridgeType"), KIT_F(MsgVpnName, "msgVpnName"),
           KIT_F(RemoteManagementCredential, "remoteManagementCredential"),
           KIT_F(RemoteMsgVpnName, "remoteMsgVpnName"), KIT_F(LocalClient, "localClient"),
           KIT_F(RemoteClient, "remoteClient"), KIT_F(LocalAddresses, "localAddresses"),
           KIT_F(RemoteAddresses, "remoteAddresses"), KIT_F(Guaranteed, "guaranteed"),
           KIT_F(Compressed, "compressed"), KIT_F(TlsEnabled, "tlsEnabled"),
           KIT_F(BridgeQueueName, "bridgeQueueName"));
// Unlike the other enumerations in this header, BridgeType's rule has no "omitempty", so empty is
// not listed among its allowed values.
KIT_VALIDATE(CreateMsgVpnBridgeReq, KIT_V(BridgeName, "bridgeName", "required"),
             KIT_V(BridgeType, "bridgeType", "oneof=remote local"),
             KIT_V(MsgVpnName, "msgVpnName", "required"),
             KIT_V(RemoteManagementCredential, "remoteManagementCredential", "required"),
             KIT_V(RemoteMsgVpnName, "remoteMsgVpnName", "required"),
             KIT_V(LocalClient, "localClient", "required"),
             KIT_V(RemoteClient, "remoteClient", "required"),
             KIT_V(LocalAddresses, "localAddresses", "required"),
             KIT_V(RemoteAddresses, "remoteAddresses", "required"));

struct DeleteMsgVpnBridgeReq {
  std::string BridgeName;
  std::string MsgVpnName;
};
KIT_RECORD(DeleteMsgVpnBridgeReq, KIT_F(BridgeName, "bridgeName"), KIT_F(MsgVpnName, "msgVpnName"));
KIT_VALIDATE(DeleteMsgVpnBridgeReq, KIT_V(BridgeName, "bridgeName", "required"),
             KIT_V(MsgVpnName, "msgVpnName", "required"));

// Same keys and rules as ManagementCredential, as a separate type.
struct FetchRemoteVpnsReq {
  std::string Endpoint;
  std::string Username;
  std::string Password;
};
KIT_RECORD(FetchRemoteVpnsReq, KIT_F(Endpoint, "endpoint"), KIT_F(Username, "username"),
           KIT_F(Password, "password"));
KIT_VALIDATE(FetchRemoteVpnsReq, KIT_V(Endpoint, "endpoint", "required"),
             KIT_V(Username, "username", "required"), KIT_V(Password, "password", "required"));

struct FetchRemoteVpnsRes {
  std::vector<std::string> Vpns;
};
KIT_RECORD(FetchRemoteVpnsRes, KIT_F(Vpns, "vpns"));

// No rules, so an empty host list passes validation.
struct CheckNetworkConnectivityReq {
  std::vector<std::string> Hosts;
  bool Compressed = false;
};
KIT_RECORD(CheckNetworkConnectivityReq, KIT_F(Hosts, "hosts"), KIT_F(Compressed, "compressed"));

}  // namespace orvix::tamsk
