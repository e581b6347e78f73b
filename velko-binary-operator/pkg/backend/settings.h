// The control server's settings, read alike by the server and by the
// command-line modes that call it, from the operator's app.toml:
//
//   control.listen_host   address the server listens on ("127.0.0.1"; set
//                         "0.0.0.0" to serve every local address)
//   control.port          its TCP port (9999)
//   control.token_key     AES key text of the "Token" header (32 characters)
//   control.access_token  the text that header must carry, encrypted
//
// A missing or empty key takes its default. The two secret defaults are
// build settings (see velko-binary-operator/CMakeLists.txt) whose defaults
// are the shipped values.
//
// Thread-safe: pure functions of the store.
#pragma once

#include <cstdint>
#include <string>

#include "velko-binary-operator/pkg/config/store.h"

namespace velko::backend {

inline constexpr std::uint16_t kDefaultControlPort = 9999;

struct ControlSettings {
  std::string ListenHost = "127.0.0.1";
  std::uint16_t Port = kDefaultControlPort;
  std::string TokenKey;
  std::string AccessToken;
};

// The built-in settings: loopback, port 9999 and the shipped token values.
ControlSettings DefaultControlSettings();
// The settings of `conf`, defaults filling what it leaves out.
ControlSettings ReadControlSettings(const config::Store& conf);

}  // namespace velko::backend
