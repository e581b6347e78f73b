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
#include <vector>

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
using kit::log::Warnf;

namespace {

constexpr std::string_view kDefaultBaseFolder = "/data/backups_temp";
constexpr std::string_view kDone = "        ...done!";
constexpr std::string_view kDiskNotEnough = "the local disk space is not enough to support the backup";

// A step's failure: the text that becomes errorMsg.
struct Failed {
  std::string text;
};

// Folder names of the runs in progress in this process.
std::mutex g_names_mu;
std::set<std::string> g_names;

// How many seconds past the start a name is looked for before the run gives
// up; only a destination crowded with this many names in a row ends there.
constexpr int kNameTries = 3600;

// The prefix and the local time `t` to the second, as 14 digits.
std::string TimeName(std::string_view prefix, std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(prefix) + digits;
}

// The run's folder name: the prefix and the local time at the start of the
// run. A stored backup is never replaced, so a name that a run in progress
// holds, or whose archive the destination already has (runs within one
// second, other hosts sharing the destination, the hour repeated when
// daylight saving time ends, a clock set back), is passed over for the next
// second's name. The name is held until the object goes. The check holds
// nothing in the store: another process may find the same name free, so the
// upload itself is made only where the key is free (StoreCeph).
class FolderName {
 public:
  // Whether the destination already has the archive of a name.
  using Taken = std::function<kit::Result<bool>(const std::string& name)>;

  FolderName(std::string_view prefix, const Clock& now, const Taken& taken) {
    auto t = std::chrono::time_point_cast<std::chrono::seconds>(now());
    for (int i = 0; i < kNameTries; ++i, t += std::chrono::seconds(1)) {
      std::string name = TimeName(prefix, t);
      {
        std::lock_guard lock(g_names_mu);
        if (!g_names.insert(name).second) continue;
      }
      name_ = std::move(name);
      held_ = true;
      if (!taken) return;
      auto r = taken(name_);
      if (!r) {
        // The run fails with this; it keeps the name until then.
        error_ = std::move(r).error();
        return;
      }
      if (!*r) return;
      Release();
    }
    name_ = TimeName(prefix, t);
    error_ = kit::PlainErrorf("no free backup name in the %d seconds from %s on", kNameTries,
                              TimeName(prefix, t - std::chrono::seconds(kNameTries)));
  }
  ~FolderName() { Release(); }
  FolderName(const FolderName&) = delete;
  FolderName& operator=(const FolderName&) = delete;
  const std::string& name() const { return name_; }
  // Set when no name could be checked or found.
  const std::optional<kit::Error>& error() const { return error_; }

 private:
  void Release() {
    if (!held_) return;
    held_ = false;
    std::lock_guard lock(g_names_mu);
    g_names.erase(name_);
  }
  std::string name_;
  bool held_ = false;
  std::optional<kit::Error> error_;
};

// Where an increment's binlogs are: the folder and base name the server
// writes them under, and the names it keeps.
struct BinlogPlace {
  bool log_bin = false;
  std::string folder;
  std::string base_name;
  std::vector<std::string> server_files;
};

kit::Result<BinlogPlace> LocateBinlogs(const Settings& s) {
  if (!s.server_binlogs) {
    return kit::Fail(kit::Error("the server cannot be asked where it writes its binlogs"));
  }
  auto b = s.server_binlogs();
  if (!b) {
    return kit::Fail(
        kit::PlainErrorf("ask the server where it writes its binlogs: %s", b.error().Text()));
  }
  BinlogPlace place;
  place.log_bin = b->log_bin;
  if (!b->log_bin) {
    // The server writes none: whatever "mysql-bin" files the data folder
    // still holds are listed as they always were.
    place.folder = s.data_dir;
    place.base_name = std::string(utils::kDefaultBinlogBaseName);
    return place;
  }
  fs::path base(b->basename);
  if (base.empty() || !base.has_filename()) {
    return kit::Fail(kit::PlainErrorf("the server writes binlogs but reports the base name \"%s\"",
                                      b->basename));
  }
  if (base.is_relative()) base = fs::path(s.data_dir) / base;
  place.folder = base.parent_path().string();
  place.base_name = base.filename().string();
  place.server_files = std::move(b->files);
  return place;
}

// "" when the run's peak fits into the base folder's free space; else what
// becomes errorMsg.
std::string CheckDiskSpace(const kit::Context& ctx, const BackupDTO& req, const Settings& s,
                           const BinlogPlace& place) {
  const std::string refused(kDiskNotEnough);
  auto free = utils::DiskUsage(s.base_folder);
  if (!free) {
    Errorf(ctx, "query the free space of %s failed, err=%++v", s.base_folder, free.error());
    return refused;
  }
  auto used = utils::DiskUsage(s.data_dir);
  if (!used) {
    Errorf(ctx, "query the used space of %s failed, err=%++v", s.data_dir, used.error());
    return refused;
  }
  auto binlogs = utils::ListFiles(s.data_dir, "mysql-bin");
  if (!binlogs) {
    Errorf(ctx, "query the binlog file list failed");
    return refused;
  }
  std::uint64_t binlog_bytes = 0;
  for (const auto& e : *binlogs) binlog_bytes += static_cast<std::uint64_t>(e.Size);
  // Binlogs on another file system than the one counted would make the
  // difference wrap around and refuse every backup.
  const std::uint64_t data_used = used->Used > binlog_bytes ? used->Used - binlog_bytes : 0;
  const double gb = 1024.0 * 1024.0 * 1024.0;
  Infof(ctx, "space of temp directory: %.2f GB, usage of data: %.2f GB",
        static_cast<double>(free->Free) / gb, static_cast<double>(data_used) / gb);

  std::uint64_t source = data_used;
  if (req.BackupType != kBackupTypeFull) {
    // A binlog folder that cannot be read is not a lack of space: the
    // increment's own listing of it fails and says why.
    auto listed = utils::ListFiles(place.folder, place.base_name);
    if (!listed) Errorf(ctx, "query the binlog file list failed");
    const std::int64_t start = utils::PositionIndex(req.LastPositionBinlogName).value_or(0);
    source = 0;
    for (const auto& e : listed ? *listed : std::vector<utils::FileEntry>{}) {
      auto n = utils::BinlogNumber(e.Name, place.base_name);
      if (n && *n >= start) source += static_cast<std::uint64_t>(e.Size);
    }
  }
  const std::uint64_t need = PeakBytes(req, source, s.compress_rate);
  if (free->Free >= need) return "";
  return kit::Sprintf("%s: %d bytes needed at the peak, %d bytes free in %s", refused, need,
                      free->Free, s.base_folder);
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

void IncrementBackup(const kit::Context& ctx, const BackupDTO& req, const BinlogPlace& place,
                     const std::string& tmp, BackupResultDTO& res) {
  auto list = utils::ListBinlogFiles(place.folder, req.LastPositionBinlogName, place.base_name);
  if (!list) {
    Errorf(ctx, "list binlog files in %s failed, err=%++v", place.folder, list.error());
    throw Failed{list.error().Text()};
  }
  if (place.log_bin) {
    // Every binlog that the server keeps from the start on must be among
    // those found: else the archive would miss transactions and still
    // look whole.
    const std::int64_t from = utils::PositionIndex(req.LastPositionBinlogName).value_or(0);
    const std::set<std::string> found(list->files.begin(), list->files.end());
    for (const auto& name : place.server_files) {
      auto n = utils::BinlogNumber(name, place.base_name);
      if (n && *n < from) continue;
      if (!n || !found.contains(name)) {
        throw Failed{kit::Sprintf("binlog %s that the server keeps is not in %s as %s.<number>",
                                  name, place.folder, place.base_name)};
      }
    }
    if (list->files.empty()) {
      throw Failed{kit::Sprintf("no binlog from %s on is in %s, where the server writes %s",
                                req.LastPositionBinlogName, place.folder, place.base_name)};
    }
  }
  const auto check = [](kit::Result<void> r) {
    if (!r) throw Failed{r.error().Text()};
  };
  for (const auto& name : list->files) {
    const std::string source = place.folder + "/" + name;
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
    if (!req.IsCompress && !req.IsEncrypt) check(utils::CopyFile(source, tmp + "/" + name, 0600));
    Infof(ctx, "%s", kDone);
  }
  // The server's own name of the newest binlog taken.
  res.PositionBinlogName = list->files.empty()
                               ? kit::Sprintf("%s.%06d", utils::kDefaultBinlogBaseName, 0)
                               : list->files.back();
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

// The requested folder must lie outside the work folder: there the copy
// would be the archive itself, or lie among the files that every run's
// clean-up removes. Compared on canonical paths, links resolved as far as
// the paths exist.
kit::Result<void> CheckOutsideWorkFolder(const std::string& requested, const std::string& base) {
  auto within = utils::PathWithin(requested, base);
  if (!within) return kit::Fail(std::move(within).error());
  if (*within) {
    return kit::Fail(kit::PlainErrorf(
        "the storage path %s lies in the backup work folder %s, whose files every run removes",
        requested, base));
  }
  return {};
}

// Whether the requested folder already holds a file (or anything else) of
// the name `file_name`.
kit::Result<bool> LocalArchiveExists(std::string_view requested, const std::string& file_name) {
  auto folder = LocalFolder(requested);
  if (!folder) return false;  // refused when the copy is made
  const std::string path = (*folder / file_name).string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return kit::Fail(utils::PathError("stat", path, errno));
}

// Makes the requested folder and flushes each folder made into its parent,
// so that the folder outlives a crash as the copy in it does.
kit::Result<void> MakeStorageFolder(const fs::path& folder) {
  std::vector<fs::path> made;
  for (fs::path p = folder; !p.empty() && !utils::ExistsPath(p.string()); p = p.parent_path()) {
    made.push_back(p);
    if (p == p.parent_path()) break;
  }
  KIT_TRY(utils::MkdirAll(folder.string(), false, 0700));
  for (const fs::path& p : made) {
    const fs::path parent = p.parent_path();
    KIT_TRY(utils::SyncFolder(parent.empty() ? "." : parent.string()));
  }
  return {};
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
    if (auto r = MakeStorageFolder(*folder); !r) {
      Errorf(ctx, "create folder %s failed, err=%++v", requested, r.error());
      throw Failed{r.error().Text()};
    }
  }
  // The archive's name is ours and has no "/": the copy stays in the folder.
  // It appears under that name only whole and flushed, and never over a
  // file that is there.
  const std::string dest = (*folder / file_name).string();
  if (auto r = utils::CopyToNewFile(archive, dest, 0600); !r) {
    Errorf(ctx, "copy %s to %s failed, err=%++v", archive, requested, r.error());
    throw Failed{r.error().Text()};
  }
  res.Path = dest;
}

// The store's client for the request: the certificate from the request
// (base64 text) when given, else the configured file.
kit::Result<utils::CephClient> StoreClient(const BackupDTO& req, const Settings& s) {
  const StorageCeph& c = req.Ceph;
  std::string pem;
  if (!c.CertContent.empty()) {
    auto decoded = kit::Base64Decode(c.CertContent);
    if (!decoded) return kit::Fail(std::move(decoded).error());
    pem = std::move(*decoded);
  }
  auto client = utils::NewCephClientWithCertificate(c.Url, c.Region, c.SecretKey, c.AccessKey, pem,
                                                    s.cert_path);
  client.set_transfer_limits({.low_speed_time = std::chrono::seconds(s.store_low_speed_seconds)});
  return client;
}

void StoreCeph(const kit::Context& ctx, const BackupDTO& req, utils::CephClient& client,
               const std::string& archive, const std::string& file_name, BackupResultDTO& res) {
  const StorageCeph& c = req.Ceph;
  Infof(ctx, "===> 4. storage backup file to ceph[url=%s, region=%s, bucket=%s]", c.Url, c.Region,
        c.Bucket);
  // Another run may have found the same name free (a member sent the same
  // BACKUP, another host on the bucket): the key is written only where it
  // holds nothing, and a run that finds it taken fails rather than replace
  // the other's archive. It does not move to another name: the archive's
  // folder carries this one, and a restore looks for the folder of the
  // key's name.
  if (auto r = client.Upload(c.Bucket, archive, file_name, {.if_absent = true}); !r) {
    Errorf(ctx, "upload file %s to ceph failed, err=%++v", archive, r.error());
    throw Failed{r.error().Text()};
  }
  res.Path = file_name;
}

// A failed run: what it read was not stored, so its result names no
// position, path or size that the platform could take for a stored backup.
void Fail(BackupResultDTO& res, std::string text) {
  res.BackupSuccess = false;
  res.ErrorMsg = std::move(text);
  res.BackupFileSize = 0;
  res.Path.clear();
  res.PositionBinlogName.clear();
  res.PositionGtid.clear();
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

std::uint64_t PeakBytes(const BackupDTO& req, std::uint64_t source_bytes,
                        std::uint64_t compress_rate) {
  const std::uint64_t copy =
      req.IsCompress && compress_rate > 0 ? source_bytes / compress_rate : source_bytes;
  return 2 * copy;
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
                         const Clock& now_in) {
  const Clock now = now_in ? now_in : [] { return std::chrono::system_clock::now(); };
  BackupResultDTO res;
  res.BackupId = req.BackupId;
  const bool full = req.BackupType == kBackupTypeFull;
  const bool known = full || req.BackupType == kBackupTypeIncrement;
  // The store's client serves both the check of the name and the upload.
  std::optional<utils::CephClient> store;
  std::optional<kit::Error> store_error;
  if (known && req.StorageType == 1) {
    auto client = StoreClient(req, settings);
    if (client) {
      store.emplace(std::move(*client));
    } else {
      store_error = std::move(client).error();
    }
  }
  FolderName::Taken taken;
  if (known) {
    taken = [&](const std::string& name) -> kit::Result<bool> {
      if (req.StorageType == 0) return LocalArchiveExists(req.LocalDevice.Path, name + ".tar");
      if (!store) return false;
      auto there = store->Exists(req.Ceph.Bucket, name + ".tar");
      // Credentials that may write objects but not list the bucket get 403
      // for a missing object too: the name cannot be checked there, and the
      // run goes on with it rather than fail every backup.
      if (!there && utils::IsStoreStatus(there.error(), 403)) {
        Warnf(ctx, "check backup name %s in the storage: the store forbids it, err=%++v", name,
              there.error());
        return false;
      }
      return there;
    };
  }
  FolderName folder(full ? "FULLBACKUP_" : "INCREMENTBACKUP_", now, taken);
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
  if (!known) return res;

  try {
    if (req.StorageType == 0) {
      if (auto r = CheckOutsideWorkFolder(req.LocalDevice.Path, settings.base_folder); !r) {
        Errorf(ctx, "check storage path %s failed, err=%++v", req.LocalDevice.Path, r.error());
        throw Failed{r.error().Text()};
      }
    }
    if (store_error) {
      Errorf(ctx, "decode the certificate of the storage failed, err=%++v", *store_error);
      throw Failed{store_error->Text()};
    }
    if (folder.error()) {
      Errorf(ctx, "check backup name %s in the storage failed, err=%++v", folder.name(),
             *folder.error());
      throw Failed{folder.error()->Text()};
    }
    // The work folder and all the run makes in it are the owner's only. A
    // failure here shows in the disk check, which needs the folder too.
    (void)utils::MkdirAll(settings.base_folder, false, 0700);

    Infof(ctx, "===> 0. pre-checking disk space");
    BinlogPlace place;
    if (!full) {
      auto located = LocateBinlogs(settings);
      if (!located) {
        Errorf(ctx, "query the binlogs of the server failed, err=%++v", located.error());
        throw Failed{located.error().Text()};
      }
      place = std::move(*located);
    }
    if (auto refused = CheckDiskSpace(ctx, req, settings, place); !refused.empty()) {
      throw Failed{std::move(refused)};
    }

    Infof(ctx, "===> 1. create temporary folder %s", tmp);
    if (auto r = utils::MkdirAll(tmp, true, 0700); !r) {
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
        IncrementBackup(ctx, req, place, tmp, res);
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
      StoreCeph(ctx, req, *store, archive, file_name, res);
    }
    Infof(ctx, "%s", kDone);
  } catch (const Failed& f) {
    Fail(res, f.text);
  } catch (const std::exception& e) {
    Errorf(ctx, "execute full backup failed, err=%++v", kit::Error(e.what()));
    Fail(res, std::string("unexpected fault: ") + e.what());
  } catch (...) {
    Errorf(ctx, "execute full backup failed, err=%++v", kit::Error("unknown fault"));
    Fail(res, "unexpected fault");
  }
  CleanUp(ctx, tmp, archive);
  return res;
}

void RunAndReport(const kit::Context& ctx, const BackupDTO& req, const Settings& settings,
                  Reporter& reporter, const Sleeper& sleep_in, std::chrono::nanoseconds pause) {
  const Sleeper sleep = sleep_in ? sleep_in : [](auto d) { std::this_thread::sleep_for(d); };
  const BackupResultDTO res = DoBackup(ctx, req, settings);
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
