// ProcessWatch: while it lives, a thread reads the command lines of this
// process's descendants (children, their children, ...) from /proc and
// records every one that holds one of the given texts. Other processes of
// the machine are never looked at, so suites run side by side do not see
// each other's command lines.
//
// A descendant is found through the parent links of /proc/<pid>/stat; one
// whose parent has already ended (and that was handed to another parent) is
// no longer counted.
//
// Thread-safety: the accessors may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kit::testing {

class ProcessWatch {
 public:
  // `secrets`: the texts no command line may hold (empty ones are ignored);
  // `marker`: a text whose command lines are counted by Seen().
  explicit ProcessWatch(std::vector<std::string> secrets, std::string marker = "");
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // Ends the watching; the results stay readable.
  void Stop();

  // The command lines (NULs as blanks) that held a secret.
  std::vector<std::string> Leaks() const;
  // Completed scans of the descendants.
  std::size_t Scans() const;
  // How often a command line holding the marker was read.
  std::size_t Seen() const;
  // Waits until Seen() is at least `n`, at most `limit`; false on time-out.
  bool WaitSeen(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  void Scan();

  const std::vector<std::string> secrets_;
  const std::string marker_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> leaks_;
  std::size_t scans_ = 0;
  std::size_t seen_ = 0;
  std::thread thread_;
};

}  // namespace kit::testing
