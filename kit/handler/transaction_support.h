// The executor's side of compensable transactions: the callback routes at
// start-up and the transaction proxy around a compensable route's method.
#pragma once

#include <optional>
#include <string>

#include "kit/common/message.h"
#include "kit/common/result.h"
#include "kit/compensable/compensable.h"
#include "kit/contexts/context.h"
#include "kit/handler/base/handler.h"
#include "kit/handler/base/method.h"
#include "kit/handler/config/sections.h"
#include "kit/handler/router/router.h"

namespace kit::handler {

// Registers the confirm and cancel callback routes with the transaction
// configuration's client section (none: an empty one).
Result<void> EnableTransactionSupport(HandlerRouter& router, const config::Transaction* config);

// The body of `req` as the executor's received-message line shows it when
// the request is for a confirm or cancel callback route of `router` (see
// transaction::CallbackBodyForLog); none for any other request.
std::optional<std::string> TransactionCallbackBodyForLog(HandlerRouter* router,
                                                         const Message& req);

// Runs a compensable route's try through the transaction proxy, with the
// transaction configuration put into the context; an error when the proxy
// cannot be made.
Result<CallResult> RunCompensable(const Context& ctx, const config::Transaction* config,
                                  Handler& handler, const MethodTable& table,
                                  const compensable::Compensable& descriptor,
                                  const AnyValue& param);

}  // namespace kit::handler
