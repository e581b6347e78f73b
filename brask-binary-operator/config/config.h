// The broker operator's configuration record.
//
// `Conf` exists from process start with every section absent. The start
// sequence fills it once (InitConfig) before anything else runs; afterwards
// it is only read, from any thread, without a lock. Tests may assign it
// before they start the parts they exercise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"

namespace brask::config {

struct BasePath {
  std::string config;           // base path of the SEMP v2 configuration API
  std::string private_monitor;  // base path of the private monitor API
};

struct Solace {
  std::string host;    // host[:port] of the broker's management service
  std::string schema;  // "http" or "https" (empty: https for SEMP v2)
  BasePath base_path;
  std::string user;
  std::string password;  // base64 of the AES-CBC ciphertext
  std::string password_key = "Kq7mWz2pLx9vRt4nBc6hJd8fGs3yTa5e";
  std::string default_client_password = "kepviro";
  std::string broker_id;
  std::string version;
  std::string container_name;
};

struct Log {
  std::string level;
  bool console = false;
  std::string file_path;
  std::string file_name;
  std::int64_t max_size = 0;
  std::int64_t max_backups = 0;
  std::int64_t max_age = 0;
};

struct MelkInstance {
  bool enable = false;
  std::string topic_type;
  std::string topic_id;
  std::string interval;
  std::vector<std::string> includes;
};

struct Melk {
  MelkInstance metric;
  MelkInstance alert;
};

struct Remote {
  std::string address;    // the sidecar's server address
  std::int64_t port = 0;  // port of the callback server
};

struct Config {
  std::optional<Solace> solace;
  std::optional<Log> log;
  std::optional<Melk> melk;
  std::optional<Remote> remote;
};

// The process-wide configuration.
inline Config Conf;

// The environment variable that names the overlay file read over "app".
inline constexpr std::string_view kOverlayEnv = "brask_OPERATOR_ENV";

// The system-wide search folder.
inline constexpr std::string_view kSystemConfigFolder = "/etc/tamsk";

// Fills Conf from the file "app" (parsed as YAML whatever its extension)
// found in the search folders of the process's store (Store::Default()):
// those the start hook added, then `system_folder`, then `folder`, first
// match wins. A non-empty brask_OPERATOR_ENV names a file of the same
// folders whose leaves replace those of "app" (and sets "app.env"). Keys may
// be overridden by environment variables named as the key in upper case.
// Errors: "read default config info failed: %w", "read env config info
// failed: %w", "fatal error config file: %w". Conf changes only on success.
kit::Result<void> InitConfig(std::string_view folder,
                             std::string_view system_folder = kSystemConfigFolder);

// The sections the start sequence reads (solace, log, remote) must be
// present; the error names those that are missing.
kit::Result<void> CheckRequiredSections(const Config& conf);

}  // namespace brask::config
