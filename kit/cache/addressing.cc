/*
 * Finds which service unit serves an element by reading the addressing cache operator.
 * CheckSuTypeTopic fills a dimension's SuType, keeping a non-blank one and otherwise reading it by
 * topic. That read tries a flat key first, unless DisableYQKLookupOptimization is set, then a hash
 * field with the full placement, then a shorter field. Lookup runs that check and then reads the
 * element's hash with the SuType as field, falling back from a placement-prefixed key to a short
 * one. Topic and element IDs may get a random shard suffix from the configured maps.
 * InitCacheOperatorIfNecessary must run first to publish the operator that lookups use.
 */
#include "kit/cache/addressing.h"

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kit/cache/cache.h"
#include "kit/common/error.h"
#include "kit/common/text.h"
#include "kit/handler/config/service_configs.h"
#include "kit/log/log.h"

namespace kit::cache {
namespace {

namespace config = handler::config;
using code::kInvalidParameters;
using code::kRecordsNotFound;
using code::kSystemInternalError;

// Blank means space, tab, newline, vertical tab, form feed or carriage return; all-blank input
// gives an empty string. Example: "  ab \n" becomes "ab".
std::string TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlanks);
  return std::string(s.substr(b, e - b + 1));
}

// The element type as it stands in keys: exactly three characters, padded
// with blanks or cut.
std::string KeyElementType(std::string_view type) {
  // Example: "AB" becomes "AB " and "ABCD" becomes "ABC".
  return (std::string(type) + "   ").substr(0, 3);
}

// A missing map, a missing entry or a count of 0 or less returns the ID unchanged. Otherwise a
// uniform number from 0 to count−1 is appended: ID "X1" with 4 shards becomes one of "X10" to
// "X13".
std::string WithShard(std::string_view id, const config::IntMap& shards_by_id) {
  std::int64_t shards = 0;
  if (shards_by_id) {
    if (auto it = shards_by_id->find(ToLower(id)); it != shards_by_id->end()) shards = it->second;
  }
  if (shards <= 0) return std::string(id);
  // One generator per thread, seeded once, so picks need no locking.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> pick(0, shards - 1);
  return std::string(id) + std::to_string(pick(rng));
}

}  // namespace

void KitFormat(FormatState& st, const RedisConfig& v) {
  // The text form stands for the record whatever the verb, so no verb shows
  // the password.
  FormatSpec saved = st.fs;
  st.fs = FormatSpec{};
  fmt_detail::PrintString(
      st, Sprintf("{Type:%s Addr:%s Password:****** Readonly:%v Poolnum:%d Multi:%v}", v.Type,
                  v.Addr, v.Readonly, v.Poolnum, v.Multi));
  st.fs = saved;
}

std::string RandomElementIDIfNecessary(std::string_view element_id) {
  auto configs = config::GetServiceConfigs();
  if (!configs) return std::string(element_id);
  return WithShard(element_id, configs->Addressing.RandomElementIDMap);
}

std::string RandomTopicIDIfNecessary(std::string_view topic_id) {
  auto configs = config::GetServiceConfigs();
  if (!configs) return std::string(topic_id);
  return WithShard(topic_id, configs->Addressing.RandomTopicIDMap);
}

Result<void> CheckSuTypeTopic(const Context& ctx, Dimension* dim) {
  if (dim == nullptr) return Fail(Errorf(kInvalidParameters, "Topic && SuType Info is Nil"));
  dim->SuType = TrimBlanks(dim->SuType);
  // A non-blank SuType is kept and the cache is not read.
  if (!dim->SuType.empty()) return {};
  dim->Topic.TopicID = TrimBlanks(dim->Topic.TopicID);
  if (dim->Topic.TopicID.empty()) {
    return Fail(Errorf(kInvalidParameters, "Topic && SuType Info[%++v] is Null", *dim));
  }
  auto configs = config::GetServiceConfigs();
  if (!configs) return Fail(Errorf(kSystemInternalError, "failed to get service configs"));
  auto op = AddressingCacheOperator();
  if (!op) return Fail(Errorf(kSystemInternalError, "Cannot get cache operator"));
  const auto& addressing = configs->Addressing;
  // The sharded topic ID goes into every key below, so the cache must hold entries under each
  // shard suffix.
  const std::string topic_id = RandomTopicIDIfNecessary(dim->Topic.TopicID);
  const std::string& title = addressing.TopicSuTitle;

  // Starts as a failure, so when the flat-key read is skipped the hash reads below still run.
  Result<std::string> value = Fail(Error(""));
  bool found = false;
  if (!addressing.DisableYQKLookupOptimization) {
    value = op->Get(ctx, Sprintf("%s.%s.%s.%s.%s.%s", title, dim->Tenant, dim->Workspace,
                                 dim->Environment, dim->Topic.TopicType, topic_id));
    // An empty value under the flat key counts as not found and moves on to the hash.
    found = value && !value->empty();
  }
  if (!found) {
    value = op->HGet(ctx, title,
                     Sprintf("%s.%s.%s.%s.%s", dim->Tenant, dim->Workspace, dim->Environment,
                             dim->Topic.TopicType, topic_id));
    // Only a failed read tries the shorter field; an empty value falls through to the empty-SuType
    // error below.
    if (!value) {
      value = op->HGet(ctx, title, Sprintf("%s.%s", dim->Topic.TopicType, topic_id));
    }
  }
  if (!value) {
    return Fail(Errorf(kRecordsNotFound,
                       "failed to get Sutype with Dimension[%++v] and topicID:%s: %v", *dim,
                       topic_id, value.error()));
  }
  dim->SuType = TrimBlanks(*value);
  if (dim->SuType.empty()) {
    return Fail(Errorf(kRecordsNotFound,
                       "Yqk SuType with Dimension[%++v] and topicID:%s is Empty !", *dim,
                       topic_id));
  }
  return {};
}

Result<PrimarySu> Lookup(const Context& ctx, Dimension* dim, const Element& element) {
  // The three-character type is used in both element keys and in the log.
  const std::string type = KeyElementType(element.ElementType);
  KIT_TRY(CheckSuTypeTopic(ctx, dim));
  const std::string id = RandomElementIDIfNecessary(element.ElementID);
  auto op = AddressingCacheOperator();
  if (!op) return Fail(Errorf(kSystemInternalError, "Cannot get cache operator"));
  auto value = op->HGet(ctx,
                        Sprintf("CIF.%s.%s.%s.%s.%s.%s", dim->Tenant, dim->Workspace,
                                dim->Environment, type, element.ElementClass, id),
                        dim->SuType);
  if (!value) {
    // The fallback key has no tenant, workspace or environment prefix.
    value = op->HGet(ctx, Sprintf("%s.%s.%s", type, element.ElementClass, id), dim->SuType);
  }
  if (!value) {
    return Fail(Errorf(kRecordsNotFound,
                       "Lookup element type[%s] element class[%s] element id[%s] Dim[%++v] From "
                       "Redis Faild: %v",
                       type, element.ElementClass, id, *dim, value.error()));
  }
  // The logged Element carries the padded type but the unsharded ID, while the keys used the
  // sharded ID.
  Element shown{type, element.ElementClass, element.ElementID};
  log::Debugsf(
      "Lookup element type[%s] element class[%s] element id[%s]  Element[%++v] result[%++v]", type,
      element.ElementClass, id, shown, *value);
  // The SuID is the cache value as read, not trimmed.
  return PrimarySu{dim->SuType, std::move(*value)};
}

Result<void> InitCacheOperatorIfNecessary(const CacheSettingsFetcher& fetch) {
  auto configs = config::GetServiceConfigs();
  if (!configs) {
    log::Infosf("Cannnot found the config of service, skip init cache operator!");
    return {};
  }
  const auto& addressing = configs->Addressing;
  if (!addressing.Enable) {
    log::Debugsf("addressing is disabled, skip init cache operator");
    return {};
  }
  // A copy of the local settings; a fetch overwrites five of its fields and leaves the rest.
  config::YQKCache cache = addressing.Cache;
  if (addressing.SyncConfigWithServer) {
    if (!fetch)
      return Fail(Errorf(kSystemInternalError, "Failed to get cache config, error:%s",
                         "no way to fetch it"));
    auto got = fetch(configs->Service, addressing);
    if (!got) return Fail(std::move(got).error());
    // A successful fetch with a nonzero ErrorCode still fails, carrying ErrorMsg.
    if (got->ErrorCode != 0) {
      return Fail(
          Errorf(kSystemInternalError, "Failed to get cache config, error:%s", got->ErrorMsg));
    }
    cache.Type = got->Response.Type;
    cache.Addr = got->Response.Addr;
    cache.Password = got->Response.Password;
    cache.Readonly = got->Response.Readonly;
    cache.PoolNum = got->Response.Poolnum;
  }

  std::vector<std::string> parts;
  // Splits Addr on commas and keeps empty pieces: "a:1,b:2" gives two parts, "a:1" one, and "a:1,"
  // two with the second empty.
  for (std::size_t from = 0;;) {
    auto comma = cache.Addr.find(',', from);
    parts.push_back(
        cache.Addr.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  redis::Settings settings;
  settings.password = cache.Password;
  settings.pool_size = static_cast<int>(cache.PoolNum);
  OperatorPtr op;
  // With one part the whole Addr goes to a single node; read_only is set only for a cluster.
  if (parts.size() < 2) {
    op = NewSingletonOperator(cache.Addr, settings);
  } else {
    settings.read_only = cache.Readonly;
    op = NewClusterOperator(std::move(parts), settings);
  }
  // Replaces any operator published before, for every later lookup.
  SetAddressingCacheOperator(std::make_shared<CacheRepository>(std::move(op)));
  log::Infosf("Successfully to init addressing cache operator, cache type is:%s", cache.Type);
  return {};
}

}  // namespace kit::cache
