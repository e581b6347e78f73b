#include "kit/handler/http_entry.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "kit/common/text.h"
#include "kit/contexts/context.h"
#include "kit/handler/executor.h"
#include "kit/handler/router/router.h"
#include "kit/handler/served.h"
#include "kit/log/log.h"
#include "kit/masker/masker.h"

namespace kit::handler {

namespace {

constexpr std::string_view kAttrPrefix = "_attr.";

void SetPlain(net::HttpServer::Response& resp, int status, std::string_view body) {
  resp.status = status;
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.body = std::string(body);
}

// Calls `f(pair, name, value)` for every "&"-separated pair of `query`, an
// empty one included: the pair as sent, its name and its value decoded.
template <typename F>
void ForEachQueryPair(std::string_view query, F f) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    f(pair, PercentUnescape(pair.substr(0, eq), true),
      eq == std::string_view::npos ? std::string() : PercentUnescape(pair.substr(eq + 1), true));
    if (amp == std::string_view::npos) return;
    query = query.substr(amp + 1);
  }
}

// How many of the query's pairs become properties: the non-empty ones.
std::size_t QueryPropertyCount(std::string_view query) {
  std::size_t n = 0;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    if (amp != 0) ++n;  // an empty pair becomes nothing
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return n;
}

// The path of a request target to log: judged by the sign of user
// information alone, the user information of a URL in it masked in place.
std::string MaskedPath(std::string_view path) { return masker::MaskUrlUserInfo(path); }

// The request target to log: the query's pairs become properties, so each
// is shown here as it is there; the path is shown by MaskedPath.
std::string MaskedTarget(std::string_view target) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return MaskedPath(target);
  std::string out = MaskedPath(target.substr(0, mark));
  char separator = '?';
  ForEachQueryPair(target.substr(mark + 1), [&](std::string_view pair, const std::string& name,
                                                const std::string& value) {
    out += separator;
    separator = '&';
    const masker::PropertyShown shown = masker::ShownPropertyEntry(name, value);
    if (shown.name == name && shown.value == value) {
      out.append(pair);
      return;
    }
    // A name or value shown otherwise is written escaped again, as the pair
    // travels (the mask as it is).
    const auto escaped = [](const std::string& text) {
      return text == masker::kSecretMask ? text : QueryEscape(text);
    };
    const std::size_t eq = pair.find('=');
    out.append(shown.name == name ? std::string(pair.substr(0, eq)) : escaped(shown.name));
    if (eq != std::string_view::npos) out.append("=" + escaped(shown.value));
  });
  return out;
}

}  // namespace

std::string_view HTTPMethodName(int code) {
  switch (code) {
    case router::HTTPMethodHead:
      return "HEAD";
    case router::HTTPMethodOptions:
      return "OPTIONS";
    case router::HTTPMethodPost:
      return "POST";
    case router::HTTPMethodPut:
      return "PUT";
    case router::HTTPMethodPatch:
      return "PATCH";
    case router::HTTPMethodDelete:
      return "DELETE";
    default:
      return "GET";
  }
}

std::string CleanURLPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty()) return "/";
  // A trailing slash, also one after "." or "..", is kept.
  if (path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..")) out += '/';
  return out;
}

MessagePtr MessageFromHTTPRequest(const net::HttpServer::Request& req) {
  auto topic = std::make_shared<StringMap>();
  auto props = std::make_shared<StringMap>();
  for (const net::HttpHeader& h : req.headers) {
    if (h.name.starts_with(kAttrPrefix)) {
      (*topic)[h.name.substr(kAttrPrefix.size())] = h.value;
    } else {
      (*props)[h.name] = h.value;
    }
  }
  if (!req.query.empty()) {
    ForEachQueryPair(req.query, [&](std::string_view pair, std::string name, std::string value) {
      if (!pair.empty()) (*props)[std::move(name)] = std::move(value);
    });
  }
  auto msg = NewMessage();
  msg->TopicAttribute = std::move(topic);
  msg->SetAppProps(std::move(props));
  msg->RequestURL = CleanURLPath(PercentUnescape(req.path, false));
  msg->Body = std::move(req.body);
  return msg;
}

void WriteHTTPReply(const Message* reply, net::HttpServer::Response& resp) {
  resp.status = 200;
  if (reply == nullptr) return;
  if (StringMapPtr props = reply->CloneAppProps()) {
    for (const auto& [k, v] : *props) resp.headers.Set(k, v);
  }
  if (reply->TopicAttribute) {
    for (const auto& [k, v] : *reply->TopicAttribute) {
      resp.headers.Set(std::string(kAttrPrefix) + k, v);
    }
  }
  resp.body = reply->Body;
}

std::vector<URLRoute> URLRoutesOf(HandlerRouter& router) {
  std::vector<URLRoute> out;
  auto shared = router.RLocker();
  std::lock_guard lock(shared);
  for (const auto& [path, route] : router.URLPathHandlers) {
    out.push_back({path, std::string(HTTPMethodName(route->HandlerOptions.HTTPMethod))});
  }
  return out;
}

void RegisterURLRoutes(net::HttpServer& server, const std::vector<URLRoute>& routes,
                       const net::HttpServer::Handler& handler) {
  std::map<std::string, std::string> allow;  // path -> methods
  for (const URLRoute& r : routes) {
    server.Handle(r.method, r.path, handler);
    std::string& a = allow[r.path];
    if (!a.empty()) a += ", ";
    a += r.method;
  }
  for (auto& [path, methods] : allow) {
    if (methods.find("OPTIONS") != std::string::npos) continue;
    methods += ", OPTIONS";
    server.Handle("OPTIONS", path,
                  [methods](const net::HttpServer::Request&, net::HttpServer::Response& resp) {
                    resp.status = 200;
                    resp.headers.Set("Allow", methods);
                  });
  }
  // A path that only cleaning tells apart from a route is sent there.
  server.HandlePrefix(
      "", "", [routes](const net::HttpServer::Request& req, net::HttpServer::Response& resp) {
        const std::string clean = CleanURLPath(req.path);
        if (clean != req.path) {
          const URLRoute* hit = nullptr;
          for (int pass = 0; pass < 2 && hit == nullptr; ++pass) {
            for (const URLRoute& r : routes) {
              if (r.method != req.method) continue;
              if (pass == 0 ? r.path == clean : EqualFold(r.path, clean)) {
                hit = &r;
                break;
              }
            }
          }
          if (hit != nullptr) {
            std::string location = hit->path;
            if (!req.query.empty()) location += "?" + req.query;
            resp.status = req.method == "GET" ? 301 : 307;
            resp.headers.Set("Location", location);
            return;
          }
        }
        SetPlain(resp, 404, "404 page not found");
      });
}

// ---- The executor's entry ----------------------------------------------------------

namespace {

// One request of the entry through the executor. `max_fields` bounds the
// properties a request brings: its header fields and its query's pairs
// together (0: no bound); past it the request gets 431 and its connection
// is closed, as the server answers a head of too many fields.
void ServeHTTPRequest(EventCallback& executor, std::uint32_t max_fields,
                      const net::HttpServer::Request& req, net::HttpServer::Response& resp) {
  if (max_fields > 0 && req.headers.size() + QueryPropertyCount(req.query) > max_fields) {
    SetPlain(resp, 431, "431 Request Header Fields Too Large");
    resp.headers.Set("Connection", "close");
    return;
  }
  MessagePtr msg = MessageFromHTTPRequest(req);
  if (log::IsEnable(log::kDebugLevel)) {
    log::Debugsf("request URL:%s, URI:%++v", MaskedTarget(req.target),
                 MaskedTarget(msg->RequestURL));
  }
  auto reply = executor.Handle(Context(), std::move(msg));
  if (!reply) {
    log::Errorsf("failed to execute ExecuteHandler, error=%++v", reply.error());
    WriteHTTPReply(nullptr, resp);
    return;
  }
  WriteHTTPReply(reply->get(), resp);
}

}  // namespace

Result<void> EventCallback::EnableHTTPRouterIfNecessary() {
  if (!router_) return {};
  std::vector<URLRoute> routes = URLRoutesOf(*router_);
  if (routes.empty()) return {};
  std::lock_guard lock(served_->mu);
  if (served_->entry) return {};

  const std::string host = opts_.CallbackHost.empty() ? "127.0.0.1" : opts_.CallbackHost;
  net::HttpServer::Options so;
  so.host = host;
  so.port = static_cast<std::uint16_t>(opts_.Port);
  // The callback server's limits: time-outs for heads and bodies, a
  // connection cap and a body budget, unless the settings change them.
  trusk::callback::ApplyServerLimits(opts_.EntryLimits, so);
  auto server = std::make_unique<net::HttpServer>(so);
  log::Infosf("Configured for Endpoint. => address: %s => port:%d", host, opts_.Port);
  for (const URLRoute& r : routes) {
    log::Infosf(std::string("*                         => ") +
                    (r.method == "PATCH" ? std::string("PATH") : r.method) + " %s",
                r.path);
  }
  RegisterURLRoutes(*server, routes,
                    [this, max_fields = so.max_header_fields](const net::HttpServer::Request& req,
                                                              net::HttpServer::Response& resp) {
                      ServeHTTPRequest(*this, max_fields, req, resp);
                    });
  auto started = (opts_.Port < 0 || opts_.Port > 65535)
                     ? Result<void>(Fail(Error(Sprintf("listen tcp: invalid port %d", opts_.Port))))
                     : server->Start();
  if (!started) {
    log::Errorsf("failed to Start: start http server error:%++v", started.error().Text());
    // A process whose entry cannot listen cannot serve its routes.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  log::Infosf("successfully started http server!");
  served_->entry = std::move(server);
  return {};
}

std::uint16_t EventCallback::HTTPEntryPort() const {
  std::lock_guard lock(served_->mu);
  return served_->entry ? served_->entry->port() : 0;
}

}  // namespace kit::handler
