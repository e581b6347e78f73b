// The local broker's clients, built once by the run command at start-up.
#pragma once

#include <memory>

#include "brask-binary-operator/solace/semp_client.h"
#include "kit/common/result.h"

namespace kit::net {
class HttpClient;
}  // namespace kit::net

namespace brask::rpc {
class RpcClient;
}  // namespace brask::rpc

namespace brask::config {
struct Solace;
}  // namespace brask::config

namespace brask::solace {

// The local broker's two clients.
struct LocalClients {
  std::shared_ptr<SEMPClient> semp;     // SEMP v2
  std::shared_ptr<rpc::RpcClient> rpc;  // SEMP v1
};

// Start-up: decrypts solace.password (a failure is logged), builds the local
// SEMP v2 client, probes the broker with GetVPNs and, when that succeeds,
// builds the SEMP v1 client. Both go through `http`, which must outlive
// them. Called once by the run command.
kit::Result<LocalClients> InitDefaultSEMPClient(const config::Solace& conf,
                                                kit::net::HttpClient* http);

}  // namespace brask::solace
