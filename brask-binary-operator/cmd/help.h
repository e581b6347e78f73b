// Help texts and command-line error output of the command line (root.cc
// parses the line with CLI11; this is the text it prints). Internal to the
// cmd module.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brask::cmd::cli {

inline constexpr const char* kRootLong =
    "brask-binary-operator manages one event broker for the platform.\n"
    "\n"
    "It serves the platform's broker management requests (queues, topics,\n"
    "message VPNs, client usernames, DMR clusters, VPN bridges) through the\n"
    "local sidecar and carries them out on the broker it sits beside.";
inline constexpr const char* kConfigHelp =
    "config file (default is $HOME/.brask-binary-operator.yaml)";

struct FlagDoc {
  std::string shorthand;  // one letter or empty
  std::string name;
  std::string type;  // "string", or empty for a switch
  std::string usage;
  std::string default_text;  // shown when not empty
};

struct CommandDoc {
  std::string name;
  std::string short_help;
  std::string long_help;
  bool runnable = true;
  std::vector<FlagDoc> local;      // the help flag is added when printing
  std::vector<FlagDoc> inherited;  // from the root
  std::vector<const CommandDoc*> subcommands;
};

void Out(const std::string& s);
void Err(const std::string& s);

// The command's path as help and error texts show it.
std::string Path(const CommandDoc& c, bool root);
// The help text of a command (`root`: the root command).
std::string HelpText(const CommandDoc& c, bool root);

// "Error: <err>", the usage hint with the failing command's path, and the
// error once more; returns the exit status 1.
int CommandLineError(const std::string& path, const std::string& error);

// An argument the parser did not take that looks like a flag, as a
// command-line error.
std::optional<std::string> UnknownFlagError(const std::string& a);

}  // namespace brask::cmd::cli
