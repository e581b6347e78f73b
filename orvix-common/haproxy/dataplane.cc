/*
 * Implements the Data Plane API client. Each public call builds a path under kApiPrefix and a
 * sorted query made of the session selector plus its own keys, and marshals its request record
 * into a JSON body. DoRequest then adds basic authentication, sends the request, logs it and turns
 * any non-2xx status into an error; a 404 error is tagged so that IsNotFound can tell it apart.
 * Decode turns reply text into the typed records. StartTransaction first reads the configuration
 * version. SetFrontendWhiteList builds on DeleteFrontendOldAcl, which lists a frontend's rules
 * before deleting them.
 */
#include "orvix-common/haproxy/dataplane.h"

#include <optional>
#include <utility>

#include "kit/common/base64.h"
#include "kit/common/error.h"
#include "kit/common/format.h"
#include "kit/common/json.h"
#include "kit/common/text.h"
#include "kit/log/log.h"

// Declares `decl` from a Result, or returns its error.
#define ASSIGN_OR_RETURN(decl, expr) ASSIGN_OR_RETURN_I(decl, expr, __LINE__)
// The two extra macro levels make __LINE__ expand before it is pasted, so each use declares its
// own variable, such as assign_r_218. Two uses on the same line would clash.
#define ASSIGN_OR_RETURN_I(decl, expr, n) ASSIGN_OR_RETURN_II(decl, expr, n)
#define ASSIGN_OR_RETURN_II(decl, expr, n)                     \
  auto assign_r_##n = (expr);                                  \
  if (!assign_r_##n) return ::kit::Fail(assign_r_##n.error()); \
  decl = std::move(*assign_r_##n)

namespace orvix::haproxy {

namespace {

using Headers = std::map<std::string, std::string>;

// The type name that marks the error of a 404 reply; its text stays the
// reply body, like every other refusal's.
constexpr std::string_view kNotFoundType = "orvix.haproxy.NotFoundError";

// kApiPrefix ends in "/", so `rest` carries no leading slash: "configuration/version" becomes
// "/v2/services/haproxy/configuration/version".
std::string Path(std::string_view rest) { return std::string(kApiPrefix) + std::string(rest); }

// The status line's text after the version, as HTTP libraries report it.
std::string StatusText(int status) {
  // Codes missing from the table give the bare number, for example "418"; 404 gives "404 Not
  // Found".
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {409, "Conflict"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
  };
  std::string s = std::to_string(status);
  // The loop does not break, but each code appears once in the table, so at most one reason is
  // appended.
  for (const auto& [code, reason] : kReasons) {
    if (code == status) {
      s += ' ';
      s += reason;
    }
  }
  return s;
}

// The request record of one exchange: its type name (for the debug line)
// and its JSON text.
struct Body {
  // "<nil>" is what the debug line shows for calls sent without a record, such as the transaction
  // calls.
  std::string type_name = "<nil>";
  // When empty, DoRequest sets no body at all.
  std::optional<std::string> json;
};

template <class T>
kit::Result<Body> BodyOf(const T& record) {
  // A marshalling failure returns before any request is sent.
  auto text = kit::json::Marshal(record);
  if (!text) return kit::Fail(text.error());
  return Body{std::string(kit::RecordName<T>()), std::move(*text)};
}

template <class T>
kit::Result<T> Decode(const std::string& text) {
  T out{};
  if (auto r = kit::json::Unmarshal(text, out); !r) return kit::Fail(r.error());
  return out;
}

// The selector and the given extra keys.
UrlValues Query(const SessionInfo& s, UrlValues extra) {
  // std::map::merge does not overwrite keys that are already present, so if `extra` also held
  // "version" or "transaction_id", the selector's value would win. For example, {transaction_id:
  // t1} merged with {backend: b} encodes to "backend=b&transaction_id=t1".
  UrlValues v = s.GenerateUrlParams();
  v.merge(extra);
  return v;
}

}  // namespace

// Only the type name is compared, so a body text that mentions 404 does not count.
bool IsNotFound(const kit::Error& e) { return e.TypeName() == kNotFoundType; }

std::string EncodeUrlValues(const UrlValues& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    // '&' goes only between pairs; an empty map gives an empty string.
    if (!out.empty()) out += '&';
    out += kit::QueryEscape(k);
    out += '=';
    out += kit::QueryEscape(v);
  }
  return out;
}

UrlValues SessionInfo::GenerateUrlParams() const {
  // A set TransactionId wins over Version. When both are empty, the result is "version" with an
  // empty value.
  if (!TransactionId.empty()) return {{"transaction_id", TransactionId}};
  return {{"version", Version}};
}

DataPlaneAPIClient::DataPlaneAPIClient(std::string host, std::string username, std::string password,
                                       std::unique_ptr<kit::net::HttpClient> http)
    : host_(std::move(host)),
      username_(std::move(username)),
      password_(std::move(password)),
      http_client_(http ? std::move(http) : std::make_unique<kit::net::HttpClient>()) {}

DataPlaneAPIClient::~DataPlaneAPIClient() = default;

namespace {

// One exchange. With `headers`, a "Content-Type" of "text/plain" sends the
// body as a text unchanged, any other "Content-Type" sends no body, and the
// map replaces the default JSON content type.
kit::Result<std::string> DoRequest(kit::net::HttpClient& http, const std::string& host,
                                   const std::string& username, const std::string& password,
                                   std::string_view method, const std::string& path_and_query,
                                   const Body& body, const Headers* headers = nullptr) {
  kit::net::HttpClient::Request req;
  req.method = std::string(method);
  req.url = host + path_and_query;
  if (body.json) req.body = *body.json;
  // A header map whose Content-Type is anything but "text/plain" drops the body. A map without a
  // Content-Type keeps the body, but no content type is sent with it.
  if (headers) {
    if (auto it = headers->find("Content-Type");
        it != headers->end() && it->second != "text/plain") {
      req.body.clear();
    }
    for (const auto& [k, v] : *headers) req.headers.Set(k, v);
  } else {
    req.headers.Set("Content-Type", "application/json");
  }
  // Authorization is set last, after the caller's headers, from "username:password" in Base64.
  req.headers.Set("Authorization", "Basic " + kit::Base64Encode(username + ":" + password));

  auto resp = http.Do(req);
  // A transport failure is logged and returned unchanged. No status exists in this case, so it
  // never counts as a 404.
  if (!resp) {
    kit::log::Errors("send message to dataplaneapi error:", resp.error().ToError());
    return kit::Fail(resp.error().ToError());
  }
  kit::log::Debugsw("dataplaneapi doRequest", "request", body.type_name, "requestUrl", req.url,
                    "resp.Status", StatusText(resp->status), "responseBody", resp->body);
  // Every status from 200 to 299 succeeds; 1xx and 3xx fail like 4xx.
  if (resp->status < 200 || resp->status > 299) {
    kit::log::Errors("dataplaneapi server returned the error:", resp->body);
    if (resp->status == 404) {
      // The error text stays the raw body, and the type name is what IsNotFound checks.
      return kit::Fail(kit::PlainWrapping(resp->body, std::string(kNotFoundType), std::nullopt));
    }
    return kit::Fail(kit::Error(resp->body));
  }
  // The body is returned unparsed; each caller decodes it or drops it.
  return std::move(resp->body);
}

}  // namespace

kit::Result<std::string> DataPlaneAPIClient::GetConfigVersion() {
  ASSIGN_OR_RETURN(std::string text, DoRequest(*http_client_, host_, username_, password_, "GET",
                                               Path("configuration/version"), Body{}));
  // Every line feed is removed, not just a trailing one: "7\n" becomes "7".
  std::erase(text, '\n');
  return text;
}

kit::Result<SessionInfo> DataPlaneAPIClient::StartTransaction() {
  // Makes two requests: the version read, then POST "transactions?version=7".
  ASSIGN_OR_RETURN(std::string version, GetConfigVersion());
  const std::string path = Path("transactions?") + EncodeUrlValues({{"version", version}});
  ASSIGN_OR_RETURN(std::string text,
                   DoRequest(*http_client_, host_, username_, password_, "POST", path, Body{}));
  ASSIGN_OR_RETURN(auto reply, Decode<StartTransactionResponse>(text));
  // Only TransactionId is filled in, so GenerateUrlParams on the result selects by
  // "transaction_id".
  SessionInfo s;
  s.TransactionId = reply.TransactionId;
  return s;
}

kit::Result<CommitTransactionResponse> DataPlaneAPIClient::CommitTransaction(
    std::string_view transaction_id) {
  // force_reload=true is always sent; the ID is escaped as a single path segment.
  const std::string path = Path("transactions/") + kit::PathSegmentEscape(transaction_id) + "?" +
                           EncodeUrlValues({{"force_reload", "true"}});
  ASSIGN_OR_RETURN(std::string text,
                   DoRequest(*http_client_, host_, username_, password_, "PUT", path, Body{}));
  return Decode<CommitTransactionResponse>(text);
}

kit::Result<AddServerResponse> DataPlaneAPIClient::AddServer(const AddServerRequest& req) {
  ASSIGN_OR_RETURN(Body body, BodyOf(req));
  // The backend goes in the query and, through the record, in the JSON body as well.
  const std::string path = Path("configuration/servers") + "?" +
                           EncodeUrlValues(Query(req, {{"backend", req.BackendName}}));
  // normalAddAction: POST the record, decode the reply.
  ASSIGN_OR_RETURN(std::string text,
                   DoRequest(*http_client_, host_, username_, password_, "POST", path, body));
  return Decode<AddServerResponse>(text);
}

kit::Result<GetServerResponse> DataPlaneAPIClient::GetServer(const GetServerRequest& req) {
  ASSIGN_OR_RETURN(Body body, BodyOf(req));
  // ServerName is escaped, so a name containing "/" stays a single segment.
  const std::string path = Path("configuration/servers/") + kit::PathSegmentEscape(req.ServerName) +
                           "?" + EncodeUrlValues(Query(req, {{"backend", req.BackendName}}));
  ASSIGN_OR_RETURN(std::string text,
                   DoRequest(*http_client_, host_, username_, password_, "GET", path, body));
  return Decode<GetServerResponse>(text);
}

kit::Result<ReplaceServerResponse> DataPlaneAPIClient::ReplaceServer(
    const ReplaceServerRequest& req) {
  ASSIGN_OR_RETURN(Body body, BodyOf(req));
  // The path uses the server's current name; the body's "name" key carries NewServerName.
  const std::string path = Path("configuration/servers/") + kit::PathSegmentEscape(req.ServerName) +
                           "?" + EncodeUrlValues(Query(req, {{"backend", req.BackendName}}));
  ASSIGN_OR_RETURN(std::string text,
                   DoRequest(*http_client_, host_, username_, password_, "PUT", path, body));
  return Decode<ReplaceServerResponse>(text);
}

kit::Result<void> DataPlaneAPIClient::DeleteServer(const DeleteServerRequest& req) {
  ASSIGN_OR_RETURN(Body body, BodyOf(req));
  const std::string path = Path("configuration/servers/") + kit::PathSegmentEscape(req.ServerName) +
                           "?" + EncodeUrlValues(Query(req, {{"backend", req.BackendName}}));
  // Only success matters here; the reply body is discarded.
  KIT_TRY(DoRequest(*http_client_, host_, username_, password_, "DELETE", path, body));
  return {};
}

kit::Result<GetTcpRequestRulesResponse> DataPlaneAPIClient::GetTcpRequestRules(
    const GetTcpRequestRulesRequest& req) {
  ASSIGN_OR_RETURN(Body body, BodyOf(req));
  // The "?" is already part of the path text here, unlike the add call, which appends it
  // separately.
  const std::string path = Path("configuration/tcp_request_rules?") +
                           EncodeUrlValues(Query(req, {{"parent_name", req.ParentName},
                                                       {"parent_type", req.ParentType}}));
  ASSIGN_OR_RETURN(std::string text,
                   DoRequest(*http_client_, host_, username_, password_, "GET", path, body));
  return Decode<GetTcpRequestRulesResponse>(text);
}

kit::Result<AddTcpRequestRuleResponse> DataPlaneAPIClient::AddTcpRequestRule(
    const AddTcpRequestRuleRequest& req) {
  ASSIGN_OR_RETURN(Body body, BodyOf(req));
  const std::string path = Path("configuration/tcp_request_rules") + "?" +
                           EncodeUrlValues(Query(req, {{"parent_name", req.ParentName},
                                                       {"parent_type", req.ParentType}}));
  // normalAddAction: POST the record, decode the reply.
  ASSIGN_OR_RETURN(std::string text,
                   DoRequest(*http_client_, host_, username_, password_, "POST", path, body));
  return Decode<AddTcpRequestRuleResponse>(text);
}

kit::Result<void> DataPlaneAPIClient::DeleteTcpRequestRule(const DeleteTcpRequestRuleRequest& req) {
  ASSIGN_OR_RETURN(Body body, BodyOf(req));
  // The rule is addressed by its position, written in decimal.
  const std::string path =
      Path("configuration/tcp_request_rules/") + std::to_string(req.Index) + "?" +
      EncodeUrlValues(
          Query(req, {{"parent_name", req.ParentName}, {"parent_type", req.ParentType}}));
  KIT_TRY(DoRequest(*http_client_, host_, username_, password_, "DELETE", path, body));
  return {};
}

kit::Result<void> DataPlaneAPIClient::DeleteFrontendOldAcl(const SessionInfo& session,
                                                           std::string_view frontend,
                                                           std::string_view /*allow_list_file*/) {
  GetTcpRequestRulesRequest get;
  // Assigning to the base copies only TransactionId and Version; the other fields keep their
  // defaults until they are set below.
  static_cast<SessionInfo&>(get) = session;
  get.ParentName = std::string(frontend);
  get.ParentType = "frontend";
  ASSIGN_OR_RETURN(auto rules, GetTcpRequestRules(get));
  // The rule count is read once, before any deletion. An empty list deletes nothing and succeeds.
  for (std::size_t i = 0; i < rules.Data.size(); ++i) {
    DeleteTcpRequestRuleRequest del;
    static_cast<SessionInfo&>(del) = session;
    del.ParentName = std::string(frontend);
    del.ParentType = "frontend";
    // Index stays 0 on every pass: after each deletion, the next rule moves up to position 0.
    del.Index = 0;
    KIT_TRY(DeleteTcpRequestRule(del));
  }
  return {};
}

kit::Result<void> DataPlaneAPIClient::SetFrontendWhiteList(const SessionInfo& session,
                                                           std::string_view frontend,
                                                           std::string_view allow_list_file) {
  // Clearing first puts the new rules at positions 0 and 1, so accept is evaluated before reject.
  KIT_TRY(DeleteFrontendOldAcl(session, frontend, allow_list_file));
  AddTcpRequestRuleRequest accept;
  static_cast<SessionInfo&>(accept) = session;
  accept.ParentName = std::string(frontend);
  accept.ParentType = "frontend";
  accept.Index = 0;
  accept.Type = "content";
  accept.Action = "accept";
  accept.Cond = "if";
  // A file path such as "/etc/haproxy/allow.lst" gives "{ src -f /etc/haproxy/allow.lst }".
  accept.CondContent = kit::Sprintf("{ src -f %s }", allow_list_file);
  // If this fails, the reject rule is never added, while the earlier deletions stay staged in the
  // transaction.
  KIT_TRY(AddTcpRequestRule(accept));

  AddTcpRequestRuleRequest reject;
  static_cast<SessionInfo&>(reject) = session;
  reject.ParentName = std::string(frontend);
  reject.ParentType = "frontend";
  reject.Index = 1;
  reject.Type = "content";
  reject.Action = "reject";
  // Cond and CondContent are empty, so they are left out of the JSON and the reject applies to
  // every source that the accept rule did not match.
  KIT_TRY(AddTcpRequestRule(reject));
  return {};
}

}  // namespace orvix::haproxy
