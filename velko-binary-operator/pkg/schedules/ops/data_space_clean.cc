#include "velko-binary-operator/pkg/schedules/ops/data_space_clean.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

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

// Whether `name` is one the server's own data uses: a table space, a redo,
// undo, DDL or tc log, a binlog index or state, an option file, a table's
// triggers, merge, archive or full-text engine files, a replication or
// backup information file, a key or certificate, or a cluster state file.
// Binlogs and relay logs are also known by their first bytes.
bool DataFileName(std::string_view name) {
  for (std::string_view start :
       {"ibdata", "ib_logfile", "#ib_redo", "ibtmp", "undo", "aria_log", "ddl_log", "ddl_recovery",
        "tc.log", "mysql.ibd", "xtrabackup_", "grastate", "gvwstate", "galera", "#sql"}) {
    if (name.starts_with(start)) return true;
  }
  for (std::string_view end :
       {".ibd", ".ibu", ".ibt", ".frm", ".MYD", ".MYI", ".MAD", ".MAI", ".CSV", ".CSM", ".ARZ",
        ".ARM", ".MRG", ".TRG", ".TRN", ".isl", ".par", ".sdi", ".opt", ".index", ".state", ".info",
        "_info", ".cnf", ".ibtmp", ".dblwr", ".pem", ".key", ".crt", ".pid", ".sst"}) {
    if (name.ends_with(end)) return true;
  }
  // A full-text engine's table files: "<db>.mrn" and the ones named after
  // it ("<db>.mrn.0000105" and so on).
  for (std::size_t at = name.find(".mrn"); at != std::string_view::npos;
       at = name.find(".mrn", at + 1)) {
    if (at + 4 == name.size() || name[at + 4] == '.') return true;
  }
  return false;
}

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

kit::Error Refused(const std::string& full, std::string_view why) {
  return kit::PlainErrorf("%s %s; it is left alone", full, why);
}

// The folders of `path` in order, and its last name; "." parts are dropped.
// False for an empty name, a ".." anywhere, or a path that ends in a folder.
bool SplitPath(std::string_view path, std::vector<std::string>& folders, std::string& name) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, slash - at);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = slash + 1;
  }
  if (parts.empty() || path.ends_with('/')) return false;
  name = std::move(parts.back());
  parts.pop_back();
  folders = std::move(parts);
  return true;
}

}  // namespace

kit::Result<void> TruncateServerLog(const std::string& path, const std::string& data_dir) {
  // The data directory is the operator's own setting: it is taken as it is
  // configured, links included.
  Fd data(data_dir.empty() ? -1
                           : ::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat data_st {};
  if (data.fd < 0 || ::fstat(data.fd, &data_st) != 0) {
    return kit::Fail(kit::PlainErrorf(
        "the data directory '%s' (mysql.data_dir) cannot be read, so the server's account is "
        "unknown; the file is left alone",
        data_dir));
  }
  // The server reads a relative name from its data directory.
  const bool relative = !path.starts_with('/');
  const std::string full = relative ? data_dir + "/" + path : path;
  std::vector<std::string> folders;
  std::string name;
  if (!SplitPath(path, folders, name)) {
    return kit::Fail(Refused(full, "does not name a file without \"..\""));
  }
  if (DataFileName(name)) {
    return kit::Fail(Refused(full, "is named as one of the server's own data files, not a log"));
  }
  // The folder the file lies in: the data directory itself for a relative
  // name and for an absolute one whose folder is named as it is configured;
  // else every folder from the root down, none of them a link, and none
  // below the data directory (a database's folder).
  std::vector<std::string> data_folders;
  std::string data_last;
  const bool in_data =
      relative || (SplitPath(std::string_view(data_dir).substr(
                                 0, std::max<std::size_t>(data_dir.find_last_not_of('/') + 1, 1)),
                             data_folders, data_last) &&
                   [&] {
                     data_folders.push_back(data_last);
                     return data_folders == folders;
                   }());
  Fd parent;
  if (in_data) {
    if (relative && !folders.empty()) {
      return kit::Fail(Refused(full, "lies in a folder of the data directory, not directly in it"));
    }
    parent = Fd(::dup(data.fd));
    if (parent.fd < 0) {
      return kit::Fail(kit::PlainErrorf("dup %s failed: %s", data_dir, std::strerror(errno)));
    }
  } else {
    parent = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string walked;
    for (const auto& folder : folders) {
      struct stat st {};
      if (::fstat(parent.fd, &st) == 0 && st.st_dev == data_st.st_dev &&
          st.st_ino == data_st.st_ino) {
        return kit::Fail(
            Refused(full, "lies in a folder of the data directory, not directly in it"));
      }
      walked += "/" + folder;
      Fd next(::openat(parent.fd, folder.c_str(),
                       O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.fd < 0) {
        const int err = errno;
        struct stat lst {};
        if (::fstatat(parent.fd, folder.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(lst.st_mode)) {
          return kit::Fail(
              Refused(full, kit::Sprintf("lies behind the link %s (a link is not followed)", walked)));
        }
        return kit::Fail(kit::PlainErrorf("open %s failed: %s", walked, std::strerror(err)));
      }
      parent = std::move(next);
    }
  }
  // Looked at before it is opened for writing: opening a device or a fifo
  // may itself do something.
  Fd at(::openat(parent.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (at.fd < 0) {
    return kit::Fail(kit::PlainErrorf("open %s failed: %s", full, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(at.fd, &st) != 0) {
    return kit::Fail(kit::PlainErrorf("stat %s failed: %s", full, std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode)) return kit::Fail(Refused(full, "is a link (a link is not followed)"));
  if (!S_ISREG(st.st_mode)) return kit::Fail(Refused(full, "is not a regular file"));
  if (st.st_uid != data_st.st_uid) {
    return kit::Fail(Refused(
        full, kit::Sprintf("is owned by user %d, not by the server's account (user %d, the owner "
                           "of %s)",
                           static_cast<std::int64_t>(st.st_uid),
                           static_cast<std::int64_t>(data_st.st_uid), data_dir)));
  }
  // The very file looked at, opened for writing.
  const std::string self = "/proc/self/fd/" + std::to_string(at.fd);
  Fd fd(::open(self.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) {
    return kit::Fail(kit::PlainErrorf("open %s failed: %s", full, std::strerror(errno)));
  }
  struct stat opened {};
  if (::fstat(fd.fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return kit::Fail(Refused(full, "changed while it was opened"));
  }
  // A binlog or a relay log begins with the binlog magic, whatever its name.
  char head[4] = {};
  if (::pread(fd.fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
      std::memcmp(head, "\xfe" "bin", sizeof head) == 0) {
    return kit::Fail(Refused(full, "is a binlog or a relay log"));
  }
  if (::ftruncate(fd.fd, 0) != 0) {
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
