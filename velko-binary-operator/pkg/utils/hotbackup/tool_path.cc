/*
 * Gives the hot-backup tool with its default path, replaced by the environment variable's value
 * when that is set and not empty.
 */
#include "velko-binary-operator/pkg/utils/hotbackup/tool_path.h"

#include <stdlib.h>

namespace velko::utils {

HotBackupTool HotBackupToolFromEnv() {
  HotBackupTool tool;
  if (const char* path = ::getenv(kHotBackupToolEnv); path != nullptr && *path != '\0') {
    tool.path = path;
  }
  return tool;
}

}  // namespace velko::utils
