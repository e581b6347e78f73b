// The sidecar link: everything between this process and its local trusk
// sidecar, which speaks the mesh protocol on the process's behalf over
// loopback HTTP/1.1.
//
//   - The callback server: the sidecar POSTs every incoming message as a
//     frame to "/v1/newmsg" and takes the reply frame from the response; GET
//     "/v1/client/status" reports the client status as JSON.
//   - The start of the link (RegisterCallbackExecutor): the executor's Init,
//     the callback server, the optional status machine and the start-up
//     hooks.
//   - The calls to the sidecar: SyncCall, ReplySemiSyncCall and Publish, on
//     one shared HTTP client, with their failures mapped to coded errors.
//
// The registered executor, the sidecar address, the hook registry, the HTTP
// client and the callback server are process-wide and live until the process
// ends; only the test support below puts them back.
//
// Thread-safety: SetKitVersion, SetTruskServerAddr and RegisterCallbackExecutor
// run on the starting thread before messages flow; everything else may be
// called from any thread. Calls to the sidecar never throw.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/common/error.h"
#include "kit/common/message.h"
#include "kit/net/http_client.h"
#include "kit/common/result.h"
#include "kit/trusk/callback/executor.h"
#include "kit/trusk/callback/hooks.h"
#include "kit/trusk/callback/options.h"
#include "kit/trusk/callback/status.h"

namespace kit::trusk::callback {

// The sidecar's endpoints.
inline constexpr std::string_view kSyncCallPath = "/v1/send-request-reply-msg";
inline constexpr std::string_view kReplySemiSyncCallPath = "/v1/reply-semi-sync-call";
inline constexpr std::string_view kPublishPath = "/v1/send-topic-msg";
// The callback server's endpoints.
inline constexpr std::string_view kNewMsgPath = "/v1/newmsg";
inline constexpr std::string_view kClientStatusPath = "/v1/client/status";
// The callback port used when none is given.
inline constexpr std::int64_t kDefaultCallbackPort = 18082;

// The framework's version text; kept, not used by the link.
void SetKitVersion(std::string version);
std::string KitVersion();

// A non-empty address ("http://127.0.0.1:18080") becomes the base of every
// call to the sidecar; an empty one changes nothing.
void SetTruskServerAddr(std::string_view address);
std::string TruskServerAddr();

// Starts the link: client identity and status, executor Init, sidecar
// address, the callback server on a thread of its own (not waited for), then
// the status machine or the start-up hooks, and the statuses STARTED.
//
// A failure is fatal for the program: the returned error carries the text
// ("init callback executor failed, error=...", "start client side FSM
// failed, error=...", "run hook handle function failed, error=...") and the
// program's top level ends the process on it. In legacy mode an Init error is
// ignored. When the callback server cannot listen, its thread ends the
// process with exit status 1.
kit::Result<void> RegisterCallbackExecutor(std::shared_ptr<Executor> executor);
// The executor registered by RegisterCallbackExecutor; null before.
std::shared_ptr<Executor> RegisteredExecutor();

// Runs the callback server on host:port (port 0: kDefaultCallbackPort) and
// blocks while it serves. A failure to listen is logged and returned.
kit::Result<void> StartCallbackServer(std::int64_t port, std::string_view host = "127.0.0.1");

// The one HTTP client of the calls to the sidecar and of the remote-call
// client's plain HTTP calls: made on first use, exactly once also under
// concurrent first calls (logging "Create http client with read
// timeout(milliseconds)=[80000], ..."), with at most 16384 connections per
// host and read and write time-outs of 80 s; kept until the process ends.
// Its users are handed this client; none makes one of its own.
kit::net::HttpClient& SharedHttpClient();

// Coded error SY99999999 "Null pointer error": a call without a message.
const kit::Error& ErrNullPointer();

// The coded error of a failed HTTP exchange with `url`: SY99999998 time-out,
// SY99999997 closed before the reply, SY99999996 aborted, SY99999995 refused,
// SY99999994 reset, SY99999999 anything else.
kit::Error TransportFailureToError(const kit::net::TransportFailure& failure,
                                   const std::string& url);

// Request and reply through the sidecar. Sets the request's "_TO1" property
// to the time-out in milliseconds; the reply comes without "_TO1", "_TO2"
// and "_TO3". A time-out of 0 sets no deadline; a negative one fails at once
// as a time-out. Every failure is a coded error.
kit::Result<kit::MessagePtr> SyncCall(const kit::MessagePtr& msg, std::chrono::nanoseconds timeout);
// Hands the reply to a semi-synchronous call to the sidecar (30 s).
kit::Result<void> ReplySemiSyncCall(const kit::MessagePtr& msg);
// Publishes the message on its topic (30 s).
kit::Result<void> Publish(const kit::MessagePtr& msg);

// ---- Test support ----------------------------------------------------------

// Stops the callback servers and the status poller, forgets the executor,
// the hooks, the statuses and the sidecar address, and makes later callback
// servers listen on an ephemeral port (see WaitCallbackServerPort).
void ResetLinkForTest();
// On: callback servers bind an ephemeral port whatever port they are given.
void UseEphemeralCallbackPortForTest(bool on);
// The port of the callback server that listens, waiting up to `timeout` for
// one to start; 0 when none listens by then.
std::uint16_t WaitCallbackServerPort(std::chrono::milliseconds timeout);

}  // namespace kit::trusk::callback
