// What the executor serves besides the callback server: the local HTTP entry
// and the breakers' metrics stream. Internal to kit/handler.
#pragma once

#include <memory>
#include <mutex>

#include "kit/breaker/monitor.h"
#include "kit/handler/executor.h"
#include "kit/net/http_server.h"

namespace kit::handler {

struct EventCallback::Served {
  mutable std::mutex mu;  // guards both
  std::unique_ptr<net::HttpServer> entry;
  std::unique_ptr<breaker::MonitorServer> monitor;
};

}  // namespace kit::handler
