/*
 * Tells whether the MySQL server named by a data folder's pid file is running. It probes the
 * number with signal 0, which checks that a signal could be delivered without affecting the
 * process.
 */
#include "velko-binary-operator/pkg/utils/process.h"

#include <signal.h>

#include <string>

#include "kit/common/error.h"
#include "kit/common/text.h"
#include "velko-binary-operator/pkg/utils/files.h"

namespace velko::utils {

kit::Result<bool> ExistsMySqlProcess(std::string_view data_dir) {
  std::string path(data_dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += "mysql.pid";
  auto content = ReadWholeFile(path);
  if (!content) return kit::Fail(std::move(content).error());
  // Every line feed is removed, not only a trailing one, so "12\n" parses as 12.
  std::erase(*content, '\n');
  auto pid = kit::ParseInt(*content);
  if (!pid) return kit::Fail(std::move(pid).error());
  // kill() would read 0 and negative numbers as process groups.
  if (*pid < 1 || *pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(*pid), 0) == 0;
}

}  // namespace velko::utils
