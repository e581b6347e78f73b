// FakeDataPlane: an in-process stand-in for HAProxy's Data Plane API
// (version 2), for the database operator's tests and the dataplane-sim
// program; optionally it drives a real haproxy with what it holds.
//
// It keeps one versioned configuration: frontends (a bind address, a default
// backend, TCP request rules) and backends (servers). Frontends and backends
// are seeded before Start; the API changes servers and TCP request rules.
// Every request needs HTTP Basic authentication with the configured user.
// Served under "/v2/services/haproxy/":
//   GET    configuration/version                 200 "<version>\n"
//   POST   transactions?version=N                201 {"_version","id","status"}
//   PUT    transactions/{id}[?force_reload=true] 200 (forced) or 202
//   GET    configuration/servers/{name}?backend= 200 {"_version","data":{...}}
//   POST   configuration/servers?backend=        201 in a transaction, else 202
//   PUT    configuration/servers/{name}?backend= 200 in a transaction, else 202
//   DELETE configuration/servers/{name}?backend= 204 in a transaction, else 202
//   GET    configuration/tcp_request_rules?parent_name=&parent_type=frontend
//                                                200 {"_version","data":[...]}
//   POST   configuration/tcp_request_rules?...   201 / 202 (the rule's index
//                                                places it)
//   DELETE configuration/tcp_request_rules/{index}?...   204 / 202
// A change names its transaction ("transaction_id", staged there until the
// commit) or the current version ("version", applied at once). A commit
// applies the staged copy and raises the version by one; a transaction
// opened on a version that is no longer current is refused with 409, as is
// a "version" that is not the current one. Refusals carry a JSON body
// {"code":<status>,"message":"..."}: 400 bad input, 401 bad credentials, 404
// an unknown transaction, backend, frontend, server, rule or path, 409
// version mismatch or an existing server.
//
// With Options::haproxy set, every configuration that becomes current
// (Start, each commit or direct change) is rendered as an haproxy
// configuration file, checked with "haproxy -c" (a configuration that fails
// the check is refused with 400 and not applied) and run: the first time a
// new haproxy process, afterwards a new process that takes over from the old
// one ("-sf"). The change is answered once the new process listens, so a
// connection made after the reply goes where the new configuration says.
// Names and values are checked before they reach the file.
//
// Thread-safety: seed before Start; every other method may be called from
// any thread, also while requests are served.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"

namespace kit::testing {

class FakeDataPlane {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    std::string user = "admin";
    std::string password;
    // The haproxy program to drive; empty: none is run.
    std::string haproxy;
    // Where the rendered files live; empty: a fresh folder under /tmp,
    // removed on Stop.
    std::string work_dir;
  };

  struct ServerEntry {
    std::string name;
    std::string address;
    int port = 0;
    std::string check;  // "enabled" adds a health check
    int weight = 0;
    bool operator==(const ServerEntry&) const = default;
  };
  struct TcpRule {
    std::string type;
    std::string action;
    std::string cond;
    std::string cond_test;
    bool operator==(const TcpRule&) const = default;
  };
  // One request served, as received, and the status answered.
  struct Call {
    std::string method;
    std::string path;   // without the query
    std::string query;  // raw, as sent
    std::string body;
    int status = 0;
  };

  FakeDataPlane();
  explicit FakeDataPlane(Options options);
  ~FakeDataPlane();  // Stop
  FakeDataPlane(const FakeDataPlane&) = delete;
  FakeDataPlane& operator=(const FakeDataPlane&) = delete;

  // ---- Seeding (before Start) ----
  // A frontend listening on `bind` ("127.0.0.1:port") whose connections go
  // to `default_backend`.
  Result<void> AddFrontend(std::string_view name, std::string_view bind,
                           std::string_view default_backend);
  Result<void> AddBackend(std::string_view name);
  Result<void> AddServer(std::string_view backend, const ServerEntry& server);

  // Listens, and with Options::haproxy renders, checks and runs the
  // configuration first.
  Result<void> Start();
  // Stops serving and ends haproxy.
  void Stop();
  std::string BaseUrl() const;  // "http://127.0.0.1:port"

  // ---- Scripted failures ----
  // The next request of `method` whose path under the API prefix begins
  // with `path_prefix` ("configuration/servers") is answered with `status`
  // and `body` instead of being served (after the credential check).
  void FailNext(std::string method, std::string path_prefix, int status, std::string body);

  // ---- What it holds ----
  std::int64_t Version() const;
  std::vector<ServerEntry> Servers(std::string_view backend) const;
  std::vector<TcpRule> Rules(std::string_view frontend) const;
  // Open transactions.
  std::size_t Transactions() const;
  // The haproxy configuration text of the current configuration.
  std::string Rendered() const;
  // haproxy processes started (the first start and every reload).
  int HaproxyStarts() const;

  std::vector<Call> Calls() const;
  void ClearCalls();
  // Called for every request served, on the serving thread. Set before Start.
  void OnCall(std::function<void(const Call&)> observer);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A loopback port whose number holds "404" and on which nothing listens
// (bound and released, so connections to it are refused); 0 when none is
// free. For tests that an address holding "404" is not taken for a 404
// reply. Below the range the system hands out to port-0 listeners, so no
// other test's server takes it meanwhile.
std::uint16_t ClosedPortHolding404();

}  // namespace kit::testing
