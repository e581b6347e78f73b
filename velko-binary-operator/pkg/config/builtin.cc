// The built-in secret values. They come from build settings (see
// velko-binary-operator/CMakeLists.txt), so a deployment sets its own without
// touching the code; the defaults there are the shipped values.
#include "velko-binary-operator/pkg/config/config.h"

#if !defined(VELKO_REFRESH_KEY) || !defined(VELKO_REFRESH_MYSQL_PASSWORD) ||    \
    !defined(VELKO_REFRESH_PROXY_PASSWORD) || !defined(VELKO_REFRESH_SIGNATURE_KEY) || \
    !defined(VELKO_REPLICATION_PASSWORD)
#error "the built-in secret settings are set by the build"
#endif

namespace velko::config {

const RefreshDefaults& BuiltinRefreshDefaults() {
  static const RefreshDefaults defaults{VELKO_REFRESH_KEY, VELKO_REFRESH_MYSQL_PASSWORD,
                                        VELKO_REFRESH_PROXY_PASSWORD, VELKO_REFRESH_SIGNATURE_KEY};
  return defaults;
}

std::string ReplicationPassword(const Store& conf) {
  std::string password = conf.GetString("mysql.replication_password");
  return password.empty() ? std::string(VELKO_REPLICATION_PASSWORD) : password;
}

}  // namespace velko::config
