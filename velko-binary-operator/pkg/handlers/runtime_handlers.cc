/*
 * Serves runtime requests against MySQL and a disk-space query over the data directory. Each
 * runtime method takes a fresh trace id, builds a short-lived mysql::ApiOperator from that id, the
 * handler's pool and the shared config, and logs start, failure and success under that id. A
 * failure is logged with its full cause and returned under a method-specific error code.
 * ClusterInfo reads only the member registry and config, with no database call.
 */
#include "velko-binary-operator/pkg/handlers/handlers.h"

#include "kit/common/error.h"
#include "kit/handler/base/method.h"
#include "kit/log/log.h"
#include "orvix-common/errcode/error_code.h"
#include "velko-binary-operator/pkg/mysql/api_operator.h"
#include "velko-binary-operator/pkg/utils/disk.h"

namespace velko::handlers {

namespace ec = orvix::errcode;
using kit::log::Errorf;
using kit::log::Infof;

// Each handler method defined below appears in exactly one of these two lists.
KIT_METHODS(RuntimeApiHandler, QueryVariables, SetVariable, ShowProcessList, KillProcess,
            ClusterInfo);
KIT_METHODS(StorageHandler, QuerySpace);

// ---- Runtime ----

kit::Result<std::vector<mysql::VariableDTO>> RuntimeApiHandler::QueryVariables(
    const QueryVariableDTO& req) {
  const std::string trace = TraceId();
  mysql::ApiOperator op(trace, Pool(), services_->conf);
  kit::Result<std::vector<mysql::VariableDTO>> res;
  // An empty Name fetches every variable with a plain "show variables;"; any other Name goes to
  // ShowVariableLike.
  if (!req.Name.empty()) {
    Infof(Ctx, "[%s] query variables like '%s'", trace, req.Name);
    res = op.ShowVariableLike(req.Name);
  } else {
    Infof(Ctx, "[%s] query variables", trace);
    res = op.QueryVariables("show variables;");
  }
  if (!res) {
    // The log shows req.Name even when it is empty, so an empty '' in the log marks the full
    // listing.
    Errorf(Ctx, "[%s] query variables like '%s' failed, err=%++v", trace, req.Name, res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_QUERY_VARIABLES_FAILED,
                                 "query variables failed, cause: %++v", res.error()));
  }
  if (!req.Name.empty()) {
    Infof(Ctx, "[%s] query variables like '%s' success", trace, req.Name);
  } else {
    Infof(Ctx, "[%s] query variables success", trace);
  }
  return res;
}

kit::Result<void> RuntimeApiHandler::SetVariable(const mysql::VariableDTO& req) {
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] set variable %s", trace, req.Name);
  auto res = mysql::ApiOperator(trace, Pool(), services_->conf)
                 .SetVariable(req.Name, req.Value, req.IsString);
  if (!res) {
    Errorf(Ctx, "[%s] set variable %s failed, err=%++v", trace, req.Name, res.error());
    // The returned message shows mysql::kShownVariableValue in place of req.Value, and neither log
    // line prints the value, so the submitted value stays out of errors and logs.
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_SET_VARIABLE_FAILED,
                                 "set variable %s=%s failed, cause: %++v", req.Name,
                                 mysql::kShownVariableValue, res.error()));
  }
  Infof(Ctx, "[%s] set variable %s success", trace, req.Name);
  return {};
}

kit::Result<std::vector<mysql::ProcessDTO>> RuntimeApiHandler::ShowProcessList() {
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] show processlist", trace);
  auto res = mysql::ApiOperator(trace, Pool(), services_->conf).ShowProcesslist();
  if (!res) {
    Errorf(Ctx, "[%s] show processlist failed, err=%++v", trace, res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_SHOW_PROCESSLIST_FAILED,
                                 "show processlist failed, cause: %++v", res.error()));
  }
  Infof(Ctx, "[%s] show processlist success", trace);
  return res;
}

kit::Result<void> RuntimeApiHandler::KillProcess(const ToKillProcessDTO& req) {
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] kill process %d", trace, req.Id);
  auto res = mysql::ApiOperator(trace, Pool(), services_->conf).KillProcess(req.Id);
  if (!res) {
    Errorf(Ctx, "[%s] kill process %d failed, err=%++v", trace, req.Id, res.error());
    // Unlike the other methods, the returned error carries only the cause's text rather than the
    // wrapped cause.
    return kit::Fail(
        kit::Errorf(ec::ERROR_CODE_KILL_PORCESS_FAILED, "%s", res.error().Text()));
  }
  Infof(Ctx, "[%s] kill process %d success", trace, req.Id);
  return {};
}

kit::Result<dto::ClusterDTO> RuntimeApiHandler::ClusterInfo() {
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] query cluster information", trace);
  dto::ClusterDTO out;
  // One MemberDTO per registered member, in the order GetMembers gives them.
  for (const auto& m : services_->members->GetMembers()) {
    out.Members.push_back(dto::MemberDTO{m.Ip, m.Role, m.MemberState});
  }
  // Any other cluster_type, including an empty or missing one, is reported as "single".
  out.ClusterType = services_->conf->GetString("cluster_type") == "cluster" ? "cluster" : "single";
  out.ClusterId = services_->conf->GetString("cluster_id");
  Infof(Ctx, "[%s] query cluster information success", trace);
  return out;
}

// ---- Storage ----

kit::Result<StorageDTO> StorageHandler::QuerySpace() {
  const std::string dir = services_->conf->GetString("mysql.data_dir");
  auto usage = utils::DiskUsage(dir);
  if (!usage) {
    Errorf(Ctx, "query the space of '%s' failed, err=%++v", dir, usage.error());
    // The returned error names neither the folder nor the cause; both appear only in the log line
    // above.
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_SPACE_QUEY_FAILED, "query the space of VELKO failed"));
  }
  return StorageDTO{static_cast<std::int64_t>(usage->All), static_cast<std::int64_t>(usage->Used),
                    static_cast<std::int64_t>(usage->Free)};
}

}  // namespace velko::handlers
