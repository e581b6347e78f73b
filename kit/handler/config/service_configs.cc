/*
 * Implements the behaviour of ServiceConfigs and keeps the process-wide store that holds the
 * current configuration and the change hooks. Equality walks the record's fields but gives up on
 * any record that carries accessor functions. Lookups of downstream entries and event IDs try the
 * key as given and then in lower case. The typed getters forward to optional accessor functions
 * and fall back to zero or empty values, while the Default variants first ask IsExistsFn whether
 * the key exists. One process state that is never freed holds the configuration snapshot behind a
 * mutex and the named hooks behind a reader-writer lock.
 */
#include "kit/handler/config/service_configs.h"

#include "kit/log/log.h"
#include "kit/trusk/callback/options.h"

#include <openssl/evp.h>

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "kit/common/text.h"

namespace kit::handler::config {

// ---- ServiceConfigs ----------------------------------------------------------

namespace {

// True when any of the thirteen functions listed here is set; Equals needs this because
// std::function objects have no equality of their own.
bool HasAccessor(const ServiceConfigs& c) {
  return c.GetFn || c.UnmarshalKeyFn || c.IsExistsFn || c.GetIntFn || c.SetFn || c.GetInt32Fn ||
         c.GetInt64Fn || c.GetFloat64Fn || c.GetStringFn || c.GetBoolFn || c.GetUintFn ||
         c.GetUint32Fn || c.GetUint64Fn;
}

}  // namespace

bool ServiceConfigs::Equals(const ServiceConfigs* other) const {
  if (other == nullptr) return false;
  // Functions cannot be compared: only two absent accessors count as equal.
  if (HasAccessor(*this) || HasAccessor(*other)) return false;
  // Once a field differs, equal stays false, and the remaining fields are still visited but no
  // longer compared.
  bool equal = true;
  ForEachField<ServiceConfigs>([&](const auto& f) {
    if (equal && !(this->*(f.member) == other->*(f.member))) equal = false;
  });
  return equal;
}

// Tries the key as given, then its lower-case form: with only "pay" stored, "Pay" misses on the
// first find and hits on the second. An absent map or a missing key yields a default-constructed
// Downstream, so a caller cannot tell a missing entry from an empty one.
config::Downstream ServiceConfigs::GetDownstreamServiceConfig(std::string_view key) const {
  if (Downstream) {
    if (auto it = Downstream->find(key); it != Downstream->end()) return it->second;
    if (auto it = Downstream->find(ToLower(key)); it != Downstream->end()) return it->second;
  }
  return config::Downstream{};
}

kit::log::Config ServiceConfigs::GenLogConfig() const {
  kit::log::Config c;
  c.Rotate.FilePath = Log.LogFileRootPath;
  c.Rotate.Filename = Log.LogFile;
  // The int64 values are narrowed to int here; MaxDays becomes the rotation's MaxAge.
  c.Rotate.MaxSize = static_cast<int>(Log.MaxSize);
  c.Rotate.MaxBackups = static_cast<int>(Log.MaxBackups);
  c.Rotate.MaxAge = static_cast<int>(Log.MaxDays);
  c.Level = Log.LogLevel;
  c.Console = Log.Console;
  return c;
}

std::vector<kit::trusk::callback::Option> ServiceConfigs::GenCallbackOptions() const {
  // Reads the record when applied; the record outlives the options.
  const ServiceConfigs* self = this;
  // Each time the option runs, the Downstream map is copied into a fresh shared map, while
  // Transaction and Service are passed as pointers into this record.
  kit::trusk::callback::Option opt = [self](kit::trusk::callback::Options& o) {
    o.Port = self->Port;
    o.CallbackPort = self->CallbackPort;
    o.ServerAddress = self->ServerAddress;
    o.CommType = self->CommType;
    o.EnableClientSideStatusFSM = self->ClientSideStatusFSM;
    o.ClientSideStatusIntervalMilliseconds = self->ClientSideStatusIntervalMilliseconds;
    o.ServerHealthCheckAddress = self->ServerHealthCheckAddress;
    kit::trusk::callback::ExtConfigMap ext;
    ext.emplace(kExtTransaction, static_cast<const config::Transaction*>(&self->Transaction));
    ext.emplace(kExtDownstreamService,
                self->Downstream ? std::make_shared<const DownstreamMap>(*self->Downstream)
                                 : DownstreamMapPtr());
    // An absent EventKey is passed as an empty map, so the entry always exists.
    ext.emplace(kExtEventKeyMap, self->EventKey.value_or(TextKeyMap<std::string>{}));
    ext.emplace(kExtService, static_cast<const config::Service*>(&self->Service));
    ext.emplace(kExtEnableExecutorLogging, self->EnableExecutorLogging);
    o.ExtConfigs = std::move(ext);
  };
  return {std::move(opt)};
}

// ---- Typed getters -----------------------------------------------------------

std::any ServiceConfigs::Get(std::string_view key) const { return GetFn ? GetFn(key) : std::any(); }

// With no accessor set, this reports success with the empty Result and leaves target untouched.
Result<void> ServiceConfigs::UnmarshalKey(std::string_view key, std::any target) const {
  if (!UnmarshalKeyFn) return {};
  return UnmarshalKeyFn(key, std::move(target));
}

// Each getter returns false, empty or zero when its accessor is unset, which looks the same as a
// stored zero.
bool ServiceConfigs::GetBool(std::string_view key) const { return GetBoolFn && GetBoolFn(key); }
std::string ServiceConfigs::GetString(std::string_view key) const {
  return GetStringFn ? GetStringFn(key) : std::string();
}
std::int64_t ServiceConfigs::GetInt(std::string_view key) const {
  return GetIntFn ? GetIntFn(key) : 0;
}
std::int32_t ServiceConfigs::GetInt32(std::string_view key) const {
  return GetInt32Fn ? GetInt32Fn(key) : 0;
}
std::int64_t ServiceConfigs::GetInt64(std::string_view key) const {
  return GetInt64Fn ? GetInt64Fn(key) : 0;
}
double ServiceConfigs::GetFloat64(std::string_view key) const {
  return GetFloat64Fn ? GetFloat64Fn(key) : 0;
}
std::uint64_t ServiceConfigs::GetUint(std::string_view key) const {
  return GetUintFn ? GetUintFn(key) : 0;
}
std::uint32_t ServiceConfigs::GetUint32(std::string_view key) const {
  return GetUint32Fn ? GetUint32Fn(key) : 0;
}
std::uint64_t ServiceConfigs::GetUint64(std::string_view key) const {
  return GetUint64Fn ? GetUint64Fn(key) : 0;
}

namespace {
// Without IsExistsFn, every key counts as missing.
bool KeyExists(const ServiceConfigs& c, std::string_view key) {
  return c.IsExistsFn && c.IsExistsFn(key);
}
}  // namespace

bool ServiceConfigs::DefaultBool(std::string_view key, bool def) const {
  return KeyExists(*this, key) ? GetBool(key) : def;
}
std::string ServiceConfigs::DefaultString(std::string_view key, std::string def) const {
  return KeyExists(*this, key) ? GetString(key) : def;
}
// For example, with IsExistsFn unset, DefaultInt("port", 8080) returns 8080 even if GetIntFn is
// set, because the getter runs only for keys that IsExistsFn reports.
std::int64_t ServiceConfigs::DefaultInt(std::string_view key, std::int64_t def) const {
  return KeyExists(*this, key) ? GetInt(key) : def;
}
std::int32_t ServiceConfigs::DefaultInt32(std::string_view key, std::int32_t def) const {
  return KeyExists(*this, key) ? GetInt32(key) : def;
}
std::int64_t ServiceConfigs::DefaultInt64(std::string_view key, std::int64_t def) const {
  return KeyExists(*this, key) ? GetInt64(key) : def;
}
double ServiceConfigs::DefaultFloat64(std::string_view key, double def) const {
  return KeyExists(*this, key) ? GetFloat64(key) : def;
}
std::uint64_t ServiceConfigs::DefaultUnit(std::string_view key, std::uint64_t def) const {
  return KeyExists(*this, key) ? GetUint(key) : def;
}
std::uint32_t ServiceConfigs::DefaultUnit32(std::string_view key, std::uint32_t def) const {
  return KeyExists(*this, key) ? GetUint32(key) : def;
}
std::uint64_t ServiceConfigs::DefaultUnit64(std::string_view key, std::uint64_t def) const {
  return KeyExists(*this, key) ? GetUint64(key) : def;
}

// ---- Package functions -------------------------------------------------------

std::string GetMD5(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed EVP_Digest returns an empty string; on success the 16-byte MD5 digest is handed to
  // HexEncode.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1) return "";
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Looks up the key exactly, then in lower case, and returns "" when neither form is present.
std::string GetEventID(const TextKeyMap<std::string>& event_key_map, std::string_view key) {
  if (auto it = event_key_map.find(key); it != event_key_map.end()) return it->second;
  if (auto it = event_key_map.find(ToLower(key)); it != event_key_map.end()) return it->second;
  return "";
}

// An absent map gives "" just like a missing key.
std::string GetEventID(const TextMap& event_key_map, std::string_view key) {
  return event_key_map ? GetEventID(*event_key_map, key) : std::string();
}

namespace {

struct ProcessState {
  std::mutex configs_mu;
  std::shared_ptr<const ServiceConfigs> configs;
  std::shared_mutex hooks_mu;  // the registry's lock
  std::map<std::string, ConfigOnChangeHookFunc> hooks;
};

ProcessState& State() {
  // The state is never deleted, so calls made while other statics are being destroyed at exit
  // still find it.
  static ProcessState* state = new ProcessState;  // lives until the process ends
  return *state;
}

}  // namespace

// Returns a shared snapshot: a later SetServiceConfigs replaces the stored pointer, but the
// caller's copy stays valid. Null until the first set.
std::shared_ptr<const ServiceConfigs> GetServiceConfigs() {
  ProcessState& s = State();
  std::lock_guard lock(s.configs_mu);
  return s.configs;
}

void SetServiceConfigs(std::shared_ptr<const ServiceConfigs> configs) {
  ProcessState& s = State();
  std::lock_guard lock(s.configs_mu);
  s.configs = std::move(configs);
}

void RegisterConfigOnChangeHookFunc(std::string name, ConfigOnChangeFunc func, bool is_sync) {
  ProcessState& s = State();
  std::unique_lock lock(s.hooks_mu);
  // operator[] inserts a new entry or reuses the existing one, so registering a name again
  // replaces the earlier hook.
  ConfigOnChangeHookFunc& hook = s.hooks[name];
  hook = ConfigOnChangeHookFunc{name, std::move(func), is_sync};
  // A function prints as the address of the registered hook, or <nil>.
  const void* printed = hook.Func ? static_cast<const void*>(&hook.Func) : nullptr;
  kit::log::Infosf("Register init hook function, function name[%s], handleFunc[%++v], isSync[%v]",
                   name, printed, is_sync);
}

// Returns a copy ordered by name, so callers can run the hooks without holding the lock while
// others register.
std::map<std::string, ConfigOnChangeHookFunc> ConfigOnChangeHookFuncs() {
  ProcessState& s = State();
  std::shared_lock lock(s.hooks_mu);
  return s.hooks;
}

}  // namespace kit::handler::config
