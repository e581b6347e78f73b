// The makers of the cluster and member status schedules, for the program's
// maker table: each schedule gets its tick state and reads its period from
// the configuration when it is made.
#pragma once

#include <memory>

#include "velko-binary-operator/pkg/schedules/cluster.h"
#include "velko-binary-operator/pkg/schedules/member_status.h"
#include "velko-binary-operator/pkg/schedules/schedules.h"

namespace velko::schedules {

// Adds the makers of HeartbeatSchedule, HeartbeatCheckSchedule,
// ClusterMemberSyncSchedule, ClusterMasterElectSchedule and
// MemberStatusCheckSchedule to `makers`. The services are copied and kept
// for as long as a schedule made here lives.
void AddClusterMakers(Makers& makers, ClusterServices cluster, StatusServices status,
                      std::shared_ptr<Clock> clock = SystemClock());

}  // namespace velko::schedules
