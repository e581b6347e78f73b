/*
 * Serves schema and account requests against MySQL. Each method takes a trace ID, runs one
 * mysql::ApiOperator over the handler's pool, logs the start and the outcome, and wraps an
 * operator error in a coded error. CreateUser, CreateAndGrantUser, GrantUser and DropUser first
 * take a turn on the user name (AccountTurn), so requests for one name run one at a time, in
 * arrival order. A replace checks the request, copies the named accounts, then drops them. If the
 * create after it fails, Failed restores the copies and its error says whether they came back.
 */
#include "velko-binary-operator/pkg/handlers/handlers.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>

#include "kit/common/error.h"
#include "kit/handler/base/method.h"
#include "kit/log/log.h"
#include "orvix-common/errcode/error_code.h"
#include "velko-binary-operator/pkg/mysql/api_operator.h"

namespace velko::handlers {

namespace ec = orvix::errcode;
using kit::log::Errorf;
using kit::log::Infof;

KIT_METHODS(SchemaApiHandler, QueryDatabases, CreateDatabase, QueryTables, CreateUser,
            CreateAndGrantUser, GrantUser, DropUser, QueryIndexes, QueryIndex, CreateIndex,
            ModifyIndex, DropIndex, QueryExecutingTransactions, QueryInnodbLocks,
            QueryInnodbLockWaits, QueryLockedTables, QueryInnodbEngineStatus, DdlExecute,
            DmlExecute);

// ---- Schemas and accounts ----

kit::Result<std::vector<mysql::DatabaseDTO>> SchemaApiHandler::QueryDatabases() {
  // The same trace prefixes every log line of the request and goes to the operator, so the
  // operator's own lines can be matched to this request.
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] query databases", trace);
  auto res = mysql::ApiOperator(trace, Pool()).QueryDataBases();
  if (!res) {
    Errorf(Ctx, "[%s] query databases failed, err=%++v", trace, res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_QUERY_DATABASES_FAILED,
                                 "query databases failed, cause: %++v", res.error()));
  }
  Infof(Ctx, "[%s] query databases success", trace);
  return res;
}

kit::Result<void> SchemaApiHandler::CreateDatabase(const mysql::DatabaseDTO& req) {
  const std::string trace = TraceId();
  mysql::ApiOperator op(trace, Pool());
  Infof(Ctx, "[%s] create database %s", trace, req.Name);
  // A failed lookup fails the request with the create code, and nothing is created.
  auto exists = op.ExistsDatabase(req.Name);
  if (!exists) {
    Errorf(Ctx, "[%s] query database %s failed, err=%++v", trace, req.Name, exists.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_CREATE_DATABASE_FAILED,
                                 "create database %s failed, cause: %++v", req.Name,
                                 exists.error()));
  }
  // An existing database counts as success. Its character set and collation are not compared with
  // the request's.
  if (*exists) {
    Infof(Ctx, "[%s] database %s is exists", trace, req.Name);
    return {};
  }
  if (auto res = op.CreateDatabase(req.Name, req.CharacterSetName, req.CollationName, false);
      !res) {
    Errorf(Ctx, "[%s] create database %s failed, err=%++v", trace, req.Name, res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_CREATE_DATABASE_FAILED,
                                 "create database %s failed, cause: %++v", req.Name, res.error()));
  }
  Infof(Ctx, "[%s] create database %s success", trace, req.Name);
  return {};
}

kit::Result<std::shared_ptr<std::vector<mysql::TableDTO>>> SchemaApiHandler::QueryTables(
    const QueryTablesDTO& req) {
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] query tables in %s", trace, req.Database);
  auto res = mysql::ApiOperator(trace, Pool()).QueryTables(req.Database);
  if (!res) {
    Errorf(Ctx, "[%s] query tables in %s failed, err=%++v", trace, req.Database, res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_QUERY_TABLES_FAILED,
                                 "query tables of %s failed, cause: %++v", req.Database,
                                 res.error()));
  }
  Infof(Ctx, "[%s] query tables in %s success", trace, req.Database);
  // An operator result with no value becomes a null pointer, not an empty vector, so callers must
  // check for null before reading tables.
  if (!res->has_value()) return std::shared_ptr<std::vector<mysql::TableDTO>>();
  // The vector is moved out of the result into the shared pointer instead of being copied.
  return std::make_shared<std::vector<mysql::TableDTO>>(std::move(**res));
}

namespace {

// Shared by check failures, copy failures, grant failures and creates that replaced nothing, so
// all of them carry ERROR_CODE_CREATE_USER_FAILED, GrantUser's included.
kit::Error CreateUserFailure(const std::string& user, const std::vector<std::string>& hosts,
                             const kit::Error& cause) {
  return kit::Errorf(ec::ERROR_CODE_CREATE_USER_FAILED, "create user %s@%++v failed, cause: %++v",
                     user, hosts, cause);
}

// Turns at the accounts of one user name: an account request holds its
// name from its first check to its last step (a replace's put-back
// included), and a second request for the name waits until the first has
// ended, in the order they came. What releases a wait is the end of the
// request before it, whose statements each run under the pool's time
// limits. A name is kept only while a request holds it or waits for it.
class AccountTurns {
 public:
  // Allocated once and never freed, so the instance stays usable for the rest of the process, even
  // while static objects are destroyed at exit.
  static AccountTurns& Get() {
    static auto* turns = new AccountTurns();
    return *turns;
  }
  // Called without a matching Give, this blocks every later request for the name forever.
  // AccountTurn pairs the two calls.
  void Take(const std::string& name) {
    std::unique_lock lock(mu_);
    Queue& q = queues_[name];
    // A ticket per request. The first request for a name gets ticket 0 while serving is 0, so it
    // passes at once. A second request gets ticket 1 and waits until Give raises serving to 1.
    const std::uint64_t mine = q.next++;
    // A map's entries stay where they are while others come and go, and
    // this one stays while this request waits.
    changed_.wait(lock, [&q, mine] { return q.serving == mine; });
  }
  void Give(const std::string& name) {
    {
      std::lock_guard lock(mu_);
      auto it = queues_.find(name);
      // A Take must come before each Give of the name, because the lookup is not checked against
      // end(). When serving reaches next, no request holds or waits for the name, and the entry
      // goes. With one request, next is 1 and Give makes serving 1, so the entry is erased.
      if (++it->second.serving == it->second.next) queues_.erase(it);
    }
    // Waiters for every name share one condition variable, so all are woken. Each one rechecks its
    // own queue and sleeps again unless its ticket is now served.
    changed_.notify_all();
  }

 private:
  struct Queue {
    std::uint64_t next = 0;     // the ticket the next request takes
    std::uint64_t serving = 0;  // the ticket that holds the name
  };
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Queue, std::less<>> queues_;
};

// Holds the accounts of `name` for the life of the value. The server's
// account tables compare user names without their trailing blanks (DROP
// USER 'dan '@h removes 'dan'@h), so the turn is taken on the name without
// them.
class AccountTurn {
 public:
  // Trailing blanks only are cut. For "dan  ", find_last_not_of gives 2, so the turn is on "dan".
  // For an all-blank name it gives npos, npos + 1 wraps to 0, and the turn is on the empty name.
  explicit AccountTurn(std::string_view name)
      : name_(name.substr(0, name.find_last_not_of(' ') + 1)) {
    AccountTurns::Get().Take(name_);
  }
  // Released on every return path of a handler, including after a replace's put-back.
  ~AccountTurn() { AccountTurns::Get().Give(name_); }
  AccountTurn(const AccountTurn&) = delete;
  AccountTurn& operator=(const AccountTurn&) = delete;

 private:
  std::string name_;
};

}  // namespace

// Builds the error for a failed create or drop under a replace. With no copies nothing was
// dropped, so no restore is tried.
kit::Error SchemaApiHandler::Failed(const std::string& user, const std::vector<std::string>& hosts,
                                    const std::vector<mysql::AccountCopy>& copies,
                                    const kit::Error& cause) {
  if (copies.empty()) return CreateUserFailure(user, hosts, cause);
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] put back user `%s`@%++v", trace, user, hosts);
  // Set by RestoreAccounts. It tells a restore whose account vanished apart from one that came
  // back only in part.
  bool gone = false;
  auto back = mysql::ApiOperator(trace, Pool()).RestoreAccounts(user, copies, &gone);
  if (!back) {
    Errorf(Ctx, "[%s] put back user `%s`@%++v failed, err=%++v", trace, user, hosts, back.error());
    // Made again and then dropped by another session: it does not stand.
    if (gone) {
      return kit::Errorf(ec::ERROR_CODE_CREATE_USER_FAILED,
                         "create user %s@%++v failed, cause: %++v; the replaced account is gone: "
                         "another session dropped it while it was restored, cause: %++v",
                         user, hosts, cause, back.error());
    }
    // The cause names each account and grant that did not come back.
    return kit::Errorf(ec::ERROR_CODE_CREATE_USER_FAILED,
                       "create user %s@%++v failed, cause: %++v; the replaced account was not put "
                       "back whole, cause: %++v",
                       user, hosts, cause, back.error());
  }
  Infof(Ctx, "[%s] put back user `%s`@%++v success", trace, user, hosts);
  return kit::Errorf(ec::ERROR_CODE_CREATE_USER_FAILED,
                     "create user %s@%++v failed, cause: %++v; the replaced account was put back",
                     user, hosts, cause);
}

// Returns the copies of what it dropped, or an empty vector when there is no replace. The caller
// passes that result to Failed, so an empty result means no restore is attempted.
kit::Result<std::vector<mysql::AccountCopy>> SchemaApiHandler::Replace(
    bool is_replace, const std::string& user, const std::vector<std::string>& hosts) {
  if (!is_replace) return std::vector<mysql::AccountCopy>();
  const std::string trace = TraceId();
  mysql::ApiOperator op(trace, Pool());
  Infof(Ctx, "[%s] drop user `%s`@%++v", trace, user, hosts);
  // What is dropped is copied first: an account missing at one host fails
  // here, before anything is dropped.
  auto copies = op.CopyAccounts(user, hosts);
  if (!copies) {
    Errorf(Ctx, "[%s] drop user `%s`@%++v failed, err=%++v", trace, user, hosts, copies.error());
    return kit::Fail(CreateUserFailure(user, hosts, copies.error()));
  }
  if (auto res = op.DropUser(user, hosts); !res) {
    Errorf(Ctx, "[%s] drop user `%s`@%++v failed, err=%++v", trace, user, hosts, res.error());
    // A drop that fails part way may already have removed some accounts, so the copies are put
    // back before the request fails.
    return kit::Fail(Failed(user, hosts, *copies, res.error()));
  }
  Infof(Ctx, "[%s] drop user `%s`@%++v success", trace, user, hosts);
  return copies;
}

kit::Result<void> SchemaApiHandler::CreateUser(const UserDTO& req) {
  const std::string trace = TraceId();
  // Taken before the checks and held until return, so no other request for this name can run
  // between the drop, the create and any put-back.
  AccountTurn turn(req.UserName);
  // Every check of the request comes before a replace's drop.
  if (auto bad = mysql::CheckNewAccount(req.UserName, req.Password, req.Ssl, req.SslValue); !bad) {
    Errorf(Ctx, "[%s] create user `%s`@%++v failed, err=%++v", trace, req.UserName, req.Hosts,
           bad.error());
    return kit::Fail(CreateUserFailure(req.UserName, req.Hosts, bad.error()));
  }
  // A failed Replace already holds its finished error, restore outcome included, so it is returned
  // as is.
  auto replaced = Replace(req.IsReplace, req.UserName, req.Hosts);
  if (!replaced) return kit::Fail(replaced.error());
  Infof(Ctx, "[%s] create user `%s`@%++v", trace, req.UserName, req.Hosts);
  auto res = mysql::ApiOperator(trace, Pool())
                 .CreateUser(req.UserName, req.Password, req.Hosts, req.Ssl, req.SslValue);
  if (!res) {
    Errorf(Ctx, "[%s] create user `%s`@%++v failed, err=%++v", trace, req.UserName, req.Hosts,
           res.error());
    // *replaced is empty unless IsReplace dropped accounts, and then Failed reports a plain create
    // failure.
    return kit::Fail(Failed(req.UserName, req.Hosts, *replaced, res.error()));
  }
  Infof(Ctx, "[%s] create user `%s`@%++v success", trace, req.UserName, req.Hosts);
  return {};
}

kit::Result<void> SchemaApiHandler::CreateAndGrantUser(const UserAndGrantDTO& req) {
  const std::string trace = TraceId();
  AccountTurn turn(req.UserName);
  auto bad = mysql::CheckNewAccount(req.UserName, req.Password, req.Ssl, req.SslValue);
  // Only the first fault is reported. A privilege error is kept only when the account checks
  // passed, so a bad name and bad privileges together report the name.
  if (auto priv = mysql::PrivilegeText(req.Privileges); bad && !priv) bad = kit::Fail(priv.error());
  if (!bad) {
    Errorf(Ctx, "[%s] create and grant user `%s`@%++v failed, err=%++v", trace, req.UserName,
           req.Hosts, bad.error());
    return kit::Fail(CreateUserFailure(req.UserName, req.Hosts, bad.error()));
  }
  auto replaced = Replace(req.IsReplace, req.UserName, req.Hosts);
  if (!replaced) return kit::Fail(replaced.error());
  Infof(Ctx, "[%s] create and grant user `%s`@%++v", trace, req.UserName, req.Hosts);
  auto res = mysql::ApiOperator(trace, Pool())
                 .CreateAndGrantUser(req.UserName, req.Password, req.Hosts, req.Privileges,
                                     req.DatabaseName, req.TableName, req.Ssl, req.SslValue);
  if (!res) {
    Errorf(Ctx, "[%s] create and grant user `%s`@%++v failed, err=%++v", trace, req.UserName,
           req.Hosts, res.error());
    return kit::Fail(Failed(req.UserName, req.Hosts, *replaced, res.error()));
  }
  Infof(Ctx, "[%s] create and grant user `%s`@%++v success", trace, req.UserName, req.Hosts);
  return {};
}

kit::Result<void> SchemaApiHandler::GrantUser(const UserGrantDTO& req) {
  const std::string trace = TraceId();
  AccountTurn turn(req.UserName);
  auto bad = mysql::CheckUserName(req.UserName);
  // The same first-fault order as in CreateAndGrantUser: the name check, then the privileges, then
  // the refused replace.
  if (auto priv = mysql::PrivilegeText(req.Privileges); bad && !priv) bad = kit::Fail(priv.error());
  // A replace drops the account, and no GRANT makes one again: refused
  // before anything is dropped.
  if (bad && req.IsReplace) {
    bad = kit::Fail(kit::PlainErrorf(
        "isReplace cannot be used with a grant: the account would be dropped and a grant makes "
        "no account"));
  }
  if (!bad) {
    Errorf(Ctx, "[%s] grant user `%s`@%++v failed, err=%++v", trace, req.UserName, req.Hosts,
           bad.error());
    return kit::Fail(CreateUserFailure(req.UserName, req.Hosts, bad.error()));
  }
  Infof(Ctx, "[%s] grant user `%s`@%++v", trace, req.UserName, req.Hosts);
  auto res = mysql::ApiOperator(trace, Pool())
                 .GrantUser(req.Privileges, req.DatabaseName, req.TableName, req.UserName,
                            req.Hosts);
  if (!res) {
    Errorf(Ctx, "[%s] grant user `%s`@%++v failed, err=%++v", trace, req.UserName, req.Hosts,
           res.error());
    // Nothing was dropped, so a failed grant needs no restore, but it still carries the
    // create-user error code.
    return kit::Fail(CreateUserFailure(req.UserName, req.Hosts, res.error()));
  }
  Infof(Ctx, "[%s] grant user `%s`@%++v success", trace, req.UserName, req.Hosts);
  return {};
}

kit::Result<void> SchemaApiHandler::DropUser(const UserGrantDTO& req) {
  const std::string trace = TraceId();
  // The turn keeps this drop from landing inside another request's replace, between its drop and
  // its create or put-back.
  AccountTurn turn(req.UserName);
  Infof(Ctx, "[%s] drop user `%s`@%++v", trace, req.UserName, req.Hosts);
  auto res = mysql::ApiOperator(trace, Pool()).DropUser(req.UserName, req.Hosts);
  if (!res) {
    Errorf(Ctx, "[%s] drop user `%s`@%++v failed, err=%++v", trace, req.UserName, req.Hosts,
           res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_DROP_USER_FAILED,
                                 "drop user %s@%++v failed, cause: %++v", req.UserName, req.Hosts,
                                 res.error()));
  }
  Infof(Ctx, "[%s] drop user `%s`@%++v success", trace, req.UserName, req.Hosts);
  return {};
}

}  // namespace velko::handlers
