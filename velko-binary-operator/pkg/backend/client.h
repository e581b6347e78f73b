// The client side of the control server: the program's one-shot modes -i
// (the member table), -s (runtime switches) and -config_haproxy (the HAProxy
// backend host), each one HTTP request to the control server of the same
// host, never retried.
//
// Each mode gives the text to print on standard output (one result, ending
// in a line feed; failures are texts too, "[ERROR] ...") and whether it
// succeeded, which decides the program's exit status.
//
// Thread-safety: a ControlClient may be used from several threads; the mode
// functions keep no state.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "kit/common/result.h"
#include "velko-binary-operator/pkg/backend/settings.h"
#include "velko-binary-operator/pkg/backend/server.h"

namespace kit::net {
class HttpClient;
}

namespace velko::backend {

inline constexpr std::string_view kParamFormatError =
    "[ERROR] parameter setting format error, you can use: velko-operator -s "
    "param=key1:value1,key2:value2";

// What a mode prints, and whether it succeeded.
struct ModeOutput {
  std::string text;
  bool ok = false;
  bool operator==(const ModeOutput&) const = default;
};

// The address a client dials to reach a server listening on `listen_host`:
// the host itself, loopback for a wildcard ("", "0.0.0.0", "::"), an IPv6
// address in brackets.
std::string DialHost(std::string_view listen_host);

class ControlClient {
 public:
  // Calls "http://<DialHost(settings.ListenHost)>:<settings.Port>";
  // `timeout` bounds each exchange.
  explicit ControlClient(ControlSettings settings,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~ControlClient();

  // "http://host:port".
  std::string BaseUrl() const;

  // One request to `path` ("/info") carrying the encrypted access token in
  // "Token". Status 200 gives the answer's body; any other status the error
  // "[ERROR] <body>"; every other failure "[ERROR] request error".
  kit::Result<std::string> request(std::string_view method, std::string_view path,
                                   std::string body);

 private:
  ControlSettings settings_;
  std::string host_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<kit::net::HttpClient> http_;
};

// -i: the member table, proxies first, then the other members, each part
// in the server's order.
ModeOutput GetClusterInfo(ControlClient& client);
// -s: `pairs` is "key:value,key:value"; sends them as one JSON object. A
// malformed text is a failure and sends nothing.
ModeOutput SetRuntimeParam(ControlClient& client, std::string_view pairs);
// -config_haproxy: points the HAProxy backend at `address` (sent as given).
ModeOutput ConfigHaproxy(ControlClient& client, std::string_view address);

// The table of -i for a decoded answer (heartbeat times in local time).
std::string MemberTable(const ClusterMembersDTO& info);

}  // namespace velko::backend
