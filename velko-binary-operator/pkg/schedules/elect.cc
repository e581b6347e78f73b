/*
 * Runs the election tick that points HAProxy's managed backend server at the primary IP named by
 * the cluster's members, with the Data Plane operations it uses to query, add, replace and delete
 * that server. ElectTick queries the server first, builds an ElectionView from the database
 * members, and then either deletes the server when the cluster is unusable or shows several
 * masters, or adds or replaces it with the first fresh witness's MasterMemberIp. Each change goes
 * through InTransaction, which opens a transaction on a fresh time-limited client, applies the
 * change and commits. A failed change is logged and passed to send_alert, whose own result is only
 * logged.
 */
#include "velko-binary-operator/pkg/schedules/elect.h"

#include <chrono>
#include <memory>

#include "kit/common/json.h"
#include "kit/log/log.h"
#include "kit/net/http_client.h"
#include "orvix-common/haproxy/dataplane.h"

namespace velko::schedules {
namespace {

using orvix::haproxy::DataPlaneAPIClient;

// No call of the election may hang for ever on an API that never answers.
std::unique_ptr<DataPlaneAPIClient> Client(const std::string& host, const std::string& user,
                                           const std::string& password) {
  // Each call builds its own client with these limits: five seconds to connect and thirty to read
  // or write bound how long any single request can block the caller.
  kit::net::HttpClient::Options o;
  o.connect_timeout = std::chrono::seconds(5);
  o.read_timeout = std::chrono::seconds(30);
  o.write_timeout = std::chrono::seconds(30);
  return std::make_unique<DataPlaneAPIClient>(host, user, password,
                                              std::make_unique<kit::net::HttpClient>(o));
}

// One change inside one transaction. The transaction is committed (with a
// forced reload) whether the change succeeded or not; a change counts as done
// only when its commit succeeded too, since until then HAProxy runs what it
// ran before. A failed change's error wins over a failed commit's.
template <class Change>
kit::Result<void> InTransaction(const std::string& host, const std::string& user,
                                const std::string& password, Change change) {
  // The transaction is opened before the change and committed after it even when the change
  // failed, so a transaction that was started is closed here whether or not the change worked.
  auto client = Client(host, user, password);
  auto session = client->StartTransaction();
  if (!session) {
    kit::log::Errorsf("start transaction for dataplaneapi failed, err=%++v", session.error());
    // No transaction exists yet, so there is nothing to commit and the start error is returned
    // unchanged.
    return kit::Fail(session.error());
  }
  kit::Result<void> r = change(*client, *session);
  if (auto commit = client->CommitTransaction(session->TransactionId); !commit) {
    kit::log::Errorsf("commit transaction %s for dataplaneapi failed, err=%++v",
                      session->TransactionId, commit.error());
    if (r) return kit::Fail(commit.error());
  }
  return r;
}

std::string MembersJson(const common::MemberList& l) {
  // value_or falls back to an empty JSON array when marshalling fails, so an alert message still
  // carries a body.
  return kit::json::Marshal(l).value_or("[]");
}

// Only logs: an alert that could not be sent does not change what the tick does next.
void LogAlert(const kit::Result<void>& r) {
  if (!r) {
    kit::log::Errorsf("send alert message to status mgmt failed, err=%++v", r.error());
  } else {
    kit::log::Infosf("send alert message to status mgmt");
  }
}

}  // namespace

// On success exists keeps its default true and the reply's Data fields are copied into server,
// with error left empty.
QueryServerResult HaproxyBackend::QueryServer(const std::string& host,
                                              const std::string& userName,
                                              const std::string& password,
                                              const std::string& serverName,
                                              const std::string& backendName) const {
  QueryServerResult out;
  orvix::haproxy::GetServerRequest req;
  req.ServerName = serverName;
  req.BackendName = backendName;
  auto r = Client(host, userName, password)->GetServer(req);
  if (r) {
    const auto& d = r->Data;
    out.server = BackendServer{d.ServerName, d.Address, d.Port, d.Check, d.Weight};
    return out;
  }
  out.error = r.error();
  // Only an error IsNotFound accepts sets exists to false; any other error is logged here, which
  // is why ElectTick returns on it without logging it again.
  if (orvix::haproxy::IsNotFound(r.error())) {
    out.exists = false;
  } else {
    kit::log::Errorsf("query backend from dataplaneapi failed, err=%++v", r.error());
  }
  return out;
}

kit::Result<void> HaproxyBackend::AddServer(const std::string& host, const std::string& userName,
                                            const std::string& password,
                                            const std::string& ip) const {
  // The names and port are read before the transaction, and the lambda takes them by reference, so
  // one set of values is used throughout; a new server always gets weight 100.
  const std::string backend = conf_.GetString("proxy.backend_name");
  const std::string server = conf_.GetString("proxy.server_name");
  const int port = conf_.GetInt("proxy.backend_port");
  return InTransaction(host, userName, password, [&](DataPlaneAPIClient& c,
                                                      const orvix::haproxy::SessionInfo& tx) {
    orvix::haproxy::AddServerRequest req;
    req.TransactionId = tx.TransactionId;
    req.BackendName = backend;
    req.ServerName = server;
    req.Address = ip;
    req.Port = port;
    req.Weight = 100;
    auto r = c.AddServer(req);
    if (!r) {
      kit::log::Errorsf("add server %s which backendName is %s failed, err=%++v", server, backend,
                        r.error());
      return kit::Result<void>(kit::Fail(r.error()));
    }
    return kit::Result<void>();
  });
}

kit::Result<void> HaproxyBackend::UpdateServer(const std::string& host,
                                               const std::string& userName,
                                               const std::string& password, const std::string& ip,
                                               int weight) const {
  const std::string backend = conf_.GetString("proxy.backend_name");
  const std::string server = conf_.GetString("proxy.server_name");
  const int port = conf_.GetInt("proxy.backend_port");
  return InTransaction(host, userName, password, [&](DataPlaneAPIClient& c,
                                                      const orvix::haproxy::SessionInfo& tx) {
    // NewServerName repeats the current name, so the entry keeps its name while its address, port
    // and weight take ip, proxy.backend_port and the caller's weight.
    orvix::haproxy::ReplaceServerRequest req;
    req.TransactionId = tx.TransactionId;
    req.BackendName = backend;
    req.ServerName = server;
    req.NewServerName = server;
    req.Address = ip;
    req.Port = port;
    req.Weight = weight;
    auto r = c.ReplaceServer(req);
    if (!r) {
      kit::log::Errorsf("update server %s which backend is %s failed, err=%++v", server, backend,
                        r.error());
      return kit::Result<void>(kit::Fail(r.error()));
    }
    return kit::Result<void>();
  });
}

kit::Result<void> HaproxyBackend::DeleteServer(const std::string& host,
                                               const std::string& userName,
                                               const std::string& password) const {
  // Only the names identify the server to delete, so proxy.backend_port is not read here.
  const std::string backend = conf_.GetString("proxy.backend_name");
  const std::string server = conf_.GetString("proxy.server_name");
  return InTransaction(host, userName, password, [&](DataPlaneAPIClient& c,
                                                      const orvix::haproxy::SessionInfo& tx) {
    orvix::haproxy::DeleteServerRequest req;
    req.TransactionId = tx.TransactionId;
    req.BackendName = backend;
    req.ServerName = server;
    auto r = c.DeleteServer(req);
    if (!r) {
      kit::log::Errorsf("delete server %s failed, err=%++v", server, r.error());
      return kit::Result<void>(kit::Fail(r.error()));
    }
    return kit::Result<void>();
  });
}

// Counts as not ok each member whose operator is ONLINE or RECOVERING while its group state is
// neither; a member whose operator is in any other state is never counted, whatever its group
// state.
ElectionView ViewOf(const common::MemberList& l, std::int64_t now, std::int64_t period) {
  ElectionView v;
  v.n = l.size();
  for (const common::Member& m : l) {
    const bool operator_up = m.OperatorState == common::kOperatorStateOnline ||
                             m.OperatorState == common::kOperatorStateRecovering;
    const bool in_group = m.MemberState == common::kMemberStateOnline ||
                          m.MemberState == common::kMemberStateRecovering;
    if (operator_up && !in_group) ++v.not_ok;
    if (m.Role == common::kRoleMaster) ++v.masters;
  }
  // Integer division sets the bar: three members give 3 / 2 + 1 = 2, so two not ok is unusable and
  // one is usable; four give 3, so two not ok is still usable; two or fewer members are usable
  // whatever their states.
  v.usable = v.n <= 2 || static_cast<std::size_t>(v.not_ok) < v.n / 2 + 1;
  // The witness is the first member in list order that passes; its member state plays no part. A
  // reported count of 3 needs at least 2 normal, 4 needs 3, and a count of 0 never qualifies.
  for (const common::Member& m : l) {
    if (m.Role != common::kRoleUnknown && HeartbeatFresh(now, m.HeartbeatTime, period) &&
        m.MemberCount > 0 && m.NormalMemberCount > 0 &&
        m.NormalMemberCount >= m.MemberCount / 2 + 1) {
      v.witness = m;
      break;
    }
  }
  return v;
}

void ElectTick(const ClusterServices& s) {
  // Only the exact string false turns the tick off; any other value, such as False, lets it run.
  if (s.params->Get(common::kClusterMasterElect) == "false") return;
  const config::Store& conf = *s.conf;
  // The tick works on this local copy of the database members for the rest of the call, including
  // the JSON put into alerts.
  const common::MemberList l = s.members->GetDbMembers();
  const std::string host = conf.GetString("proxy.dataplane_apihost");
  const std::string user = conf.GetString("proxy.username");
  const std::string password = conf.GetString("proxy.password");
  const std::string backend = conf.GetString("proxy.backend_name");
  const std::string server = conf.GetString("proxy.server_name");
  // Built per tick on the same configuration store, so each operation reads the current names and
  // port.
  const HaproxyBackend api(conf);

  QueryServerResult q = api.QueryServer(host, user, password, server, backend);
  // A failed query other than not-found ends the tick with no change and no alert, because the
  // server's state is unknown.
  if (q.exists && q.error) return;  // logged by QueryServer
  const bool missing = !q.exists;

  const ElectionView v = ViewOf(l, s.now(), conf.GetInt64("schedule.heartbeat"));
  // Both faults share one path; the log and alert text say which, and when both hold the unusable
  // case is the one named.
  if (!v.usable || v.masters > 1) {
    if (!v.usable) {
      kit::log::Infosf(
          ">>>the number of unavailable nodes in the cluster reaches more than half, try to delete "
          "server %s in backend %s",
          server, backend);
    } else {
      kit::log::Infosf(
          ">>>the number of master nodes in the cluster reaches more than 1, try to delete server "
          "%s in backend %s",
          server, backend);
    }
    // With the server already missing there is nothing to delete, so no request and no alert are
    // sent; a lasting fault therefore alerts once instead of on every tick.
    if (missing) return;
    if (auto r = api.DeleteServer(host, user, password); !r) {
      kit::log::Errorsf("delete server %s in backend %s when MGR is unavailable failed, err=%++v",
                        server, backend, r.error());
      LogAlert(s.send_alert("delete server failed",
                            kit::Sprintf("delete server %s in backend %s when MGR is unavailable "
                                         "failed",
                                         server, backend)));
      // A failed delete sends only its failure alert, not the unavailable-cluster one.
      return;
    }
    const std::string message =
        !v.usable ? kit::Sprintf("the number of available nodes is less than half, cluster info: "
                                 "\n%s",
                                 MembersJson(l))
                  : kit::Sprintf("there is more than 1 master in cluster %s, cluster info:\n%s",
                                 conf.GetString("cluster_id"), MembersJson(l));
    LogAlert(s.send_alert("VELKO cluster is unavailable", message));
    kit::log::Infosf("...delete server %s in backend %s success", server, backend);
    return;
  }

  // No fresh witness, or one that names no primary, leaves HAProxy as it is for this tick.
  if (!v.witness || v.witness->MasterMemberIp.empty()) return;
  const std::string master_ip = v.witness->MasterMemberIp;
  if (missing) {
    kit::log::Infosf(">>> try to add backend server ip %s", master_ip);
    if (auto r = api.AddServer(host, user, password, master_ip); !r) {
      kit::log::Errorsf("add backend server ip %s failed, err=%++v", master_ip, r.error());
      LogAlert(s.send_alert("add master ip in haproxy backend failed",
                            kit::Sprintf("add backend server ip to %s failed", master_ip)));
      return;
    }
    kit::log::Infosf("...add backend server ip %s success", master_ip);
    return;
  }
  const std::string old = q.server ? q.server->Address : std::string();
  // An existing server whose address already equals the primary IP needs no transaction, so a
  // steady tick makes only the one query.
  if (old == master_ip) return;
  kit::log::Infosf(">>> try to switch the backend ip from %s to %s", old, master_ip);
  // Weight 100 matches what AddServer gives a new server.
  if (auto r = api.UpdateServer(host, user, password, master_ip, 100); !r) {
    kit::log::Errorsf("switch backend server ip to %s failed, err=%++v", master_ip, r.error());
    LogAlert(s.send_alert("switch master ip in haproxy backend failed",
                          kit::Sprintf("switch backend server ip to %s failed", master_ip)));
    return;
  }
  kit::log::Infosf("...switch backend server ip to %s success", master_ip);
}

}  // namespace velko::schedules
