// Write faults that stop root too, whom file permissions do not: tests run
// as root, so a read-only folder would not make a write fail.
//
// FileSizeLimit: while it lives, no write of this process takes any file
// beyond `bytes`; such a write fails with EFBIG, as a write on a full disk
// fails (the SIGXFSZ it raises is ignored meanwhile). Files already longer
// are only read, never cut. Process-wide: every thread's writes are limited,
// the logger's too, so keep `bytes` above what the test logs.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>

namespace kit::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action_);
    rlimit limit = old_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // False when the limit could not be set.
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  struct sigaction old_action_ {};
  bool ok_ = false;
};

}  // namespace kit::testing
