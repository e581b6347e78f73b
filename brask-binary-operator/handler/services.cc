/*
 * Each accessor loads one atomic client slot and turns an empty slot into a failure naming the
 * missing client, so operations report it instead of using a null pointer. The context overload
 * then binds the client's calls to the request's deadline. NewServices fills in only the
 * configuration and the broker connection; the clients are stored into their slots afterwards.
 */
#include "brask-binary-operator/handler/services.h"

#include <utility>

#include "kit/common/error.h"
#include "kit/contexts/handler_contexts.h"

namespace brask::handler {

kit::Result<std::shared_ptr<solace::SEMPClient>> Services::Semp() const {
  auto client = semp.load();
  if (!client) return kit::Fail(kit::Error("SEMP client is not initialized"));
  return client;
}

// The request's deadline is applied through WithDeadline on the loaded client; a missing client's
// failure is passed back unchanged, so callers see the same "not initialized" error as from the
// plain overload.
kit::Result<std::shared_ptr<solace::SEMPClient>> Services::Semp(const kit::Context& ctx) const {
  auto client = Semp();
  if (!client) return client;
  return (*client)->WithDeadline(kit::contexts::RequestDeadline(ctx));
}

kit::Result<std::shared_ptr<rpc::RpcClient>> Services::Rpc() const {
  auto client = rpc.load();
  if (!client) return kit::Fail(kit::Error("SEMP v1 client is not initialized"));
  return client;
}

kit::Result<std::shared_ptr<const docker::Client>> Services::Engine() const {
  auto client = engine.load();
  if (!client) return kit::Fail(kit::Error("the container-engine client is not initialized"));
  return client;
}

// Only the configuration and the broker connection are filled here; all three client slots stay
// empty until stored later, so each accessor fails until then.
ServicesPtr NewServices(const config::Solace& solace, kit::net::HttpClient* http) {
  auto s = std::make_shared<Services>();
  s->solace = solace;
  // The connection keeps the raw `http` pointer alongside the configured config and
  // private-monitor base paths; it does not own the HTTP client.
  s->brokers = solace::Connection{http, solace.base_path.config, solace.base_path.private_monitor};
  return s;
}

}  // namespace brask::handler
