// How the broker operations turn a missing client or a failed SEMP v2 call
// into the error they return, and read a list page's cursor; shared by the
// operation files of this folder.
//
// Keeps no state; safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brask-binary-operator/solace/semp_client.h"
#include "kit/common/error.h"
#include "kit/common/result.h"
#include "kit/contexts/context.h"

namespace brask::handler {

struct Services;

// The local SEMP v2 client bound to the request of `ctx`. While there is none,
// logs "<op> occurred error: <cause>" at error level and returns the cause.
kit::Result<std::shared_ptr<solace::SEMPClient>> LocalSemp(const kit::Context& ctx,
                                                           const Services& services,
                                                           std::string_view op);

// The error of a failed SEMP v2 call. A refusal becomes the plain error
// "<request> failed[code=<code>],err=<description>"; any other failure is
// logged as "<op> occurred error: <failure>" at error level (no line when
// `op` is empty) and returned as it is.
kit::Error BrokerCallError(const kit::Context& ctx, const solace::SempFailure& failure,
                           std::string_view request, std::string_view op);

// How long a step that undoes what a failed request created may take, from
// the step's start: it gets this time of its own, since the failure it mends
// may be the request's budget running out.
inline constexpr std::chrono::seconds kCompensationTimeout{30};

// The deadline of a compensating step that starts now.
inline std::chrono::steady_clock::time_point CompensationDeadline() {
  return std::chrono::steady_clock::now() + kCompensationTimeout;
}

// Whether a failed call may have been carried out although no answer said
// so: it timed out, or its connection was closed or reset after sending.
inline bool OutcomeUnknown(const solace::SempFailure& failure) {
  return failure.outcome() == solace::SempFailure::Outcome::kUnknown;
}

// Whether the broker carried out a call whose answer (200) held no record.
inline bool DoneWithoutRecord(const solace::SempFailure& failure) {
  return failure.outcome() == solace::SempFailure::Outcome::kDone;
}

// The error of a failed creation of `object` (e.g. "msg vpn[v1]"). A call
// whose outcome is not known may have created the object, or met one that
// stood before the request: it is left as it is, and the error says that
// its outcome is not known (with the time-out code when it timed out); it is
// logged as "<op> occurred error: <error>". Any other failure is
// BrokerCallError's.
kit::Error CreationCallError(const kit::Context& ctx, const solace::SempFailure& failure,
                             std::string_view request, std::string_view op,
                             std::string_view object);

// The cursor of the page after a listed one; empty on the last page.
inline std::string NextCursor(const dto::SempMeta& meta) {
  return meta.Paging ? meta.Paging->CursorQuery : std::string();
}

// The cursor argument of a list read: none for the first page (an empty
// cursor), else the cursor as one query component; the SEMP client
// form-encodes it once more, so the broker gets back exactly the text it
// handed out.
std::optional<std::string> CursorParam(const std::string& cursor);

}  // namespace brask::handler
