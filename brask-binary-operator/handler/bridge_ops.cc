// VPN bridges between a message VPN of this broker and one of another broker
// (or of this broker again), the message-VPN list of another broker, and the
// reachability probe of broker message ports.
//
// The other broker is reached with a SEMP v2 client built for the request
// from the management credential the platform hands over; it lives as long
// as the request.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "brask-binary-operator/handler/broker_calls.h"
#include "brask-binary-operator/handler/operator_handler.h"
#include "brask-binary-operator/handler/services.h"
#include "brask-binary-operator/solace/semp_client.h"
#include "kit/common/error.h"
#include "kit/common/format.h"
#include "kit/log/log.h"
#include "kit/masker/masker.h"
#include "kit/net/dial.h"

namespace brask::handler {
namespace {

// SEMP error code of an object that already exists.
constexpr std::int32_t kAlreadyExists = 10;
// Bridges are always created on the virtual router the broker picks.
constexpr std::string_view kBridgeVirtualRouter = "auto";
// Binding queues let messages live at most this many seconds.
constexpr std::int64_t kBindingQueueMaxTtl = 60;

// Broker message ports probed by CheckNetworkConnectivity.
constexpr int kCompressedPort = 55003;
constexpr int kPlainPort = 55555;
constexpr std::chrono::milliseconds kDialLimit{3000};

// The most of another broker's VPN list that FetchRemoteVpns reads: pages
// (the broker's own page size, 10 by default), and bytes of the names and
// cursors held.
constexpr std::size_t kMaxRemoteVpnPages = 1000;
constexpr std::size_t kMaxRemoteVpnBytes = 1 << 20;

// ---- Management endpoints ------------------------------------------------------

// A management endpoint "scheme://host[:port][/...]": the scheme (lower
// case) and the host with its port, as a SEMP v2 client takes them.
struct Endpoint {
  std::string scheme;
  std::string host;
};

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// An endpoint as it may be logged or answered: nothing of what stands before
// its last "@" (user information, with or without a scheme, whatever bytes
// the password holds) but a leading "scheme:" with its slashes, or the
// slashes alone. Without an "@", the text as it is.
std::string ShownEndpoint(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::size_t keep = 0;
  std::size_t colon = 0;
  while (colon < at && IsSchemeChar(text[colon], colon == 0)) ++colon;
  if (colon > 0 && colon + 1 < at && text[colon] == ':' && text[colon + 1] == '/') {
    keep = colon + 1;
  }
  while (keep < at && text[keep] == '/') ++keep;
  std::string out(text.substr(0, keep));
  out += kit::masker::kSecretMask;
  out += text.substr(at);
  return out;
}

// An endpoint "scheme://[user information@]host[:port][/...]". Refused, with
// the endpoint quoted as ShownEndpoint shows it: one without "scheme://" or
// without a host, one whose port is not a number, and one with an "@" past
// its host (a password holding "/", "?" or "#" would otherwise leave a part
// of itself as the host).
kit::Result<Endpoint> ParseEndpoint(std::string_view text) {
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return kit::Fail(kit::PlainErrorf("parse %q: missing protocol scheme", ShownEndpoint(text)));
  }
  Endpoint ep;
  for (std::size_t i = 0; i < sep; ++i) {
    if (!IsSchemeChar(text[i], i == 0)) {
      return kit::Fail(kit::PlainErrorf("parse %q: invalid scheme", ShownEndpoint(text)));
    }
    ep.scheme.push_back(static_cast<char>(
        text[i] >= 'A' && text[i] <= 'Z' ? text[i] - 'A' + 'a' : text[i]));
  }
  std::string_view rest = text.substr(sep + 3);
  std::string_view authority = rest.substr(0, std::min(rest.size(), rest.find_first_of("/?#")));
  if (rest.substr(authority.size()).find('@') != std::string_view::npos) {
    return kit::Fail(kit::PlainErrorf("parse %q: an \"@\" after the host", ShownEndpoint(text)));
  }
  // User information is not part of the host.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) {
    return kit::Fail(kit::PlainErrorf("parse %q: missing host", ShownEndpoint(text)));
  }
  // The port: what follows the last ":" outside an IPv6 literal's brackets.
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string_view::npos) {
      return kit::Fail(kit::PlainErrorf("parse %q: invalid port", ShownEndpoint(text)));
    }
  }
  ep.host = std::string(authority);
  return ep;
}

// ---- Bridge client usernames -----------------------------------------------------

// Which of the two bridge client usernames the request created itself. Only
// those are removed when the bridge set-up is undone: a username that existed
// before the request belongs to someone else.
struct BridgeUsers {
  bool local = false;
  bool remote = false;
  // A creation was carried out, but its answer (200) held no record.
  bool unreadable = false;
};

dto::MsgVpnClientUsername BridgeUserBody(const std::string& vpn, const Client& client) {
  dto::MsgVpnClientUsername body;
  body.MsgVpnName = vpn;
  body.ClientUsername = client.Username;
  body.Password = client.Password;
  body.Enabled = true;
  return body;
}

// Creates the local user in the local VPN and the remote user in the other
// side's VPN; an existing user is accepted. `created` tells which of them
// this call created, also when the broker answered that creation 200 with a
// reply that does not decode (which fails the call).
kit::Result<void> CreateBridgeUsers(const kit::Context& ctx, const Services& services,
                                    const CreateMsgVpnBridgeReq& req,
                                    const std::shared_ptr<solace::SEMPClient>& other,
                                    BridgeUsers* created) {
  auto local = LocalSemp(ctx, services, "create local vpn client user");
  if (!local) return kit::Fail(local.error());
  auto r = (*local)->CreateVpnClientUser(BridgeUserBody(req.MsgVpnName, req.LocalClient));
  const auto made = [&] { return r || DoneWithoutRecord(r.error()); };
  const auto accepted = [&] {
    return r || (r.error().IsRefusal() && r.error().Code() == kAlreadyExists);
  };
  if (made()) {
    created->local = true;
    created->unreadable = !r;
  }
  if (!accepted()) {
    return kit::Fail(CreationCallError(
        ctx, r.error(), "request to local broker create vpn client user",
        "create local vpn client user",
        kit::Sprintf("local vpn[%s] client user[%s]", req.MsgVpnName, req.LocalClient.Username)));
  }

  r = other->CreateVpnClientUser(BridgeUserBody(req.RemoteMsgVpnName, req.RemoteClient));
  if (made()) {
    created->remote = true;
    created->unreadable = !r;
  }
  if (!accepted()) {
    return kit::Fail(
        CreationCallError(ctx, r.error(), "request to remote broker create vpn client user",
                          "create remote vpn client user",
                          kit::Sprintf("remote vpn[%s] client user[%s]", req.RemoteMsgVpnName,
                                       req.RemoteClient.Username)));
  }
  return {};
}

// Deletes the bridge client usernames named by `which`, the local one first;
// a failed local deletion leaves the other side alone. The deletions get a
// time limit of their own (kCompensationTimeout for both): the step that
// failed may have used up the request's budget.
kit::Result<void> DeleteBridgeUsers(const kit::Context& ctx, const Services& services,
                                    const CreateMsgVpnBridgeReq& req,
                                    const std::shared_ptr<solace::SEMPClient>& other,
                                    BridgeUsers which) {
  const auto deadline = CompensationDeadline();
  if (which.local) {
    dto::MsgVpnClientUsername user;
    user.MsgVpnName = req.MsgVpnName;
    user.ClientUsername = req.LocalClient.Username;
    auto local = services.Semp();
    if (local) *local = (*local)->WithDeadline(deadline);
    if (!local) {
      kit::log::Errorf(ctx, "delete local vpn[%s] client user[%s] failed: %v", user.MsgVpnName,
                       user.ClientUsername, local.error());
      return kit::Fail(local.error());
    }
    if (auto r = (*local)->DeleteVpnClientUser(user); !r) {
      kit::log::Errorf(ctx, "delete local vpn[%s] client user[%s] failed: %v", user.MsgVpnName,
                       user.ClientUsername, r.error());
      return kit::Fail(r.error().error());
    }
  }
  if (which.remote) {
    dto::MsgVpnClientUsername user;
    user.MsgVpnName = req.RemoteMsgVpnName;
    user.ClientUsername = req.RemoteClient.Username;
    if (auto r = other->WithDeadline(deadline)->DeleteVpnClientUser(user); !r) {
      kit::log::Errorf(ctx, "delete remote vpn[%s] client user[%s] failed: %v", user.MsgVpnName,
                       user.ClientUsername, r.error());
      return kit::Fail(r.error().error());
    }
  }
  return {};
}

}  // namespace

// ---- CreateMsgVpnBridge and its steps ----------------------------------------------

kit::Result<void> OperatorHandler::CreateMsgVpnBridge(const CreateMsgVpnBridgeReq& req) {
  std::shared_ptr<solace::SEMPClient> other;
  if (req.BridgeType == "remote") {
    const ManagementCredential& cred = req.RemoteManagementCredential;
    auto ep = ParseEndpoint(cred.Endpoint);
    if (!ep) {
      kit::log::Errorf(Ctx, "parse remote management credential endpoint[%s] failed: %v",
                       ShownEndpoint(cred.Endpoint), ep.error());
      return kit::Fail(ep.error());
    }
    auto client = solace::InitSEMPClient(services_->brokers, ep->host, cred.Username, cred.Password, ep->scheme);
    if (!client) {
      ManagementCredential shown = cred;
      shown.Endpoint = ShownEndpoint(shown.Endpoint);
      if (!shown.Password.empty()) shown.Password = std::string(kit::masker::kSecretMask);
      kit::log::Errorf(Ctx, "init remote SEMP client[%#v] failed: %v", shown, client.error());
      return kit::Fail(client.error());
    }
    other = (*client)
                ->WithMaxReplyBytes(solace::kMaxRemoteReplyBytes)
                ->WithDeadline(kit::contexts::RequestDeadline(Ctx));
  } else {
    // Both sides live on this broker.
    auto local = LocalSemp(Ctx, *services_, "create local vpn client user");
    if (!local) return kit::Fail(local.error());
    other = *std::move(local);
  }

  BridgeUsers created;
  if (auto users = CreateBridgeUsers(Ctx, *services_, req, other, &created); !users) {
    // A user that the broker created but answered without a record is
    // removed with the other one this request made, as after a failed
    // binding queue; any other failure of this step leaves what was made.
    if (created.unreadable) (void)DeleteBridgeUsers(Ctx, *services_, req, other, created);
    return users;
  }
  if (auto queued = createBridgeQueue(req, other); !queued) {
    // The outcome of the removal does not change the answer: the queue
    // failure is what the caller needs to hear.
    (void)DeleteBridgeUsers(Ctx, *services_, req, other, created);
    return queued;
  }
  KIT_TRY(createBridgeObject(req, other));
  KIT_TRY(createBridgeRemoteConnections(req, other));
  return {};
}

kit::Result<void> OperatorHandler::createBridgeClientUser(
    const CreateMsgVpnBridgeReq& req, const std::shared_ptr<solace::SEMPClient>& other) {
  BridgeUsers created;
  return CreateBridgeUsers(Ctx, *services_, req, other, &created);
}

kit::Result<void> OperatorHandler::createBridgeQueue(
    const CreateMsgVpnBridgeReq& req, const std::shared_ptr<solace::SEMPClient>& other) {
  if (!req.Guaranteed) return {};
  CreateQueuesReq queue;
  queue.VpnName = req.MsgVpnName;
  queue.QueueNames = {req.BridgeQueueName};
  queue.AccessType = "exclusive";
  queue.EgressEnabled = true;
  queue.IngressEnabled = true;
  queue.Permission = "consume";
  queue.MaxTtl = kBindingQueueMaxTtl;
  if (auto r = CreateQueues(queue); !r) {
    kit::log::Errorf(Ctx, "create local broker bridge binding queue[%s] failed: %v",
                     req.BridgeQueueName, r.error());
    return r;
  }
  queue.VpnName = req.RemoteMsgVpnName;
  if (auto r = createQueuesOn(queue, other); !r) {
    kit::log::Errorf(Ctx, "create remote broker bridge binding queue[%s] failed: %v",
                     req.BridgeQueueName, r.error());
    return r;
  }
  return {};
}

kit::Result<void> OperatorHandler::createBridgeObject(
    const CreateMsgVpnBridgeReq& req, const std::shared_ptr<solace::SEMPClient>& other) {
  auto local = LocalSemp(Ctx, *services_, "create local vpn bridge");
  if (!local) return kit::Fail(local.error());
  dto::MsgVpnBridge bridge;
  bridge.BridgeName = req.BridgeName;
  bridge.BridgeVirtualRouter = std::string(kBridgeVirtualRouter);
  bridge.Enabled = true;
  bridge.MsgVpnName = req.MsgVpnName;
  bridge.RemoteAuthenticationBasicClientUsername = req.RemoteClient.Username;
  bridge.RemoteAuthenticationBasicPassword = req.RemoteClient.Password;
  if (auto r = (*local)->CreateMsgVpnBridge(bridge); !r) {
    return kit::Fail(BrokerCallError(Ctx, r.error(), "request to broker create local vpn bridge",
                                     "create local vpn bridge"));
  }

  bridge.MsgVpnName = req.RemoteMsgVpnName;
  bridge.RemoteAuthenticationBasicClientUsername = req.LocalClient.Username;
  bridge.RemoteAuthenticationBasicPassword = req.LocalClient.Password;
  if (auto r = other->CreateMsgVpnBridge(bridge); !r) {
    return kit::Fail(BrokerCallError(Ctx, r.error(), "request to broker create remote vpn bridge",
                                     "create remote vpn bridge"));
  }
  return {};
}

kit::Result<void> OperatorHandler::createBridgeRemoteConnections(
    const CreateMsgVpnBridgeReq& req, const std::shared_ptr<solace::SEMPClient>& other) {
  auto local = LocalSemp(Ctx, *services_, "create local broker bridge remote connections");
  if (!local) return kit::Fail(local.error());
  dto::MsgVpnBridgeRemoteMsgVpn entry;
  entry.BridgeName = req.BridgeName;
  entry.BridgeVirtualRouter = std::string(kBridgeVirtualRouter);
  entry.QueueBinding = req.BridgeQueueName;
  entry.CompressedDataEnabled = req.Compressed;
  entry.TLSEnabled = req.TlsEnabled;
  entry.Enabled = true;

  entry.MsgVpnName = req.MsgVpnName;
  entry.RemoteMsgVpnName = req.RemoteMsgVpnName;
  entry.ClientUsername = req.RemoteClient.Username;
  entry.Password = req.RemoteClient.Password;
  for (const std::string& address : req.RemoteAddresses) {
    entry.RemoteMsgVpnLocation = address;
    if (auto r = (*local)->CreateMsgVpnBridgeRemoteMsgVpn(entry); !r) {
      return kit::Fail(BrokerCallError(
          Ctx, r.error(), "request to local broker to create bridge remote connections",
          "create local broker bridge remote connections"));
    }
  }

  entry.MsgVpnName = req.RemoteMsgVpnName;
  entry.RemoteMsgVpnName = req.MsgVpnName;
  entry.ClientUsername = req.LocalClient.Username;
  entry.Password = req.LocalClient.Password;
  for (const std::string& address : req.LocalAddresses) {
    entry.RemoteMsgVpnLocation = address;
    if (auto r = other->CreateMsgVpnBridgeRemoteMsgVpn(entry); !r) {
      return kit::Fail(BrokerCallError(
          Ctx, r.error(), "request to remote broker to create bridge remote connections",
          "create remote broker bridge remote connections"));
    }
  }
  return {};
}

kit::Result<void> OperatorHandler::deleteBridgeClient(
    const CreateMsgVpnBridgeReq& req, const std::shared_ptr<solace::SEMPClient>& other) {
  return DeleteBridgeUsers(Ctx, *services_, req, other, BridgeUsers{true, true});
}

// ---- Other operations -----------------------------------------------------------------

kit::Result<void> OperatorHandler::DeleteMsgVpnBridge(const DeleteMsgVpnBridgeReq& req) {
  auto local = LocalSemp(Ctx, *services_, "delete msg vpn bridge");
  if (!local) return kit::Fail(local.error());
  auto r = (*local)->DeleteMsgVpnBridge(req.MsgVpnName, req.BridgeName, kBridgeVirtualRouter);
  if (r) return {};
  return kit::Fail(BrokerCallError(Ctx, r.error(), "request to broker delete msg vpn bridge",
                                   "delete msg vpn bridge"));
}

kit::Result<FetchRemoteVpnsRes> OperatorHandler::FetchRemoteVpns(const FetchRemoteVpnsReq& req) {
  auto ep = ParseEndpoint(req.Endpoint);
  if (!ep) {
    kit::log::Errorf(Ctx, "parse url failed: %v", ep.error());
    return kit::Fail(ep.error());
  }
  auto client = solace::InitSEMPClient(services_->brokers, ep->host, req.Username, req.Password, ep->scheme);
  if (!client) {
    kit::log::Errorf(Ctx, "init SEMP client failed: %v", client.error());
    return kit::Fail(client.error());
  }
  auto bound = (*client)
                   ->WithMaxReplyBytes(solace::kMaxRemoteReplyBytes)
                   ->WithDeadline(kit::contexts::RequestDeadline(Ctx));
  // The broker lists a page at a time: every page up to the last, the one
  // without a cursor, makes the answer. What the other broker hands out is
  // held only up to kMaxRemoteVpnPages pages and kMaxRemoteVpnBytes bytes of
  // names and cursors.
  const auto fail = [&](kit::Error e) -> kit::Result<FetchRemoteVpnsRes> {
    kit::log::Errorf(Ctx, "get remote vpns failed: %v", e);
    return kit::Fail(std::move(e));
  };
  FetchRemoteVpnsRes res;
  std::set<std::string> seen;
  std::size_t held = 0;
  std::string cursor;  // empty: the first page
  for (std::size_t pages = 1;; ++pages) {
    auto r = bound->GetVPNs(CursorParam(cursor));
    if (!r) return fail(r.error().error());
    for (const dto::MsgVpn& vpn : r->Data) {
      held += vpn.MsgVpnName.size() + 1;
      res.Vpns.push_back(vpn.MsgVpnName);
    }
    std::string next = NextCursor(r->Meta);
    held += next.size();
    if (held > kMaxRemoteVpnBytes) {
      return fail(
          kit::PlainErrorf("the broker's VPN list is longer than %d bytes", kMaxRemoteVpnBytes));
    }
    if (next.empty()) return res;
    if (pages >= kMaxRemoteVpnPages) {
      return fail(kit::PlainErrorf("the broker's VPN list runs past %d pages", kMaxRemoteVpnPages));
    }
    if (!seen.insert(next).second) {
      // The cursor is the peer's text, of any length: the error shows its
      // start only.
      constexpr std::size_t kShown = 64;
      return fail(kit::PlainErrorf("the broker handed out the cursor %q%s (%d bytes) twice",
                                   std::string_view(next).substr(0, kShown),
                                   next.size() > kShown ? "..." : "", next.size()));
    }
    cursor = std::move(next);
  }
}

kit::Result<void> OperatorHandler::CheckNetworkConnectivity(
    const CheckNetworkConnectivityReq& req) {
  const int port = req.Compressed ? kCompressedPort : kPlainPort;
  for (const std::string& host : req.Hosts) {
    std::string address = host.find(':') != std::string::npos
                              ? "[" + host + "]:" + std::to_string(port)
                              : host + ":" + std::to_string(port);
    // Only the attempt matters to the caller; its outcome is not reported.
    (void)kit::net::DialTcp(address, kDialLimit);
  }
  return {};
}

}  // namespace brask::handler
