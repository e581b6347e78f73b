/*
 * Holds the two process-wide stores and the start-up load that fills them. It also handles role
 * rewrites, the -refresh rewrite of app.toml's secrets, logger setup, and readers with fallback
 * defaults. InitConfig must run first, because the role file's path is itself read from the loaded
 * app.toml.
 */
#include "velko-binary-operator/pkg/config/config.h"

#include "kit/common/error.h"
#include "kit/log/log.h"
#include "velko-binary-operator/pkg/security/aes.h"
#include "velko-binary-operator/pkg/utils/files.h"

namespace velko::config {

// The process's two stores are never torn down: threads may read them until
// the process ends.
Store& Conf() {
  static Store* const conf = new Store(0600);
  return *conf;
}

Store& RoleConf() {
  static Store* const role_conf = new Store();
  return *role_conf;
}

kit::Result<void> InitConfig(std::string_view config_path) {
  if (auto r = Conf().Load(config_path); !r) {
    return kit::Fail(kit::PlainErrorf("load config file '%s' failed, err=%++v", config_path, r.error()));
  }
  // Runs only after app.toml has loaded, since the path comes from that store; its error is passed
  // back unwrapped.
  return RoleConf().Load(Conf().GetString("role_file_path"));
}

kit::Result<void> SetRole(Store& role_conf, std::string_view role) {
  role_conf.Set("role", role);
  return role_conf.Write();
}

kit::Result<void> SetRole(std::string_view role) { return SetRole(RoleConf(), role); }

kit::Result<void> RefreshConfig(std::string_view config_name, std::span<const std::string> folders,
                                const RefreshDefaults& defaults) {
  // Splits at the last dot: "app.toml" gives name "app" and type "toml", which are joined again
  // with a dot for each folder.
  const std::size_t dot = config_name.rfind('.');
  const std::string_view name = config_name.substr(0, dot);
  const std::string_view type = dot == std::string_view::npos ? "" : config_name.substr(dot + 1);

  std::string found;
  for (const std::string& folder : folders) {
    std::string candidate = folder;
    // A slash is added only when missing, so "/etc/velko" and "/etc/velko/" both yield
    // "/etc/velko/app.toml"; an empty folder yields the bare file name.
    if (!candidate.empty() && candidate.back() != '/') candidate += '/';
    candidate += name;
    candidate += '.';
    candidate += type;
    // The first folder where the path exists and is not a directory ends the search; a directory
    // of that name is passed over.
    if (utils::ExistsPath(candidate) && !utils::ExistsDir(candidate)) {
      found = std::move(candidate);
      break;
    }
  }
  Store store(0600);
  kit::Result<void> read;
  if (found.empty()) {
    std::string where;
    for (const std::string& f : folders) where += (where.empty() ? "" : " ") + f;
    read = kit::Fail(kit::PlainErrorf("config file \"%s\" not found in [%s]", config_name, where));
  } else {
    read = store.Load(found);
  }
  if (!read) {
    return kit::Fail(kit::PlainErrorf("read config '%s' failed, err=%++v", config_name, read.error()));
  }

  // Pairs each secret key with its sealed default; all three are decrypted with the same
  // defaults.Key.
  const std::pair<std::string_view, const std::string*> secrets[] = {
      {kMysqlPasswordKey, &defaults.MysqlPassword},
      {kProxyPasswordKey, &defaults.ProxyPassword},
      {kSignatureKeyKey, &defaults.SignatureKey},
  };
  for (const auto& [key, sealed] : secrets) {
    if (store.GetString(key).empty()) continue;
    store.Set(key, security::Decrypt(*sealed, defaults.Key).value_or(std::string()));
  }
  return store.Write();
}

void InitLog(std::string_view root, std::string_view file, std::string_view level, int max_size,
             int max_age, int max_backups, bool console) {
  kit::log::Config c;
  c.Rotate.FilePath = root;
  c.Rotate.Filename = file;
  c.Rotate.MaxSize = max_size;
  c.Rotate.MaxAge = max_age;
  c.Rotate.MaxBackups = max_backups;
  c.Level = level;
  c.Console = console;
  kit::log::Init(c);
}

int BackupIncrementCompressRate(const Store& conf) {
  const int rate = conf.GetInt("backup_increment_compress_rate");
  // A stored 0 falls back to 5; any other value, negative included, is used as it is.
  return rate == 0 ? 5 : rate;
}

std::string TruskRestartCmd(const Store& conf) {
  std::string cmd = conf.GetString("trusk_restart_cmd");
  return cmd.empty() ? "systemctl restart trusk" : cmd;
}

}  // namespace velko::config
