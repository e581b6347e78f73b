// The database operator's configuration: app.toml (`conf`) and the role file
// (`roleConf`, one key `role`, its path the app.toml key role_file_path),
// both read at the moment of use by dotted key (store.h); the -refresh mode
// that rewrites app.toml's secret fields with the built-in defaults; and the
// hand-over of the log settings to the framework's logger.
//
// Thread-safe: the stores are (see store.h). InitConfig runs once at
// start-up, before any other thread reads them; SetRole calls are not atomic
// with respect to each other (the last write wins).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kit/common/result.h"
#include "velko-binary-operator/pkg/config/store.h"

namespace velko::config {

// The app.toml keys that may hold a secret, in the order -refresh treats them.
inline constexpr std::string_view kMysqlPasswordKey = "mysql.password";
inline constexpr std::string_view kProxyPasswordKey = "proxy.password";
inline constexpr std::string_view kSignatureKeyKey = "remote.signature_key";

// The process's stores: empty and bound to no file until InitConfig. They
// live until the process ends. The app.toml store creates files 0600, since
// it may hold secrets in the clear.
Store& Conf();
Store& RoleConf();

// Loads app.toml from `config_path` into Conf() ("load config file '%s'
// failed, err=%++v" with the path and the cause), then the role file named
// by its role_file_path into RoleConf() (its error as it came).
kit::Result<void> InitConfig(std::string_view config_path);

// Overrides `role` in `role_conf` and writes the store to its file; on a
// failed write the override stays, so later reads see the new role.
kit::Result<void> SetRole(Store& role_conf, std::string_view role);
// The same on RoleConf().
kit::Result<void> SetRole(std::string_view role);

// The built-in values that -refresh writes: each secret in the AES string
// form under `Key` (32 characters). They are build settings (see
// velko-binary-operator/CMakeLists.txt) whose defaults are the shipped values.
struct RefreshDefaults {
  std::string Key;
  std::string MysqlPassword;  // string forms
  std::string ProxyPassword;
  std::string SignatureKey;
};
const RefreshDefaults& BuiltinRefreshDefaults();

// The -refresh mode: finds `config_name` (e.g. "app.toml") in the first of
// `folders` that holds it, and, for mysql.password, proxy.password and
// remote.signature_key in this order, replaces a value that is not empty by
// its built-in default in plain text (a default that does not decrypt is
// written as the empty text; an empty or missing key stays as it is); then
// writes the file back. A file found nowhere or unreadable is "read config
// '%s' failed, err=%++v"; a failed write is returned as it came.
kit::Result<void> RefreshConfig(std::string_view config_name, std::span<const std::string> folders,
                                const RefreshDefaults& defaults = BuiltinRefreshDefaults());

// Hands the log section to the framework's logger: the file is
// <root>/<$INSTANCE_ID>/<file>; an empty or unknown level means info.
void InitLog(std::string_view root, std::string_view file, std::string_view level, int max_size,
             int max_age, int max_backups, bool console);

// Readers of the keys whose reader default is the same for every reader.
// backup_increment_compress_rate: 5 when missing or 0.
int BackupIncrementCompressRate(const Store& conf);
// trusk_restart_cmd: "systemctl restart trusk" when empty.
std::string TruskRestartCmd(const Store& conf);
// mysql.replication_password: the built-in replication password (a build
// setting) when empty.
std::string ReplicationPassword(const Store& conf);

}  // namespace velko::config
