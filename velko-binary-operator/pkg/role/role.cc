#include "velko-binary-operator/pkg/role/role.h"

#include <future>
#include <string>
#include <thread>

#include "kit/common/error.h"
#include "kit/common/text.h"
#include "kit/log/log.h"
#include "velko-binary-operator/pkg/config/config.h"
#include "velko-binary-operator/pkg/mysql/mgr_operator.h"
#include "velko-binary-operator/pkg/utils/hotbackup/binlog.h"
#include "velko-binary-operator/pkg/utils/process.h"

namespace velko::role {

namespace {

constexpr std::string_view kTrace = "Database";

bool ValidRole(std::string_view r) {
  return r == common::kRoleMaster || r == common::kRoleSlave || r == common::kRoleUnknown ||
         r == common::kRoleProxy || r == common::kRoleStandby;
}

// What settle_bootstrap_mark gives (nothing when it is unset); false, the
// refusal logged, while mysql must not restart.
bool SettledForRestart(const Deps& deps, std::shared_ptr<void>& settled) {
  if (!deps.settle_bootstrap_mark) return true;
  auto r = deps.settle_bootstrap_mark();
  if (!r) {
    kit::log::Errorsf("self-healing refused, err=%++v", r.error());
    return false;
  }
  settled = std::move(*r);
  return true;
}

// One MySQL restart at a time: while one is running the healing waits for
// it instead of starting another.
class MysqlRestart {
 public:
  explicit MysqlRestart(const Deps& deps) : deps_(deps) {}
  ~MysqlRestart() {
    if (running_.valid()) running_.wait();
  }
  bool Running() const {
    return running_.valid() &&
           running_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }
  // `hold` lives until the restart has ended, and no longer: the callable
  // stays in the future's state until the next restart replaces it, so the
  // hold moves out of it into the body, which drops it on every way out.
  // The body checks, with the hold, that mysql may restart
  // (settle_bootstrap_mark), and keeps what that gives until the restart
  // has returned: taken and dropped in its own thread.
  void Start(std::shared_ptr<void> hold) {
    running_ = std::async(std::launch::async, [this, hold = std::move(hold)]() mutable {
      const std::shared_ptr<void> held = std::move(hold);
      std::shared_ptr<void> settled;
      if (!SettledForRestart(deps_, settled)) return;
      if (auto r = deps_.restart_mysql(); !r) {
        kit::log::Errorsf("restart mysql failed, err=%++v", r.error());
      }
    });
  }

 private:
  const Deps& deps_;
  std::future<void> running_;
};

void Heal(const Deps& deps, MysqlRestart& restart) {
  if (restart.Running()) {
    kit::log::Infosf("mysql is still restarting, wait for it before healing again");
    return;
  }
  // The bootstrap flag first: finishing a cut restore may restart MySQL.
  // Only checked here (what it gives goes at once); a restart of mysql
  // checks again in its own thread and keeps it.
  if (std::shared_ptr<void> checked; !SettledForRestart(deps, checked)) return;
  if (deps.no_unfinished_restore) {
    if (auto r = deps.no_unfinished_restore(); !r) {
      kit::log::Errorsf("self-healing refused, err=%++v", r.error());
      return;
    }
  }
  // A recovery stops the server and rewrites its data directory (a
  // -recovery's import runs with its mark gone, the lock still held): none
  // starts until the restarts below have ended.
  std::shared_ptr<void> hold;
  if (deps.hold_off_recoveries) {
    auto held = deps.hold_off_recoveries();
    if (!held) {
      kit::log::Infosf("self-healing waits until no recovery runs, err=%++v", held.error());
      return;
    }
    hold = std::move(*held);
  }
  bool alive = false;
  if (auto r = deps.mysql_alive(); !r) {
    kit::log::Errorsf("Unable to determine whether the mysql process exists, err=%++v", r.error());
  } else {
    alive = *r;
  }
  if (alive) {
    kit::log::Infosf("mysql process exists, so try to restart group replication");
    if (!deps.ping()) {
      kit::log::Infosf(
          "mysql process is exists but can not connect DB, so try to restart mysql and it will "
          "join into cluster auto");
      restart.Start(std::move(hold));
      return;
    }
  } else {
    kit::log::Infosf(
        "mysql process is not exists, so try to restart mysql and it will join into cluster "
        "auto");
    restart.Start(std::move(hold));
    return;
  }
  kit::log::Infosf("try to restart group replication");
  if (auto r = deps.restart_group_replication(); !r) {
    kit::log::Errorsf("restart group replication failed, err=%++v", r.error());
  } else {
    kit::log::Infosf("rejoin member to group replication success");
  }
}

}  // namespace

Deps Defaults() {
  Deps d;
  d.conf = &config::Conf();
  d.role_conf = &config::RoleConf();
  d.members = &common::NewMemberCache();
  d.query_member = [] { return mysql::MgrOperator(std::string(kTrace)).QueryMember(); };
  d.mysql_alive = [] {
    return utils::ExistsMySqlProcess(config::Conf().GetString("mysql.data_dir"));
  };
  d.ping = [] { return mysql::BaseOperator(std::string(kTrace)).Ping(); };
  d.restart_mysql = [] { return utils::RestartMysql(); };
  d.restart_group_replication = [] {
    return mysql::MgrOperator(std::string(kTrace)).RestartGroupReplication();
  };
  d.set_role = [](std::string_view role) { return config::SetRole(role); };
  d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  return d;
}

kit::Result<void> InitRole(const Deps& deps) {
  std::string role = deps.role_conf->GetString("role");
  common::MemberCache& members = *deps.members;
  if (role != common::kRoleProxy && role != common::kRoleStandby) {
    if (!ValidRole(role)) {
      return kit::Fail(kit::Error(
          R"(the property 'role' in app.toml is error, should be in ["master", "slave", "proxy", "standby"])"));
    }
    const std::string type = deps.conf->GetString("cluster_type");
    if (type == common::kClusterTypeSingle) {
      members.SetMemberState(common::kMemberStateOnline);
      members.SetMasterMemberIp(members.CurrentMember().Ip);
    } else if (type == common::kClusterTypeCluster) {
      MysqlRestart restart(deps);
      mysql::MgrMemberDTO row;
      while (true) {
        auto r = deps.query_member();
        if (!r || !r->has_value()) {
          deps.sleep(std::chrono::seconds(1));
          continue;
        }
        row = **r;
        members.SetMemberState(row.MemberState);
        if (row.MemberState == common::kMemberStateOnline) break;
        if (deps.conf->GetBool("self_healing") &&
            row.MemberState != common::kMemberStateRecovering) {
          Heal(deps, restart);
        }
        kit::log::Warnsf("the state of current mysql node is %s", row.MemberState);
        deps.sleep(std::chrono::seconds(1));
      }
      const std::string detected = kit::ToUpper(row.Primary) == "YES"
                                       ? std::string(common::kRoleMaster)
                                       : std::string(common::kRoleSlave);
      if (detected != role) {
        if (auto w = deps.set_role(detected); !w) {
          kit::log::Errorsf("modify role in config from %s to %s failed, err=%++v", role, detected,
                            w.error());
        } else {
          kit::log::Infosf("modify role in config from %s to %s success", role, detected);
        }
        role = detected;
      }
      members.SetMasterMemberIp(row.MasterIp);
      const common::Member own = members.CurrentMember();
      kit::log::Infosf("current member status: %s", own.MemberState);
      kit::log::Infosf("master ip of MGR: %s", own.MasterMemberIp);
    }
  }
  members.SetRole(role);
  kit::log::Infosf("the role of current mysql node is: %s", role);
  return {};
}

}  // namespace velko::role
