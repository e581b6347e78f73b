// The program's makers of the metric and data-space clean schedules.
#pragma once

#include "velko-binary-operator/pkg/common/member_cache.h"
#include "velko-binary-operator/pkg/common/runtime_params.h"
#include "velko-binary-operator/pkg/schedules/schedules.h"

namespace velko::schedules::ops {

// Adds "MetricSchedule" and "DataSpaceCleanSchedule" to `makers`; the
// schedules read `members` and `params`, which outlive them.
void AddMakers(Makers& makers, const common::MemberCache& members,
               const common::RuntimeParams& params);

}  // namespace velko::schedules::ops
