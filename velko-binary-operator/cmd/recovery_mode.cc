/*
 * Fills in the recovery settings from environment variables and from parsed flags. Each variable
 * that is set and non-empty overrides a default.
 */
#include "velko-binary-operator/cmd/recovery_mode.h"

#include "velko-binary-operator/pkg/utils/hotbackup/tool_path.h"

#include <cstdlib>
#include <string>

namespace velko::cmd {

namespace {

// An empty variable counts as unset and yields the fallback.
std::string Env(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::move(fallback);
}

}  // namespace

void SetWorkFolders(handlers::Services& services) {
  services.hotbackup_tool = utils::HotBackupToolFromEnv().path;
  // The value already in `services` acts as the default, so the environment only replaces it when
  // set.
  services.recovery_dir = Env("VELKO_RECOVERY_DIR", services.recovery_dir);
  services.recovery_lock = Env("VELKO_RECOVERY_LOCK", services.recovery_lock);
}

backend::RecoveryArgs RecoveryArgsFrom(const FlagSet& flags) {
  backend::RecoveryArgs a;
  a.full_backup_path = flags.GetText("full-backup-path");
  a.increment_backup_path = flags.GetText("increment-backup-path");
  a.target_dir = flags.GetText("target_dir");
  a.end_datetime = flags.GetText("end-datetime");
  a.username = flags.GetText("username");
  a.password = flags.GetText("password");
  a.encrypt_key = flags.GetText("encrypt_key");
  a.hotbackup_tool = utils::HotBackupToolFromEnv().path;
  // Both fall back to the same lock file constant, so this mode and the service share one lock
  // unless the variable changes it.
  a.lock_path = Env("VELKO_RECOVERY_LOCK", std::string(handlers::kRecoveryLockFile));
  return a;
}

}  // namespace velko::cmd
