// The HAProxy operations the control server uses to point the database
// backend at a host by hand: the master election's own operations
// (schedules/elect.h), behind a narrow interface that tests can replace.
//
// The backend name, the server name and the port always come from the
// configuration (proxy.backend_name, proxy.server_name,
// proxy.backend_port); only the address (and the weight of an update) come
// from the caller. Each change runs in one Data Plane transaction that is
// committed with a forced reload whether the change succeeded or not; a
// change whose commit fails is reported as failed.
//
// Thread-safe: DataPlaneSteering builds a new Data Plane client for every
// call and holds no state of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/common/error.h"
#include "kit/common/result.h"
#include "orvix-common/haproxy/dataplane.h"
#include "velko-binary-operator/pkg/config/store.h"

namespace velko::backend {

// Where the Data Plane API is and who may use it.
struct DataPlaneAccess {
  std::string Host;  // base address, e.g. "http://127.0.0.1:5555"
  std::string UserName;
  std::string Password;
};

// The answer of QueryServer. exists false always means the server is
// missing (the API answered the query with a 404 status, held in error); an
// error with exists true is a failed query.
struct QueryServerResult {
  bool exists = false;
  orvix::haproxy::Server server;
  std::optional<kit::Error> error;
};

class HaproxySteering {
 public:
  virtual ~HaproxySteering() = default;
  virtual QueryServerResult QueryServer(const DataPlaneAccess& access,
                                        std::string_view server_name,
                                        std::string_view backend_name) = 0;
  virtual kit::Result<void> AddServer(const DataPlaneAccess& access, std::string_view ip) = 0;
  virtual kit::Result<void> UpdateServer(const DataPlaneAccess& access, std::string_view ip,
                                         int weight) = 0;
};

// The operations on the HAProxy Data Plane API.
class DataPlaneSteering final : public HaproxySteering {
 public:
  // `conf` names the backend, the server and the port; it must outlive this.
  explicit DataPlaneSteering(const config::Store& conf) : conf_(conf) {}

  QueryServerResult QueryServer(const DataPlaneAccess& access, std::string_view server_name,
                                std::string_view backend_name) override;
  kit::Result<void> AddServer(const DataPlaneAccess& access, std::string_view ip) override;
  kit::Result<void> UpdateServer(const DataPlaneAccess& access, std::string_view ip,
                                 int weight) override;

 private:
  const config::Store& conf_;
};

}  // namespace velko::backend
