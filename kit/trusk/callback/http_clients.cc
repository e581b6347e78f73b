// The HTTP clients that talk to the sidecar, made and owned here and nowhere
// else: the shared client of every call (the link's sends and the remote-call
// client's plain HTTP calls) and the status poll's own client.

#include <chrono>

#include "kit/log/log.h"
#include "kit/net/http_client.h"
#include "kit/trusk/callback/internal.h"
#include "kit/trusk/callback/link.h"

namespace kit::trusk::callback {
namespace {

constexpr auto kSharedTimeout = std::chrono::milliseconds(80000);
constexpr int kMaxConnsPerHost = 16384;

}  // namespace

net::HttpClient& SharedHttpClient() {
  // Process-wide, never torn down; the static's guard makes it exactly once
  // also under concurrent first calls.
  static auto* client = [] {
    net::HttpClient::Options o;
    o.read_timeout = kSharedTimeout;
    o.write_timeout = kSharedTimeout;
    o.max_conns_per_host = kMaxConnsPerHost;
    log::Infosf(
        "Create http client with read timeout(milliseconds)=[%d], write timeout(milliseconds)=[%d]",
        o.read_timeout.count(), o.write_timeout.count());
    return new net::HttpClient(std::move(o));
  }();
  return *client;
}

namespace detail {

net::HttpClient& StatusHttpClient() {
  static auto* client = [] {
    net::HttpClient::Options o;
    o.read_timeout = kStatusPollTimeout;
    o.write_timeout = kStatusPollTimeout;
    return new net::HttpClient(std::move(o));
  }();
  return *client;
}

}  // namespace detail
}  // namespace kit::trusk::callback
