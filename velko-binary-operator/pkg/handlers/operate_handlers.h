// Member operations: start, stop and restart of the MySQL server beside this
// operator (MEMBER_OPERATE), carried out through systemctl on the unit
// "mysql", a start optionally as the node that bootstraps the Group
// Replication group.
//
// A bootstrap start (see option_file.h) leaves the bootstrap mark, switches
// "loose-group_replication_bootstrap_group" ON in the option file
// (mysql.mysql_config_path) and restarts the unit; a file whose server group
// has no line "loose-group_replication_bootstrap_group = OFF" to switch
// fails the start before MySQL is restarted. After the restart, whatever it
// gave, the flag goes back OFF in the file and, once the group's start has
// ended, in the running server (not on a lone server); then the mark goes.
// A switch-back that fails is the operation's failure and raises an alert:
// a flag left ON would make a later restart, or a later start of Group
// Replication, bootstrap a second group.
//
// A start or restart succeeds only once the server answers, a stop only
// once it no longer answers (each waited for within `server_wait`): the unit
// may return before the server listens, or start one that never does.
//
// While a recovery runs (its lock held) or a restore's mark stands, start,
// stop and restart are refused and run nothing. An operation holds the
// recovery lock off (HoldOffRecoveries) from that check until its wait for
// the server has ended, so no recovery starts in between.
//
// An asynchronous operation runs on a thread of its own and reports its
// outcome to the platform through a result callback (at most 5 attempts,
// `callback_pause` apart, each with a 30 s time-out); a synchronous one is
// answered with its outcome.
//
// Threads: a fresh handler per request; operations do not wait for one
// another, but every edit of the option file holds the option-file lock,
// and a bootstrap start while another one runs fails ("another bootstrap
// start is running") before it changes anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "kit/common/record.h"
#include "kit/common/result.h"
#include "velko-binary-operator/pkg/handlers/handlers.h"
#include "velko-binary-operator/pkg/handlers/option_file.h"

namespace velko::handlers {

struct OperateMemberDTO {
  std::string OperateId;
  std::int64_t Type = 0;  // 0 start, 1 stop, 2 restart
  bool AsMaster = false;
  bool IsSynch = false;
};
KIT_RECORD(OperateMemberDTO, KIT_F(OperateId, "operateId"), KIT_F(Type, "type"),
           KIT_F(AsMaster, "asMaster"), KIT_F(IsSynch, "isSynch"));

struct OperateCallbackDTO {
  std::string OperateId;
  std::string Ip;  // always sent empty
  std::int64_t Status = 0;  // 1 success, -1 failure
  std::string ErrorMessage;
};
KIT_RECORD(OperateCallbackDTO, KIT_F(OperateId, "operateId"), KIT_F(Ip, "ip"),
           KIT_F(Status, "status"), KIT_F(ErrorMessage, "errorMessage"));

// The reply of a result callback; "response" is not read.
struct CommonResponse {
  std::string ErrorCode;
  std::string ErrorMsg;
};
KIT_RECORD(CommonResponse, KIT_F(ErrorCode, "errorCode"), KIT_F(ErrorMsg, "errorMsg"));

class OperateHandlers : public ServicesHandler {
 public:
  using ServicesHandler::ServicesHandler;
  kit::Result<void> OperateMember(const OperateMemberDTO& req);

  // The wait between two callback attempts.
  std::chrono::milliseconds callback_pause{5000};
  // How a bootstrap start waits for the server before it switches the
  // bootstrap setting off in it.
  BootstrapWait bootstrap_wait;
  // How long a start or restart waits for the server to answer, and a stop
  // for it to stop answering, before it counts as failed.
  BootstrapWait server_wait{std::chrono::seconds(180), std::chrono::seconds(1), {}};
};
KIT_METHODS_DECL(OperateHandlers);

}  // namespace velko::handlers
