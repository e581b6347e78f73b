// The broker's message-spool size script: the commands typed into the
// broker's command-line interface inside its container to set the maximum
// spool usage. Used after a DMR cluster is created and by the `debug`
// command.
//
// Thread-safe: RunSpoolScript keeps no state; the others are pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brask-binary-operator/docker/docker.h"
#include "kit/common/result.h"

namespace brask::handler {

// One command is a list of words whose last word is "\r"; a script is a list
// of commands. The first command starts the broker's command-line program
// (its path and option stand in one word); the others are typed into it.
using Command = std::vector<std::string>;
using Script = std::vector<Command>;

// The five commands that set "max-spool-usage" to `size` (decimal).
Script SpoolSizeScript(std::int64_t size);

// The outcome of the spool-size script, read from the whole output of the
// broker's command line once it ended: every line after the first prompt
// must be a prompt (a command that fails answers with its own error text
// before the next prompt), and the last prompt must stand in the
// message-spool configuration that the spool command is typed into. The
// lines before the first prompt are the command line's banner. Success
// gives the last prompt line, the answer to the spool command; a failure
// names the command line's error text, or says that it ended elsewhere.
kit::Result<std::string> SpoolScriptResult(const std::vector<std::string>& output);

// Runs `script` in the broker's command line inside `container`, reads its
// whole output within `deadline` and judges it as above.
kit::Result<std::string> RunSpoolScript(const docker::Client& engine, std::string_view container,
                                        const Script& script,
                                        std::chrono::steady_clock::time_point deadline);

// How long the command line may take to run the script when the caller sets
// no deadline of its own.
inline constexpr std::chrono::seconds kSpoolScriptTimeout{60};

// The default text form of a script: a bracketed list of bracketed word
// lists, words separated by blanks, e.g. "[[enable \r] [configure \r]]".
std::string ScriptText(const Script& script);

}  // namespace brask::handler
