// The entry of velko-binary-operator: the command line, the choice of mode,
// and the operator run (configuration, logging, the event server, the
// member's way into its cluster, the schedules, then waiting for SIGINT or
// SIGTERM).
//
// Exit status: 0 for success, -h and -v; 1 for a failure: a start-up that
// fails (reported on standard output as one "[panic] ..." line), a failed
// -backup or -recovery, a client mode whose request fails, a secret file
// that is refused; 2 for a flag the parser rejects.
//
// Threads: the main thread only; the servers and schedules it starts run
// on threads of their own until the process ends.
#pragma once

#include <string>

namespace velko::cmd {

inline constexpr const char* kProgram = "velko-binary-operator";

// Runs the program; returns only the process's exit status.
int Execute(int argc, char** argv);

// The four -v lines.
std::string BuildDetails();

// Flushes the standard streams and ends the process at once.
[[noreturn]] void Exit(int status);

}  // namespace velko::cmd
