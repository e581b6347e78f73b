/*
 * Registers the makers for the metric and data-space clean schedules; each maker builds its
 * schedule from the config store it is given.
 */
#include "velko-binary-operator/pkg/schedules/ops/makers.h"

#include "velko-binary-operator/pkg/schedules/ops/data_space_clean.h"
#include "velko-binary-operator/pkg/schedules/ops/metric.h"

namespace velko::schedules::ops {

void AddMakers(Makers& makers, const common::MemberCache& members,
               const common::RuntimeParams& params) {
  // Captures `members` and `params` by reference, so both must outlive every schedule this maker
  // builds.
  makers[std::string(kMetric)] = [&members, &params](const config::Store& conf) {
    MetricDeps deps;
    deps.conf = &conf;
    deps.members = &members;
    deps.params = &params;
    return NewMetricSchedule(conf, deps);
  };
  makers[std::string(kDataSpaceClean)] = [](const config::Store& conf) {
    return NewDataSpaceCleanSchedule(conf, std::make_shared<DataSpaceCleaner>(&conf));
  };
}

}  // namespace velko::schedules::ops
