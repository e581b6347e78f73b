// Role detection: what this member is ("master", "slave", "proxy",
// "standby", "unknown"), decided once at start-up from the role file and, in
// a Group Replication cluster, from MySQL itself.
//
// In a cluster InitRole waits, one pass a second, until the own server is
// ONLINE in the group, taking the role from the group's primary and
// rewriting the role file when it was wrong. With self_healing it restarts
// MySQL or Group Replication on the way; a MySQL restart still in progress
// is waited for, never started a second time, and none is started while a
// restore of the data directory is unfinished, a recovery runs, or a
// bootstrap flag left ON cannot be switched back OFF.
//
// Threads: InitRole runs on the start-up thread; a MySQL restart runs on a
// thread of its own while the passes go on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "kit/common/result.h"
#include "velko-binary-operator/pkg/common/member_cache.h"
#include "velko-binary-operator/pkg/config/store.h"
#include "velko-binary-operator/pkg/mysql/records.h"

namespace velko::role {

// What role detection works with; Defaults() gives the process's own.
struct Deps {
  const config::Store* conf = nullptr;
  config::Store* role_conf = nullptr;
  common::MemberCache* members = nullptr;
  // The own Group Replication member row; none when not in the group.
  std::function<kit::Result<std::optional<mysql::MgrMemberDTO>>()> query_member;
  // Whether the MySQL process is alive (its process ID file).
  std::function<kit::Result<bool>()> mysql_alive;
  std::function<kit::Result<void>()> ping;
  std::function<kit::Result<void>()> restart_mysql;
  std::function<kit::Result<void>()> restart_group_replication;
  // Writes the role file; rewritten roles also go into role_conf.
  std::function<kit::Result<void>(std::string_view role)> set_role;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Fails while a restore of the data directory is unfinished: the healing
  // then starts nothing. Unset: never.
  std::function<kit::Result<void>()> no_unfinished_restore;
  // Keeps recoveries off for as long as the hold it gives lives (the
  // recovery lock, held for this process). Fails while a recovery runs (its
  // lock held, or its mark there: it stops MySQL on purpose) or when that
  // cannot be told; the healing then restarts nothing. Held from the check
  // to the end of the restarts it allows. Unset: no hold.
  std::function<kit::Result<std::shared_ptr<void>>()> hold_off_recoveries;
  // Settles what must be settled before MySQL may be restarted (the TLS
  // files of an ADD_SSL cut short, what a bootstrap start left behind):
  // fails while the TLS files cannot be made a set or the bootstrap flag
  // cannot be put back OFF (or a bootstrap start runs), and the healing
  // then restarts nothing. Unset: nothing to settle. What it gives is
  // kept, in the thread that called, until the restart it allowed has
  // returned (it holds the TLS files as checked), and then dropped there.
  std::function<kit::Result<std::shared_ptr<void>>()> settle_bootstrap_mark;
};

Deps Defaults();

// Sets the own role (and, for a database member, member state and master
// IP) in the member cache. Fails only on a role file value other than the
// five roles.
kit::Result<void> InitRole(const Deps& deps);

}  // namespace velko::role
