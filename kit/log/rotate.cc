#include "kit/log/rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kit/common/format.h"

namespace kit::log {
namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Rotated names carry the time as "2006-01-02T15-04-05.000" (UTC).
constexpr std::size_t kStampLen = 23;

Error SysError(std::string_view what, const std::string& path, int err) {
  return Error(Sprintf("%s %s: %s", what, path, std::strerror(err)));
}

std::string_view Dir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view Base(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of the last element, from its final dot on ("" if none).
std::string_view Ext(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

void Put(std::string& out, long v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) out.append(width - s.size(), '0');
  out += s;
}

std::string Stamp(SystemTime t) {
  auto ms = std::chrono::floor<milliseconds>(t);
  auto day = std::chrono::floor<days>(ms);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss<milliseconds> hms(ms - day);
  std::string out;
  Put(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  Put(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  Put(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  Put(out, hms.hours().count(), 2);
  out += '-';
  Put(out, hms.minutes().count(), 2);
  out += '-';
  Put(out, hms.seconds().count(), 2);
  out += '.';
  Put(out, hms.subseconds().count(), 3);
  return out;
}

std::optional<SystemTime> ParseStamp(std::string_view s) {
  if (s.size() != kStampLen) return std::nullopt;
  static constexpr std::string_view kShape = "0000-00-00T00-00-00.000";
  int v[7] = {};
  int field = 0;
  for (std::size_t i = 0; i < kStampLen; ++i) {
    if (kShape[i] == '0') {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v[field] = v[field] * 10 + (s[i] - '0');
    } else {
      if (s[i] != kShape[i]) return std::nullopt;
      ++field;
    }
  }
  std::chrono::year_month_day ymd{std::chrono::year(v[0]),
                                  std::chrono::month(static_cast<unsigned>(v[1])),
                                  std::chrono::day(static_cast<unsigned>(v[2]))};
  if (!ymd.ok() || v[3] > 23 || v[4] > 59 || v[5] > 59) return std::nullopt;
  const std::chrono::sys_time<milliseconds> t = std::chrono::sys_days(ymd) +
                                                std::chrono::hours(v[3]) +
                                                std::chrono::minutes(v[4]) +
                                                std::chrono::seconds(v[5]) + milliseconds(v[6]);
  // Counted in nanoseconds, a time holds only the years 1677 to 2262: a
  // stamp outside them is no backup of ours and would wrap.
  if (t < std::chrono::ceil<milliseconds>(SystemTime::min()) ||
      t > std::chrono::floor<milliseconds>(SystemTime::max())) {
    return std::nullopt;
  }
  return SystemTime(t);
}

// How far past now a backup's stamp may lie and still set where a writer's
// stamps start: a clock set back by up to a day (a time zone or daylight
// saving mistake put right) keeps the order of the backups.
constexpr std::chrono::hours kBackupSeedMargin{24};

// Backup names tried after a taken one before a rotation gives up; each
// taken name is a file in the folder, so the search ends well before this.
constexpr int kMaxBackupNameTries = 1 << 20;

// Renames `from` to `to` unless `to` exists; 0 or the errno. On a file
// system that cannot rename that way, a hard link (which fails on an
// existing name too) and the removal of the old name do the move.
int MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int unlink_err = errno;
    ::unlink(to.c_str());  // the file keeps its one name: nothing was moved
    return unlink_err;
  }
  return 0;
}

struct Backup {
  SystemTime time;
  std::string name;  // without the folder
};

// The backups of `path` in its folder, by the stamp in their names; none when
// the folder cannot be read.
std::vector<Backup> ListBackups(std::string_view path) {
  const std::string dir(Dir(path));
  std::string_view name = Base(path);
  std::string_view ext = Ext(name);
  std::string prefix(name.substr(0, name.size() - ext.size()));
  prefix += '-';
  std::vector<Backup> backups;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return backups;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() != prefix.size() + kStampLen + ext.size() || !n.starts_with(prefix) ||
        !n.ends_with(ext)) {
      continue;
    }
    if (auto t = ParseStamp(n.substr(prefix.size(), kStampLen))) {
      backups.push_back({*t, std::string(n)});
    }
  }
  ::closedir(d);
  return backups;
}

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(std::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string JoinLogPath(std::string_view file_path, std::string_view instance_id,
                        std::string_view filename) {
  std::string joined;
  for (std::string_view part : {file_path, instance_id, filename}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return joined;

  bool rooted = joined.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out += '/';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out += '.';
  return out;
}

Result<void> MakeDirs(const std::string& dir, unsigned mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error(Sprintf("mkdir %s: not a directory", dir)));
  }
  std::string_view parent = Dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    KIT_TRY(MakeDirs(std::string(parent), mode));
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return Fail(SysError("mkdir", dir, errno));
  }
  return {};
}

RotatingFile::RotatingFile(Options options) : options_(std::move(options)) {}

RotatingFile::~RotatingFile() {
  std::lock_guard lock(mu_);
  (void)FlushLocked();  // nobody is left to tell of a failure
  if (fd_ >= 0) ::close(fd_);
}

SystemTime RotatingFile::Now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string RotatingFile::BackupName(std::string_view path, SystemTime t) {
  std::string_view name = Base(path);
  std::string_view ext = Ext(name);
  std::string out(path.substr(0, path.size() - ext.size()));
  out += '-';
  out += Stamp(t);
  out += ext;
  return out;
}

void RotatingFile::Reopen() {
  std::lock_guard lock(mu_);
  (void)FlushLocked();  // the logger flushes first and reports; this is a last catch
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<void> RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  auto flushed = FlushLocked();
  auto written = WriteLocked(data);
  return flushed ? written : flushed;
}

Result<void> RotatingFile::Append(std::string_view data, bool& was_empty, std::size_t& queued) {
  auto len = static_cast<std::int64_t>(data.size());
  if (len > options_.max_bytes) {
    return Fail(
        Error(Sprintf("write length %d exceeds maximum file size %d", len, options_.max_bytes)));
  }
  std::lock_guard lock(queue_mu_);
  was_empty = queued_lens_.empty();
  queued_.append(data);
  queued_lens_.push_back(static_cast<std::uint32_t>(data.size()));
  queued = queued_.size();
  return {};
}

Result<void> RotatingFile::Flush() {
  std::lock_guard lock(mu_);
  return FlushLocked();
}

// The queue is taken whole and written piece by piece as Write would, but
// consecutive pieces that need no rotation go out in one system call.
Result<void> RotatingFile::FlushLocked() {
  {
    std::lock_guard lock(queue_mu_);
    if (queued_lens_.empty()) return {};
    writing_.swap(queued_);
    writing_lens_.swap(queued_lens_);
  }
  Result<void> result;
  auto keep_first = [&](Result<void> r) {
    if (!r && result) result = std::move(r);
  };
  const std::string_view all = writing_;
  std::size_t run_start = 0, run_len = 0, at = 0;
  auto write_run = [&]() -> Result<void> {
    if (run_len == 0) return {};
    auto r = WriteAll(fd_, all.substr(run_start, run_len));
    run_len = 0;
    if (!r) return Fail(Error(Sprintf("write %s: %s", options_.path, r.error().Text())));
    return {};
  };
  for (std::uint32_t n : writing_lens_) {
    const std::size_t piece = at;
    at += n;
    const auto len = static_cast<std::int64_t>(n);
    Result<void> ready;
    if (fd_ < 0) {
      ready = OpenExistingOrNew(n);
    } else if (size_ + len > options_.max_bytes) {
      keep_first(write_run());
      ready = Rotate();
    }
    if (!ready) {
      keep_first(std::move(ready));
      continue;  // this piece is lost, as Write would lose it
    }
    if (run_len == 0) run_start = piece;
    run_len += n;
    // Counted even if the write fails: some of the bytes may land.
    size_ += len;
  }
  keep_first(write_run());
  writing_.clear();
  writing_lens_.clear();
  if (writing_.capacity() > (1u << 20)) std::string().swap(writing_);
  return result;
}

Result<void> RotatingFile::WriteLocked(std::string_view data) {
  auto len = static_cast<std::int64_t>(data.size());
  if (len > options_.max_bytes) {
    return Fail(
        Error(Sprintf("write length %d exceeds maximum file size %d", len, options_.max_bytes)));
  }
  if (fd_ < 0) {
    KIT_TRY(OpenExistingOrNew(data.size()));
  } else if (size_ + len > options_.max_bytes) {
    KIT_TRY(Rotate());
  }
  auto r = WriteAll(fd_, data);
  // Count the bytes even on a failed write: some of them may have landed.
  size_ += len;
  if (!r) return Fail(Error(Sprintf("write %s: %s", options_.path, r.error().Text())));
  return {};
}

// Another writer may have the same file open (a logger being replaced), so
// the file is never truncated: a fresh file is created by rename and append.
Result<void> RotatingFile::Open() {
  const std::string& path = options_.path;
  KIT_TRY(MakeDirs(std::string(Dir(path)), 0750));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(SysError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(SysError("stat", path, err));
  }
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

Result<void> RotatingFile::OpenExistingOrNew(std::size_t write_len) {
  KIT_TRY(Open());
  if (size_ + static_cast<std::int64_t>(write_len) > options_.max_bytes) return Rotate();
  return {};
}

Result<void> RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  const std::string& path = options_.path;
  // A backup is never renamed over: two rotations in one millisecond (or a
  // name another writer took) move on to the next free millisecond. The
  // stamps of this writer's backups also never go back, so that pruning,
  // which keeps the newest by stamp, keeps the newest lines.
  // A writer's first rotation starts after the newest backup already in the
  // folder: after a restart with the clock set back, new backups would
  // otherwise sort before the old ones, and pruning would delete each new
  // one at once. Only stamps up to kBackupSeedMargin past now count: a
  // backup stamped further ahead (a clock that ran far forward, or a name
  // put there by hand) would move every later stamp past it, out of reach
  // of age pruning and, near the last year a stamp can hold, past the names
  // that can be read back. Such a file is left alone; the rename never
  // replaces it.
  if (!backups_seeded_) {
    const SystemTime latest = Now() + kBackupSeedMargin;
    for (const Backup& b : ListBackups(path)) {
      if (b.time > latest) continue;
      if (!last_backup_ || b.time > *last_backup_) last_backup_ = b.time;
    }
    backups_seeded_ = true;
  }
  SystemTime stamp = std::chrono::floor<milliseconds>(Now());
  if (last_backup_ && stamp <= *last_backup_) stamp = *last_backup_ + milliseconds(1);
  for (int tries = 0;; ++tries) {
    const std::string backup = BackupName(path, stamp);
    const int err = MoveWithoutReplacing(path, backup);
    if (err == 0) {
      last_backup_ = stamp;
      break;
    }
    if (err == ENOENT) break;  // no file to move: a fresh one is started
    if (err != EEXIST || tries >= kMaxBackupNameTries) return Fail(SysError("rename", path, err));
    stamp += milliseconds(1);
  }
  KIT_TRY(Open());
  Prune();
  return {};
}

void RotatingFile::Prune() {
  if (options_.max_backups <= 0 && options_.max_age_days <= 0) return;
  const std::string dir(Dir(options_.path));
  std::vector<Backup> backups = ListBackups(options_.path);

  // Newest first; the first max_backups survive the count limit.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });
  std::size_t keep = backups.size();
  if (options_.max_backups > 0) {
    keep = std::min(keep, static_cast<std::size_t>(options_.max_backups));
  }
  const SystemTime cutoff = Now() - days(options_.max_age_days);
  for (std::size_t i = 0; i < backups.size(); ++i) {
    bool too_old = options_.max_age_days > 0 && backups[i].time < cutoff;
    if (i >= keep || too_old) {
      // A file that cannot be removed is tried again at the next rotation.
      ::unlink((dir + "/" + backups[i].name).c_str());
    }
  }
}

}  // namespace kit::log
