#include "velko-binary-operator/pkg/handlers/restore_tls.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/common/error.h"
#include "kit/log/log.h"
#include "velko-binary-operator/pkg/handlers/ssl_handlers.h"
#include "velko-binary-operator/pkg/mysql/cfg_operator.h"
#include "velko-binary-operator/pkg/utils/files.h"

namespace velko::handlers {

namespace {

using kit::log::Errorf;
using kit::log::Infof;
namespace fs = std::filesystem;

// A value of the option file as the server reads it: one pair of
// surrounding quotes goes.
std::string Unquoted(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// `value` as a path relative to `data_dir` when it lies inside it.
std::optional<fs::path> InsideDataDir(const std::string& value, const fs::path& data_dir) {
  fs::path p(value);
  if (p.empty()) return std::nullopt;
  if (p.is_relative()) p = data_dir / p;
  const fs::path rel = p.lexically_normal().lexically_relative(data_dir);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return rel;
}

// Makes each folder on the way to `rel` that the restored data lacks, as
// the old one in `set_aside` is (mode, owner, group).
kit::Result<void> MakeFoldersOnTheWay(const fs::path& rel, const fs::path& data_dir,
                                      const fs::path& set_aside) {
  fs::path part;
  for (const fs::path& element : rel.parent_path()) {
    part /= element;
    const std::string dst = (data_dir / part).string();
    struct stat st {};
    if (::lstat(dst.c_str(), &st) == 0) continue;
    const std::string src = (set_aside / part).string();
    if (::lstat(src.c_str(), &st) != 0) return kit::Fail(utils::PathError("stat", src, errno));
    if (!S_ISDIR(st.st_mode)) return kit::Fail(kit::PlainErrorf("%s is not a folder", src));
    if (::mkdir(dst.c_str(), 0700) != 0 || ::lchown(dst.c_str(), st.st_uid, st.st_gid) != 0 ||
        ::chmod(dst.c_str(), st.st_mode & 07777) != 0) {
      return kit::Fail(utils::PathError("mkdir", dst, errno));
    }
  }
  return {};
}

// Copies the old `src` to the missing `dst`: a regular file with its
// owner, group and mode, a link as the same link.
kit::Result<void> CopyAsIs(const std::string& src, const std::string& dst, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(src, ec);
    if (ec) return kit::Fail(utils::PathError("readlink", src, ec.value()));
    if (::symlink(target.c_str(), dst.c_str()) != 0) {
      return kit::Fail(utils::PathError("symlink", dst, errno));
    }
    if (::lchown(dst.c_str(), st.st_uid, st.st_gid) != 0) {
      return kit::Fail(utils::PathError("chown", dst, errno));
    }
    return utils::SyncFolder(utils::FolderOf(dst));
  }
  return utils::CopyToNewFileAsIs(src, dst);
}

}  // namespace

kit::Result<void> KeepTlsFiles(const kit::Context& ctx, const std::string& option_file,
                               const std::string& data_dir_text, const std::string& set_aside) {
  if (option_file.empty() || !utils::ExistsPath(option_file)) return {};
  auto fail = [&](const kit::Error& cause) -> kit::Result<void> {
    auto err = kit::PlainErrorf("keep the TLS files of %s failed, err=%++v", data_dir_text, cause);
    Errorf(ctx, "%v", err);
    return kit::Fail(std::move(err));
  };
  // Read as the editor reads it; the lock file is not needed for a read.
  const mysql::CfgOperator cfg(option_file, "");
  auto values = cfg.Values({"ssl-ca", "ssl_ca", "ssl-cert", "ssl_cert", "ssl-key", "ssl_key"});
  if (!values) return fail(values.error());
  fs::path data_dir = fs::path(data_dir_text).lexically_normal();
  if (data_dir.has_relative_path() && !data_dir.has_filename()) data_dir = data_dir.parent_path();
  const fs::path aside(set_aside);
  // The files named inside the data directory, each once.
  std::vector<std::pair<std::string, fs::path>> named;
  for (const auto& [key, value] : *values) {
    const auto rel = InsideDataDir(Unquoted(value), data_dir);
    if (!rel || std::any_of(named.begin(), named.end(),
                            [&](const auto& n) { return n.second == *rel; })) {
      continue;
    }
    named.emplace_back(key, *rel);
  }
  // No ADD_SSL writes the set meanwhile; taken after the recovery lock, as
  // everywhere.
  std::lock_guard<std::mutex> alone(SslLock());
  // The certificate and key belong together: a backup that carries only
  // part of the set gets the whole old set, never a mix of the two.
  bool lacks = false;
  for (const auto& n : named) {
    const std::string dst = (data_dir / n.second).string();
    struct stat st {};
    if (::lstat(dst.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return fail(utils::PathError("stat", dst, errno));
    lacks = true;
  }
  if (!lacks) return {};
  for (const auto& [key, rel] : named) {
    const std::string dst = (data_dir / rel).string();
    const std::string src = (aside / rel).string();
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(utils::PathError("stat", src, errno));
      Infof(ctx, "%s names %s, which the old data of %s lacks: nothing to keep", key, dst,
            data_dir_text);
      continue;
    }
    struct stat carried {};
    if (::lstat(dst.c_str(), &carried) == 0) {
      // Part of a set that the backup carries only in part: the old one
      // takes its place.
      if (S_ISDIR(carried.st_mode)) {
        return fail(kit::PlainErrorf("%s, which %s names, is a folder", dst, key));
      }
      Infof(ctx, "%s came with the backup without the rest of its set: the old one replaces it",
            dst);
      if (::unlink(dst.c_str()) != 0) return fail(utils::PathError("unlink", dst, errno));
    }
    Infof(ctx, ">>>>>>keep the TLS file %s from %s...", dst, set_aside);
    if (auto r = MakeFoldersOnTheWay(rel, data_dir, aside); !r) return fail(r.error());
    if (auto r = CopyAsIs(src, dst, st); !r) return fail(r.error());
    Infof(ctx, "...done!!!");
  }
  return {};
}

}  // namespace velko::handlers
