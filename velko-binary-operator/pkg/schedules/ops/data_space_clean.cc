#include "velko-binary-operator/pkg/schedules/ops/data_space_clean.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "kit/common/error.h"
#include "kit/log/log.h"
#include "velko-binary-operator/pkg/mysql/mgr_operator.h"
#include "velko-binary-operator/pkg/utils/disk.h"
#include "velko-binary-operator/pkg/utils/hotbackup/binlog.h"

namespace velko::schedules::ops {

using kit::log::Debugsf;
using kit::log::Errorsf;
using kit::log::Infosf;
using kit::log::Warnsf;

std::string LocalDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

bool DataSpaceCleaner::CleanLog(std::string_view kind, std::string& date,
                                const std::string& today) {
  if (today == date) return true;
  mysql::MgrOperator op("Database", pool_);
  auto path = kind == "slow" ? op.QuerySlowLogFilePath() : op.QueryAuditLogFilePath();
  if (!path) {
    Errorsf("query %s log file path failed, err=%++v", kind, path.error());
    return false;
  }
  if (!path->empty()) {
    Infosf("start clean %s log file %s", kind, *path);
    std::error_code ec;
    std::filesystem::resize_file(*path, 0, ec);
    if (ec) {
      Errorsf("clean %s log file %s failed, err=%++v", kind, *path, ec.message());
    } else {
      Infosf("clean %s log file %s success", kind, *path);
    }
  }
  date = today;
  return true;
}

void DataSpaceCleaner::CleanBinlogs() {
  const std::string dir = conf_->GetString("mysql.data_dir");
  auto device = utils::QueryDeviceStorage(dir);
  if (!device) {
    Errorsf("query space of data dir %s failed, err=%++v", dir, device.error());
    return;
  }
  auto binlogs = utils::CalcDiskSpaceOfBinlog(dir);
  if (!binlogs) {
    Errorsf("query space of binlog failed, err=%++v", binlogs.error());
    return;
  }
  Debugsf("dataSpace: %s, usedSpace: %d, binlogUsedSpace: %d", dir, device->UsedSpace,
          binlogs->total);
  if (device->Space <= 0) {
    Warnsf("space of data dir %s is %d, no binlog is cleaned", dir, device->Space);
    return;
  }
  const std::int64_t share = binlogs->total / device->Space;
  if (share <= conf_->GetInt64("mysql.binlog_clean_condition_disk_usage_ratio")) return;

  Infosf("start clean binlog");
  std::vector<std::int64_t> numbers = binlogs->indexes;
  std::sort(numbers.begin(), numbers.end());
  const std::int64_t reserved = conf_->GetInt64("mysql.binlog_clean_reserved_number");
  const auto count = static_cast<std::int64_t>(numbers.size());
  if (reserved >= count) {
    Warnsf("size of binlog is less than or equals the config 'mysql.binlog_clean_reserved_number'");
    return;
  }
  if (reserved < 1) {
    Warnsf("the config 'mysql.binlog_clean_reserved_number' is %d, no binlog is cleaned",
           reserved);
    return;
  }
  const std::string target =
      kit::Sprintf("mysql-bin.%06d", numbers[static_cast<std::size_t>(count - reserved)]);
  Infosf("clean binlog to %s", target);
  if (auto r = mysql::MgrOperator("Database", pool_).CleanBinlog(target); !r) {
    Errorsf("clean binlog to %s failed, err=%++v", target, r.error());
  } else {
    Infosf("clean binlog to %s success", target);
  }
}

void DataSpaceCleaner::Do() {
  const std::string today = today_();
  if (!CleanLog("slow", slowLogCleanDate, today)) return;
  if (!CleanLog("audit", auditLogCleanDate, today)) return;
  if (conf_->GetBool("mysql.binlog_clean")) CleanBinlogs();
}

kit::Result<SchedulePtr> NewDataSpaceCleanSchedule(const config::Store& conf,
                                                   std::shared_ptr<DataSpaceCleaner> cleaner,
                                                   std::shared_ptr<Clock> clock) {
  return NewSchedule(std::string(kDataSpaceClean), conf, "schedule.data_space_clean",
                     [cleaner] { cleaner->Do(); }, std::move(clock));
}

}  // namespace velko::schedules::ops
