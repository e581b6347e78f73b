/*
 * Builds the two kinds of failure and reads the SEMP error code and description from a refusal's
 * reply. Both readers return 0 or an empty string when the failure is plain or the reply's meta
 * carries no error.
 */
#include "brask-binary-operator/solace/semp_failure.h"

#include <utility>

namespace brask::solace {

SempFailure SempFailure::Refusal(int status, dto::MetaOnlyResponse reply, kit::Error error) {
  return SempFailure(true, status, std::move(reply), std::move(error));
}

SempFailure SempFailure::Plain(kit::Error error, Outcome outcome) {
  // A plain failure stores an empty reply and status 0, so Reply() gives null.
  SempFailure f(false, 0, dto::MetaOnlyResponse{}, std::move(error));
  f.outcome_ = outcome;
  return f;
}

std::int32_t SempFailure::Code() const {
  if (!refusal_ || !reply_.Meta.Error) return 0;
  return reply_.Meta.Error->Code;
}

std::string SempFailure::Description() const {
  if (!refusal_ || !reply_.Meta.Error) return "";
  return reply_.Meta.Error->Description;
}

void KitFormat(kit::FormatState& st, const SempFailure& f) {
  kit::fmt_detail::PrintError(st, f.error());
}

}  // namespace brask::solace
