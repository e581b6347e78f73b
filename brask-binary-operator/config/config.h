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
#include <vector>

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
  std::string address;  // the sidecar's server address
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

}  // namespace brask::config
