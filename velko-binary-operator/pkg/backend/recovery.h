// The command-line point-in-time recovery (the program's -recovery mode):
// restores the local MySQL server from a full backup archive on local disk
// through the recovery steps of the RECOVERY request, then, when an
// increment archive is given, replays the binlogs it holds up to an end
// date-time with the binlog tool and the mysql client.
//
// Reports through log lines (the logger's start-up default, no trace
// fields) and its result. Everything that can fail before the server is
// touched is done first, while it runs on its own data: both archives are
// unpacked, the full backup prepared, and the increment decrypted,
// decompressed, checked to continue the full backup from its very position
// without a gap, and converted to SQL with every event's checksum verified;
// the mysql client is found and its option file written. Only the import is
// left for after the restore; one that fails leaves the files before it
// imported. What the run makes is its owner's alone (folders 0700, files it
// writes 0600). The data directory's old contents are kept aside until the
// restored server answers and put back when the full restore fails. The
// recovery lock is handed to every tool the run starts, so that it stays
// held until they have all ended.
//
// A run removes only what it made. It unpacks into folders it makes new:
// the increment into <working>/increment-XXXXXX, the full archive into a
// hidden folder of the day folder, from which its backup folder moves to
// <working>/<day>/<name> (refused when that stands already). After a
// complete run it removes those, and the day and working folders when it
// made them and they are empty; after a failure they stay for inspection.
// Nothing that stood in the working folder before the run is read, changed
// or removed. The password and the key never reach a log line or a tool's
// command line.
//
// Thread-safety: runs on the calling thread; one run at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"

namespace velko::backend {

struct RecoveryArgs {
  std::string full_backup_path;       // required, "*.tar"
  std::string increment_backup_path;  // "" or "*.tar"
  std::string target_dir;             // working folder; "" is "/data/recovery"
  // "" replays to the binlogs' end. Settled before the server is stopped:
  // refused when it does not parse or comes before the full backup ended;
  // past kBinlogToolLastStopTime the whole increment is replayed, the bound
  // left out, which is logged.
  std::string end_datetime;
  std::string username;
  std::string password;
  std::string encrypt_key;
  std::string hotbackup_tool = "/usr/bin/xtrabackup";
  // The lock file shared with the service's recoveries; "" is the
  // service's default.
  std::string lock_path;
};

// The failure that ended the run (already logged), the refusals included.
// While another recovery runs it fails with "another recovery is running"
// before its first step.
kit::Result<void> Recovery(const RecoveryArgs& args);

// ---- Pieces of the run ----

// The last time the binlog tool can read as a stop time (2038-01-19
// 03:14:07 UTC): with a later one it replays nothing, and says nothing.
inline constexpr std::int64_t kBinlogToolLastStopTime = 2147483647;

// A date-time as the binlog tool reads it, in the local time zone: "YYYY-MM-DD
// HH:MM:SS" (a "T" may stand for the blank), in Unix seconds. An error for
// any other text (a date alone included: the tool refuses it) or a time
// that the calendar or the local zone does not have. The full backup's end
// time, as its information file records it, is read the same way, in the
// time zone of the restoring process: the hot-backup tool writes it in the
// local time of the host it ran on.
kit::Result<std::int64_t> ParseStopTime(std::string_view text);

// Runs `line` through "/bin/bash -c" and returns what it wrote to standard
// output ("OUT") or standard error ("ERR") up to the stream's end or a line
// holding "completed OK". The exit status is not looked at.
kit::Result<std::string> execute(std::string_view line, std::string_view kind);

bool isCompress(std::string_view file_name);

// The number after the last "." ("mysql-bin.000012" gives 12, and so does
// "my.bin.000012"); a name without a "." or whose last part is not a
// decimal number is "invalid binlog file name" (or the number parser's
// error).
kit::Result<std::int64_t> getIndexOfBinlog(std::string_view file_name);

// Where the replay starts: the binlog of the backup's position and the byte
// offset in it (the binlogs after it are replayed from their beginning).
struct ReplayStart {
  std::string binlog_file_name;
  std::string position;
};

// Turns every binlog of `increment_dir` from the start binlog on into
// <name>.sql (0600; the binlog removed) and returns the SQL files in number
// order. Binlogs numbered below the start binlog are left untouched. Before
// anything is converted, the increment is refused unless its other entries
// are binlogs of the start binlog's base name that run from the start
// binlog on without a gap, and its copy of the start binlog reaches the
// start position (one that ends right there adds nothing, and says so): one
// that starts after it, ends before it, lacks a binlog in between, or holds
// any other file would replay a part of the changes as if it were all of
// them. A binlog whose conversion fails is named in the error.
//
// `lock`, here and below, is a descriptor handed to the tools run (the
// recovery lock; -1: none), so that it stays held while they run.
kit::Result<std::vector<std::string>> convertToSql(const ReplayStart& start,
                                                   std::string_view end_datetime,
                                                   const std::string& increment_dir,
                                                   int lock = -1);
// Runs `command` with its standard output written to `sql_path` (0600).
// A line of its standard error that begins with "ERROR" fails it, quoted,
// even when the tool exits 0 (the binlog tool reports a checksum mismatch
// or a cut event so); its other lines are logged as warnings.
kit::Result<void> convertBinlogToSql(const std::string& command, const std::string& sql_path,
                                     int lock = -1);
// Runs `command` (the mysql client) with `sql_path` as its standard input;
// `shown` is logged.
kit::Result<void> doImport(const std::string& command, const std::string& shown,
                           const std::string& sql_path, int lock = -1);

}  // namespace velko::backend
