// The member status schedule's tick: keeps this member's own record in the
// member cache in step with what its MySQL server says (member state, the
// master it sees, GTID gap, member counts). On a Group Replication member it
// also derives the role from the server, rewrites the role file and tells
// the peers of a role change; with self_healing it restarts MySQL and Group
// Replication on a member that has fallen out of the group, unless a
// recovery runs. Every tick first finishes a restore that a killed
// recovery left behind, makes whole the TLS files of an ADD_SSL cut short
// and switches back a bootstrap flag that a failed switch-back left ON;
// while any stays unfinished, nothing is restarted.
//
// Every statement carries the trace ID "Database". The tick sends nothing
// to the platform; what it writes reaches the peers through the heartbeat
// and member sync.
//
// Threads: Do runs on the schedule's thread only; ticks never overlap.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "kit/common/result.h"
#include "velko-binary-operator/pkg/common/member_cache.h"
#include "velko-binary-operator/pkg/config/store.h"
#include "velko-binary-operator/pkg/mysql/base_operator.h"

namespace velko::schedules {

struct StatusServices {
  common::MemberCache* members = nullptr;
  const config::Store* conf = nullptr;
  mysql::PoolSlot* pool = nullptr;                    // the statements' pool
  std::function<kit::Result<void>()> send_heartbeat;  // the own record to the cluster
  // Rewrites the role file.
  std::function<kit::Result<void>(std::string_view role)> set_role;
  // Whether the MySQL process of mysql.data_dir is alive.
  std::function<kit::Result<bool>()> mysql_alive;
  std::function<kit::Result<void>()> restart_mysql;
  // Keeps recoveries (this process's or another's) off for as long as the
  // hold it gives lives. Fails while one runs (it stops MySQL on purpose)
  // or when that cannot be told: self-healing then waits. Held across the
  // restarts. Unset: no hold.
  std::function<kit::Result<std::shared_ptr<void>>()> hold_off_recoveries;
  // Finishes a restore whose process was cut short (its mark is there and
  // no recovery holds the lock): rolled back, or its old data removed. Fails
  // while such a restore stays unfinished. Unset: never.
  std::function<kit::Result<void>()> finish_cut_restore;
  // Settles what must be settled before MySQL may be restarted: the TLS
  // files of an ADD_SSL cut short made whole, and the mark that a bootstrap
  // start whose switch-back failed left (the flag OFF in the option file
  // and the running server, then the mark removed). Fails while that cannot
  // be done (or a bootstrap start runs): self-healing then restarts
  // nothing. Unset: nothing to settle. What it gives is kept until the
  // restart it allowed has returned (it holds the TLS files as checked),
  // and dropped in the thread that called.
  std::function<kit::Result<std::shared_ptr<void>>()> settle_bootstrap_mark;
};

class MemberStatusTick {
 public:
  explicit MemberStatusTick(const StatusServices& s) : s_(s) {}
  void Do();

 private:
  void Standby();
  void GroupMember();
  void Heal();
  // False while a restore cut short stays unfinished.
  bool FinishCutRestore();
  // False while a bootstrap mark stays unsettled; else `guard` (when set)
  // gets what holds the TLS files until the restart has returned.
  bool SettleBootstrapMark(std::shared_ptr<void>* guard = nullptr);

  const StatusServices& s_;
  std::atomic<bool> restarting_{false};
  bool told_recovery_ = false;  // the wait for a recovery was logged
  // This tick found a bootstrap mark unsettled or a restore unfinished.
  bool restore_open_ = false;
};

}  // namespace velko::schedules
