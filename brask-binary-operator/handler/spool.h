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
// broker's command line once it ended. The lines before the first prompt are
// the command line's banner. After it, every line must hold only prompts,
// one or more (a prompt ends no line of its own, so the answers of commands
// without text can share one; the command line may echo the command it read
// after a prompt, and may colour a prompt with terminal escape sequences,
// which are left out; a command that fails answers with its own error text
// before the next prompt). The command line prints a prompt before the first
// typed command and one after each, so a command line that ended part-way
// shows fewer than the typed commands (every command of `script` after the
// first) plus one. The spool command is typed into the message-spool
// configuration and answered there, so the last two prompts must both stand
// in it. Success gives the last prompt line, the answer to the spool
// command; a failure names the command line's error text, or says that it
// ended before the spool size was set.
kit::Result<std::string> SpoolScriptResult(const std::vector<std::string>& output,
                                           const Script& script);

// Runs `script` in the broker's command line inside `container`, reads its
// whole output within `deadline` and judges it as above (every command after
// the first is typed). An empty container name is refused before the engine
// is asked anything: the engine's name filter would match every container.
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
