// The master election on the proxy host, and the four operations on
// HAProxy's one managed backend server that it (and the control server)
// uses.
//
// Each election tick decides afresh from the member cache whether the
// cluster is usable and which IP the primary has, and makes the server
// proxy.server_name of backend proxy.backend_name point there through the
// Data Plane API; when the cluster is not usable, or shows two masters, it
// deletes that server and alerts the platform. It keeps no state between
// ticks and sends nothing to the peers. It does nothing while the runtime
// switch cluster_master_elect is exactly "false".
//
// The HAProxy operations build a new Data Plane client per call (with a time
// limit, so an API that never answers cannot hold the election thread) and
// make each change inside one transaction, committed with a forced reload
// whether the change succeeded or not; a change whose commit fails is a
// failed change (logged at error level with the cause). The server is
// missing only when the API answered its query with a 404 status. The
// backend, server name and port always come from the configuration; only the
// IP and weight from the caller.
//
// Thread-safe: the operations may run on any thread at once; the tick runs
// on the election schedule's thread and never holds the cache lock while it
// talks to the API.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/common/error.h"
#include "kit/common/result.h"
#include "velko-binary-operator/pkg/common/member.h"
#include "velko-binary-operator/pkg/config/store.h"
#include "velko-binary-operator/pkg/schedules/cluster.h"

namespace velko::schedules {

// The managed server as the API reports it.
struct BackendServer {
  std::string Name;
  std::string Address;
  int Port = 0;
  std::string Check;
  int Weight = 0;
};

// exists false: the server is missing (error holds the API's 404 reply). exists
// true with an error: the query failed. exists true, no error: `server`.
struct QueryServerResult {
  bool exists = true;
  std::optional<BackendServer> server;
  std::optional<kit::Error> error;
};

class HaproxyBackend {
 public:
  // Reads proxy.backend_name, proxy.server_name and proxy.backend_port at
  // each call.
  explicit HaproxyBackend(const config::Store& conf) : conf_(conf) {}

  QueryServerResult QueryServer(const std::string& host, const std::string& userName,
                                const std::string& password, const std::string& serverName,
                                const std::string& backendName) const;
  kit::Result<void> AddServer(const std::string& host, const std::string& userName,
                              const std::string& password, const std::string& ip) const;
  kit::Result<void> UpdateServer(const std::string& host, const std::string& userName,
                                 const std::string& password, const std::string& ip,
                                 int weight) const;
  kit::Result<void> DeleteServer(const std::string& host, const std::string& userName,
                                 const std::string& password) const;

 private:
  const config::Store& conf_;
};

// What the tick reads of L (the database members, IP-descending).
struct ElectionView {
  std::size_t n = 0;
  int not_ok = 0;
  int masters = 0;
  bool usable = false;
  std::optional<common::Member> witness;  // the first fresh witness
};
// `period` is schedule.heartbeat; `now` Unix seconds.
ElectionView ViewOf(const common::MemberList& db_members, std::int64_t now, std::int64_t period);

// One election tick.
void ElectTick(const ClusterServices& s);

}  // namespace velko::schedules
