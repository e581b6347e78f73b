// The command line of the broker operator: the root command with the
// persistent --config flag, and the sub-commands run, debug and version.
//
// Execute parses the arguments, runs the start hook (InitConfigHook) before
// the action of every sub-command and returns the process's exit status; the
// run command does not return once the operator has started. Output goes to
// the process's standard output and error.
//
// Threads: the main thread only.
#pragma once

#include <string>

namespace brask::cmd {

// The root command's name, as shown in help and error texts.
inline constexpr const char* kCommandName = "brask-binary-operator";

// Runs the command line; returns the exit status.
int Execute(int argc, char** argv);

// The start hook: points the configuration store at `config_file`, or, when
// it is empty, at ".brask-binary-operator" in the home folder; switches the
// environment override on and reads the file when there is one ("Using
// config file: <path>" on standard error). Returns false (after "Error:
// <err>" on standard error) when the home folder cannot be found.
bool InitConfigHook(const std::string& config_file);

// The actions; each returns the exit status.
int RunCommand(const std::string& conf_folder);
int DebugCommand();
int VersionCommand();

// The version banner (a framed drawing of a terminal screen).
std::string VersionBanner();

// Flushes the standard streams and ends the process at once: threads that
// still serve are not joined and nothing is torn down.
[[noreturn]] void Exit(int status);

}  // namespace brask::cmd
