// The operator's cluster wiring: the peer message handlers for the request
// gate and the schedule makers, on the process's own objects.
#pragma once

#include <memory>
#include <string>

#include "velko-binary-operator/pkg/common/member_cache.h"
#include "velko-binary-operator/pkg/common/runtime_params.h"
#include "velko-binary-operator/pkg/config/store.h"
#include "velko-binary-operator/pkg/handlers/cluster_peer.h"
#include "velko-binary-operator/pkg/handlers/handlers.h"
#include "velko-binary-operator/pkg/schedules/schedules.h"

namespace velko::cmd {

// Self-healing's hold on the recovery lock at `lock_path`
// (handlers::HoldOffRecoveries), as an object that keeps it while it lives.
kit::Result<std::shared_ptr<void>> HoldOffRecoveriesFor(const std::string& lock_path);
// handlers::ReadyToStartMysql for self-healing, its guard as an object that
// keeps SslLock while it lives (dropped in the thread that called).
kit::Result<std::shared_ptr<void>> ReadyToStartMysqlFor(const handlers::Services& services);

handlers::PeerActions PeerActionsOf(common::MemberCache& members, const config::Store& conf,
                                    const common::RuntimeParams& params);
// `recoveries`: the handlers' services, whose recovery lock self-healing
// waits for while one holds it, and whose cut restores the member status
// tick finishes.
schedules::Makers ScheduleMakersOf(common::MemberCache& members, const config::Store& conf,
                                   common::RuntimeParams& params, handlers::ServicesPtr recoveries);

}  // namespace velko::cmd
