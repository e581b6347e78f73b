// The broker's SEMP v1 RPC (XML over HTTP): the two reads that SEMP v2 does
// not offer, the redundancy state (asked by the request gate for every
// request) and the router name (needed to create a DMR cluster).
//
// A client is built at start-up once the broker answered the SEMP v2 probe
// and is handed to the operations with the operator's services. Every call
// posts one XML request to "<scheme>://<solace.host>/SEMP" with Basic
// authentication (the configured user and the decrypted management
// password) through the broker HTTP client, without a retry of its own; a
// call given a deadline ends by it, failing with the framework's time-out
// error (SY99999998) around the cause.
//
// Thread-safety: a client holds only constant settings; the calls may come
// from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/common/record.h"
#include "kit/common/result.h"

namespace kit::net {
class HttpClient;
}  // namespace kit::net

namespace brask::rpc {

// When a call must end; nullopt: no limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// ---- show redundancy ----------------------------------------------------------
// Missing elements read as empty text.

struct RouterStatus {
  std::string Activity;  // "activity", e.g. "Local Active"
};
KIT_RECORD(RouterStatus, KIT_F(Activity));

struct VirtualRouter {
  RouterStatus Status;  // "status"
};
KIT_RECORD(VirtualRouter, KIT_F(Status));

struct VirtualRouters {
  VirtualRouter Primary;  // "primary"
  VirtualRouter Backup;   // "backup"
};
KIT_RECORD(VirtualRouters, KIT_F(Primary), KIT_F(Backup));

struct Redundancy {
  std::string ConfigStatus;            // "config-status"
  std::string RedundancyStatus;        // "redundancy-status"
  std::string ActiveStandbyRole;       // "active-standby-role": "Primary", "Backup", ...
  rpc::VirtualRouters VirtualRouters;  // "virtual-routers"
};
KIT_RECORD(Redundancy, KIT_F(ConfigStatus), KIT_F(RedundancyStatus), KIT_F(ActiveStandbyRole),
           KIT_F(VirtualRouters));

struct RedundancyShow {
  rpc::Redundancy Redundancy;  // "redundancy"
};
KIT_RECORD(RedundancyShow, KIT_F(Redundancy));

struct RedundancyRPC {
  RedundancyShow Show;  // "show"
};
KIT_RECORD(RedundancyRPC, KIT_F(Show));

// <rpc-reply><rpc><show><redundancy>...</redundancy></show></rpc></rpc-reply>
// res.RPC.Show.Redundancy.VirtualRouters.Primary.Status.Activity
struct ShowRedundancyRes {
  RedundancyRPC RPC;  // "rpc"
};
KIT_RECORD(ShowRedundancyRes, KIT_F(RPC));

// ---- show router-name ---------------------------------------------------------

struct RouterNameInfo {
  std::string RouterName;  // "router-name" (inner)
};
KIT_RECORD(RouterNameInfo, KIT_F(RouterName));

struct RouterNameShow {
  RouterNameInfo RouterName;  // "router-name" (outer)
};
KIT_RECORD(RouterNameShow, KIT_F(RouterName));

struct RouterNameRPC {
  RouterNameShow Show;  // "show"
};
KIT_RECORD(RouterNameRPC, KIT_F(Show));

// <rpc-reply><rpc><show><router-name><router-name>NAME</router-name>...
// res.RPC.Show.RouterName.RouterName
struct ShowRouterNameRes {
  RouterNameRPC RPC;  // "rpc"
};
KIT_RECORD(ShowRouterNameRes, KIT_F(RPC));

// ---- the client -----------------------------------------------------------------

// The most reply body a call takes in; a longer reply fails the call.
inline constexpr std::size_t kMaxRpcReplyBytes = std::size_t{4} << 20;

class RpcClient {
 public:
  // `address` is the full RPC address, e.g. "https://10.0.0.1:943/SEMP";
  // `http` must outlive the client.
  RpcClient(kit::net::HttpClient* http, std::string address, std::string user,
            std::string password);

  const std::string& address() const { return address_; }

  // POSTs `request` (an XML text) and returns the reply body after checking
  // the status: anything but 200 fails with "status code[%d] is not
  // expected"; a transport failure (a reply past kMaxRpcReplyBytes
  // included) is returned as it came.
  kit::Result<std::string> Request(std::string_view method, std::string_view request,
                                   Deadline deadline = std::nullopt) const;

  kit::Result<ShowRedundancyRes> ShowRedundancyRPC(Deadline deadline = std::nullopt) const;
  kit::Result<ShowRouterNameRes> ShowRouterName(Deadline deadline = std::nullopt) const;

 private:
  kit::net::HttpClient* http_;
  std::string address_;
  std::string authorization_;  // "Basic <base64 of user:password>"

};

}  // namespace brask::rpc
