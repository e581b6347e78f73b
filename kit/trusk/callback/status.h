// The link's two statuses and the optional status machine.
//
// The client status is this process's side of the sidecar link; the server
// status is what the process last learnt about its sidecar. Both start at
// STOP. Without the status machine the start of the link sets them directly;
// with it (Options::EnableClientSideStatusFSM), a poller reads the sidecar's
// "/v2/status" every interval, stores the sidecar's status and its frame
// protocol level, and the start waits for the sidecar before running the
// start-up hooks. The protocol level decides the frame form of every call to
// the sidecar: 2 or more the binary frame ("v" = "2"), below 2 its base64
// form ("v" = "1").
//
// Thread-safety: every function may be called from any thread. Each status
// has its own reader-writer lock (setters log and store under it held
// exclusively); the protocol levels are atomics.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "kit/common/record.h"
#include "kit/common/result.h"
#include "kit/contexts/context.h"

namespace kit::trusk::callback {

// Client status values.
inline constexpr int kClientStop = 0;
inline constexpr int kClientPreStop = 1;  // never set
inline constexpr int kClientStartingInit = 2;
inline constexpr int kClientStartingRunningHook = 3;
inline constexpr int kClientStarted = 4;

// Server status values.
inline constexpr int kServerStop = 0;
inline constexpr int kServerPreStop = 1;
inline constexpr int kServerStartingInit = 2;
inline constexpr int kServerStartingPreCanSend = 3;
inline constexpr int kServerStartingCanSend = 4;
inline constexpr int kServerStarted = 5;

// "STOP", "STARTING-INIT", ...; empty for a number outside the table.
std::string_view ClientStatusName(int status);
std::string_view ServerStatusName(int status);

// Store the status, logging ">>>CLIENT:Change client status from `a` to `b`"
// (or the SERVER line) when it changes.
void SetClientStatus(int status);
void SetServerStatus(int status);
int GetClientStatus();
int GetServerStatus();

// The client identity reported at "/v1/client/status"; set by the start of
// the link ("v1.0.0" and 2).
std::string ClientVersion();
void SetClientVersion(std::string version);
int ClientProtocolLevel();
void SetClientProtocolLevel(int level);

// The sidecar's frame protocol level from the last successful poll; 0 until
// then.
int ServerProtocolLevel();
void SetServerProtocolLevel(int level);

// The status report of either side: {"Status","Version","ProtocolLevel"}.
struct Response {
  int Status = 0;
  std::string Version;
  int ProtocolLevel = 0;
};
KIT_RECORD(Response, KIT_F(Status), KIT_F(Version), KIT_F(ProtocolLevel));

// No maximum wait for WaitingForServerStatus.
inline constexpr std::chrono::milliseconds kNoMaxWait{-1};

// Blocks until the server status is one of `statuses`, `shutdown` is done or
// more than `max_wait` (kNoMaxWait: no limit) has passed since the call,
// checking once every `interval`, the first check one interval after the
// call. Logs the start, each check and how the wait ended.
void WaitingForServerStatus(const kit::Context& shutdown, std::chrono::milliseconds interval,
                            std::chrono::milliseconds max_wait, std::span<const int> statuses);
inline void WaitingForServerStatus(const kit::Context& shutdown, std::chrono::milliseconds interval,
                                   std::chrono::milliseconds max_wait,
                                   std::initializer_list<int> statuses) {
  WaitingForServerStatus(shutdown, interval, max_wait,
                         std::span<const int>(statuses.begin(), statuses.size()));
}

// One poll of `<base_url>/v2/status` on a client of its own (15 s time-outs):
// stores the reported protocol level and returns the reported status.
// Failures are SY99999999 errors.
kit::Result<int> CurrentServerSideStatus(std::string_view base_url);

// The poll loop: every `interval_ms` (first poll one interval after the
// start) polls and stores the server status (STOP on a failed poll). Runs
// until `stop` is done; an unexpected fault is logged and ends polling.
void ClientSideStatusFSM(const kit::Context& stop, std::int64_t interval_ms,
                         std::string_view base_url);

// The start of the link under the status machine: starts the poll loop on a
// thread of its own, waits (checking every `wait_check_interval`) until the
// sidecar reports STARTING-CAN-SEND or STARTED, then sets the client status
// STARTING-RUNNING-HOOK, runs the start-up hooks and sets it STARTED. Returns
// the hooks' error; an interval of 0 or less is refused.
kit::Result<void> StartClientSideStatusFSM(
    std::int64_t interval_ms, std::string_view base_url,
    std::chrono::milliseconds wait_check_interval = std::chrono::seconds(1));

// Test support: stops the poll loop (and a start waiting for the sidecar),
// and puts every status, level and the client version back to zero.
void ResetStatusForTest();

}  // namespace kit::trusk::callback
