// The plain HTTP call: a message sent as an HTTP request to a URL, its
// properties as headers, its body as the request body.

#include <chrono>
#include <string>

#include "kit/client/mesh/internal.h"
#include "kit/net/http_client.h"
#include "kit/trusk/callback/link.h"

namespace kit::client::mesh::detail {
namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A property that would not survive as one header line is refused rather
// than sent: it could smuggle further headers into the request.
Result<net::HttpClient::Request> BuildRequest(const Message& msg, const HttpTarget& t) {
  net::HttpClient::Request req;
  req.method = t.method;
  req.url = t.address;
  req.headers.Set("Content-Type", t.content_type);
  if (const auto& props = msg.GetAppProps()) {
    for (const auto& [name, value] : *props) {
      if (!IsHeaderToken(name)) {
        return Fail(Errorf(code::kSystemInternalError, "invalid http header name %q, url=%s", name,
                           t.address));
      }
      if (HasLineBreak(value)) {
        return Fail(Errorf(code::kSystemInternalError, "invalid http header value for %q, url=%s",
                           name, t.address));
      }
      req.headers.Set(name, value);
    }
  }
  req.body = msg.Body;
  return req;
}

Result<net::HttpClient::Response> Send(net::HttpClient& http, const net::HttpClient::Request& req,
                                       Duration timeout, const std::string& address) {
  auto got = http.Do(req, timeout);
  if (!got) return Fail(trusk::callback::TransportFailureToError(got.error(), address));
  // A reply without a status line counts as 200.
  if (got->status != 200 && got->status != 0) {
    return Fail(Errorf(std::to_string(got->status),
                       "request StatusCode != 200, url=%s, statusCode=%v", address, got->status));
  }
  return std::move(*got);
}

}  // namespace

Result<MessagePtr> HttpCallSync(net::HttpClient& http, const Context& ctx, const Message& msg,
                                const HttpTarget& target) {
  auto req = BuildRequest(msg, target);
  if (!req) return Fail(std::move(req).error());
  Duration timeout = target.timeout;
  if (auto deadline = ctx.Deadline()) {
    Duration left = std::chrono::duration_cast<Duration>(*deadline - Context::Clock::now());
    if (left < timeout) timeout = left;
  }
  // The deadline is now plus the budget: a spent budget times out at once
  // (a zero time-out would mean none to the HTTP client).
  if (timeout <= Duration(0)) timeout = Duration(-1);
  auto resp = Send(http, *req, timeout, target.address);
  if (!resp) return Fail(std::move(resp).error());
  auto reply = NewMessage();
  reply->Body = std::move(resp->body);
  for (const auto& h : resp->headers) {
    if (!h.name.empty()) reply->SetAppProperty(h.name, h.value);
  }
  return reply;
}

Result<void> HttpCallAsync(net::HttpClient& http, const Message& msg, const HttpTarget& target) {
  auto req = BuildRequest(msg, target);
  if (!req) return Fail(std::move(req).error());
  auto resp = Send(http, *req, Duration(0), target.address);
  if (!resp) return Fail(std::move(resp).error());
  return {};
}

}  // namespace kit::client::mesh::detail
