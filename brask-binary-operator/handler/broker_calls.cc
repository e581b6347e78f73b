/*
 * Turns a missing local SEMP v2 client or a failed SEMP v2 call into the error an operation
 * returns, and logs every failure that is not a refusal under the operation's name.
 * CreationCallError handles only calls whose outcome is unknown and passes every other failure to
 * BrokerCallError. CursorParam turns a list page's cursor into the optional query argument.
 */
#include "brask-binary-operator/handler/broker_calls.h"

#include "brask-binary-operator/handler/services.h"
#include "kit/common/text.h"
#include "kit/log/log.h"

namespace brask::handler {

kit::Result<std::shared_ptr<solace::SEMPClient>> LocalSemp(const kit::Context& ctx,
                                                           const Services& services,
                                                           std::string_view op) {
  auto client = services.Semp(ctx);
  if (!client) kit::log::Errorf(ctx, "%s occurred error: %v", op, client.error());
  return client;
}

kit::Error BrokerCallError(const kit::Context& ctx, const solace::SempFailure& failure,
                           std::string_view request, std::string_view op) {
  // A refusal is the broker's own answer, so it is returned with its code and description and is
  // not logged here.
  if (failure.IsRefusal()) {
    return kit::PlainErrorf("%s failed[code=%d],err=%s", request, failure.Code(),
                            failure.Description());
  }
  if (!op.empty()) kit::log::Errorf(ctx, "%s occurred error: %v", op, failure.error());
  return failure.error();
}

kit::Error CreationCallError(const kit::Context& ctx, const solace::SempFailure& failure,
                             std::string_view request, std::string_view op,
                             std::string_view object) {
  if (!OutcomeUnknown(failure)) return BrokerCallError(ctx, failure, request, op);
  constexpr std::string_view kText =
      "the creation of %s %s and its outcome is not known, so it is left as it is: %v";
  // The time-out code is kept only when the cause carries it, so a caller can still tell a
  // time-out from a closed or reset connection.
  kit::Error e = failure.error().HasCode(kit::code::kTimeout)
                     ? kit::Errorf(kit::code::kTimeout, kText, object, "timed out", failure.error())
                     : kit::PlainErrorf(kText, object, "got no answer", failure.error());
  kit::log::Errorf(ctx, "%s occurred error: %v", op, e);
  return e;
}

std::optional<std::string> CursorParam(const std::string& cursor) {
  if (cursor.empty()) return std::nullopt;
  return kit::QueryEscape(cursor);
}

}  // namespace brask::handler
