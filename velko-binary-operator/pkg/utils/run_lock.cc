/*
 * Implements the run lock with open-file-description locks over a whole file. Lock checks the
 * folder with OwnFolder, opens and locks the file, then writes this process's ID into it. TryTake
 * and the blocking Take call Lock, and the polling Take loops over TryTake. IsHeld only queries
 * the lock, and Holder only reads the file's text. Release empties the file and closes the
 * descriptor, which ends the lock unless a child shares the description.
 */
#include "velko-binary-operator/pkg/utils/run_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "kit/common/error.h"
#include "velko-binary-operator/pkg/utils/files.h"

namespace velko::utils {

namespace {

// The whole file, as one write lock.
struct flock WholeFile() {
  // A length of 0 from offset 0 covers the file to its end, however far it grows, so the lock and
  // the query in IsHeld always name the same range.
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 0;
  return l;
}

// Makes the lock's folder (0700) when missing; refuses one that is not a
// folder of this process's user, closed to everyone else.
kit::Result<void> OwnFolder(const std::string& folder) {
  // The parent chain is made first. The last folder is made here with mode 0700, and an existing
  // one is accepted only if it passes the checks below.
  const std::string up = std::filesystem::path(folder).parent_path().string();
  if (!up.empty()) KIT_TRY(MkdirAll(up, false));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return kit::Fail(PathError("mkdir", folder, errno));
  }
  struct stat st {};
  // lstat does not follow a link, so a link to a folder reads as a link and fails the S_ISDIR
  // check.
  if (::lstat(folder.c_str(), &st) != 0) return kit::Fail(PathError("stat", folder, errno));
  // Any bit in 077 refuses the folder; for example, mode 01777 & 077 gives 077.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return kit::Fail(kit::PlainErrorf(
        "the lock folder %s must be a folder of user %d with mode 0700 (found user %d, mode %04o%s)",
        folder, ::geteuid(), st.st_uid, st.st_mode & 07777,
        S_ISDIR(st.st_mode) ? "" : ", not a folder"));
  }
  return {};
}

}  // namespace

kit::Result<std::optional<RunLock>> RunLock::TryTake(std::string_view path) {
  return Lock(path, false);
}

kit::Result<RunLock> RunLock::Take(std::string_view path) {
  auto lock = Lock(path, true);
  if (!lock) return kit::Fail(std::move(lock).error());
  return std::move(**lock);
}

kit::Result<RunLock> RunLock::Take(std::string_view path, std::chrono::milliseconds every,
                                   const Waiting& waiting, const Sleeper& sleep) {
  // waited counts only the kWaitPoll steps slept, not clock time. The first try comes before any
  // sleep, so a free lock is taken at once.
  std::chrono::milliseconds waited{0};
  std::chrono::milliseconds next_note = every;
  for (;;) {
    auto lock = TryTake(path);
    if (!lock) return kit::Fail(std::move(lock).error());
    if (*lock) return std::move(**lock);
    // With every at 60000 ms and kWaitPoll at 250 ms, the first note comes after 240 sleeps, when
    // waited reaches 60000; next_note then becomes 120000.
    if (waited >= next_note) {
      waiting(Holder(path), waited);
      next_note += every;
    }
    if (sleep) {
      sleep(kWaitPoll);
    } else {
      std::this_thread::sleep_for(kWaitPoll);
    }
    waited += kWaitPoll;
  }
}

kit::Result<std::optional<RunLock>> RunLock::Lock(std::string_view path, bool wait) {
  const std::string p(path);
  const std::string folder = std::filesystem::path(p).parent_path().string();
  // A path with no folder part locks in the current folder, which must pass the same checks.
  KIT_TRY(OwnFolder(folder.empty() ? "." : folder));
  // Close-on-exec: only the processes that the holder hands the lock to
  // keep it (never the server it starts). No link is followed.
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kit::Fail(PathError("open", p, errno));
  struct stat st {};
  // fstat checks the file actually opened, so a folder or device under that name is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kit::Fail(kit::PlainErrorf("the lock file %s is not a regular file", p));
  }
  struct flock l = WholeFile();
  int rc;
  // The loop retries only when a signal interrupts the call. Without waiting, a held lock fails at
  // once.
  while ((rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    // Both codes mean another open description holds the lock, which gives the normal empty result
    // rather than an error.
    if (err == EAGAIN || err == EACCES) return std::optional<RunLock>();
    return kit::Fail(PathError("lock", p, err));
  }
  // The object is made before the writes, so a failed write closes the descriptor through the
  // destructor and releases the lock.
  RunLock lock(fd);
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first drops a longer ID left behind: "99\n" written over "12345\n" would otherwise
  // read "99\n45\n".
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return kit::Fail(PathError("write", p, errno));
  }
  return std::optional<RunLock>(std::move(lock));
}

kit::Result<bool> RunLock::IsHeld(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file means no one has taken the lock at this path, and nothing is created here.
    if (errno == ENOENT) return false;
    return kit::Fail(PathError("open", p, errno));
  }
  struct flock l = WholeFile();
  // F_OFD_GETLK asks whether a write lock could be placed, without placing one. A lock held
  // through another descriptor of this same process also conflicts, because OFD locks belong to
  // descriptions.
  const int rc = ::fcntl(fd, F_OFD_GETLK, &l);
  // errno is saved before close can change it.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return kit::Fail(PathError("lock", p, err));
  return l.l_type != F_UNLCK;
}

std::string RunLock::Holder(std::string_view path) {
  // Any read failure, such as a missing file, gives "" just as an empty file does.
  auto text = ReadWholeFile(path);
  if (!text) return "";
  std::string pid = *text;
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid;
}

// The moved-from object gets -1, so its destructor releases nothing.
RunLock::RunLock(RunLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    // Any lock this object held is released before it takes over the other's descriptor.
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

RunLock::~RunLock() { Release(); }

void RunLock::Release() {
  if (fd_ < 0) return;
  // No process ID stays behind a released lock. A child that still holds
  // it keeps the lock; the file then names no process.
  [[maybe_unused]] int rc = ::ftruncate(fd_, 0);
  ::close(fd_);  // ends the lock
  fd_ = -1;
}

}  // namespace velko::utils
