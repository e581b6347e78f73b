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
#include <optional>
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

// The record of a set being put in place:
// "phase=staged", "phase=commit" or "phase=done", then per file the lines
// "file=<path>", "staged=<staged name>" and "kept=<kept name>" (empty: the
// file had no old content, or none is chosen yet). "staged": written before
// each staged or kept name is made; nothing is renamed yet, the old set
// stands and the names listed are only leftovers. "commit": the renames may
// have run in part; "done": the set is whole and only the staged and kept
// names are left to remove.

namespace {

struct SetFile {
  std::string path;
  std::string staged;
  std::string kept;  // empty: no old file
};

constexpr std::string_view kPhaseStaged = "staged";
constexpr std::string_view kPhaseCommit = "commit";
constexpr std::string_view kPhaseDone = "done";

// The start of the hidden names that Stage and Commit make beside `path`:
// "<folder of path>/.<name>.<tag>-", eight random characters following.
std::string BesidePrefix(const std::string& path, std::string_view tag) {
  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return JoinPath(FolderOf(path), "." + base + "." + std::string(tag) + "-");
}

// Whether `name` is of the form FreeNameBeside makes for `path` and `tag`.
bool MadeBeside(const std::string& path, const std::string& name, std::string_view tag) {
  const std::size_t slash = path.rfind('/');
  const std::string_view base =
      std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (base.empty() || base == "." || base == "..") return false;
  const std::string prefix = BesidePrefix(path, tag);
  if (name.size() != prefix.size() + 8 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) {
                       return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9');
                     });
}

kit::Result<void> WriteSetRecord(const std::string& record, std::string_view phase,
                                 const std::vector<SetFile>& files) {
  std::string text = "phase=" + std::string(phase) + "\n";
  for (const SetFile& f : files) {
    for (const std::string* name : {&f.path, &f.staged, &f.kept}) {
      if (name->find('\n') != std::string::npos) {
        return kit::Fail(kit::PlainErrorf("the name %q cannot be recorded", *name));
      }
    }
    text += "file=" + f.path + "\nstaged=" + f.staged + "\nkept=" + f.kept + "\n";
  }
  KIT_TRY(MkdirAll(FolderOf(record), false, 0700));
  return ReplaceFile(record, text, ReplaceMode{.create = 0600});
}

kit::Result<std::vector<SetFile>> ReadSetRecord(const std::string& record, std::string& phase) {
  auto text = ReadWholeFile(record);
  if (!text) return kit::Fail(std::move(text).error());
  const auto nonsense = [&] {
    return kit::Fail(kit::PlainErrorf("the file set record %s makes no sense: %q", record, *text));
  };
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) return nonsense();
    lines.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  const auto value = [&](std::size_t i, std::string_view key, std::string& out) {
    if (i >= lines.size() || !lines[i].starts_with(std::string(key) + "=")) return false;
    out = lines[i].substr(key.size() + 1);
    return true;
  };
  if (!value(0, "phase", phase) || (phase != kPhaseStaged && phase != kPhaseCommit && phase != kPhaseDone) ||
      (lines.size() - 1) % 3 != 0) {
    return nonsense();
  }
  std::vector<SetFile> files;
  for (std::size_t i = 1; i < lines.size(); i += 3) {
    SetFile f;
    if (!value(i, "file", f.path) || !value(i + 1, "staged", f.staged) ||
        !value(i + 2, "kept", f.kept) || f.path.empty() || f.staged.empty()) {
      return nonsense();
    }
    // Only names that a set makes beside its file: anything else in a
    // record is not this code's, and the repair would touch what it names.
    if (!MadeBeside(f.path, f.staged, "tmp") ||
        (!f.kept.empty() && !MadeBeside(f.path, f.kept, "old"))) {
      return kit::Fail(kit::PlainErrorf(
          "the file set record %s names %q and %q beside %s: not the hidden names a set makes",
          record, f.staged, f.kept, f.path));
    }
    files.push_back(std::move(f));
  }
  return files;
}

// The status of the name `path` itself; nullopt when nothing is there, an
// error when it is something other than a regular file.
kit::Result<std::optional<struct stat>> RegularAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return kit::Fail(PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return kit::Fail(kit::Error(path + ": not a regular file"));
  return std::optional<struct stat>(st);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::vector<std::string> FoldersOf(const std::vector<SetFile>& files) {
  std::vector<std::string> folders;
  for (const SetFile& f : files) {
    std::string folder = FolderOf(f.path);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(std::move(folder));
    }
  }
  return folders;
}

// Flushes every folder; the first failure is returned.
kit::Result<void> SyncFolders(const std::vector<SetFile>& files) {
  kit::Result<void> synced;
  for (const std::string& f : FoldersOf(files)) {
    if (auto s = SyncFolder(f); !s && synced) synced = s;
  }
  return synced;
}

// Puts the kept old file of `f` back under its path, keeping the kept name
// (a link of it goes under the staged name, which is then renamed over the
// path), so that a put-back cut short leaves the old file where the next
// one looks for it. A file that had no old one goes.
kit::Result<void> PutBack(const SetFile& f) {
  if (f.kept.empty()) {
    if (::unlink(f.path.c_str()) != 0 && errno != ENOENT) {
      return kit::Fail(PathError("unlink", f.path, errno));
    }
    return {};
  }
  if (::link(f.kept.c_str(), f.staged.c_str()) != 0) {
    if (errno != EEXIST) return kit::Fail(PathError("link", f.kept, errno));
    // Only a link that an earlier put-back made is taken.
    struct stat kept {}, staged {};
    if (::lstat(f.kept.c_str(), &kept) != 0 || ::lstat(f.staged.c_str(), &staged) != 0 ||
        !S_ISREG(staged.st_mode) || !SameFile(kept, staged)) {
      return kit::Fail(kit::Error(f.staged + ": taken by another file"));
    }
  }
  if (::rename(f.staged.c_str(), f.path.c_str()) != 0) {
    return kit::Fail(PathError("rename", f.staged + " " + f.path, errno));
  }
  return {};
}

// Removes the staged and kept names that are regular files (anything else
// there is not the set's); the paths stay. False when one of them could not
// be removed.
bool RemoveSetLeftovers(const std::vector<SetFile>& files) {
  bool gone = true;
  for (const SetFile& f : files) {
    for (const std::string* name : {&f.staged, &f.kept}) {
      if (name->empty()) continue;
      auto at = RegularAt(*name);
      if (at && *at && ::unlink(name->c_str()) != 0 && errno != ENOENT) gone = false;
    }
  }
  return gone;
}

// The set is whole: the record says so, the leftovers go, the record last.
// A leftover that cannot be removed keeps the record (saying "done"), so
// that the next repair removes it; that is an error.
kit::Result<void> CloseSet(const std::string& record, const std::vector<SetFile>& files) {
  KIT_TRY(WriteSetRecord(record, kPhaseDone, files));
  if (!RemoveSetLeftovers(files)) {
    return kit::Fail(kit::PlainErrorf(
        "a staged or kept name that the record %s lists cannot be removed: the record stays",
        record));
  }
  KIT_TRY(SyncFolders(files));
  return RemoveFileSynced(record);
}

// A hidden name beside `path` of the form CreateTempBeside makes
// (".<name>.<tag>-" and eight random characters) that nothing holds now:
// chosen, and recorded, before it is made.
kit::Result<std::string> FreeNameBeside(const std::string& path, std::string_view tag) {
  const std::string prefix = BesidePrefix(path, tag);
  for (int attempt = 0;; ++attempt) {
    std::string name = prefix + UniqueSuffix();
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) {
      if (errno == ENOENT) return name;
      return kit::Fail(PathError("stat", name, errno));
    }
    if (attempt == 99) return kit::Fail(PathError("open", name, EEXIST));
  }
}

// The set's files as its record names them.
template <typename Entries>
std::vector<SetFile> SetFilesOf(const Entries& entries) {
  std::vector<SetFile> files;
  for (const auto& e : entries) files.push_back(SetFile{e.path, e.tmp, {}});
  return files;
}

}  // namespace

FileSet::~FileSet() {
  bool gone = true;
  for (const Entry& e : entries_) {
    if (!e.tmp.empty() && ::unlink(e.tmp.c_str()) != 0 && errno != ENOENT) gone = false;
  }
  // A set that never reached Commit: its record lists only what went above.
  if (!record_.empty() && !committed_ && !entries_.empty() && gone &&
      SyncFolders(SetFilesOf(entries_))) {
    (void)RemoveFileSynced(record_);
  }
}

kit::Result<void> FileSet::NoteStaged() const {
  if (entries_.empty()) return RemoveFileSynced(record_);
  return WriteSetRecord(record_, kPhaseStaged, SetFilesOf(entries_));
}

kit::Result<File> FileSet::MakeStaged(const std::string& path, bool exists, mode_t mode) {
  if (record_.empty()) {
    auto made = CreateTempBeside(path, "tmp", mode);
    if (made) entries_.push_back(Entry{path, made->path(), exists});
    return made;
  }
  // The name is recorded before it is made, so that the end of the process
  // at any point leaves nothing that the record does not name.
  if (entries_.empty() && ExistsPath(record_)) {
    return kit::Fail(kit::PlainErrorf(
        "the record %s of an earlier set stands: that set is to be made whole first", record_));
  }
  auto name = FreeNameBeside(path, "tmp");
  if (!name) return kit::Fail(std::move(name).error());
  entries_.push_back(Entry{path, *name, exists});
  const auto dropped = [&](kit::Error err) -> kit::Result<File> {
    entries_.pop_back();
    (void)NoteStaged();
    return kit::Fail(std::move(err));
  };
  if (auto noted = NoteStaged(); !noted) return dropped(std::move(noted).error());
  int fd;
  do {
    fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return dropped(PathError("open", *name, errno));
  return File(fd, std::move(*name));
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
  auto made = MakeStaged(path, exists, exists ? 0600 : CreateMode(mode));
  if (!made) return kit::Fail(std::move(made).error());
  if (auto r = FillStaged(*made, exists ? &old : nullptr, data, mode); !r) {
    (void)made->Close();
    ::unlink(made->path().c_str());
    entries_.pop_back();
    if (!record_.empty()) (void)NoteStaged();
    return r;
  }
  return {};
}

kit::Result<void> FileSet::Commit(std::size_t* failed, std::string* unsettled) {
  for (const Entry& e : entries_) {
    if (e.tmp.empty()) {
      return kit::Fail(kit::Error("replace " + e.path + ": the set was put in place already"));
    }
  }
  committed_ = true;  // the record is Commit's to settle from here on
  std::vector<SetFile> files = SetFilesOf(entries_);
  // With `keep_record` the kept names and the record stay for the repair: a
  // record that says "commit" needs them. Else what is left beside the set
  // goes, and then the record.
  const auto fail_at = [&](std::size_t i, kit::Error err,
                           bool keep_record = false) -> kit::Result<void> {
    if (failed != nullptr) *failed = i;
    bool gone = true;
    for (std::size_t j = 0; j < files.size(); ++j) {
      std::string& tmp = entries_[j].tmp;
      if (!tmp.empty() && ::unlink(tmp.c_str()) != 0 && errno != ENOENT) gone = false;
      tmp.clear();
      const std::string& kept = files[j].kept;
      if (!keep_record && !kept.empty() && ::unlink(kept.c_str()) != 0 && errno != ENOENT) {
        gone = false;
      }
    }
    if (!SyncFolders(files)) gone = false;
    if (!record_.empty() && !keep_record && gone) (void)RemoveFileSynced(record_);
    return kit::Fail(std::move(err));
  };
  // Every old file gets its second name before anything is renamed, so that
  // the record can name them all; with a record, the names are recorded
  // before they are made.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].existed) continue;
    auto k = FreeNameBeside(files[i].path, "old");
    if (!k) return fail_at(i, std::move(k).error());
    files[i].kept = std::move(*k);
  }
  if (!record_.empty()) {
    if (auto noted = WriteSetRecord(record_, kPhaseStaged, files); !noted) {
      for (SetFile& f : files) f.kept.clear();  // none was made
      return fail_at(0, std::move(noted).error());
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].kept.empty()) continue;
    if (::link(files[i].path.c_str(), files[i].kept.c_str()) != 0) {
      const int err = errno;
      // The old file went meanwhile: there is none to keep.
      if (err == ENOENT) {
        files[i].kept.clear();
        continue;
      }
      // A name taken meanwhile is not this set's to remove.
      for (std::size_t j = i; j < files.size(); ++j) files[j].kept.clear();
      return fail_at(i, PathError("link", files[i].path, err));
    }
  }
  if (rename_hook_) rename_hook_(0);
  if (!record_.empty()) {
    auto noted = SyncFolders(files);
    if (noted) noted = WriteSetRecord(record_, kPhaseCommit, files);
    // The record may say "commit" already (its folder's flush failed): the
    // kept names stay with it, and its repair finds nothing put in place.
    if (!noted) return fail_at(0, std::move(noted).error(), /*keep_record=*/true);
  }
  std::size_t i = 0;
  kit::Result<void> r;
  for (; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    // A link put at the name meanwhile is replaced, never followed.
    if (::rename(e.tmp.c_str(), e.path.c_str()) != 0) {
      r = kit::Fail(PathError("rename", e.tmp + " " + e.path, errno));
      break;
    }
    e.tmp.clear();
    if (rename_hook_) rename_hook_(i + 1);
  }
  if (!r) {
    // Back to the old set: the files put in place give way to the old ones.
    std::string undone;
    for (std::size_t j = i; j-- > 0;) {
      if (auto back = PutBack(files[j]); !back) {
        undone += "; putting back " + files[j].path + " failed: " + back.error().Text();
        if (!files[j].kept.empty()) undone += ", the old file stays as " + files[j].kept;
      }
    }
    if (undone.empty() && !record_.empty()) {
      if (auto closed = CloseSet(record_, files); !closed) {
        undone = "; the old set is back, but closing its record failed: " + closed.error().Text();
      }
    }
    if (undone.empty()) return fail_at(i, std::move(r).error());
    if (!record_.empty()) undone += "; the record " + record_ + " stays for the repair";
    return fail_at(i, kit::Error(r.error().Text() + undone), /*keep_record=*/true);
  }
  if (!record_.empty()) {
    // Every file is in place: the set is committed. What is left (the
    // flush, the record's close) only tidies up; a failure there keeps the
    // record, and the repair then keeps the new set and removes the rest.
    // Only once the record says "done" do the kept names go.
    auto closed = SyncFolders(files);
    if (closed) closed = CloseSet(record_, files);
    if (!closed && unsettled != nullptr) {
      *unsettled = "the set is in place, but closing its record " + record_ +
                   " failed: " + closed.error().Text() +
                   "; the record stays for the repair, which keeps the new set";
    }
    return {};
  }
  if (!RemoveSetLeftovers(files) && unsettled != nullptr) {
    *unsettled = "the set is in place, but a staged or kept name beside it cannot be removed";
  }
  return SyncFolders(files);
}

kit::Result<SetRepair> RepairFileSet(const std::string& record,
                                     const std::vector<std::string>& paths) {
  if (!ExistsPath(record)) return SetRepair::kNone;
  std::string phase;
  auto files = ReadSetRecord(record, phase);
  if (!files) return kit::Fail(std::move(files).error());
  const auto refuse = [&](const kit::Error& why) -> kit::Result<SetRepair> {
    return kit::Fail(kit::PlainErrorf(
        "the file set that the record %s names cannot be made whole, nothing is changed: %v",
        record, why));
  };
  for (const SetFile& f : *files) {
    if (!paths.empty() && std::find(paths.begin(), paths.end(), f.path) == paths.end()) {
      return refuse(kit::PlainErrorf("%s is not a file of this set", f.path));
    }
  }
  if (phase == kPhaseStaged || phase == kPhaseDone) {
    // Nothing was renamed yet, or all was: only the names made beside the
    // set are left.
    if (!RemoveSetLeftovers(*files)) {
      return kit::Fail(kit::PlainErrorf(
          "a staged or kept name that the record %s lists cannot be removed: the record stays",
          record));
    }
    KIT_TRY(SyncFolders(*files));
    KIT_TRY(RemoveFileSynced(record));
    return SetRepair::kWhole;
  }
  // Which files had been put in place: a path that is no longer its kept
  // old file (or, without one, that stands at all).
  std::vector<bool> placed(files->size());
  std::size_t placed_count = 0;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const SetFile& f = (*files)[i];
    auto path = RegularAt(f.path);
    if (!path) return refuse(path.error());
    auto staged = RegularAt(f.staged);
    if (!staged) return refuse(staged.error());
    if (f.kept.empty()) {
      placed[i] = path->has_value();
      if (placed[i] && staged->has_value()) {
        return refuse(kit::PlainErrorf("%s stands beside its staged file %s, which was never "
                                       "put in place",
                                       f.path, f.staged));
      }
    } else {
      auto kept = RegularAt(f.kept);
      if (!kept) return refuse(kept.error());
      if (!kept->has_value()) return refuse(kit::PlainErrorf("the kept file %s is missing", f.kept));
      if (!path->has_value()) return refuse(kit::PlainErrorf("%s is missing", f.path));
      placed[i] = !SameFile(**path, **kept);
      // A staged name that is the kept file is a put-back cut short; any
      // other staged file beside a replaced path means someone else wrote.
      if (placed[i] && staged->has_value() && !SameFile(**staged, **kept)) {
        return refuse(kit::PlainErrorf("%s is neither its old file %s nor the one put in place",
                                       f.path, f.kept));
      }
    }
    if (placed[i]) ++placed_count;
  }
  if (placed_count == files->size()) {
    KIT_TRY(CloseSet(record, *files));
    return SetRepair::kNewSet;
  }
  // Put back as a failed commit is: the old files were whole all along.
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (placed[i]) KIT_TRY(PutBack((*files)[i]));
  }
  KIT_TRY(SyncFolders(*files));
  KIT_TRY(CloseSet(record, *files));
  return SetRepair::kOldSet;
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
