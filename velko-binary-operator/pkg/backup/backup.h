// Backups of the MySQL server beside the operator: the BACKUP request's
// records and checks, one backup run (full backups through the hot-backup
// tool, increments from the binlogs), the archive, where it goes, and the
// result sent back to the platform with its tries and the alert.
//
// A run makes "<base>/FULLBACKUP_<time>" or "<base>/INCREMENTBACKUP_<time>",
// packs it into the tar archive beside it, copies the archive into a local
// folder or uploads it to the object store, and removes both the folder and
// the archive on every way out. Recovery reads the archives made here.
//
// A stored backup is never replaced: a name whose archive the destination
// already has, or that a run in progress holds, is passed over for the next
// second's, and the upload asks the object store to make the object only
// where its key holds none (a run that finds it taken by then fails). The
// work folder and everything a run makes in it are the owner's only
// (folders 0700, files 0600), and so is the local copy, which appears only
// whole and flushed. A local destination inside the work folder is refused.
//
// Thread-safety: every function may run on any thread; runs share nothing
// but the base folder, and two runs never use the same folder name at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kit/common/record.h"
#include "kit/common/result.h"
#include "kit/contexts/context.h"
#include "velko-binary-operator/pkg/dto/storage.h"

namespace velko::config {
class Store;
}

namespace velko::backup {

struct StorageLocalDevice {
  std::string Path;
};
KIT_RECORD(StorageLocalDevice, KIT_F(Path, "path"));

using dto::StorageCeph;

inline constexpr std::string_view kBackupTypeFull = "full";
inline constexpr std::string_view kBackupTypeIncrement = "increment";

// The BACKUP request.
struct BackupDTO {
  std::int64_t BackupId = 0;
  std::string BackupType;              // "full" or "increment"
  std::string LastPositionBinlogName;  // increment: binlogs from this one's number on
  int StorageType = 0;                 // 0 local folder, 1 object store
  StorageLocalDevice LocalDevice;
  StorageCeph Ceph;
  bool IsCompress = false;
  bool IsEncrypt = false;
  std::string EncryptKey;
};
KIT_RECORD(BackupDTO, KIT_F(BackupId, "backupId"), KIT_F(BackupType, "backupType"),
           KIT_F(LastPositionBinlogName, "lastPositionBinlogName"),
           KIT_F(StorageType, "storageType"), KIT_F(LocalDevice, "storageLocalDevice"),
           KIT_F(Ceph, "storageCeph"), KIT_F(IsCompress, "isCompress"),
           KIT_F(IsEncrypt, "isEncrypt"), KIT_F(EncryptKey, "encryptKey"));

// The body of the result callback.
struct BackupResultDTO {
  std::int64_t BackupId = 0;
  bool BackupSuccess = false;
  std::string ErrorMsg;
  std::int64_t BackupFileSize = 0;
  std::string Path;  // local: the copy's full path; store: the object key
  std::string PositionBinlogName;
  std::string PositionGtid;
};
KIT_RECORD(BackupResultDTO, KIT_F(BackupId, "backupId"), KIT_F(BackupSuccess, "backupSuccess"),
           KIT_F(ErrorMsg, "errorMsg"), KIT_F(BackupFileSize, "backupFileSize"),
           KIT_F(Path, "path"), KIT_F(PositionBinlogName, "positionBinlogName"),
           KIT_F(PositionGtid, "positionGtid"));

// The request checks, in their order; the first that fails is returned as
// the coded error of the shared table. An increment's key must also have
// 16, 24 or 32 characters (700020), checked last.
kit::Result<void> CheckRequest(const BackupDTO& req);

// What the server says of its binary logs: whether it writes them, the
// folder and base name it writes them under (@@log_bin_basename, without
// the number; relative to the data folder unless absolute) and the file
// names it keeps (SHOW BINARY LOGS).
struct ServerBinlogs {
  bool log_bin = false;
  std::string basename;
  std::vector<std::string> files;
};
using BinlogQuery = std::function<kit::Result<ServerBinlogs>()>;

// What one run reads from the configuration, at the moment it starts, and
// how it asks the server.
struct Settings {
  std::string base_folder;  // mysql.backup_tmppath, else "/data/backups_temp"
  std::string data_dir;     // mysql.data_dir: the MySQL data folder
  std::string username;
  std::string password;
  std::string cert_path;         // mysql.wemba_cert_path
  // mysql.wemba_low_speed_time: seconds an upload may move under 1 KiB/s
  // before it fails; 0 (unset) keeps the client's 60 s.
  std::int64_t store_low_speed_seconds = 0;
  std::uint64_t compress_rate = 5;  // backup_increment_compress_rate, 0 read as 5
  std::string tool;              // the hot-backup tool's program
  // Asked by every increment for where its binlogs are; an increment
  // without it fails.
  BinlogQuery server_binlogs;
};
Settings SettingsFrom(const config::Store& conf);

// The most that a run holds in the base folder at once, in bytes: the
// disk check refuses a run when this is more than the free space there.
// `source_bytes` is what the run reads: for a full backup the data (the
// used space of the data folder's file system less the binlogs in the data
// folder), for an increment the binlogs it takes. Either run first writes
// one copy of it into its temporary folder (the tool's copy; the binlogs'
// copies or their compressed or encrypted forms, where the one extra
// compressed file that waits for its encryption is never more than the
// forms written so far) and then packs that folder into the archive beside
// it: twice the copy. The copy is `source_bytes` divided by `compress_rate`
// when the request compresses and `source_bytes` otherwise; encryption
// keeps the size.
std::uint64_t PeakBytes(const BackupDTO& req, std::uint64_t source_bytes,
                        std::uint64_t compress_rate);

using Clock = std::function<std::chrono::system_clock::time_point()>;
using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// One run; always yields a result. Log lines go through `ctx`; `now` gives
// the time of the run's name. A failed run's result carries no position,
// path or size (empty texts, size 0): what a failed run read was never
// stored, and the next increment must not start past it.
BackupResultDTO DoBackup(const kit::Context& ctx, const BackupDTO& req, const Settings& settings,
                         const Clock& now = {});

// Where the result goes when the run ends.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // One attempt of the result callback: the reply's errorCode and errorMsg,
  // or the failure of the call.
  struct Reply {
    std::string ErrorCode;
    std::string ErrorMsg;
  };
  virtual kit::Result<Reply> Callback(const kit::Context& ctx, const BackupResultDTO& result) = 0;
  virtual kit::Result<void> Alert(std::string_view message) = 0;
};

// The backup thread's work: the run, the callback with its tries (at most
// five, `pause` apart), then the "backup failed" alert for a failed run
// with a message.
void RunAndReport(const kit::Context& ctx, const BackupDTO& req, const Settings& settings,
                  Reporter& reporter, const Sleeper& sleep = {},
                  std::chrono::nanoseconds pause = std::chrono::seconds(5));

}  // namespace velko::backup
