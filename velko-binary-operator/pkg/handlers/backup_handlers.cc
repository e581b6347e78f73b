#include <thread>

#include "kit/common/error.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/handler/base/method.h"
#include "kit/log/log.h"
#include "velko-binary-operator/pkg/backup/reporter.h"
#include "velko-binary-operator/pkg/handlers/handlers.h"
#include "velko-binary-operator/pkg/mysql/api_operator.h"

namespace velko::handlers {

KIT_METHODS(BackupApiHandlers, Backup);

kit::Result<void> BackupApiHandlers::Backup(const backup::BackupDTO& req) {
  KIT_TRY(backup::CheckRequest(req));
  // The run outlives the request: it logs under a copy of the request's
  // contexts on a context of its own, without the request's deadline.
  auto hc = GetHandlerContexts();
  kit::Context ctx = hc ? kit::contexts::BuildContextFromParentWithHandlerContexts(
                              kit::Context(), hc->Copy())
                        : kit::Context();
  ServicesPtr services = services_;
  std::thread([ctx, req, services, trace = TraceId()] {
    try {
      auto reporter = backup::NewMeshReporter(*services->conf, *services->members);
      backup::Settings settings = backup::SettingsFrom(*services->conf);
      // Increments take the binlogs where the server writes them.
      settings.server_binlogs = [services, trace]() -> kit::Result<backup::ServerBinlogs> {
        auto b = mysql::ApiOperator(trace, services->pool, services->conf).QueryBinlogs();
        if (!b) return kit::Fail(std::move(b).error());
        return backup::ServerBinlogs{b->LogBin, std::move(b->Basename), std::move(b->Files)};
      };
      backup::RunAndReport(ctx, req, settings, *reporter);
    } catch (const std::exception& e) {
      kit::log::Errorf(ctx, "execute full backup failed, err=%++v", kit::Error(e.what()));
    }
  }).detach();
  return {};
}

}  // namespace velko::handlers
