// The log file writer: appends whole lines to one file and rotates it by size.
//
// When a write would make the file exceed the maximum size, the file is
// renamed to <name>-<UTC time 2006-01-02T15-04-05.000><ext> beside it (never
// over an existing file: a taken name moves on to the next free
// millisecond, and stamps never go back: a writer's first backup comes
// after the newest one already in the folder), a fresh
// file is started, and rotated files beyond the backup count (oldest first)
// or older than the age limit are deleted. Missing folders are created 0750,
// new files 0640 (both subject to the umask); an existing file is appended to.
// The file is opened on the first write.
//
// Lines may also be queued (Append) and written later in one system call
// (Flush): a queued line is rotated, counted and written exactly as Write
// would have done at that point, and Write, Reopen and the destructor first
// write what is queued, so the file's order is the order of the calls.
//
// Thread-safe: writes are serialised, each is written whole. The writer is
// used by the logger (log.h); it is separate so that tests can give it a
// small size and their own clock.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"
#include "kit/common/text.h"

namespace kit::log {

class RotatingFile {
 public:
  using Clock = std::function<SystemTime()>;

  struct Options {
    std::string path;            // the live file
    std::int64_t max_bytes = 0;  // > 0
    int max_backups = 0;         // rotated files kept at most; 0 keeps all
    int max_age_days = 0;        // 0: no deletion by age
    Clock clock;                 // empty: the system clock
  };

  explicit RotatingFile(Options options);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes `data` as one piece. Fails (writing nothing) when `data` alone is
  // longer than the maximum size or the file cannot be opened or written.
  Result<void> Write(std::string_view data);

  // Queues `data` to be written as one piece by the next Flush or Write.
  // Fails at once, queueing nothing, when `data` alone is longer than the
  // maximum size. `was_empty` tells whether nothing was queued before;
  // `queued` receives the bytes now queued.
  Result<void> Append(std::string_view data, bool& was_empty, std::size_t& queued);

  // Writes what is queued; the first failure is returned (the pieces it
  // concerns are lost, the others are written).
  Result<void> Flush();

  // Closes the file after writing what is queued; the next write opens the
  // path again (a file moved or removed meanwhile is then started afresh).
  void Reopen();

  const std::string& path() const { return options_.path; }

  // The rotated name for `path` at time `t`.
  static std::string BackupName(std::string_view path, SystemTime t);

 private:
  SystemTime Now() const;
  Result<void> OpenExistingOrNew(std::size_t write_len);
  Result<void> Open();
  Result<void> Rotate();
  void Prune();
  // Writes one piece; the caller holds mu_.
  Result<void> WriteLocked(std::string_view data);
  Result<void> FlushLocked();

  const Options options_;
  std::mutex mu_;  // the file; taken before queue_mu_
  int fd_ = -1;
  std::int64_t size_ = 0;
  // The stamp of the last backup made, seeded at the first rotation from the
  // newest backup in the folder (mu_).
  std::optional<SystemTime> last_backup_;
  bool backups_seeded_ = false;  // (mu_)

  // A mutex that spins a moment before it sleeps. The queue is held for the
  // copy of one line, so with many threads logging a waiter nearly always
  // gets it while spinning, instead of a sleep and a wake-up (two system
  // calls) for each contended line.
  class ShortMutex {
   public:
    ShortMutex() = default;
    ShortMutex(const ShortMutex&) = delete;
    ShortMutex& operator=(const ShortMutex&) = delete;
    ~ShortMutex() { pthread_mutex_destroy(&m_); }
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }

   private:
    pthread_mutex_t m_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
  };
  ShortMutex queue_mu_;  // the queue only: held for a copy, never for I/O
  std::string queued_;
  std::vector<std::uint32_t> queued_lens_;
  std::string writing_;  // the queue being written; its storage is reused (mu_)
  std::vector<std::uint32_t> writing_lens_;
};

// FilePath, the instance folder and Filename joined with "/" and cleaned
// lexically: empty parts are left out, doubled and trailing separators and
// "." parts removed, ".." parts resolved.
std::string JoinLogPath(std::string_view file_path, std::string_view instance_id,
                        std::string_view filename);

// Creates `dir` and its missing parents with `mode`.
Result<void> MakeDirs(const std::string& dir, unsigned mode);

}  // namespace kit::log
