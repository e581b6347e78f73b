// Running outside tools: every command goes through "/bin/bash -c", and every
// value placed into a command is quoted as one shell word first. A command
// gets standard input, output and error and no other descriptor of this
// process.
//
// Thread-safe: no shared state.
#pragma once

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

// Runs `command` with "/bin/bash -c" and returns its standard output; its
// standard error is dropped. The child's environment is this process's with
// each `env` entry set (a value) or removed (nullopt). A command that cannot
// start, that exits with another status than 0 ("exit status N") or that a
// signal ends ("signal: N") is an error.
kit::Result<std::string> RunBash(std::string_view command,
                                 const std::map<std::string, std::optional<std::string>>& env = {});

// Runs `command` with "/bin/bash -c", its standard output dropped, and hands
// each line of its standard error (without the line feed) to `on_line` until
// `on_line` returns false or the stream ends; the rest of the stream is then
// read and dropped, and the child is waited for. The result is true when
// `on_line` ended the reading; the exit status is not looked at. A command
// that cannot start is an error.
kit::Result<bool> ScanBashStderr(std::string_view command,
                                 const std::function<bool(std::string_view line)>& on_line);

}  // namespace velko::utils
