// RECOVERY: restores the local MySQL server from a full backup archive kept
// in the object store. The request is answered at once; the recovery runs on
// a thread of its own and its outcome reaches the platform as a result
// callback over the mesh (at most five tries, 5 s apart).
//
// The steps are public methods so that the command-line recovery runs them
// too, on a handler without a request (its context then carries no trace
// fields). Each logs its opening line and "...done!!!" on success, and
// returns its failure as an error whose text the result reports.
//
// The backup is prepared before the server is stopped, so a backup that
// cannot be prepared leaves the running server and its data untouched. The
// data directory's contents are moved aside, not removed, while the backup
// is copied back; they go only once the restored server answers, and any
// failure before that puts them back and starts the server again. Where
// the restore stands is kept in a mark file beside the recovery lock, so
// that a restore cut short by the end of the process (a kill, a restart of
// the service, a reboot) is finished at the next start of the service or of
// the command-line recovery, or by the running service once no recovery
// holds the lock: rolled back when its server was not yet proven, else only
// its old data removed. The mark is written before the server is stopped. One
// recovery runs at a time on a host: a second one, by request or on the
// command line, fails with "another recovery is running" before its first
// step. The
// key reaches the hot-backup tool through a private 0600 file, never its
// command line; every value placed into a shell command is quoted as one
// shell word; the archive's name must stay inside the day folder.
//
// Thread-safety: a handler serves one request or one command-line run; the
// recovery thread works on a copy of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/common/result.h"
#include "velko-binary-operator/pkg/dto/recovery.h"
#include "velko-binary-operator/pkg/handlers/handlers.h"
#include "velko-binary-operator/pkg/utils/run_lock.h"

namespace velko::handlers {

// How long the restored, restarted server is waited for before the restore
// counts as failed.
inline constexpr std::int64_t kRestoredServerWaitSeconds = 180;

// The backup's position as the restored data directory records it.
struct BackupPosition {
  std::string binlog_file_name;  // "mysql-bin.000012"
  std::string gtid;              // the GTID set
  std::string position;          // byte offset in that binlog
  std::string end_time;          // when the backup ended, local "YYYY-MM-DD HH:MM:SS"; "" unknown
};

// Where a restore keeps the data directory's old contents until the
// restored server is proven: in a folder beside the data directory (in its
// parent) when the parent is on the same file system, else in a folder
// inside it. They are moved by renames: no space and no time.
struct SetAside {
  std::string data_dir;  // the data directory, without a trailing "/"
  std::string dir;       // the folder that receives the contents
  bool inside = false;   // `dir` is inside the data directory
};
// The place for `data_dir`, changing nothing. Fails when the data directory
// cannot be read, or when the place already holds data set aside by an
// earlier run (then perhaps the only copy of that data).
kit::Result<SetAside> SetAsidePlaceOf(std::string_view data_dir);

// Where a restore stands, in the mark file (`RestoreMarkOf`): one
// "name=value" line each for "phase", "data_dir", "set_aside" and "inside"
// ("true" or "false"). Written through a new file renamed over the old one.
enum class RestorePhase {
  // The old data is on its way between the data directory and the
  // set-aside folder; neither holds anything else.
  kMoving,
  // The data directory holds what the restore wrote; the old data is all
  // in the set-aside folder.
  kRestoring,
  // The restored server answered; the old data only waits to be removed.
  kProven,
};
struct RestoreMark {
  RestorePhase phase = RestorePhase::kMoving;
  SetAside place;
};
// The mark file of restores guarded by the lock at `lock_path`: beside it.
std::string RestoreMarkOf(std::string_view lock_path);
kit::Result<void> WriteRestoreMark(const std::string& path, const RestoreMark& mark);
// Empty when there is no mark file; an error when it cannot be read or
// makes no sense.
kit::Result<std::optional<RestoreMark>> ReadRestoreMark(const std::string& path);

// Takes the lock that lets one recovery run at a time on this host (the
// request's and the command line's alike). Fails with "another recovery is
// running" when another holds it; `log_error` gets the line that says why
// (with the holder's process ID).
kit::Result<utils::RunLock> TakeRecoveryLock(
    const std::string& path, const std::function<void(const std::string&)>& log_error);

class RecoveryApiHandler : public ServicesHandler {
 public:
  using Sleeper = std::function<void(std::chrono::milliseconds)>;
  using UnixClock = std::function<std::int64_t()>;  // whole seconds

  explicit RecoveryApiHandler(ServicesPtr services);

  // The route's method: starts the recovery thread with a copy of `req`.
  kit::Result<void> Recovery(const dto::RecoveryDTO& req);

  // The whole run of one request (the recovery thread's body): the steps,
  // the clean-up of the day folder and the result callback. Returns the
  // result it reported.
  dto::RecoveryResultDTO RunRecovery(const dto::RecoveryDTO& req, const std::string& trace_id);

  // ---- Steps ----
  // <base>/<today's local date, YYYY-MM-DD>; makes nothing.
  kit::Result<std::string> CreateTmpDir(std::string_view base);
  kit::Result<void> DownloadBackupFileFromCeph(const std::string& archive_path,
                                               const std::string& day_dir,
                                               const dto::RecoveryDTO& req);
  kit::Result<void> DecompressBackupFile(const std::string& archive_path,
                                         const std::string& day_dir, const std::string& backup_dir,
                                         const std::string& key);
  kit::Result<std::string> QueryDataDir(const std::string& trace_id);
  kit::Result<void> StopMySQLServer();
  kit::Result<void> CleanDataDir(const std::string& data_dir);
  kit::Result<void> DecryptBackupFiles(const std::string& backup_dir, const std::string& key);
  kit::Result<void> DecompressBackupFiles(const std::string& backup_dir);
  kit::Result<void> PrepareRecovery(const std::string& backup_dir);
  // Copies the prepared backup into `data_dir`, the directory whose
  // contents were set aside, whatever the tool's option files name.
  // `beside_set_aside`: the set-aside folder stands inside `data_dir`.
  kit::Result<void> CopybackRecovery(const std::string& backup_dir, const std::string& data_dir,
                                     bool beside_set_aside = false);
  // `beside_set_aside`: the set-aside folder inside `data_dir` keeps its
  // owner and mode, and so does all it holds.
  kit::Result<void> ChownDataDir(const std::string& data_dir, bool beside_set_aside = false);
  kit::Result<BackupPosition> QueryGtidPurged(const std::string& data_dir);
  kit::Result<void> RestartMySQLServer();
  kit::Result<void> SetGtidPurged(const std::string& trace_id, const std::string& gtid);

  // Moves every entry of the data directory into the set-aside folder (made
  // here, owned by this process's user, 0700); on failure what was moved is
  // moved back. `cross_device` is set when the first move failed because
  // the two folders are on different mounts.
  kit::Result<void> MoveDataDirAside(const SetAside& place, bool* cross_device = nullptr);
  // Empties the data directory (the set-aside folder kept) and moves the
  // set-aside contents back; the set-aside folder goes when empty. The
  // restore's mark says "moving" once the data directory is empty. Without
  // `restore_wrote` the data directory holds only old data: nothing is
  // removed, the rest is moved back.
  // Without `mark_moving` the mark is left as it is.
  kit::Result<void> PutDataDirBack(const SetAside& place, bool restore_wrote = true,
                                   bool mark_moving = true);

  // Finishes a restore that the end of an earlier process cut short, as
  // the mark file beside the recovery lock tells (nothing when there is
  // none); the caller holds the recovery lock. One not yet proven is rolled
  // back: the server stopped, what the restore wrote removed, the old data
  // put back, the server started. One proven has its old data removed. The
  // mark goes once done; a failure keeps it, for the next start. A mark
  // that says all the old data is set aside while its folder is missing or
  // empty is refused before anything is touched (the server not even
  // stopped): the data directory may then hold the only copy. The caller
  // has settled a standing bootstrap mark (BootstrapFlagOffForRestore).
  kit::Result<void> FinishCutRestore();

  // What proves the restored, started server; the service sets its purged
  // GTID set, the command line first connects.
  using Prove = std::function<kit::Result<void>(const BackupPosition&)>;
  // The restore of a prepared backup into `data_dir`, shared by the request
  // and the command line: mark the restore, stop the server, set the data
  // aside, copy back, chown, flush the data directory's file system, read
  // the backup's position, restart the server and `prove` it; only then the
  // set-aside data is removed. A restore whose proof cannot be recorded
  // (the mark can be neither rewritten as proven nor removed) is no success:
  // the server is stopped and the old data put back at once, out of the
  // folder the mark names, so that no later step rolls back over writes
  // the restored server took; the mark stays (a later start refuses it),
  // the alert (SetAlert) gets the error, which names the mark. A failure
  // after the data was
  // set aside stops the server, puts the old data back and starts the
  // server again; the failed step's error is returned (with a note when the
  // old data could not be put back, and where it stays). The caller holds
  // the recovery lock and has settled a standing bootstrap mark
  // (BootstrapFlagOffForRestore), so that none of its restarts reads the
  // bootstrap flag ON.
  kit::Result<BackupPosition> RestoreDataDir(const std::string& backup_dir,
                                             const std::string& data_dir, const Prove& prove);

  static bool IsCompress(std::string_view file_name);
  static bool IsEncrypt(std::string_view file_name);

  // The recovery lock's descriptor, handed to the tools that the steps run
  // (the hot-backup tool, chown), never to the server's unit: the lock then
  // stays held until every such tool has ended, even when this process
  // ends first, so that no one rolls a restore back under a tool that still
  // writes. -1: none.
  void HandLockToTools(int lock_fd) { tools_lock_ = lock_fd; }

  // Gets the message of a failure that needs a person (a restore whose
  // proof cannot be recorded). The service sends it as an alert to the
  // platform; unset, the error line is all.
  using AlertFn = std::function<void(const std::string& message)>;
  void SetAlert(AlertFn alert) { alert_ = std::move(alert); }

  // Tests make the waits and the clock of SetGtidPurged and the callback.
  void SetSleeper(Sleeper s) { sleeper_ = std::move(s); }
  void SetClock(UnixClock c) { clock_ = std::move(c); }

 private:
  // `with_lock`: the command is one of the restore's tools (HandLockToTools).
  kit::Result<void> RunShell(const std::string& command, bool with_lock = false);
  // The hot-backup tool with `options` on `target_dir`, values quoted.
  std::string ToolCommand(std::string_view options, const std::string& target_dir) const;
  kit::Result<void> RunTool(const std::string& command);
  void Callback(const dto::RecoveryResultDTO& result);
  std::string MarkPath() const;
  // Stops the server, puts the old data of `place` back (after removing
  // what a restore wrote, when `phase` is kRestoring) and starts the server.
  kit::Result<void> RollBack(const SetAside& place, RestorePhase phase);
  // A restore proven whose mark can be neither rewritten nor removed
  // (`cause`): its old data back at once, and the failure to report.
  kit::Result<BackupPosition> Unrecorded(const SetAside& place, const kit::Error& cause);
  // Renames the set-aside folder to a name of its own, then removes it.
  kit::Result<void> RemoveSetAside(const SetAside& place);
  void Sleep(std::chrono::milliseconds d);

  Sleeper sleeper_;
  UnixClock clock_;
  int tools_lock_ = -1;
  AlertFn alert_;
};
KIT_METHODS_DECL(RecoveryApiHandler);

// At the start of the service: takes the recovery lock of `services` and
// finishes a restore that an earlier process left cut short
// (RecoveryApiHandler::FinishCutRestore). While the lock is held and a mark
// stands, it waits for the lock first (a recovery of another process, or
// the tools that a killed one left running, until they end), and says so
// again after every minute of waiting, naming the holder; held without
// a mark, a recovery of another process runs before its restore: nothing
// is done then.
// With the lock taken, the TLS files of an ADD_SSL cut short are made whole
// first (FinishCutTlsSet); when they cannot be, `alert` (when set) gets the
// message, and the start goes on unless a cut restore waits (its roll-back
// starts MySQL): that is then not finished and the error says why. A
// bootstrap mark that stands is settled in the option file before a cut
// restore is finished, or the restore is not finished and the error says
// why.
kit::Result<void> FinishCutRestoreAtStart(
    ServicesPtr services, const std::function<void(const std::string&)>& alert = {});
// The same while the service runs (its member status tick): a mark left
// with the lock free (a recovery killed in another process, a roll-back
// that failed earlier) is finished, the TLS files made whole and the
// bootstrap mark settled first (in the running server too); nothing
// without a mark, or while a recovery holds the lock. A failure keeps the
// mark, for a later tick.
kit::Result<void> FinishCutRestoreWhileRunning(ServicesPtr services);
// Before a restore, or the roll-back of one, stops MySQL: a bootstrap mark
// that stands is settled as the member operations settle it
// (SettleBootstrapMark: the flag OFF in the option file that the mark
// names; with `ask_server`, OFF in the running server too and the mark
// removed), so that no restart of the restore reads the flag ON. When it
// cannot be, the error says why and the restore is refused before it
// touches anything. The caller holds the recovery lock: bootstrap starts
// hold recoveries off, so no new mark appears while it is held.
kit::Result<void> BootstrapFlagOffForRestore(const Services& services, bool ask_server);
// Fails while the mark of a restore stands beside the lock at `lock_path`:
// the data directory may be half moved or half copied, and mysql must not
// be started or stopped on it.
kit::Result<void> NoUnfinishedRestore(const std::string& lock_path);

// Keeps recoveries off while it lives: the recovery lock at a path, held on
// behalf of every holder of this process at once (member operations, which
// do not wait for one another), released when the last one goes. A
// recovery, of this process or another, then fails with "another recovery
// is running", and the member status tick leaves self-healing alone.
class RecoveriesHeldOff {
 public:
  explicit RecoveriesHeldOff(std::string lock_path) : lock_path_(std::move(lock_path)) {}
  RecoveriesHeldOff(RecoveriesHeldOff&& other) noexcept
      : lock_path_(std::exchange(other.lock_path_, std::string())) {}
  RecoveriesHeldOff& operator=(RecoveriesHeldOff&&) = delete;
  RecoveriesHeldOff(const RecoveriesHeldOff&) = delete;
  ~RecoveriesHeldOff();

 private:
  std::string lock_path_;  // empty once moved from
};
// Takes the hold for the lock at `lock_path` for a step that starts or
// stops the server. Refused while a recovery holds the lock ("a recovery
// is running (<holder> holds <path>)") and while a restore's mark stands
// (NoUnfinishedRestore); an error too when the lock cannot be taken.
kit::Result<RecoveriesHeldOff> HoldOffRecoveries(const std::string& lock_path);

// Removes the folder `folder` that `archive_path` is about to be unpacked
// into, with whatever an earlier attempt left in it, so that nothing of it
// mixes with what this archive holds. Refused, with nothing removed, when
// the archive itself lies in that folder.
kit::Result<void> ClearUnpackFolder(const std::string& folder, const std::string& archive_path);

// The backup folder of an archive: `archive_path` with every ".tar" removed
// from its last element (the folders on the way keep theirs).
std::string BackupDirOf(std::string_view archive_path);
// The backup folder of the archive `archive_path` in `folder`: <folder>/
// and the archive's own name with every ".tar" removed. A name that then
// leaves nothing, "." or ".." (the folder itself or the one above it) is
// refused.
kit::Result<std::string> BackupDirIn(std::string_view folder, std::string_view archive_path);

}  // namespace velko::handlers
