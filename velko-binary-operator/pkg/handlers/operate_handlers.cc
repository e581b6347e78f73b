#include "velko-binary-operator/pkg/handlers/operate_handlers.h"

#include <exception>
#include <mutex>
#include <thread>

#include "kit/client/mesh/mesh_client.h"
#include "kit/common/error.h"
#include "kit/handler/base/method.h"
#include "kit/log/log.h"
#include "orvix-common/errcode/error_code.h"
#include "velko-binary-operator/pkg/handlers/recovery.h"
#include "velko-binary-operator/pkg/mysql/base_operator.h"
#include "velko-binary-operator/pkg/utils/files.h"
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

// What one operation needs once its request has been answered.
struct Operation {
  kit::Context ctx;
  ServicesPtr services;
  std::string trace;
  std::chrono::milliseconds pause;
  BootstrapWait bootstrap_wait;
  BootstrapWait server_wait;

  kit::Result<void> Execute(const std::string& command) const {
    Infof(ctx, "[%s] execute shell: %s", trace, command);
    auto r = utils::RunBash(command);
    if (!r) return kit::Fail(r.error());
    return {};
  }

  void Alert(const std::string& message) const {
    if (auto r = SendSwitchBackAlert(*services, message); !r) {
      Errorf(ctx, "[%s] send alert message to status mgmt failed, err=%++v", trace, r.error());
    } else {
      Infof(ctx, "[%s] send alert message to status mgmt", trace);
    }
  }

  kit::Result<void> Restart() const {
    try {
      return Execute("systemctl restart mysql");
    } catch (const std::exception& e) {
      return kit::Fail(kit::PlainErrorf("%s", e.what()));
    }
  }

  // A failed switch-back: logged, alerted and returned, joined to the
  // restart's own failure.
  kit::Result<void> SwitchBackFailed(const kit::Result<void>& restarted, std::string_view what,
                                     const kit::Error& cause, const std::string& alert) const {
    Errorf(ctx, "[%s] %s failed, err=%++v", trace, what, cause);
    Alert(alert);
    if (!restarted) {
      return kit::Fail(
          kit::PlainErrorf("%v; %s failed: %v", restarted.error(), what, cause));
    }
    return kit::Fail(kit::PlainErrorf("%s failed: %v", what, cause));
  }

  kit::Result<void> StartMember(bool as_master) const {
    if (!as_master) return Restart();
    // One bootstrap start at a time: a second one would find the flag ON
    // already, and its failure must not take the first one's mark away.
    std::unique_lock<std::mutex> alone(BootstrapLock(), std::try_to_lock);
    if (!alone) {
      kit::Error busy("another bootstrap start is running, mysql is not restarted");
      Errorf(ctx, "[%s] %v", trace, busy);
      return kit::Fail(std::move(busy));
    }
    const mysql::CfgOperator cfg = OptionFileOf(*services);
    const std::string& path = cfg.path();
    const std::string mark = BootstrapMarkOf(services->recovery_lock);
    // The mark comes first: a process that ends from here on leaves the flag
    // to be switched back at its next start. A mark that stands already (an
    // earlier switch-back failed) stays until a switch-back succeeds.
    const bool marked_before = utils::ExistsPath(mark);
    if (auto r = WriteBootstrapMark(mark, path); !r) {
      Errorf(ctx, "[%s] write the bootstrap mark %s failed, err=%++v", trace, mark, r.error());
      return r;
    }
    Infof(ctx, "[%s] switch the bootstrap flag ON in %s", trace, path);
    auto on = cfg.SwitchLine(kBootstrapOff, kBootstrapOn);
    if (on && *on == 0 && marked_before) {
      // The flag that an earlier failed switch-back left ON: this start
      // restarts with it as it stands, and switches it back as usual.
      if (auto left_on = cfg.CountLine(kBootstrapOn); left_on && *left_on > 0) {
        Infof(ctx, "[%s] the bootstrap flag is ON already in %s, left by the mark %s", trace, path,
              mark);
        on = *left_on;
      }
    }
    if (!on || *on == 0) {
      if (auto r = marked_before ? kit::Result<void>() : utils::RemoveFileSynced(mark); !r) {
        Errorf(ctx, "[%s] remove the bootstrap mark %s failed, err=%++v", trace, mark, r.error());
      }
      kit::Error why = on ? kit::PlainErrorf(
                                "the bootstrap flag was not switched on: the [mysqld] group of %s "
                                "has no line \"%s\", mysql is not restarted",
                                path, kBootstrapOff)
                          : kit::PlainErrorf("switch the bootstrap flag ON in %s failed: %v", path,
                                             on.error());
      Errorf(ctx, "[%s] %v", trace, why);
      return kit::Fail(std::move(why));
    }
    const kit::Result<void> restarted = Restart();
    // The flag goes back OFF whatever the restart gave; left ON, the next
    // restart of this server would bootstrap a second group.
    Infof(ctx, "[%s] switch the bootstrap flag back OFF in %s", trace, path);
    if (auto back = cfg.SwitchLine(kBootstrapOn, kBootstrapOff); !back) {
      return SwitchBackFailed(
          restarted, "switch back the bootstrap flag", back.error(),
          FlagStillOnAlert(path, back.error()));
    }
    // The running server keeps the setting it started with: left ON, the
    // next start of Group Replication would bootstrap a second group.
    if (auto off = SwitchBootstrapOffInServer(*services, trace, bootstrap_wait,
                                              restarted.has_value());
        !off) {
      return SwitchBackFailed(
          restarted, "switch off the bootstrap setting in mysql", off.error(),
          SettingStillOnAlert(off.error()));
    }
    if (!restarted) {
      // A server whose restart failed may still come up later with the
      // setting it read while the flag was ON: the mark stays, so that the
      // operator's next start switches it off there.
      Infof(ctx, "[%s] the restart failed, the bootstrap mark %s stays", trace, mark);
      return restarted;
    }
    if (auto r = utils::RemoveFileSynced(mark); !r) {
      Errorf(ctx, "[%s] remove the bootstrap mark %s failed, err=%++v", trace, mark, r.error());
    }
    return restarted;
  }

  // Whether the server answers now.
  bool Answers() const {
    return services->pool != nullptr && mysql::BaseOperator(trace, services->pool).Ping();
  }

  // Waits, within server_wait.limit, until the server answers (`up`) or no
  // longer answers: systemctl may return before the server listens, or
  // while it still ends.
  kit::Result<void> WaitForServer(bool up) const {
    const auto deadline = std::chrono::steady_clock::now() + server_wait.limit;
    while (Answers() != up) {
      if (std::chrono::steady_clock::now() >= deadline) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(server_wait.limit).count();
        kit::Error err = up ? kit::PlainErrorf("mysql did not answer within %ds", seconds)
                            : kit::PlainErrorf("mysql still answered %ds after the stop", seconds);
        Errorf(ctx, "[%s] %v", trace, err);
        return kit::Fail(std::move(err));
      }
      server_wait.Pause();
    }
    return {};
  }

  kit::Result<void> Run(const OperateMemberDTO& req) const {
    if (req.Type < 0 || req.Type > 2) return {};
    // A recovery stops the server and rewrites its data directory, and a
    // restore cut short leaves it half moved or half copied: the server is
    // neither started nor stopped then. The hold lasts until the server has
    // answered, or stopped answering, so that no recovery starts meanwhile.
    auto hold = HoldOffRecoveries(services->recovery_lock);
    if (!hold) {
      Errorf(ctx, "[%s] %v", trace, hold.error());
      return kit::Fail(std::move(hold).error());
    }
    if (req.Type == 1) {
      KIT_TRY(Execute("systemctl stop mysql"));
      return WaitForServer(false);
    }
    // A TLS set that an ADD_SSL cut short left mixed would keep the server
    // from starting, and a flag that a failed switch-back left ON would make
    // this restart bootstrap a second group: each is settled first (the
    // bootstrap start's own flag aside), or nothing starts.
    auto ready = ReadyToStartMysql(*services, req.Type == 0 && req.AsMaster);
    if (!ready) {
      Errorf(ctx, "[%s] %v", trace, ready.error());
      return kit::Fail(std::move(ready).error());
    }
    // The TLS files stay as checked until the start has returned.
    StartGuard files_alone = std::move(*ready);
    const kit::Result<void> started =
        req.Type == 0 ? StartMember(req.AsMaster) : Execute("systemctl restart mysql");
    files_alone.unlock();
    KIT_TRY(started);
    return WaitForServer(true);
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
  Operation op{Ctx, services_, trace, callback_pause, bootstrap_wait, server_wait};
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
