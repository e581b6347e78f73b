#include "velko-binary-operator/pkg/utils/hotbackup/binlog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include "kit/common/error.h"
#include "kit/common/format.h"
#include "kit/common/text.h"
#include "velko-binary-operator/pkg/utils/files.h"
#include "velko-binary-operator/pkg/utils/shell.h"

namespace velko::utils {
namespace {

bool IsDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

kit::Result<std::int64_t> GetBinlogIndex(std::string_view binlog_file_name) {
  const auto dot = binlog_file_name.find('.');
  return kit::ParseInt(dot == std::string_view::npos ? binlog_file_name
                                                     : binlog_file_name.substr(dot + 1));
}

kit::Result<std::int64_t> PositionIndex(std::string_view binlog_file_name) {
  // The base name may hold dots of its own: the number follows the last.
  const auto dot = binlog_file_name.rfind('.');
  return kit::ParseInt(dot == std::string_view::npos ? binlog_file_name
                                                     : binlog_file_name.substr(dot + 1));
}

std::optional<std::int64_t> BinlogNumber(std::string_view name, std::string_view base_name) {
  constexpr std::size_t kMinDigits = 6;
  if (name.size() < base_name.size() + 1 + kMinDigits || !name.starts_with(base_name) ||
      name[base_name.size()] != '.') {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(base_name.size() + 1);
  if (!IsDecimal(digits)) return std::nullopt;
  auto n = kit::ParseInt(digits);
  if (!n) return std::nullopt;  // more digits than a 64-bit number holds
  return *n;
}

kit::Result<BinlogFiles> ListBinlogFiles(std::string_view data_path, std::string_view last_position,
                                         std::string_view base_name) {
  const std::string path(data_path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kit::Fail(PathError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return kit::Fail(kit::PlainErrorf("path %s is not a folder", path));
  auto names = ReadDirNames(path);
  if (!names) return kit::Fail(std::move(names).error());
  auto from = PositionIndex(last_position);
  if (!from) return kit::Fail(std::move(from).error());

  // Number order, not name order: "<base>.1000000" follows "<base>.999999".
  std::vector<std::pair<std::int64_t, std::string>> binlogs;
  for (auto& name : *names) {
    if (auto n = BinlogNumber(name, base_name)) binlogs.emplace_back(*n, std::move(name));
  }
  std::sort(binlogs.begin(), binlogs.end());

  BinlogFiles out;
  std::string newest;  // of the binlogs before `last_position`
  for (auto& [index, name] : binlogs) {
    if (index < *from) {
      newest = name;
      continue;
    }
    // The files taken must follow each other from `last_position` on: a
    // purged or missing one would leave its transactions out of the chain.
    const std::int64_t want = out.files.empty() ? *from : out.max_index + 1;
    if (index != want) {
      const std::string missing =
          out.files.empty() ? std::string(last_position) : kit::Sprintf("%s.%06d", base_name, want);
      return kit::Fail(kit::PlainErrorf("binlog %s is missing from %s (purged?)", missing, path));
    }
    out.max_index = index;
    out.files.push_back(std::move(name));
  }
  // Binlogs that all come before `last_position`: the numbering started
  // again (reset master) or belongs to another chain, and the binlogs
  // written since would never be taken.
  if (out.files.empty() && !newest.empty()) {
    return kit::Fail(kit::PlainErrorf(
        "binlog %s is missing from %s, whose newest binlog is %s (reset or renumbered?): "
        "a full backup is needed",
        last_position, path, newest));
  }
  return out;
}

kit::Result<BinlogSpace> CalcDiskSpaceOfBinlog(std::string_view data_dir) {
  auto entries = ListFiles(data_dir, "mysql-bin");
  if (!entries) return kit::Fail(std::move(entries).error());
  BinlogSpace out;
  for (const auto& e : *entries) {
    const auto dot = e.Name.find('.');
    if (dot == std::string::npos || e.Name.find('.', dot + 1) != std::string::npos) continue;
    const std::string_view number = std::string_view(e.Name).substr(dot + 1);
    if (!IsDecimal(number)) continue;
    auto index = kit::ParseInt(number);
    if (!index) continue;  // more digits than a 64-bit number holds
    out.indexes.push_back(*index);
    out.total += e.Size;
  }
  return out;
}

kit::Result<void> RestartMysql() {
  auto r = RunBash("systemctl restart mysql");
  if (!r) return kit::Fail(std::move(r).error());
  return {};
}

}  // namespace velko::utils
