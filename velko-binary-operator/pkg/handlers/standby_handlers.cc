/*
 * Prepares the local MySQL server as a standby. InstallAndConfigStandby stops replication, points
 * the standby channel at the master named in the request, registers the master and slaves as
 * weighted automatic-failover sources, and then checks that failover reports a nonzero status.
 * StartStandby, SetStandbyReadonly and StartGroupReplication differ only in the LoopTexts they
 * pass to RunOnOwnConnection. RunOnOwnConnection opens a fresh single-connection pool from the
 * stored MySQL settings, retries setup and ping once a second for about five seconds, and runs the
 * statement once. Every failure is returned under the install-and-config-standby error code.
 */
#include "velko-binary-operator/pkg/handlers/standby_handlers.h"

#include <algorithm>
#include <thread>

#include "kit/common/error.h"
#include "kit/handler/base/method.h"
#include "kit/log/log.h"
#include "orvix-common/errcode/error_code.h"
#include "velko-binary-operator/pkg/config/config.h"
#include "velko-binary-operator/pkg/mysql/api_operator.h"
#include "velko-binary-operator/pkg/mysql/db.h"

namespace velko::handlers {

namespace ec = orvix::errcode;
using kit::log::Errorf;
using kit::log::Errorsf;
using kit::log::Infof;
using kit::log::Infosf;
using kit::log::Warnf;

KIT_METHODS(ClusterHandler, InstallAndConfigStandby, StartStandby, SetStandbyReadonly);

namespace {

constexpr std::int64_t kMysqlPort = 3306;
// Failover weights rank the sources: the master gets 100, the first slave in request order gets
// 80, and every later slave gets 60.
constexpr std::int64_t kMasterWeight = 100;
constexpr std::int64_t kFirstSlaveWeight = 80;
constexpr std::int64_t kSlaveWeight = 60;
constexpr std::string_view kDefaultReplUser = "repl";
// These retry defaults apply when the request carries zero or a negative value.
constexpr std::int64_t kDefaultRetryCount = 6;
constexpr std::int64_t kDefaultConnectRetry = 10;
constexpr std::int64_t kLoopSeconds = 5;

// The message is passed as an argument to "%s", so a '%' inside it is never read as a format
// directive.
kit::Error Fail700048(std::string_view message) {
  return kit::Errorf(ec::ERROR_CODE_INSTALL_AND_CONFIG_STANDBY_FAILED, "%s", message);
}

}  // namespace

// The texts of one method of the connection loop.
struct ClusterHandler::LoopTexts {
  std::string start;
  std::string statement;
  // setup_failed, ping_failed and statement_failed are format strings that take the error as their
  // single argument.
  std::string setup_failed;
  std::string ping_failed;
  std::string statement_failed;  // one "%++v" for the error
  std::string statement_message;
  // timeout_log is only logged, while timeout_message becomes the text of the returned error.
  std::string timeout_log;
  std::string timeout_message;
};

kit::Result<void> ClusterHandler::InstallAndConfigStandby(const ConfigStandbyDTO& req) {
  const std::string trace = TraceId();
  const config::Store& conf = *services_->conf;
  mysql::ApiOperator op(trace, Pool(), services_->conf);
  const std::string channel(kStandbyChannel);

  Infof(Ctx, ">>>>>>stop slave...");
  if (auto r = op.StopSlave(); !r) {
    Errorsf("stop slave failed, err=%++v", r.error());
    return kit::Fail(Fail700048("config and start standby node failed because stop slave error"));
  }
  Infof(Ctx, "...done!!!");
  Infof(Ctx, ">>>>>>change master...");

  // The first member with the master role wins. If there is none, an empty IP and port 0 are
  // passed on unchanged.
  std::string master_ip;
  std::int64_t master_port = 0;
  for (const auto& m : req.Members) {
    if (m.Role == common::kRoleMaster) {
      master_ip = m.Ip;
      master_port = kMysqlPort;
      break;
    }
  }
  // An empty username or password falls back to the default user or to the password from the
  // configuration store.
  const std::string user = req.ReplUsername.empty() ? std::string(kDefaultReplUser)
                                                    : req.ReplUsername;
  const std::string password =
      req.ReplPassword.empty() ? config::ReplicationPassword(conf) : req.ReplPassword;
  const std::int64_t connect_retry =
      req.MasterConnectRetry > 0 ? req.MasterConnectRetry : kDefaultConnectRetry;
  const std::int64_t retry_count =
      req.MasterRetryCount > 0 ? req.MasterRetryCount : kDefaultRetryCount;
  if (auto r = op.ChangeMasterInStandby(master_ip, user, password, channel, connect_retry,
                                        retry_count, master_port);
      !r) {
    Errorf(Ctx, "change master to %s failed, err=%++v", master_ip, r.error());
    return kit::Fail(
        Fail700048("config and start standby node failed because change master error"));
  }
  Infof(Ctx, "...done!!!");
  Infof(Ctx, ">>>>>>config auto failover...");

  // For members [master A, slave B, slave C], the sources are A/100, B/80 and C/60. Members with
  // any other role are left out.
  std::vector<mysql::Member> sources;
  bool slave_seen = false;
  for (const auto& m : req.Members) {
    if (m.Role == common::kRoleMaster) {
      sources.push_back(mysql::Member{m.Ip, kMysqlPort, kMasterWeight});
    } else if (m.Role == common::kRoleSlave) {
      sources.push_back(
          mysql::Member{m.Ip, kMysqlPort, slave_seen ? kSlaveWeight : kFirstSlaveWeight});
      slave_seen = true;
    }
  }
  if (auto r = op.ConfigAutoFailover(channel, sources); !r) {
    Errorf(Ctx, "config auto failover failed, err=%++v", r.error());
    return kit::Fail(
        Fail700048("config and start standby node failed because config auto failover error"));
  }
  Infof(Ctx, "...done!!!");
  Infof(Ctx, ">>>>>>verify auto failover configuration...");

  auto status = op.QueryAutoFailoverStatus(channel);
  if (!status) {
    Errorf(Ctx, "query config of auto failover failed, err=%++v", status.error());
    return kit::Fail(Fail700048(
        "config and start standby node failed because query config of auto failover error"));
  }
  // Only zero counts as failure here; any other status passes.
  if (*status == 0) {
    Errorf(Ctx, "the status of auto failover is %d", *status);
    return kit::Fail(
        Fail700048("config and start standby node failed because config auto failover failed"));
  }
  Infof(Ctx, "...done!!!");
  Infosf("install and config standby success!!!");
  return {};
}

kit::Result<void> ClusterHandler::RunOnOwnConnection(const LoopTexts& t) {
  // When set, now_seconds and sleeper replace the wall clock and the one-second sleep.
  auto now = [this] {
    if (now_seconds) return now_seconds();
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  };
  auto wait = [this] {
    if (sleeper) {
      sleeper(std::chrono::seconds(1));
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  };
  const mysql::MysqlSettings settings = mysql::ReadMysqlSettings(*services_->conf);
  mysql::ConnectOptions options;
  // The address is parsed once. If parsing fails, every pass reports it as a setup failure and
  // waits, until the window runs out.
  const auto address = mysql::ParseHostPort(settings.Host, options.Host, options.Port);
  options.User = settings.Username;
  options.Password = settings.Password;

  const std::int64_t begin = now();
  for (;;) {
    const std::int64_t spent = now() - begin;
    // The check uses strictly greater than, so an attempt still starts when exactly five seconds
    // have been spent.
    if (spent > kLoopSeconds) {
      Errorf(Ctx, "%s", t.timeout_log);
      return kit::Fail(Fail700048(t.timeout_message));
    }
    // The whole call keeps to its window: each attempt may wait on the
    // server only for what is left of it.
    const std::chrono::seconds left(std::max<std::int64_t>(kLoopSeconds + 1 - spent, 1));
    // With 2 seconds spent, the limit is 5 + 1 - 2 = 4 seconds. At 5 seconds spent it drops to the
    // floor of 1 second.
    options.Limits = mysql::Timeouts{left, left, left};
    auto pool = address ? mysql::Pool::Create(options)
                        : kit::Result<std::unique_ptr<mysql::Pool>>(kit::Fail(address.error()));
    if (!pool) {
      Errorsf(t.setup_failed, pool.error());
      wait();
      continue;
    }
    (*pool)->SetMaxOpenConns(1);
    if (auto r = (*pool)->Ping(); !r) {
      Warnf(Ctx, t.ping_failed, r.error());
      // The pool is dropped before the next try, so that try builds a new one with the reduced
      // limits.
      pool->reset();
      wait();
      continue;
    }
    Infof(Ctx, "%s", t.start);
    // A failed statement is not retried: the loop only retries connection setup and ping.
    auto r = (*pool)->Exec(t.statement);
    pool->reset();
    if (!r) {
      Errorf(Ctx, t.statement_failed, r.error());
      return kit::Fail(Fail700048(t.statement_message));
    }
    Infof(Ctx, "...done!!!");
    return {};
  }
}

kit::Result<void> ClusterHandler::StartStandby() {
  const std::string channel(kStandbyChannel);
  // The strings fill LoopTexts in field order: start, statement, setup_failed, ping_failed,
  // statement_failed, statement_message, timeout_log, timeout_message.
  return RunOnOwnConnection(LoopTexts{
      ">>>>>>start slave...",
      "start slave for channel '" + channel + "'",
      "connect mysql localhost failed, err=%++v",
      "start standby failed because connect MySQL server failed, err=%++v",
      "start slave for channel '" + channel + "' failed, err=%++v",
      "config and start standby node failed because start slave for channel '" + channel +
          "' failed",
      "start standby failed because connect MySQL server timeout",
      "config and start standby node failed because connect MySQL server timeout",
  });
}

kit::Result<void> ClusterHandler::SetStandbyReadonly() {
  // This sets the server-wide read_only flag through the same connect-and-run loop as
  // StartStandby.
  return RunOnOwnConnection(LoopTexts{
      ">>>>>>set server to read-only...",
      "SET GLOBAL read_only = 1",
      "connect mysql localhost failed, err=%++v",
      "start standby failed because connect MySQL server failed, err=%++v",
      "set server to read-only failed, err=%++v",
      "config and start standby node failed because set server to read-only failed",
      "start standby failed because connect MySQL server timeout",
      "config and start standby node failed because connect MySQL server failed",
  });
}

kit::Result<void> ClusterHandler::StartGroupReplication() {
  // This runs "start group_replication" through the same loop. Its timeout error text is the same
  // one StartStandby uses.
  return RunOnOwnConnection(LoopTexts{
      ">>>>>>start group replication...",
      "start group_replication",
      "start group_replication failed because connect MySQL localhost failed, err=%++v",
      "start group_replication failed because connect MySQL server failed, err=%++v",
      "start group replication failed, err=%++v",
      "start group_replication failed",
      "start group_replication failed because connect MySQL server timeout",
      "config and start standby node failed because connect MySQL server timeout",
  });
}

}  // namespace velko::handlers
