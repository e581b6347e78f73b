// The outcome of a failed SEMP v2 call: a refusal by the broker (an answer
// other than 200 whose meta-only reply carries a SEMP error code) or a plain
// failure (no connection, a reply that cannot be decoded, a refusal without
// an error code, any other transport fault).
//
// A value; safe to copy and read from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "brask-binary-operator/dto/semp.h"
#include "kit/common/error.h"
#include "kit/common/format.h"

namespace brask::solace {

// Why a call did not succeed: a refusal by the broker or a plain failure.
//
//   auto r = client->CreateQueue(q);
//   if (!r && r.error().IsRefusal() && r.error().Code() == 10) { /* exists */ }
//   else if (!r && r.error().IsRefusal()) { ... r.error().Code(), r.error().Description() }
//   else if (!r) { log "... occurred error: %v" with r.error(); return r.error().error(); }
//
// Prints with %v (and %+v, %s) as the text of error().
class SempFailure {
 public:
  // What a failed call tells of whether the broker carried it out.
  enum class Outcome {
    kNotDone,  // refused, or the call failed before it could act
    kUnknown,  // the call may have reached the broker and got no answer: it
               // timed out, or its connection was closed or reset
    kDone,     // the broker answered 200, but the reply holds no record
  };

  // A refusal: `status` is the HTTP status (not 200), `reply` the decoded
  // meta-only record, whose meta.error carries the code.
  static SempFailure Refusal(int status, dto::MetaOnlyResponse reply, kit::Error error);
  // A plain failure.
  static SempFailure Plain(kit::Error error, Outcome outcome = Outcome::kNotDone);

  // True for a refusal that carries a SEMP error code.
  bool IsRefusal() const { return refusal_; }
  // The HTTP status of a refusal; 0 for a plain failure.
  int Status() const { return status_; }
  // meta.error.code of a refusal; 0 for a plain failure.
  std::int32_t Code() const;
  // meta.error.description of a refusal; empty for a plain failure.
  std::string Description() const;
  // The meta-only record of a refusal; null for a plain failure.
  const dto::MetaOnlyResponse* Reply() const { return refusal_ ? &reply_ : nullptr; }
  // The failure as an error value, for "occurred error: %v" and for handing
  // a plain failure on to the caller.
  const kit::Error& error() const { return error_; }
  // kNotDone for a refusal.
  Outcome outcome() const { return outcome_; }

 private:
  SempFailure(bool refusal, int status, dto::MetaOnlyResponse reply, kit::Error error)
      : refusal_(refusal), status_(status), reply_(std::move(reply)), error_(std::move(error)) {}
  bool refusal_ = false;
  int status_ = 0;
  dto::MetaOnlyResponse reply_;
  kit::Error error_;
  Outcome outcome_ = Outcome::kNotDone;
};

void KitFormat(kit::FormatState& st, const SempFailure& f);

template <class T>
using SempResult = std::expected<T, SempFailure>;

}  // namespace brask::solace
