// The broker's message-spool size script: the commands typed into the
// broker's command-line interface inside its container to set the maximum
// spool usage. Used after a DMR cluster is created and by the `debug`
// command.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brask::handler {

// One command is a list of words whose last word is "\r"; a script is a list
// of commands. The first command starts the broker's command-line program
// (its path and option stand in one word); the others are typed into it.
using Command = std::vector<std::string>;
using Script = std::vector<Command>;

// The five commands that set "max-spool-usage" to `size` (decimal).
Script SpoolSizeScript(std::int64_t size);

// The default text form of a script: a bracketed list of bracketed word
// lists, words separated by blanks, e.g. "[[enable \r] [configure \r]]".
std::string ScriptText(const Script& script);

}  // namespace brask::handler
