/*
 * Implements the private monitor client. GetQueues and GetTopics each build a URL from the base
 * address, an escaped path and a key-sorted query string, then share one GET routine. That routine
 * sends the Basic header, requires status 200 and decodes the JSON reply into OriginRes. Before
 * decoding, the "data" array is removed from the parsed object and each entry is kept as its own
 * JSON text, because its entries have no fixed shape. InitPrivateClient computes the base address
 * and the base64 credentials once, so each call only concatenates strings.
 */
#include "brask-binary-operator/solace/monitor.h"

#include <exception>
#include <map>
#include <utility>

#include "kit/common/base64.h"
#include "kit/common/json_value.h"
#include "kit/common/text.h"
#include "kit/net/http_client.h"

namespace brask::monitor {

namespace {

// Joins the items with commas and escapes nothing. Query never passes it an empty list.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

// "?k=v&..." with the keys in ascending order and the values as given.
std::string Query(const std::vector<std::string>& select, const std::vector<std::string>& where,
                  const std::optional<std::int64_t>& count,
                  const std::optional<std::string>& cursor) {
  // std::map keeps the keys sorted, so the present pairs always come out in the order count,
  // cursor, select, where. For example, count 10, cursor "c1" and select {a,b} give
  // "?count=10&cursor=c1&select=a,b".
  std::map<std::string, std::string> pairs;
  if (!select.empty()) pairs["select"] = Join(select);
  if (!where.empty()) pairs["where"] = Join(where);
  if (count) pairs["count"] = std::to_string(*count);
  if (cursor) pairs["cursor"] = *cursor;
  std::string q;
  for (const auto& [key, value] : pairs) {
    // The first pair gets '?' and each later one gets '&'. With no pairs the result stays empty,
    // so the URL has no query part.
    q += q.empty() ? '?' : '&';
    q += key;
    q += '=';
    q += value;
  }
  return q;
}

// Keeps the first character and lowercases every ASCII capital after it, so "GET" becomes "Get" in
// the error text.
std::string MethodWord(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

}  // namespace

Client::Client(std::string base_url, std::string authorization, kit::net::HttpClient* http)
    : base_url_(std::move(base_url)), authorization_(std::move(authorization)), http_(http) {}

kit::Result<OriginRes> Client::Get(const std::string& url) const {
  kit::net::HttpClient::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.Add("Authorization", "Basic " + authorization_);
  auto resp = http_->Do(req);
  if (!resp) {
    return kit::Fail(kit::PlainErrorf("%s %q: %s", MethodWord(req.method), url, resp.error().text));
  }
  // Only 200 counts as success, and the reply body goes into the error text unchanged.
  if (resp->status != 200) {
    return kit::Fail(
        kit::PlainErrorf("invalid http status[%d],body=%s", resp->status, resp->body));
  }
  auto parsed = kit::json::Parse(resp->body);
  if (!parsed) return kit::Fail(std::move(parsed).error());
  OriginRes res;
  // "data" holds values of any kind: each entry is kept as its JSON text.
  if (parsed->is_object()) {
    auto data = parsed->find("data");
    if (data != parsed->end()) {
      if (data->is_array()) {
        for (const auto& entry : *data) res.Data.push_back(kit::json::Dump(entry));
      }
      // Erasing "data" keeps FromValue from decoding it again into Data. A "data" value that is
      // not an array is simply dropped, which leaves Data empty.
      parsed->erase(data);
    }
  }
  // Any failure to decode the rest of the reply into OriginRes becomes the call's error.
  KIT_TRY(kit::json::FromValue(*parsed, res));
  return res;
}

kit::Result<OriginRes> Client::GetQueues(std::string_view msg_vpn_name,
                                         const std::vector<std::string>& select,
                                         const std::vector<std::string>& where,
                                         std::optional<std::int64_t> count,
                                         std::optional<std::string> cursor) const {
  // Only the VPN name is escaped. The select, where, count and cursor values go into the URL
  // exactly as given.
  return Get(base_url_ + "/msgVpns/" + kit::PathSegmentEscape(msg_vpn_name) + "/queues" +
             Query(select, where, count, cursor));
}

kit::Result<OriginRes> Client::GetTopics(std::string_view msg_vpn_name, std::string_view queue_name,
                                         const std::vector<std::string>& select,
                                         const std::vector<std::string>& where,
                                         std::optional<std::int64_t> count,
                                         std::optional<std::string> cursor) const {
  // The queue name goes through QueryEscape, so a '/' in it becomes %2F. For example, queue "a/b"
  // gives ".../queues/a%2Fb/subscriptions".
  return Get(base_url_ + "/msgVpns/" + kit::PathSegmentEscape(msg_vpn_name) + "/queues/" +
             kit::QueryEscape(queue_name) + "/subscriptions" + Query(select, where, count, cursor));
}

kit::Result<std::shared_ptr<Client>> InitPrivateClient(kit::net::HttpClient* http,
                                                       std::string_view base_path,
                                                       std::string_view host,
                                                       std::string_view user,
                                                       std::string_view password,
                                                       std::string_view scheme) {
  // Any exception thrown while building the strings or the client is returned as an error result
  // instead of propagating.
  try {
    // The same scheme rule as SEMP v2: none configured means https.
    std::string_view s = scheme.empty() ? std::string_view("https") : scheme;
    std::string base = kit::Sprintf("%s://%s%s", s, host, base_path);
    std::string auth = kit::Base64Encode(std::string(user) + ":" + std::string(password));
    return std::make_shared<Client>(std::move(base), std::move(auth), http);
  } catch (const std::exception& e) {
    return kit::Fail(kit::PlainErrorf("catch err in InitPrivateClient function:%v", e.what()));
  }
}

}  // namespace brask::monitor
