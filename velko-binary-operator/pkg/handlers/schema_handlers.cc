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

kit::Result<void> SchemaApiHandler::Replace(bool is_replace, const std::string& user,
                                            const std::vector<std::string>& hosts) {
  if (!is_replace) return {};
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] drop user `%s`@%++v", trace, user, hosts);
  if (auto res = mysql::ApiOperator(trace, Pool()).DropUser(user, hosts); !res) {
    Errorf(Ctx, "[%s] drop user `%s`@%++v failed, err=%++v", trace, user, hosts, res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_CREATE_USER_FAILED,
                                 "create user %s@%++v failed, cause: %++v", user, hosts,
                                 res.error()));
  }
  Infof(Ctx, "[%s] drop user `%s`@%++v success", trace, user, hosts);
  return {};
}

kit::Result<void> SchemaApiHandler::CreateUser(const UserDTO& req) {
  if (auto r = Replace(req.IsReplace, req.UserName, req.Hosts); !r) return r;
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] create user `%s`@%++v", trace, req.UserName, req.Hosts);
  auto res = mysql::ApiOperator(trace, Pool())
                 .CreateUser(req.UserName, req.Password, req.Hosts, req.Ssl, req.SslValue);
  if (!res) {
    Errorf(Ctx, "[%s] create user `%s`@%++v failed, err=%++v", trace, req.UserName, req.Hosts,
           res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_CREATE_USER_FAILED,
                                 "create user %s@%++v failed, cause: %++v", req.UserName,
                                 req.Hosts, res.error()));
  }
  Infof(Ctx, "[%s] create user `%s`@%++v success", trace, req.UserName, req.Hosts);
  return {};
}

kit::Result<void> SchemaApiHandler::CreateAndGrantUser(const UserAndGrantDTO& req) {
  if (auto r = Replace(req.IsReplace, req.UserName, req.Hosts); !r) return r;
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] create and grant user `%s`@%++v", trace, req.UserName, req.Hosts);
  auto res = mysql::ApiOperator(trace, Pool())
                 .CreateAndGrantUser(req.UserName, req.Password, req.Hosts, req.Privileges,
                                     req.DatabaseName, req.TableName, req.Ssl, req.SslValue);
  if (!res) {
    Errorf(Ctx, "[%s] create and grant user `%s`@%++v failed, err=%++v", trace, req.UserName,
           req.Hosts, res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_CREATE_USER_FAILED,
                                 "create user %s@%++v failed, cause: %++v", req.UserName,
                                 req.Hosts, res.error()));
  }
  Infof(Ctx, "[%s] create and grant user `%s`@%++v success", trace, req.UserName, req.Hosts);
  return {};
}

kit::Result<void> SchemaApiHandler::GrantUser(const UserGrantDTO& req) {
  if (auto r = Replace(req.IsReplace, req.UserName, req.Hosts); !r) return r;
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] grant user `%s`@%++v", trace, req.UserName, req.Hosts);
  auto res = mysql::ApiOperator(trace, Pool())
                 .GrantUser(req.Privileges, req.DatabaseName, req.TableName, req.UserName,
                            req.Hosts);
  if (!res) {
    Errorf(Ctx, "[%s] grant user `%s`@%++v failed, err=%++v", trace, req.UserName, req.Hosts,
           res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_CREATE_USER_FAILED,
                                 "create user %s@%++v failed, cause: %++v", req.UserName,
                                 req.Hosts, res.error()));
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
