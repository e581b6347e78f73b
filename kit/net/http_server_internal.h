// The parts of HttpServer: its listener (http_server.cc, with Asio), its
// route table (http_server_routes.cc) and its connection loop
// (http_server_conn.cc, which parses requests and writes replies with
// Beast), and what they share: the body budget, and what a connection needs
// of its server. Kept apart so that each file's compile stays small.
// Internal to kit/net.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/net/http_server.h"

namespace kit::net::internal {

// The bytes of request bodies held at once across the server's connections
// (Options::body_budget).
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}

  bool limited() const { return limit_ > 0; }

  enum Taken { kTaken, kNoRoom, kStopped };

  // Takes `n` more bytes for a body that holds `own` bytes already, whole
  // or not at all. With a deadline it waits for room until then; without
  // one it fails at once when there is none. A waiter holds nothing more
  // than `own` while it waits, and only a body that takes its declared
  // length whole (own == 0) ever waits, so no two waiters hold parts of
  // the budget that the other needs: every byte held belongs to a body that
  // waits only for its client (within its time-out) or for its reply. A
  // body alone always fits.
  Taken Take(std::uint64_t n, std::uint64_t own,
             std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    auto fits = [&] { return stopped_ || held_ == own || held_ + n <= limit_; };
    if (!deadline) {
      if (!fits()) return kNoRoom;
    } else if (!cv_.wait_until(lock, *deadline, fits)) {
      return kNoRoom;
    }
    if (stopped_) return kStopped;
    held_ += n;
    return kTaken;
  }

  void Give(std::uint64_t n) {
    {
      std::lock_guard lock(mu_);
      held_ -= n;
    }
    cv_.notify_all();
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::uint64_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t held_ = 0;
  bool stopped_ = false;
};

// The routes by method and exact path, then by prefix. Filled before the
// server starts and only read once it serves.
class RouteTable {
 public:
  // See HttpServer::Handle and HttpServer::HandlePrefix.
  void Handle(std::string_view method, std::string_view path, HttpServer::Handler handler);
  void HandlePrefix(std::string_view method, std::string_view prefix, HttpServer::Handler handler);
  // Puts the longest prefix first; called once, when the server starts.
  void SortPrefixes();
  // Calls the handler of the request's route, or fills the 404, 405 or
  // redirect reply.
  void Dispatch(const HttpServer::Request& req, HttpServer::Response& resp) const;

 private:
  struct Route {
    std::string method;
    HttpServer::Handler handler;
  };
  struct PrefixRoute {
    std::string method;  // empty: any
    std::string prefix;
    HttpServer::Handler handler;
  };

  std::unordered_map<std::string, std::vector<Route>> exact_;
  std::vector<PrefixRoute> prefixes_;  // longest prefix first once sorted
};

// What the connection loop asks of its server; called on the connection's
// thread, so every call must allow concurrent callers.
class ConnHost {
 public:
  virtual ~ConnHost() = default;
  virtual const HttpServer::Options& options() const = 0;
  virtual BodyBudget& body_budget() = 0;
  // True once Stop began: the reply then closes the connection.
  virtual bool stop_requested() const = 0;
  // Routes a request to its handler (or to the 404, 405 and redirect
  // replies).
  virtual void Dispatch(const HttpServer::Request& req, HttpServer::Response& resp) = 0;
  // Waits `d` before a delayed reply; false when Stop cut it short.
  virtual bool WaitDelay(std::chrono::milliseconds d) = 0;
};

// How the connection's descriptor is to be closed once its loop ends.
enum class CloseMode { kNormal, kLinger, kReset };

// Serves requests on the connection `fd` (TLS when the options ask for it)
// until the client closes it, a time-out passes, a reply closes it or the
// server stops. `remote_address` fills every Request's remote_address. The
// descriptor stays open: the caller closes it as the result says.
CloseMode ServeConnection(ConnHost& host, int fd, std::string remote_address);

// Shuts the sending side of `fd` and reads and drops what the client still
// sends, for a bounded time and amount, so that it sees the reply before the
// close.
void LingerClose(int fd);

// A plain-text reply.
inline void SetPlain(HttpServer::Response& resp, int status, std::string_view body) {
  resp.status = status;
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.body.assign(body);
}

}  // namespace kit::net::internal
