// MySQL's binlog files ("<base name>." and a number of six or more digits,
// "mysql-bin" by default) and the MySQL service: listing binlogs from a
// given one on, a binlog's number, the binlogs' total size, and restarting
// the service.
//
// Thread-safety: no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"

namespace velko::utils {

// The text after the first "." of the name (the whole name without one) as a
// decimal integer: "mysql-bin.000042" gives 42; "mysql-bin.index" fails with
// the number parser's error.
kit::Result<std::int64_t> GetBinlogIndex(std::string_view binlog_file_name);

// The number after the last "." of a binlog name, whatever its base name
// (which may hold dots of its own); the number parser's error otherwise.
kit::Result<std::int64_t> PositionIndex(std::string_view binlog_file_name);

inline constexpr std::string_view kDefaultBinlogBaseName = "mysql-bin";

struct BinlogFiles {
  std::int64_t max_index = 0;  // number of the last file listed, 0 when none
  std::vector<std::string> files;  // in number order
};
// The binlogs in the folder `data_path` (names "<base_name>." and six or
// more digits; the server widens the number past 999999) whose number is at
// least that of `last_position` (the text after its last "."), in number
// order. A path that is not a folder is "path <path> is not a folder". The
// files taken must be the unbroken chain from `last_position` on: when one
// of them is missing (purged) while a later one is there, the listing fails
// with "binlog <name> is missing from <path> (purged?)". Binlogs that all
// come before `last_position` (the numbering started again) fail with
// "binlog <last_position> is missing from <path>, whose newest binlog is
// <newest> (reset or renumbered?): a full backup is needed". Only a folder
// without any binlog is an empty listing.
kit::Result<BinlogFiles> ListBinlogFiles(std::string_view data_path, std::string_view last_position,
                                         std::string_view base_name = kDefaultBinlogBaseName);

// The number of a binlog named "<base_name>." and six or more digits;
// nullopt for any other name.
std::optional<std::int64_t> BinlogNumber(std::string_view name, std::string_view base_name);

struct BinlogSpace {
  std::vector<std::int64_t> indexes;  // in name order
  std::int64_t total = 0;             // bytes
};
// The numbers and the summed size of the entries of `data_dir` whose names
// begin with "mysql-bin" and have the form <name>.<decimal number>.
kit::Result<BinlogSpace> CalcDiskSpaceOfBinlog(std::string_view data_dir);

// Runs "systemctl restart mysql" (systemctl found through PATH) and waits
// for it; a non-zero exit status is an error.
kit::Result<void> RestartMysql();

}  // namespace velko::utils
