/*
 * Builds the local broker's two clients from one Solace config: the password is decrypted once and
 * handed to both, the HTTP client is shared by both, and the SEMP v1 client is made only after a
 * GetVPNs call through the new SEMP v2 client succeeds.
 */
#include "brask-binary-operator/solace/local_clients.h"

#include <string>
#include <utility>

#include "brask-binary-operator/config/config.h"
#include "brask-binary-operator/solace/rpc/rpc.h"
#include "brask-binary-operator/util/aes.h"
#include "kit/log/log.h"

namespace brask::solace {

kit::Result<LocalClients> InitDefaultSEMPClient(const config::Solace& conf,
                                                kit::net::HttpClient* http) {
  auto password = util::DecryptByAES(conf.password, conf.password_key);
  if (!password) {
    kit::log::Errorsf("decrypt password failed: %v", password.error());
    return kit::Fail(std::move(password).error());
  }
  const Connection conn{http, conf.base_path.config, conf.base_path.private_monitor};
  auto client = InitSEMPClient(conn, conf.host, conf.user, *password, conf.schema);
  if (!client) return kit::Fail(std::move(client).error());

  // Any probe failure ends start-up here, before the v1 client exists, so the caller gets both
  // clients or neither.
  if (auto probe = (*client)->GetVPNs(); !probe) return kit::Fail(probe.error().error());

  kit::log::Infosf("init SEMP client success");
  // SEMP v1 speaks the same scheme as SEMP v2: it carries the management
  // password on every call.
  std::string scheme = conf.schema.empty() ? "https" : conf.schema;
  LocalClients out;
  out.semp = *std::move(client);
  out.rpc = std::make_shared<rpc::RpcClient>(http, scheme + "://" + conf.host + "/SEMP", conf.user,
                                             *password);
  return out;
}

}  // namespace brask::solace
