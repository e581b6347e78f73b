// What the broker operations and the request gate call: the broker clients,
// the container-engine client, the HTTP client of broker calls and the
// configuration values they read.
//
// The program's start builds one Services, hands it to the route table (every
// request's OperatorHandler gets it through its constructor) and to the gate,
// and keeps it for the life of the process. The configuration and the HTTP
// client are set before the callback server starts; the three clients are
// filled in afterwards, once the broker answered its probe, so requests that
// arrive earlier see them empty (the gate discards such requests; an
// operation fails with "... client is not initialized").
//
// Tests build a Services with fakes and hand it in the same way.
//
// Thread-safety: the clients may be set and read from any thread at once;
// the other fields are constant once the callback server has started.
#pragma once

#include <atomic>
#include <memory>

#include "brask-binary-operator/config/config.h"
#include "brask-binary-operator/solace/semp_client.h"
#include "kit/common/result.h"
#include "kit/contexts/context.h"

namespace brask::docker {
class Client;
}  // namespace brask::docker

namespace brask::rpc {
class RpcClient;
}  // namespace brask::rpc

namespace brask::handler {

struct Services {
  // The local broker's SEMP v2 and SEMP v1 clients.
  std::atomic<std::shared_ptr<solace::SEMPClient>> semp;
  std::atomic<std::shared_ptr<rpc::RpcClient>> rpc;
  // The engine that runs the broker's container.
  std::atomic<std::shared_ptr<const docker::Client>> engine;

  // The solace section of the configuration: the management account, the
  // default client password, the broker's container name.
  config::Solace solace;
  // How clients of other brokers are built: the HTTP client all broker calls
  // go through and the configured base paths.
  solace::Connection brokers;

  // The clients, or the failure an operation reports while one is missing.
  kit::Result<std::shared_ptr<solace::SEMPClient>> Semp() const;
  // The local SEMP v2 client for the calls made while serving the request of
  // `ctx`: every call ends when the request's time budget runs out.
  kit::Result<std::shared_ptr<solace::SEMPClient>> Semp(const kit::Context& ctx) const;
  kit::Result<std::shared_ptr<rpc::RpcClient>> Rpc() const;
  kit::Result<std::shared_ptr<const docker::Client>> Engine() const;
};

using ServicesPtr = std::shared_ptr<Services>;

// A Services whose configuration is `solace` and whose broker calls go
// through `http` (it must outlive the Services); no client yet.
ServicesPtr NewServices(const config::Solace& solace, kit::net::HttpClient* http);

}  // namespace brask::handler
