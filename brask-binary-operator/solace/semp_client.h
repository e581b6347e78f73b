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
// client was made for one request with WithDeadline, and a reply body of at
// most kMaxReplyBytes (kMaxRemoteReplyBytes for a broker that the caller
// names, see WithMaxReplyBytes). Its outcome is one of
// three kinds:
//   - success: the broker answered 200 and the reply decoded into the
//     operation's reply record (a body that holds no record, empty or JSON
//     null, is a plain failure);
//   - refusal: the broker answered another status and its meta-only reply
//     carries an error code (SempFailure::IsRefusal(), Code(), Description());
//   - plain failure: no connection, a reply that cannot be decoded, a refusal
//     without an error code, or any other transport fault (IsRefusal() false;
//     error() holds the cause). A call that the deadline ended carries the
//     framework's time-out error (code SY99999998) around the cause.
// A failure's outcome() tells whether the broker may have carried the call
// out: not known after a time-out or a connection closed or reset without an
// answer; done when it answered 200 with a reply that does not decode.
//
// The request and reply records are in dto/semp.h; the failure kinds in
// semp_failure.h; the start-up's local clients in local_clients.h.
//
// Thread-safety: a SEMPClient holds only constant settings after it is built;
// every operation may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brask-binary-operator/dto/semp.h"
#include "brask-binary-operator/solace/semp_failure.h"
#include "kit/common/result.h"

namespace kit::net {
class HttpClient;
}  // namespace kit::net

namespace brask::monitor {
class Client;
}  // namespace brask::monitor

namespace brask::solace {

// The most bytes of a reply body a call takes in: a broker, this one or
// another, that answers more fails the call (a plain failure).
inline constexpr std::size_t kMaxReplyBytes = std::size_t{4} << 20;
// The same for calls to a remote broker, whose address the request names: a
// page of many small records costs far more memory decoded than as text.
inline constexpr std::size_t kMaxRemoteReplyBytes = std::size_t{1} << 20;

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

  // The same client taking in at most `bytes` of each reply body (a longer
  // one fails the call); later WithDeadline copies keep it.
  std::shared_ptr<SEMPClient> WithMaxReplyBytes(std::size_t bytes) const;

  // "<scheme>://<host><base path>", e.g. "https://10.0.0.1:943/SEMP/v2/config".
  const std::string& BaseURL() const { return base_url_; }
  // The private monitor client built beside this one; no operation uses it.
  const std::shared_ptr<monitor::Client>& Monitor() const { return monitor_; }

  // VPN bridges.
  SempResult<dto::MsgVpnBridgeResponse> CreateMsgVpnBridge(const dto::MsgVpnBridge& body);
  SempResult<dto::MsgVpnBridgeRemoteMsgVpnResponse> CreateMsgVpnBridgeRemoteMsgVpn(
      const dto::MsgVpnBridgeRemoteMsgVpn& body);
  SempResult<dto::MetaOnlyResponse> DeleteMsgVpnBridge(std::string_view msg_vpn_name,
                                                       std::string_view bridge_name,
                                                       std::string_view bridge_virtual_router);

  // DMR clusters and links.
  SempResult<dto::DmrClusterResponse> CreateDMRCluster(const dto::DmrCluster& body);
  SempResult<dto::MetaOnlyResponse> DeleteDMRCluster(std::string_view dmr_cluster_name);
  SempResult<dto::DmrClusterLinkResponse> CreateDMRClusterLink(const dto::DmrClusterLink& body);
  SempResult<dto::DmrClusterLinkResponse> UpdateDMRClusterLink(const dto::DmrClusterLink& body);
  SempResult<dto::MetaOnlyResponse> DeleteDMRClusterLink(std::string_view dmr_cluster_name,
                                                         std::string_view remote_node_name);
  SempResult<dto::DmrClusterLinkRemoteAddressResponse> CreateDMRClusterRemoteAddressLink(
      const dto::DmrClusterLinkRemoteAddress& body);

  // Queues and their subscriptions.
  SempResult<dto::QueueResponse> CreateQueue(const dto::Queue& body);
  SempResult<dto::QueuesResponse> GetQueues(std::string_view msg_vpn_name,
                                            const std::vector<std::string>& select,
                                            const std::vector<std::string>& where,
                                            std::optional<std::int64_t> count,
                                            std::optional<std::string> cursor);
  SempResult<dto::QueueSubscriptionResponse> CreateTopic(const dto::QueueSubscription& body);
  SempResult<dto::QueueSubscriptionsResponse> GetTopics(std::string_view msg_vpn_name,
                                                        std::string_view queue_name,
                                                        const std::vector<std::string>& select,
                                                        const std::vector<std::string>& where,
                                                        std::optional<std::int64_t> count,
                                                        std::optional<std::string> cursor);

  // One page of the message VPNs: the first, or the one `cursor` (a
  // "cursorQuery" of the previous page, sent as the "cursor" parameter)
  // names.
  SempResult<dto::MsgVpnsResponse> GetVPNs(std::optional<std::string> cursor = std::nullopt);
  SempResult<dto::MsgVpnResponse> CreateMsgVPN(const dto::MsgVpn& body);
  SempResult<dto::MsgVpnResponse> UpdateMsgVPN(const dto::MsgVpn& body);
  SempResult<dto::MetaOnlyResponse> DeleteMsgVPN(std::string_view msg_vpn_name);

  // Client usernames and profiles. DeleteVpnClientUser takes its path from
  // the record's MsgVpnName and ClientUsername.
  SempResult<dto::ClientUsernameResponse> CreateVpnClientUser(
      const dto::MsgVpnClientUsername& body);
  SempResult<dto::MetaOnlyResponse> DeleteVpnClientUser(const dto::MsgVpnClientUsername& user);
  SempResult<dto::ClientUsernameResponse> UpdateVpnClientUser(
      const dto::MsgVpnClientUsername& body);
  SempResult<dto::ClientUsernameResponse> GetVpnClientUser(std::string_view msg_vpn_name,
                                                           std::string_view client_username);
  SempResult<dto::ClientProfileResponse> UpdateVpnClientProfile(const dto::ClientProfile& body);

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
  std::size_t max_reply_bytes_ = kMaxReplyBytes;

  SEMPClient(const SEMPClient&) = default;  // for WithDeadline and WithMaxReplyBytes
};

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

}  // namespace brask::solace
