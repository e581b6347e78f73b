/*
 * Spawns child processes for end-to-end tests with posix_spawn, their argv and environment built
 * by SpawnArgs. ChildProcess puts standard output on a pipe that a reader thread appends to seen_
 * under mu_, waking WaitLine and Reap through cv_; RunToEnd instead captures output in files and
 * waits for the end. FreePort and WaitAccepting probe loopback TCP, and StopSignals blocks SIGINT
 * and SIGTERM so that Wait can take them with sigwait.
 */
#include "testing/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

extern char** environ;

#if defined(__SANITIZE_THREAD__)
#define KIT_TESTING_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KIT_TESTING_THREAD_SANITIZER 1
#endif
#endif

namespace kit::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The programs under test end some ways at once with _exit, their threads
// still running: in the thread sanitizer build, each such end would be
// reported as leaked threads and turn the exit status into the
// sanitizer's. Children started here are told not to report those, unless
// the caller sets the sanitizer's options itself.
void AddSanitizerOptions(std::vector<std::string>& env,
                         const std::map<std::string, std::string>& extra) {
#ifdef KIT_TESTING_THREAD_SANITIZER
  constexpr std::string_view kName = "TSAN_OPTIONS=";
  constexpr std::string_view kNoLeaks = "report_thread_leaks=0";
  // A TSAN_OPTIONS the caller gives, even an empty one that removes the variable, is left as
  // given.
  if (extra.contains("TSAN_OPTIONS")) return;
  for (std::string& e : env) {
    if (!e.starts_with(kName)) continue;
    // "TSAN_OPTIONS=halt_on_error=1" becomes "TSAN_OPTIONS=halt_on_error=1:report_thread_leaks=0";
    // an empty value gets no colon.
    if (e.size() > kName.size()) e += ':';
    e += kNoLeaks;
    return;
  }
  env.push_back(std::string(kName) + std::string(kNoLeaks));
#else
  (void)env;
  (void)extra;
#endif
}

// argv and envp arrays that stay valid while the owner lives.
struct SpawnArgs {
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;

  // argv points into args and envp into env, so each pointer is taken only after its vector is
  // complete; both arrays end with the null entry posix_spawn needs.
  SpawnArgs(std::vector<std::string> a, const std::map<std::string, std::string>& extra)
      : args(std::move(a)) {
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      // The name runs to the first '='. Variables named in extra are dropped here, so the
      // override, or its removal when its value is empty, is the only entry left.
      std::string name = entry.substr(0, entry.find('='));
      if (!extra.contains(name)) env.push_back(entry);
    }
    for (const auto& [k, v] : extra) {
      if (!v.empty()) env.push_back(k + "=" + v);
    }
    AddSanitizerOptions(env, extra);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// Exit 3 gives 3, an end by SIGKILL (9) gives 137, and a status that is neither gives -1.
int StatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFile(const std::string& path, std::string_view content) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out.flush());
}

ChildProcess::ChildProcess(std::vector<std::string> args, std::string err_file,
                           std::map<std::string, std::string> env) {
  int fds[2];
  // Without a pipe nothing is spawned and no reader runs; started() stays false.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  SpawnArgs sa(std::move(args), env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output is a dup2 copy of the write end, which survives exec, unlike the
  // O_CLOEXEC originals.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (posix_spawn(&pid_, sa.argv[0], &fa, nullptr, sa.argv.data(), sa.envp.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  out_ = fds[0];
  reader_ = std::thread([this] {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      // Locked only after read returns, so a blocked read never holds mu_; a read error counts as
      // the end, like 0.
      std::lock_guard lock(mu_);
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      seen_.append(chunk, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  });
}

ChildProcess::~ChildProcess() {
  Stop();
  // Stop comes first: the child's end lets the reader's read return, so the join can finish; out_
  // is closed only after the join.
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

std::string ChildProcess::Output() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::string ChildProcess::WaitLine(const std::string& marker, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const auto until = Clock::now() + timeout;
  for (;;) {
    // Whole lines not searched yet.
    for (std::size_t nl; (nl = seen_.find('\n', scanned_)) != std::string::npos;) {
      // With seen_ "x\nport=5\npa" and marker "port=", "x" does not match, "5" is returned, and
      // scanned_ stops before "pa", a partial line searched once its newline arrives.
      std::string line = seen_.substr(scanned_, nl - scanned_);
      scanned_ = nl + 1;
      if (auto at = line.find(marker); at != std::string::npos) {
        return line.substr(at + marker.size());
      }
    }
    // At the end of output, a last line without a newline is never searched.
    if (eof_) return "";
    if (cv_.wait_until(lock, until) == std::cv_status::timeout) return "";
  }
}

int ChildProcess::Reap(int status) {
  pid_ = -1;
  // What the child wrote last may still be in the pipe: Output() after Stop
  // or Wait holds all of it. A grandchild that kept the pipe open bounds the
  // wait.
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(2), [this] { return eof_; });
  return StatusOf(status);
}

int ChildProcess::Stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  return Reap(status);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto until = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG gives 0 while the child runs, and the loop polls every 10 ms until the deadline. On
    // time-out pid_ is kept, so Stop can still end the child.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) return Reap(status);
    if (Clock::now() >= until) return -2;
    // Polling the child's state; there is no descriptor to wait on.
    ::usleep(10000);
  }
}

RunOutcome RunToEnd(const std::vector<std::string>& args, const std::string& dir,
                    const std::map<std::string, std::string>& env) {
  static std::atomic<int> seq{0};
  // The process ID too: other test processes may capture into the same
  // folder (/tmp, say) at the same time.
  const std::string stem =
      dir + "/run" + std::to_string(::getpid()) + "-" + std::to_string(++seq);
  const std::string out_file = stem + ".out";
  const std::string err_file = stem + ".err";
  SpawnArgs sa(args, env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Output goes to files, not a pipe, so a child that writes much never blocks while this thread
  // only waits.
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  RunOutcome r;
  // When spawning fails, status stays -1, and out and err are empty if no file was made.
  if (posix_spawn(&pid, sa.argv[0], &fa, nullptr, sa.argv.data(), sa.envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = StatusOf(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = ReadFile(out_file);
  r.err = ReadFile(err_file);
  ::unlink(out_file.c_str());
  ::unlink(err_file.c_str());
  return r;
}

// Port 0 lets the kernel pick a free port, read back by getsockname; the result is 0 when any step
// fails.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool WaitAccepting(int port, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (accepted) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kit::testing

namespace kit::testing {

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  // A blocked SIGINT or SIGTERM stays pending instead of ending the process, until Wait takes it
  // with sigwait.
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

int StopSignals::Wait() {
  int sig = 0;
  sigwait(&set_, &sig);
  return sig;
}

// "sh" becomes $0 and program $1. command -v prints nothing when no path is found, so the result
// is then empty.
std::string Which(const std::string& program) {
  // The name reaches the shell as an argument, never as part of its script.
  std::string path = RunToEnd({"/bin/sh", "-c", "command -v \"$1\"", "sh", program}, "/tmp").out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

}  // namespace kit::testing
