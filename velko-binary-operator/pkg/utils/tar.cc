/*
 * Packs a folder tree into a pax tar file and unpacks a tar file into a target folder, using
 * libarchive. Pack drives a Packer, which walks the tree with lstat and writes a header per entry,
 * then copies each regular file's data. UnPack drives an Unpacker, which reads headers in order
 * and creates folders and regular files only, opening every path element relative to its parent's
 * descriptor without following links. After the last entry, Unpacker checks the raw file for the
 * two zero blocks that close a tar archive. The same 1 MiB size serves as Packer's copy buffer and
 * as UnPack's read block size.
 */
#include "velko-binary-operator/pkg/utils/tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kit/common/error.h"
#include "velko-binary-operator/pkg/utils/files.h"

namespace velko::utils {

namespace {

constexpr std::size_t kDataBuffer = 1 << 20;

struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// libarchive may hold no message for the failure; the fixed text stands in then.
kit::Error ArchiveError(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return kit::PlainErrorf("%s: %s", what, text != nullptr ? text : "archive failure");
}

// Adds one "/" only when `a` is non-empty and lacks one: Join("/data", "x") and Join("/data/",
// "x") both give "/data/x", Join("", "x") gives "x".
std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

// Owner and group names by id, looked up once per id.
class NameCache {
 public:
  // try_emplace stores an empty name before the lookup, so an id whose lookup fails keeps "" as
  // its name and is not looked up again. The 16 KiB buffer is fixed; a record that does not fit
  // also leaves "".
  const std::string& User(uid_t uid) {
    auto [it, fresh] = users_.try_emplace(uid);
    if (fresh) {
      passwd pw{}, *res = nullptr;
      std::vector<char> buf(16384);
      if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr) {
        it->second = pw.pw_name;
      }
    }
    return it->second;
  }
  const std::string& Group(gid_t gid) {
    auto [it, fresh] = groups_.try_emplace(gid);
    if (fresh) {
      group gr{}, *res = nullptr;
      std::vector<char> buf(16384);
      if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) == 0 && res != nullptr) {
        it->second = gr.gr_name;
      }
    }
    return it->second;
  }

 private:
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

// Writes entries into an archive its caller has opened and will close. It reuses one data buffer
// and one name cache across the whole walk.
class Packer {
 public:
  explicit Packer(archive* a) : a_(a), buf_(new char[kDataBuffer]) {}

  // Writes `path` under `name`, then, for a folder, its entries.
  kit::Result<void> Walk(const std::string& path, const std::string& name) {
    // lstat rather than stat, so a link is archived as a link and never followed into.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return kit::Fail(PathError("lstat", path, errno));
    KIT_TRY(WriteEntry(path, name, st));
    if (!S_ISDIR(st.st_mode)) return {};
    auto names = ReadDirNames(path);
    if (!names) return kit::Fail(std::move(names).error());
    for (const std::string& n : *names)
      KIT_TRY(Walk(Join(path, n), name.empty() ? n : name + "/" + n));
    return {};
  }

 private:
  kit::Result<void> WriteEntry(const std::string& path, const std::string& name,
                               const struct stat& st) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    // A socket fails the whole Pack. Devices keep their major and minor numbers, and only regular
    // files get a size.
    switch (st.st_mode & S_IFMT) {
      case S_IFREG:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_size(e.get(), st.st_size);
        break;
      case S_IFDIR:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        break;
      case S_IFLNK:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_symlink(e.get(), "");
        break;
      case S_IFCHR:
      case S_IFBLK:
        archive_entry_set_filetype(e.get(), S_ISCHR(st.st_mode) ? AE_IFCHR : AE_IFBLK);
        archive_entry_set_rdevmajor(e.get(), major(st.st_rdev));
        archive_entry_set_rdevminor(e.get(), minor(st.st_rdev));
        break;
      case S_IFIFO:
        archive_entry_set_filetype(e.get(), AE_IFIFO);
        break;
      default:
        return kit::Fail(kit::PlainErrorf("archive/tar: sockets not supported: %s", path));
    }
    // 07777 keeps the setuid, setgid and sticky bits besides the rwx bits.
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    archive_entry_set_uid(e.get(), st.st_uid);
    archive_entry_set_gid(e.get(), st.st_gid);
    archive_entry_set_uname(e.get(), names_.User(st.st_uid).c_str());
    archive_entry_set_gname(e.get(), names_.Group(st.st_gid).c_str());
    // Only whole seconds are stored; the nanoseconds are dropped.
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, 0);
    // A warning counts as success; only results below ARCHIVE_WARN fail.
    if (archive_write_header(a_, e.get()) < ARCHIVE_WARN) {
      return kit::Fail(ArchiveError(a_, "write header of " + name));
    }
    if (!S_ISREG(st.st_mode)) return {};
    return CopyData(path, static_cast<std::uint64_t>(st.st_size));
  }

  // Exactly `size` bytes: a file that changed length since its header was
  // written would make the archive lie about it.
  kit::Result<void> CopyData(const std::string& path, std::uint64_t size) {
    auto in = File::Open(path, File::kRead);
    if (!in) return kit::Fail(std::move(in).error());
    std::uint64_t done = 0;
    while (true) {
      auto got = in->Read(buf_.get(), kDataBuffer);
      if (!got) return kit::Fail(std::move(got).error());
      if (*got == 0) break;
      // Checked before writing, so no more than `size` bytes ever reach the archive even if the
      // file grew since lstat.
      if (done + *got > size)
        return kit::Fail(kit::PlainErrorf("archive/tar: write too long: %s", path));
      const char* p = buf_.get();
      std::size_t left = *got;
      // archive_write_data may take fewer bytes than offered, so the rest of the chunk is offered
      // again until none is left.
      while (left > 0) {
        la_ssize_t put = archive_write_data(a_, p, left);
        if (put <= 0) return kit::Fail(ArchiveError(a_, "write data of " + path));
        p += put;
        left -= static_cast<std::size_t>(put);
      }
      done += *got;
    }
    // A file that shrank since its header was written ends here, with `size - done` bytes missing.
    if (done != size) {
      return kit::Fail(
          kit::PlainErrorf("archive/tar: missed writing %d bytes: %s", size - done, path));
    }
    return in->Close();
  }

  archive* a_;
  std::unique_ptr<char[]> buf_;
  NameCache names_;
};

// The elements of an entry name, "" and "." dropped; nullopt when the name
// is absolute or climbs with "..".
std::optional<std::vector<std::string>> SafeElements(std::string_view name) {
  // Example: "a/./b//c/" gives {"a", "b", "c"}, "a/../b" and "/a" give nullopt, and "" or "." give
  // an empty vector.
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // `<=` makes the text after the last "/" (possibly empty) count as a part.
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(start, slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

// Owns one descriptor and closes it on destruction or on move-assignment. A moved-from Fd holds
// -1.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the failure.
  int Close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Called after an O_NOFOLLOW open has failed, to tell a link in the path apart from other errors.
bool IsLink(int dir_fd, const char* name) {
  struct stat st {};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Writes the entries of an opened read archive under `target_`. A folder is made for each folder
// entry, and each regular file's parent folders must already exist by then.
class Unpacker {
 public:
  Unpacker(archive* a, std::string target) : a_(a), target_(std::move(target)) {}

  // Extracts every entry, then checks that the archive ends as its format
  // says (`fd` is the archive's file).
  kit::Result<std::string> Run(int fd, std::string_view source) {
    std::string root;
    // Where the entries read so far end: the reader has consumed each
    // entry's data (and, mostly, its padding) before the next header.
    std::int64_t entries_end = 0;
    while (true) {
      // Taken before each header read, so once the read returns ARCHIVE_EOF this holds where the
      // last entry ended.
      entries_end = archive_filter_bytes(a_, 0);
      archive_entry* e = nullptr;
      const int rc = archive_read_next_header(a_, &e);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return kit::Fail(ArchiveError(a_, "read archive"));
      const char* raw = archive_entry_pathname(e);
      const std::string name = raw != nullptr ? raw : "";
      const bool is_dir = archive_entry_filetype(e) == AE_IFDIR;
      // A hard-link entry is regular by type but carries no data of its own; it is skipped with
      // links, devices and FIFOs.
      const bool is_file =
          archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr;
      if (!is_dir && !is_file) {
        // Read past whatever the entry carries, so that a cut inside it
        // shows here.
        if (archive_read_data_skip(a_) < ARCHIVE_WARN) {
          return kit::Fail(ArchiveError(a_, "read data of " + name));
        }
        continue;
      }
      auto parts = SafeElements(name);
      if (!parts) {
        return kit::Fail(kit::PlainErrorf("entry '%s' lies outside %s", name, target_));
      }
      std::string path = target_;
      for (const auto& p : *parts) path = Join(path, p);
      if (is_dir) {
        // The first folder entry's path is what UnPack returns; an archive without folder entries
        // gives "".
        if (root.empty()) root = path;
        KIT_TRY(MakeDirs(*parts, path));
        if (archive_read_data_skip(a_) < ARCHIVE_WARN) {
          return kit::Fail(ArchiveError(a_, "read data of " + name));
        }
      } else {
        // 0777 drops the setuid, setgid and sticky bits from extracted files.
        KIT_TRY(WriteFile(*parts, path, archive_entry_perm(e) & 0777, archive_entry_size(e)));
      }
    }
    KIT_TRY(CheckEnd(fd, entries_end, source));
    return root;
  }

 private:
  // The target folder, made with its parents when `create` is set.
  kit::Result<Fd> OpenTarget(bool create) {
    // Only folder entries create the target; file entries need it to exist already.
    if (create) KIT_TRY(MkdirAll(target_, false, 0700));
    Fd fd(::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return kit::Fail(PathError("open", target_, errno));
    return fd;
  }

  // Opens each element below the target in turn without following links;
  // `make` creates missing ones (0700).
  kit::Result<Fd> Descend(const std::vector<std::string>& parts, std::size_t count, bool make,
                          const std::string& path) {
    // Every element is opened relative to its parent's descriptor, so a link planted anywhere
    // below the target is met by O_NOFOLLOW rather than followed.
    auto dir = OpenTarget(make);
    if (!dir) return kit::Fail(std::move(dir).error());
    Fd cur = std::move(*dir);
    for (std::size_t i = 0; i < count; ++i) {
      const char* part = parts[i].c_str();
      // An existing element is accepted here; if it is a link, the openat below refuses it.
      if (make && ::mkdirat(cur.get(), part, 0700) != 0 && errno != EEXIST) {
        return kit::Fail(PathError("mkdir", path, errno));
      }
      Fd next(::openat(cur.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) {
        const int err = errno;
        if (IsLink(cur.get(), part)) {
          return kit::Fail(kit::PlainErrorf("entry path %s passes through a symbolic link", path));
        }
        return kit::Fail(PathError("open", path, err));
      }
      cur = std::move(next);
    }
    return cur;
  }

  kit::Result<void> MakeDirs(const std::vector<std::string>& parts, const std::string& path) {
    auto dir = Descend(parts, parts.size(), true, path);
    if (!dir) return kit::Fail(std::move(dir).error());
    return {};
  }

  kit::Result<void> WriteFile(const std::vector<std::string>& parts, const std::string& path,
                              mode_t perm, std::int64_t entry_size) {
    // A name such as "." or "" leaves no element to create a file as.
    if (parts.empty()) return kit::Fail(PathError("open", path, EISDIR));
    // Parents are opened, never made (make is false), so a file before its folder's entry fails.
    auto dir = Descend(parts, parts.size() - 1, false, path);
    if (!dir) return kit::Fail(std::move(dir).error());
    // O_TRUNC empties an existing file; `perm` applies only when the file is created.
    Fd fd(::openat(dir->get(), parts.back().c_str(),
                   O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
    if (fd.get() < 0) {
      const int err = errno;
      if (IsLink(dir->get(), parts.back().c_str())) {
        return kit::Fail(kit::PlainErrorf("entry path %s is a symbolic link", path));
      }
      return kit::Fail(PathError("open", path, err));
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    std::int64_t end = 0;
    while (true) {
      const int rc = archive_read_data_block(a_, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return kit::Fail(ArchiveError(a_, "read data of " + path));
      const char* p = static_cast<const char*>(block);
      std::size_t left = size;
      off_t at = offset;
      while (left > 0) {
        // Blocks are written at their archive offsets, so a sparse entry's skipped ranges stay
        // holes. EINTR retries the same write.
        ssize_t put = ::pwrite(fd.get(), p, left, at);
        if (put < 0) {
          if (errno == EINTR) continue;
          return kit::Fail(PathError("write", path, errno));
        }
        p += put;
        at += put;
        left -= static_cast<std::size_t>(put);
      }
      end = std::max<std::int64_t>(end, offset + static_cast<std::int64_t>(size));
    }
    // A sparse entry may end in a hole.
    if (end < entry_size && ::ftruncate(fd.get(), entry_size) != 0) {
      return kit::Fail(PathError("truncate", path, errno));
    }
    // Close is checked because a write error can first show up there.
    if (fd.Close() != 0) {
      return kit::Fail(PathError("close", path, errno));
    }
    return {};
  }

  // The reader takes the end of the file after a whole entry for the end of
  // the archive, so an archive cut between two entries would pass as whole.
  // Every writer ends an archive with two zero blocks right after the last
  // entry (padded to a block); whatever follows them (padding to a record)
  // is not looked at.
  static kit::Result<void> CheckEnd(int fd, std::int64_t entries_end, std::string_view source) {
    constexpr std::int64_t kBlock = 512;
    // Example: entries ending at 1100 give at = 1536, the next 512-byte boundary.
    const off_t at = static_cast<off_t>((entries_end + kBlock - 1) / kBlock * kBlock);
    char tail[2 * kBlock];
    std::size_t got = 0;
    while (got < sizeof tail) {
      const ssize_t n = ::pread(fd, tail + got, sizeof tail - got, at + static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return kit::Fail(PathError("read", source, errno));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A read shorter than 1024 bytes or any non-zero byte in them means the archive was cut or is
    // not properly closed.
    if (got < sizeof tail || std::any_of(tail, tail + got, [](char c) { return c != 0; })) {
      return kit::Fail(
          kit::PlainErrorf("read archive: %s has no end-of-archive blocks after its last entry: "
                           "truncated tar archive",
                           source));
    }
    return {};
  }

  archive* a_;
  std::string target_;
};

}  // namespace

kit::Result<void> Pack(std::string_view base_path, std::string_view dir_name,
                       std::string_view target_file_path) {
  // An archive holds a backup: the owner's only.
  auto out = File::Open(target_file_path,
                        File::kRead | File::kWrite | File::kCreate | File::kTruncate, 0600);
  if (!out) return kit::Fail(std::move(out).error());
  // pax_restricted writes plain ustar headers and adds pax extended headers only for what ustar
  // cannot hold.
  std::unique_ptr<archive, ArchiveWriteFree> a(archive_write_new());
  // Data goes to the file in the pieces it is read in (no re-blocking into
  // 10 KiB records); the archive still ends with its two zero blocks.
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
      archive_write_open_fd(a.get(), out->fd()) != ARCHIVE_OK) {
    return kit::Fail(ArchiveError(a.get(), "open archive " + std::string(target_file_path)));
  }
  // Names are relative to base_path: the folder's own entry is dir_name as
  // given, without "/" around it.
  std::string name(dir_name);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  while (name.size() > 1 && name.front() == '/') name.erase(0, 1);
  // The folder is read at base_path joined with dir_name as given; only the entry names use the
  // trimmed form ("/db/" gives "db", "/" stays "/").
  kit::Result<void> result = Packer(a.get()).Walk(Join(base_path, dir_name), name);
  // The end-of-archive blocks are written whatever happened before.
  if (archive_write_close(a.get()) != ARCHIVE_OK && result) {
    result = kit::Fail(ArchiveError(a.get(), "close archive " + std::string(target_file_path)));
  }
  auto closed = out->Close();
  // The first failure wins: the walk or archive close, then the file's close.
  if (!result) return result;
  return closed;
}

kit::Result<std::string> UnPack(std::string_view source_file_path,
                                std::string_view target_dir_path) {
  auto in = File::Open(source_file_path, File::kRead);
  if (!in) return kit::Fail(std::move(in).error());
  std::unique_ptr<archive, ArchiveReadFree> a(archive_read_new());
  // Only the tar format is enabled and no decompression filter, so a compressed file fails to open
  // or read.
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), in->fd(), kDataBuffer) != ARCHIVE_OK) {
    return kit::Fail(ArchiveError(a.get(), "open archive " + std::string(source_file_path)));
  }
  std::string target(target_dir_path);
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  // Trailing slashes are cut from the target, though "/" alone stays.
  auto root = Unpacker(a.get(), target).Run(in->fd(), source_file_path);
  // The reader is closed before its file, since it reads through that file's descriptor.
  archive_read_close(a.get());
  auto closed = in->Close();
  // Run's error takes precedence over a failure to close the file.
  if (!root) return root;
  if (!closed) return kit::Fail(std::move(closed).error());
  return root;
}

}  // namespace velko::utils
