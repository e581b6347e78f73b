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

struct Child {
  pid_t pid = -1;
  int fd = -1;  // read end of the piped stream
};

// Starts "/bin/bash -c command" with `piped` (standard output or error) on a
// pipe, the other output on /dev/null and standard input from /dev/null. The
// child gets no other descriptor of ours: a tool that outlives this process
// must not keep its listeners, and no child may reach its MySQL sessions.
kit::Result<Child> SpawnBash(std::string_view command,
                             const std::map<std::string, std::optional<std::string>>& env,
                             int piped) {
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

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return kit::Fail(kit::PlainErrorf("pipe: %s", std::strerror(errno)));
  }
  const int other = piped == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], piped);
  posix_spawn_file_actions_addopen(&actions, other, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, bash, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return kit::Fail(kit::PlainErrorf("fork/exec /bin/bash: %s", std::strerror(rc)));
  }
  return Child{pid, out[0]};
}

// Up to sizeof buf bytes; 0 at the end of the stream or on a read error.
std::size_t ReadSome(int fd, char* buf, std::size_t n) {
  while (true) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return 0;
  }
}

kit::Result<int> WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kit::Fail(kit::PlainErrorf("wait: %s", std::strerror(errno)));
  }
  return status;
}

}  // namespace

kit::Result<std::string> RunBash(std::string_view command,
                                 const std::map<std::string, std::optional<std::string>>& env) {
  auto child = SpawnBash(command, env, STDOUT_FILENO);
  if (!child) return kit::Fail(std::move(child).error());
  std::string output;
  char buf[4096];
  while (const std::size_t got = ReadSome(child->fd, buf, sizeof buf)) output.append(buf, got);
  ::close(child->fd);
  auto status = WaitChild(child->pid);
  if (!status) return kit::Fail(std::move(status).error());
  if (WIFSIGNALED(*status)) return kit::Fail(kit::PlainErrorf("signal: %d", WTERMSIG(*status)));
  if (WEXITSTATUS(*status) != 0) {
    return kit::Fail(kit::PlainErrorf("exit status %d", WEXITSTATUS(*status)));
  }
  return output;
}

kit::Result<bool> ScanBashStderr(std::string_view command,
                                 const std::function<bool(std::string_view line)>& on_line) {
  auto child = SpawnBash(command, {}, STDERR_FILENO);
  if (!child) return kit::Fail(std::move(child).error());
  bool stopped = false;
  std::string pending;
  char buf[4096];
  while (const std::size_t got = ReadSome(child->fd, buf, sizeof buf)) {
    if (stopped) continue;  // drained so that the tool never blocks on a full pipe
    pending.append(buf, got);
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      if (!on_line(std::string_view(pending).substr(start, nl - start))) {
        stopped = true;
        break;
      }
      start = nl + 1;
    }
    pending.erase(0, stopped ? pending.size() : start);
  }
  // A last line without a line feed still counts.
  if (!stopped && !pending.empty()) stopped = !on_line(pending);
  ::close(child->fd);
  auto status = WaitChild(child->pid);
  if (!status) return kit::Fail(std::move(status).error());
  return stopped;
}

}  // namespace velko::utils
