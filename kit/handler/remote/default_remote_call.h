// The default remote-call implementation that the executor hands every
// handler: calls addressed by a configured service key.
//
// A keyed call finds the key's entry in the downstream section (the key as
// given, then in lower case), merges the entry's CustomConfigurations over
// its own call settings and turns them into request options: mesh
// addressing (topic type, event ID, version, SU) or a plain HTTP call,
// retries, time-outs, logging and transaction-header flags and the
// circuit-breaker mark. A synchronous call without a configured time-out
// gets the rest of the request's time budget ("st" and "_TO3" of the
// context); a synchronous call to an event ID that this process routes is
// handed to the in-process executor; a synchronous call whose entry enables
// a circuit breaker runs through the breaker named by the lower-cased key,
// and ends at the earliest of the breaker's time-out, the end of the
// request's budget and its own maximum waiting time; its time-out ("_TO3")
// is the smallest of its own, the budget left and the breaker's.
// Every failure leaves as a coded error: the client's own, else one under
// "SY99999999".
//
// Ownership: one object per incoming message, owned by its handler object.
// The client, the executor, the downstream map and the breaker registry are
// shared and outlive it.
//
// Threads: the object has no state of its own beyond what it is given, and
// may be used from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/breaker/breaker.h"
#include "kit/client/mesh/mesh_client.h"
#include "kit/handler/config/sections.h"
#include "kit/handler/remote/call_inc.h"

namespace kit::trusk::callback {
class Executor;
}  // namespace kit::trusk::callback

namespace kit::handler::remote {

// True when this process has a route for the event ID.
using IsLocalCallCheckFunc = std::function<bool(std::string_view event_id)>;

// The merged call settings of one downstream entry; every field optional.
struct CommunicateConfigs {
  std::optional<std::int64_t> TimeoutMilliseconds;
  std::optional<std::int64_t> RetryWaitingMilliseconds;
  std::optional<std::int64_t> MaxWaitingTimeMilliseconds;
  std::optional<std::int64_t> MaxRetryTimes;
  std::optional<bool> DeleteTransactionPropagationInfo;
  std::optional<bool> EnableLogging;
  std::optional<std::string> ProtoType;
  std::optional<std::string> HttpAddress;
  std::optional<std::string> HttpMethod;
  std::optional<std::string> HttpContextType;
  std::optional<std::string> SpecifiedSU;

  bool operator==(const CommunicateConfigs&) const = default;
};

// The entry's own eleven fields, each replaced by its CustomConfigurations
// field when that one is set (whatever its value).
CommunicateConfigs GetCommunicateConfigs(const config::Downstream& entry);

// The entry for `service_key`: the key as given, else in lower case; null
// when neither (or no map).
const config::Downstream* GetDownstreamServiceConfig(const config::DownstreamMap* downstream,
                                                     std::string_view service_key);

// The codes of a client failure that a breaker counts as a time-out.
bool IsBreakerTimeoutCode(std::string_view code);

// A new default remote-call object. `breakers` null: the process-wide
// registry (kit::breaker::Default()).
CallIncPtr NewDefaultRemoteCall(client::mesh::ClientPtr client,
                                std::shared_ptr<trusk::callback::Executor> callback_executor,
                                IsLocalCallCheckFunc is_local_call_check,
                                config::DownstreamMapPtr downstream,
                                breaker::Registry* breakers = nullptr);

}  // namespace kit::handler::remote
