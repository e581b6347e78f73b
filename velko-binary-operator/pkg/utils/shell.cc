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

kit::Result<std::string> RunBash(std::string_view command,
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

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return kit::Fail(kit::PlainErrorf("pipe: %s", std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, bash, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return kit::Fail(kit::PlainErrorf("fork/exec /bin/bash: %s", std::strerror(rc)));
  }

  std::string output;
  char buf[4096];
  while (true) {
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got > 0) {
      output.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kit::Fail(kit::PlainErrorf("wait: %s", std::strerror(errno)));
  }
  if (WIFSIGNALED(status)) return kit::Fail(kit::PlainErrorf("signal: %d", WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0) {
    return kit::Fail(kit::PlainErrorf("exit status %d", WEXITSTATUS(status)));
  }
  return output;
}

}  // namespace velko::utils
