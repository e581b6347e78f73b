// A lock file that lets one run at a time do a piece of work on this host,
// across threads and processes (the service and the command line alike).
// The file is locked with an open-file-description lock, so a holder that
// dies releases it, and holds the holder's process ID while it is held. The
// file itself stays: removing it would let a newcomer lock a fresh file
// beside a holder of the old one.
//
// The lock file lives in a folder of the operator's own: the folder is made
// 0700 when missing, and a folder that another user owns or may write to
// (where anyone could make the file first and hold it) is refused. The file
// is opened without following a link.
//
// Thread-safety: a RunLock is owned by one thread; two takes of the same
// path, from any threads or processes, never both succeed. IsHeld only
// looks: it never takes the lock, so it cannot make a take fail.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/common/result.h"

namespace velko::utils {

class RunLock {
 public:
  // Takes the lock at `path` without waiting, making its folder when
  // missing. Empty when another run holds it; an error when the folder is
  // not the operator's own or the file cannot be made or locked.
  static kit::Result<std::optional<RunLock>> TryTake(std::string_view path);
  // The same, blocked until the holder lets go, for locks held briefly (an
  // edit of a file).
  static kit::Result<RunLock> Take(std::string_view path);
  // Waits for as long as another run holds it and says so:
  // the lock is tried again every kWaitPoll, and after each `every` of
  // waiting `waiting` gets the holder then (Holder) and the time waited so
  // far. `sleep` sleeps between the tries (the thread's sleep when empty);
  // the time waited is what it slept.
  using Sleeper = std::function<void(std::chrono::milliseconds)>;
  using Waiting = std::function<void(const std::string& holder, std::chrono::milliseconds waited)>;
  static constexpr std::chrono::milliseconds kWaitPoll{250};
  static kit::Result<RunLock> Take(std::string_view path, std::chrono::milliseconds every,
                                   const Waiting& waiting, const Sleeper& sleep = {});
  // Whether a run, of this process or another, holds the lock at `path`
  // (false when the file is not there).
  static kit::Result<bool> IsHeld(std::string_view path);
  // The process ID that the file at `path` names ("" when none).
  static std::string Holder(std::string_view path);

  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();  // releases the lock, unless a child still holds it

  // The locked descriptor (close-on-exec). Handed on to a child (ChildFds),
  // it keeps the lock held while that child, or anything it started, lives:
  // the lock is the open file description's, and it ends with the last
  // descriptor of it.
  int fd() const { return fd_; }

 private:
  explicit RunLock(int fd) : fd_(fd) {}
  static kit::Result<std::optional<RunLock>> Lock(std::string_view path, bool wait);
  void Release();
  int fd_ = -1;
};

}  // namespace velko::utils
