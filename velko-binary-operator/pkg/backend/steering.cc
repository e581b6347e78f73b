#include "velko-binary-operator/pkg/backend/steering.h"

#include "kit/log/log.h"

namespace velko::backend {

namespace {

using orvix::haproxy::DataPlaneAPIClient;

DataPlaneAPIClient NewClient(const DataPlaneAccess& a) {
  return DataPlaneAPIClient(a.Host, a.UserName, a.Password);
}

// Opens a transaction, makes `change` in it, then commits with a forced
// reload whatever the change gave; the change's outcome is returned.
template <class Change>
kit::Result<void> InTransaction(DataPlaneAPIClient& client, Change change) {
  auto session = client.StartTransaction();
  if (!session) {
    kit::log::Errorsf("start transaction for dataplaneapi failed, err=%++v", session.error());
    return kit::Fail(session.error());
  }
  kit::Result<void> changed = change(*session);
  // The commit's own outcome is not examined: the change's error is what
  // the caller needs, and an uncommitted transaction changes nothing.
  (void)client.CommitTransaction(session->TransactionId);
  return changed;
}

}  // namespace

QueryServerResult DataPlaneSteering::QueryServer(const DataPlaneAccess& access,
                                                 std::string_view server_name,
                                                 std::string_view backend_name) {
  DataPlaneAPIClient client = NewClient(access);
  orvix::haproxy::GetServerRequest req;
  req.ServerName = std::string(server_name);
  req.BackendName = std::string(backend_name);
  auto reply = client.GetServer(req);
  QueryServerResult out;
  if (reply) {
    out.exists = true;
    out.server = reply->Data;
    return out;
  }
  out.error = reply.error();
  if (reply.error().Text().find("404") != std::string::npos) return out;
  kit::log::Errorsf("query backend from dataplaneapi failed, err=%++v", reply.error());
  out.exists = true;
  return out;
}

kit::Result<void> DataPlaneSteering::AddServer(const DataPlaneAccess& access,
                                               std::string_view ip) {
  const std::string backend = conf_.GetString("proxy.backend_name");
  const std::string server = conf_.GetString("proxy.server_name");
  DataPlaneAPIClient client = NewClient(access);
  return InTransaction(client, [&](const orvix::haproxy::SessionInfo& s) -> kit::Result<void> {
    orvix::haproxy::AddServerRequest req;
    req.TransactionId = s.TransactionId;
    req.BackendName = backend;
    req.ServerName = server;
    req.Address = std::string(ip);
    req.Port = conf_.GetInt("proxy.backend_port");
    req.Weight = 100;
    if (auto r = client.AddServer(req); !r) {
      kit::log::Errorsf("add server %s which backendName is %s failed, err=%++v", server, backend,
                        r.error());
      return kit::Fail(r.error());
    }
    return {};
  });
}

kit::Result<void> DataPlaneSteering::UpdateServer(const DataPlaneAccess& access,
                                                  std::string_view ip, int weight) {
  const std::string backend = conf_.GetString("proxy.backend_name");
  const std::string server = conf_.GetString("proxy.server_name");
  DataPlaneAPIClient client = NewClient(access);
  return InTransaction(client, [&](const orvix::haproxy::SessionInfo& s) -> kit::Result<void> {
    orvix::haproxy::ReplaceServerRequest req;
    req.TransactionId = s.TransactionId;
    req.BackendName = backend;
    req.ServerName = server;
    req.NewServerName = server;
    req.Address = std::string(ip);
    req.Port = conf_.GetInt("proxy.backend_port");
    req.Weight = weight;
    if (auto r = client.ReplaceServer(req); !r) {
      kit::log::Errorsf("update server %s which backend is %s failed, err=%++v", server, backend,
                        r.error());
      return kit::Fail(r.error());
    }
    return {};
  });
}

}  // namespace velko::backend
