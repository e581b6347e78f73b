// The route table of the database operator: each platform event ID with the
// handler class and method that carry the request out. Routes are
// registered as their handlers exist; an event ID without a route is
// answered by the framework's no-route reply.
//
// Threads: InitRouter runs once, on the starting thread, inside the
// framework start.
#pragma once

#include "kit/common/result.h"
#include "kit/handler/router/router.h"
#include "velko-binary-operator/pkg/handlers/handlers.h"

namespace velko::routers {

// Registers every route by exact, case-sensitive event ID; each request's
// handler is made with `services`. Never fails.
kit::Result<void> InitRouter(kit::handler::HandlerRouter& router,
                             const handlers::ServicesPtr& services);

}  // namespace velko::routers
