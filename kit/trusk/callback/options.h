// Settings of the sidecar link: where the sidecar listens, where the callback
// server listens, the client-side status machine switches, and the free
// extra settings (ExtConfigs) that the executor reads at start.
//
// Options is a plain value; an Option changes one in place. Options are
// built and applied on the starting thread before the link starts and are
// only read afterwards.
#pragma once

#include <any>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "kit/net/http_server.h"

namespace kit::trusk::callback {

inline constexpr std::string_view kDefaultServerAddress = "http://127.0.0.1:18080";

// Text key to a value of any type; the executor documents the type it expects
// under each key.
using ExtConfigMap = std::map<std::string, std::any, std::less<>>;

// Limits of a server that takes requests from callers on this host: the
// callback server's, which the local HTTP entry (kit/handler) has too unless
// its settings change them. A sidecar on loopback reaches none of them; they
// keep slow, idle or too many clients from holding threads and memory
// without end.
struct ServerLimits {
  std::uint64_t BodyLimit = 1073741824;  // largest request body (1 GiB)
  // A request head must arrive within this; a body must arrive whole,
  // chunked or not, this long after its head (or after getting room in the
  // body budget, when it waited for that), else its connection is closed,
  // and a body that waits this long for room in the budget gets 503.
  std::chrono::milliseconds HeaderTimeout{30000};
  std::chrono::milliseconds BodyTimeout{30000};
  // A kept-alive connection without a request this long is closed.
  std::chrono::milliseconds IdleTimeout{300000};
  int MaxConnections = 1024;  // served at once; more wait to be accepted
  // Request-body bytes held at once: a declared length is taken whole
  // before the body is read, a chunked body counted as it arrives.
  std::uint64_t BodyBudget = 2 * 1073741824ULL;
  // Most fields of one request (head and trailer fields; on the local HTTP
  // entry the query's pairs too, each a property): more get 431 and the
  // connection is closed. As many as a frame's property map may hold.
  std::uint32_t MaxHeaderFields = 10000;
};

// Sets `server`'s limits to `limits`.
void ApplyServerLimits(const ServerLimits& limits, net::HttpServer::Options& server);

struct Options {
  std::int64_t Port = 6060;  // local HTTP entry
  std::string CommType = "mesh";
  std::string ServerAddress = std::string(kDefaultServerAddress);  // sidecar base URL
  std::int64_t CallbackPort = 18082;
  bool EnableClientSideStatusFSM = false;
  std::int64_t ClientSideStatusIntervalMilliseconds = 1000;
  std::string ServerHealthCheckAddress = std::string(kDefaultServerAddress);
  ExtConfigMap ExtConfigs;
  // Interface the callback server listens on; loopback unless widened.
  std::string CallbackHost = "127.0.0.1";
  // The local HTTP entry's limits (on Port); the callback server's values.
  ServerLimits EntryLimits;
};

using Option = std::function<void(Options&)>;

// The defaults, then each option in the order given.
Options NewHandlerOptions(std::span<const Option> options);
template <std::convertible_to<Option>... Opts>
Options NewHandlerOptions(Opts&&... options) {
  const Option list[] = {Option(std::forward<Opts>(options))..., Option()};
  return NewHandlerOptions(std::span<const Option>(list, sizeof...(Opts)));
}

// Stores `value` under `key` in ExtConfigs, replacing an entry of that key.
Option AddExtConfig(std::string key, std::any value);

// Sets the interface the callback server listens on ("0.0.0.0" for all).
Option WithCallbackHost(std::string host);

// Sets the local HTTP entry's limits.
Option WithEntryLimits(ServerLimits limits);

}  // namespace kit::trusk::callback
