// Size and usage of the file system that holds a folder.
//
// Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <string_view>

#include "kit/common/result.h"

namespace velko::utils {

struct DiskStatus {
  std::uint64_t All = 0;   // total blocks x block size, bytes
  std::uint64_t Free = 0;  // free blocks x block size (the superuser's reserve included)
  std::uint64_t Used = 0;  // (total - free blocks) x block size
};

// Makes `path` with its missing parents first when it does not exist
// (0777 before the umask; a failure there is ignored), then asks statfs.
kit::Result<DiskStatus> DiskUsage(std::string_view path);

struct DeviceStorage {
  std::int64_t Space = 0;      // df's 1 KiB-blocks column
  std::int64_t UsedSpace = 0;  // df's used column, 1 KiB blocks
};

// The last line of df for `dir`, its size and used columns. The folder is one
// quoted shell word, and df runs in the C locale with 1 KiB blocks whatever
// this process's environment says. Output that is not two numbers (none, when
// df cannot read the folder) is "query space of <dir> failed".
kit::Result<DeviceStorage> QueryDeviceStorage(std::string_view dir);

}  // namespace velko::utils
