#include "velko-binary-operator/pkg/schedules/member_status.h"

#include <atomic>
#include <string>

#include "kit/common/text.h"
#include "kit/log/log.h"
#include "velko-binary-operator/pkg/mysql/mgr_operator.h"

namespace velko::schedules {
namespace {

constexpr std::string_view kTrace = "Database";

void Unreachable(common::MemberCache& c) {
  c.SetMemberState(common::kMemberStateUnreachable);
  c.SetMemberCount(0);
  c.SetNormalMemberCount(0);
  c.SetGtidGap(0);
}

}  // namespace

void MemberStatusTick::Do() {
  kit::log::Debugsf("Member status Check");
  // Whatever the cluster type and role: a half-moved data directory must be
  // put right before anything starts the server on it.
  // The bootstrap flag first: a roll-back restarts MySQL, which must not
  // happen while a flag left ON stays ON.
  restore_open_ = !SettleBootstrapMark() || !FinishCutRestore();
  common::MemberCache& c = *s_.members;
  if (s_.conf->GetString("cluster_type") == common::kClusterTypeSingle) {
    const bool up =
        s_.pool->get() != nullptr && mysql::BaseOperator(std::string(kTrace), s_.pool).Ping();
    c.SetMemberState(up ? common::kMemberStateOnline : common::kMemberStateUnreachable);
    return;
  }
  if (c.CurrentMember().Role == common::kRoleStandby) {
    Standby();
    return;
  }
  GroupMember();
  kit::log::Debugsf("Member status Check success");
}

bool MemberStatusTick::FinishCutRestore() {
  if (!s_.finish_cut_restore) return true;
  if (auto r = s_.finish_cut_restore(); !r) {
    kit::log::Errorsf(
        "finish the restore cut short failed, err=%++v; mysql is not restarted, the next tick "
        "tries again",
        r.error());
    return false;
  }
  return true;
}

bool MemberStatusTick::SettleBootstrapMark(std::shared_ptr<void>* guard) {
  if (!s_.settle_bootstrap_mark) return true;
  auto r = s_.settle_bootstrap_mark();
  if (!r) {
    kit::log::Errorsf("settle the bootstrap mark failed, err=%++v; the next tick tries again",
                      r.error());
    return false;
  }
  if (guard != nullptr) *guard = std::move(*r);
  return true;
}

void MemberStatusTick::Standby() {
  common::MemberCache& c = *s_.members;
  const mysql::MgrOperator mgr{std::string(kTrace), s_.pool};
  auto st = mgr.QueryStandbyMember();
  if (!st) {
    Unreachable(c);
    return;
  }
  const std::string io = kit::ToUpper(st->SlaveIORunning);
  const std::string sql = kit::ToUpper(st->SlaveSQLRunning);
  if (io == "YES" && sql == "YES") {
    c.SetMemberState(common::kMemberStateOnline);
  } else if (io == "YES" && sql == "NO") {
    c.SetMemberState(common::kMemberStateRecovering);
  } else {
    c.SetMemberState(common::kMemberStateOffline);
  }
  c.SetMasterMemberIp(st->MasterHost);
  if (auto gap = mgr.QueryGtidGapOfStandby(st->RetrievedGtidSet, st->ExecutedGtidSet)) {
    c.SetGtidGap(*gap);
  }
}

void MemberStatusTick::GroupMember() {
  common::MemberCache& c = *s_.members;
  const mysql::MgrOperator mgr{std::string(kTrace), s_.pool};
  std::string detected(common::kRoleUnknown);
  auto member = mgr.QueryMember();
  if (!member) {
    kit::log::Errorsf("query member from database failed, err=%++v", member.error());
    Unreachable(c);
  } else if (!member->has_value()) {
    kit::log::Debugsf("query member from database is\xEF\xBC\x9Anil");
    Unreachable(c);
  } else {
    const mysql::MgrMemberDTO& m = **member;
    kit::log::Debugsf("query member from database is\xEF\xBC\x9A{%s %s %s %s %s}", m.MemberHost,
                      m.MemberPort, m.MemberState, m.Primary, m.MasterIp);
    c.SetMemberState(m.MemberState);
    c.SetMasterMemberIp(m.MasterIp);
    const std::string primary = kit::ToUpper(m.Primary);
    if (primary == "YES") detected = common::kRoleMaster;
    if (primary == "NO") detected = common::kRoleSlave;
  }
  if (auto gap = mgr.QueryGtidGap()) c.SetGtidGap(*gap);
  if (auto counts = mgr.QueryMemberCount()) {
    c.SetMemberCount(counts->member_count);
    c.SetNormalMemberCount(counts->normal_member_count);
  }

  const common::Member own = c.CurrentMember();
  const std::string old = own.Role;
  if (detected != old) {
    if (old == common::kRoleMaster || detected != common::kRoleMaster) {
      c.SetRole(detected);
      (void)s_.send_heartbeat();
    } else {
      // Just become master: the group has one primary, so any other member
      // still cached as master is stale.
      for (common::Member m : c.GetDbMembers()) {
        if (m.MemberId == own.MemberId || m.Role != common::kRoleMaster) continue;
        m.Role = std::string(common::kRoleUnknown);
        m.MemberState = std::string(common::kMemberStateUnreachable);
        c.AddMember(m);
      }
      c.SetRole(detected);
    }
    const std::string path = s_.conf->GetString("role_file_path");
    if (auto w = s_.set_role(detected); !w) {
      kit::log::Errorsf("modify role in config %s from %s to %s failed, err=%++v", path, old,
                        detected, w.error());
    } else {
      kit::log::Infosf("modify role in config %s from %s to %s success", path, old, detected);
    }
  }

  const common::Member now = c.CurrentMember();
  if (s_.conf->GetBool("self_healing") && !restarting_ && !restore_open_ &&
      now.Role == common::kRoleUnknown && now.MemberState != common::kMemberStateOnline &&
      now.MemberState != common::kMemberStateRecovering) {
    Heal();
  }
}

void MemberStatusTick::Heal() {
  // A recovery stops the server and rewrites its data directory: a restart
  // then would start the server on half-written data. None starts until
  // the restarts below have ended.
  std::shared_ptr<void> hold;
  if (s_.hold_off_recoveries) {
    auto held = s_.hold_off_recoveries();
    if (!held) {
      if (!told_recovery_) {
        kit::log::Infosf("self-healing waits until no recovery runs, err=%++v", held.error());
        told_recovery_ = true;
      }
      return;
    }
    hold = std::move(*held);
  }
  told_recovery_ = false;
  // Settled again right before: a server that answers now gets its setting
  // OFF before group replication restarts in it. The TLS files stay as
  // checked until the restart of mysql has returned.
  std::shared_ptr<void> settled;
  if (!SettleBootstrapMark(&settled)) return;
  restarting_ = true;
  // Cleared on every way out, a fault included: a flag left set would end
  // self-healing for the life of the process.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag = false; }
  } clear{restarting_};
  bool alive = false;
  if (auto r = s_.mysql_alive(); !r) {
    kit::log::Errorsf("Unable to determine whether the mysql process exists, err=%++v", r.error());
  } else {
    alive = *r;
  }
  auto restart_mysql = [&] {
    if (auto r = s_.restart_mysql(); !r)
      kit::log::Errorsf("restart mysql failed, err=%++v", r.error());
  };
  if (alive) {
    kit::log::Infosf("mysql process exists, so try to restart group replication");
    if (!mysql::BaseOperator(std::string(kTrace), s_.pool).Ping()) {
      kit::log::Infosf(
          "mysql process is exists but can not connect DB, so try to restart mysql and it will "
          "join into cluster auto");
      restart_mysql();
    }
  } else {
    kit::log::Infosf(
        "mysql process is not exists, so try to restart mysql and it will join into cluster auto");
    restart_mysql();
  }
  settled.reset();
  kit::log::Infosf("try to restart group replication");
  if (auto r = mysql::MgrOperator(std::string(kTrace), s_.pool).RestartGroupReplication(); !r) {
    kit::log::Errorsf("restart group replication failed, err=%++v", r.error());
  } else {
    kit::log::Infosf("rejoin member to group replication success");
  }
}

}  // namespace velko::schedules
