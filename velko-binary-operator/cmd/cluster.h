// The operator's cluster wiring: the peer message handlers for the request
// gate and the schedule makers, on the process's own objects.
#pragma once

#include <string>

#include "velko-binary-operator/pkg/common/member_cache.h"
#include "velko-binary-operator/pkg/common/runtime_params.h"
#include "velko-binary-operator/pkg/config/store.h"
#include "velko-binary-operator/pkg/handlers/cluster_peer.h"
#include "velko-binary-operator/pkg/schedules/schedules.h"

namespace velko::cmd {

handlers::PeerActions PeerActionsOf(common::MemberCache& members, const config::Store& conf,
                                    const common::RuntimeParams& params);
// `recovery_lock`: the lock file of recoveries; self-healing waits while
// one holds it.
schedules::Makers ScheduleMakersOf(common::MemberCache& members, const config::Store& conf,
                                   common::RuntimeParams& params,
                                   const std::string& recovery_lock);

}  // namespace velko::cmd
