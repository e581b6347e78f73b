// The server's route table: exact routes by path and method, the redirects
// to a route that differs by a trailing slash or letter case, and prefix
// routes (see kit/net/http_server.h).

#include <algorithm>
#include <string>
#include <utility>

#include "kit/common/text.h"
#include "kit/net/http_server_internal.h"

namespace kit::net::internal {
namespace {

std::string_view TrimSlash(std::string_view p) {
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

void RouteTable::Handle(std::string_view method, std::string_view path,
                        HttpServer::Handler handler) {
  auto& routes = exact_[std::string(path)];
  for (Route& r : routes) {
    if (r.method == method) {
      r.handler = std::move(handler);
      return;
    }
  }
  routes.push_back(Route{std::string(method), std::move(handler)});
}

void RouteTable::HandlePrefix(std::string_view method, std::string_view prefix,
                              HttpServer::Handler handler) {
  prefixes_.push_back(PrefixRoute{std::string(method), std::string(prefix), std::move(handler)});
}

void RouteTable::SortPrefixes() {
  std::stable_sort(
      prefixes_.begin(), prefixes_.end(),
      [](const PrefixRoute& a, const PrefixRoute& b) { return a.prefix.size() > b.prefix.size(); });
}

void RouteTable::Dispatch(const HttpServer::Request& req, HttpServer::Response& resp) const {
  if (auto it = exact_.find(req.path); it != exact_.end()) {
    std::string allow;
    for (const Route& r : it->second) {
      if (r.method == req.method) {
        r.handler(req, resp);
        return;
      }
      if (!allow.empty()) allow += ", ";
      allow += r.method;
    }
    resp.headers.Set("Allow", allow);
    SetPlain(resp, 405, "405 method not allowed");
    return;
  }

  // A route that differs only by a trailing slash, then one that also
  // differs in letter case, when it serves this method.
  std::string_view want = TrimSlash(req.path);
  const std::string* fixed = nullptr;
  for (int pass = 0; pass < 2 && fixed == nullptr; ++pass) {
    for (const auto& [path, routes] : exact_) {
      std::string_view have = TrimSlash(path);
      bool same = pass == 0 ? have == want : kit::EqualFold(have, want);
      if (!same) continue;
      bool serves = std::any_of(routes.begin(), routes.end(),
                                [&](const Route& r) { return r.method == req.method; });
      if (serves) {
        fixed = &path;
        break;
      }
    }
  }
  if (fixed != nullptr) {
    std::string location = *fixed;
    if (!req.query.empty()) location += "?" + req.query;
    resp.status = req.method == "GET" ? 301 : 307;
    resp.headers.Set("Location", location);
    return;
  }

  for (const PrefixRoute& p : prefixes_) {
    if (req.path.starts_with(p.prefix) && (p.method.empty() || p.method == req.method)) {
      p.handler(req, resp);
      return;
    }
  }
  SetPlain(resp, 404, "404 page not found");
}

}  // namespace kit::net::internal
