#include "velko-binary-operator/pkg/utils/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "kit/common/error.h"

namespace velko::utils {

namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

std::string Text(std::string_view s) { return std::string(s); }

kit::Result<void> RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return kit::Fail(PathError("unlinkat", path, ec.value()));
  return {};
}

// The file a rewrite of `path` replaces: `path` itself, or the file behind
// it when it is a symbolic link (the link stays a link).
kit::Result<std::string> ReplaceTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return kit::Fail(PathError("realpath", path, errno));
  }
  return std::string(buf);
}

// A short name part that differs from call to call and from process to process.
std::string UniqueSuffix() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    bits = static_cast<std::uint64_t>(now) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
  }
  bits ^= counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ULL;
  constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (int i = 0; i < 8; ++i, bits /= kChars.size()) out += kChars[bits % kChars.size()];
  return out;
}

}  // namespace

namespace {

// Every byte of `in` from its position on, appended to `out`.
kit::Result<void> CopyBytes(File& in, File& out) {
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  while (true) {
    auto got = in.Read(buf.get(), kCopyBuffer);
    if (!got) return kit::Fail(std::move(got).error());
    if (*got == 0) return {};
    KIT_TRY(out.WriteAll(std::string_view(buf.get(), *got)));
  }
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string FolderOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

kit::Result<File> CreateTempBeside(std::string_view path, std::string_view tag, mode_t mode) {
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::string prefix = "." + std::string(base) + "." + std::string(tag) + "-";
  const std::string dir = FolderOf(path);
  // The random part makes a clash unlikely; O_EXCL makes one fail rather
  // than take over what is there, and another name is tried.
  for (int attempt = 0;; ++attempt) {
    std::string tmp = JoinPath(dir, prefix + UniqueSuffix());
    int fd;
    do {
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return File(fd, std::move(tmp));
    if (errno != EEXIST || attempt == 99) return kit::Fail(PathError("open", tmp, errno));
  }
}

kit::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(err);
  return kit::Error(std::move(text));
}

// ---- File --------------------------------------------------------------------

kit::Result<File> File::Open(std::string_view path, int flags, mode_t mode) {
  int oflags = O_CLOEXEC;
  const bool read = (flags & kRead) != 0;
  const bool write = (flags & (kWrite | kAppend)) != 0;
  oflags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (flags & kCreate) oflags |= O_CREAT;
  if (flags & kTruncate) oflags |= O_TRUNC;
  if (flags & kAppend) oflags |= O_APPEND;
  std::string p = Text(path);
  int fd;
  do {
    fd = ::open(p.c_str(), oflags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kit::Fail(PathError("open", p, errno));
  return File(fd, std::move(p));
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

kit::Result<std::size_t> File::Read(char* buf, std::size_t n) {
  while (true) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return kit::Fail(PathError("read", path_, errno));
  }
}

kit::Result<void> File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return kit::Fail(PathError("write", path_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

kit::Result<void> File::ReplaceContent(std::string_view data) {
  if (::ftruncate(fd_, 0) != 0) return kit::Fail(PathError("truncate", path_, errno));
  if (::lseek(fd_, 0, SEEK_SET) < 0) return kit::Fail(PathError("seek", path_, errno));
  return WriteAll(data);
}

kit::Result<void> File::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return kit::Fail(PathError("close", path_, errno));
  return {};
}

kit::Result<std::string> ReadWholeFile(std::string_view path) {
  auto f = File::Open(path, File::kRead);
  if (!f) return kit::Fail(std::move(f).error());
  std::string out;
  struct stat st {};
  if (::fstat(f->fd(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::string buf(kCopyBuffer, '\0');
  while (true) {
    auto got = f->Read(buf.data(), buf.size());
    if (!got) return kit::Fail(std::move(got).error());
    if (*got == 0) break;
    out.append(buf.data(), *got);
  }
  return out;
}

kit::Result<void> WriteWholeFile(std::string_view path, std::string_view data, mode_t mode) {
  auto f = File::Open(path, File::kWrite | File::kCreate | File::kTruncate, mode);
  if (!f) return kit::Fail(std::move(f).error());
  KIT_TRY(f->WriteAll(data));
  return f->Close();
}

namespace {

// Gives the new file `made` the owner and group (unless `mode.own`) and
// the mode of `old` (when there is one; the mode narrowed for a secret),
// writes `data` into it, flushes and closes it.
kit::Result<void> FillStaged(File& made, const struct stat* old, std::string_view data,
                             ReplaceMode mode) {
  const int fd = made.fd();
  const std::string& tmp = made.path();
  if (old != nullptr) {
    // Owner and group before the mode: a change of owner may clear the
    // set-user-ID and set-group-ID bits.
    if (!mode.own && ::fchown(fd, old->st_uid, old->st_gid) != 0) {
      const int err = errno;
      struct stat now {};
      if (::fstat(fd, &now) != 0 || now.st_uid != old->st_uid || now.st_gid != old->st_gid) {
        return kit::Fail(PathError("chown", tmp, err));
      }
    }
    const mode_t kept = old->st_mode & (mode.own ? 0777 : 07777);
    if (::fchmod(fd, mode.secret ? (kept & 0600) : kept) != 0) {
      return kit::Fail(PathError("chmod", tmp, errno));
    }
  }
  KIT_TRY(made.WriteAll(data));
  if (::fsync(fd) != 0) return kit::Fail(PathError("fsync", tmp, errno));
  return made.Close();
}

mode_t CreateMode(ReplaceMode mode) { return mode.secret ? (mode.create & 0600) : mode.create; }

}  // namespace

kit::Result<void> ReplaceFile(std::string_view path, std::string_view data, ReplaceMode mode) {
  auto resolved = ReplaceTarget(Text(path));
  if (!resolved) return kit::Fail(std::move(resolved).error());
  const std::string& target = *resolved;
  struct stat old {};
  bool exists = true;
  if (::stat(target.c_str(), &old) != 0) {
    if (errno != ENOENT) return kit::Fail(PathError("stat", target, errno));
    exists = false;
  } else if (!S_ISREG(old.st_mode)) {
    return kit::Fail(kit::Error("replace " + target + ": not a regular file"));
  }

  auto made = CreateTempBeside(target, "tmp", exists ? 0600 : CreateMode(mode));
  if (!made) return kit::Fail(std::move(made).error());
  const std::string tmp = made->path();
  auto written = [&]() -> kit::Result<void> {
    KIT_TRY(FillStaged(*made, exists ? &old : nullptr, data, mode));
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      return kit::Fail(PathError("rename", tmp + " " + target, errno));
    }
    return {};
  }();
  if (!written) {
    (void)made->Close();
    ::unlink(tmp.c_str());
    return written;
  }
  return SyncFolder(FolderOf(target));
}

// ---- File sets -----------------------------------------------------------------

FileSet::~FileSet() {
  for (const Entry& e : entries_) {
    if (!e.tmp.empty()) ::unlink(e.tmp.c_str());
  }
}

kit::Result<void> FileSet::Stage(std::string_view path_text, std::string_view data,
                                 ReplaceMode mode) {
  const std::string path = Text(path_text);
  // The name itself, never what a link there leads to.
  struct stat old {};
  bool exists = false;
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return kit::Fail(PathError("open", path, errno));
  } else {
    const int got = ::fstat(fd, &old);
    const int err = errno;
    ::close(fd);
    if (got != 0) return kit::Fail(PathError("stat", path, err));
    if (S_ISLNK(old.st_mode)) {
      return kit::Fail(kit::Error("replace " + path + ": a symbolic link is not written through"));
    }
    if (!S_ISREG(old.st_mode)) {
      return kit::Fail(kit::Error("replace " + path + ": not a regular file"));
    }
    exists = true;
  }
  auto made = CreateTempBeside(path, "tmp", exists ? 0600 : CreateMode(mode));
  if (!made) return kit::Fail(std::move(made).error());
  Entry e{path, made->path(), exists};
  if (auto r = FillStaged(*made, exists ? &old : nullptr, data, mode); !r) {
    (void)made->Close();
    ::unlink(e.tmp.c_str());
    return r;
  }
  entries_.push_back(std::move(e));
  return {};
}

namespace {

// A second, hidden name for the file `path` (not for what a link there
// leads to) in its folder; empty when `path` is gone.
kit::Result<std::string> KeepBeside(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string dir = FolderOf(path);
  for (int attempt = 0;; ++attempt) {
    std::string name = JoinPath(dir, "." + base + ".old-" + UniqueSuffix());
    if (::link(path.c_str(), name.c_str()) == 0) return name;
    if (errno == ENOENT) return std::string();
    if (errno != EEXIST || attempt == 99) return kit::Fail(PathError("link", path, errno));
  }
}

}  // namespace

kit::Result<void> FileSet::Commit(std::size_t* failed) {
  std::vector<std::string> kept(entries_.size());
  std::size_t i = 0;
  kit::Result<void> r;
  for (; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (e.tmp.empty()) {
      r = kit::Fail(kit::Error("replace " + e.path + ": the set was put in place already"));
      break;
    }
    if (e.existed) {
      auto k = KeepBeside(e.path);
      if (!k) {
        r = kit::Fail(std::move(k).error());
        break;
      }
      kept[i] = std::move(*k);
    }
    // A link put at the name meanwhile is replaced, never followed.
    if (::rename(e.tmp.c_str(), e.path.c_str()) != 0) {
      r = kit::Fail(PathError("rename", e.tmp + " " + e.path, errno));
      break;
    }
    e.tmp.clear();
  }
  std::string undone;
  if (!r) {
    if (failed != nullptr) *failed = i;
    // Back to the old set: the files put in place give way to the old ones.
    for (std::size_t j = i; j-- > 0;) {
      const Entry& e = entries_[j];
      const bool back = kept[j].empty() ? ::unlink(e.path.c_str()) == 0
                                        : ::rename(kept[j].c_str(), e.path.c_str()) == 0;
      if (!back) {
        undone += "; putting back " + e.path + " failed: " + std::strerror(errno);
        if (!kept[j].empty()) undone += ", the old file stays as " + kept[j];
      }
    }
    // The failed file's old content never left its name.
    if (i < entries_.size() && !kept[i].empty()) ::unlink(kept[i].c_str());
    for (Entry& e : entries_) {
      if (!e.tmp.empty()) ::unlink(e.tmp.c_str());
      e.tmp.clear();
    }
  } else {
    for (const std::string& k : kept) {
      if (!k.empty()) ::unlink(k.c_str());
    }
  }
  std::vector<std::string> folders;
  for (const Entry& e : entries_) {
    std::string f = FolderOf(e.path);
    if (std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(std::move(f));
  }
  kit::Result<void> synced;
  for (const std::string& f : folders) {
    if (auto s = SyncFolder(f); !s && synced) synced = s;
  }
  if (!r) {
    if (undone.empty()) return r;
    return kit::Fail(kit::Error(r.error().Text() + undone));
  }
  return synced;
}

// ---- Folders -------------------------------------------------------------------

kit::Result<std::string> MakeTempDir(std::string_view parent, std::string_view prefix) {
  std::string base(parent);
  if (base.empty()) {
    const char* tmp = ::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string templ = JoinPath(base, std::string(prefix) + "XXXXXX");
  // mkdtemp makes the folder 0700.
  if (::mkdtemp(templ.data()) == nullptr) return kit::Fail(PathError("mkdtemp", templ, errno));
  return templ;
}

namespace {

// Runs `sync` (fsync or syncfs) on the folder `dir`.
kit::Result<void> SyncThrough(const std::string& dir, int (*sync)(int), std::string_view op) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return kit::Fail(PathError("open", dir, errno));
  const int synced = sync(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) return kit::Fail(PathError(op, dir, err));
  return {};
}

}  // namespace

kit::Result<void> SyncFolder(const std::string& dir) { return SyncThrough(dir, ::fsync, "fsync"); }

kit::Result<void> SyncFileSystemOf(const std::string& dir) {
  return SyncThrough(dir, ::syncfs, "syncfs");
}

kit::Result<void> RemoveFileSynced(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return kit::Fail(PathError("remove", path, errno));
  }
  return SyncFolder(FolderOf(path));
}

kit::Result<std::vector<std::string>> ReadDirNames(std::string_view path) {
  const std::string p(path);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(p.c_str()), ::closedir);
  if (!dir) return kit::Fail(PathError("open", p, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
    errno = 0;
  }
  if (errno != 0) return kit::Fail(PathError("readdirent", p, errno));
  std::sort(names.begin(), names.end());
  return names;
}

kit::Result<void> MkdirAll(std::string_view path, bool replace, mode_t mode) {
  if (path.empty()) return kit::Fail(kit::Error("mkdir : the path is empty"));
  std::string p = Text(path);
  if (replace) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) KIT_TRY(RemoveAll(p));
  }
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  // Make each missing folder from the top down.
  std::size_t pos = 0;
  while (true) {
    pos = p.find('/', pos + 1);
    const std::string part = p.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0) {
      const int err = errno;
      struct stat st {};
      if (err != EEXIST || ::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return kit::Fail(PathError("mkdir", part, err == EEXIST ? ENOTDIR : err));
      }
    }
    if (pos == std::string::npos) break;
  }
  return {};
}

bool ExistsPath(std::string_view path) {
  struct stat st {};
  return ::stat(Text(path).c_str(), &st) == 0;
}

bool ExistsDir(std::string_view path) {
  struct stat st {};
  return ::stat(Text(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The elements of a canonical path, without empty ones (a trailing "/").
std::vector<std::string> PathParts(const std::filesystem::path& p) {
  std::vector<std::string> parts;
  for (const auto& part : p) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  return parts;
}

}  // namespace

kit::Result<bool> PathWithin(std::string_view path, std::string_view folder) {
  std::error_code err;
  const auto p = std::filesystem::weakly_canonical(std::filesystem::path(path), err);
  if (err) return kit::Fail(PathError("resolve", Text(path), err.value()));
  const auto f = std::filesystem::weakly_canonical(std::filesystem::path(folder), err);
  if (err) return kit::Fail(PathError("resolve", Text(folder), err.value()));
  const auto ps = PathParts(p);
  const auto fparts = PathParts(f);
  return ps.size() >= fparts.size() && std::equal(fparts.begin(), fparts.end(), ps.begin());
}

kit::Result<void> CopyFile(std::string_view src, std::string_view dst, mode_t mode) {
  auto in = File::Open(src, File::kRead);
  if (!in) return kit::Fail(std::move(in).error());
  // Opened without emptying it first: a destination that is the source
  // itself would otherwise be emptied before the copy reads it.
  auto out = File::Open(dst, File::kWrite | File::kCreate, mode);
  if (!out) return kit::Fail(std::move(out).error());
  struct stat in_st {};
  struct stat out_st {};
  if (::fstat(in->fd(), &in_st) != 0) return kit::Fail(PathError("stat", src, errno));
  if (::fstat(out->fd(), &out_st) != 0) return kit::Fail(PathError("stat", dst, errno));
  if (in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
    return kit::Fail(
        kit::PlainErrorf("copy %s to %s: the destination is the source itself", src, dst));
  }
  if (S_ISREG(out_st.st_mode) && ::ftruncate(out->fd(), 0) != 0) {
    return kit::Fail(PathError("truncate", dst, errno));
  }
  kit::Result<void> result = CopyBytes(*in, *out);
  auto closed_out = out->Close();
  auto closed_in = in->Close();
  if (!result) return result;
  if (!closed_out) return closed_out;
  return closed_in;
}

namespace {

// Copies the open `in` to the new file `dst` (see CopyToNewFile), created
// with `mode`; with `like`, it gets that status's owner, group and mode.
kit::Result<void> CopyOpenToNewFile(File& in, const std::string& dst, mode_t mode,
                                    const struct stat* like) {
  // Checked again when the copy is put in place; this only spares the copy.
  struct stat st {};
  if (::lstat(dst.c_str(), &st) == 0) return kit::Fail(PathError("create", dst, EEXIST));

  auto out = CreateTempBeside(dst, "tmp", like != nullptr ? 0600 : mode);
  if (!out) return kit::Fail(std::move(out).error());
  const std::string tmp = out->path();
  auto placed = [&]() -> kit::Result<void> {
    if (like != nullptr) {
      if (::fchown(out->fd(), like->st_uid, like->st_gid) != 0) {
        return kit::Fail(PathError("chown", tmp, errno));
      }
      if (::fchmod(out->fd(), like->st_mode & 07777) != 0) {
        return kit::Fail(PathError("chmod", tmp, errno));
      }
    }
    KIT_TRY(CopyBytes(in, *out));
    if (::fsync(out->fd()) != 0) return kit::Fail(PathError("fsync", tmp, errno));
    KIT_TRY(out->Close());
    // Never over an existing name, not even one made since the check above.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      return kit::Fail(PathError("create", dst, errno));
    }
    // A file system without that rename: a second name for the copy, which
    // fails as well when the name is taken.
    if (::link(tmp.c_str(), dst.c_str()) != 0) return kit::Fail(PathError("create", dst, errno));
    ::unlink(tmp.c_str());
    return {};
  }();
  if (!placed) {
    (void)out->Close();
    ::unlink(tmp.c_str());
    return placed;
  }
  return SyncFolder(FolderOf(dst));
}

}  // namespace

kit::Result<void> CopyToNewFile(std::string_view src, std::string_view dst, mode_t mode) {
  auto in = File::Open(src, File::kRead);
  if (!in) return kit::Fail(std::move(in).error());
  return CopyOpenToNewFile(*in, std::string(dst), mode, nullptr);
}

kit::Result<void> CopyToNewFileAsIs(std::string_view src, std::string_view dst) {
  const std::string from(src);
  const int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP: the name is a symbolic link.
    return kit::Fail(PathError("open", from, errno));
  }
  File in(fd, from);
  struct stat st {};
  if (::fstat(in.fd(), &st) != 0) return kit::Fail(PathError("stat", from, errno));
  if (!S_ISREG(st.st_mode)) return kit::Fail(kit::Error("copy " + from + ": not a regular file"));
  return CopyOpenToNewFile(in, std::string(dst), 0600, &st);
}

kit::Result<void> CleanDirectory(std::string_view path) {
  if (!ExistsDir(path)) return {};
  const std::string dir = Text(path);
  auto names = ReadDirNames(dir);
  if (!names) return kit::Fail(std::move(names).error());
  for (const std::string& name : *names) KIT_TRY(RemoveAll(JoinPath(dir, name)));
  return {};
}

kit::Result<std::vector<FileEntry>> ListFiles(std::string_view path, std::string_view prefix) {
  const std::string dir = Text(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return kit::Fail(PathError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) {
    return kit::Fail(kit::PlainErrorf("path '%s' is not directory", dir));
  }
  auto names = ReadDirNames(dir);
  if (!names) return kit::Fail(std::move(names).error());
  std::vector<FileEntry> out;
  for (const std::string& name : *names) {
    if (!prefix.empty() && !name.starts_with(prefix)) continue;
    const std::string full = JoinPath(dir, name);
    struct stat es {};
    if (::lstat(full.c_str(), &es) != 0) {
      if (errno == ENOENT) continue;  // removed since the folder was read
      return kit::Fail(PathError("lstat", full, errno));
    }
    FileEntry e;
    e.Name = name;
    e.Size = es.st_size;
    e.Mode = es.st_mode;
    e.ModTime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(es.st_mtim.tv_sec) +
            std::chrono::nanoseconds(es.st_mtim.tv_nsec)));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace velko::utils
