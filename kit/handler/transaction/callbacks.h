// The coordinator's confirm and cancel callbacks: two routes, registered at
// start-up when the router holds a compensable route, that run the
// service's confirm or cancel method on the saved try parameters.
//
// The routes use the raw-text codec and no interceptors, so the callback
// body reaches CallbackConfirm / CallbackCancel as bytes and the answer
// (CommonResponse JSON) is the reply body. Every problem of the callback
// itself is an answer with a non-zero "errorCode". The one failure towards
// the executor: a repeat of a callback whose first run still goes when the
// repeat's time budget is spent fails with the time-out error "SY99999998"
// "call timeout: context deadline exceeded"; the first run goes on.
//
// Threads: callbacks are ordinary requests, each on a fresh handler object;
// EnableTransactionSupports runs once on the starting thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kit/common/result.h"
#include "kit/compensable/txn_manager.h"
#include "kit/handler/base/handler.h"
#include "kit/handler/base/method.h"
#include "kit/handler/config/sections.h"
#include "kit/handler/router/router.h"

namespace kit::handler::transaction {

// Codes of a failed confirm and a failed cancel.
inline constexpr int kConfirmFailed = 230108;
inline constexpr int kCancelFailed = 230109;

// Registers the confirm and cancel routes under the configured event IDs
// (and URL paths, when set) and marks transaction support enabled. The
// router's refusals throw as for any route.
Result<void> EnableTransactionSupports(HandlerRouter& router,
                                       const config::TransactionClient& client);

// A confirm or cancel callback's body as a log line may show it: the
// callback record without its saved headers (tokens among them), then the
// sizes of the saved headers and of the try's parameters. A body that does not read as a callback
// is given as its size.
std::string CallbackBodyForLog(std::string_view body);

class TransactionCallbackHandler : public Handler {
 public:
  Result<std::string> CallbackConfirm(const std::string& body);
  Result<std::string> CallbackCancel(const std::string& body);
  // The answer's JSON.
  std::string Resp(const compensable::CommonResponse& answer);

 private:
  Result<std::string> Callback(const std::string& body, bool confirm);
};
KIT_METHODS_DECL(TransactionCallbackHandler);

// Runs the registered service's confirm or cancel method; 0 on success,
// else kConfirmFailed / kCancelFailed with a coded error "SY99999999".
class DefaultLocalTxnCallback {
 public:
  std::pair<int, std::optional<Error>> Cancel(const Context& ctx, CallIncPtr remote_call,
                                              const std::string& service_name,
                                              StringMapPtr headers, StringMapPtr topic_attributes,
                                              std::string_view params);
  std::pair<int, std::optional<Error>> Confirm(const Context& ctx, CallIncPtr remote_call,
                                               const std::string& service_name,
                                               StringMapPtr headers,
                                               StringMapPtr topic_attributes,
                                               std::string_view params);
};

}  // namespace kit::handler::transaction
