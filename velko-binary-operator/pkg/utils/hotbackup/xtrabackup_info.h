// Reading the consistent point of a full backup made by the hot-backup tool
// (xtrabackup): the binlog file name and the GTID set from the backup's
// information file, decrypting or decompressing a copy of it first when the
// backup was encrypted or compressed.
//
// Thread-safety: no shared state; each call works in a scratch folder of its
// own.
#pragma once

#include <string>
#include <string_view>

#include "kit/common/result.h"

namespace velko::utils {

// The hot-backup tool as a setting: where its program is.
struct HotBackupTool {
  std::string path = "/usr/bin/xtrabackup";
};

struct XtrabackupInfo {
  std::string binlog_file_name;  // "mysql-bin.000003"
  std::string gtid;              // the GTID set, lines joined
  std::string position;          // byte offset in that binlog, decimal text
  std::string end_time;          // when the backup ended, "YYYY-MM-DD HH:MM:SS" local; "" when
                                 // the file has none
};

// `file_path` is the information file or any file in the backup's folder;
// the first entry of that folder whose name begins with "xtrabackup_info" is
// read. Names with ".xbcrypt" need `encrypt_key` ("encrypt key can not be
// null" without one) and are decrypted, names with ".qp" or ".zst" are
// decompressed, by running the tool on a copy in a fresh scratch folder in
// the system's temporary folder (made by mkdtemp, so outside the backup and
// the data folders), removed again on every way out. The key reaches the
// tool through a private 0600 file, never its command line.
kit::Result<XtrabackupInfo> ParseXtrabackupInfo(std::string_view file_path,
                                                std::string_view encrypt_key,
                                                const HotBackupTool& tool = {});

// The outcome of one run of the hot-backup tool, read from its standard
// error: `completed` when a line contained "completed OK"; `errors` joins
// with ";" the text from "error:" to the line's end of every line before it
// that holds "error:". Other lines are logged at debug level.
struct HotBackupOutcome {
  bool completed = false;
  std::string errors;
};
// Runs `command` through "/bin/bash -c"; a command that cannot start is an
// error. The exit status is not consulted.
kit::Result<HotBackupOutcome> RunHotBackupTool(std::string_view command);

}  // namespace velko::utils
