// FakeBroker: an in-process stand-in for the event broker's management
// interfaces, for the broker operator's tests and the broker-sim program.
//
// One server (plain HTTP, or HTTPS with a certificate and key) serves:
//   <base path>/...   SEMP v2 configuration API (JSON), HTTP Basic auth
//   POST /SEMP        SEMP v1 RPC (XML): show redundancy, show router-name
//   /__sim/...        control API for tests that run the stand-in as a
//                     process; no auth (see kControl* below)
//
// SEMP v2. Every reply is a JSON object with "meta": {"request": {"method",
// "uri"}, "responseCode"}; a success (200) also has "data" (an object, or a
// list for a collection) and "links"; a refusal has "meta"."error" {"code",
// "description", "status"}. Codes answered:
//   6   NOT_FOUND            HTTP 400  object (or a parent of it) missing
//   10  ALREADY_EXISTS       HTTP 400  object exists
//   11  INVALID_PARAMETER    HTTP 400  body not a JSON object, unknown
//                                      attribute, wrong type or value, key
//                                      missing or not matching the path,
//                                      bad count, cursor, where or select
//   135 MAX_NUM_EXCEEDED     HTTP 400  message-VPN limit reached
//   8   UNAUTHORIZED         HTTP 401  wrong or missing credentials
//   3   INVALID_PATH         HTTP 404  no such resource
//   4   NOT_SUPPORTED        HTTP 405  method not served on the resource
// Served operations (paths under the base path):
//   /msgVpns                                      GET list, POST
//   /msgVpns/{vpn}                                GET, PATCH, DELETE
//   /msgVpns/{vpn}/queues                         GET list, POST
//   /msgVpns/{vpn}/queues/{queue}                 GET
//   /msgVpns/{vpn}/queues/{queue}/subscriptions   GET list, POST
//   /msgVpns/{vpn}/clientUsernames                POST
//   /msgVpns/{vpn}/clientUsernames/{user}         GET, PATCH, DELETE
//   /msgVpns/{vpn}/clientProfiles/{profile}       GET, PATCH
//   /msgVpns/{vpn}/bridges                        POST
//   /msgVpns/{vpn}/bridges/{bridge},{router}      GET, DELETE
//   /msgVpns/{vpn}/bridges/{bridge},{router}/remoteMsgVpns   POST
//   /dmrClusters                                  POST
//   /dmrClusters/{cluster}                        GET, DELETE
//   /dmrClusters/{cluster}/links                  POST
//   /dmrClusters/{cluster}/links/{node}           GET, PATCH, DELETE
//   /dmrClusters/{cluster}/links/{node}/remoteAddresses      POST
// Each path segment is percent-decoded once; the bridge segment is split at
// its literal "," first. A body may hold only the attributes the broker
// knows for the object, with their JSON types; path keys repeated in the body
// must match the path. A created object gets the broker's defaults for the
// attributes not sent; a new message VPN gets the client profile "default"
// and the client username "default". Replies never carry write-only
// attributes (passwords); the store accessors below do. Deleting an object
// deletes what lies below it.
//
// Collections are listed in key order, a page at a time: "count" is the page
// size (default Options::default_page_size), "where" takes comma-separated
// "attr==pattern" / "attr!=pattern" filters ('*' matches any run of
// characters), "select" keeps only the named attributes (same patterns).
// While entries remain, "meta"."paging" holds {"cursorQuery", "nextPageUri"};
// the cursor text holds "=", "&", ",", "+" and "/". A "cursor" parameter is
// accepted when it reads as a cursor of this collection after the query's
// form decoding, or after one further unescaping (a client that escapes the
// cursor itself before its query is form-encoded).
//
// SEMP v1. The body "<rpc><show><redundancy></redundancy></show></rpc>" is
// answered with the configured redundancy state, "<rpc><show><router-name>
// </router-name></show></rpc>" with the router name; any other RPC with an
// rpc-reply holding <execute-result code="fail">. SetSempV1Status makes every
// SEMP v1 call answer that status instead.
//
// Test hooks: injected failures (close or reset the connection) come first,
// then authentication, then the SEMP v1 status (SEMP v1 calls), or injected
// refusals and the store (everything else); a spoiled success changes what
// the store answered. An injection pattern is matched against the path as
// sent (still escaped), or against that path less the base path; '*' matches any run of characters.
// Every call outside /__sim/ is recorded with the status it got.
//
// Thread-safety: every method may be called from any thread, also while
// requests are served. OnCall is set before Start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/json_value.h"
#include "kit/common/result.h"
#include "kit/net/http_types.h"

namespace kit::testing {

inline constexpr int kSempNotFound = 6;
inline constexpr int kSempAlreadyExists = 10;
inline constexpr int kSempInvalidParameter = 11;
inline constexpr int kSempMaxNumExceeded = 135;
inline constexpr int kSempUnauthorized = 8;
inline constexpr int kSempInvalidPath = 3;
inline constexpr int kSempNotSupported = 4;

// Control API paths (JSON bodies, no auth):
//   POST /__sim/redundancy      {"role","primary","backup"} (any of them)
//   POST /__sim/semp-v1-status  {"status"} (0 or 200: answer normally)
//   GET  /__sim/calls           the recorded calls; Authorization masked
//   POST /__sim/refusal         {"method","path","httpStatus","code",
//                                "description","times"}
//   GET  /__sim/state           the whole store and settings
inline constexpr std::string_view kControlRedundancyPath = "/__sim/redundancy";
inline constexpr std::string_view kControlSempV1StatusPath = "/__sim/semp-v1-status";
inline constexpr std::string_view kControlCallsPath = "/__sim/calls";
inline constexpr std::string_view kControlRefusalPath = "/__sim/refusal";
inline constexpr std::string_view kControlStatePath = "/__sim/state";

struct Redundancy {
  std::string role = "Primary";  // active-standby role
  std::string primary_activity = "Local Active";
  std::string backup_activity = "Mate Active";
};

// One call as it came over the wire.
struct BrokerCall {
  std::string method;
  std::string path;   // as sent, still escaped
  std::string query;  // as sent, without '?'
  net::HttpHeaders headers;
  std::string body;
  int status = 0;  // the status answered; 0 when the connection was cut
};

enum class BrokerFailure { kClose, kReset };

class FakeBroker {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    std::string user = "admin";
    std::string password = "admin";
    std::string base_path = "/SEMP/v2/config";  // a missing leading '/' is added
    std::string router_name = "router1";        // SEMP v1 show router-name
    Redundancy redundancy;
    int vpn_limit = 0;  // most message VPNs; 0: no limit
    int default_page_size = 10;
    // Set: HTTPS with this certificate chain and key (PEM files); Start
    // fails when they cannot be loaded.
    std::string tls_cert_file;
    std::string tls_key_file;
  };

  FakeBroker();
  explicit FakeBroker(Options options);
  ~FakeBroker();  // Stop
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  // Called for every recorded call once it is answered, on the serving
  // thread. Set before Start.
  void OnCall(std::function<void(const BrokerCall&)> observer);

  Result<void> Start();
  void Stop();
  std::uint16_t port() const;
  // "127.0.0.1:port" (the broker's host as the operator configures it),
  // "http://127.0.0.1:port" ("https" in HTTPS mode), and that with the
  // SEMP v2 base path.
  std::string address() const;
  std::string BaseUrl() const;
  std::string ConfigUrl() const;
  const Options& options() const;

  // ---- Behaviour ----
  void SetRedundancy(Redundancy r);
  void SetRedundancy(std::string role, std::string primary, std::string backup);
  Redundancy GetRedundancy() const;
  void SetSempV1Status(int status);
  void SetVpnLimit(int limit);
  // The next `times` calls (-1: every call) of `method` (empty: any) whose
  // path matches `path_pattern` are refused with `http_status` and a meta
  // error of `code` and `description`; `error_status` empty: the usual
  // status text of the code ("ALREADY_EXISTS", "NOT_FOUND", ...).
  void InjectRefusal(std::string method, std::string path_pattern, int http_status, int code,
                     std::string description, int times = -1, std::string error_status = "");
  // The same, cutting the connection without a reply.
  void InjectFailure(std::string method, std::string path_pattern, BrokerFailure kind,
                     int times = -1);
  // Such calls are carried out as usual, but a success (200) is answered
  // with `body` in place of its record, or, for nullopt, with the connection
  // closed and no reply at all; the first `skip` successes pass unchanged.
  void InjectSpoiledSuccess(std::string method, std::string path_pattern,
                            std::optional<std::string> body, int times = -1, int skip = 0);
  void ClearInjections();
  // After `skip` such calls pass, the next `times` calls (-1: every call) of
  // `method` (empty: any) whose path matches `path_pattern` are held before
  // they are served, as a slow broker holds them, until ReleaseHeld or Stop;
  // then they are served as usual. Held() counts the calls held so far.
  void HoldCalls(std::string method, std::string path_pattern, int times = -1, int skip = 0);
  void ReleaseHeld();
  int Held() const;

  // ---- Recording ----
  std::vector<BrokerCall> Calls() const;
  void ClearCalls();

  // ---- Store (the stored objects, write-only attributes included) ----
  std::optional<json::Value> Vpn(std::string_view name) const;
  std::vector<std::string> VpnNames() const;
  std::optional<json::Value> Queue(std::string_view vpn, std::string_view queue) const;
  // The subscription topics in key order; nullopt when the queue is missing.
  std::optional<std::vector<std::string>> Subscriptions(std::string_view vpn,
                                                        std::string_view queue) const;
  std::optional<json::Value> ClientUsername(std::string_view vpn, std::string_view user) const;
  std::optional<json::Value> ClientProfile(std::string_view vpn, std::string_view profile) const;
  std::optional<json::Value> DmrCluster(std::string_view cluster) const;
  std::optional<json::Value> DmrLink(std::string_view cluster, std::string_view node) const;
  // The remote addresses in key order; nullopt when the link is missing.
  std::optional<std::vector<std::string>> LinkRemoteAddresses(std::string_view cluster,
                                                              std::string_view node) const;
  std::optional<json::Value> Bridge(std::string_view vpn, std::string_view bridge,
                                    std::string_view virtual_router) const;
  // The remote message VPN objects in key order; nullopt when the bridge is
  // missing.
  std::optional<std::vector<json::Value>> BridgeRemoteVpns(std::string_view vpn,
                                                           std::string_view bridge,
                                                           std::string_view virtual_router) const;
  // The whole store and the settings, as GET /__sim/state shows them.
  json::Value State() const;

  // ---- Seeds: create as the matching POST would (same checks, no call
  // recorded); `attributes` adds further attributes of the object. A
  // refusal comes back as an error with its code and description.
  Result<void> SeedVpn(std::string_view name, json::Value attributes = json::Value::object());
  Result<void> SeedQueue(std::string_view vpn, std::string_view queue,
                         json::Value attributes = json::Value::object());
  Result<void> SeedSubscription(std::string_view vpn, std::string_view queue,
                                std::string_view topic);
  Result<void> SeedClientUsername(std::string_view vpn, std::string_view user,
                                  json::Value attributes = json::Value::object());
  Result<void> SeedDmrCluster(std::string_view cluster,
                              json::Value attributes = json::Value::object());
  Result<void> SeedDmrLink(std::string_view cluster, std::string_view node,
                           json::Value attributes = json::Value::object());
  Result<void> SeedBridge(std::string_view vpn, std::string_view bridge,
                          std::string_view virtual_router,
                          json::Value attributes = json::Value::object());

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kit::testing
