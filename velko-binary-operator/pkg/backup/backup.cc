#include "velko-binary-operator/pkg/backup/backup.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "kit/common/base64.h"
#include "kit/common/error.h"
#include "kit/log/log.h"
#include "orvix-common/errcode/error_code.h"
#include "velko-binary-operator/pkg/config/store.h"
#include "velko-binary-operator/pkg/security/aes.h"
#include "velko-binary-operator/pkg/utils/ceph/ceph_client.h"
#include "velko-binary-operator/pkg/utils/disk.h"
#include "velko-binary-operator/pkg/utils/files.h"
#include "velko-binary-operator/pkg/utils/gzip.h"
#include "velko-binary-operator/pkg/utils/hotbackup/binlog.h"
#include "velko-binary-operator/pkg/utils/hotbackup/tool_path.h"
#include "velko-binary-operator/pkg/utils/hotbackup/tool_secrets.h"
#include "velko-binary-operator/pkg/utils/hotbackup/xtrabackup_info.h"
#include "velko-binary-operator/pkg/utils/shell.h"
#include "velko-binary-operator/pkg/utils/tar.h"
#include "velko-binary-operator/pkg/utils/tries.h"

namespace velko::backup {

namespace ec = orvix::errcode;
namespace fs = std::filesystem;
using kit::log::Debugf;
using kit::log::Errorf;
using kit::log::Infof;

namespace {

constexpr std::string_view kDefaultBaseFolder = "/data/backups_temp";
constexpr std::string_view kDone = "        ...done!";
constexpr std::string_view kDiskNotEnough = "the local disk space is not enough to support the backup";

// A step's failure: the text that becomes errorMsg.
struct Failed {
  std::string text;
};

// Folder names of the runs in progress: a run that would take a name in use
// waits for the next second.
std::mutex g_names_mu;
std::set<std::string> g_names;

class FolderName {
 public:
  FolderName(std::string_view prefix, const Clock& now, const Sleeper& sleep) {
    for (;;) {
      const std::time_t t = std::chrono::system_clock::to_time_t(now());
      std::tm tm{};
      ::localtime_r(&t, &tm);
      char digits[32];
      std::snprintf(digits, sizeof digits, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      name_ = std::string(prefix) + digits;
      {
        std::lock_guard lock(g_names_mu);
        if (g_names.insert(name_).second) return;
      }
      sleep(std::chrono::milliseconds(100));
    }
  }
  ~FolderName() {
    std::lock_guard lock(g_names_mu);
    g_names.erase(name_);
  }
  FolderName(const FolderName&) = delete;
  FolderName& operator=(const FolderName&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

std::uint64_t NumberOr0(std::string_view name) {
  auto n = utils::GetBinlogIndex(name);
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

bool CheckDiskSpace(const kit::Context& ctx, const BackupDTO& req, const Settings& s) {
  auto free = utils::DiskUsage(s.base_folder);
  if (!free) {
    Errorf(ctx, "query the free space of %s failed, err=%++v", s.base_folder, free.error());
    return false;
  }
  auto used = utils::DiskUsage(s.data_dir);
  if (!used) {
    Errorf(ctx, "query the used space of %s failed, err=%++v", s.data_dir, used.error());
    return false;
  }
  auto binlogs = utils::ListFiles(s.data_dir, "mysql-bin");
  if (!binlogs) {
    Errorf(ctx, "query the binlog file list failed");
    return false;
  }
  std::uint64_t binlog_bytes = 0;
  for (const auto& e : *binlogs) binlog_bytes += static_cast<std::uint64_t>(e.Size);
  // Binlogs on another file system than the one counted would make the
  // difference wrap around and refuse every backup.
  const std::uint64_t data_used = used->Used > binlog_bytes ? used->Used - binlog_bytes : 0;
  const double gb = 1024.0 * 1024.0 * 1024.0;
  Infof(ctx, "space of temp directory: %.2f GB, usage of data: %.2f GB",
        static_cast<double>(free->Free) / gb, static_cast<double>(data_used) / gb);
  if (req.BackupType == kBackupTypeFull) return free->Free >= data_used / 2;

  const std::uint64_t start = NumberOr0(req.LastPositionBinlogName);
  std::uint64_t wanted = 0;
  for (const auto& e : *binlogs) {
    if (NumberOr0(e.Name) >= start) wanted += static_cast<std::uint64_t>(e.Size);
  }
  return free->Free >= wanted / s.compress_rate;
}

// The hot-backup tool's command line; secrets only as private files.
std::string FullBackupCommand(const Settings& s, const std::string& defaults_option,
                              bool compress, const std::optional<std::string>& key_file,
                              const std::string& target) {
  std::string cmd = utils::ShellQuote(s.tool) + " " + defaults_option +
                    " --backup --host=127.0.0.1 --user=" + utils::ShellQuote(s.username);
  if (compress) cmd += " --compress";
  if (key_file) cmd += " --encrypt=AES256 --encrypt-key-file=" + utils::ShellQuote(*key_file);
  cmd += " --target-dir=" + utils::ShellQuote(target);
  return cmd;
}

void FullBackup(const kit::Context& ctx, const BackupDTO& req, const Settings& s,
                const std::string& tmp, BackupResultDTO& res) {
  std::string info_name = "xtrabackup_info";
  if (req.IsCompress) info_name += ".qp";
  if (req.IsEncrypt) info_name += ".xbcrypt";

  // The secrets' folder lies beside the run's folder, never inside it, so
  // the archive cannot take them along.
  auto secrets = utils::ToolSecrets::Make();
  if (!secrets) throw Failed{secrets.error().Text()};
  auto defaults = secrets->DefaultsExtraFile(s.password);
  if (!defaults) throw Failed{defaults.error().Text()};
  std::optional<std::string> key_file;
  if (req.IsEncrypt) {
    auto k = secrets->KeyFile(req.EncryptKey);
    if (!k) throw Failed{k.error().Text()};
    key_file = *k;
  }
  const std::string cmd = FullBackupCommand(s, *defaults, req.IsCompress, key_file, tmp);
  Infof(ctx, "execute full backup, cmd: %s", cmd);
  auto outcome = utils::RunHotBackupTool(cmd);
  if (!outcome) {
    Errorf(ctx, "execute full backup failed, err=%#v", outcome.error());
    throw Failed{outcome.error().Text()};
  }
  if (!outcome->completed) throw Failed{"execute full backup failed, unknown error"};
  Infof(ctx, "execute full backup success");

  const std::string info_path = tmp + "/" + info_name;
  Infof(ctx, "parse %s", info_path);
  auto info = utils::ParseXtrabackupInfo(info_path, req.EncryptKey, {s.tool});
  if (!info) throw Failed{info.error().Text()};
  Infof(ctx, "parse %s success, binlog=%s, gtid=%s", info_path, info->binlog_file_name,
        info->gtid);
  res.PositionBinlogName = info->binlog_file_name;
  res.PositionGtid = info->gtid;
  res.BackupSuccess = true;
}

void IncrementBackup(const kit::Context& ctx, const BackupDTO& req, const Settings& s,
                     const std::string& tmp, BackupResultDTO& res) {
  auto list = utils::ListBinlogFiles(s.data_dir, req.LastPositionBinlogName);
  if (!list) {
    Errorf(ctx, "list binlog files in %s failed, err=%++v", s.data_dir, list.error());
    throw Failed{list.error().Text()};
  }
  const auto check = [](kit::Result<void> r) {
    if (!r) throw Failed{r.error().Text()};
  };
  for (const auto& name : list->files) {
    const std::string source = s.data_dir + "/" + name;
    if (req.IsCompress || req.IsEncrypt) {
      std::string what = req.IsCompress ? "compressing" : "";
      if (req.IsCompress && req.IsEncrypt) what += " and ";
      if (req.IsEncrypt) what += "encrypting";
      Infof(ctx, "%s %s", what, source);
    } else {
      Infof(ctx, "coping %s", name);
    }
    std::string current = source;
    if (req.IsCompress) {
      current = tmp + "/" + name + ".qp";
      check(utils::Compress(source, current));
    }
    if (req.IsEncrypt) {
      const std::string base_name = fs::path(current).filename().string();
      check(security::EncryptFile(current, tmp + "/" + base_name + ".xbcrypt", req.EncryptKey));
      if (req.IsCompress) {
        std::error_code err;
        if (!fs::remove(current, err) && err) throw Failed{"remove " + current + ": " + err.message()};
      }
    }
    if (!req.IsCompress && !req.IsEncrypt) check(utils::CopyFile(source, tmp + "/" + name));
    Infof(ctx, "%s", kDone);
  }
  char pos[32];
  std::snprintf(pos, sizeof pos, "mysql-bin.%06lld", static_cast<long long>(list->max_index));
  res.PositionBinlogName = pos;
  res.BackupSuccess = true;
}

// The requested folder, lexically normal; a path with ".." elements could
// lead anywhere and is refused.
kit::Result<fs::path> LocalFolder(std::string_view requested) {
  const fs::path p{std::string(requested)};
  for (const auto& part : p) {
    if (part == "..") {
      return kit::Fail(kit::PlainErrorf("path %s leads outside its folder", requested));
    }
  }
  return p.lexically_normal();
}

void StoreLocal(const kit::Context& ctx, const BackupDTO& req, const std::string& archive,
                const std::string& file_name, BackupResultDTO& res) {
  const std::string& requested = req.LocalDevice.Path;
  Infof(ctx, "===> 4. storage backup file to %s", requested);
  auto folder = LocalFolder(requested);
  if (!folder) {
    Errorf(ctx, "copy %s to %s failed, err=%++v", archive, requested, folder.error());
    throw Failed{folder.error().Text()};
  }
  if (!utils::ExistsDir(folder->string())) {
    if (auto r = utils::MkdirAll(folder->string(), false); !r) {
      Errorf(ctx, "create folder %s failed, err=%++v", requested, r.error());
      throw Failed{r.error().Text()};
    }
  }
  // The archive's name is ours and has no "/": the copy stays in the folder.
  const std::string dest = (*folder / file_name).string();
  if (auto r = utils::CopyFile(archive, dest); !r) {
    Errorf(ctx, "copy %s to %s failed, err=%++v", archive, requested, r.error());
    throw Failed{r.error().Text()};
  }
  res.Path = dest;
}

void StoreCeph(const kit::Context& ctx, const BackupDTO& req, const Settings& s,
               const std::string& archive, const std::string& file_name, BackupResultDTO& res) {
  const StorageCeph& c = req.Ceph;
  Infof(ctx, "===> 4. storage backup file to ceph[url=%s, region=%s, bucket=%s]", c.Url, c.Region,
        c.Bucket);
  std::string pem;
  if (!c.CertContent.empty()) {
    auto decoded = kit::Base64Decode(c.CertContent);
    if (!decoded) throw Failed{decoded.error().Text()};
    pem = std::move(*decoded);
  }
  auto client = utils::NewCephClientWithCertificate(c.Url, c.Region, c.SecretKey, c.AccessKey, pem,
                                                    s.cert_path);
  client.set_transfer_limits({.low_speed_time = std::chrono::seconds(s.store_low_speed_seconds)});
  if (auto r = client.Upload(c.Bucket, archive, file_name); !r) {
    Errorf(ctx, "upload file %s to ceph failed, err=%++v", archive, r.error());
    throw Failed{r.error().Text()};
  }
  res.Path = file_name;
}

void CleanUp(const kit::Context& ctx, const std::string& tmp, const std::string& archive) {
  Infof(ctx, "===> 5. clean temporary folder %s", tmp);
  std::error_code err;
  if (utils::ExistsPath(tmp)) {
    fs::remove_all(tmp, err);
    if (err) {
      Errorf(ctx, "clean temporary folder %s failed, err=%++v",
             tmp, kit::Error("remove " + tmp + ": " + err.message()));
    }
  }
  if (utils::ExistsPath(archive)) {
    if (!fs::remove(archive, err) && err) {
      Errorf(ctx, "remove temporary tar file %s failed, err=%++v", archive,
             kit::Error("remove " + archive + ": " + err.message()));
    }
  }
  Infof(ctx, "%s", kDone);
}

}  // namespace

kit::Result<void> CheckRequest(const BackupDTO& req) {
  const auto fail = [](std::string_view code, std::string_view msg) {
    return kit::Fail(kit::Errorf(code, "%s", msg));
  };
  if (req.StorageType != 0 && req.StorageType != 1) {
    return fail(ec::ERROR_CODE_UNSUPPORT_BACKUP_TYPE, "unsupport backup type");
  }
  if (req.StorageType == 1) {
    const StorageCeph& c = req.Ceph;
    if (c.Url.empty()) return fail(ec::ERROR_CODE_CEPH_STORAGE_URL_CANNOT_BE_NULL, "ceph storage url can not be null");
    if (c.Region.empty()) return fail(ec::ERROR_CODE_CEPH_STORAGE_REGION_CANNOT_BE_NULL, "ceph storage region can not be null");
    if (c.Bucket.empty()) return fail(ec::ERROR_CODE_CEPH_STORAGE_BUCKET_CANNOT_BE_NULL, "ceph storage bucket can not be null");
    if (c.AccessKey.empty()) return fail(ec::ERROR_CODE_CEPH_STORAGE_ACCESSKEY_CANNOT_BE_NULL, "ceph storage accesskey can not be null");
    if (c.SecretKey.empty()) return fail(ec::ERROR_CODE_CEPH_STORAGE_SECRETKEY_CANNOT_BE_NULL, "ceph storage secretkey can not be null");
  }
  if (req.StorageType == 0 && req.LocalDevice.Path.empty()) {
    return fail(ec::ERROR_CODE_LOCAL_STORAGE_PATH_CANNOT_BE_NULL, "local storage path can not be null");
  }
  if (req.IsEncrypt && req.EncryptKey.empty()) {
    return fail(ec::ERROR_CODE_ENCRYPT_KEY_CANNOT_BE_NULL, "encrypt key can not be null");
  }
  // The increment's files are encrypted with the key's bytes as the AES key.
  const std::size_t n = req.EncryptKey.size();
  if (req.IsEncrypt && req.BackupType == kBackupTypeIncrement && n != 16 && n != 24 && n != 32) {
    return fail(ec::ERROR_CODE_ENCRYPT_KEY_CANNOT_BE_NULL,
                "encrypt key of an increment backup must have 16, 24 or 32 characters");
  }
  return {};
}

Settings SettingsFrom(const config::Store& conf) {
  Settings s;
  s.base_folder = conf.GetString("mysql.backup_tmppath");
  if (s.base_folder.empty()) s.base_folder = std::string(kDefaultBaseFolder);
  s.data_dir = conf.GetString("mysql.data_dir");
  s.username = conf.GetString("mysql.username");
  s.password = conf.GetString("mysql.password");
  s.cert_path = conf.GetString("mysql.wemba_cert_path");
  s.store_low_speed_seconds = conf.GetInt64("mysql.wemba_low_speed_time");
  const std::int64_t rate = conf.GetInt64("backup_increment_compress_rate");
  s.compress_rate = rate > 0 ? static_cast<std::uint64_t>(rate) : 5;
  s.tool = utils::HotBackupToolFromEnv().path;
  return s;
}

BackupResultDTO DoBackup(const kit::Context& ctx, const BackupDTO& req, const Settings& settings,
                         const Clock& now_in, const Sleeper& sleep_in) {
  const Clock now = now_in ? now_in : [] { return std::chrono::system_clock::now(); };
  const Sleeper sleep = sleep_in ? sleep_in : [](auto d) { std::this_thread::sleep_for(d); };
  BackupResultDTO res;
  res.BackupId = req.BackupId;
  const bool full = req.BackupType == kBackupTypeFull;
  FolderName folder(full ? "FULLBACKUP_" : "INCREMENTBACKUP_", now, sleep);
  const std::string tmp = settings.base_folder + "/" + folder.name();
  const std::string file_name = folder.name() + ".tar";
  const std::string archive = tmp + ".tar";
  if (full) Infof(ctx, "=================<FULL BACKUP>=================");
  if (req.BackupType == kBackupTypeIncrement) {
    Infof(ctx, "=================<INCREMENT BACKUP>=================");
  }
  Infof(ctx, "temporary folder: %s", tmp);
  Infof(ctx, "compress: %t", req.IsCompress);
  Infof(ctx, "encrypt: %t", req.IsEncrypt);
  Infof(ctx, "encrypt-key: ...");
  Infof(ctx, "storage type: %d", req.StorageType);
  if (req.StorageType == 0) Infof(ctx, "storage path: %s", req.LocalDevice.Path);
  if (req.StorageType == 1) {
    Infof(ctx, "storage url: %s", req.Ceph.Url);
    Infof(ctx, "storage bucket: %s", req.Ceph.Bucket);
    Infof(ctx, "storage region: %s", req.Ceph.Region);
    Infof(ctx, "storage access key: ...");
    Infof(ctx, "storage secret key: ...");
  }
  if (!full && req.BackupType != kBackupTypeIncrement) return res;

  try {
    Infof(ctx, "===> 0. pre-checking disk space");
    if (!CheckDiskSpace(ctx, req, settings)) throw Failed{std::string(kDiskNotEnough)};

    Infof(ctx, "===> 1. create temporary folder %s", tmp);
    if (auto r = utils::MkdirAll(tmp, true); !r) {
      Errorf(ctx, "create temporary folder %s failed, err=%++v", tmp, r.error());
      throw Failed{r.error().Text()};
    }
    Infof(ctx, "%s", kDone);

    if (full) {
      Infof(ctx, "===> 2. do full backup");
      try {
        FullBackup(ctx, req, settings, tmp, res);
      } catch (const Failed& f) {
        Errorf(ctx, "execute full backup failed, err=%++v", kit::Error(f.text));
        throw;
      }
    } else {
      Infof(ctx, "===> 2. do increment backup");
      try {
        IncrementBackup(ctx, req, settings, tmp, res);
      } catch (const Failed& f) {
        Errorf(ctx, "execute increment backup failed, err=%++v", kit::Error(f.text));
        throw;
      }
    }
    Infof(ctx, "%s", kDone);

    Infof(ctx, "===> 3. pack backup file");
    auto packed = utils::Pack(settings.base_folder, folder.name(), archive);
    struct stat st {};
    if (packed && ::stat(archive.c_str(), &st) != 0) {
      packed = kit::Fail(utils::PathError("stat", archive, errno));
    }
    if (!packed) {
      Errorf(ctx, "pack %s to %s failed, err=%++v", tmp, archive, packed.error());
      throw Failed{packed.error().Text()};
    }
    res.BackupFileSize = static_cast<std::int64_t>(st.st_size);
    Infof(ctx, "%s", kDone);

    if (req.StorageType == 0) {
      StoreLocal(ctx, req, archive, file_name, res);
    } else {
      StoreCeph(ctx, req, settings, archive, file_name, res);
    }
    Infof(ctx, "%s", kDone);
  } catch (const Failed& f) {
    res.BackupSuccess = false;
    res.ErrorMsg = f.text;
  } catch (const std::exception& e) {
    Errorf(ctx, "execute full backup failed, err=%++v", kit::Error(e.what()));
    res.BackupSuccess = false;
    res.ErrorMsg = std::string("unexpected fault: ") + e.what();
  } catch (...) {
    Errorf(ctx, "execute full backup failed, err=%++v", kit::Error("unknown fault"));
    res.BackupSuccess = false;
    res.ErrorMsg = "unexpected fault";
  }
  CleanUp(ctx, tmp, archive);
  return res;
}

void RunAndReport(const kit::Context& ctx, const BackupDTO& req, const Settings& settings,
                  Reporter& reporter, const Sleeper& sleep_in, std::chrono::nanoseconds pause) {
  const Sleeper sleep = sleep_in ? sleep_in : [](auto d) { std::this_thread::sleep_for(d); };
  const BackupResultDTO res = DoBackup(ctx, req, settings, {}, sleep);
  const bool delivered = utils::TryTimes(
      5,
      [&] {
        auto reply = reporter.Callback(ctx, res);
        if (reply && reply->ErrorCode == "0") return true;
        if (reply) {
          Errorf(ctx, "callback backup to orvix failed, err=%s", reply->ErrorMsg);
        } else {
          Errorf(ctx, "callback backup to orvix failed, err=%++v", reply.error());
        }
        return false;
      },
      [&] { sleep(pause); });
  if (!delivered) Errorf(ctx, "callback backup to orvix more than 3 times");
  if (!res.BackupSuccess && !res.ErrorMsg.empty()) {
    if (auto r = reporter.Alert(res.ErrorMsg); !r) {
      Errorf(ctx, "send alert[%s] failed, err=%++v", res.ErrorMsg, r.error());
    }
  }
}

}  // namespace velko::backup
