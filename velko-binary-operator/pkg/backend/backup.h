// Command-line modes that work on the local MySQL server without the
// operator service. FullBackup: one full backup with the hot-backup tool
// into a folder the caller names, the tool's progress shown on standard
// output; nothing is packed, encrypted by the operator or uploaded.
//
// Threads: the calling (main) thread only.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace velko::backend {

// Pauses before the tool starts (3 s in the program).
using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// The password and the key reach the tool only through private files;
// the tool is the one utils::HotBackupToolFromEnv names. True when the tool
// reported "completed OK" (and "full backup success" was printed); a false
// result ends the program with a failure status.
bool FullBackup(const std::string& username, const std::string& password,
                const std::string& encrypt_key, const std::string& target_dir, bool compress,
                bool encrypt, const Sleeper& sleep = {});

}  // namespace velko::backend
