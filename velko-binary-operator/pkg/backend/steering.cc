/*
 * Adapts the election's HaproxyBackend to the HaproxySteering interface. Each method builds a new
 * HaproxyBackend from the stored configuration and passes the access host, user name and password
 * through as strings. QueryServer also copies the election's answer, field by field, into this
 * namespace's result type.
 */
#include "velko-binary-operator/pkg/backend/steering.h"

#include <string>

#include "velko-binary-operator/pkg/schedules/elect.h"

namespace velko::backend {

// The election's operations do the work (schedules/elect.h); this adapter
// only hands over the access values and reshapes the query's answer.

QueryServerResult DataPlaneSteering::QueryServer(const DataPlaneAccess& access,
                                                 std::string_view server_name,
                                                 std::string_view backend_name) {
  // A new backend object on every call, so no client state is carried from one call to the next.
  const schedules::HaproxyBackend api(conf_);
  schedules::QueryServerResult q =
      api.QueryServer(access.Host, access.UserName, access.Password, std::string(server_name),
                      std::string(backend_name));
  QueryServerResult out;
  out.exists = q.exists;
  out.error = std::move(q.error);
  // The server is copied only when the query returned one; otherwise out.server keeps its
  // default-constructed values.
  if (q.server) {
    out.server = orvix::haproxy::Server{q.server->Name, q.server->Address, q.server->Port,
                                        q.server->Check, q.server->Weight};
  }
  return out;
}

kit::Result<void> DataPlaneSteering::AddServer(const DataPlaneAccess& access,
                                               std::string_view ip) {
  // The election's result is returned unchanged, so its error text reaches the caller as it is.
  return schedules::HaproxyBackend(conf_).AddServer(access.Host, access.UserName, access.Password,
                                                    std::string(ip));
}

kit::Result<void> DataPlaneSteering::UpdateServer(const DataPlaneAccess& access,
                                                  std::string_view ip, int weight) {
  return schedules::HaproxyBackend(conf_).UpdateServer(access.Host, access.UserName,
                                                       access.Password, std::string(ip), weight);
}

}  // namespace velko::backend
