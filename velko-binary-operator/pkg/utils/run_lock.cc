#include "velko-binary-operator/pkg/utils/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "velko-binary-operator/pkg/utils/files.h"

namespace velko::utils {

kit::Result<std::optional<RunLock>> RunLock::TryTake(std::string_view path) {
  const std::string p(path);
  const std::string folder = std::filesystem::path(p).parent_path().string();
  if (!folder.empty()) KIT_TRY(MkdirAll(folder, false));
  // Close-on-exec: the tools and the server that a holder starts must not
  // keep the lock once the holder is gone.
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return kit::Fail(PathError("open", p, errno));
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<RunLock>();
    return kit::Fail(PathError("flock", p, err));
  }
  RunLock lock(fd);
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return kit::Fail(PathError("write", p, errno));
  }
  return std::optional<RunLock>(std::move(lock));
}

std::string RunLock::Holder(std::string_view path) {
  auto text = ReadWholeFile(path);
  if (!text) return "";
  std::string pid = *text;
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid;
}

RunLock::RunLock(RunLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

RunLock::~RunLock() { Release(); }

void RunLock::Release() {
  if (fd_ < 0) return;
  // No process ID stays behind a released lock.
  [[maybe_unused]] int rc = ::ftruncate(fd_, 0);
  ::close(fd_);  // ends the flock
  fd_ = -1;
}

}  // namespace velko::utils
