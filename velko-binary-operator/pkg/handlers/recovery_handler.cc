#include <time.h>

#include <ctime>
#include <exception>
#include <memory>
#include <thread>

#include "kit/client/mesh/mesh_client.h"
#include "kit/common/error.h"
#include "kit/common/format.h"
#include "kit/handler/base/method.h"
#include "kit/log/log.h"
#include "velko-binary-operator/pkg/handlers/recovery.h"
#include "velko-binary-operator/pkg/mysql/api_operator.h"
#include "velko-binary-operator/pkg/utils/ceph/ceph_client.h"
#include "velko-binary-operator/pkg/utils/files.h"
#include "velko-binary-operator/pkg/utils/hotbackup/tool_secrets.h"
#include "velko-binary-operator/pkg/utils/hotbackup/xtrabackup_info.h"
#include "velko-binary-operator/pkg/utils/paths.h"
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
constexpr std::int64_t kGtidTimeoutSeconds = 180;
constexpr int kCallbackAttempts = 5;
constexpr auto kCallbackWait = std::chrono::seconds(5);
constexpr auto kCallbackBudget = std::chrono::seconds(30);

std::string Today() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

}  // namespace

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
  std::thread([run, req, trace = TraceId()] { run->RunRecovery(req, trace); }).detach();
  return {};
}

dto::RecoveryResultDTO RecoveryApiHandler::RunRecovery(const dto::RecoveryDTO& req,
                                                       const std::string& trace_id) {
  Infof(Ctx, "=================<RECOVERING>=================");
  dto::RecoveryResultDTO result;
  result.TaskId = req.TaskId;
  std::string day_dir;
  std::string failure;
  try {
    auto steps = [&]() -> kit::Result<void> {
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
      const std::string backup_dir = BackupDirOf(*archive);
      KIT_TRY(DownloadBackupFileFromCeph(*archive, day_dir, req));
      KIT_TRY(DecompressBackupFile(*archive, day_dir, backup_dir, req.EncryptKey));
      auto data_dir = QueryDataDir(trace_id);
      if (!data_dir) return kit::Fail(std::move(data_dir).error());
      // Prepared while the server still runs: a backup that cannot be
      // prepared leaves the server and its data as they were.
      KIT_TRY(PrepareRecovery(backup_dir));
      KIT_TRY(StopMySQLServer());
      KIT_TRY(CleanDataDir(*data_dir));
      KIT_TRY(CopybackRecovery(backup_dir, *data_dir));
      KIT_TRY(ChownDataDir(*data_dir));
      auto position = QueryGtidPurged(*data_dir);
      if (!position) return kit::Fail(std::move(position).error());
      KIT_TRY(RestartMySQLServer());
      return SetGtidPurged(trace_id, position->gtid);
    };
    if (auto r = steps(); !r) failure = r.error().Text();
    result.RecoverySuccess = failure.empty();
  } catch (const std::exception& e) {
    Errorf(Ctx, "execute recovering failed, err=%++v, stack=%s", e.what(),
           kit::CurrentStackText());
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
  if (auto r = client.DownloadTo(s.Bucket, req.FilePath, day_dir); !r) {
    auto err = kit::PlainErrorf("download backup file from Ceph [host=%s, bucket=%s] failed, err=%++v",
                                s.Url, s.Bucket, r.error());
    Errorf(Ctx, "%v", err);
    return kit::Fail(std::move(err));
  }
  Infof(Ctx, "%s", kDone);
  return {};
}

kit::Result<void> RecoveryApiHandler::DecompressBackupFile(const std::string& archive_path,
                                                           const std::string& day_dir,
                                                           const std::string& backup_dir,
                                                           const std::string& key) {
  Infof(Ctx, ">>>>>>decompress %s to %s...", archive_path, day_dir);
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

kit::Result<void> RecoveryApiHandler::RunShell(const std::string& command) {
  if (auto r = utils::RunBash(command); !r) {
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

kit::Result<void> RecoveryApiHandler::ChownDataDir(const std::string& data_dir) {
  Infof(Ctx, ">>>>>>chown -R mysql.mysql %s...", data_dir);
  return RunShell("chown -R mysql.mysql " + utils::ShellQuote(data_dir));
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
  auto ran = utils::ScanBashStderr(command, [&](std::string_view line) {
    if (line.find("completed OK") != std::string_view::npos) {
      completed = true;
      return false;
    }
    Debugf(Ctx, "%s", line);
    return true;
  });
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
                                                       const std::string& data_dir) {
  Infof(Ctx, ">>>>>>recovering: copy back backup file...");
  return RunTool(ToolCommand("--copy-back", backup_dir) +
                 " --datadir=" + utils::ShellQuote(data_dir));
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
  return BackupPosition{info->binlog_file_name, info->gtid, info->position};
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
    if (now() - start > kGtidTimeoutSeconds) {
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
