// The request handlers of the database operator: runtime (variables,
// processes, cluster information), storage, and schemas and accounts.
//
// The framework makes a fresh handler object for every request (through the
// route's factory, which hands it the operator's Services), sets its request
// context, headers and body, decodes the request record and calls the method
// the route names; a returned coded error becomes the error reply. Every log
// line starts with the request's trace ID in brackets. Handlers keep no state
// between requests; they share only the Services.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/common/record.h"
#include "kit/common/result.h"
#include "kit/handler/base/handler.h"
#include "velko-binary-operator/pkg/backup/backup.h"
#include "velko-binary-operator/pkg/common/member_cache.h"
#include "velko-binary-operator/pkg/config/store.h"
#include "velko-binary-operator/pkg/dto/cluster.h"
#include "velko-binary-operator/pkg/mysql/base_operator.h"
#include "velko-binary-operator/pkg/mysql/records.h"

namespace velko::handlers {

// The lock file that lets one recovery at a time run on this host, the
// RECOVERY request and the command-line recovery alike. Its folder is the
// operator's own (0700) and also holds the mark of a restore in progress,
// which must outlive a reboot.
inline constexpr std::string_view kRecoveryLockFile =
    "/var/lib/velko-binary-operator/recovery.lock";

// What the handlers work on; the process's own objects in the program,
// others in tests. Every pointer is set and outlives the handlers.
struct Services {
  common::MemberCache* members = nullptr;
  const config::Store* conf = nullptr;
  mysql::PoolSlot* pool = nullptr;
  // Where recoveries unpack their archives, and the hot-backup tool's
  // program.
  std::string recovery_dir = "/data/recovery";
  std::string hotbackup_tool = "/usr/bin/xtrabackup";
  // The lock file of recoveries.
  std::string recovery_lock = std::string(kRecoveryLockFile);
};
using ServicesPtr = std::shared_ptr<const Services>;

// ---- Request and reply records ----

struct QueryVariableDTO {
  std::string Name;
};
KIT_RECORD(QueryVariableDTO, KIT_F(Name, "name"));

struct ToKillProcessDTO {
  std::int64_t Id = 0;
};
KIT_RECORD(ToKillProcessDTO, KIT_F(Id, "id"));

struct StorageDTO {
  std::int64_t TotalSpace = 0;
  std::int64_t UsedSpace = 0;
  std::int64_t FreeSpace = 0;
};
KIT_RECORD(StorageDTO, KIT_F(TotalSpace, "totalSpace"), KIT_F(UsedSpace, "usedSpace"),
           KIT_F(FreeSpace, "freeSpace"));

struct QueryTablesDTO {
  std::string Database;
};
KIT_RECORD(QueryTablesDTO, KIT_F(Database, "database"));

// The request of USER_CREATE (not the account row of records.h).
struct UserDTO {
  std::string UserName;
  std::vector<std::string> Hosts;
  std::string Password;
  bool IsReplace = false;
  bool Ssl = false;
  std::string SslValue;
};
KIT_RECORD(UserDTO, KIT_F(UserName, "userName"), KIT_F(Hosts, "hosts"),
           KIT_F(Password, "password"), KIT_F(IsReplace, "isReplace"), KIT_F(Ssl, "ssl"),
           KIT_F(SslValue, "sslValue"));

struct UserAndGrantDTO {
  std::string UserName;
  std::vector<std::string> Hosts;
  std::string Type;  // not read
  std::string Password;
  std::vector<std::string> Privileges;
  std::string DatabaseName;
  std::string TableName;
  bool IsReplace = false;
  bool Ssl = false;
  std::string SslValue;
};
KIT_RECORD(UserAndGrantDTO, KIT_F(UserName, "userName"), KIT_F(Hosts, "hosts"),
           KIT_F(Type, "type"), KIT_F(Password, "password"), KIT_F(Privileges, "privileges"),
           KIT_F(DatabaseName, "databaseName"), KIT_F(TableName, "tableName"),
           KIT_F(IsReplace, "isReplace"), KIT_F(Ssl, "ssl"), KIT_F(SslValue, "sslValue"));

struct UserGrantDTO {
  std::string UserName;
  std::vector<std::string> Hosts;
  std::vector<std::string> Privileges;
  std::string DatabaseName;
  std::string TableName;
  bool IsReplace = false;
};
KIT_RECORD(UserGrantDTO, KIT_F(UserName, "userName"), KIT_F(Hosts, "hosts"),
           KIT_F(Privileges, "privileges"), KIT_F(DatabaseName, "databaseName"),
           KIT_F(TableName, "tableName"), KIT_F(IsReplace, "isReplace"));

// The host of HAProxy that the application accounts are copied to, and the
// password of the copies.
struct StandyUserDTO {
  std::string IpOfHaproxy;
  std::string Password;
};
KIT_RECORD(StandyUserDTO, KIT_F(IpOfHaproxy, "ipOfHaproxy"), KIT_F(Password, "password"));

// ---- Index and statement requests ----

struct QueryIndexesDTO {
  std::string DatabaseName;
  std::string TableName;
};
KIT_RECORD(QueryIndexesDTO, KIT_F(DatabaseName, "databaseName"), KIT_F(TableName, "tableName"));

struct QueryIndexDTO {
  std::string DatabaseName;
  std::string TableName;
  std::string Name;
};
KIT_RECORD(QueryIndexDTO, KIT_F(DatabaseName, "databaseName"), KIT_F(TableName, "tableName"),
           KIT_F(Name, "name"));
using DropIndexDTO = QueryIndexDTO;

// The schema and table beside the index's own keys, in one flat object.
struct CreateIndexDTO {
  std::string DatabaseName;
  std::string TableName;
  std::string Name;
  std::vector<std::string> Columns;
  std::string IndexType;
  std::string IndexMethod;
  std::string Comment;
};
KIT_RECORD(CreateIndexDTO, KIT_F(DatabaseName, "databaseName"), KIT_F(TableName, "tableName"),
           KIT_F(Name, "name"), KIT_F(Columns, "columns"), KIT_F(IndexType, "indexType"),
           KIT_F(IndexMethod, "indexMethod"), KIT_F(Comment, "comment"));
using ModifyIndexDTO = CreateIndexDTO;

struct InnodbEngineStatusDTO {
  std::string Status;
};
KIT_RECORD(InnodbEngineStatusDTO, KIT_F(Status, "status"));

// "sql" is the base64 of the statement (DDL) or script (DML).
struct DdlSql {
  std::string Sql;
};
KIT_RECORD(DdlSql, KIT_F(Sql, "sql"));

struct DmlSql {
  std::string Sql;
  bool SingleTransaction = false;
};
KIT_RECORD(DmlSql, KIT_F(Sql, "sql"), KIT_F(SingleTransaction, "singleTransaction"));

// ---- Handlers ----

class ServicesHandler : public kit::handler::Handler {
 public:
  explicit ServicesHandler(ServicesPtr services) : services_(std::move(services)) {}

 protected:
  std::string TraceId() const { return GetRequestHeaderValWithKeySilence("traceId"); }
  mysql::PoolSlot* Pool() const { return services_->pool; }
  ServicesPtr services_;
};

class RuntimeApiHandler : public ServicesHandler {
 public:
  using ServicesHandler::ServicesHandler;
  kit::Result<std::vector<mysql::VariableDTO>> QueryVariables(const QueryVariableDTO& req);
  kit::Result<void> SetVariable(const mysql::VariableDTO& req);
  kit::Result<std::vector<mysql::ProcessDTO>> ShowProcessList();
  kit::Result<void> KillProcess(const ToKillProcessDTO& req);
  kit::Result<dto::ClusterDTO> ClusterInfo();
};
KIT_METHODS_DECL(RuntimeApiHandler);

class StorageHandler : public ServicesHandler {
 public:
  using ServicesHandler::ServicesHandler;
  kit::Result<StorageDTO> QuerySpace();
};
KIT_METHODS_DECL(StorageHandler);

class SchemaApiHandler : public ServicesHandler {
 public:
  using ServicesHandler::ServicesHandler;
  kit::Result<std::vector<mysql::DatabaseDTO>> QueryDatabases();
  kit::Result<void> CreateDatabase(const mysql::DatabaseDTO& req);
  // Absent (null) when the schema has no tables.
  kit::Result<std::shared_ptr<std::vector<mysql::TableDTO>>> QueryTables(
      const QueryTablesDTO& req);
  kit::Result<void> CreateUser(const UserDTO& req);
  kit::Result<void> CreateAndGrantUser(const UserAndGrantDTO& req);
  kit::Result<void> GrantUser(const UserGrantDTO& req);
  kit::Result<void> DropUser(const UserGrantDTO& req);
  // Copies every application account with its grants to the host
  // "ipOfHaproxy" (standby_user.cc); a copy that exists keeps its password.
  // A host that is not a host name or address pattern is refused before any
  // statement.
  kit::Result<void> AdditionalStandbyUser(const StandyUserDTO& req);

  // Indexes, InnoDB views and the caller's statements (statement_handlers.cc).
  kit::Result<std::vector<mysql::IndexesDTO>> QueryIndexes(const QueryIndexesDTO& req);
  // Absent (null) when the table has no index of that name.
  kit::Result<std::shared_ptr<mysql::IndexesDTO>> QueryIndex(const QueryIndexDTO& req);
  kit::Result<void> CreateIndex(const CreateIndexDTO& req);
  kit::Result<void> ModifyIndex(const ModifyIndexDTO& req);
  kit::Result<void> DropIndex(const DropIndexDTO& req);
  kit::Result<std::vector<mysql::TransactionDTO>> QueryExecutingTransactions();
  kit::Result<std::vector<mysql::LockDTO>> QueryInnodbLocks();
  kit::Result<std::vector<mysql::LockWaitDTO>> QueryInnodbLockWaits();
  kit::Result<std::vector<mysql::LockedTableDTO>> QueryLockedTables();
  kit::Result<InnodbEngineStatusDTO> QueryInnodbEngineStatus();
  // Runs the statement as one call: a connection never takes several
  // statements at once, so a text of several is refused by the server.
  kit::Result<void> DdlExecute(const DdlSql& req);
  // Splits the script and runs the pieces in order, inside one transaction
  // when asked (the first failure rolls it back). Failure lines and replies
  // show statements with their passwords masked.
  kit::Result<void> DmlExecute(const DmlSql& req);

 private:
  // When `is_replace`: copies the accounts (each must exist at every
  // listed host) and drops them; the copies are returned for Failed. The
  // 700003 error otherwise, after what was dropped is put back.
  kit::Result<std::vector<mysql::AccountCopy>> Replace(bool is_replace, const std::string& user,
                                                       const std::vector<std::string>& hosts);
  // The 700003 reply of an account request that failed with `cause`. The
  // replaced accounts (`copies`) are put back first, and the reply says
  // whether they were.
  kit::Error Failed(const std::string& user, const std::vector<std::string>& hosts,
                    const std::vector<mysql::AccountCopy>& copies, const kit::Error& cause);
};
KIT_METHODS_DECL(SchemaApiHandler);

// BACKUP: checks the request, answers at once and runs the backup on a
// thread of its own (backup_handlers.cc).
class BackupApiHandlers : public ServicesHandler {
 public:
  using ServicesHandler::ServicesHandler;
  kit::Result<void> Backup(const backup::BackupDTO& req);
};
KIT_METHODS_DECL(BackupApiHandlers);

}  // namespace velko::handlers
