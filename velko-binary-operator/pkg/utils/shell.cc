#include "velko-binary-operator/pkg/utils/shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kit/common/error.h"

extern char** environ;

namespace velko::utils {

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

namespace {

// The descriptor number a handed-on lock takes in the child.
constexpr int kHandedLock = STDERR_FILENO + 1;

struct Actions {
  posix_spawn_file_actions_t a;
  Actions() { posix_spawn_file_actions_init(&a); }
  ~Actions() { posix_spawn_file_actions_destroy(&a); }
};

// Up to sizeof buf bytes; 0 at the end of the stream or on a read error.
std::size_t ReadSome(int fd, char* buf, std::size_t n) {
  while (true) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return 0;
  }
}

struct Child {
  pid_t pid = -1;
  int fd = -1;  // read end of the piped stream
};

// Starts the command with `piped` (standard output or error) on a pipe, its
// standard output on `out` when that is not the piped one (-1: /dev/null),
// standard error on /dev/null when not piped, and standard input from
// /dev/null.
kit::Result<Child> SpawnPiped(std::string_view command,
                              const std::map<std::string, std::optional<std::string>>& env,
                              int piped, int lock, int out_fd = -1) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return kit::Fail(kit::PlainErrorf("pipe: %s", std::strerror(errno)));
  }
  ChildFds fds;
  fds.out = piped == STDOUT_FILENO ? out[1] : out_fd;
  fds.err = piped == STDERR_FILENO ? out[1] : -1;
  fds.lock = lock;
  auto pid = SpawnBash(command, fds, env);
  ::close(out[1]);
  if (!pid) {
    ::close(out[0]);
    return kit::Fail(std::move(pid).error());
  }
  return Child{*pid, out[0]};
}

}  // namespace

// The child gets no other descriptor of ours: a tool that outlives this
// process must not keep its listeners, and no child may reach its MySQL
// sessions.
kit::Result<pid_t> SpawnBash(std::string_view command, const ChildFds& fds,
                             const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (!env.contains(name)) env_texts.emplace_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_texts.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& t : env_texts) envp.push_back(t.data());
  envp.push_back(nullptr);

  std::string cmd(command);
  char bash[] = "/bin/bash";
  char dash_c[] = "-c";
  char* argv[] = {bash, dash_c, cmd.data(), nullptr};

  // The lock goes through a copy above descriptor 3 (close-on-exec, as
  // every descriptor of ours), so that its move to 3 always clears
  // close-on-exec; the copy shares the lock's open file description.
  int handed = -1;
  if (fds.lock >= 0) {
    handed = ::fcntl(fds.lock, F_DUPFD_CLOEXEC, kHandedLock + 1);
    if (handed < 0) return kit::Fail(kit::PlainErrorf("dup: %s", std::strerror(errno)));
  }
  Actions actions;
  const int std_fds[3] = {fds.in, fds.out, fds.err};
  // The given descriptors first: one of them may have taken a standard
  // number that a /dev/null opened first would replace.
  for (int target = 0; target < 3; ++target) {
    // dup2 onto itself leaves the descriptor as it is: 0, 1 and 2 of ours
    // are inheritable.
    if (std_fds[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions.a, std_fds[target], target);
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (std_fds[target] < 0) {
      posix_spawn_file_actions_addopen(&actions.a, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (handed >= 0) posix_spawn_file_actions_adddup2(&actions.a, handed, kHandedLock);
  posix_spawn_file_actions_addclosefrom_np(&actions.a, handed >= 0 ? kHandedLock + 1 : kHandedLock);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, bash, &actions.a, nullptr, argv, envp.data());
  if (handed >= 0) ::close(handed);
  if (rc != 0) return kit::Fail(kit::PlainErrorf("fork/exec /bin/bash: %s", std::strerror(rc)));
  return pid;
}

kit::Result<int> WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kit::Fail(kit::PlainErrorf("wait: %s", std::strerror(errno)));
  }
  return status;
}

kit::Result<void> ExitResult(int status) {
  if (WIFSIGNALED(status)) return kit::Fail(kit::PlainErrorf("signal: %d", WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0) {
    return kit::Fail(kit::PlainErrorf("exit status %d", WEXITSTATUS(status)));
  }
  return {};
}

kit::Result<std::string> RunBash(std::string_view command,
                                 const std::map<std::string, std::optional<std::string>>& env,
                                 int lock) {
  auto child = SpawnPiped(command, env, STDOUT_FILENO, lock);
  if (!child) return kit::Fail(std::move(child).error());
  std::string output;
  char buf[4096];
  while (const std::size_t got = ReadSome(child->fd, buf, sizeof buf)) output.append(buf, got);
  ::close(child->fd);
  auto status = WaitChild(child->pid);
  if (!status) return kit::Fail(std::move(status).error());
  KIT_TRY(ExitResult(*status));
  return output;
}

kit::Result<int> RunBashReadingStderr(std::string_view command, int out,
                                      const std::function<void(std::string_view line)>& on_line,
                                      int lock) {
  auto child = SpawnPiped(command, {}, STDERR_FILENO, lock, out);
  if (!child) return kit::Fail(std::move(child).error());
  std::string pending;
  char buf[4096];
  while (const std::size_t got = ReadSome(child->fd, buf, sizeof buf)) {
    pending.append(buf, got);
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      on_line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  // A last line without a line feed still counts.
  if (!pending.empty()) on_line(pending);
  ::close(child->fd);
  return WaitChild(child->pid);
}

kit::Result<bool> ScanBashStderr(std::string_view command,
                                 const std::function<bool(std::string_view line)>& on_line,
                                 int lock) {
  // The lines after the one that ended the reading are still read, so that
  // the tool never blocks on a full pipe, and dropped.
  bool stopped = false;
  auto status = RunBashReadingStderr(
      command, -1,
      [&](std::string_view line) {
        if (!stopped) stopped = !on_line(line);
      },
      lock);
  if (!status) return kit::Fail(std::move(status).error());
  return stopped;
}

}  // namespace velko::utils
