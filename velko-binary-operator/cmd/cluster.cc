/*
 * Builds the operator's cluster wiring from objects the process owns. HoldOffRecoveriesFor and
 * ReadyToStartMysqlFor wrap the handlers' guards in a type-erased shared_ptr<void>, so callers can
 * keep a guard alive without knowing its type; errors pass through unchanged. PeerActionsOf and
 * ScheduleMakersOf each create their own ClusterClient and fill service structs with lambdas bound
 * to that client. members, conf and params are kept by pointer or captured by reference, so they
 * must outlive the returned actions and makers.
 */
#include "velko-binary-operator/cmd/cluster.h"

#include <chrono>
#include <memory>
#include <string>

#include "velko-binary-operator/pkg/config/config.h"
#include "velko-binary-operator/pkg/handlers/option_file.h"
#include "velko-binary-operator/pkg/handlers/recovery.h"
#include "velko-binary-operator/pkg/mysql/base_operator.h"
#include "velko-binary-operator/pkg/remote/client/cluster_client.h"
#include "velko-binary-operator/pkg/schedules/makers.h"
#include "velko-binary-operator/pkg/utils/hotbackup/binlog.h"
#include "velko-binary-operator/pkg/utils/process.h"
#include "velko-binary-operator/pkg/utils/run_lock.h"

namespace velko::cmd {
namespace {

// Wall-clock seconds since the epoch; it is the `now` hook of both the peer and the cluster
// services.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

kit::Result<std::shared_ptr<void>> HoldOffRecoveriesFor(const std::string& lock_path) {
  auto held = handlers::HoldOffRecoveries(lock_path);
  if (!held) return kit::Fail(std::move(held).error());
  // A shared_ptr<void> made from make_shared still runs the RecoveriesHeldOff destructor when the
  // last copy goes, because the control block records the real type; the lock is held exactly that
  // long.
  return std::shared_ptr<void>(std::make_shared<handlers::RecoveriesHeldOff>(std::move(*held)));
}

kit::Result<std::shared_ptr<void>> ReadyToStartMysqlFor(const handlers::Services& services) {
  auto ready = handlers::ReadyToStartMysql(services);
  if (!ready) return kit::Fail(std::move(ready).error());
  return std::shared_ptr<void>(std::make_shared<handlers::StartGuard>(std::move(*ready)));
}

handlers::PeerActions PeerActionsOf(common::MemberCache& members, const config::Store& conf,
                                    const common::RuntimeParams& params) {
  auto client = std::make_shared<remote::client::ClusterClient>(conf, members, params);
  handlers::PeerServices s;
  s.members = &members;
  s.cluster_id = conf.GetString("cluster_id");
  // The lambda owns a copy of the client pointer, so the client lives as long as the peer actions
  // do.
  s.send_members = [client] { return client->SendMembersRequest(); };
  s.now = UnixNow;
  return handlers::ClusterPeerActions(std::move(s));
}

schedules::Makers ScheduleMakersOf(common::MemberCache& members, const config::Store& conf,
                                   common::RuntimeParams& params,
                                   handlers::ServicesPtr recoveries) {
  auto client = std::make_shared<remote::client::ClusterClient>(conf, members, params);
  schedules::ClusterServices c;
  c.members = &members;
  c.conf = &conf;
  c.params = &params;
  c.send_heartbeat = [client] { return client->SendHeartBeatRequest(); };
  c.send_members = [client] { return client->SendMembersRequest(); };
  c.send_cluster_info = [client] { return client->SendClusterInfoToOrvix(); };
  // The cluster_id is read from conf on every alert rather than once at wiring time, which is why
  // conf is captured by reference.
  c.send_alert = [client, &conf](std::string_view name, const std::string& message) {
    return client->SendAlertMessage(conf.GetString("cluster_id"), name, message);
  };
  c.now = UnixNow;
  schedules::StatusServices st;
  st.members = &members;
  st.conf = &conf;
  st.pool = &mysql::DB();
  // The status services reuse the cluster's heartbeat sender, so both send through the one client
  // made above.
  st.send_heartbeat = c.send_heartbeat;
  st.set_role = [](std::string_view role) { return config::SetRole(role); };
  // The data directory is looked up on each check, so a changed mysql.data_dir takes effect
  // without rewiring.
  st.mysql_alive = [&conf] { return utils::ExistsMySqlProcess(conf.GetString("mysql.data_dir")); };
  st.restart_mysql = [] { return utils::RestartMysql(); };
  // Only the lock path is copied into this lambda, at wiring time; the services object itself is
  // not kept by it.
  st.hold_off_recoveries = [lock = recoveries->recovery_lock] {
    return HoldOffRecoveriesFor(lock);
  };
  // Capturing the ServicesPtr keeps the handlers' services alive for as long as the makers hold
  // this lambda.
  st.finish_cut_restore = [recoveries] {
    return handlers::FinishCutRestoreWhileRunning(recoveries);
  };
  st.settle_bootstrap_mark = [recoveries] { return ReadyToStartMysqlFor(*recoveries); };
  schedules::Makers makers;
  schedules::AddClusterMakers(makers, std::move(c), std::move(st));
  return makers;
}

}  // namespace velko::cmd
