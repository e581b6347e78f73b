/*
 * Serves the control API on one HttpServer whose single catch-all handler passes every request to
 * Impl::Serve. Serve picks a route by exact path, then checks the upper-cased method and the Token
 * header before calling the route's handler, so a handler runs only for a request that passed
 * both. The handlers hold no state of their own: they read and change the services' member cache,
 * runtime switches, configuration store and steering. InitBackendServer builds those services from
 * the process's shared objects and keeps a started server for the rest of the process.
 */
#include "velko-binary-operator/pkg/backend/server.h"

#include <cctype>
#include <map>
#include <string_view>

#include "kit/common/json.h"
#include "kit/log/log.h"
#include "kit/net/http_server.h"
#include "velko-binary-operator/pkg/security/aes.h"

namespace velko::backend {

namespace {

using Request = kit::net::HttpServer::Request;
using Response = kit::net::HttpServer::Response;

constexpr std::string_view kInvalidRequest = "invalid request";
constexpr std::string_view kServerError = "server error";

// Every refusal and empty success goes out as plain text; the body is copied, so a string_view
// over a constant is enough.
void Answer(Response& resp, int status, std::string_view body) {
  resp.status = status;
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.body = std::string(body);
}

// The cast to unsigned char keeps bytes above 127 out of toupper's negative range; "get" becomes
// "GET", other bytes pass as they are.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Equal texts, in a time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Only a length mismatch returns early; equal lengths always run the whole loop.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // OR-ing each byte's XOR keeps any difference without a branch: "ab" against "ac" leaves diff
    // at 1.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace

struct BackendServer::Impl {
  ControlSettings settings;
  ServerServices services;
  kit::net::HttpServer http;

  // The lambda reads the member settings, already moved in because it is declared before http;
  // with the fields reordered it would read settings not yet constructed.
  Impl(ControlSettings s, ServerServices sv)
      : settings(std::move(s)), services(sv), http([&] {
          kit::net::HttpServer::Options o;
          o.host = settings.ListenHost;
          o.port = settings.Port;
          return o;
        }()) {}

  // The token check: true when the request may go on.
  bool validateRequest(const Request& req) const {
    // The header name is matched in any case; a missing header refuses without a log line.
    const std::string* token = req.headers.FindFold("Token");
    if (token == nullptr) return false;
    auto plain = security::Decrypt(*token, settings.TokenKey);
    if (!plain) {
      kit::log::Errorsf("decrypt token failed, err=%++v", plain.error());
      return false;
    }
    // The decrypted text must match the access token byte for byte; one trailing blank is enough
    // to refuse.
    if (!ConstantTimeEqual(*plain, settings.AccessToken)) {
      kit::log::Errorsf("token is invalid");
      return false;
    }
    return true;
  }

  void HandleInfo(const Request&, Response& resp) {
    ClusterMembersDTO dto;
    dto.Current = services.members->CurrentMember();
    dto.Members = services.members->GetMembers();
    // A record that cannot be written as JSON answers 503 "server error".
    auto text = kit::json::Marshal(dto);
    if (!text) {
      Answer(resp, 503, kServerError);
      return;
    }
    resp.status = 200;
    resp.headers.Set("Content-Type", "application/json");
    resp.body = std::move(*text);
  }

  void HandleSet(const Request& req, Response& resp) {
    std::map<std::string, std::string> values;
    // The whole body is parsed into texts before any switch is set, so an object with one non-text
    // value changes nothing.
    if (!kit::json::Unmarshal(req.body, values)) {
      Answer(resp, 503, kServerError);
      return;
    }
    for (const auto& [key, value] : values) {
      // Pairs are applied in key order, as the map sorts them, and each value is logged as given.
      kit::log::Infosf("set runtime option '%s' to '%s'", key, value);
      services.params->Set(key, value);
    }
    Answer(resp, 200, "");
  }

  void HandleHaproxy(const Request& req, Response& resp) {
    HaproxyBackendDTO dto;
    if (!kit::json::Unmarshal(req.body, dto)) {
      Answer(resp, 503, kServerError);
      return;
    }
    // From here on the election leaves HAProxy to the administrator, also
    // when the steps below fail.
    services.params->Set(common::kClusterMasterElect, "false");

    const config::Store& conf = *services.conf;
    // Read on each request, so a changed proxy.* key takes effect on the next call.
    DataPlaneAccess access{conf.GetString("proxy.dataplane_apihost"),
                           conf.GetString("proxy.username"), conf.GetString("proxy.password")};
    QueryServerResult found = services.steering->QueryServer(
        access, conf.GetString("proxy.server_name"), conf.GetString("proxy.backend_name"));
    // The exists flag is tested first: a query that reports the server missing leads to an add
    // whatever its error flag says.
    if (!found.exists) {
      if (!services.steering->AddServer(access, dto.BackendHost)) {
        Answer(resp, 503, "add backend information failed");
        return;
      }
    } else if (found.error) {
      Answer(resp, 503, "query backend information failed");
      return;
    } else if (found.server.Address != dto.BackendHost) {
      if (!services.steering->UpdateServer(access, dto.BackendHost, 100)) {
        Answer(resp, 503, "update backend information failed");
        return;
      }
    }
    Answer(resp, 200, "");
  }

  // Every request: only the three paths are served.
  void Serve(const Request& req, Response& resp) {
    using Method = void (Impl::*)(const Request&, Response&);
    struct Route {
      std::string_view path;
      std::string_view method;
      Method handler;
    };
    static constexpr Route kRoutes[] = {
        {"/info", "GET", &Impl::HandleInfo},
        {"/set", "POST", &Impl::HandleSet},
        {"/haproxy", "POST", &Impl::HandleHaproxy},
    };
    // The first entry whose path equals the request's exactly decides; "/info/" matches none and
    // falls through to 404.
    for (const Route& r : kRoutes) {
      if (req.path != r.path) continue;
      // The method is tested before the token, so a wrong method answers 405 even without a Token
      // header.
      if (Upper(req.method) != r.method) {
        Answer(resp, 405, kInvalidRequest);
      } else if (!validateRequest(req)) {
        Answer(resp, 401, kInvalidRequest);
      } else {
        (this->*r.handler)(req, resp);
      }
      return;
    }
    Answer(resp, 404, "404 page not found\n");
  }
};

BackendServer::BackendServer(ControlSettings settings, ServerServices services)
    : impl_(std::make_unique<Impl>(std::move(settings), services)) {
  // One handler under the "/" prefix takes every path so that Serve alone decides 404 and 405; it
  // reaches Impl through impl_, owned by this server.
  impl_->http.HandlePrefix("", "/", [this](const Request& req, Response& resp) {
    impl_->Serve(req, resp);
  });
}

// Stops the listener before impl_, whose Serve the handler calls, is destroyed.
BackendServer::~BackendServer() { Stop(); }

kit::Result<void> BackendServer::Start() { return impl_->http.Start(); }
std::uint16_t BackendServer::port() const { return impl_->http.port(); }
void BackendServer::Stop() { impl_->http.Stop(); }

// The steering is built on the first call only, with that call's conf; later calls reuse it.
void InitBackendServer(const ControlSettings& settings, const config::Store& conf) {
  // Made once and kept until the process ends, like the other servers.
  static DataPlaneSteering* steering = new DataPlaneSteering(conf);
  ServerServices services;
  services.members = &common::NewMemberCache();
  services.params = &common::GetRuntimeParams();
  services.conf = &conf;
  services.steering = steering;
  // A started server is never deleted, so it serves until the process ends.
  auto* server = new BackendServer(settings, services);
  if (!server->Start()) {
    // Without a listener the operator runs on without its control server.
    delete server;
  }
}

}  // namespace velko::backend
