// Message VPN, client username and management credential operations.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "brask-binary-operator/handler/broker_calls.h"
#include "brask-binary-operator/handler/operator_handler.h"
#include "brask-binary-operator/handler/services.h"
#include "brask-binary-operator/solace/semp_client.h"
#include "brask-binary-operator/util/aes.h"
#include "kit/common/error.h"
#include "kit/common/format.h"
#include "kit/log/log.h"

namespace brask::handler {
namespace {

// SEMP error codes.
constexpr std::int32_t kNotFound = 6;  // no such object
constexpr std::int32_t kVpnLimitReached = 135;

// The client-username body of a create or update request: its five keys,
// enabled.
template <class Req>
dto::MsgVpnClientUsername ClientUsernameBody(const Req& req) {
  dto::MsgVpnClientUsername body;
  body.MsgVpnName = req.MsgVpnName;
  body.ClientUsername = req.ClientUsername;
  body.ACLProfileName = req.AclProfileName;
  body.ClientProfileName = req.ClientProfileName;
  body.Enabled = true;
  body.Password = req.Password;
  return body;
}

}  // namespace

kit::Result<void> OperatorHandler::CreateMsgVPNs(const CreateMsgVpnsReq& req) {
  auto client = LocalSemp(Ctx, *services_, "create msg vpns");
  if (!client) return kit::Fail(client.error());
  for (std::size_t i = 0; i < req.Vpns.size(); ++i) {
    const VPN& vpn = req.Vpns[i];
    dto::MsgVpn body;
    body.MsgVpnName = vpn.MsgVpnName;
    body.DmrEnabled = vpn.DmrEnabled;
    body.MaxMsgSpoolUsage = vpn.MaxMsgSpoolUsage;
    body.AuthenticationBasicType = "internal";
    body.Enabled = vpn.Enable;
    auto created = (*client)->CreateMsgVPN(body);
    if (!created) {
      // Undo only what this request created, oldest first; the creation
      // failure is what the caller needs to hear, so removal failures are
      // dropped. The failed creation itself is undone only when the broker
      // answered that it carried it out (200 with a reply that does not
      // decode): one that was refused met a VPN that stood before the
      // request, and one without an answer may have.
      const solace::SempFailure& f = created.error();
      UndoVpnCreations(req, DoneWithoutRecord(f) ? i + 1 : i);
      if (f.IsRefusal() && f.Code() == kVpnLimitReached) {
        return kit::Fail(kit::PlainErrorf(
            "the vpns number[%d] of VPNs are over the limit,and the remaining number that can be "
            "created is %d",
            req.Vpns.size(), i));
      }
      return kit::Fail(CreationCallError(Ctx, f, "request to broker createMsgVpn",
                                         "create msg vpns",
                                         kit::Sprintf("msg vpn[%s]", vpn.MsgVpnName)));
    }

    dto::ClientProfile profile;
    profile.MsgVpnName = vpn.MsgVpnName;
    profile.ClientProfileName = "default";
    profile.AllowBridgeConnectionsEnabled = true;
    profile.AllowGuaranteedEndpointCreateEnabled = true;
    profile.AllowGuaranteedMsgReceiveEnabled = true;
    profile.AllowGuaranteedMsgSendEnabled = true;
    profile.CompressionEnabled = true;
    profile.TLSAllowDowngradeToPlainTextEnabled = true;
    auto updated = (*client)->UpdateVpnClientProfile(profile);
    if (!updated) {
      // A plain failure here goes back to the caller without a log line.
      return kit::Fail(
          BrokerCallError(Ctx, updated.error(), "request to broker update vpn client profile", ""));
    }

    UpdateVpnClientUserReq user;
    user.ClientUsername = "default";
    user.MsgVpnName = vpn.MsgVpnName;
    user.Password = services_->solace.default_client_password;
    KIT_TRY(UpdateVpnClientUser(user));
  }
  return {};
}

void OperatorHandler::UndoVpnCreations(const CreateMsgVpnsReq& req, std::size_t created) {
  if (created == 0) return;
  // The deletions get a time limit of their own: the creation that failed
  // may have used up the request's budget.
  auto client = services_->Semp();
  if (!client) return;
  auto undo = (*client)->WithDeadline(CompensationDeadline());
  for (std::size_t j = 0; j < created; ++j) {
    (void)undo->DeleteMsgVPN(req.Vpns[j].MsgVpnName);
  }
}

kit::Result<void> OperatorHandler::UpdateMsgVPN(const UpdateMsgVPNReq& req) {
  auto client = LocalSemp(Ctx, *services_, "update msg vpn");
  if (!client) return kit::Fail(client.error());
  dto::MsgVpn body;
  body.MsgVpnName = req.MsgVpnName;
  body.DmrEnabled = req.DmrEnabled;
  body.MaxMsgSpoolUsage = req.MaxMsgSpoolUsage;
  auto r = (*client)->UpdateMsgVPN(body);
  if (r) return {};
  return kit::Fail(
      BrokerCallError(Ctx, r.error(), "request to broker updateMsgVpn", "update msg vpn"));
}

kit::Result<void> OperatorHandler::CreateVpnClientUser(const CreateVpnClientUserReq& req) {
  auto client = LocalSemp(Ctx, *services_, "create vpn client user");
  if (!client) return kit::Fail(client.error());
  auto r = (*client)->CreateVpnClientUser(ClientUsernameBody(req));
  if (r) return {};
  return kit::Fail(BrokerCallError(Ctx, r.error(), "request to broker create vpn client user",
                                   "create vpn client user"));
}

kit::Result<void> OperatorHandler::UpdateVpnClientUser(const UpdateVpnClientUserReq& req) {
  auto client = LocalSemp(Ctx, *services_, "update vpn client user");
  if (!client) return kit::Fail(client.error());
  auto r = (*client)->UpdateVpnClientUser(ClientUsernameBody(req));
  if (r) return {};
  return kit::Fail(BrokerCallError(Ctx, r.error(), "request to broker update vpn client user",
                                   "update vpn client user"));
}

kit::Result<std::shared_ptr<GetVpnClientUserRes>> OperatorHandler::GetVpnClientUser(
    const GetVpnClientUserReq& req) {
  auto client = LocalSemp(Ctx, *services_, "get vpn client user");
  if (!client) return kit::Fail(client.error());
  auto r = (*client)->GetVpnClientUser(req.VpnName, req.ClientUserName);
  if (!r) {
    if (r.error().IsRefusal() && r.error().Code() == kNotFound) {
      return std::shared_ptr<GetVpnClientUserRes>();
    }
    return kit::Fail(BrokerCallError(Ctx, r.error(), "request to broker get vpn client user",
                                     "get vpn client user"));
  }
  const dto::MsgVpnClientUsername& d = r->Data;
  auto res = std::make_shared<GetVpnClientUserRes>();
  res->AclProfileName = d.ACLProfileName;
  res->ClientProfileName = d.ClientProfileName;
  res->ClientUsername = d.ClientUsername;
  res->MsgVpnName = d.MsgVpnName;
  res->Password = d.Password;
  return res;
}

kit::Result<GetMangementCredentialRes> OperatorHandler::GetMangementCredential() {
  const config::Solace& conf = services_->solace;
  auto password = util::DecryptByAES(conf.password, conf.password_key);
  if (!password) {
    kit::log::Errorsf("decrypt password failed: %v", password.error());
    return kit::Fail(password.error());
  }
  GetMangementCredentialRes res;
  res.Username = conf.user;
  res.Password = *std::move(password);
  return res;
}

}  // namespace brask::handler
