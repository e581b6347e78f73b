#include "velko-binary-operator/pkg/remote/routers/routers.h"

#include <memory>
#include <string>
#include <string_view>

#include "velko-binary-operator/pkg/handlers/operate_handlers.h"
#include "velko-binary-operator/pkg/handlers/standby_handlers.h"

namespace velko::routers {

namespace {

namespace rt = kit::handler::router;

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

kit::Result<void> InitRouter(kit::handler::HandlerRouter& router,
                             const handlers::ServicesPtr& services) {
  using handlers::RuntimeApiHandler;
  using handlers::SchemaApiHandler;
  using handlers::StorageHandler;
  // In the platform's order; the backup, index, statement, SSL and recovery
  // routes join as their handlers land.
  Route<RuntimeApiHandler>(router, "VARIABLES_QUERY", "QueryVariables", services);
  Route<RuntimeApiHandler>(router, "VARIABLES_SET", "SetVariable", services);
  Route<RuntimeApiHandler>(router, "PROCESSLIST_QUERY", "ShowProcessList", services);
  Route<RuntimeApiHandler>(router, "PROCESS_KILL", "KillProcess", services);
  Route<RuntimeApiHandler>(router, "CLUSTER_INFO_QUERY", "ClusterInfo", services);
  Route<StorageHandler>(router, "STORAGE_QUERY", "QuerySpace", services);
  Route<SchemaApiHandler>(router, "DATABASES_QUERY", "QueryDatabases", services);
  Route<SchemaApiHandler>(router, "DATABASE_CREATE", "CreateDatabase", services);
  Route<SchemaApiHandler>(router, "TABLES_QUERY", "QueryTables", services);
  Route<SchemaApiHandler>(router, "USER_CREATE", "CreateUser", services);
  Route<SchemaApiHandler>(router, "USER_CREATEANDGRANT", "CreateAndGrantUser", services);
  Route<SchemaApiHandler>(router, "USER_GRANT", "GrantUser", services);
  Route<SchemaApiHandler>(router, "USER_DROP", "DropUser", services);
  Route<handlers::OperateHandlers>(router, "MEMBER_OPERATE", "OperateMember", services);
  Route<handlers::ClusterHandler>(router, "INSTALL_AND_CONFIG_STANDBY", "InstallAndConfigStandby",
                                  services);
  Route<handlers::ClusterHandler>(router, "STANDBY_START", "StartStandby", services);
  Route<handlers::ClusterHandler>(router, "SET_STANDBY_READONLY", "SetStandbyReadonly", services);
  return {};
}

}  // namespace velko::routers
