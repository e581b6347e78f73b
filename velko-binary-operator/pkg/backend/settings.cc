/*
 * Builds the control server's settings: DefaultControlSettings takes the two token values from
 * build-time macros, and ReadControlSettings starts from those defaults and replaces a field only
 * where the store gives a non-empty text or a port within range.
 */
#include "velko-binary-operator/pkg/backend/settings.h"

namespace velko::backend {

ControlSettings DefaultControlSettings() {
  ControlSettings s;
  s.TokenKey = VELKO_CONTROL_TOKEN_KEY;
  s.AccessToken = VELKO_CONTROL_ACCESS_TOKEN;
  return s;
}

ControlSettings ReadControlSettings(const config::Store& conf) {
  ControlSettings s = DefaultControlSettings();
  if (std::string v = conf.GetString("control.listen_host"); !v.empty()) s.ListenHost = v;
  // A port outside 1 to 65535 keeps the default, so 0 or 70000 leaves 9999.
  if (const int port = conf.GetInt("control.port"); port > 0 && port <= 65535) {
    s.Port = static_cast<std::uint16_t>(port);
  }
  if (std::string v = conf.GetString("control.token_key"); !v.empty()) s.TokenKey = v;
  if (std::string v = conf.GetString("control.access_token"); !v.empty()) s.AccessToken = v;
  return s;
}

}  // namespace velko::backend
