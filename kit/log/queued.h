// Queued writing of the log file, for processes that log on every request.
//
// While on, a line below error level is queued in memory and a background
// thread writes what is queued in one system call, within kFlushInterval of
// the first line queued (sooner when much is queued). An error line and
// every line above, Flush, a new Init and the end of the process through
// exit() write what is queued first, so the file's lines and their order are
// those of the calls. Lines still queued when the process is killed, or ends
// through _Exit without Flush, are lost. Off until turned on; turning it off
// writes what is queued. The standard output copy is never queued.
//
// Thread-safe: both calls may come from any thread at any time.
#pragma once

#include <chrono>

namespace kit::log {

inline constexpr auto kFlushInterval = std::chrono::milliseconds(50);

void SetQueuedWrites(bool on);

// Writes every queued line now; failures go to standard error.
void Flush();

}  // namespace kit::log
