// Running outside tools: every command goes through "/bin/bash -c", and every
// value placed into a command is quoted as one shell word first. A command
// gets standard input, output and error and no other descriptor of this
// process, but for the lock of the operation it serves when the caller hands
// that on (as descriptor 3): a lock held through an open file description
// then lasts until the command and everything it started have ended, even
// when this process is gone.
//
// Thread-safe: no shared state.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kit/common/result.h"

namespace velko::utils {

// `s` as one single-quoted shell word whose characters the shell leaves
// alone: it's -> 'it'\''s'.
std::string ShellQuote(std::string_view s);

// The descriptors a child gets: standard input, output and error (-1:
// /dev/null), and `lock`, a descriptor of this process handed on as the
// child's descriptor 3 (-1: none). Nothing else of this process reaches it.
struct ChildFds {
  int in = -1;
  int out = -1;
  int err = STDERR_FILENO;
  int lock = -1;
};

// Starts "/bin/bash -c command" with `fds` and the environment of `env` (see
// RunBash); the child's process ID. The caller waits for it (WaitChild).
kit::Result<pid_t> SpawnBash(std::string_view command, const ChildFds& fds,
                             const std::map<std::string, std::optional<std::string>>& env = {});
// Waits for the child `pid`; its wait status.
kit::Result<int> WaitChild(pid_t pid);
// A wait status as a result: exit status 0 is success, another exit status
// is "exit status N", a signal "signal: N".
kit::Result<void> ExitResult(int status);

// Runs `command` with "/bin/bash -c" and returns its standard output; its
// standard error is dropped. The child's environment is this process's with
// each `env` entry set (a value) or removed (nullopt). A command that cannot
// start, that exits with another status than 0 ("exit status N") or that a
// signal ends ("signal: N") is an error.
// `lock` is handed on as in ChildFds.
kit::Result<std::string> RunBash(std::string_view command,
                                 const std::map<std::string, std::optional<std::string>>& env = {},
                                 int lock = -1);

// Runs `command` with "/bin/bash -c", its standard output dropped, and hands
// each line of its standard error (without the line feed) to `on_line` until
// `on_line` returns false or the stream ends; the rest of the stream is then
// read and dropped, and the child is waited for. The result is true when
// `on_line` ended the reading; the exit status is not looked at. A command
// that cannot start is an error.
// `lock` is handed on as in ChildFds.
kit::Result<bool> ScanBashStderr(std::string_view command,
                                 const std::function<bool(std::string_view line)>& on_line,
                                 int lock = -1);

// Runs `command` with "/bin/bash -c", its standard output written to `out`
// (-1: dropped), hands every line of its standard error (without the line
// feed) to `on_line`, and waits for it: its wait status (see ExitResult).
// A command that cannot start is an error.
// `lock` is handed on as in ChildFds.
kit::Result<int> RunBashReadingStderr(std::string_view command, int out,
                                      const std::function<void(std::string_view line)>& on_line,
                                      int lock = -1);

}  // namespace velko::utils
