/*
 * Connects the handler router to compensable transactions in three ways. At start-up it registers
 * the transaction callback routes and turns a registration exception into a failed result. It
 * picks out requests routed to the callback handler, so that transaction::CallbackBodyForLog can
 * render their body for logging. It runs a compensable method through a transaction proxy that is
 * built from a context carrying the transaction configuration.
 */
#include "kit/handler/transaction_support.h"

#include <string>

#include "kit/compensable/proxy.h"
#include "kit/handler/transaction/callbacks.h"
#include "kit/log/log.h"

namespace kit::handler {

Result<void> EnableTransactionSupport(HandlerRouter& router, const config::Transaction* config) {
  log::Infosf("start enable transaction support...");
  // A null configuration gives a default-constructed client section, so registration still goes
  // ahead.
  const config::TransactionClient client = config ? config->TransactionClient
                                                  : config::TransactionClient{};
  Result<void> r;
  try {
    r = transaction::EnableTransactionSupports(router, client);
  } catch (const RegistrationError& e) {
    r = Fail(e.error());
  }
  if (!r) {
    log::Errorsf("failed to enable transaction support, error=%++v", r.error());
    return r;
  }
  log::Infosf("enabled transaction support successfully!");
  return {};
}

std::optional<std::string> TransactionCallbackBodyForLog(HandlerRouter* router,
                                                         const Message& req) {
  // Skips the route lookup entirely when the router's compensable-transaction flag is not set.
  if (router == nullptr || !router->IsExistsCompensableTransaction) return std::nullopt;
  // A request that carries a URL is matched by path; otherwise it is matched by its message topic
  // id.
  const router::Options* route = req.RequestURL.empty()
                                     ? router->MatchHandler(req.GetMsgTopicId())
                                     : router->MatchHandlerWithURLPath(req.RequestURL);
  // A route counts as a callback only when its reflected method table is, by address, the one of
  // TransactionCallbackHandler.
  if (route == nullptr || route->HandlerOptions.HandlerReflectType !=
                              &MethodsOf<transaction::TransactionCallbackHandler>()) {
    return std::nullopt;
  }
  return transaction::CallbackBodyForLog(req.Body);
}

Result<CallResult> RunCompensable(const Context& ctx, const config::Transaction* config,
                                  Handler& handler, const MethodTable& table,
                                  const compensable::Compensable& descriptor,
                                  const AnyValue& param) {
  // The configuration is stored under kContextTransactionKey for the proxy to read. A null
  // configuration stores a default Transaction.
  const Context txn_ctx = ctx.WithValue(std::string(compensable::kContextTransactionKey),
                                        config ? *config : config::Transaction{});
  auto proxy = compensable::NewTransactionProxy(txn_ctx, handler, table, descriptor);
  if (!proxy) return Fail(std::move(proxy).error());
  return (*proxy)->Do(param);
}

}  // namespace kit::handler
