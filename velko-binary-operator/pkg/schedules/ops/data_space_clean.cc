#include "velko-binary-operator/pkg/schedules/ops/data_space_clean.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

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

namespace {

bool EndsWith(std::string_view s, std::string_view end) { return s.ends_with(end); }

// Whether `name` is one of the server's own data files by its name: a
// table space, a redo, undo, DDL or tc log, a binlog index or an option
// file. Binlogs and relay logs are known by their first bytes.
bool DataFileName(std::string_view name) {
  for (std::string_view start :
       {"ibdata", "ib_logfile", "#ib_redo", "ibtmp", "undo", "aria_log", "ddl_log", "ddl_recovery",
        "tc.log", "mysql.ibd"}) {
    if (name.starts_with(start)) return true;
  }
  for (std::string_view end : {".ibd", ".ibu", ".ibt", ".frm", ".MYD", ".MYI", ".MAD", ".MAI",
                               ".CSV", ".CSM", ".ARZ", ".par", ".sdi", ".opt", ".index", ".cnf",
                               ".ibtmp", ".dblwr"}) {
    if (EndsWith(name, end)) return true;
  }
  return false;
}

}  // namespace

kit::Result<void> TruncateServerLog(const std::string& path, const std::string& data_dir) {
  struct stat data {};
  if (data_dir.empty() || ::stat(data_dir.c_str(), &data) != 0 || !S_ISDIR(data.st_mode)) {
    return kit::Fail(kit::PlainErrorf(
        "the data directory '%s' (mysql.data_dir) cannot be read, so the server's account is "
        "unknown; the file is left alone",
        data_dir));
  }
  // The server reads a relative name from its data directory.
  const std::string full = path.starts_with('/') ? path : data_dir + "/" + path;
  const std::string_view name = std::string_view(full).substr(full.rfind('/') + 1);
  if (DataFileName(name)) {
    return kit::Fail(kit::PlainErrorf(
        "%s is named as one of the server's own data files, not a log; it is left alone", full));
  }
  // No link is followed, and opening never blocks on a fifo or a device.
  const int fd = ::open(full.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return kit::Fail(kit::PlainErrorf("open %s failed: %s%s", full, std::strerror(err),
                                      err == ELOOP ? " (a link is not followed)" : ""));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return kit::Fail(kit::PlainErrorf("stat %s failed: %s", full, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return kit::Fail(kit::PlainErrorf("%s is not a regular file; it is left alone", full));
  }
  if (st.st_uid != data.st_uid) {
    return kit::Fail(kit::PlainErrorf(
        "%s is owned by user %d, not by the server's account (user %d, the owner of %s); it is "
        "left alone",
        full, static_cast<std::int64_t>(st.st_uid), static_cast<std::int64_t>(data.st_uid),
        data_dir));
  }
  // A binlog or a relay log begins with the binlog magic, whatever its name.
  char head[4] = {};
  if (::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
      std::memcmp(head, "\xfe" "bin", sizeof head) == 0) {
    return kit::Fail(kit::PlainErrorf("%s is a binlog or a relay log; it is left alone", full));
  }
  if (::ftruncate(fd, 0) != 0) {
    return kit::Fail(kit::PlainErrorf("truncate %s failed: %s", full, std::strerror(errno)));
  }
  return {};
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
    if (auto r = TruncateServerLog(*path, conf_->GetString("mysql.data_dir")); !r) {
      Errorsf("clean %s log file %s failed, err=%++v", kind, *path, r.error());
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
