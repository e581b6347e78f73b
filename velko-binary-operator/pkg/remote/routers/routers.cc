/*
 * Registers the operator's platform events with the handler router: each event ID is bound to a
 * handler class and the name of the method on it that serves the request. Route builds, for one
 * event, a handler instance from the shared services together with a factory that makes further
 * instances the same way, and hands both to the router. Several events share one class and differ
 * only by method name. InitRouter registers them one after another and always returns success.
 */
#include "velko-binary-operator/pkg/remote/routers/routers.h"

#include <memory>
#include <string>
#include <string_view>

#include "velko-binary-operator/pkg/handlers/recovery.h"
#include "velko-binary-operator/pkg/handlers/ssl_handlers.h"
#include "velko-binary-operator/pkg/handlers/operate_handlers.h"
#include "velko-binary-operator/pkg/handlers/standby_handlers.h"

namespace velko::routers {

namespace {

namespace rt = kit::handler::router;

// H must be constructible from services. The factory lambda captures its own copy of `services`,
// so it does not depend on the caller's reference outliving this call; `method` is taken by value
// and moved into the Method option.
template <class H>
void Route(kit::handler::HandlerRouter& router, std::string_view event_id, std::string method,
           const handlers::ServicesPtr& services) {
  rt::HandlerFactory factory = [services]() -> std::unique_ptr<kit::handler::Handler> {
    return std::make_unique<H>(services);
  };
  router.Router(event_id, std::make_unique<H>(services), rt::Method(std::move(method)),
                rt::NewHandlerWith(std::move(factory)));
}

}  // namespace

// Each call registers one event ID, matched exactly; nothing here returns an error, so the result
// is always success.
kit::Result<void> InitRouter(kit::handler::HandlerRouter& router,
                             const handlers::ServicesPtr& services) {
  using handlers::RuntimeApiHandler;
  using handlers::SchemaApiHandler;
  using handlers::StorageHandler;
  // In the platform's order.
  Route<RuntimeApiHandler>(router, "VARIABLES_QUERY", "QueryVariables", services);
  // The runtime class serves five events, one method each: variables query and set, process list
  // and kill, and cluster info.
  Route<RuntimeApiHandler>(router, "VARIABLES_SET", "SetVariable", services);
  Route<RuntimeApiHandler>(router, "PROCESSLIST_QUERY", "ShowProcessList", services);
  Route<RuntimeApiHandler>(router, "PROCESS_KILL", "KillProcess", services);
  Route<RuntimeApiHandler>(router, "CLUSTER_INFO_QUERY", "ClusterInfo", services);
  // Backup and storage each have a class of their own with a single event.
  Route<handlers::BackupApiHandlers>(router, "BACKUP", "Backup", services);
  Route<StorageHandler>(router, "STORAGE_QUERY", "QuerySpace", services);
  // The schema class serves the largest group: database, table, user, index, lock and engine
  // queries and changes, and the DDL and DML statement events.
  Route<SchemaApiHandler>(router, "DATABASES_QUERY", "QueryDatabases", services);
  Route<SchemaApiHandler>(router, "DATABASE_CREATE", "CreateDatabase", services);
  Route<SchemaApiHandler>(router, "TABLES_QUERY", "QueryTables", services);
  Route<SchemaApiHandler>(router, "USER_CREATE", "CreateUser", services);
  Route<SchemaApiHandler>(router, "USER_CREATEANDGRANT", "CreateAndGrantUser", services);
  Route<SchemaApiHandler>(router, "USER_GRANT", "GrantUser", services);
  Route<SchemaApiHandler>(router, "USER_DROP", "DropUser", services);
  Route<SchemaApiHandler>(router, "INDEXES_QUERY", "QueryIndexes", services);
  Route<SchemaApiHandler>(router, "INDEX_QUERY", "QueryIndex", services);
  Route<SchemaApiHandler>(router, "INDEX_CREATE", "CreateIndex", services);
  Route<SchemaApiHandler>(router, "INDEX_MODIFY", "ModifyIndex", services);
  Route<SchemaApiHandler>(router, "INDEX_DROP", "DropIndex", services);
  Route<SchemaApiHandler>(router, "EXECUTINGTRANSACTION_QUERY", "QueryExecutingTransactions",
                          services);
  Route<SchemaApiHandler>(router, "INNODBLOCKS_QUERY", "QueryInnodbLocks", services);
  Route<SchemaApiHandler>(router, "INNODBLOCKWAITS_QUERY", "QueryInnodbLockWaits", services);
  Route<SchemaApiHandler>(router, "LOCKEDTABLES_QUERY", "QueryLockedTables", services);
  Route<SchemaApiHandler>(router, "INNODBENGINE_STATUS_QUERY", "QueryInnodbEngineStatus",
                          services);
  Route<SchemaApiHandler>(router, "DDL_EXECUTE", "DdlExecute", services);
  Route<SchemaApiHandler>(router, "DML_EXECUTE", "DmlExecute", services);
  // Member operations go to their own class under one event.
  Route<handlers::OperateHandlers>(router, "MEMBER_OPERATE", "OperateMember", services);
  // The SSL requests' class also holds SetAllowList, which has no route.
  Route<handlers::SslHandler>(router, "ADD_SSL", "AddSSL", services);
  Route<handlers::SslHandler>(router, "REMOVE_SSL", "RemoveSSL", services);
  Route<handlers::RecoveryApiHandler>(router, "RECOVERY", "Recovery", services);
  // The standby class serves three events: install and configure, start, and set read-only.
  Route<handlers::ClusterHandler>(router, "INSTALL_AND_CONFIG_STANDBY", "InstallAndConfigStandby",
                                  services);
  Route<handlers::ClusterHandler>(router, "STANDBY_START", "StartStandby", services);
  Route<handlers::ClusterHandler>(router, "SET_STANDBY_READONLY", "SetStandbyReadonly", services);
  return {};
}

}  // namespace velko::routers
