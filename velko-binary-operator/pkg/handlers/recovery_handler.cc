#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "kit/client/mesh/mesh_client.h"
#include "kit/common/error.h"
#include "kit/common/format.h"
#include "kit/handler/base/method.h"
#include "kit/log/log.h"
#include "velko-binary-operator/pkg/handlers/option_file.h"
#include "velko-binary-operator/pkg/handlers/recovery.h"
#include "velko-binary-operator/pkg/handlers/restore_tls.h"
#include "velko-binary-operator/pkg/handlers/ssl_handlers.h"
#include "velko-binary-operator/pkg/common/runtime_params.h"
#include "velko-binary-operator/pkg/mysql/api_operator.h"
#include "velko-binary-operator/pkg/remote/client/cluster_client.h"
#include "velko-binary-operator/pkg/utils/ceph/ceph_client.h"
#include "velko-binary-operator/pkg/utils/files.h"
#include "velko-binary-operator/pkg/utils/hotbackup/tool_secrets.h"
#include "velko-binary-operator/pkg/utils/hotbackup/xtrabackup_info.h"
#include "velko-binary-operator/pkg/utils/paths.h"
#include "velko-binary-operator/pkg/utils/run_lock.h"
#include "velko-binary-operator/pkg/utils/shell.h"
#include "velko-binary-operator/pkg/utils/tar.h"
#include "velko-binary-operator/pkg/utils/tries.h"

namespace velko::handlers {

namespace mesh = kit::client::mesh;
using kit::log::Debugf;
using kit::log::Errorf;
using kit::log::Infof;
using kit::log::Warnf;

KIT_METHODS(RecoveryApiHandler, Recovery);

namespace {

constexpr std::string_view kDone = "...done!!!";
constexpr std::string_view kDefaultDataDir = "/data/mysql";
constexpr int kCallbackAttempts = 5;
constexpr auto kCallbackWait = std::chrono::seconds(5);
constexpr auto kCallbackBudget = std::chrono::seconds(30);
constexpr std::string_view kAnotherRecovery = "another recovery is running";
constexpr std::string_view kSetAsideSuffix = ".before-recovery";
// The alert of a recovery that needs a person.
constexpr std::string_view kAlertName = "recovery failed";
// How often a start that waits for the recovery lock says so again.
constexpr std::chrono::minutes kLockWaitNote{1};

std::string Today() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

}  // namespace

kit::Result<std::string> BackupDirIn(std::string_view folder, std::string_view archive_path) {
  const std::string name = BackupDirOf(archive_path.substr(archive_path.rfind('/') + 1));
  // Anything else would be the day folder itself or a folder above it, which
  // a run would empty before unpacking.
  if (name.empty() || name == "." || name == "..") {
    return kit::Fail(kit::PlainErrorf(
        "the archive name %q leaves no backup folder of its own once \".tar\" is taken out",
        archive_path.substr(archive_path.rfind('/') + 1)));
  }
  return utils::JoinPath(folder, name);
}

std::string BackupDirOf(std::string_view archive_path) {
  std::string out(archive_path);
  // Only the archive's own name loses ".tar"; the folders it lies in keep
  // their names.
  const std::size_t slash = out.rfind('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  for (auto at = out.find(".tar", name); at != std::string::npos; at = out.find(".tar", at)) {
    out.erase(at, 4);
  }
  return out;
}

namespace {

// The set-aside place of `data_dir` (without a trailing "/"), beside it or
// inside it; refused when it already holds data set aside by an earlier run.
kit::Result<SetAside> PlaceOf(const std::string& data_dir, bool inside) {
  SetAside place;
  place.data_dir = data_dir;
  place.inside = inside;
  const std::filesystem::path path(data_dir);
  place.dir = inside
                  ? utils::JoinPath(data_dir, kSetAsideSuffix)
                  : utils::JoinPath(path.parent_path().string(),
                                    "." + path.filename().string() + std::string(kSetAsideSuffix));
  if (utils::ExistsPath(place.dir)) {
    auto left = utils::ReadDirNames(place.dir);
    if (!left || !left->empty()) {
      return kit::Fail(kit::PlainErrorf(
          "%s holds the data that an earlier recovery set aside; move it away first", place.dir));
    }
  }
  return place;
}

}  // namespace

kit::Result<SetAside> SetAsidePlaceOf(std::string_view data_dir) {
  std::string dir(data_dir);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::filesystem::path path(dir);
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return kit::Fail(kit::PlainErrorf("data directory '%s' has no folder of its own", data_dir));
  }
  struct stat data {};
  if (::stat(dir.c_str(), &data) != 0) return kit::Fail(utils::PathError("stat", dir, errno));
  if (!S_ISDIR(data.st_mode)) return kit::Fail(kit::PlainErrorf("path %s is not a folder", dir));
  const std::string parent = path.parent_path().string();
  struct stat up {};
  return PlaceOf(dir, ::stat(parent.c_str(), &up) != 0 || up.st_dev != data.st_dev);
}

namespace {

constexpr std::string_view kPhaseNames[] = {"moving", "restoring", "proven"};

}  // namespace

std::string RestoreMarkOf(std::string_view lock_path) {
  const std::string folder = std::filesystem::path(std::string(lock_path)).parent_path().string();
  return utils::JoinPath(folder.empty() ? "." : folder, "restore.mark");
}

kit::Result<void> WriteRestoreMark(const std::string& path, const RestoreMark& mark) {
  const SetAside& p = mark.place;
  if (p.data_dir.find('\n') != std::string::npos || p.dir.find('\n') != std::string::npos) {
    return kit::Fail(kit::PlainErrorf("a folder name holds a line feed: %q", p.data_dir));
  }
  const std::string text = "phase=" + std::string(kPhaseNames[static_cast<int>(mark.phase)]) +
                           "\ndata_dir=" + p.data_dir + "\nset_aside=" + p.dir +
                           "\ninside=" + (p.inside ? "true" : "false") + "\n";
  return utils::ReplaceFile(path, text, utils::ReplaceMode{.create = 0600, .secret = false});
}

kit::Result<std::optional<RestoreMark>> ReadRestoreMark(const std::string& path) {
  if (!utils::ExistsPath(path)) return std::optional<RestoreMark>();
  auto text = utils::ReadWholeFile(path);
  if (!text) return kit::Fail(std::move(text).error());
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(start, end - start);
    if (const auto eq = line.find('='); eq != std::string::npos) {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    start = end + 1;
  }
  RestoreMark mark;
  const auto phase = std::find(std::begin(kPhaseNames), std::end(kPhaseNames), values["phase"]);
  if (phase == std::end(kPhaseNames) || values["data_dir"].empty() || values["set_aside"].empty() ||
      (values["inside"] != "true" && values["inside"] != "false")) {
    return kit::Fail(kit::PlainErrorf("the restore mark %s makes no sense: %q", path, *text));
  }
  mark.phase = static_cast<RestorePhase>(phase - std::begin(kPhaseNames));
  mark.place.data_dir = values["data_dir"];
  mark.place.dir = values["set_aside"];
  mark.place.inside = values["inside"] == "true";
  return std::optional<RestoreMark>(std::move(mark));
}

namespace {

// Who holds the recovery lock: the process that the file names, or, when it
// names none, a tool that a recovery which ended started (it keeps the lock
// until it ends).
std::string HolderNamed(const std::string& pid) {
  return pid.empty() ? std::string("a tool that an ended recovery started")
                     : kit::Sprintf("process %s", pid);
}
std::string HolderText(const std::string& path) {
  return HolderNamed(utils::RunLock::Holder(path));
}

}  // namespace

kit::Result<utils::RunLock> TakeRecoveryLock(
    const std::string& path, const std::function<void(const std::string&)>& log_error) {
  auto taken = utils::RunLock::TryTake(path);
  if (!taken) {
    auto err = kit::PlainErrorf("take the recovery lock %s failed, err=%++v", path, taken.error());
    log_error(err.Text());
    return kit::Fail(std::move(err));
  }
  if (!*taken) {
    log_error(kit::Sprintf("%s (%s holds %s)", kAnotherRecovery, HolderText(path), path));
    return kit::Fail(kit::Error(std::string(kAnotherRecovery)));
  }
  return std::move(**taken);
}

RecoveryApiHandler::RecoveryApiHandler(ServicesPtr services)
    : ServicesHandler(std::move(services)) {}

bool RecoveryApiHandler::IsCompress(std::string_view file_name) {
  return file_name.find(".qp") != std::string_view::npos ||
         file_name.find(".zst") != std::string_view::npos;
}

bool RecoveryApiHandler::IsEncrypt(std::string_view file_name) {
  return file_name.find(".xbcrypt") != std::string_view::npos;
}

void RecoveryApiHandler::Sleep(std::chrono::milliseconds d) {
  if (sleeper_) {
    sleeper_(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// ---- Entry and thread ----

kit::Result<void> RecoveryApiHandler::Recovery(const dto::RecoveryDTO& req) {
  Infof(Ctx, "receive a recovery request from ORVIX...");
  auto run = std::make_shared<RecoveryApiHandler>(services_);
  run->Ctx = Ctx;
  run->sleeper_ = sleeper_;
  run->clock_ = clock_;
  run->alert_ = alert_;
  std::thread([run, req, trace = TraceId()] { run->RunRecovery(req, trace); }).detach();
  return {};
}

dto::RecoveryResultDTO RecoveryApiHandler::RunRecovery(const dto::RecoveryDTO& req,
                                                       const std::string& trace_id) {
  Infof(Ctx, "=================<RECOVERING>=================");
  if (!alert_ && services_->members != nullptr) {
    alert_ = [this](const std::string& message) {
      const common::RuntimeParams params;
      const remote::client::ClusterClient client(*services_->conf, *services_->members, params);
      if (auto r = client.SendAlertMessage(services_->conf->GetString("cluster_id"), kAlertName,
                                           message);
          !r) {
        Errorf(Ctx, "send alert message to status mgmt failed, err=%++v", r.error());
      }
    };
  }
  dto::RecoveryResultDTO result;
  result.TaskId = req.TaskId;
  std::string day_dir;
  std::string failure;
  std::optional<utils::RunLock> lock;
  try {
    auto steps = [&]() -> kit::Result<void> {
      // One recovery at a time: a second one touches nothing, not even the
      // day folder that the first one works in.
      auto taken = TakeRecoveryLock(services_->recovery_lock,
                                    [&](const std::string& line) { Errorf(Ctx, "%s", line); });
      if (!taken) return kit::Fail(std::move(taken).error());
      lock = std::move(*taken);
      HandLockToTools(lock->fd());
      // The TLS files that the restore keeps must be a set, and no step
      // below may restart MySQL with the bootstrap flag ON: each is settled
      // first, or nothing is touched.
      KIT_TRY(FinishCutTlsSet(*services_));
      if (auto off = BootstrapFlagOffForRestore(*services_, true); !off) {
        Errorf(Ctx, "%v", off.error());
        return off;
      }
      // A restore that an earlier run left cut short is finished first; a
      // mark that cannot be acted on stops this one before it touches
      // anything, so that no new mark replaces it.
      KIT_TRY(FinishCutRestore());

      auto day = CreateTmpDir(services_->recovery_dir);
      if (!day) return kit::Fail(std::move(day).error());
      day_dir = *day;
      // The archive's name must not lead out of the day folder; the download
      // step reports it.
      auto archive = utils::JoinInside(day_dir, req.FilePath);
      if (!archive) {
        Errorf(Ctx, "%v", archive.error());
        return kit::Fail(std::move(archive).error());
      }
      auto backup = BackupDirIn(utils::FolderOf(*archive), *archive);
      if (!backup) {
        Errorf(Ctx, "%v", backup.error());
        return kit::Fail(std::move(backup).error());
      }
      const std::string& backup_dir = *backup;
      KIT_TRY(DownloadBackupFileFromCeph(*archive, day_dir, req));
      KIT_TRY(DecompressBackupFile(*archive, day_dir, backup_dir, req.EncryptKey));
      auto data_dir = QueryDataDir(trace_id);
      if (!data_dir) return kit::Fail(std::move(data_dir).error());
      // Prepared while the server still runs: a backup that cannot be
      // prepared leaves the server and its data as they were.
      KIT_TRY(PrepareRecovery(backup_dir));
      auto restored = RestoreDataDir(backup_dir, *data_dir, [&](const BackupPosition& position) {
        return SetGtidPurged(trace_id, position.gtid);
      });
      if (!restored) return kit::Fail(std::move(restored).error());
      return {};
    };
    if (auto r = steps(); !r) failure = r.error().Text();
    result.RecoverySuccess = failure.empty();
  } catch (const std::exception& e) {
    Errorf(Ctx, "execute recovering failed, err=%++v, stack=%s", e.what(), kit::CurrentStackText());
    result.RecoverySuccess = false;
    failure = kit::Sprintf("execute recovering failed, err=%v", e.what());
  } catch (...) {
    Errorf(Ctx, "execute recovering failed, err=%++v, stack=%s", "unknown fault",
           kit::CurrentStackText());
    result.RecoverySuccess = false;
    failure = "execute recovering failed, err=unknown fault";
  }
  result.ErrorMsg = failure;

  if (!day_dir.empty()) {
    Infof(Ctx, ">>>>>>clean backup file %s...", day_dir);
    if (auto r = utils::CleanDirectory(day_dir); !r) {
      Errorf(Ctx, "clean backup path %s failed, err=%++v", day_dir, r.error());
    }
    Infof(Ctx, "%s", kDone);
  }
  lock.reset();
  tools_lock_ = -1;
  Callback(result);
  if (result.RecoverySuccess) Infof(Ctx, "<<<recovery success>>>");
  return result;
}

void RecoveryApiHandler::Callback(const dto::RecoveryResultDTO& result) {
  const config::Store& conf = *services_->conf;
  // A plain client: the whole reply is decoded, and its errorCode decides.
  auto client = mesh::NewMeshClient();
  const bool delivered = utils::TryTimes(
      kCallbackAttempts,
      [&] {
        dto::CallbackResponse reply;
        auto req = mesh::NewMeshRequest(
            kit::codec::ValueOf(result),
            mesh::WithEventID(conf.GetString("orvix.synchhisdata_callback_topic_id")),
            mesh::WithTopicType(conf.GetString("orvix.synchhisdata_callback_topic_type")),
            mesh::WithTimeout(kCallbackBudget));
        auto call = client->SyncCall(kit::Context(), req, kit::codec::Ref(reply));
        if (!call.error && reply.ErrorCode == "0") return true;
        if (call.error) {
          Errorf(Ctx, "callback recover result to orvix failed, err=%++v", *call.error);
        } else {
          Errorf(Ctx, "callback recover result to orvix failed, err=%s", reply.ErrorMsg);
        }
        return false;
      },
      [&] { Sleep(kCallbackWait); });
  if (!delivered) Errorf(Ctx, "callback recover result to orvix more than 3 times");
}

// ---- Steps ----

kit::Result<std::string> RecoveryApiHandler::CreateTmpDir(std::string_view base) {
  Infof(Ctx, ">>>>>>create tmp directory to storage backup file...");
  std::string dir = utils::JoinPath(base, Today());
  Infof(Ctx, "%s", kDone);
  return dir;
}

kit::Result<void> RecoveryApiHandler::DownloadBackupFileFromCeph(const std::string& archive_path,
                                                                 const std::string& day_dir,
                                                                 const dto::RecoveryDTO& req) {
  Infof(Ctx, ">>>>>>download backup file from Ceph...");
  if (utils::ExistsPath(archive_path)) {
    Infof(Ctx, "file %s has exists, ignore download from Ceph", archive_path);
    Infof(Ctx, "%s", kDone);
    return {};
  }
  const dto::StorageCeph& s = req.Storage;
  auto client = utils::NewCephClient(s.Url, s.Region, s.SecretKey, s.AccessKey);
  if (services_->conf != nullptr) {
    client.set_transfer_limits({.low_speed_time = std::chrono::seconds(
                                    services_->conf->GetInt64("mysql.wemba_low_speed_time"))});
  }
  if (auto r = client.DownloadTo(s.Bucket, req.FilePath, day_dir); !r) {
    auto err =
        kit::PlainErrorf("download backup file from Ceph [host=%s, bucket=%s] failed, err=%++v",
                         s.Url, s.Bucket, r.error());
    Errorf(Ctx, "%v", err);
    return kit::Fail(std::move(err));
  }
  Infof(Ctx, "%s", kDone);
  return {};
}

kit::Result<void> ClearUnpackFolder(const std::string& folder, const std::string& archive_path) {
  auto within = utils::PathWithin(archive_path, folder);
  if (!within) return kit::Fail(std::move(within).error());
  if (*within) {
    return kit::Fail(kit::PlainErrorf(
        "the archive %s lies in %s, the folder it is unpacked into; move it elsewhere",
        archive_path, folder));
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return kit::Fail(utils::PathError("remove", folder, ec.value()));
  return {};
}

kit::Result<void> RecoveryApiHandler::DecompressBackupFile(const std::string& archive_path,
                                                           const std::string& day_dir,
                                                           const std::string& backup_dir,
                                                           const std::string& key) {
  Infof(Ctx, ">>>>>>decompress %s to %s...", archive_path, day_dir);
  // What an earlier attempt unpacked, decrypted or prepared there must not
  // be taken for a part of this backup.
  if (auto r = ClearUnpackFolder(backup_dir, archive_path); !r) {
    auto err = kit::PlainErrorf("decompress file %s failed, err=%++v", archive_path, r.error());
    Errorf(Ctx, "%v", err);
    return kit::Fail(std::move(err));
  }
  if (auto r = utils::UnPack(archive_path, day_dir); !r) {
    auto err = kit::PlainErrorf("decompress file %s failed, err=%++v", archive_path, r.error());
    Errorf(Ctx, "%v", err);
    return kit::Fail(std::move(err));
  }
  auto names = utils::ReadDirNames(backup_dir);
  if (!names) {
    Errorf(Ctx, "open directory %s failed, err=%++v\n", backup_dir, names.error());
    return kit::Fail(std::move(names).error());
  }
  std::string info;
  for (const auto& n : *names) {
    if (n.starts_with("xtrabackup_info")) info = n;
  }
  if (IsEncrypt(info)) {
    if (auto r = DecryptBackupFiles(backup_dir, key); !r) {
      Errorf(Ctx, "decrypt backup files failed, err=%++v", r.error());
      return r;
    }
  }
  if (IsCompress(info)) {
    if (auto r = DecompressBackupFiles(backup_dir); !r) {
      Errorf(Ctx, "decompress backup files failed, err=%++v", r.error());
      return r;
    }
  }
  Infof(Ctx, "%s", kDone);
  return {};
}

kit::Result<std::string> RecoveryApiHandler::QueryDataDir(const std::string& trace_id) {
  Infof(Ctx, ">>>>>>query mysql directory...");
  auto rows = mysql::ApiOperator(trace_id, Pool(), services_->conf)
                  .QueryVariables("show variables like 'dataDir'");
  if (!rows) {
    auto err = kit::PlainErrorf("query data directory failed, err=%++v", rows.error());
    Errorf(Ctx, "%v", err);
    return kit::Fail(std::move(err));
  }
  std::string dir;
  if (rows->empty()) {
    Warnf(Ctx, "query data directory from mysql server, but it return empty, so use default %s",
          kDefaultDataDir);
    dir = kDefaultDataDir;
  } else {
    dir = rows->front().Value;
  }
  Infof(Ctx, "%s", kDone);
  return dir;
}

kit::Result<void> RecoveryApiHandler::RunShell(const std::string& command, bool with_lock) {
  if (auto r = utils::RunBash(command, {}, with_lock ? tools_lock_ : -1); !r) {
    auto err = kit::PlainErrorf("execute shell '%s' failed, err=%++v", command, r.error());
    Errorf(Ctx, "%v", err);
    return kit::Fail(std::move(err));
  }
  Infof(Ctx, "%s", kDone);
  return {};
}

kit::Result<void> RecoveryApiHandler::StopMySQLServer() {
  Infof(Ctx, ">>>>>>stop mysql service...");
  return RunShell("systemctl stop mysql");
}

kit::Result<void> RecoveryApiHandler::RestartMySQLServer() {
  Infof(Ctx, ">>>>>>restart mysql service...");
  return RunShell("systemctl restart mysql");
}

kit::Result<void> RecoveryApiHandler::ChownDataDir(const std::string& data_dir,
                                                   bool beside_set_aside) {
  Infof(Ctx, ">>>>>>chown -R mysql.mysql %s...", data_dir);
  const std::string dir = utils::ShellQuote(data_dir);
  if (!beside_set_aside) return RunShell("chown -R mysql.mysql " + dir, true);
  // The old data set aside inside stays out of the server's reach: the
  // server would take its files for tablespaces of its own.
  return RunShell("chown mysql.mysql " + dir + " && find " + dir +
                  " -mindepth 1 -maxdepth 1 ! -name " + utils::ShellQuote(kSetAsideSuffix) +
                  " -exec chown -R mysql.mysql {} +",
                  true);
}

kit::Result<void> RecoveryApiHandler::CleanDataDir(const std::string& data_dir) {
  Infof(Ctx, ">>>>>>clean mysql data directory %s...", data_dir);
  if (auto r = utils::CleanDirectory(data_dir); !r) {
    auto err = kit::PlainErrorf("clean directory '%s' failed, err=%++v", data_dir, r.error());
    Errorf(Ctx, "%v", err);
    return kit::Fail(std::move(err));
  }
  Infof(Ctx, "%s", kDone);
  return {};
}

std::string RecoveryApiHandler::ToolCommand(std::string_view options,
                                            const std::string& target_dir) const {
  return utils::ShellQuote(services_->hotbackup_tool) + " " + std::string(options) +
         " --target-dir=" + utils::ShellQuote(target_dir);
}

// The command is logged and reported as it is: secrets never stand in it,
// only the paths of the files that hold them.
kit::Result<void> RecoveryApiHandler::RunTool(const std::string& command) {
  const std::string& shown = command;
  Infof(Ctx, "execute command: %s", shown);
  bool completed = false;
  auto ran = utils::ScanBashStderr(
      command,
      [&](std::string_view line) {
        if (line.find("completed OK") != std::string_view::npos) {
          completed = true;
          return false;
        }
        Debugf(Ctx, "%s", line);
        return true;
      },
      tools_lock_);
  if (!ran) {
    auto err = kit::PlainErrorf("execute %s failed, err=%#v", shown, ran.error());
    Errorf(Ctx, "%v", err);
    return kit::Fail(std::move(err));
  }
  if (!completed) {
    auto err = kit::PlainErrorf("execute %s failed, unknown error", shown);
    Errorf(Ctx, "%v", err);
    return kit::Fail(std::move(err));
  }
  Infof(Ctx, "%s", kDone);
  return {};
}

kit::Result<void> RecoveryApiHandler::DecryptBackupFiles(const std::string& backup_dir,
                                                         const std::string& key) {
  Infof(Ctx, ">>>>>>recovering: decrypt backup file from %s...", backup_dir);
  auto secrets = utils::ToolSecrets::Make();
  if (!secrets) return kit::Fail(std::move(secrets).error());
  auto key_file = secrets->KeyFile(key);
  if (!key_file) return kit::Fail(std::move(key_file).error());
  return RunTool(ToolCommand("--decrypt=AES256 --encrypt-key-file=" + utils::ShellQuote(*key_file),
                             backup_dir));
}

kit::Result<void> RecoveryApiHandler::DecompressBackupFiles(const std::string& backup_dir) {
  Infof(Ctx, ">>>>>>recovering: decompress backup file from %s...", backup_dir);
  return RunTool(ToolCommand("--decompress", backup_dir));
}

kit::Result<void> RecoveryApiHandler::PrepareRecovery(const std::string& backup_dir) {
  Infof(Ctx, ">>>>>>recovering: prepare backup file from %s...", backup_dir);
  return RunTool(ToolCommand("--prepare", backup_dir));
}

kit::Result<void> RecoveryApiHandler::CopybackRecovery(const std::string& backup_dir,
                                                       const std::string& data_dir,
                                                       bool beside_set_aside) {
  Infof(Ctx, ">>>>>>recovering: copy back backup file...");
  // The tool copies only into an empty folder unless told otherwise; it
  // never overwrites a file there.
  return RunTool(ToolCommand("--copy-back", backup_dir) +
                 " --datadir=" + utils::ShellQuote(data_dir) +
                 (beside_set_aside ? " --force-non-empty-directories" : ""));
}

kit::Result<BackupPosition> RecoveryApiHandler::QueryGtidPurged(const std::string& data_dir) {
  Infof(Ctx, ">>>>>>read purged gtid from xtrabackup_info in %s...", data_dir);
  auto info = utils::ParseXtrabackupInfo(utils::JoinPath(data_dir, "xtrabackup_info"), "",
                                         utils::HotBackupTool{services_->hotbackup_tool});
  if (!info) {
    auto err = kit::PlainErrorf("read purged gtid from xtrabackup_info in %s failed, err=%++v",
                                data_dir, info.error());
    Errorf(Ctx, "%v", err);
    return kit::Fail(std::move(err));
  }
  Infof(Ctx, "%s", kDone);
  return BackupPosition{info->binlog_file_name, info->gtid, info->position, info->end_time};
}

kit::Result<void> RecoveryApiHandler::SetGtidPurged(const std::string& trace_id,
                                                    const std::string& gtid) {
  Infof(Ctx, ">>>>>>reset global gtid_purged to %s...", gtid);
  const auto now = [this] {
    return clock_ ? clock_() : static_cast<std::int64_t>(::time(nullptr));
  };
  const std::int64_t start = now();
  mysql::ApiOperator op(trace_id, Pool(), services_->conf);
  for (;;) {
    if (now() - start > kRestoredServerWaitSeconds) {
      auto err = kit::PlainErrorf("reset global gtid_purged timeout");
      Errorf(Ctx, "%v", err);
      return kit::Fail(std::move(err));
    }
    if (auto r = op.Exec("reset master"); !r) {
      Warnf(Ctx, "mysql server is not ready when execute reset master, err=%++v", r.error());
    } else {
      auto set = op.SetVariable("gtid_purged", gtid, 1);
      // MariaDB keeps the same state as gtid_binlog_state, settable once
      // the binlogs are reset.
      if (!set && set.error().Text().find("Unknown system variable") != std::string::npos) {
        set = op.SetVariable("gtid_binlog_state", gtid, 1);
      }
      if (set) {
        Infof(Ctx, "%s", kDone);
        return {};
      }
      Warnf(Ctx, "mysql server is not ready when set gtid_purged, err=%++v", set.error());
    }
    Sleep(std::chrono::seconds(1));
  }
}

}  // namespace velko::handlers

namespace velko::handlers {

namespace {

// Renames every entry of `from` but `keep` into `to`; the names moved are
// added to `moved`. The first failure ends it (its errno in `err_no`).
kit::Result<void> MoveEntries(const std::string& from, const std::string& to, std::string_view keep,
                              std::vector<std::string>& moved, int* err_no = nullptr) {
  auto names = utils::ReadDirNames(from);
  if (!names) return kit::Fail(std::move(names).error());
  for (const auto& n : *names) {
    if (n == keep) continue;
    const std::string src = utils::JoinPath(from, n);
    if (::rename(src.c_str(), utils::JoinPath(to, n).c_str()) != 0) {
      if (err_no != nullptr) *err_no = errno;
      return kit::Fail(utils::PathError("rename", src, errno));
    }
    moved.push_back(n);
  }
  return {};
}

// Whether the folder holds nothing ("." and ".." aside); false when it
// cannot be read.
bool EmptyFolder(const std::string& dir) {
  auto names = utils::ReadDirNames(dir);
  return names && names->empty();
}

// The entry of the data directory that holds the old data, when it is
// kept inside: never moved or removed with the data directory's entries.
std::string KeptName(const SetAside& place) {
  return place.inside ? std::filesystem::path(place.dir).filename().string() : std::string();
}

}  // namespace

std::string RecoveryApiHandler::MarkPath() const { return RestoreMarkOf(services_->recovery_lock); }

kit::Result<void> RecoveryApiHandler::MoveDataDirAside(const SetAside& place, bool* cross_device) {
  Infof(Ctx, ">>>>>>move the data of %s aside to %s...", place.data_dir, place.dir);
  auto fail = [&](kit::Error cause) -> kit::Result<void> {
    auto err = kit::PlainErrorf("move the data of %s aside to %s failed, err=%++v", place.data_dir,
                                place.dir, cause);
    Errorf(Ctx, "%v", err);
    return kit::Fail(std::move(err));
  };
  if (::mkdir(place.dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return fail(utils::PathError("mkdir", place.dir, errno));
    // An empty folder left by an earlier run: closed to the server's user
    // like a new one.
    if (::chown(place.dir.c_str(), ::geteuid(), ::getegid()) != 0 ||
        ::chmod(place.dir.c_str(), 0700) != 0) {
      return fail(utils::PathError("chmod", place.dir, errno));
    }
  }
  std::vector<std::string> moved;
  int err_no = 0;
  auto r = MoveEntries(place.data_dir, place.dir, KeptName(place), moved, &err_no);
  // The renames made durable: a mark written after them must never tell of
  // moves that a crash could still undo.
  if (r) r = utils::SyncFolder(place.data_dir);
  if (r) r = utils::SyncFolder(place.dir);
  if (!r) {
    // Back where they were, at once: the caller sees a data directory as it
    // found it.
    for (const auto& n : moved) {
      if (::rename(utils::JoinPath(place.dir, n).c_str(),
                   utils::JoinPath(place.data_dir, n).c_str()) != 0) {
        Errorf(Ctx, "move %s back to %s failed, err=%++v", utils::JoinPath(place.dir, n),
               place.data_dir, utils::PathError("rename", n, errno));
      }
    }
    ::rmdir(place.dir.c_str());
    // The moves back made durable before the caller drops the mark that
    // tells where the data was.
    for (const std::string& dir : {place.data_dir, utils::FolderOf(place.dir)}) {
      if (auto synced = utils::SyncFolder(dir); !synced) {
        Errorf(Ctx, "flush %s failed, err=%++v", dir, synced.error());
      }
    }
    if (cross_device != nullptr) *cross_device = err_no == EXDEV && moved.empty();
    return fail(r.error());
  }
  Infof(Ctx, "%s", kDone);
  return {};
}

kit::Result<void> RecoveryApiHandler::PutDataDirBack(const SetAside& place, bool restore_wrote,
                                                     bool mark_moving) {
  Infof(Ctx, ">>>>>>put the data set aside in %s back to %s...", place.dir, place.data_dir);
  auto fail = [&](kit::Error cause) -> kit::Result<void> {
    auto err = kit::PlainErrorf("put the data set aside in %s back to %s failed, err=%++v",
                                place.dir, place.data_dir, cause);
    Errorf(Ctx, "%v", err);
    return kit::Fail(std::move(err));
  };
  if (restore_wrote) {
    // Without the old data there is nothing to put in place of what the
    // restore wrote: the data directory is left as it is.
    if (!utils::ExistsDir(place.dir)) {
      return fail(kit::PlainErrorf("the folder %s is missing; nothing was removed", place.dir));
    }
    // What the restore left in the data directory goes first.
    auto names = utils::ReadDirNames(place.data_dir);
    if (!names) return fail(names.error());
    for (const auto& n : *names) {
      if (n == KeptName(place)) continue;
      const std::string path = utils::JoinPath(place.data_dir, n);
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (ec) return fail(utils::PathError("remove", path, ec.value()));
    }
    // From here on the data directory holds nothing but old data: a run cut
    // short now must only move the rest back, never empty it again.
    if (auto r = utils::SyncFolder(place.data_dir); !r) return fail(r.error());
    if (mark_moving) {
      if (auto r = WriteRestoreMark(MarkPath(), {RestorePhase::kMoving, place}); !r) {
        return fail(r.error());
      }
    }
  }
  if (utils::ExistsPath(place.dir)) {
    std::vector<std::string> moved;
    if (auto r = MoveEntries(place.dir, place.data_dir, "", moved); !r) return fail(r.error());
    if (::rmdir(place.dir.c_str()) != 0) return fail(utils::PathError("rmdir", place.dir, errno));
    if (auto r = utils::SyncFolder(utils::FolderOf(place.dir)); !r) return fail(r.error());
  }
  if (auto r = utils::SyncFolder(place.data_dir); !r) return fail(r.error());
  Infof(Ctx, "%s", kDone);
  return {};
}

kit::Result<void> RecoveryApiHandler::RemoveSetAside(const SetAside& place) {
  Infof(Ctx, ">>>>>>remove the data set aside in %s...", place.dir);
  // Renamed first: a removal cut short leaves no half of the old data under
  // the name that a roll-back would put back.
  const std::string doomed = place.dir + ".removing";
  std::error_code ec;
  if (utils::ExistsPath(place.dir)) {
    if (utils::ExistsPath(doomed)) std::filesystem::remove_all(doomed, ec);
    if (!ec && ::rename(place.dir.c_str(), doomed.c_str()) != 0) {
      ec = std::error_code(errno, std::generic_category());
    }
  }
  if (!ec) std::filesystem::remove_all(doomed, ec);
  if (ec) {
    auto err = utils::PathError("remove", place.dir, ec.value());
    Errorf(Ctx, "remove the data set aside in %s failed, err=%++v", place.dir, err);
    return kit::Fail(std::move(err));
  }
  Infof(Ctx, "%s", kDone);
  return {};
}

kit::Result<BackupPosition> RecoveryApiHandler::Unrecorded(const SetAside& place,
                                                            const kit::Error& cause) {
  const std::string mark = MarkPath();
  Errorf(Ctx,
         "mark the restore of %s proven failed, err=%++v; the mark %s can be neither rewritten nor "
         "removed, so the old data goes back at once, before the restored server takes writes",
         place.data_dir, cause, mark);
  // The mark still says "restoring" with the old data in the set-aside
  // folder: a later start would roll back over what the restored server
  // took since. The old data goes back now, from a folder of another name,
  // so that the mark names a folder that is gone and any later step that
  // finds it refuses instead of rolling back.
  const SetAside returning{place.data_dir, place.dir + ".returning", place.inside};
  std::string outcome;
  auto detached = [&]() -> kit::Result<void> {
    if (utils::ExistsPath(returning.dir)) {
      return kit::Fail(kit::PlainErrorf("%s is there already", returning.dir));
    }
    if (::rename(place.dir.c_str(), returning.dir.c_str()) != 0) {
      return kit::Fail(utils::PathError("rename", place.dir, errno));
    }
    return utils::SyncFolder(utils::FolderOf(place.dir));
  }();
  if (!detached) {
    // The mark still names the old data: the server is stopped, so that
    // the roll-back a later start makes loses no write.
    auto stopped = StopMySQLServer();
    outcome = kit::Sprintf(
        "moving the old data out of %s failed, err=%s; %s", place.dir, detached.error().Text(),
        stopped ? std::string("mysql is stopped, and the next start rolls the restore back")
                : kit::Sprintf("stopping mysql failed too, err=%s", stopped.error().Text()));
  } else if (auto stopped = StopMySQLServer(); !stopped) {
    outcome = kit::Sprintf(
        "stopping mysql failed, err=%s; it runs on the restored data, the old data is kept in %s",
        stopped.error().Text(), returning.dir);
  } else if (auto back = PutDataDirBack(returning, true, /*mark_moving=*/false); !back) {
    outcome = kit::Sprintf("putting the old data back failed, err=%s; mysql is stopped, what is "
                           "left of the old data is in %s",
                           back.error().Text(), returning.dir);
  } else if (auto started = RestartMySQLServer(); !started) {
    outcome = kit::Sprintf("the old data is back, but starting mysql on it failed, err=%s",
                           started.error().Text());
  } else {
    outcome = "the old data is back and mysql runs on it";
  }
  if (detached) {
    outcome += kit::Sprintf(
        ". The old data went back by way of %s (whatever is still there is old data). The mark "
        "stays and names a folder that is gone, so every later start, tick and recovery refuses "
        "it: remove it once the data directory is as it should be",
        returning.dir);
  }
  auto err = kit::PlainErrorf(
      "the restore of %s cannot be recorded: its mark %s can be neither rewritten nor removed, "
      "err=%s; %s",
      place.data_dir, mark, cause.Text(), outcome);
  Errorf(Ctx, "%v", err);
  if (alert_) alert_(err.Text());
  return kit::Fail(std::move(err));
}

kit::Result<void> RecoveryApiHandler::RollBack(const SetAside& place, RestorePhase phase) {
  KIT_TRY(StopMySQLServer());
  // While the old data is only on its way, nothing in the data directory is
  // removed: what is set aside goes back.
  KIT_TRY(PutDataDirBack(place, phase == RestorePhase::kRestoring));
  KIT_TRY(RestartMySQLServer());
  return utils::RemoveFileSynced(MarkPath());
}

kit::Result<void> RecoveryApiHandler::FinishCutRestore() {
  const std::string path = MarkPath();
  auto mark = ReadRestoreMark(path);
  if (!mark) {
    Errorf(Ctx, "read the restore mark %s failed, err=%++v", path, mark.error());
    return kit::Fail(std::move(mark).error());
  }
  if (!*mark) return {};
  const SetAside& place = (*mark)->place;
  if ((*mark)->phase == RestorePhase::kProven) {
    Infof(Ctx, "a restore of %s was proven before its process ended; its old data in %s goes",
          place.data_dir, place.dir);
    KIT_TRY(RemoveSetAside(place));
    return utils::RemoveFileSynced(path);
  }
  if ((*mark)->phase == RestorePhase::kRestoring &&
      (!utils::ExistsDir(place.dir) || EmptyFolder(place.dir))) {
    // The mark says that all the old data is set aside, yet none is there
    // (moved back by hand, or lost): the data directory may hold the only
    // copy of it, so nothing is touched, mysql not even stopped.
    // A put-back of an unrecordable restore that did not end left the old
    // data under this name.
    const std::string returning = place.dir + ".returning";
    const std::string left =
        utils::ExistsPath(returning)
            ? kit::Sprintf("; old data that a put-back did not finish moving is in %s", returning)
            : "";
    auto err = kit::PlainErrorf(
        "the restore mark %s says that the old data of %s is set aside in %s, but that folder is "
        "%s%s; nothing is touched: find where the data is, then remove the mark",
        path, place.data_dir, place.dir, utils::ExistsDir(place.dir) ? "empty" : "missing", left);
    Errorf(Ctx, "%v", err);
    return kit::Fail(std::move(err));
  }
  Errorf(Ctx,
         "a restore of %s was cut short before its server was proven; rolling it back: the old "
         "data kept in %s goes back and mysql is started on it",
         place.data_dir, place.dir);
  if (auto r = RollBack(place, (*mark)->phase); !r) {
    auto err =
        kit::PlainErrorf("rolling back the restore of %s failed, err=%s; the old data stays in %s",
                         place.data_dir, r.error().Text(), place.dir);
    Errorf(Ctx, "%v", err);
    return kit::Fail(std::move(err));
  }
  Errorf(Ctx, "the restore of %s is rolled back; mysql runs on its old data", place.data_dir);
  return {};
}

namespace {

// Takes the recovery lock and finishes the cut restore its mark tells of;
// nothing while a recovery holds the lock (its restore is its own). With
// `wait_for_mark`, a mark found while the lock is held is waited for
// instead: the holder may be a tool that a killed recovery left running,
// which keeps the lock until it ends, and mysql cannot run before the
// restore is finished either way.
kit::Result<void> FinishUnlessRunning(ServicesPtr services, bool wait_for_mark,
                                      const std::function<void(const std::string&)>& alert) {
  const std::string& path = services->recovery_lock;
  auto lock = utils::RunLock::TryTake(path);
  if (lock && !*lock && wait_for_mark && utils::ExistsPath(RestoreMarkOf(path))) {
    kit::log::Errorsf(
        "a restore of the data directory is unfinished (its mark %s is there) and %s holds %s: "
        "waiting for it to end before the restore is finished",
        RestoreMarkOf(path), HolderText(path), path);
    // Said again every minute, with the holder of the moment: a wait
    // without end must not look like a hang.
    auto taken = utils::RunLock::Take(
        path, kLockWaitNote, [&](const std::string& holder, std::chrono::milliseconds waited) {
          kit::log::Errorsf(
              "still waiting for the recovery lock %s after %d min: %s holds it; the unfinished "
              "restore (mark %s) is finished once it is free",
              path, std::chrono::duration_cast<std::chrono::minutes>(waited).count(),
              HolderNamed(holder), RestoreMarkOf(path));
        });
    if (!taken) {
      lock = kit::Fail(std::move(taken).error());
    } else {
      lock = std::optional<utils::RunLock>(std::move(*taken));
    }
  }
  if (!lock) {
    auto err = kit::PlainErrorf("take the recovery lock %s failed, err=%++v", path, lock.error());
    kit::log::Errorsf("%v", err);
    return kit::Fail(std::move(err));
  }
  if (!*lock) {
    if (wait_for_mark) {
      kit::log::Infosf("a recovery runs (%s holds %s): its restore is its own", HolderText(path),
                       path);
    }
    return {};
  }
  // The TLS files of an ADD_SSL cut short, before anything starts MySQL or
  // (at the start) takes a request; a recovery of another process that
  // holds the lock makes them whole itself.
  auto tls = FinishCutTlsSet(*services);
  if (!tls && alert) alert(tls.error().Text());
  if (!utils::ExistsPath(RestoreMarkOf(path))) return {};
  if (!tls) {
    // A roll-back starts MySQL, which fails on a certificate and key of two
    // sets: the restore stays unfinished until the files are a set again.
    auto err = kit::PlainErrorf(
        "%v; the restore cut short is not finished, since that may start mysql", tls.error());
    kit::log::Errorsf("%v", err);
    return kit::Fail(std::move(err));
  }
  // A roll-back restarts MySQL. At the start the pool does not answer yet:
  // the flag goes OFF in the file, the start-up settles the server.
  if (auto off = BootstrapFlagOffForRestore(*services, !wait_for_mark); !off) {
    kit::log::Errorsf("%v", off.error());
    return off;
  }
  return RecoveryApiHandler(std::move(services)).FinishCutRestore();
}

}  // namespace

kit::Result<void> FinishCutRestoreAtStart(ServicesPtr services,
                                          const std::function<void(const std::string&)>& alert) {
  return FinishUnlessRunning(std::move(services), true, alert);
}

kit::Result<void> FinishCutRestoreWhileRunning(ServicesPtr services) {
  // Most ticks find no mark: the lock is taken only when there is one.
  if (!utils::ExistsPath(RestoreMarkOf(services->recovery_lock))) return {};
  return FinishUnlessRunning(std::move(services), false, {});
}

kit::Result<void> BootstrapFlagOffForRestore(const Services& services, bool ask_server) {
  if (auto settled = SettleBootstrapMark(services, ask_server); !settled) {
    return kit::Fail(kit::PlainErrorf(
        "%v; the restore is refused before mysql is stopped, its data directory is untouched",
        settled.error()));
  }
  return {};
}

kit::Result<void> NoUnfinishedRestore(const std::string& lock_path) {
  const std::string mark = RestoreMarkOf(lock_path);
  if (!utils::ExistsPath(mark)) return {};
  return kit::Fail(kit::PlainErrorf(
      "a restore of the data directory is unfinished (its mark %s is there): mysql is not "
      "started or stopped until the restore is finished or rolled back",
      mark));
}

kit::Result<BackupPosition> RecoveryApiHandler::RestoreDataDir(const std::string& backup_dir,
                                                               const std::string& data_dir,
                                                               const Prove& prove) {
  auto place = SetAsidePlaceOf(data_dir);
  if (!place) {
    Errorf(Ctx, "%v", place.error());
    return kit::Fail(std::move(place).error());
  }
  const std::string mark_path = MarkPath();
  // The mark comes before the stop: a process that ends while the server
  // stops, or during the move, leaves what it takes to move the data back
  // and start the server again.
  KIT_TRY(WriteRestoreMark(mark_path, {RestorePhase::kMoving, *place}));
  // The server on its own data again, after a failure before anything was
  // left set aside; the mark goes only once the server runs.
  auto start_again = [&](kit::Error cause) -> kit::Result<BackupPosition> {
    if (utils::ExistsPath(place->dir) && !EmptyFolder(place->dir)) {
      // Not all of the old data came back: starting the server now would
      // start it on a part of it. The mark stays for the roll-back.
      auto err = kit::PlainErrorf("%s; the old data stays partly in %s, mysql is not started",
                                  cause.Text(), place->dir);
      Errorf(Ctx, "%v", err);
      return kit::Fail(std::move(err));
    }
    if (auto started = RestartMySQLServer(); !started) {
      return kit::Fail(kit::PlainErrorf("%s; starting mysql again failed, err=%s", cause.Text(),
                                        started.error().Text()));
    }
    if (auto removed = utils::RemoveFileSynced(mark_path); !removed) {
      Errorf(Ctx, "remove the restore mark %s failed, err=%++v", mark_path, removed.error());
    }
    return kit::Fail(std::move(cause));
  };
  if (auto stopped = StopMySQLServer(); !stopped) return start_again(std::move(stopped).error());
  bool cross_device = false;
  auto moved = MoveDataDirAside(*place, &cross_device);
  if (!moved && cross_device && !place->inside) {
    // The data directory is a mount of its own that shares the file system
    // of its parent (a bind mount): the old data stays inside it instead.
    auto inside = PlaceOf(place->data_dir, true);
    if (!inside) return start_again(std::move(inside).error());
    Infof(Ctx, "%s is a mount point: its data is set aside inside it", place->data_dir);
    *place = *inside;
    moved = WriteRestoreMark(mark_path, {RestorePhase::kMoving, *place});
    if (moved) moved = MoveDataDirAside(*place);
  }
  if (!moved) return start_again(std::move(moved).error());

  auto restore = [&]() -> kit::Result<BackupPosition> {
    KIT_TRY(WriteRestoreMark(mark_path, {RestorePhase::kRestoring, *place}));
    KIT_TRY(CopybackRecovery(backup_dir, data_dir, place->inside));
    KIT_TRY(ChownDataDir(place->data_dir, place->inside));
    KIT_TRY(KeepTlsFiles(Ctx, services_->conf->GetString("mysql.mysql_config_path"),
                         place->data_dir, place->dir));
    // What the copy wrote and the ownership change made is on disk before
    // the proof lets the old copy go.
    if (auto synced = utils::SyncFileSystemOf(place->data_dir); !synced) {
      Errorf(Ctx, "flush the file system of %s failed, err=%++v", place->data_dir, synced.error());
      return kit::Fail(std::move(synced).error());
    }
    auto position = QueryGtidPurged(data_dir);
    if (!position) return kit::Fail(std::move(position).error());
    KIT_TRY(RestartMySQLServer());
    KIT_TRY(prove(*position));
    return position;
  };
  // An unexpected fault after the move puts the old data back as well.
  kit::Result<BackupPosition> restored = [&]() -> kit::Result<BackupPosition> {
    try {
      return restore();
    } catch (const std::exception& e) {
      Errorf(Ctx, "execute recovering failed, err=%++v, stack=%s", e.what(),
             kit::CurrentStackText());
      return kit::Fail(kit::PlainErrorf("execute recovering failed, err=%v", e.what()));
    }
  }();
  if (restored) {
    // The restored server answers: the old data is no longer needed. The
    // mark says so first, or goes, so that no later start rolls back over
    // a removed old copy.
    auto proven = WriteRestoreMark(mark_path, {RestorePhase::kProven, *place});
    if (!proven) proven = utils::RemoveFileSynced(mark_path);
    if (!proven) return Unrecorded(*place, proven.error());
    if (RemoveSetAside(*place)) {
      if (auto r = utils::RemoveFileSynced(mark_path); !r) {
        Errorf(Ctx, "remove the restore mark %s failed, err=%++v", mark_path, r.error());
      }
    }
    return restored;
  }
  // Back to the server as it was: stopped, its own data, started again.
  Errorf(Ctx, "restoring %s failed, putting its own data back, err=%++v", data_dir,
         restored.error());
  kit::Result<void> back = RollBack(*place, RestorePhase::kRestoring);
  if (back) return restored;
  const std::string kept =
      utils::ExistsPath(place->dir) ? kit::Sprintf("; the old data stays in %s", place->dir) : "";
  return kit::Fail(kit::PlainErrorf("%s; putting the old data back failed, err=%s%s",
                                    restored.error().Text(), back.error().Text(), kept));
}

}  // namespace velko::handlers
