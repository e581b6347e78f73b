// Where the hot-backup tool is: "/usr/bin/xtrabackup", unless the
// environment variable VELKO_HOTBACKUP_TOOL names another program (a host
// whose tool lies elsewhere, or a stand-in).
//
// Thread-safe: reads the environment only.
#pragma once

#include "velko-binary-operator/pkg/utils/hotbackup/xtrabackup_info.h"

namespace velko::utils {

inline constexpr const char* kHotBackupToolEnv = "VELKO_HOTBACKUP_TOOL";

HotBackupTool HotBackupToolFromEnv();

}  // namespace velko::utils
