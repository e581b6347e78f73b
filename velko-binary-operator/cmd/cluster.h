// The operator's cluster wiring: the peer message handlers for the request
// gate and the schedule makers, on the process's own objects.
#pragma once

#include "velko-binary-operator/pkg/common/member_cache.h"
#include "velko-binary-operator/pkg/common/runtime_params.h"
#include "velko-binary-operator/pkg/config/store.h"
#include "velko-binary-operator/pkg/handlers/cluster_peer.h"
#include "velko-binary-operator/pkg/schedules/schedules.h"

namespace velko::cmd {

handlers::PeerActions PeerActionsOf(common::MemberCache& members, const config::Store& conf,
                                    const common::RuntimeParams& params);
schedules::Makers ScheduleMakersOf(common::MemberCache& members, const config::Store& conf,
                                   common::RuntimeParams& params);

}  // namespace velko::cmd
