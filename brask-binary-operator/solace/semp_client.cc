/*
 * Turns each broker operation into one SEMP HTTP exchange. Every public method fills a Call
 * (method, path template with its names in order, an encoded query, a JSON body) and hands it to
 * the Do template. Do builds the URL from base_url_, adds Accept, Content-Type and the Basic
 * Authorization header, sends through the shared HTTP client under the optional deadline and reply
 * cap, and sorts the answer into a decoded reply, a refusal or a plain failure with an outcome.
 * The constructor fixes base_url_ and authorization_ once. WithDeadline and WithMaxReplyBytes copy
 * the client and change one setting, so the settings a call reads never change after construction.
 */
#include "brask-binary-operator/solace/semp_client.h"

#include <exception>
#include <utility>

#include "brask-binary-operator/solace/monitor.h"
#include "kit/common/base64.h"
#include "kit/common/json_value.h"
#include "kit/common/text.h"
#include "kit/net/http_client.h"

namespace brask::solace {

using namespace brask::dto;  // NOLINT: the records are the client's vocabulary

namespace {

// "Post", "Get", ...: the method as the transport failure text names it.
std::string MethodWord(std::string_view method) {
  // Every character after the first is lowered and the first is kept, so "POST" gives "Post" and
  // "DELETE" gives "Delete", the spelling the transport failure text starts with.
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

// Whether a body holds nothing but white space.
bool Blank(std::string_view s) {
  // Also true for an empty body, since find_first_not_of then finds nothing.
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The body without a leading byte order mark (the decoder skips one) and
// the white space around it.
std::string_view Trimmed(std::string_view s) {
  // The mark is removed before trimming, so a marked "null" still reduces to "null" below.
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  const std::size_t first = s.find_first_not_of(" \t\r\n");
  // A body of white space only gives an empty view, which Do treats like a missing record.
  if (first == std::string_view::npos) return {};
  // The length runs from the first to the last non-space inclusive: " null\n" has first 1 and last
  // 4, giving substr(1, 4) == "null".
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// ---- SEMPClient -----------------------------------------------------------------

struct SEMPClient::Call {
  // The upper-case HTTP verb, sent as given; only the transport failure text lowers it after the
  // first letter.
  std::string_view method;
  std::string_view path;  // with "{name}" placeholders, filled in order from params
  // Views into the caller's strings; they need only live until Do returns, and each operation
  // builds its Call and calls Do within one expression.
  std::vector<std::string_view> params;
  std::string query;                // already form-encoded; empty for none
  std::optional<std::string> body;  // JSON text
};

namespace {

// Copies the template character by character and replaces each "{...}" with the next parameter,
// escaped as one path segment; the name inside the braces is ignored and only order counts.
// Example: "/msgVpns/{msgVpnName}/bridges/{bridgeName},{bridgeVirtualRouter}" with
// {"v","a/b","auto"} gives "/msgVpns/v/bridges/a%2Fb,auto", with the literal comma kept.
std::string FillPath(std::string_view tmpl, const std::vector<std::string_view>& params) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{') {
      std::size_t end = tmpl.find('}', i);
      // A placeholder with no parameter left becomes empty, while next still advances.
      if (next < params.size()) out += kit::PathSegmentEscape(params[next]);
      ++next;
      // Jumps to the closing brace; the loop's ++i then resumes after it.
      i = end;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

// The query of GetQueues and GetTopics, keys in ascending order.
std::string ListQuery(const std::vector<std::string>& select, const std::vector<std::string>& where,
                      const std::optional<std::int64_t>& count,
                      const std::optional<std::string>& cursor) {
  // Joins with a bare comma, which QueryEscape in add then turns into "%2C".
  auto join = [](const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      out += items[i];
    }
    return out;
  };
  std::string q;
  // Each value is query-escaped exactly once and the key is written as is, so a cursor that
  // already holds escapes gets them escaped again: "a b%2Fc" goes out as "a+b%252Fc".
  auto add = [&](std::string_view key, std::string_view value) {
    if (!q.empty()) q += '&';
    q += key;
    q += '=';
    q += kit::QueryEscape(value);
  };
  // The order count, cursor, select, where keeps the keys ascending. For example, count 10, cursor
  // "abc" and select {"queueName","accessType"} give
  // "count=10&cursor=abc&select=queueName%2CaccessType".
  if (count) add("count", std::to_string(*count));
  // An empty cursor counts as none, so the first page is asked for.
  if (cursor && !cursor->empty()) add("cursor", *cursor);
  if (!select.empty()) add("select", join(select));
  if (!where.empty()) add("where", join(where));
  return q;
}

template <class T>
std::optional<std::string> JsonBody(const T& model) {
  // The expected bodies in the tests leave out fields that are empty, false or zero, so only the
  // fields a record sets go on the wire.
  auto text = kit::json::Marshal(model);
  // A record that does not marshal yields nullopt, which Do treats as a call without a body.
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Whether a refusal's body names a SEMP error code.
bool HasErrorCode(const kit::json::Value& v) {
  // Walks meta.error.code, and any missing level or wrong type means no code. Only an integer code
  // counts, so {"meta":{"error":{"description":"x"}}} is not a refusal.
  if (!v.is_object()) return false;
  auto meta = v.find("meta");
  if (meta == v.end() || !meta->is_object()) return false;
  auto err = meta->find("error");
  if (err == meta->end() || !err->is_object()) return false;
  auto code = err->find("code");
  return code != err->end() && code->is_number_integer();
}

}  // namespace

SEMPClient::SEMPClient(std::string host, std::string user, std::string password,
                       std::string scheme, std::string base_path, kit::net::HttpClient* http,
                       std::shared_ptr<monitor::Client> monitor)
    : host_(std::move(host)),
      user_(std::move(user)),
      password_(std::move(password)),
      http_(http),
      monitor_(std::move(monitor)) {
  // The default is applied here rather than in InitSEMPClient, so a client built directly also
  // speaks https when given no scheme.
  if (scheme.empty()) scheme = "https";
  // After this step base_path starts with "/": "SEMP/v2/config" becomes "/SEMP/v2/config".
  if (base_path.empty() || base_path.front() != '/') base_path.insert(0, "/");
  // Operation paths begin with "/": one slash joins them to the base path.
  while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  base_url_ = scheme + "://" + host_ + base_path;
  // Computed once, so every call sends the same header and user_ and password_ are not read again
  // by any call.
  authorization_ = "Basic " + kit::Base64Encode(user_ + ":" + password_);
}

SEMPClient::~SEMPClient() = default;

std::shared_ptr<SEMPClient> SEMPClient::WithDeadline(
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  // The copy constructor is private, so make_shared cannot reach it and the object is built with
  // new inside a member. The copy shares http_ and the monitor client and keeps max_reply_bytes_;
  // only deadline_ differs.
  std::shared_ptr<SEMPClient> bound(new SEMPClient(*this));
  bound->deadline_ = deadline;
  return bound;
}

std::shared_ptr<SEMPClient> SEMPClient::WithMaxReplyBytes(std::size_t bytes) const {
  // Built the same way as in WithDeadline; the copy keeps deadline_, so the two settings can be
  // applied in either order.
  std::shared_ptr<SEMPClient> capped(new SEMPClient(*this));
  capped->max_reply_bytes_ = bytes;
  return capped;
}

template <class Reply>
SempResult<Reply> SEMPClient::Do(const Call& call) {
  kit::net::HttpClient::Request req;
  req.method = std::string(call.method);
  // base_url_ has no trailing slash and every path template starts with one, so exactly one slash
  // joins them.
  req.url = base_url_ + FillPath(call.path, call.params);
  if (!call.query.empty()) {
    req.url += '?';
    req.url += call.query;
  }
  req.headers.Add("Accept", "application/json");
  if (call.body) {
    req.headers.Add("Content-Type", "application/json");
    req.body = *call.body;
  }
  // Added on every call, GETs and DELETEs included.
  req.headers.Add("Authorization", authorization_);
  // The cap is handed to the transport; a reply over it comes back as a transport error and so as
  // a plain failure.
  req.max_reply_bytes = max_reply_bytes_;

  // Blocks until a reply, a transport error or deadline_; with no deadline there is no limit of
  // this client's own.
  auto resp = http_->DoUntil(req, deadline_);
  if (!resp) {
    using Kind = kit::net::TransportErrorKind;
    const Kind kind = resp.error().kind;
    kit::Error cause =
        kit::PlainErrorf("%s %q: %s", MethodWord(call.method), req.url, resp.error().text);
    // Without an answer, a call that may have reached the broker may also
    // have been carried out.
    const SempFailure::Outcome outcome =
        kind == Kind::kTimeout || kind == Kind::kClosedBeforeReply || kind == Kind::kReset ||
                kind == Kind::kAborted
            ? SempFailure::Outcome::kUnknown
            : SempFailure::Outcome::kNotDone;
    // Only a client made by WithDeadline wraps a time-out in kit::code::kTimeout. A time-out
    // without a deadline stays an unwrapped error, with the same unknown outcome.
    if (deadline_ && kind == Kind::kTimeout) {
      // The request being served ran out of its time budget.
      return std::unexpected(SempFailure::Plain(kit::Wrap(kit::code::kTimeout, cause), outcome));
    }
    return std::unexpected(SempFailure::Plain(std::move(cause), outcome));
  }
  // "[POST /msgVpns/{msgVpnName}/queues][400] ..."
  auto failure = [&](std::string_view what) {
    // Uses the path template, not the filled path, so the names the caller passed never appear in
    // the text. A 401 to GetVPNs reads "[GET /msgVpns][401] ...".
    return kit::PlainErrorf("[%s %s][%d] %s", call.method, call.path, resp->status, what);
  };

  if (resp->status == 200) {
    // Every reply of the API is a record: a body without one (empty, or
    // JSON null, which the decoder takes as "nothing to read") does not
    // decode, and says nothing of what the broker did.
    // The broker carried the call out all the same.
    constexpr auto kDone = SempFailure::Outcome::kDone;
    // Trimmed before comparing, so " null\n" and a "null" behind a byte order mark are caught here
    // instead of decoding into an empty record.
    if (const std::string_view record = Trimmed(resp->body); record.empty() || record == "null") {
      return std::unexpected(
          SempFailure::Plain(failure("decode reply: the body holds no record"), kDone));
    }
    // Default-constructed, then filled by Unmarshal; keys the record does not map, such as the
    // test's "unknownKey", do not fail the decode.
    Reply reply;
    // A body of the wrong shape or one cut short fails here, still with outcome done, because the
    // broker answered 200.
    if (auto r = kit::json::Unmarshal(resp->body, reply); !r) {
      return std::unexpected(
          SempFailure::Plain(failure(kit::Sprintf("decode reply: %v", r.error())), kDone));
    }
    return reply;
  }

  MetaOnlyResponse meta;
  // Any status other than 200, other 2xx included, takes this path. A blank body is parsed as
  // "{}", so it decodes to an empty meta and ends as a plain failure rather than a parse error.
  auto parsed = kit::json::Parse(Blank(resp->body) ? std::string_view("{}") : resp->body);
  if (!parsed) {
    // No outcome is passed here, unlike in the 200 branch.
    return std::unexpected(
        SempFailure::Plain(failure(kit::Sprintf("decode reply: %v", parsed.error()))));
  }
  if (auto r = kit::json::FromValue(*parsed, meta); !r) {
    return std::unexpected(
        SempFailure::Plain(failure(kit::Sprintf("decode reply: %v", r.error()))));
  }
  // The whole decoded meta is printed into the error text with %+v.
  kit::Error err = failure(kit::Sprintf("%+v", meta));
  // The presence of the code is checked on the parsed JSON, not on the decoded meta, so only a
  // body that names a code is a refusal.
  if (!HasErrorCode(*parsed)) return std::unexpected(SempFailure::Plain(std::move(err)));
  // A refusal keeps the status and the decoded meta; the tests read Code, Description and Reply
  // from them.
  return std::unexpected(SempFailure::Refusal(resp->status, std::move(meta), std::move(err)));
}

SempResult<MsgVpnBridgeResponse> SEMPClient::CreateMsgVpnBridge(const MsgVpnBridge& body) {
  // The VPN name fills the path, and the whole record, name included, goes in the body.
  return Do<MsgVpnBridgeResponse>(
      {"POST", "/msgVpns/{msgVpnName}/bridges", {body.MsgVpnName}, "", JsonBody(body)});
}

SempResult<MsgVpnBridgeRemoteMsgVpnResponse> SEMPClient::CreateMsgVpnBridgeRemoteMsgVpn(
    const MsgVpnBridgeRemoteMsgVpn& body) {
  // Three parameters fill the path in order. Bridge name and virtual router share one segment,
  // joined by the template's literal comma; a comma inside either name is escaped to %2C.
  return Do<MsgVpnBridgeRemoteMsgVpnResponse>(
      {"POST",
       "/msgVpns/{msgVpnName}/bridges/{bridgeName},{bridgeVirtualRouter}/remoteMsgVpns",
       {body.MsgVpnName, body.BridgeName, body.BridgeVirtualRouter},
       "",
       JsonBody(body)});
}

SempResult<MetaOnlyResponse> SEMPClient::DeleteMsgVpnBridge(
    std::string_view msg_vpn_name, std::string_view bridge_name,
    std::string_view bridge_virtual_router) {
  // With no body there is no Content-Type header either.
  return Do<MetaOnlyResponse>({"DELETE",
                               "/msgVpns/{msgVpnName}/bridges/{bridgeName},{bridgeVirtualRouter}",
                               {msg_vpn_name, bridge_name, bridge_virtual_router},
                               "",
                               std::nullopt});
}

SempResult<DmrClusterResponse> SEMPClient::CreateDMRCluster(const DmrCluster& body) {
  // There are no placeholders: the cluster's name travels only in the body.
  return Do<DmrClusterResponse>({"POST", "/dmrClusters", {}, "", JsonBody(body)});
}

SempResult<MetaOnlyResponse> SEMPClient::DeleteDMRCluster(std::string_view dmr_cluster_name) {
  return Do<MetaOnlyResponse>(
      {"DELETE", "/dmrClusters/{dmrClusterName}", {dmr_cluster_name}, "", std::nullopt});
}

SempResult<DmrClusterLinkResponse> SEMPClient::CreateDMRClusterLink(const DmrClusterLink& body) {
  return Do<DmrClusterLinkResponse>(
      {"POST", "/dmrClusters/{dmrClusterName}/links", {body.DmrClusterName}, "", JsonBody(body)});
}

SempResult<DmrClusterLinkResponse> SEMPClient::UpdateDMRClusterLink(const DmrClusterLink& body) {
  return Do<DmrClusterLinkResponse>({"PATCH",
                                     "/dmrClusters/{dmrClusterName}/links/{remoteNodeName}",
                                     {body.DmrClusterName, body.RemoteNodeName},
                                     "",
                                     JsonBody(body)});
}

SempResult<MetaOnlyResponse> SEMPClient::DeleteDMRClusterLink(std::string_view dmr_cluster_name,
                                                              std::string_view remote_node_name) {
  return Do<MetaOnlyResponse>({"DELETE",
                               "/dmrClusters/{dmrClusterName}/links/{remoteNodeName}",
                               {dmr_cluster_name, remote_node_name},
                               "",
                               std::nullopt});
}

SempResult<DmrClusterLinkRemoteAddressResponse> SEMPClient::CreateDMRClusterRemoteAddressLink(
    const DmrClusterLinkRemoteAddress& body) {
  return Do<DmrClusterLinkRemoteAddressResponse>(
      {"POST",
       "/dmrClusters/{dmrClusterName}/links/{remoteNodeName}/remoteAddresses",
       {body.DmrClusterName, body.RemoteNodeName},
       "",
       JsonBody(body)});
}

SempResult<QueueResponse> SEMPClient::CreateQueue(const Queue& body) {
  return Do<QueueResponse>(
      {"POST", "/msgVpns/{msgVpnName}/queues", {body.MsgVpnName}, "", JsonBody(body)});
}

SempResult<QueuesResponse> SEMPClient::GetQueues(std::string_view msg_vpn_name,
                                                 const std::vector<std::string>& select,
                                                 const std::vector<std::string>& where,
                                                 std::optional<std::int64_t> count,
                                                 std::optional<std::string> cursor) {
  // The query may be empty; Do appends "?" only for a non-empty one, so a call with no selectors
  // asks for the bare path.
  return Do<QueuesResponse>({"GET",
                             "/msgVpns/{msgVpnName}/queues",
                             {msg_vpn_name},
                             ListQuery(select, where, count, cursor),
                             std::nullopt});
}

SempResult<QueueSubscriptionResponse> SEMPClient::CreateTopic(const QueueSubscription& body) {
  return Do<QueueSubscriptionResponse>({"POST",
                                        "/msgVpns/{msgVpnName}/queues/{queueName}/subscriptions",
                                        {body.MsgVpnName, body.QueueName},
                                        "",
                                        JsonBody(body)});
}

SempResult<QueueSubscriptionsResponse> SEMPClient::GetTopics(
    std::string_view msg_vpn_name, std::string_view queue_name,
    const std::vector<std::string>& select, const std::vector<std::string>& where,
    std::optional<std::int64_t> count, std::optional<std::string> cursor) {
  return Do<QueueSubscriptionsResponse>({"GET",
                                         "/msgVpns/{msgVpnName}/queues/{queueName}/subscriptions",
                                         {msg_vpn_name, queue_name},
                                         ListQuery(select, where, count, cursor),
                                         std::nullopt});
}

SempResult<MsgVpnsResponse> SEMPClient::GetVPNs(std::optional<std::string> cursor) {
  // Only the cursor is ever sent: no select, where or count.
  return Do<MsgVpnsResponse>(
      {"GET", "/msgVpns", {}, ListQuery({}, {}, std::nullopt, cursor), std::nullopt});
}

SempResult<MsgVpnResponse> SEMPClient::CreateMsgVPN(const MsgVpn& body) {
  return Do<MsgVpnResponse>({"POST", "/msgVpns", {}, "", JsonBody(body)});
}

SempResult<MsgVpnResponse> SEMPClient::UpdateMsgVPN(const MsgVpn& body) {
  return Do<MsgVpnResponse>(
      {"PATCH", "/msgVpns/{msgVpnName}", {body.MsgVpnName}, "", JsonBody(body)});
}

SempResult<MetaOnlyResponse> SEMPClient::DeleteMsgVPN(std::string_view msg_vpn_name) {
  return Do<MetaOnlyResponse>(
      {"DELETE", "/msgVpns/{msgVpnName}", {msg_vpn_name}, "", std::nullopt});
}

SempResult<ClientUsernameResponse> SEMPClient::CreateVpnClientUser(
    const MsgVpnClientUsername& body) {
  return Do<ClientUsernameResponse>(
      {"POST", "/msgVpns/{msgVpnName}/clientUsernames", {body.MsgVpnName}, "", JsonBody(body)});
}

SempResult<MetaOnlyResponse> SEMPClient::DeleteVpnClientUser(const MsgVpnClientUsername& user) {
  // The path comes from the record's two names; its other fields are not sent.
  return Do<MetaOnlyResponse>({"DELETE",
                               "/msgVpns/{msgVpnName}/clientUsernames/{clientUsername}",
                               {user.MsgVpnName, user.ClientUsername},
                               "",
                               std::nullopt});
}

SempResult<ClientUsernameResponse> SEMPClient::UpdateVpnClientUser(
    const MsgVpnClientUsername& body) {
  return Do<ClientUsernameResponse>({"PATCH",
                                     "/msgVpns/{msgVpnName}/clientUsernames/{clientUsername}",
                                     {body.MsgVpnName, body.ClientUsername},
                                     "",
                                     JsonBody(body)});
}

SempResult<ClientUsernameResponse> SEMPClient::GetVpnClientUser(std::string_view msg_vpn_name,
                                                                std::string_view client_username) {
  return Do<ClientUsernameResponse>({"GET",
                                     "/msgVpns/{msgVpnName}/clientUsernames/{clientUsername}",
                                     {msg_vpn_name, client_username},
                                     "",
                                     std::nullopt});
}

SempResult<ClientProfileResponse> SEMPClient::UpdateVpnClientProfile(const ClientProfile& body) {
  return Do<ClientProfileResponse>({"PATCH",
                                    "/msgVpns/{msgVpnName}/clientProfiles/{clientProfileName}",
                                    {body.MsgVpnName, body.ClientProfileName},
                                    "",
                                    JsonBody(body)});
}

// ---- Construction ------------------------------------------------------------------

kit::Result<std::shared_ptr<SEMPClient>> InitSEMPClient(const Connection& conn,
                                                        std::string_view host,
                                                        std::string_view user,
                                                        std::string_view password,
                                                        std::string_view scheme) {
  // Checked before anything else, so no monitor client is built without an HTTP client.
  if (conn.http == nullptr) return kit::Fail(kit::Error("there is no HTTP client for broker calls"));
  try {
    // The monitor client is built first, with its own base path; if that fails, no SEMPClient is
    // built.
    auto monitor =
        monitor::InitPrivateClient(conn.http, conn.monitor_path, host, user, password, scheme);
    if (!monitor) return kit::Fail(std::move(monitor).error());
    // The connection's config path becomes the base path, which the constructor normalizes.
    return std::make_shared<SEMPClient>(std::string(host), std::string(user),
                                        std::string(password), std::string(scheme),
                                        conn.config_path, conn.http, std::move(*monitor));
  } catch (const std::exception& e) {
    // Exceptions thrown while building either client become an error result instead of leaving
    // this function.
    return kit::Fail(kit::PlainErrorf("catch err in InitSEMPClient function:%v", e.what()));
  }
}

}  // namespace brask::solace
