/*
 * Implements the Handler base class. Request and reply headers live in two maps, each guarded by
 * its own reader-writer lock, and every header accessor goes through the small helpers in the
 * anonymous namespace. The request map may be the request's own map: GetRequestHeader and
 * DeleteRequestHeader first swap in a private copy, so neither a hand-out nor a change reaches the
 * request. Validation builds a validator cache name from the service ID, the language and the
 * route's rule set. GetCurrentSU resolves the current SU from headers, topic attributes and the
 * service record, and the pass-through helpers assemble the key list for outgoing calls.
 */
#include "kit/handler/base/handler.h"

#include <any>
#include <mutex>
#include <set>

#include "kit/codec/codec.h"
#include "kit/common/text.h"
#include "kit/log/log.h"

namespace kit::handler {

namespace {

// GetCurrentSU checks this request header before it looks at any topic attribute.
constexpr std::string_view kCurrentSuHeader = "_currentSu";
// Prepended to each second-stage key, so key "a" becomes the reply header "_dxc_.a".
constexpr std::string_view kSecondStagePrefix = "_dxc_.";

using Visit = std::function<void(const std::string&, const std::string&)>;

// Readers and writers of one guarded header map.
void RangeMap(const StringMapPtr& m, std::shared_mutex& mu, const Visit& fn) {
  // The pointer is read under the lock because DeleteRequestHeader and GetRequestHeader may
  // replace it. The callback runs while the shared lock is held, so it must not take the exclusive
  // lock on the same mutex, or it would block forever.
  std::shared_lock lock(mu);
  if (!m) return;
  for (const auto& [k, v] : *m) fn(k, v);
}

StringMapPtr CloneMap(const StringMapPtr& m, std::shared_mutex& mu) {
  // An absent map clones to null, not to an empty map, so callers can tell the two apart.
  std::shared_lock lock(mu);
  if (!m) return nullptr;
  return std::make_shared<StringMap>(*m);
}

std::pair<std::string, bool> ValueOf(const StringMapPtr& m, std::shared_mutex& mu,
                                     std::string_view key) {
  // The bool separates a key that is present with an empty value from a key that is missing; both
  // give empty text.
  std::shared_lock lock(mu);
  if (!m) return {std::string(), false};
  auto it = m->find(key);
  if (it == m->end()) return {std::string(), false};
  return {it->second, true};
}

std::string EitherValue(const StringMapPtr& m, std::shared_mutex& mu, std::string_view key1,
                        std::string_view key2) {
  // key1 wins whenever it is present, even with an empty value; key2 is only tried when key1 is
  // missing.
  std::shared_lock lock(mu);
  if (!m) return {};
  if (auto it = m->find(key1); it != m->end()) return it->second;
  if (auto it = m->find(key2); it != m->end()) return it->second;
  return {};
}

std::pair<std::string, bool> IgnoreCaseValue(const StringMapPtr& m, std::shared_mutex& mu,
                                             std::string_view key) {
  // Case folding rules out a keyed lookup, so this scans every entry in map order and returns the
  // first match.
  std::shared_lock lock(mu);
  if (!m) return {std::string(), false};
  for (const auto& [k, v] : *m) {
    if (EqualFold(k, key)) return {v, true};
  }
  return {std::string(), false};
}

void DeleteKey(StringMapPtr& m, std::shared_mutex& mu, std::string_view key) {
  // Exclusive lock, because erasing changes the map. A missing key or an absent map leaves
  // everything as it was.
  std::unique_lock lock(mu);
  if (!m) return;
  if (auto it = m->find(key); it != m->end()) m->erase(it);
}

std::string MapText(const StringMapPtr& m, std::shared_mutex& mu) {
  std::shared_lock lock(mu);
  if (!m) return {};
  // An absent map gives empty text rather than the text MapToString gives for a null pointer.
  return MapToString(m.get());
}

}  // namespace

// ---- AnyValue ------------------------------------------------------------------

codec::CodecValue AnyValue::ToCodecValue() const {
  // A default-made value, or one without type operations, becomes the codec's absent value.
  if (!holder_ || ops_ == nullptr) return codec::Absent();
  return ops_->to_codec(holder_.get());
}

void KitFormat(FormatState& st, const AnyValue& v) { KitFormat(st, v.ToCodecValue()); }

// ---- Setters and hooks -----------------------------------------------------------

void Handler::SetExtConfigs(const trusk::callback::ExtConfigMap& ext) {
  auto it = ext.find(config::kExtService);
  if (it == ext.end()) return;
  // The entry may hold either a const or a non-const Service pointer. Any other type, or no entry,
  // keeps the current record. Only the pointer is kept, not a copy of the record.
  if (const auto* p = std::any_cast<const config::Service*>(&it->second)) {
    ServiceConfig = *p;
  } else if (const auto* q = std::any_cast<config::Service*>(&it->second)) {
    ServiceConfig = *q;
  }
}

// Each default hook passes its input through unchanged, so a subclass overrides only the hooks it
// needs.
Result<void> Handler::PreHandle(const AnyValue&) { return {}; }

CallResult Handler::PostHandleV1(const AnyValue&, AnyValue response, std::optional<Error> err) {
  return CallResult{std::move(response), std::move(err)};
}

CallResult Handler::PostHandleV2(AnyValue response, std::optional<Error> err) {
  return CallResult{std::move(response), std::move(err)};
}

std::optional<Error> Handler::PostHandleV3(const AnyValue&, std::optional<Error> err) {
  return err;
}

std::optional<Error> Handler::PostHandleV4(std::optional<Error> err) { return err; }

Result<void> Handler::Validation(const RequestValue& request) {
  // A method without a parameter has nothing to validate, so the result is success.
  if (request.ptr == nullptr) return {};
  if (ServiceConfig == nullptr && !default_enable_validation_) {
    log::Debug(Ctx, "Service config is empty, skip execute the validation");
    return {};
  }
  if (request.validate == nullptr) return {};
  ValidationSettings settings;
  // A language without a translation resolves to the fallback before the
  // cache is consulted: the caller names the language, and the cache keeps
  // its entries for the life of the process.
  settings.lang = kit::validation::SupportedLanguage(Lang);
  settings.combine_errors = CombineErrors;
  settings.custom = CustomValidationRegisterFunctions;
  // Service ID "svc" with language "en" gives "svcen"; without a service record the name is just
  // "en".
  settings.cache_name =
      (ServiceConfig != nullptr ? ServiceConfig->ServiceID : std::string()) + settings.lang;
  // Custom functions are the route's own: their validator is cached under
  // the route's set as well, never under the service's plain entry, which
  // another route would then use. The name ends in the language without
  // them and in "#" and digits with them, so the two never meet.
  if (!settings.custom.empty()) {
    // With no rule-set ID the name is cleared. The validator is then built for this call alone and
    // is never shared through the cache. With set 7 the name becomes "svcen#7".
    if (custom_validation_rule_set_ == 0) {
      settings.cache_name.clear();
    } else {
      settings.cache_name += '#';
      settings.cache_name += std::to_string(custom_validation_rule_set_);
    }
  }
  return request.validate(request.ptr, settings);
}

// ---- Request headers -------------------------------------------------------------

StringMapPtr Handler::GetRequestHeader() const {
  // Exclusive lock, because a shared map is replaced here. After the first copy the flag is false,
  // so later calls return the same private map. Callers then change it outside any lock.
  std::unique_lock lock(request_header_mu_);
  if (request_header_shared_) {
    request_header_ = std::make_shared<StringMap>(*request_header_);
    request_header_shared_ = false;
  }
  return request_header_;
}

void Handler::RangeRequestHeader(const Visit& fn) const {
  RangeMap(request_header_, request_header_mu_, fn);
}

StringMapPtr Handler::CloneRequestHeader() const {
  return CloneMap(request_header_, request_header_mu_);
}

std::pair<std::string, bool> Handler::GetRequestHeaderValWithKey(std::string_view key) const {
  return ValueOf(request_header_, request_header_mu_, key);
}

std::string Handler::GetRequestHeaderValWithKeySilence(std::string_view key) const {
  return ValueOf(request_header_, request_header_mu_, key).first;
}

std::string Handler::GetRequestHeaderValWithKeyEitherSilence(std::string_view key1,
                                                             std::string_view key2) const {
  return EitherValue(request_header_, request_header_mu_, key1, key2);
}

std::pair<std::string, bool> Handler::GetRequestHeaderValWithKeyIgnoreCase(
    std::string_view key) const {
  return IgnoreCaseValue(request_header_, request_header_mu_, key);
}

std::string Handler::GetRequestHeaderValWithKeyIgnoreCaseSilence(std::string_view key) const {
  return IgnoreCaseValue(request_header_, request_header_mu_, key).first;
}

bool Handler::IsRequestHeaderExistsKey(std::string_view key) const {
  return ValueOf(request_header_, request_header_mu_, key).second;
}

bool Handler::IsRequestHeaderExistsKeyIgnoreCase(std::string_view key) const {
  return IgnoreCaseValue(request_header_, request_header_mu_, key).second;
}

void Handler::DeleteRequestHeader(std::string_view key) {
  {
    std::unique_lock lock(request_header_mu_);
    if (request_header_shared_) {
      // A missing key needs no change, so the shared map is not copied for nothing.
      if (request_header_->find(key) == request_header_->end()) return;
      request_header_ = std::make_shared<StringMap>(*request_header_);
      request_header_shared_ = false;
    }
  }
  // The first lock is released before DeleteKey takes it again, because std::shared_mutex cannot
  // be locked twice by one thread.
  DeleteKey(request_header_, request_header_mu_, key);
}

std::string Handler::RequestHeaderToString() const {
  return MapText(request_header_, request_header_mu_);
}

// ---- Reply headers ---------------------------------------------------------------

void Handler::AddResponseHeader(std::string_view key, std::string_view value) {
  std::unique_lock lock(response_header_mu_);
  // The first AddResponseHeader creates the map, so GetResponseHeader stays null until a header is
  // added or set.
  if (!response_header_) response_header_ = std::make_shared<StringMap>();
  (*response_header_)[std::string(key)] = std::string(value);
}

void Handler::RangeResponseHeader(const Visit& fn) const {
  RangeMap(response_header_, response_header_mu_, fn);
}

StringMapPtr Handler::CloneResponseHeader() const {
  return CloneMap(response_header_, response_header_mu_);
}

std::pair<std::string, bool> Handler::GetResponseHeaderValWithKey(std::string_view key) const {
  return ValueOf(response_header_, response_header_mu_, key);
}

std::string Handler::GetResponseHeaderValWithKeySilence(std::string_view key) const {
  return ValueOf(response_header_, response_header_mu_, key).first;
}

std::string Handler::GetResponseHeaderValWithKeyEitherSilence(std::string_view key1,
                                                              std::string_view key2) const {
  return EitherValue(response_header_, response_header_mu_, key1, key2);
}

std::pair<std::string, bool> Handler::GetResponseHeaderValWithKeyIgnoreCase(
    std::string_view key) const {
  return IgnoreCaseValue(response_header_, response_header_mu_, key);
}

void Handler::DeleteResponseHeader(std::string_view key) {
  DeleteKey(response_header_, response_header_mu_, key);
}

std::string Handler::ResponseHeaderToString() const {
  return MapText(response_header_, response_header_mu_);
}

// ---- Other accessors -------------------------------------------------------------

std::string Handler::TopicValue(std::string_view key) const {
  // No lock: the topic attributes are set before the method runs and are never changed by it.
  if (!topic_attributes_) return {};
  auto it = topic_attributes_->find(key);
  return it == topic_attributes_->end() ? std::string() : it->second;
}

std::string Handler::GetCurrentSU() const {
  {
    // The shared lock covers only the header lookup and is released before the topic attributes
    // are read.
    std::shared_lock lock(request_header_mu_);
    if (request_header_ && !request_header_->empty()) {
      if (auto it = request_header_->find(kCurrentSuHeader); it != request_header_->end()) {
        return it->second;
      }
    }
  }
  if (!topic_attributes_ || topic_attributes_->empty()) {
    // With no topic attributes, the record's Su is used, or empty text when there is no record.
    return ServiceConfig != nullptr ? ServiceConfig->Su : std::string();
  }
  std::string su;
  // An empty "dstSu" still stops the search here, so "dstDcn" is not tried. The empty value then
  // falls back to the record's Su below.
  if (auto it = topic_attributes_->find(topic::kDstSu); it != topic_attributes_->end()) {
    su = it->second;
  } else if (auto d = topic_attributes_->find(topic::kDstDcn); d != topic_attributes_->end()) {
    su = d->second;
  }
  if (!su.empty() || ServiceConfig == nullptr) return su;
  return ServiceConfig->Su;
}

contexts::HandlerContextsPtr Handler::GetHandlerContexts() const {
  return contexts::HandlerContextsFromContext(Ctx);
}

std::string Handler::GetTraceID() const {
  auto hc = GetHandlerContexts();
  // Missing handler contexts or span contexts give an empty trace ID rather than an error.
  if (!hc || !hc->SpanContexts) return {};
  return hc->SpanContexts->TraceID;
}

void Handler::AddRootKVToSecondStageMethod(std::string_view key, std::string_view value) {
  std::string k(kSecondStagePrefix);
  k += key;
  AddResponseHeader(k, value);
}

void Handler::FillingPassThroughHeaderKeyListIfNecessary(const std::string* service_key,
                                                         std::vector<std::string>& list,
                                                         StringMapPtr& original_header) const {
  auto hc = GetHandlerContexts();
  // Keys are appended to whatever `list` already holds, so the caller's own entries take part in
  // duplicate removal.
  AppendPassThroughHeaderKeys(hc.get(), service_key, list);
  // An empty list leaves `original_header` untouched, so the caller's value stays as it was.
  if (list.empty()) return;
  list = RemoveDuplicateValues(list);
  original_header = CloneRequestHeader();
}

// ---- Pass-through header lists ---------------------------------------------------

void AppendPassThroughHeaderKeys(const contexts::HandlerContexts* hc,
                                 const std::string* service_key, std::vector<std::string>& list) {
  // Without contexts nothing is added, not even the downstream entry's keys for a given service
  // key.
  if (hc == nullptr) return;
  if (hc->SpanContexts && !hc->SpanContexts->PassThroughHeaderKeyList.empty()) {
    std::string_view text = hc->SpanContexts->PassThroughHeaderKeyList;
    for (;;) {
      // Splitting "a,,b," yields "a", "", "b" and a final ""; parts are neither trimmed nor
      // dropped when empty.
      std::size_t comma = text.find(',');
      list.emplace_back(text.substr(0, comma));
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
  }
  if (service_key != nullptr) {
    // A null downstream map is handled inside the lookup and gives no entry.
    auto downstream = GetDownstreamServiceConfig(hc->DownstreamConfigs.get(), *service_key);
    if (downstream && downstream->PassThroughHeaderKey.List) {
      const auto& keys = *downstream->PassThroughHeaderKey.List;
      list.insert(list.end(), keys.begin(), keys.end());
    }
  }
}

std::vector<std::string> RemoveDuplicateValues(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  // Ordered, not hashed: the request's contexts supply part of the list.
  std::set<std::string_view> seen;
  for (const auto& key : list) {
    // The views point into the strings of `list`, which outlive the loop; `out` stores full
    // copies. ["a","b","a"] becomes ["a","b"].
    if (seen.insert(key).second) out.push_back(key);
  }
  return out;
}

std::optional<config::Downstream> GetDownstreamServiceConfig(const config::DownstreamMap* map,
                                                             std::string_view key) {
  if (map == nullptr) return std::nullopt;
  if (auto it = map->find(key); it != map->end()) return it->second;
  // The exact key is tried first, then its lower-cased form: "SvcA" falls back to "svca". The
  // entry is returned as a copy.
  if (auto it = map->find(ToLower(key)); it != map->end()) return it->second;
  return std::nullopt;
}

}  // namespace kit::handler
