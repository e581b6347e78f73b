// Element addressing: which service unit serves a business element, and
// which service-unit type a topic belongs to, looked up in the Redis cache
// that the platform fills.
//
// Lookup and CheckSuTypeTopic read the process-wide service configuration
// (its Addressing section) and AddressingCacheOperator; the ADDRESSING call
// wrapper of the mesh client calls Lookup. InitCacheOperatorIfNecessary is
// the "addressing" start-up hook: it builds the cache operator from the
// addressing settings, optionally fetched first through `fetch`.
//
// Threads: Lookup and CheckSuTypeTopic are safe from any thread; the
// dimension they fill belongs to the caller. The hook runs once, at start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kit/common/format.h"
#include "kit/common/record.h"
#include "kit/common/result.h"
#include "kit/contexts/context.h"
#include "kit/handler/config/sections.h"

namespace kit::cache {

struct Topic {
  std::string TopicType;
  std::string TopicID;
};
KIT_RECORD(Topic, KIT_F(TopicType, "topicType"), KIT_F(TopicID, "topicId"));

// The placement a lookup is made in.
struct Dimension {
  std::string Tenant;
  std::string Workspace;
  std::string Environment;
  cache::Topic Topic;
  std::string SuType;
};
KIT_RECORD(Dimension, KIT_F(Tenant, "tenant"), KIT_F(Workspace, "workspace"),
           KIT_F(Environment, "environment"), KIT_F(Topic, "topic"), KIT_F(SuType, "dcnType"));

struct Element {
  std::string ElementType;
  std::string ElementClass;
  std::string ElementID;
};
KIT_RECORD(Element, KIT_F(ElementType, "elementType"), KIT_F(ElementClass, "elementClass"),
           KIT_F(ElementID, "elementId"));

// The result of a lookup.
struct PrimarySu {
  std::string SuType;
  std::string SuID;
};
KIT_RECORD(PrimarySu, KIT_F(SuType, ""), KIT_F(SuID, ""));

// The cache settings as the configuration service sends them.
struct RedisConfig {
  std::string Type;
  std::string Addr;
  std::string Password;
  bool Readonly = false;
  std::int64_t Poolnum = 0;
  bool Multi = false;  // not used
};
KIT_RECORD(RedisConfig, KIT_F(Type, "type"), KIT_F(Addr, "addr"), KIT_F(Password, "password"),
           KIT_F(Readonly, "readonly"), KIT_F(Poolnum, "poolnum"), KIT_F(Multi, "multi"));
// Field by field with the password as "******".
void KitFormat(FormatState& st, const RedisConfig& v);

// The configuration service's answer; ErrorCode 0 is success.
struct RedisResponse {
  std::int64_t ErrorCode = 0;
  std::string ErrorMsg;
  RedisConfig Response;
};
KIT_RECORD(RedisResponse, KIT_F(ErrorCode, "errorCode"), KIT_F(ErrorMsg, "errorMsg"),
           KIT_F(Response, "response"));

// The service unit that serves `element` (YQKE661403 when the cache holds
// none). Fills the dimension's SuType through CheckSuTypeTopic.
Result<PrimarySu> Lookup(const Context& ctx, Dimension* dim, const Element& element);

// Makes sure the dimension's SuType is set: kept when already there, else
// read from the cache by topic.
Result<void> CheckSuTypeTopic(const Context& ctx, Dimension* dim);

// The ID, followed by a shard number below the count configured for the
// lower-cased ID (RandomElementIDMap / RandomTopicIDMap) when there is one.
std::string RandomElementIDIfNecessary(std::string_view element_id);
std::string RandomTopicIDIfNecessary(std::string_view topic_id);

// Fetches the cache settings from the configuration service.
using CacheSettingsFetcher = std::function<Result<RedisResponse>(
    const handler::config::Service& service, const handler::config::Addressing& addressing)>;

// The "addressing" start-up hook. With no service configuration or with
// addressing off it only logs; otherwise it builds AddressingCacheOperator
// (one address: single node; several, comma-separated: cluster), after
// fetching the settings when SyncConfigWithServer is set.
Result<void> InitCacheOperatorIfNecessary(const CacheSettingsFetcher& fetch);

}  // namespace kit::cache
