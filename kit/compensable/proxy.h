// The transaction proxy: runs the try method of a compensable route in its
// transaction. Per request it picks the service's role (root: no
// transaction on the request, begin one and end it; branch: join the
// request's transaction; propagator: only run the try and pass the
// transaction on), tells the coordinator, runs the try on the request's
// handler object, judges the outcome and, for a root, ends the transaction
// in line or, under AsyncDoEnd, on a task of its own. A try that throws
// has failed: a root ends its transaction as failed, a branch only under
// TryFailedIgnoreCallbackCancel, and the fault goes on to the caller.
// A try counts as ended before any end is sent, so a cancel that the
// coordinator calls back while it answers the end never waits for it. A
// branch called by another branch sends its failed end on a task of its
// own, which the reply does not wait for: the parent's cancel, which that
// end brings, waits for the parent's try, and that try waits for the reply.
//
// A transaction whose root or branch ID is longer than kMaxXidBytes is
// refused at begin (SY99999981) or join (SY99999980), before its try: its
// cancel would be refused. When the coordinator gave that ID (it has begun
// the transaction or recorded the branch), a failed end with it goes out on
// a task of its own, with a time limit of its own (30 s); the reply is the
// refusal either way.
//
// A refusal of the coordinator fails the request, and a refused begin or
// join runs no try. A branch's try is guarded (BranchGuard): it does not run
// for a branch whose cancel came already, and one whose branch was cancelled
// while it ran is answered as a failure. A transaction that its handler
// marked failed (MarkAsErrorResponse, ForceCancelGlobalTransaction) while
// the try returned no error is answered with SY99999999 "Transaction marked
// as failed", at a branch and at a root.
//
// A proxy is made per request (NewTransactionProxy) and used from the
// request's thread. The coordinator call client is process-wide, made on the
// first proxy. An asynchronous end owns copies of everything it reads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/common/result.h"
#include "kit/compensable/compensable.h"
#include "kit/compensable/txn_manager.h"
#include "kit/contexts/context.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/handler/base/handler.h"
#include "kit/handler/config/sections.h"

namespace kit::compensable {

// The context key under which the executor puts the transaction
// configuration (handler::config::Transaction).
inline constexpr std::string_view kContextTransactionKey = "ContextTransactionKey";
// Response headers whose key starts with it go to the coordinator's second
// stage, not to the caller.
inline constexpr std::string_view kSecondStageHeaderPrefix = "_dxc_.";
// A response header (any value) that makes the transaction fail.
inline constexpr std::string_view kMarkAsErrorResponse = "MarkAsErrorResponse";

// Set once the transaction callbacks are registered at start-up; no
// compensable request runs before.
void SetTransactionSupportEnabled(bool on);
bool HasEnabledTransactionSupport();

class TransactionProxy {
 public:
  TransactionProxy(Context ctx, std::shared_ptr<TxnManager> manager, TxInvocationPtr invocation,
                   handler::Handler& try_instance, handler::config::Transaction config)
      : ctx_(std::move(ctx)),
        txn_manager_(std::move(manager)),
        tx_invocation_(std::move(invocation)),
        try_instance_(try_instance),
        transaction_config_(std::move(config)) {}

  // Runs the transaction around the try method with `param` (absent for a
  // method without parameter). The try's result, or the proxy's own error
  // in the error slot with no response.
  handler::CallResult Do(const handler::AnyValue& param);

 private:
  // Ends the transaction on a task of its own (AsyncDoEnd, a nested
  // branch's failed end); a failure is only logged.
  void EndAsync(const contexts::HandlerContexts& hc, const std::string& server_address,
                const contexts::TransactionContexts& t, bool ok,
                const std::optional<Error>& try_error, StringMap second_stage);
  // Ends as failed, on a task of its own and within its own time limit,
  // what the coordinator began or recorded for the IDs `t` that this side
  // refused before the try; a failure is only logged.
  void EndRefusedStart(const contexts::HandlerContexts& hc, const std::string& server_address,
                       const contexts::TransactionContexts& t);
  // Ends the transaction as failed after a try that threw (a root, or a
  // branch under TryFailedIgnoreCallbackCancel); a failure is only logged.
  void EndFailedTry(contexts::HandlerContexts& hc, const std::string& server_address,
                    const contexts::TransactionContexts& t, bool root);

  Context ctx_;
  std::shared_ptr<TxnManager> txn_manager_;
  TxInvocationPtr tx_invocation_;
  handler::Handler& try_instance_;
  handler::config::Transaction transaction_config_;
};

// The proxy for one request of the compensable route whose handler class is
// `table` and whose descriptor is `compensable`; `try_instance` is the
// request's handler object and `ctx` carries the transaction configuration
// under kContextTransactionKey.
Result<std::unique_ptr<TransactionProxy>> NewTransactionProxy(
    const Context& ctx, handler::Handler& try_instance, const handler::MethodTable& table,
    const Compensable& compensable);

}  // namespace kit::compensable
