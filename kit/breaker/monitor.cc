/*
 * Serves a Registry's metrics as server-sent events over the kit HTTP server. The constructor
 * registers one handler for every path. That handler writes the event-stream head, then hijacks
 * the connection and hands the raw stream to Impl::Serve. Serve writes MetricsEvents once per
 * interval until a write fails or stopping is set. Start and Stop share the stopping flag under
 * the mutex. Stop sets the flag, wakes every waiting stream through the condition variable, and
 * then stops the HTTP server.
 */
#include "kit/breaker/monitor.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "kit/common/json.h"
#include "kit/net/http_server.h"

namespace kit::breaker {

std::string MetricsEvents(const Registry& registry) {
  std::string out;
  for (const Metrics& m : registry.Snapshot()) {
    out += "data: ";
    if (!json::AppendTo(out, m)) continue;
    out += "\n\n";
  }
  return out;
}

struct MonitorServer::Impl {
  const Registry& registry;
  Options options;
  net::HttpServer server;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;

  Impl(const Registry& r, Options o)
      : registry(r), options(std::move(o)), server(ServerOptions(options)) {}

  static net::HttpServer::Options ServerOptions(const Options& o) {
    net::HttpServer::Options s;
    s.host = o.host;
    s.port = o.port;
    s.body_limit = 1 << 20;
    return s;
  }

  void Serve(net::RawStream& stream) {
    std::unique_lock lock(mu);
    while (!stopping) {
      // The lock is dropped while events are built and written, so a slow client cannot keep Stop
      // from setting the flag.
      lock.unlock();
      const std::string events = MetricsEvents(registry);
      // An empty write still tells a closed connection apart.
      if (!stream.Write(events.empty() ? std::string_view(": ping\n\n") : events)) return;
      lock.lock();
      // The predicate ends the wait as soon as Stop sets the flag and notifies, instead of after a
      // full interval.
      cv.wait_for(lock, options.interval, [&] { return stopping; });
    }
  }
};

MonitorServer::MonitorServer(const Registry& registry, Options options)
    : impl_(std::make_unique<Impl>(registry, std::move(options))) {
  // The handler captures the Impl pointer; the server it is registered on is a member of that same
  // Impl.
  Impl* im = impl_.get();
  im->server.HandlePrefix("", "",
                          [im](const net::HttpServer::Request&, net::HttpServer::Response& resp) {
                            resp.status = 200;
                            resp.headers.Set("Content-Type", "text/event-stream");
                            resp.headers.Set("Cache-Control", "no-cache");
                            resp.headers.Set("Connection", "keep-alive");
                            resp.hijack = [im](net::RawStream& stream) { im->Serve(stream); };
                          });
}

MonitorServer::~MonitorServer() { Stop(); }

Result<void> MonitorServer::Start() {
  {
    std::lock_guard lock(impl_->mu);
    // Reset so a server that was stopped can be started again.
    impl_->stopping = false;
  }
  return impl_->server.Start();
}

std::uint16_t MonitorServer::port() const { return impl_->server.port(); }

void MonitorServer::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.Stop();
}

}  // namespace kit::breaker
