// The framework's service configuration: where the sidecar is, how the
// service is called back, who the service is, how it logs, and the settings
// of every optional facility (transactions, APM, element addressing,
// downstream services, databases and caches).
//
// Every section is a plain record with a field table (KIT_RECORD) that gives
// its JSON keys; ServiceConfigs encodes, decodes, compares, prints and digests
// itself and turns into callback options and a logger configuration. A list
// or map that may be absent is a std::optional: absent encodes as null and
// differs from an empty one in every comparison.
//
// Records whose text form would show a password (YQKCache, Db, Cache) print
// "******" in its place, with every verb.
//
// Ownership and threads: a ServiceConfigs is filled by whoever starts the
// framework and only read afterwards; readers take no lock. The callback
// options made by GenCallbackOptions refer to the record's Service and
// Transaction sections, so the record must outlive them (it lives for the
// process). The process-wide reference (GetServiceConfigs/SetServiceConfigs)
// and the change-hook registry are safe to use from any thread.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/format.h"
#include "kit/common/record.h"
#include "kit/common/result.h"
#include "kit/handler/config/sections.h"

namespace kit::log {
struct Config;
}  // namespace kit::log
namespace kit::trusk::callback {
struct Options;
using Option = std::function<void(Options&)>;
}  // namespace kit::trusk::callback

namespace kit::handler::config {

// ---- The whole configuration -------------------------------------------------

// Keys of the callback options' ExtConfigs filled by GenCallbackOptions, and
// the type each holds.
inline constexpr std::string_view kExtTransaction = "transaction";  // const Transaction*
inline constexpr std::string_view kExtDownstreamService = "downstreamService";  // DownstreamMapPtr
inline constexpr std::string_view kExtEventKeyMap = "eventKeyMap";  // TextKeyMap<std::string>
inline constexpr std::string_view kExtService = "service";          // const Service*
inline constexpr std::string_view kExtEnableExecutorLogging = "enableExecutorLogging";  // bool

struct ServiceConfigs {
  std::string ServerAddress;
  std::int64_t Port = 0;
  std::int64_t CallbackPort = 0;
  std::string CommType;
  config::Service Service;
  bool ClientSideStatusFSM = false;
  std::int64_t ClientSideStatusIntervalMilliseconds = 0;
  std::string ServerHealthCheckAddress;
  bool EnableExecutorLogging = false;
  config::Log Log;
  std::int64_t Version = 0;
  std::int64_t MaxReadTimeoutMilliseconds = 0;
  std::int64_t MaxWriteTimeoutMilliseconds = 0;
  OptionalMap<config::Db> Db;
  OptionalMap<config::Cache> Cache;
  config::Transaction Transaction;
  config::Heartbeat Heartbeat;
  config::Alert Alert;
  config::Apm Apm;
  config::Deployment Deployment;
  config::Addressing Addressing;
  OptionalMap<config::Downstream> Downstream;
  TextMap EventKey;

  // Accessors of the configuration source, each given a key; never written
  // to JSON. UnmarshalKeyFn's target is a pointer to the destination.
  std::function<std::any(std::string_view)> GetFn;
  std::function<Result<void>(std::string_view, std::any)> UnmarshalKeyFn;
  std::function<bool(std::string_view)> IsExistsFn;
  std::function<std::int64_t(std::string_view)> GetIntFn;
  std::function<void(std::string_view, std::any)> SetFn;
  std::function<std::int32_t(std::string_view)> GetInt32Fn;
  std::function<std::int64_t(std::string_view)> GetInt64Fn;
  std::function<double(std::string_view)> GetFloat64Fn;
  std::function<std::string(std::string_view)> GetStringFn;
  std::function<bool(std::string_view)> GetBoolFn;
  std::function<std::uint64_t(std::string_view)> GetUintFn;
  std::function<std::uint32_t(std::string_view)> GetUint32Fn;
  std::function<std::uint64_t(std::string_view)> GetUint64Fn;

  // Every field deeply; records that carry any accessor are never equal.
  bool Equals(const ServiceConfigs* other) const;

  // The JSON form: keys in field order, map keys sorted, absent values,
  // lists and maps as null, <, >, & escaped, accessors left out.
  Result<std::string> ToJsonBytes() const;
  // Decodes JSON into this record (missing keys keep their values, decoded
  // maps add to the held ones). Malformed input changes nothing; a value of
  // the wrong type is skipped and the first such error is returned.
  Result<void> RoateFromJsonBytes(std::string_view data);
  // Lower-case hex MD5 of the JSON form; empty when encoding fails.
  std::string MD5String() const;

  // A copy of the entry under `key`, else under the lower-cased key, else an
  // empty entry.
  config::Downstream GetDownstreamServiceConfig(std::string_view key) const;

  kit::log::Config GenLogConfig() const;
  // One option that sets the link settings from this record (empty values
  // included) and replaces ExtConfigs with the five kExt* entries.
  std::vector<kit::trusk::callback::Option> GenCallbackOptions() const;

  // Typed getters: the accessor's result; the zero value when the accessor
  // is absent (UnmarshalKey: success, nothing decoded).
  std::any Get(std::string_view key) const;
  Result<void> UnmarshalKey(std::string_view key, std::any target) const;
  bool GetBool(std::string_view key) const;
  std::string GetString(std::string_view key) const;
  std::int64_t GetInt(std::string_view key) const;
  std::int32_t GetInt32(std::string_view key) const;
  std::int64_t GetInt64(std::string_view key) const;
  double GetFloat64(std::string_view key) const;
  std::uint64_t GetUint(std::string_view key) const;
  std::uint32_t GetUint32(std::string_view key) const;
  std::uint64_t GetUint64(std::string_view key) const;

  // The default when IsExistsFn is absent or reports the key absent, else
  // the typed getter's value.
  bool DefaultBool(std::string_view key, bool def) const;
  std::string DefaultString(std::string_view key, std::string def) const;
  std::int64_t DefaultInt(std::string_view key, std::int64_t def) const;
  std::int32_t DefaultInt32(std::string_view key, std::int32_t def) const;
  std::int64_t DefaultInt64(std::string_view key, std::int64_t def) const;
  double DefaultFloat64(std::string_view key, double def) const;
  std::uint64_t DefaultUnit(std::string_view key, std::uint64_t def) const;
  std::uint32_t DefaultUnit32(std::string_view key, std::uint32_t def) const;
  std::uint64_t DefaultUnit64(std::string_view key, std::uint64_t def) const;
};
KIT_RECORD(ServiceConfigs, KIT_F(ServerAddress, "serverAddress"), KIT_F(Port, "port"),
           KIT_F(CallbackPort, "callbackPort"), KIT_F(CommType, "commType"),
           KIT_F(Service, "service"), KIT_F(ClientSideStatusFSM, "clientSideStatusFSM"),
           KIT_F(ClientSideStatusIntervalMilliseconds, "clientSideStatusIntervalMilliseconds"),
           KIT_F(ServerHealthCheckAddress, "serverHealthCheckAddress"),
           KIT_F(EnableExecutorLogging, "enableExecutorLogging"), KIT_F(Log, "log"),
           KIT_F(Version, "version"),
           KIT_F(MaxReadTimeoutMilliseconds, "maxReadTimeoutMilliseconds"),
           KIT_F(MaxWriteTimeoutMilliseconds, "maxWriteTimeoutMilliseconds"), KIT_F(Db, "db"),
           KIT_F(Cache, "cache"), KIT_F(Transaction, "transaction"), KIT_F(Heartbeat, "heartbeat"),
           KIT_F(Alert, "alert"), KIT_F(Apm, "apm"), KIT_F(Deployment, "deployment"),
           KIT_F(Addressing, "addressing"), KIT_F(Downstream, "downstream"),
           KIT_F(EventKey, "eventKey"));

// ---- Package functions -------------------------------------------------------

// Lower-case hex MD5 of `data`, two characters per byte.
std::string GetMD5(std::string_view data);

// The value under `key`, else under the lower-cased key, else empty.
std::string GetEventID(const TextKeyMap<std::string>& event_key_map, std::string_view key);
std::string GetEventID(const TextMap& event_key_map, std::string_view key);

// The process-wide configuration: null until set (and in both programs it
// stays null: every reader takes its branch for a missing configuration).
std::shared_ptr<const ServiceConfigs> GetServiceConfigs();
void SetServiceConfigs(std::shared_ptr<const ServiceConfigs> configs);

// ---- Configuration-change hooks ----------------------------------------------

using ConfigOnChangeFunc =
    std::function<Result<void>(std::shared_ptr<const ServiceConfigs> old_configs,
                               std::shared_ptr<const ServiceConfigs> new_configs)>;

struct ConfigOnChangeHookFunc {
  std::string Name;
  ConfigOnChangeFunc Func;
  bool IsSync = false;
};

// Stores the hook under `name` (replacing an earlier one of that name) and
// logs the registration.
void RegisterConfigOnChangeHookFunc(std::string name, ConfigOnChangeFunc func, bool is_sync);
// A snapshot of the registry, by name.
std::map<std::string, ConfigOnChangeHookFunc> ConfigOnChangeHookFuncs();

}  // namespace kit::handler::config
