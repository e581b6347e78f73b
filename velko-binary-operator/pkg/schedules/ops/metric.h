// The metric schedule: on every tick a list of metric lines about this
// member (lines of the local metrics exporter that are asked for, the data
// folder's file system, storage sums, max_connections, the Group Replication
// member state and the replication delay) goes to the platform's
// status-management service. On the proxy host the list is the one line
// "mysql_member_state_of_mgr 2".
//
// Only a failing df skips a tick; every other source that fails is logged
// and left out or replaced (see the .cc).
//
// Threads: the collection runs on the schedule's thread; it reads the own
// record of the member cache and uses the shared pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"
#include "velko-binary-operator/pkg/common/member_cache.h"
#include "velko-binary-operator/pkg/common/runtime_params.h"
#include "velko-binary-operator/pkg/config/store.h"
#include "velko-binary-operator/pkg/mysql/base_operator.h"
#include "velko-binary-operator/pkg/schedules/schedules.h"

namespace velko::schedules::ops {

// The code of a Group Replication member state: "OFFLINE" 0, "RECOVERING" 1,
// "ONLINE" 2, "UNREACHABLE" 3, "ERROR" 4, anything else 99.
std::int64_t MemberStateCode(std::string_view state);

// The exporter's lines to pass on: lines of exactly two blank-separated
// fields whose first field (labels included) is one of `wanted` (the names
// separated by ","), in the body's order; comment lines ("#") and empty ones
// never pass.
std::vector<std::string> FilterExporterLines(std::string_view body, std::string_view wanted);

// The statements only the metric schedule runs, without SQL log lines.
class MetricOperator : public mysql::BaseOperator {
 public:
  using BaseOperator::BaseOperator;
  struct Storage {
    std::int64_t length = 0;  // data plus index bytes
    std::int64_t data_length = 0;
    std::int64_t index_length = 0;
  };
  // Zeros with the error when the sums cannot be read (NULL without tables).
  kit::Result<Storage> QueryStorage() const;
  // 99 when the server is in no group.
  kit::Result<std::int64_t> QueryMemberState() const;
  // "" when the server has no such variable.
  kit::Result<std::string> QueryMaxConnections() const;
};

struct MetricDeps {
  const config::Store* conf = nullptr;
  const common::MemberCache* members = nullptr;
  const common::RuntimeParams* params = nullptr;
  mysql::PoolSlot* pool = &mysql::DB();
  // The exporter request's time limit; one that never answers must not stop
  // the schedule.
  std::chrono::milliseconds exporter_timeout{10000};
};

class MetricCollector {
 public:
  explicit MetricCollector(MetricDeps deps) : deps_(std::move(deps)) {}
  // The lines of one tick; nullopt when df fails (nothing is sent then).
  std::optional<std::vector<std::string>> Collect() const;
  // One tick: Collect, then send.
  void collectMetricsAndSendToStatusMgmt() const;

  std::vector<std::string> getMetricsFromExportor() const;
  std::vector<std::string> getMetricsFromDatabase() const;

 private:
  MetricDeps deps_;
};

// The schedule "MetricSchedule" with the period schedule.metric (seconds).
kit::Result<SchedulePtr> NewMetricSchedule(const config::Store& conf, MetricDeps deps,
                                           std::shared_ptr<Clock> clock = SystemClock());

}  // namespace velko::schedules::ops
