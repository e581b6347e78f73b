// MgrOperator: what the operator learns of its own server inside a Group
// Replication group or, on a standby, of its replica channel; restarting
// Group Replication and purging binary logs. The schedules, role detection
// and the start-up tag these statements with the trace ID "Database".
//
// Queries run unlogged, the restart and the purge with the SQL log line.
// Failures are returned; QueryMember and the first statement of
// QueryMemberCount also log them. An unexpected fault inside the queries is
// caught, logged and returned as an error so that a schedule's tick goes on.
//
// Thread-safe: values hold only the trace ID.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "velko-binary-operator/pkg/mysql/base_operator.h"
#include "velko-binary-operator/pkg/mysql/records.h"

namespace velko::mysql {

struct MemberCount {
  std::int64_t member_count = 0;         // members the group is built for (seeds)
  std::int64_t normal_member_count = 0;  // members ONLINE or RECOVERING
};

class MgrOperator : public BaseOperator {
 public:
  using BaseOperator::BaseOperator;
  explicit MgrOperator(const BaseOperator& op) : BaseOperator(op) {}

  // None when the server is in no group.
  kit::Result<std::optional<MgrMemberDTO>> QueryMember() const;
  // On failure the error carries the counts read so far (see below).
  kit::Result<MemberCount> QueryMemberCount(MemberCount* partial = nullptr) const;
  kit::Result<std::int64_t> QueryGtidGap() const;
  kit::Result<std::int64_t> QueryGtidGapOfStandby(const std::string& retrieved,
                                                  const std::string& executed) const;
  // stop group_replication, SwitchBootstrapOff, start group_replication;
  // the first failure ends it (no start after a failed switch-off).
  kit::Result<void> RestartGroupReplication() const;
  // set global group_replication_bootstrap_group = OFF ("switch off
  // group_replication_bootstrap_group failed, err=..." when refused).
  kit::Result<void> SwitchBootstrapOff() const;
  kit::Result<std::string> QueryAuditLogFilePath() const;
  kit::Result<std::string> QuerySlowLogFilePath() const;
  // Every field empty when the server has no replica channel.
  kit::Result<StandbyMemberDTO> QueryStandbyMember() const;
  // `binlog` is built by the caller, never taken from a request.
  kit::Result<void> CleanBinlog(const std::string& binlog) const;
};

// The column-name map of the first row (nullable texts as "").
kit::Result<std::map<std::string, std::string>> ScanMap(const Rows& rows);

// The number of transactions a GTID set text holds beyond the first of each
// interval: "uuid:1-5:11-20,uuid2:7" gives 13.
std::int64_t calcGtidGap(std::string_view gtid_set);

}  // namespace velko::mysql
