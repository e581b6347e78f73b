#include "velko-binary-operator/pkg/backend/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "kit/common/error.h"
#include "kit/log/log.h"
#include "velko-binary-operator/pkg/config/config.h"
#include "velko-binary-operator/pkg/handlers/recovery.h"
#include "velko-binary-operator/pkg/handlers/ssl_handlers.h"
#include "velko-binary-operator/pkg/mysql/base_operator.h"
#include "velko-binary-operator/pkg/security/aes.h"
#include "velko-binary-operator/pkg/utils/files.h"
#include "velko-binary-operator/pkg/utils/gzip.h"
#include "velko-binary-operator/pkg/utils/hotbackup/binlog.h"
#include "velko-binary-operator/pkg/utils/hotbackup/tool_secrets.h"
#include "velko-binary-operator/pkg/utils/process.h"
#include "velko-binary-operator/pkg/utils/run_lock.h"
#include "velko-binary-operator/pkg/utils/shell.h"
#include "velko-binary-operator/pkg/utils/tar.h"

namespace velko::backend {

namespace fs = std::filesystem;
using kit::log::Errorsf;
using kit::log::Infosf;
using kit::log::Warnsf;

namespace {

constexpr std::string_view kDefaultWorkingDir = "/data/recovery";
constexpr int kDefaultPort = 3306;

std::string WithoutLineFeeds(std::string s) {
  std::erase(s, '\n');
  return s;
}

std::string BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Erase(std::string s, std::string_view part) {
  for (auto at = s.find(part); at != std::string::npos; at = s.find(part, at)) {
    s.erase(at, part.size());
  }
  return s;
}

// Runs `command` through "/bin/bash -c" with the given standard input and
// output (-1: /dev/null) and `lock` handed on (-1: none), and waits; a
// start failure, a non-zero exit or a signal is an error.
kit::Result<void> RunWith(const std::string& command, int in_fd, int out_fd, int lock) {
  auto pid = utils::SpawnBash(command, {.in = in_fd, .out = out_fd, .lock = lock});
  if (!pid) return kit::Fail(std::move(pid).error());
  auto status = utils::WaitChild(*pid);
  if (!status) return kit::Fail(std::move(status).error());
  return utils::ExitResult(*status);
}

// What the run made under the working folder, removed after a complete run:
// nothing else there is ever removed.
class MadePaths {
 public:
  // Makes the folder `path` (0700) with its missing parents; when it was not
  // there, the run owns it, yet at the end removes it only when empty: it
  // holds only what the run made, which goes first, unless someone put
  // something there meanwhile.
  kit::Result<void> Folder(const std::string& path) {
    const bool made = !utils::ExistsPath(path);
    KIT_TRY(utils::MkdirAll(path, false, 0700));
    if (made) paths_.push_back({path, false});
    return {};
  }
  // Notes `path`, which the run has made, as its own with all it holds.
  void Own(const std::string& path) { paths_.push_back({path, true}); }
  kit::Result<void> RemoveAll() const {
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
      std::error_code ec;
      if (it->whole) {
        fs::remove_all(it->path, ec);
      } else if (::rmdir(it->path.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY) {
        ec = std::error_code(errno, std::generic_category());
      }
      if (ec) return kit::Fail(utils::PathError("remove", it->path, ec.value()));
    }
    return {};
  }

 private:
  struct Made {
    std::string path;
    bool whole;  // removed with everything in it; else only when empty
  };
  std::vector<Made> paths_;
};

using Unwrap = kit::Result<void> (*)(std::string_view src, std::string_view dst,
                                     std::string_view key);

// Unwraps every file of `dir` into the same folder under its name without
// `suffixes`, and removes the original.
kit::Result<void> UnwrapEach(const std::string& dir, std::string_view verb,
                             std::initializer_list<std::string_view> suffixes, Unwrap unwrap,
                             std::string_view key) {
  auto names = utils::ReadDirNames(dir);
  if (!names) {
    Errorsf("open %s failed, err=%++v", dir, names.error());
    return kit::Fail(std::move(names).error());
  }
  for (const auto& n : *names) {
    const std::string src = utils::JoinPath(dir, n);
    std::string dst = src;
    for (auto suffix : suffixes) dst = Erase(std::move(dst), suffix);
    Infosf(">>>>>>%s file %s", verb, n);
    if (auto r = unwrap(src, dst, key); !r) {
      Errorsf("%s file %s failed, err=%++v", verb, n, r.error());
      return r;
    }
    if (::unlink(src.c_str()) != 0) {
      auto err = utils::PathError("remove", src, errno);
      Errorsf("remove file %s failed, err=%++v", src, err);
      return kit::Fail(std::move(err));
    }
    Infosf("...done!");
  }
  return {};
}

// Decrypts, then decompresses, every file of `dir`, as the first name says.
kit::Result<void> UnwrapIncrement(const std::string& dir, const std::string& first,
                                  const std::string& key) {
  if (first.find(".xbcrypt") != std::string::npos) {
    KIT_TRY(UnwrapEach(dir, "decrypt", {".xbcrypt"}, security::DecryptFile, key));
  }
  if (isCompress(first)) {
    KIT_TRY(UnwrapEach(
        dir, "decompress", {".qp", ".zst"},
        [](std::string_view src, std::string_view dst, std::string_view) {
          return utils::Decompress(src, dst);
        },
        key));
  }
  return {};
}

// The increment unpacked: its folder, and the first of its entries in name
// order, which tells how they are all wrapped.
struct Increment {
  std::string dir;
  std::string first;
};

// Unpacks the increment archive into a folder that the run makes new in
// the working folder (0700, "increment-" and a name of its own), and checks
// it: one folder that holds files. Whatever stands in the working folder,
// an "increment" folder of the user's included, is never read or removed.
// The failure is already logged.
kit::Result<Increment> UnpackIncrement(const RecoveryArgs& a, const std::string& working,
                                       MadePaths& made) {
  auto root = utils::MakeTempDir(working, "increment-");
  kit::Result<std::string> top;
  if (!root) {
    top = kit::Fail(std::move(root).error());
  } else {
    made.Own(*root);
    top = utils::UnPack(a.increment_backup_path, *root);
  }
  if (!top) {
    auto err = kit::PlainErrorf("uncompress increment backup file failed, err=%++v", top.error());
    Errorsf("%v", err);
    return kit::Fail(std::move(err));
  }
  const std::string& increment_root = *root;
  auto entries = utils::ReadDirNames(increment_root);
  if (!entries) {
    auto err = kit::PlainErrorf("open %s failed, err=%++v", increment_root, entries.error());
    Errorsf("%v", err);
    return kit::Fail(std::move(err));
  }
  if (entries->size() != 1) {
    auto err = kit::PlainErrorf(
        "invalid increment backup file, please use backup file which generate by mardo");
    Errorsf("%v", err);
    return kit::Fail(std::move(err));
  }
  const std::string increment_dir = utils::JoinPath(increment_root, entries->front());
  auto files = utils::ReadDirNames(increment_dir);
  if (!files) {
    auto err = kit::PlainErrorf("open %s failed, err=%++v", increment_dir, files.error());
    Errorsf("%v", err);
    return kit::Fail(std::move(err));
  }
  if (files->empty()) {
    auto err =
        kit::PlainErrorf("increment backup tar file %s has no files", a.increment_backup_path);
    Errorsf("%v", err);
    return kit::Fail(std::move(err));
  }
  return Increment{increment_dir, files->front()};
}

// Unpacks the full archive into a folder that the run makes new in the day
// folder and moves the backup folder from there to `backup_dir`, which must
// not be there: nothing that stands in the day folder is overwritten, mixed
// in or removed. The failure is already logged.
kit::Result<void> UnpackFull(handlers::RecoveryApiHandler& h, const RecoveryArgs& a,
                             const std::string& day, const std::string& backup_dir,
                             MadePaths& made) {
  const auto fail = [](const kit::Error& cause) -> kit::Result<void> {
    auto err = kit::PlainErrorf("decompress full backup file failed, err=%++v", cause);
    Errorsf("%v", err);
    return kit::Fail(std::move(err));
  };
  if (auto r = made.Folder(day); !r) return fail(r.error());
  auto unpack = utils::MakeTempDir(day, ".unpack-");
  if (!unpack) return fail(unpack.error());
  made.Own(*unpack);
  const std::string unpacked = utils::JoinPath(*unpack, BaseName(backup_dir));
  if (auto r = h.DecompressBackupFile(a.full_backup_path, *unpack, unpacked, a.encrypt_key); !r) {
    Errorsf("decompress full backup file failed, err=%++v", r.error());
    return r;
  }
  // Never over a folder that appeared meanwhile.
  if (::renameat2(AT_FDCWD, unpacked.c_str(), AT_FDCWD, backup_dir.c_str(), RENAME_NOREPLACE) !=
      0) {
    return fail(utils::PathError("rename", unpacked, errno));
  }
  made.Own(backup_dir);
  // Empty unless the archive held more than its backup folder; then that
  // stays until the run's end.
  ::rmdir(unpack->c_str());
  return {};
}

// The mysql client as the imports run it, with the account's option file.
struct MysqlClient {
  std::string command;
  std::string shown;           // the command as logged: the option file's path left out
  utils::ToolSecrets secrets;  // holds the option file until the imports end
};

// Finds the mysql client and writes the option file that hands it the
// password; done before the server is stopped, so that the import cannot
// fail for want of either.
kit::Result<MysqlClient> FindMysqlClient(const std::string& username, const std::string& password,
                                         int port) {
  auto found = execute("which mysql|tail -1", "OUT");
  if (!found) return kit::Fail(kit::PlainErrorf("find mysql failed, err=%++v", found.error()));
  const std::string path = WithoutLineFeeds(*found);
  if (path.empty()) {
    return kit::Fail(kit::PlainErrorf("find mysql failed, err=%s", "no mysql client in PATH"));
  }
  auto secrets = utils::ToolSecrets::Make();
  if (!secrets) return kit::Fail(std::move(secrets).error());
  auto option = secrets->DefaultsExtraFile(password);
  if (!option) return kit::Fail(std::move(option).error());
  Infosf("path of mysql is: %s", path);
  const std::string rest =
      " -u " + utils::ShellQuote(username) + " -h 127.0.0.1 -P " + std::to_string(port);
  const std::string program = utils::ShellQuote(path);
  // The password lives in the option file; the line shows where it is.
  return MysqlClient{program + " " + *option + rest, program + " --defaults-extra-file=..." + rest,
                     std::move(*secrets)};
}

// The end time handed to the binlog tool ("": none). A stop time before
// the full backup ended cannot be reached from it and is refused; one past
// the tool's last readable time would make it replay nothing, so the whole
// increment is replayed. The failure is already logged.
kit::Result<std::string> SettleStopTime(handlers::RecoveryApiHandler& h, const RecoveryArgs& a,
                                        const std::string& backup_dir, bool increment) {
  if (a.end_datetime.empty()) return std::string();
  const auto refuse = [](kit::Error err) -> kit::Result<std::string> {
    Errorsf("%v", err);
    return kit::Fail(std::move(err));
  };
  // Checked before the run began.
  const std::int64_t stop = ParseStopTime(a.end_datetime).value_or(0);
  auto backup = h.QueryGtidPurged(backup_dir);
  if (!backup) return kit::Fail(std::move(backup).error());
  if (backup->end_time.empty()) {
    return refuse(kit::PlainErrorf(
        "the full backup records no end time (end_time in its xtrabackup_info): the end datetime "
        "%s cannot be checked against it",
        a.end_datetime));
  }
  auto ended = ParseStopTime(backup->end_time);
  if (!ended) {
    return refuse(kit::PlainErrorf("the full backup's end time cannot be read: %v", ended.error()));
  }
  if (stop < *ended) {
    return refuse(kit::PlainErrorf(
        "the end datetime %s comes before the full backup ended (%s): that point cannot be "
        "reached from it",
        a.end_datetime, backup->end_time));
  }
  if (stop > kBinlogToolLastStopTime) {
    if (increment) {
      Warnsf(
          "the end datetime %s lies past 2038-01-19 03:14:07 UTC, the last stop time the binlog "
          "tool can read: every transaction of the increment is replayed, without an end bound",
          a.end_datetime);
    }
    return std::string();
  }
  return a.end_datetime;
}

// The whole run; the failure that ended it (already logged).
// `lock_fd`: the recovery lock, handed to every tool the run starts.
kit::Result<void> Run(const RecoveryArgs& a, const std::string& working, MadePaths& made,
                      int lock_fd) {
  auto services = std::make_shared<handlers::Services>();
  services->conf = &config::Conf();
  services->pool = &mysql::DB();
  services->hotbackup_tool = a.hotbackup_tool;
  services->recovery_lock = a.lock_path;
  handlers::RecoveryApiHandler h(services);
  h.HandLockToTools(lock_fd);
  // First, with the lock held: the TLS files of an ADD_SSL cut short are
  // made whole (the restore keeps them), and a bootstrap mark that the
  // service left is settled in the option file, so that no restart below
  // reads the flag ON. This process has no pool: the mark stays for the
  // service to settle in the server (the restore's restart reads OFF).
  KIT_TRY(handlers::FinishCutTlsSet(*services));
  if (auto off = handlers::BootstrapFlagOffForRestore(*services, false); !off) {
    Errorsf("%v", off.error());
    return off;
  }
  // A restore that an earlier run left cut short is finished first.
  KIT_TRY(h.FinishCutRestore());

  Infosf(">>>>>>find the path of mysqld...");
  auto mysqld = execute("which mysqld|tail -1", "OUT");
  if (!mysqld) {
    Infosf("find mysqld directory failed, err=%++v", mysqld.error());
    return kit::Fail(kit::PlainErrorf("find mysqld directory failed, err=%++v", mysqld.error()));
  }
  const std::string mysqld_path = WithoutLineFeeds(*mysqld);
  Infosf("path of mysqld is: %s", mysqld_path);
  Infosf("...done!!!");

  Infosf(">>>>>>find data directory for mysql server...");
  const std::string help = utils::ShellQuote(mysqld_path) + " --verbose --help";
  const std::string datadir_cmd = help + " | grep -A 0 'datadir '|awk -F ' ' '{print $2}'";
  Infosf("execute command: %s", datadir_cmd);
  auto data_out = execute(datadir_cmd, "OUT");
  if (!data_out) {
    auto err = kit::PlainErrorf("find mysql data directory failed, err=%++v", data_out.error());
    Errorsf("%v", err);
    return kit::Fail(std::move(err));
  }
  const std::string data_dir = WithoutLineFeeds(*data_out);
  Infosf("data directory for mysql is: %s", data_dir);
  if (auto r = utils::ReadDirNames(data_dir); !r) {
    auto err = kit::PlainErrorf("validate mysql data directory failed, err=%++v", r.error());
    Errorsf("%v", err);
    return kit::Fail(std::move(err));
  }
  Infosf("...done!!!");
  // The local server's port, from the same settings as its data directory.
  int port = kDefaultPort;
  if (auto p = execute(help + " | grep -A 0 '^port '|awk -F ' ' '{print $2}'", "OUT")) {
    const std::string text = WithoutLineFeeds(*p);
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size() && v > 0) port = v;
  }

  auto day = h.CreateTmpDir(working);
  if (!day) return kit::Fail(std::move(day).error());
  // The name was checked before the run began.
  const std::string backup_dir = handlers::BackupDirIn(*day, a.full_backup_path).value_or("");
  // A backup folder that stands already (an earlier run left it for
  // inspection, or it is someone else's) is neither used nor removed.
  if (utils::ExistsPath(backup_dir)) {
    auto err = kit::PlainErrorf(
        "the backup folder %s is there already: a run unpacks only into a folder it makes, and "
        "removes nothing it did not make; move that folder away first",
        backup_dir);
    Errorsf("%v", err);
    return kit::Fail(std::move(err));
  }
  if (auto r = made.Folder(working); !r) {
    Errorsf("make working folder %s failed, err=%++v", working, r.error());
    return r;
  }

  // The increment is unpacked and checked before anything is restored: a
  // missing or broken one must not cost the server its data for a restore
  // that was not asked for.
  std::optional<Increment> increment;
  if (!a.increment_backup_path.empty()) {
    auto unpacked = UnpackIncrement(a, working, made);
    if (!unpacked) return kit::Fail(std::move(unpacked).error());
    increment = std::move(*unpacked);
  }

  Infosf("root path of backup file to decompress is: %s", *day);
  KIT_TRY(UnpackFull(h, a, *day, backup_dir, made));
  Infosf("path of backup file decompress to: %s", backup_dir);

  // The stop time, settled against the backup before anything is changed.
  auto replay_end = SettleStopTime(h, a, backup_dir, increment.has_value());
  if (!replay_end) return kit::Fail(std::move(replay_end).error());

  // Prepared before the server is stopped: a backup that cannot be prepared
  // leaves the server and its data as they were.
  KIT_TRY(h.PrepareRecovery(backup_dir));

  // Everything of the replay but the import is done while the server still
  // runs on its own data: the increment must continue the full backup
  // without a gap, from its very position, every binlog must decrypt,
  // decompress and convert with its checksums verified, and the client that
  // imports must be there with its option file.
  std::vector<std::string> sql_files;
  std::optional<MysqlClient> client;
  if (increment) {
    Infosf("checking increment backup %s against the full backup before the restore...",
           a.increment_backup_path);
    auto at = h.QueryGtidPurged(backup_dir);
    if (!at) return kit::Fail(std::move(at).error());
    KIT_TRY(UnwrapIncrement(increment->dir, increment->first, a.encrypt_key));
    auto sql = convertToSql(ReplayStart{at->binlog_file_name, at->position}, *replay_end,
                            increment->dir, lock_fd);
    if (!sql) {
      Errorsf("convert binlog to sql file failed, err=%++v", sql.error());
      return kit::Fail(std::move(sql).error());
    }
    sql_files = std::move(*sql);
    auto found = FindMysqlClient(a.username, a.password, port);
    if (!found) {
      Errorsf("%v", found.error());
      return kit::Fail(std::move(found).error());
    }
    client = std::move(*found);
  }

  // The restored server is proven once it takes the backup's purged GTID
  // set; until then its old data is kept and put back on failure.
  auto position = h.RestoreDataDir(
      backup_dir, data_dir, [&](const handlers::BackupPosition& at) -> kit::Result<void> {
        Infosf(">>>>>>connect to MySQL server to set gtid_purged...");
        const std::string trace_id = utils::Getuuid();
        mysql::MysqlSettings settings;
        settings.Host = "127.0.0.1:" + std::to_string(port);
        settings.Username = a.username;
        settings.Password = a.password;
        settings.MaxIdleConns = 1;
        settings.MaxOpenConns = 1;
        static mysql::Connector* connector = new mysql::Connector();
        // The server may still be recovering, or its unit may return before
        // it listens: waited for as long as the service waits for it.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::seconds(handlers::kRestoredServerWaitSeconds);
        for (;;) {
          auto r = connector->initConnect(settings);
          if (r) break;
          if (std::chrono::steady_clock::now() >= deadline) {
            auto err = kit::PlainErrorf("connect mysql server failed, err=%++v", r.error());
            Errorsf("%v", err);
            return kit::Fail(std::move(err));
          }
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        KIT_TRY(h.SetGtidPurged(trace_id, at.gtid));
        Infosf("...done!!!");
        return {};
      });
  if (!position) return kit::Fail(std::move(position).error());

  if (a.increment_backup_path.empty()) {
    Infosf("full backup recovery done!!!");
    Infosf("backup success!!!");
    return {};
  }

  Infosf("full backup recovery done!!!");
  Infosf("executing increment backup recovery...");
  for (const auto& sql : sql_files) {
    Infosf(">>>>>>import sql file %s to mysql", sql);
    if (auto r = doImport(client->command, client->shown, sql, lock_fd); !r) {
      auto err = kit::PlainErrorf("import sql file %s to mysql failed, err=%++v", sql, r.error());
      Errorsf("%v", err);
      return kit::Fail(std::move(err));
    }
    Infosf("...done!");
  }
  Infosf("increment backup recovery done!!!");
  Infosf("backup success!!!");
  return {};
}

}  // namespace

kit::Result<std::int64_t> ParseStopTime(std::string_view text) {
  const auto bad = [&](std::string_view why) -> kit::Result<std::int64_t> {
    return kit::Fail(kit::PlainErrorf(
        "not a date-time of the form YYYY-MM-DD HH:MM:SS (local time): %s", why));
  };
  // Fixed-width digits at `at`.
  const auto number = [&](std::size_t at, std::size_t width, int& out) {
    if (at + width > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!number(0, 4, year) || text.size() < 10 || text[4] != '-' || !number(5, 2, month) ||
      text[7] != '-' || !number(8, 2, day)) {
    return bad("the date is not YYYY-MM-DD");
  }
  // The binlog tool refuses a date without its time.
  if (text.size() != 19 || (text[10] != ' ' && text[10] != 'T') || !number(11, 2, hour) ||
      text[13] != ':' || !number(14, 2, minute) || text[16] != ':' || !number(17, 2, second)) {
    return bad("the time is not HH:MM:SS");
  }
  struct tm local {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  const time_t t = ::mktime(&local);
  // mktime moves a day or an hour that does not exist into one that does.
  if (t == static_cast<time_t>(-1) || local.tm_year != year - 1900 || local.tm_mon != month - 1 ||
      local.tm_mday != day || local.tm_hour != hour || local.tm_min != minute ||
      local.tm_sec != second) {
    return bad("no such day or time in the local time zone");
  }
  return static_cast<std::int64_t>(t);
}

kit::Result<std::string> execute(std::string_view line, std::string_view kind) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return kit::Fail(kit::PlainErrorf("pipe: %s", std::strerror(errno)));
  }
  const bool err_stream = kind == "ERR";
  auto pid = utils::SpawnBash(
      line, {.out = err_stream ? -1 : fds[1], .err = err_stream ? fds[1] : STDERR_FILENO});
  if (!pid) {
    ::close(fds[0]);
    ::close(fds[1]);
    return kit::Fail(std::move(pid).error());
  }
  ::close(fds[1]);
  std::string out;
  std::string current;
  char buf[4096];
  bool done = false;
  while (!done) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !done; ++i) {
      out += buf[i];
      current += buf[i];
      if (buf[i] == '\n') {
        done = current.find("completed OK") != std::string::npos;
        current.clear();
      }
    }
  }
  ::close(fds[0]);
  [[maybe_unused]] auto status = utils::WaitChild(*pid);
  return out;
}

bool isCompress(std::string_view file_name) {
  return handlers::RecoveryApiHandler::IsCompress(file_name);
}

kit::Result<std::int64_t> getIndexOfBinlog(std::string_view file_name) {
  // The base name may hold dots of its own: the number follows the last.
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return kit::Fail(kit::Error("invalid binlog file name"));
  auto index = utils::PositionIndex(file_name);
  if (!index) return index;
  const std::string_view digits = file_name.substr(dot + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kit::Fail(kit::Error("invalid binlog file name"));
  }
  return index;
}

namespace {

std::string BaseNameOfBinlog(std::string_view name) {
  return std::string(name.substr(0, name.rfind('.')));
}

// The binlogs of `names` that the replay takes, in number order: every one
// from the start binlog on, which must all be there without a gap and share
// its base name. Older ones are left out; anything that is not such a
// binlog refuses the whole increment.
kit::Result<std::vector<std::string>> ReplayChain(const std::vector<std::string>& names,
                                                  std::string_view start_name,
                                                  std::int64_t start) {
  const std::string base = BaseNameOfBinlog(start_name);
  std::vector<std::pair<std::int64_t, std::string>> taken;
  std::pair<std::int64_t, std::string> newest{-1, ""};
  for (const auto& name : names) {
    auto index = getIndexOfBinlog(name);
    if (!index) {
      Infosf("file %s is not an effective binlog file", name);
      return kit::Fail(std::move(index).error());
    }
    if (BaseNameOfBinlog(name) != base) {
      return kit::Fail(kit::PlainErrorf(
          "file %s is a binlog of another base name than the full backup's binlog %s", name,
          start_name));
    }
    if (*index > newest.first) newest = {*index, name};
    if (*index >= start) taken.emplace_back(*index, name);
  }
  if (taken.empty()) {
    return kit::Fail(kit::PlainErrorf(
        "the increment backup is older than the full backup: its newest binlog %s comes before "
        "the full backup's binlog %s",
        newest.second, start_name));
  }
  // Number order, not name order: "<base>.1000000" follows "<base>.999999".
  std::sort(taken.begin(), taken.end());
  if (taken.front().first != start) {
    return kit::Fail(kit::PlainErrorf(
        "the increment backup starts at binlog %s, after the full backup's binlog %s: the "
        "transactions between them are in no binlog of it",
        taken.front().second, start_name));
  }
  std::vector<std::string> chain;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const std::int64_t want = start + static_cast<std::int64_t>(i);
    if (taken[i].first != want) {
      if (taken[i].first == want - 1) {
        return kit::Fail(kit::PlainErrorf("binlogs %s and %s have the same number",
                                          taken[i - 1].second, taken[i].second));
      }
      return kit::Fail(kit::PlainErrorf(
          "binlog %s.%06d is missing from the increment backup, which holds %s and %s around it",
          base, want, taken[i - 1].second, taken[i].second));
    }
    chain.push_back(taken[i].second);
  }
  return chain;
}

// The increment's copy of the full backup's binlog must reach the backup's
// position in it: a shorter copy was taken before the full backup, and the
// transactions between its end and the position are in neither. A copy
// that ends right at the position adds nothing from that binlog.
kit::Result<void> ReachesThePosition(const std::string& binlog, std::string_view position) {
  if (position.empty()) return {};
  std::int64_t at = 0;
  auto [end, ec] = std::from_chars(position.data(), position.data() + position.size(), at);
  if (ec != std::errc() || end != position.data() + position.size() || at < 0) {
    return kit::Fail(
        kit::PlainErrorf("the full backup's binlog position %q is not a number", position));
  }
  struct stat st {};
  if (::stat(binlog.c_str(), &st) != 0) return kit::Fail(utils::PathError("stat", binlog, errno));
  if (st.st_size < at) {
    return kit::Fail(kit::PlainErrorf(
        "the increment backup ends before the full backup: its copy of binlog %s holds %d bytes, "
        "the full backup's position in it is %d",
        BaseName(binlog), static_cast<std::int64_t>(st.st_size), at));
  }
  if (st.st_size == at) {
    Infosf(
        "the increment backup's copy of binlog %s ends at the full backup's position %d: it "
        "adds no transaction from that binlog",
        BaseName(binlog), at);
  }
  return {};
}

}  // namespace

kit::Result<std::vector<std::string>> convertToSql(const ReplayStart& start,
                                                   std::string_view end_datetime,
                                                   const std::string& increment_dir, int lock) {
  auto tool = execute("which mysqlbinlog|tail -1", "OUT");
  if (!tool) return kit::Fail(std::move(tool).error());
  const std::string binlog_tool = WithoutLineFeeds(*tool);
  if (binlog_tool.empty()) {
    return kit::Fail(kit::PlainErrorf("find mysqlbinlog failed, err=%s", "no binlog tool in PATH"));
  }
  auto names = utils::ReadDirNames(increment_dir);
  if (!names) {
    Errorsf("open %s failed, err=%++v", increment_dir, names.error());
    return kit::Fail(std::move(names).error());
  }
  const std::string start_name = BaseName(start.binlog_file_name);
  auto start_index = getIndexOfBinlog(start_name);
  if (!start_index) return kit::Fail(std::move(start_index).error());
  auto chain = ReplayChain(*names, start_name, *start_index);
  if (!chain) return kit::Fail(std::move(chain).error());
  KIT_TRY(ReachesThePosition(utils::JoinPath(increment_dir, start_name), start.position));

  std::vector<std::string> sql_files;
  for (const auto& name : *chain) {
    const std::string binlog = utils::JoinPath(increment_dir, name);
    const std::string sql = binlog + ".sql";
    Infosf("convert binlog %s to %s", binlog, sql);
    // Every event's checksum is verified (a binlog written without
    // checksums has none to verify, and converts as it is).
    std::string command =
        utils::ShellQuote(binlog_tool) + " --no-defaults --verify-binlog-checksum";
    // The backup's own binlog is replayed from the backup's position on;
    // the later ones from their beginning.
    // (Each option is appended in two steps: GCC 12 misreads " --x=" +
    // text as an overlapping copy, -Wrestrict.)
    if (name == start_name && !start.position.empty()) {
      command += " --start-position=";
      command += utils::ShellQuote(start.position);
    }
    // An empty end would make the tool fail: without one the binlogs are
    // replayed to their end.
    if (!end_datetime.empty()) {
      command += " --stop-datetime=";
      command += utils::ShellQuote(end_datetime);
    }
    command += ' ';
    command += utils::ShellQuote(binlog);
    if (auto r = convertBinlogToSql(command, sql, lock); !r) {
      return kit::Fail(
          kit::PlainErrorf("convert binlog %s failed, err=%s", binlog, r.error().Text()));
    }
    if (::unlink(binlog.c_str()) != 0) {
      return kit::Fail(utils::PathError("remove", binlog, errno));
    }
    Infosf("        ...done!");
    sql_files.push_back(sql);
  }
  return sql_files;
}

kit::Result<void> convertBinlogToSql(const std::string& command, const std::string& sql_path,
                                     int lock) {
  Infosf("execute shell: %s", command);
  // The replay's SQL is a copy of the database's changes: the owner's only.
  auto file = utils::File::Open(
      sql_path, utils::File::kWrite | utils::File::kCreate | utils::File::kTruncate, 0600);
  if (!file) return kit::Fail(std::move(file).error());
  // The tool may report a broken event and still exit 0: any error line
  // fails the conversion.
  std::string error_line;
  auto status = utils::RunBashReadingStderr(
      command, file->fd(),
      [&](std::string_view line) {
        if (line.starts_with("ERROR")) {
          if (error_line.empty()) error_line = line;
          Errorsf("%s", line);
        } else {
          Warnsf("%s", line);
        }
      },
      lock);
  if (!status) return kit::Fail(std::move(status).error());
  if (!error_line.empty()) {
    return kit::Fail(kit::PlainErrorf("the binlog tool wrote %q", error_line));
  }
  return utils::ExitResult(*status);
}

kit::Result<void> doImport(const std::string& command, const std::string& shown,
                           const std::string& sql_path, int lock) {
  Infosf("execute shell: %s", shown);
  auto file = utils::File::Open(sql_path, utils::File::kRead);
  if (!file) return kit::Fail(std::move(file).error());
  return RunWith(command, file->fd(), -1, lock);
}

kit::Result<void> Recovery(const RecoveryArgs& a) {
  const auto refuse = [](std::string_view text) -> kit::Result<void> {
    Errorsf("%s", text);
    return kit::Fail(kit::Error(std::string(text)));
  };
  if (a.full_backup_path.empty()) return refuse("full backup file path is required");
  if (!a.full_backup_path.ends_with(".tar")) return refuse("invalid full backup file path");
  if (!a.increment_backup_path.empty() && !a.increment_backup_path.ends_with(".tar")) {
    return refuse("invalid increment backup file path");
  }
  if (!a.end_datetime.empty()) {
    if (auto t = ParseStopTime(a.end_datetime); !t) {
      return refuse("invalid end datetime: " + t.error().Text());
    }
  }
  // The backup folder must be a folder of its own in the day folder: "...tar"
  // would make it the working folder.
  if (auto dir = handlers::BackupDirIn(kDefaultWorkingDir, a.full_backup_path); !dir) {
    return refuse("invalid full backup file path: " + dir.error().Text());
  }
  // One recovery at a time, the service's included; a second one touches
  // nothing.
  const std::string lock_path =
      a.lock_path.empty() ? std::string(handlers::kRecoveryLockFile) : a.lock_path;
  auto lock =
      handlers::TakeRecoveryLock(lock_path, [](const std::string& line) { Errorsf("%s", line); });
  if (!lock) return kit::Fail(std::move(lock).error());
  const std::string working = a.target_dir.empty() ? std::string(kDefaultWorkingDir) : a.target_dir;
  MadePaths made;
  auto with_lock = a;
  with_lock.lock_path = lock_path;
  KIT_TRY(Run(with_lock, working, made, lock->fd()));
  // Only what this run made goes: everything that stood in the working
  // folder before stays.
  if (!made.RemoveAll()) Errorsf("Clean directory %s faild", working);
  return {};
}

}  // namespace velko::backend
