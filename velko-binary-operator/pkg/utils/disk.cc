/*
 * Reports how big and how full the file system under a folder is, in two ways. DiskUsage asks
 * statfs directly and gives bytes. QueryDeviceStorage runs df through bash and parses its size and
 * used columns as 1 KiB blocks.
 */
#include "velko-binary-operator/pkg/utils/disk.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "kit/common/error.h"
#include "kit/common/text.h"
#include "velko-binary-operator/pkg/utils/files.h"
#include "velko-binary-operator/pkg/utils/shell.h"

namespace velko::utils {

kit::Result<DiskStatus> DiskUsage(std::string_view path) {
  const std::string p(path);
  if (!ExistsPath(p)) {
    std::error_code ignored;
    std::filesystem::create_directories(p, ignored);
  }
  struct statfs fs {};
  // The failure carries the path and errno; a folder that could not be made fails here.
  if (::statfs(p.c_str(), &fs) != 0) return kit::Fail(PathError("statfs", p, errno));
  const auto block = static_cast<std::uint64_t>(fs.f_bsize);
  DiskStatus s;
  s.All = static_cast<std::uint64_t>(fs.f_blocks) * block;
  s.Free = static_cast<std::uint64_t>(fs.f_bfree) * block;
  // Used plus Free always equals All, since both come from the same block counts.
  s.Used = (static_cast<std::uint64_t>(fs.f_blocks) - static_cast<std::uint64_t>(fs.f_bfree)) * block;
  return s;
}

kit::Result<DeviceStorage> QueryDeviceStorage(std::string_view dir) {
  const std::string command = "df " + ShellQuote(dir) + " |tail -1 | awk -F ' ' '{print $2,$3}'";
  // df's units follow DF_BLOCK_SIZE, BLOCK_SIZE, BLOCKSIZE and
  // POSIXLY_CORRECT; pin them so the columns are always 1 KiB blocks.
  auto out = RunBash(command, {{"LC_ALL", "C"},
                               {"DF_BLOCK_SIZE", "1024"},
                               {"BLOCK_SIZE", std::nullopt},
                               {"BLOCKSIZE", std::nullopt},
                               {"POSIXLY_CORRECT", std::nullopt}});
  if (!out) return kit::Fail(std::move(out).error());
  std::string_view text = *out;
  // Drops the last character, the newline that ends awk's line: "1024000 512000\n" becomes
  // "1024000 512000".
  if (!text.empty()) text.remove_suffix(1);
  const std::size_t blank = text.find(' ');
  // Exactly one blank is required. Empty output, when df prints nothing on stdout, also lands
  // here.
  if (text.empty() || blank == std::string_view::npos ||
      text.find(' ', blank + 1) != std::string_view::npos) {
    return kit::Fail(kit::PlainErrorf("query space of %s failed", dir));
  }
  auto space = kit::ParseInt(text.substr(0, blank));
  if (!space) return kit::Fail(std::move(space).error());
  auto used = kit::ParseInt(text.substr(blank + 1));
  if (!used) return kit::Fail(std::move(used).error());
  return DeviceStorage{*space, *used};
}

}  // namespace velko::utils
