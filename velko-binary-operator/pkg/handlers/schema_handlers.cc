#include "velko-binary-operator/pkg/handlers/handlers.h"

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
  auto exists = op.ExistsDatabase(req.Name);
  if (!exists) {
    Errorf(Ctx, "[%s] query database %s failed, err=%++v", trace, req.Name, exists.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_CREATE_DATABASE_FAILED,
                                 "create database %s failed, cause: %++v", req.Name,
                                 exists.error()));
  }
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
  if (!res->has_value()) return std::shared_ptr<std::vector<mysql::TableDTO>>();
  return std::make_shared<std::vector<mysql::TableDTO>>(std::move(**res));
}

namespace {

kit::Error CreateUserFailure(const std::string& user, const std::vector<std::string>& hosts,
                             const kit::Error& cause) {
  return kit::Errorf(ec::ERROR_CODE_CREATE_USER_FAILED, "create user %s@%++v failed, cause: %++v",
                     user, hosts, cause);
}

}  // namespace

kit::Error SchemaApiHandler::Failed(const std::string& user, const std::vector<std::string>& hosts,
                                    const std::vector<mysql::AccountCopy>& copies,
                                    const kit::Error& cause) {
  if (copies.empty()) return CreateUserFailure(user, hosts, cause);
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] put back user `%s`@%++v", trace, user, hosts);
  auto back = mysql::ApiOperator(trace, Pool()).RestoreAccounts(user, copies);
  if (!back) {
    Errorf(Ctx, "[%s] put back user `%s`@%++v failed, err=%++v", trace, user, hosts, back.error());
    return kit::Errorf(ec::ERROR_CODE_CREATE_USER_FAILED,
                       "create user %s@%++v failed, cause: %++v; the replaced account was not put "
                       "back, cause: %++v",
                       user, hosts, cause, back.error());
  }
  Infof(Ctx, "[%s] put back user `%s`@%++v success", trace, user, hosts);
  return kit::Errorf(ec::ERROR_CODE_CREATE_USER_FAILED,
                     "create user %s@%++v failed, cause: %++v; the replaced account was put back",
                     user, hosts, cause);
}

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
    return kit::Fail(Failed(user, hosts, *copies, res.error()));
  }
  Infof(Ctx, "[%s] drop user `%s`@%++v success", trace, user, hosts);
  return copies;
}

kit::Result<void> SchemaApiHandler::CreateUser(const UserDTO& req) {
  const std::string trace = TraceId();
  // Every check of the request comes before a replace's drop.
  if (auto bad = mysql::CheckNewAccount(req.UserName, req.Password, req.Ssl, req.SslValue); !bad) {
    Errorf(Ctx, "[%s] create user `%s`@%++v failed, err=%++v", trace, req.UserName, req.Hosts,
           bad.error());
    return kit::Fail(CreateUserFailure(req.UserName, req.Hosts, bad.error()));
  }
  auto replaced = Replace(req.IsReplace, req.UserName, req.Hosts);
  if (!replaced) return kit::Fail(replaced.error());
  Infof(Ctx, "[%s] create user `%s`@%++v", trace, req.UserName, req.Hosts);
  auto res = mysql::ApiOperator(trace, Pool())
                 .CreateUser(req.UserName, req.Password, req.Hosts, req.Ssl, req.SslValue);
  if (!res) {
    Errorf(Ctx, "[%s] create user `%s`@%++v failed, err=%++v", trace, req.UserName, req.Hosts,
           res.error());
    return kit::Fail(Failed(req.UserName, req.Hosts, *replaced, res.error()));
  }
  Infof(Ctx, "[%s] create user `%s`@%++v success", trace, req.UserName, req.Hosts);
  return {};
}

kit::Result<void> SchemaApiHandler::CreateAndGrantUser(const UserAndGrantDTO& req) {
  const std::string trace = TraceId();
  auto bad = mysql::CheckNewAccount(req.UserName, req.Password, req.Ssl, req.SslValue);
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
  auto bad = mysql::CheckUserName(req.UserName);
  if (auto priv = mysql::PrivilegeText(req.Privileges); bad && !priv) bad = kit::Fail(priv.error());
  if (!bad) {
    Errorf(Ctx, "[%s] grant user `%s`@%++v failed, err=%++v", trace, req.UserName, req.Hosts,
           bad.error());
    return kit::Fail(CreateUserFailure(req.UserName, req.Hosts, bad.error()));
  }
  auto replaced = Replace(req.IsReplace, req.UserName, req.Hosts);
  if (!replaced) return kit::Fail(replaced.error());
  Infof(Ctx, "[%s] grant user `%s`@%++v", trace, req.UserName, req.Hosts);
  auto res = mysql::ApiOperator(trace, Pool())
                 .GrantUser(req.Privileges, req.DatabaseName, req.TableName, req.UserName,
                            req.Hosts);
  if (!res) {
    Errorf(Ctx, "[%s] grant user `%s`@%++v failed, err=%++v", trace, req.UserName, req.Hosts,
           res.error());
    return kit::Fail(Failed(req.UserName, req.Hosts, *replaced, res.error()));
  }
  Infof(Ctx, "[%s] grant user `%s`@%++v success", trace, req.UserName, req.Hosts);
  return {};
}

kit::Result<void> SchemaApiHandler::DropUser(const UserGrantDTO& req) {
  const std::string trace = TraceId();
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
