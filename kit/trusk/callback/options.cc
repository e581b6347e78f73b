/*
 * Builds callback Options from option functions and copies server limits one-to-one into HTTP
 * server options.
 */
#include "kit/trusk/callback/options.h"

#include <utility>

namespace kit::trusk::callback {

Options NewHandlerOptions(std::span<const Option> options) {
  Options o;
  for (const Option& opt : options) {
    // Options apply in order, so a later one overrides an earlier one on the same field; empty
    // functions are skipped.
    if (opt) opt(o);
  }
  return o;
}

Option AddExtConfig(std::string key, std::any value) {
  return [key = std::move(key), value = std::move(value)](Options& o) {
    // The same key replaces the earlier value; the captured value is copied into the map each time
    // the option is applied.
    o.ExtConfigs.insert_or_assign(key, value);
  };
}

Option WithCallbackHost(std::string host) {
  return [host = std::move(host)](Options& o) { o.CallbackHost = host; };
}

Option WithEntryLimits(ServerLimits limits) {
  return [limits](Options& o) { o.EntryLimits = limits; };
}

void ApplyServerLimits(const ServerLimits& limits, net::HttpServer::Options& server) {
  server.body_limit = limits.BodyLimit;
  server.header_timeout = limits.HeaderTimeout;
  server.body_timeout = limits.BodyTimeout;
  server.idle_timeout = limits.IdleTimeout;
  server.max_connections = limits.MaxConnections;
  server.body_budget = limits.BodyBudget;
  server.max_header_fields = limits.MaxHeaderFields;
}

}  // namespace kit::trusk::callback
