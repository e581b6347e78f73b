// Child processes for end-to-end tests: programs under test and their peers
// run as real processes, their standard output read line by line.
//
// Not thread-safe: a ChildProcess belongs to the test thread that made it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kit::testing {

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes `content` as the whole file at `path`, making missing parent
// folders first; false when it cannot.
bool WriteFile(const std::string& path, std::string_view content);

// A long-running child whose standard output is a pipe read by the test and
// whose standard error goes to a file. Its output is read all the time on a
// thread of its own, so a child that writes much never blocks on a full
// pipe. Stopped with SIGTERM when destroyed.
class ChildProcess {
 public:
  // `env` entries are added to (or replace those of) this process's
  // environment; an entry with an empty value removes the variable.
  ChildProcess(std::vector<std::string> args, std::string err_file,
               std::map<std::string, std::string> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The text after `marker` on the first output line that holds it, or
  // empty when none comes within `timeout`. Lines read before it are kept
  // in Output().
  std::string WaitLine(const std::string& marker, std::chrono::milliseconds timeout);
  // Everything read from standard output so far.
  std::string Output() const;

  // Sends `signal` and waits for the end: the exit status, 128 + the
  // signal's number when a signal ended it, -1 when it was not running.
  int Stop(int signal = 15);
  // Waits for the child to end by itself, at most `timeout`; -2 when it is
  // still running then.
  int Wait(std::chrono::milliseconds timeout);

 private:
  int Reap(int status);
  pid_t pid_ = -1;
  int out_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string seen_;         // all output so far
  std::size_t scanned_ = 0;  // output before this offset was searched by WaitLine
  bool eof_ = false;
  std::thread reader_;
};

struct RunOutcome {
  int status = -1;  // exit status; 128 + signal when a signal ended it
  std::string out;
  std::string err;
};

// Runs a command to its end; its output and error pass through files of
// `dir`. `env` as for ChildProcess.
RunOutcome RunToEnd(const std::vector<std::string>& args, const std::string& dir,
                    const std::map<std::string, std::string>& env = {});

// A free TCP port on 127.0.0.1 (bound and released: a later bind may race
// with other processes, which tests accept).
int FreePort();

// Waits until something accepts TCP connections on 127.0.0.1:`port` (a
// program whose listener starts on a thread of its own after it reported
// its start), trying every few milliseconds; false when nothing did within
// `timeout`.
bool WaitAccepting(int port, std::chrono::milliseconds timeout);

// The path the shell finds for `program` on PATH; empty when none.
std::string Which(const std::string& program);

}  // namespace kit::testing

namespace kit::testing {

// The stop signals (SIGINT, SIGTERM) of a stand-in program: blocked on the
// calling thread when made (make it before any thread starts, so every thread
// inherits the mask), taken by Wait.
class StopSignals {
 public:
  StopSignals();
  // Blocks until a stop signal arrives; returns its number.
  int Wait();

 private:
  sigset_t set_;
};

}  // namespace kit::testing
