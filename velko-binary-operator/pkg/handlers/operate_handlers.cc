#include "velko-binary-operator/pkg/handlers/operate_handlers.h"

#include <exception>
#include <thread>

#include "kit/client/mesh/mesh_client.h"
#include "kit/common/error.h"
#include "kit/handler/base/method.h"
#include "kit/log/log.h"
#include "orvix-common/errcode/error_code.h"
#include "velko-binary-operator/pkg/common/runtime_params.h"
#include "velko-binary-operator/pkg/handlers/recovery.h"
#include "velko-binary-operator/pkg/remote/client/cluster_client.h"
#include "velko-binary-operator/pkg/utils/shell.h"
#include "velko-binary-operator/pkg/utils/tries.h"

namespace velko::handlers {

namespace ec = orvix::errcode;
namespace mesh = kit::client::mesh;
using kit::log::Errorf;
using kit::log::Infof;

KIT_METHODS(OperateHandlers, OperateMember);

namespace {

constexpr int kCallbackAttempts = 5;
constexpr std::chrono::seconds kCallbackTimeout{30};
constexpr std::string_view kSwitchBackAlert = "switch back bootstrap flag failed";

// What one operation needs once its request has been answered.
struct Operation {
  kit::Context ctx;
  ServicesPtr services;
  std::string trace;
  std::chrono::milliseconds pause;

  kit::Result<void> Execute(const std::string& command) const {
    Infof(ctx, "[%s] execute shell: %s", trace, command);
    auto r = utils::RunBash(command);
    if (!r) return kit::Fail(r.error());
    return {};
  }

  // The in-place edit replacing every `from` by `to` in the option file.
  kit::Result<void> ReplaceInOptionFile(std::string_view from, std::string_view to) const {
    const std::string path = services->conf->GetString("mysql.mysql_config_path");
    const std::string expr = "s/" + std::string(from) + "/" + std::string(to) + "/g";
    return Execute("sed -i " + utils::ShellQuote(expr) + " " + utils::ShellQuote(path));
  }

  void Alert(const std::string& message) const {
    common::RuntimeParams params;
    remote::client::ClusterClient client(*services->conf, *services->members, params);
    auto r =
        client.SendAlertMessage(services->conf->GetString("cluster_id"), kSwitchBackAlert, message);
    if (!r) {
      Errorf(ctx, "[%s] send alert message to status mgmt failed, err=%++v", trace, r.error());
    } else {
      Infof(ctx, "[%s] send alert message to status mgmt", trace);
    }
  }

  kit::Result<void> StartMember(bool as_master) const {
    if (as_master) KIT_TRY(ReplaceInOptionFile(kBootstrapOff, kBootstrapOn));
    kit::Result<void> restarted;
    try {
      restarted = Execute("systemctl restart mysql");
    } catch (const std::exception& e) {
      restarted = kit::Fail(kit::PlainErrorf("%s", e.what()));
    }
    if (!as_master) return restarted;
    // The flag goes back OFF whatever the restart gave; left ON, the next
    // restart of this server would bootstrap a second group.
    auto back = ReplaceInOptionFile(kBootstrapOn, kBootstrapOff);
    if (back) return restarted;
    const std::string path = services->conf->GetString("mysql.mysql_config_path");
    Errorf(ctx, "[%s] switch back the bootstrap flag in %s failed, err=%++v", trace, path,
           back.error());
    Alert(
        kit::Sprintf("switch back the bootstrap flag of group replication in %s failed, "
                     "the flag is still ON, err=%v",
                     path, back.error()));
    if (!restarted) {
      return kit::Fail(kit::PlainErrorf("%v; switch back the bootstrap flag failed: %v",
                                        restarted.error(), back.error()));
    }
    return kit::Fail(kit::PlainErrorf("switch back the bootstrap flag failed: %v", back.error()));
  }

  kit::Result<void> Run(const OperateMemberDTO& req) const {
    if (req.Type == 0 || req.Type == 2) {
      // A restore cut short leaves the data directory half moved or half
      // copied: mysql is not started on it until the restore is finished.
      if (auto r = NoUnfinishedRestore(services->recovery_lock); !r) {
        Errorf(ctx, "[%s] %v", trace, r.error());
        return r;
      }
    }
    switch (req.Type) {
      case 0:
        return StartMember(req.AsMaster);
      case 1:
        return Execute("systemctl stop mysql");
      case 2:
        return Execute("systemctl restart mysql");
      default:
        return {};
    }
  }

  void Callback(std::string_view type_name, const OperateCallbackDTO& body) const {
    auto client = mesh::NewMeshClient();
    const config::Store& conf = *services->conf;
    const bool delivered = utils::TryTimes(
        kCallbackAttempts,
        [&] {
          CommonResponse reply;
          auto req = mesh::NewMeshRequest(
              kit::codec::ValueOf(body),
              mesh::WithEventID(conf.GetString("orvix.operate_callback_topic_id")),
              mesh::WithTopicType(conf.GetString("orvix.operate_callback_topic_type")),
              mesh::WithTimeout(kCallbackTimeout));
          auto r = client->SyncCall(kit::Context(), req, kit::codec::Ref(reply));
          if (!r.error && reply.ErrorCode == "0") return true;
          if (!r.error) {
            Errorf(ctx, "[%s] callback %s operate to orvix failed, err=%s", trace, type_name,
                   reply.ErrorMsg);
          } else {
            Errorf(ctx, "[%s] callback %s operate to orvix failed, err=%++v", trace, type_name,
                   *r.error);
          }
          return false;
        },
        [&] { std::this_thread::sleep_for(pause); });
    if (!delivered) {
      Errorf(ctx, "[%s] callback %s operate to orvix more than 3 times", trace, type_name);
    }
  }

  // Carries the operation out; asynchronously it reports the outcome and
  // returns nothing.
  kit::Result<void> Do(const OperateMemberDTO& req) const {
    const std::string_view type_name = ec::OperateTypeMap[static_cast<int>(req.Type)];
    Infof(ctx, "[%s] %s member", trace, type_name);
    kit::Result<void> outcome;
    try {
      outcome = Run(req);
    } catch (const std::exception& e) {
      outcome = kit::Fail(kit::PlainErrorf("%s", e.what()));
    }
    if (req.IsSynch) return outcome;
    OperateCallbackDTO body;
    body.OperateId = req.OperateId;
    body.Status = outcome ? 1 : -1;
    if (!outcome) body.ErrorMessage = outcome.error().Text();
    try {
      Callback(type_name, body);
    } catch (const std::exception& e) {
      Errorf(ctx, "[%s] callback %s operate to orvix failed, err=%++v", trace, type_name, e.what());
    }
    if (outcome) Infof(ctx, "[%s] %s member success", trace, type_name);
    return {};
  }
};

}  // namespace

kit::Result<void> OperateHandlers::OperateMember(const OperateMemberDTO& req) {
  const std::string trace = TraceId();
  const std::string_view type_name = ec::OperateTypeMap[static_cast<int>(req.Type)];
  Infof(Ctx, "[%s] operate member, cmd: %s", trace, type_name);
  if ((req.Type == 0 || req.Type == 2) && req.AsMaster) {
    const std::string own = services_->members->CurrentMember().MemberId;
    for (const auto& m : services_->members->GetMembers()) {
      if (m.MemberId != own && m.Role == common::kRoleMaster) {
        Errorf(Ctx,
               "[%s] operate member, cmd: %s failed, because there is a master exists in cluster",
               trace, type_name);
        return kit::Fail(kit::Errorf(ec::ERROR_CODE_START_MEMBER_FAILED,
                                     "start member failed, cause: master member is exists"));
      }
    }
  }
  Operation op{Ctx, services_, trace, callback_pause};
  if (!req.IsSynch) {
    std::thread([op = std::move(op), req] { (void)op.Do(req); }).detach();
    return {};
  }
  auto r = op.Do(req);
  if (r) return {};
  switch (req.Type) {
    case 0:
      return kit::Fail(kit::Errorf(ec::ERROR_CODE_START_MEMBER_FAILED,
                                   "start member failed, cause: %++v", r.error()));
    case 1:
      return kit::Fail(kit::Errorf(ec::ERROR_CODE_STOP_MEMBER_FAILED,
                                   "stop member failed, cause: %++v", r.error()));
    case 2:
      return kit::Fail(kit::Errorf(ec::ERROR_CODE_RESTART_MEMBER_FAILED,
                                   "restart member failed, cause: %++v", r.error()));
    default:
      return {};
  }
}

}  // namespace velko::handlers
