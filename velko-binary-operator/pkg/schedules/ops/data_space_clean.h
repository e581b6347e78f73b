// The data-space clean schedule: once per local calendar day it empties the
// server's slow-query log and audit log files (truncated to length 0, the
// files stay), and on every pass, when mysql.binlog_clean is on, it purges
// old binlogs once their share of the data folder's file system
// (bytes / 1 KiB blocks, so 1024 times the fraction) is above
// mysql.binlog_clean_condition_disk_usage_ratio, keeping the newest
// mysql.binlog_clean_reserved_number binlogs.
//
// Only the server's own log files are emptied (TruncateServerLog): a path
// that the server's settings name is never followed to anything else.
//
// A failure ends the pass; the dates of the steps not reached stay, so the
// next tick tries them again.
//
// Threads: a pass runs on the schedule's thread, the only writer of the
// dates; it uses the shared pool.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kit/common/result.h"
#include "velko-binary-operator/pkg/config/store.h"
#include "velko-binary-operator/pkg/mysql/base_operator.h"
#include "velko-binary-operator/pkg/schedules/schedules.h"

namespace velko::schedules::ops {

// The local date as "YYYY-MM-DD".
std::string LocalDate();

// Empties the log file `path` only when it is the server's own log: a
// regular file owned by the owner of `data_dir` (the server's account),
// reached without following a link in any part of its path. A relative
// name, which the server reads from its data directory, must lie directly
// in it, as must an absolute name in it; an absolute name outside it must
// not lie in one of its folders either. Never a name that the server's own
// data uses (a table space, a redo, undo, DDL or tc log, a binlog index or
// state, an option file, a table's triggers, merge or archive files, an
// information file, a key or certificate, ...), nor a binlog or relay log
// by its first bytes. The file is looked at before it is opened for
// writing. Anything else is refused with the reason and left as it is.
kit::Result<void> TruncateServerLog(const std::string& path, const std::string& data_dir);

class DataSpaceCleaner {
 public:
  DataSpaceCleaner(const config::Store* conf, mysql::PoolSlot* pool = &mysql::DB(),
                   std::function<std::string()> today = LocalDate)
      : conf_(conf), pool_(pool), today_(std::move(today)) {}
  // One pass.
  void Do();

  const std::string& slow_log_clean_date() const { return slowLogCleanDate; }
  const std::string& audit_log_clean_date() const { return auditLogCleanDate; }

 private:
  // False when reading the path failed (the pass ends).
  bool CleanLog(std::string_view kind, std::string& date, const std::string& today);
  void CleanBinlogs();

  const config::Store* conf_;
  mysql::PoolSlot* pool_;
  std::function<std::string()> today_;
  std::string auditLogCleanDate;
  std::string slowLogCleanDate;
};

// The schedule "DataSpaceCleanSchedule" with the period
// schedule.data_space_clean (seconds).
kit::Result<SchedulePtr> NewDataSpaceCleanSchedule(const config::Store& conf,
                                                   std::shared_ptr<DataSpaceCleaner> cleaner,
                                                   std::shared_ptr<Clock> clock = SystemClock());

}  // namespace velko::schedules::ops
