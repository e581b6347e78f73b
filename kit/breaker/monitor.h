// The breakers' metrics stream: an HTTP server that answers every path and
// method with a server-sent event stream ("text/event-stream"). Right after
// the response head, and then once per interval, it writes one event per
// breaker of the registry: "data: " + the breaker's Metrics as JSON + a
// blank line. A stream ends when the client goes away or the server stops.
//
// Threads: Start and Stop from one thread; each stream is served on a
// connection thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "kit/breaker/breaker.h"
#include "kit/common/result.h"

namespace kit::breaker {

// The events of one tick: one "data: {...}\n\n" per breaker.
std::string MetricsEvents(const Registry& registry);

class MonitorServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    std::chrono::milliseconds interval{1000};
  };

  // `registry` must outlive the server.
  MonitorServer(const Registry& registry, Options options);
  ~MonitorServer();  // Stop
  MonitorServer(const MonitorServer&) = delete;
  MonitorServer& operator=(const MonitorServer&) = delete;

  // Listens; the failure to listen is returned with the system's text.
  Result<void> Start();
  std::uint16_t port() const;
  // Ends every stream and closes the listener.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kit::breaker
