// The sections of the service configuration, one plain record each (see
// kit/handler/config/service_configs.h for the whole record and its store).
// Callers that need one section include this header only.
//
// Records whose text form would show a password (YQKCache, Db, Cache) print
// "******" in its place, with every verb. Plain values; thread-compatible.
#pragma once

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

namespace kit::handler::config {

using TextList = std::optional<std::vector<std::string>>;
// std::less<> makes lookups transparent, so find accepts a std::string_view without building a
// std::string; GetDownstreamServiceConfig and GetEventID rely on this.
template <class V>
using TextKeyMap = std::map<std::string, V, std::less<>>;
// Absent and empty are distinct states: nullopt has no map, while an engaged empty map holds zero
// entries, and the defaulted operator== of every record tells them apart.
template <class V>
using OptionalMap = std::optional<TextKeyMap<V>>;
using TextMap = OptionalMap<std::string>;
using BoolMap = OptionalMap<bool>;
using IntMap = OptionalMap<std::int64_t>;

// ---- Service -----------------------------------------------------------------

struct MappingRuleOfSuAndEventID {
  bool Enable = false;
  TextList Rules;

  // A null pointer compares unequal; otherwise every member goes through the defaulted operator==,
  // so an absent Rules differs from an empty list.
  bool Equals(const MappingRuleOfSuAndEventID* other) const { return other && *this == *other; }
  bool operator==(const MappingRuleOfSuAndEventID&) const = default;
};
// Each KIT_F pairs a member with the key it carries in the record's text form.
KIT_RECORD(MappingRuleOfSuAndEventID, KIT_F(Enable, "enable", kit::kOmitEmpty),
           KIT_F(Rules, "rules", kit::kOmitEmpty));

struct CustomResponseTemplate {
  std::string Value;

  // Takes its argument by value, so there is no null case, unlike the pointer-taking Equals of the
  // other records.
  bool Equals(CustomResponseTemplate other) const { return *this == other; }
  bool operator==(const CustomResponseTemplate&) const = default;
};
KIT_RECORD(CustomResponseTemplate, KIT_F(Value, "value", kit::kOmitEmpty));

// One service's identity and request-handling settings. CustomServiceConfiguration nests further
// Service records of the same shape, and operator== compares them recursively.
struct Service {
  std::string ServiceID;
  std::string Org;
  std::string Az;
  std::string Wks;
  std::string Env;
  std::string NodeID;
  std::string InstanceID;
  std::string Su;
  std::string GroupSu;
  std::string CommonSu;
  std::string ResponseTemplate;
  // Qualified with config:: because the member has the same name as its type; once the member is
  // declared, the bare name inside the struct would refer to the member.
  config::MappingRuleOfSuAndEventID MappingRuleOfSuAndEventID;
  TextMap FinalMappingRuleOfSuAndEventID;
  config::CustomResponseTemplate CustomResponseTemplate;
  // Zero until set from configuration.
  std::int64_t CircuitBreakerMonitorPort = 0;
  TextMap ResponseAutoParseKeyMapping;
  TextList SkipHandleInterceptors;
  // Map form of SkipHandleInterceptors; IsMarkedAsSkippedHandleInterceptor reads this map, not the
  // list.
  BoolMap SkipHandleInterceptorsMap;
  TextList SkipRemoteCallWrappers;
  // Map form of SkipRemoteCallWrappers, kept beside the list.
  BoolMap SkipRemoteCallWrappersMap;
  TextList SkipRemoteCallInterceptors;
  // Map form of SkipRemoteCallInterceptors, kept beside the list.
  BoolMap SkipRemoteCallInterceptorsMap;
  TextMap ResponseCodeMapping;
  std::string DuplicateErrorCodeTo;
  // Per-event overrides of this section, keyed by the lower-case event ID.
  OptionalMap<Service> CustomServiceConfiguration;

  // True when the skip map holds the name in lower case with true.
  bool IsMarkedAsSkippedHandleInterceptor(std::string_view name) const;
  bool IsMarkedAsSkippedRemoteCallWrapper(std::string_view name) const;
  bool IsMarkedAsSkippedRemoteCallInterceptor(std::string_view name) const;

  // Also compares every nested per-event Service, so two records with the same top-level values
  // but different overrides are unequal.
  bool Equals(const Service* other) const { return other && *this == *other; }
  bool operator==(const Service&) const = default;
};
// Every field except the two nested records, MappingRuleOfSuAndEventID and CustomResponseTemplate,
// is flagged kit::kOmitEmpty.
KIT_RECORD(Service, KIT_F(ServiceID, "serviceID", kit::kOmitEmpty),
           KIT_F(Org, "org", kit::kOmitEmpty), KIT_F(Az, "az", kit::kOmitEmpty),
           KIT_F(Wks, "wks", kit::kOmitEmpty), KIT_F(Env, "env", kit::kOmitEmpty),
           KIT_F(NodeID, "nodeID", kit::kOmitEmpty),
           KIT_F(InstanceID, "instanceID", kit::kOmitEmpty), KIT_F(Su, "su", kit::kOmitEmpty),
           KIT_F(GroupSu, "groupSu", kit::kOmitEmpty), KIT_F(CommonSu, "commonSu", kit::kOmitEmpty),
           KIT_F(ResponseTemplate, "responseTemplate", kit::kOmitEmpty),
           KIT_F(MappingRuleOfSuAndEventID, "mappingRuleOfSuAndEventID"),
           KIT_F(FinalMappingRuleOfSuAndEventID, "finalMappingRuleOfSuAndEventID", kit::kOmitEmpty),
           KIT_F(CustomResponseTemplate, "customResponseTemplate"),
           KIT_F(CircuitBreakerMonitorPort, "circuitBreakerMonitorPort", kit::kOmitEmpty),
           KIT_F(ResponseAutoParseKeyMapping, "responseAutoParseKeyMapping", kit::kOmitEmpty),
           KIT_F(SkipHandleInterceptors, "skipHandleInterceptors", kit::kOmitEmpty),
           KIT_F(SkipHandleInterceptorsMap, "skipHandleInterceptorsMap", kit::kOmitEmpty),
           KIT_F(SkipRemoteCallWrappers, "skipRemoteCallWrappers", kit::kOmitEmpty),
           KIT_F(SkipRemoteCallWrappersMap, "skipRemoteCallWrappersMap", kit::kOmitEmpty),
           KIT_F(SkipRemoteCallInterceptors, "skipRemoteCallInterceptors", kit::kOmitEmpty),
           KIT_F(SkipRemoteCallInterceptorsMap, "skipRemoteCallInterceptorsMap", kit::kOmitEmpty),
           KIT_F(ResponseCodeMapping, "responseCodeMapping", kit::kOmitEmpty),
           KIT_F(DuplicateErrorCodeTo, "duplicateErrorCodeTo", kit::kOmitEmpty),
           KIT_F(CustomServiceConfiguration, "customServiceConfiguration", kit::kOmitEmpty));
// Writes the record's JSON form: a list or map that is present but empty is
// left out like an absent one.
void KitToJson(nlohmann::ordered_json& out, const Service& v);

// ---- Log ---------------------------------------------------------------------

struct Log {
  // GenLogConfig passes this as the rotation's file name, and LogFileRootPath as its path.
  std::string LogFile;
  // GenLogConfig copies this unchanged into the log config's Level.
  std::string LogLevel;
  // GenLogConfig does not read this field.
  std::string LogLevelUnixSocket;
  std::string LogFileRootPath;
  std::int64_t MaxSize = 0;  // megabytes
  // GenLogConfig passes this as the rotation's MaxAge, narrowed to int.
  std::int64_t MaxDays = 0;
  // Narrowed to int by GenLogConfig, like MaxSize and MaxDays.
  std::int64_t MaxBackups = 0;
  bool Console = false;
  // GenLogConfig does not read the six mask lists; Masker holds the same six lists under the same
  // keys.
  TextList MaskRules;
  TextList RequestBodyMaskRules;
  TextList ResponseBodyMaskRules;
  TextList HeaderMaskRules;
  TextList RequestHeaderMaskRules;
  TextList ResponseHeaderMaskRules;

  // A null pointer gives false; otherwise all fields are compared, including the optional lists,
  // where absent differs from empty.
  bool Equals(const Log* other) const { return other && *this == *other; }
  bool operator==(const Log&) const = default;
};
// None of Log's fields is flagged kit::kOmitEmpty, unlike most of Service's.
KIT_RECORD(Log, KIT_F(LogFile, "logFile"), KIT_F(LogLevel, "logLevel"),
           KIT_F(LogLevelUnixSocket, "logLevelUnixSocket"),
           KIT_F(LogFileRootPath, "logFileRootPath"), KIT_F(MaxSize, "maxSize"),
           KIT_F(MaxDays, "maxDays"), KIT_F(MaxBackups, "maxBackups"), KIT_F(Console, "console"),
           KIT_F(MaskRules, "maskRules"), KIT_F(RequestBodyMaskRules, "requestBodyMaskRules"),
           KIT_F(ResponseBodyMaskRules, "responseBodyMaskRules"),
           KIT_F(HeaderMaskRules, "headerMaskRules"),
           KIT_F(RequestHeaderMaskRules, "requestHeaderMaskRules"),
           KIT_F(ResponseHeaderMaskRules, "responseHeaderMaskRules"));

// The six masking rule lists of Log on their own.
struct Masker {
  // Keyed exactly as the matching Log fields, so both records use the same names for these lists.
  TextList MaskRules;
  TextList RequestBodyMaskRules;
  TextList ResponseBodyMaskRules;
  TextList HeaderMaskRules;
  TextList RequestHeaderMaskRules;
  TextList ResponseHeaderMaskRules;

  // Masker offers only the defaulted operator==, with no pointer-taking Equals.
  bool operator==(const Masker&) const = default;
};
KIT_RECORD(Masker, KIT_F(MaskRules, "maskRules"),
           KIT_F(RequestBodyMaskRules, "requestBodyMaskRules"),
           KIT_F(ResponseBodyMaskRules, "responseBodyMaskRules"),
           KIT_F(HeaderMaskRules, "headerMaskRules"),
           KIT_F(RequestHeaderMaskRules, "requestHeaderMaskRules"),
           KIT_F(ResponseHeaderMaskRules, "responseHeaderMaskRules"));

// ---- Transaction -------------------------------------------------------------

struct TransactionServer {
  std::string Org;
  std::string Wks;
  std::string Env;
  std::string Su;
  std::string NodeID;
  std::string InstanceID;
  std::string TxnBeginEventID;
  std::string TxnJoinEventID;
  std::string TxnEndEventID;
  // Kept separate from the three URL paths below; MacroServiceAddressURL is a second address
  // field.
  std::string AddressURL;
  std::string TxnBeginURLPath;
  std::string TxnJoinURLPath;
  std::string TxnEndURLPath;
  std::string MacroServiceAddressURL;

  // A null pointer gives false; otherwise every string is compared exactly, with case included.
  bool Equals(const TransactionServer* other) const { return other && *this == *other; }
  bool operator==(const TransactionServer&) const = default;
};
KIT_RECORD(TransactionServer, KIT_F(Org, "org"), KIT_F(Wks, "wks"), KIT_F(Env, "env"),
           KIT_F(Su, "su"), KIT_F(NodeID, "nodeID"), KIT_F(InstanceID, "instanceID"),
           KIT_F(TxnBeginEventID, "txnBeginEventID"), KIT_F(TxnJoinEventID, "txnJoinEventID"),
           KIT_F(TxnEndEventID, "txnEndEventID"), KIT_F(AddressURL, "addressURL"),
           KIT_F(TxnBeginURLPath, "txnBeginURLPath"), KIT_F(TxnJoinURLPath, "txnJoinURLPath"),
           KIT_F(TxnEndURLPath, "txnEndURLPath"),
           KIT_F(MacroServiceAddressURL, "macroServiceAddressURL"));

struct TransactionClient {
  std::string ConfirmEventID;
  std::string CancelEventID;
  std::string ParticipantAddress;
  std::string ConfirmAddressURL;
  std::string CancelAddressURL;

  // A null pointer gives false; otherwise all five strings must match.
  bool Equals(const TransactionClient* other) const { return other && *this == *other; }
  bool operator==(const TransactionClient&) const = default;
};
KIT_RECORD(TransactionClient, KIT_F(ConfirmEventID, "confirmEventID"),
           KIT_F(CancelEventID, "cancelEventID"), KIT_F(ParticipantAddress, "participantAddress"),
           KIT_F(ConfirmAddressURL, "confirmAddressURL"),
           KIT_F(CancelAddressURL, "cancelAddressURL"));

// GenCallbackOptions hands the callback options a pointer to a ServiceConfigs' Transaction under
// kExtTransaction rather than a copy, so that member must stay where it is while the options are
// in use.
struct Transaction {
  std::string CommType;
  bool IsPropagator = false;
  bool TryFailedIgnoreCallbackCancel = false;
  bool SaveHeaders = false;
  // Like the other counters here, this starts at zero until configured.
  std::int64_t TimeoutMilliseconds = 0;
  std::int64_t MaxRetryTimes = 0;
  std::int64_t MaxServiceConsumeMilliseconds = 0;
  TextList PropagatorServices;
  // Map form of PropagatorServices, kept beside the list.
  BoolMap PropagatorServicesMap;
  bool IsMacroService = false;
  // Qualified with config:: for the same reason as Service's members that share their type's name.
  config::TransactionServer TransactionServer;
  config::TransactionClient TransactionClient;
  bool AsyncDoEnd = false;

  // A null pointer gives false; otherwise the nested server and client records are compared too.
  bool Equals(const Transaction* other) const { return other && *this == *other; }
  bool operator==(const Transaction&) const = default;
};
KIT_RECORD(Transaction, KIT_F(CommType, "commType"), KIT_F(IsPropagator, "isPropagator"),
           KIT_F(TryFailedIgnoreCallbackCancel, "tryFailedIgnoreCallbackCancel"),
           KIT_F(SaveHeaders, "saveHeaders"), KIT_F(TimeoutMilliseconds, "timeoutMilliseconds"),
           KIT_F(MaxRetryTimes, "maxRetryTimes"),
           KIT_F(MaxServiceConsumeMilliseconds, "maxServiceConsumeMilliseconds"),
           KIT_F(PropagatorServices, "propagatorServices"),
           KIT_F(PropagatorServicesMap, "propagatorServicesMap"),
           KIT_F(IsMacroService, "isMacroService"), KIT_F(TransactionServer, "transactionServer"),
           KIT_F(TransactionClient, "transactionClient"), KIT_F(AsyncDoEnd, "asyncDoEnd"));

// ---- APM and addressing ------------------------------------------------------

struct Apm {
  bool Enable = false;
  bool PrintEmptyTraceIdRecordAtClientSide = false;
  std::string Version;
  std::string RootPath;
  std::int64_t FileRows = 0;

  // A null pointer gives false; otherwise all five fields are compared.
  bool Equals(const Apm* other) const { return other && *this == *other; }
  bool operator==(const Apm&) const = default;
};
KIT_RECORD(Apm, KIT_F(Enable, "enable"),
           KIT_F(PrintEmptyTraceIdRecordAtClientSide, "printEmptyTraceIdRecordAtClientSide"),
           KIT_F(Version, "version"), KIT_F(RootPath, "rootPath"), KIT_F(FileRows, "fileRows"));

struct YQKCache {
  std::string Type;
  std::string Addr;  // one address, or several separated by commas
  // Equals and operator== compare it like any other field.
  std::string Password;
  std::int64_t PoolNum = 0;
  bool Readonly = false;

  // "YQKCache{Type:..., Addr:..., Password:******, PoolNum:..., Readonly:...}"
  std::string String() const;
  // A null pointer gives false; two records that differ only in Password are unequal.
  bool Equals(const YQKCache* other) const { return other && *this == *other; }
  bool operator==(const YQKCache&) const = default;
};
KIT_RECORD(YQKCache, KIT_F(Type, "type"), KIT_F(Addr, "addr"), KIT_F(Password, "password"),
           KIT_F(PoolNum, "poolNum"), KIT_F(Readonly, "readonly"));
// Declared beside the record in the same namespace, so argument-dependent lookup finds it when a
// YQKCache is formatted.
void KitFormat(kit::FormatState& st, const YQKCache& v);

struct Addressing {
  bool Enable = false;
  bool SyncConfigWithServer = false;
  std::string TopicIDOfServer;
  std::string TopicVersionOfServer;
  std::string TopicSuTitle;
  bool DisableYQKLookupOptimization = false;
  TextList RandomElementIDList;
  // Values are int64 keyed by text, while RandomElementIDList holds text only.
  IntMap RandomElementIDMap;
  TextList RandomTopicIDList;
  IntMap RandomTopicIDMap;
  // This member is a YQKCache record, not the Cache struct declared further down.
  YQKCache Cache;

  // A null pointer gives false; otherwise the nested YQKCache is compared as well, password
  // included.
  bool Equals(const Addressing* other) const { return other && *this == *other; }
  bool operator==(const Addressing&) const = default;
};
KIT_RECORD(Addressing, KIT_F(Enable, "enable"), KIT_F(SyncConfigWithServer, "syncConfigWithServer"),
           KIT_F(TopicIDOfServer, "topicIDOfServer"),
           KIT_F(TopicVersionOfServer, "topicVersionOfServer"), KIT_F(TopicSuTitle, "topicSuTitle"),
           KIT_F(DisableYQKLookupOptimization, "disableYQKLookupOptimization"),
           KIT_F(RandomElementIDList, "randomElementIDList"),
           KIT_F(RandomElementIDMap, "randomElementIDMap"),
           KIT_F(RandomTopicIDList, "randomTopicIDList"),
           KIT_F(RandomTopicIDMap, "randomTopicIDMap"), KIT_F(Cache, "cache"));

// ---- Databases and caches ----------------------------------------------------

struct DbPool {
  std::int64_t MaxIdleConns = 0;
  std::int64_t MaxOpenConns = 0;
  std::int64_t MaxIdleTime = 0;
  std::int64_t MaxLifeValue = 0;

  // DbPool has no pointer-taking Equals; Db's defaulted comparison uses this operator.
  bool operator==(const DbPool&) const = default;
};
KIT_RECORD(DbPool, KIT_F(MaxIdleConns, "maxIdleConns"), KIT_F(MaxOpenConns, "maxOpenConns"),
           KIT_F(MaxIdleTime, "maxIdleTime"), KIT_F(MaxLifeValue, "maxLifeValue"));

// One database connection entry; Topics is an optional list, so an absent list and an empty one
// differ under Equals.
struct Db {
  std::string Name;
  std::string Type;
  std::string Su;
  TextList Topics;
  // Default starts false, as with Cache.
  bool Default = false;
  std::string Addr;
  std::string User;
  std::string Password;
  std::string Database;
  std::string Params;
  std::string ServerCACertFile;
  std::string ClientCertFile;
  std::string ClientPriKeyFile;
  std::string DBTimeZone;
  bool Debug = false;
  // Compared field by field as part of Db's equality.
  DbPool Pool;

  // "DB{Name: ..., Password: ******, ...}"; the password is never printed.
  std::string String() const;
  // A null pointer gives false; otherwise every field, Password and Pool included, must match.
  bool Equals(const Db* other) const { return other && *this == *other; }
  // Every field but Name and Topics.
  bool EqualsWithoutTopics(const Db* other) const;
  // A plain copy of the record; its strings, optional list and nested pool are all values, so the
  // copy shares nothing with the original.
  Db Clone() const { return *this; }
  bool operator==(const Db&) const = default;
};
KIT_RECORD(Db, KIT_F(Name, "name"), KIT_F(Type, "type"), KIT_F(Su, "su"), KIT_F(Topics, "topics"),
           KIT_F(Default, "default"), KIT_F(Addr, "addr"), KIT_F(User, "user"),
           KIT_F(Password, "password"), KIT_F(Database, "database"), KIT_F(Params, "params"),
           KIT_F(ServerCACertFile, "serverCACertFile"), KIT_F(ClientCertFile, "clientCertFile"),
           KIT_F(ClientPriKeyFile, "clientPriKeyFile"), KIT_F(DBTimeZone, "dbTimeZone"),
           KIT_F(Debug, "debug"), KIT_F(Pool, "pool"));
// Found by argument-dependent lookup, like YQKCache's overload.
void KitFormat(kit::FormatState& st, const Db& v);

struct CachePool {
  // All pool sizes and timeouts here start at zero; the names carry the units, which are seconds
  // for the timeouts.
  std::int64_t PoolSize = 0;
  std::int64_t MinIdleConns = 0;
  std::int64_t MaxConnAgeSeconds = 0;
  std::int64_t PoolTimeoutSeconds = 0;
  std::int64_t IdleTimeoutSeconds = 0;
  std::int64_t DialTimeoutSeconds = 0;
  std::int64_t ReadTimeoutSeconds = 0;
  std::int64_t WriteTimeoutSeconds = 0;

  // Used by Cache's defaulted comparison.
  bool operator==(const CachePool&) const = default;
};
KIT_RECORD(CachePool, KIT_F(PoolSize, "poolSize"), KIT_F(MinIdleConns, "minIdleConns"),
           KIT_F(MaxConnAgeSeconds, "maxConnAgeSeconds"),
           KIT_F(PoolTimeoutSeconds, "poolTimeoutSeconds"),
           KIT_F(IdleTimeoutSeconds, "idleTimeoutSeconds"),
           KIT_F(DialTimeoutSeconds, "dialTimeoutSeconds"),
           KIT_F(ReadTimeoutSeconds, "readTimeoutSeconds"),
           KIT_F(WriteTimeoutSeconds, "writeTimeoutSeconds"));

// Shaped like Db but with fewer connection fields and a CachePool instead of a DbPool.
struct Cache {
  std::string Name;
  std::string Type;
  std::string Su;
  TextList Topics;
  bool Default = false;
  std::string Addr;
  std::string Password;
  CachePool Pool;

  // "Cache{Name: ..., Password: ******, ...}"; the password is never printed.
  std::string String() const;
  // A null pointer gives false; otherwise all fields, Password and Pool included, must match.
  bool Equals(const Cache* other) const { return other && *this == *other; }
  // Every field but Name and Topics.
  bool EqualsWithoutTopics(const Cache* other) const;
  // A plain copy; nothing is shared with the original.
  Cache Clone() const { return *this; }
  bool operator==(const Cache&) const = default;
};
KIT_RECORD(Cache, KIT_F(Name, "name"), KIT_F(Type, "type"), KIT_F(Su, "su"),
           KIT_F(Topics, "topics"), KIT_F(Default, "default"), KIT_F(Addr, "addr"),
           KIT_F(Password, "password"), KIT_F(Pool, "pool"));
// Found by argument-dependent lookup when a Cache is formatted.
void KitFormat(kit::FormatState& st, const Cache& v);

// ---- Carried sections --------------------------------------------------------

struct Heartbeat {
  std::string TopicName;
  // Zero until configured.
  std::int64_t IntervalSeconds = 0;

  // A null pointer gives false; both fields must match.
  bool Equals(const Heartbeat* other) const { return other && *this == *other; }
  bool operator==(const Heartbeat&) const = default;
};
KIT_RECORD(Heartbeat, KIT_F(TopicName, "topicName"), KIT_F(IntervalSeconds, "intervalSeconds"));

struct Alert {
  std::string TopicName;

  // A null pointer gives false; otherwise the topic names are compared exactly.
  bool Equals(const Alert* other) const { return other && *this == *other; }
  bool operator==(const Alert&) const = default;
};
KIT_RECORD(Alert, KIT_F(TopicName, "topicName"));

struct Deployment {
  bool EnableSecure = false;
  std::string TopicTypeOfQORV;
  std::string GetQORVPubKeyTopic;
  std::string GetQORVPubKeyTopicVersion;
  std::string GetServicesKeysTopic;
  std::string GetServicesKeysTopicVersion;
  // The four counters below start at zero; their units are given by their names.
  std::int64_t MaxRetryTimes = 0;
  std::int64_t RequestTimeoutMilliseconds = 0;
  std::int64_t MaxWaitingMilliseconds = 0;
  std::int64_t RetryWaitingMilliseconds = 0;
  std::string SystemType;
  std::string CryptoKeyType;
  std::string Mode;
  std::string Padding;
  std::string CryptoServiceKey;
  // An optional list, so an absent list and an empty one compare unequal.
  TextList CryptoKeyPath;

  // A null pointer gives false; otherwise all sixteen fields are compared.
  bool Equals(const Deployment* other) const { return other && *this == *other; }
  bool operator==(const Deployment&) const = default;
};
KIT_RECORD(Deployment, KIT_F(EnableSecure, "enableSecure"),
           KIT_F(TopicTypeOfQORV, "topicTypeOfQORV"),
           KIT_F(GetQORVPubKeyTopic, "getQORVPubKeyTopic"),
           KIT_F(GetQORVPubKeyTopicVersion, "getQORVPubKeyTopicVersion"),
           KIT_F(GetServicesKeysTopic, "getServicesKeysTopic"),
           KIT_F(GetServicesKeysTopicVersion, "getServicesKeysTopicVersion"),
           KIT_F(MaxRetryTimes, "maxRetryTimes"),
           KIT_F(RequestTimeoutMilliseconds, "requestTimeoutMilliseconds"),
           KIT_F(MaxWaitingMilliseconds, "maxWaitingMilliseconds"),
           KIT_F(RetryWaitingMilliseconds, "retryWaitingMilliseconds"),
           KIT_F(SystemType, "systemType"), KIT_F(CryptoKeyType, "cryptoKeyType"),
           KIT_F(Mode, "mode"), KIT_F(Padding, "padding"),
           KIT_F(CryptoServiceKey, "cryptoServiceKey"), KIT_F(CryptoKeyPath, "cryptoKeyPath"));

// ---- Downstream services -----------------------------------------------------

struct PassThroughHeaderKey {
  TextList List;  // header names

  // Used by Downstream's defaulted comparison.
  bool operator==(const PassThroughHeaderKey&) const = default;
};
KIT_RECORD(PassThroughHeaderKey, KIT_F(List, "list"));

struct CircuitBreaker {
  // Enable starts false, and the thresholds below start at zero.
  bool Enable = false;
  std::int64_t MaxConcurrentRequests = 0;
  std::int64_t SleepWindowMilliseconds = 0;
  std::int64_t RequestVolumeThreshold = 0;
  std::int64_t ErrorPercentThreshold = 0;

  // Used by Downstream's defaulted comparison.
  bool operator==(const CircuitBreaker&) const = default;
};
KIT_RECORD(CircuitBreaker, KIT_F(Enable, "enable"),
           KIT_F(MaxConcurrentRequests, "maxConcurrentRequests"),
           KIT_F(SleepWindowMilliseconds, "sleepWindowMilliseconds"),
           KIT_F(RequestVolumeThreshold, "requestVolumeThreshold"),
           KIT_F(ErrorPercentThreshold, "errorPercentThreshold"));

// Overrides of a downstream entry's own values; a field counts as set when it
// is present, whatever its value.
struct CustomConfigurations {
  std::optional<std::int64_t> TimeoutMilliseconds;
  std::optional<std::int64_t> RetryWaitingMilliseconds;
  std::optional<std::int64_t> MaxWaitingTimeMilliseconds;
  std::optional<std::int64_t> MaxRetryTimes;
  // An engaged false counts as an override, just like true; only nullopt leaves the entry's own
  // value in place.
  std::optional<bool> DeleteTransactionPropagationInfo;
  std::optional<bool> EnableLogging;
  std::optional<std::string> ProtoType;
  std::optional<std::string> HTTPAddress;
  std::optional<std::string> HTTPMethod;
  std::optional<std::string> HTTPContextType;
  std::optional<std::string> SpecifiedSU;

  // Two records with the same values differ if one holds a field as nullopt and the other holds it
  // as engaged.
  bool operator==(const CustomConfigurations&) const = default;
};
KIT_RECORD(CustomConfigurations, KIT_F(TimeoutMilliseconds, "timeoutMilliseconds"),
           KIT_F(RetryWaitingMilliseconds, "retryWaitingMilliseconds"),
           KIT_F(MaxWaitingTimeMilliseconds, "maxWaitingTimeMilliseconds"),
           KIT_F(MaxRetryTimes, "maxRetryTimes"),
           KIT_F(DeleteTransactionPropagationInfo, "deleteTransactionPropagationInfo"),
           KIT_F(EnableLogging, "enableLogging"), KIT_F(ProtoType, "protoType"),
           KIT_F(HTTPAddress, "httpAddress"), KIT_F(HTTPMethod, "httpMethod"),
           KIT_F(HTTPContextType, "httpContextType"), KIT_F(SpecifiedSU, "specifiedSU"));

// Settings for calling one downstream service. The optional fields can stay unset rather than
// zero, and CustomConfigurations carries a second set of the same overrides.
struct Downstream {
  std::string EventType;
  std::string EventID;
  std::string Version;
  // Optional, so an unset SU differs from an empty string.
  std::optional<std::string> SpecifiedSU;
  // Unlike the zero defaults in other sections, an absent timeout stays nullopt.
  std::optional<std::int64_t> TimeoutMilliseconds;
  std::optional<std::int64_t> RetryWaitingMilliseconds;
  std::optional<std::int64_t> MaxWaitingTimeMilliseconds;
  std::optional<std::int64_t> MaxRetryTimes;
  std::optional<bool> DeleteTransactionPropagationInfo;
  std::optional<bool> EnableLogging;
  std::optional<std::string> ProtoType;
  std::optional<std::string> HTTPAddress;
  std::optional<std::string> HTTPMethod;
  std::optional<std::string> HTTPContextType;
  TextMap ResponseAutoParseKeyMapping;
  // Qualified with config:: because the member shares its type's name.
  config::PassThroughHeaderKey PassThroughHeaderKey;
  config::CircuitBreaker CircuitBreaker;
  config::CustomConfigurations CustomConfigurations;

  // A null pointer gives false; otherwise the nested CircuitBreaker, header list and overrides are
  // compared too.
  bool Equals(const Downstream* other) const { return other && *this == *other; }
  bool operator==(const Downstream&) const = default;
};
// The pass-through record travels under "ResponseAutoParseKeyMapping" with a
// capital R, beside the map's "responseAutoParseKeyMapping": peers' files
// carry both keys, so the exact key wins on decoding.
KIT_RECORD(Downstream, KIT_F(EventType, "eventType"), KIT_F(EventID, "eventID"),
           KIT_F(Version, "version"), KIT_F(SpecifiedSU, "specifiedSU"),
           KIT_F(TimeoutMilliseconds, "timeoutMilliseconds"),
           KIT_F(RetryWaitingMilliseconds, "retryWaitingMilliseconds"),
           KIT_F(MaxWaitingTimeMilliseconds, "maxWaitingTimeMilliseconds"),
           KIT_F(MaxRetryTimes, "maxRetryTimes"),
           KIT_F(DeleteTransactionPropagationInfo, "deleteTransactionPropagationInfo"),
           KIT_F(EnableLogging, "enableLogging"), KIT_F(ProtoType, "protoType"),
           KIT_F(HTTPAddress, "httpAddress"), KIT_F(HTTPMethod, "httpMethod"),
           KIT_F(HTTPContextType, "httpContextType"),
           KIT_F(ResponseAutoParseKeyMapping, "responseAutoParseKeyMapping"),
           KIT_F(PassThroughHeaderKey, "ResponseAutoParseKeyMapping"),
           KIT_F(CircuitBreaker, "circuitBreaker"),
           KIT_F(CustomConfigurations, "customConfigurations"));

// Downstream entries by service key. The callback options and the request
// contexts share one read-only map through DownstreamMapPtr.
using DownstreamMap = TextKeyMap<Downstream>;
using DownstreamMapPtr = std::shared_ptr<const DownstreamMap>;

}  // namespace kit::handler::config
