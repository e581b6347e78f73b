/*
 * Registers five schedule makers by name. Each maker, when called with a configuration, builds a
 * fresh tick and passes it to NewSchedule with its period key and the clock. The services are
 * moved into shared const objects that the ticks capture, so they outlive this call.
 */
#include "velko-binary-operator/pkg/schedules/makers.h"

#include <string>

#include "velko-binary-operator/pkg/schedules/elect.h"

namespace velko::schedules {

void AddClusterMakers(Makers& makers, ClusterServices cluster, StatusServices status,
                      std::shared_ptr<Clock> clock) {
  auto cs = std::make_shared<const ClusterServices>(std::move(cluster));
  auto ss = std::make_shared<const StatusServices>(std::move(status));
  // make_tick runs on each maker call, so every schedule made gets its own HeartbeatTick or
  // MemberStatusTick, and two schedules never share tick state.
  auto add = [&](std::string_view name, std::string_view key, auto make_tick) {
    makers[std::string(name)] = [name, key, make_tick, clock](const config::Store& conf) {
      return NewSchedule(std::string(name), conf, key, make_tick(), clock);
    };
  };
  add(kHeartbeat, "schedule.heartbeat", [cs] {
    auto t = std::make_shared<HeartbeatTick>(*cs);
    return [cs, t] { t->Do(); };
  });
  add(kHeartbeatCheck, "schedule.heartbeat_check", [cs] {
    return [cs] { HeartbeatCheckTick(*cs); };
  });
  add(kClusterMemberSync, "schedule.cluster_members_sync", [cs] {
    return [cs] { MemberSyncTick(*cs); };
  });
  add(kClusterMasterElect, "schedule.cluster_master_elect", [cs] {
    return [cs] { ElectTick(*cs); };
  });
  add(kMemberStatusCheck, "schedule.member_status_check", [ss] {
    auto t = std::make_shared<MemberStatusTick>(*ss);
    return [ss, t] { t->Do(); };
  });
}

}  // namespace velko::schedules
