// Request contexts: everything the framework knows about the request being
// handled, in one record (HandlerContexts) carried by the call context under
// "HANDLER_CONTEXTS".
//
// The executor builds one record per incoming message (BuildContextFromParent),
// fills it by option functions while handling starts, and shares it through
// the call context as a std::shared_ptr. Handlers, interceptors, call wrappers
// and the remote-call client read it there; Inject copies its trace and
// transaction part into every outgoing message and every reply. A wrapper that
// changes the span of an outgoing call works on a Copy in a child context, so
// the request's own record keeps its span.
//
// Threads: a record may be read by several threads of one request. Only the
// attach map is guarded (by the record's attach lock: writers exclusive,
// readers shared, RangeAttach for its whole walk, Copy while it clones). Every
// other field is written while the record is built, before it is shared, and
// only read afterwards.
#pragma once

#include <any>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kit/common/message.h"
#include "kit/contexts/context.h"

namespace kit::handler::config {
// Defined with the service configuration; a request only carries the map.
struct Downstream;
}  // namespace kit::handler::config

namespace kit::contexts {

// The downstream services' settings a request was given (the service
// configuration's map, shared read-only).
using DownstreamMapPtr =
    std::shared_ptr<const std::map<std::string, handler::config::Downstream, std::less<>>>;

// The call-context key of the request's record.
inline constexpr std::string_view kHandlerContextsKey = "HANDLER_CONTEXTS";

struct SpanContexts {
  std::string TraceID;
  std::string SpanID;
  std::string ParentSpanID;
  std::string ReplyToAddress;
  std::int64_t TimeoutMilliseconds = 0;
  std::string PassThroughHeaderKeyList;  // keys joined by ","

  // SpanID when not empty, else TraceID.
  std::string JudgeParentSpanID() const;
  SpanContexts Copy() const { return *this; }

  using Option = std::function<void(SpanContexts&)>;
  void With(std::span<const Option> options);
  template <std::convertible_to<Option>... Opts>
  void With(Opts&&... options) {
    const Option list[] = {Option(std::forward<Opts>(options))..., Option()};
    With(std::span<const Option>(list, sizeof...(Opts)));
  }

  bool operator==(const SpanContexts&) const = default;
};
KIT_RECORD(SpanContexts, KIT_F(TraceID), KIT_F(SpanID), KIT_F(ParentSpanID), KIT_F(ReplyToAddress),
           KIT_F(TimeoutMilliseconds), KIT_F(PassThroughHeaderKeyList));

struct TransactionContexts {
  std::string TransactionAgentAddress;
  std::string TransactionAgentAddressOld;  // for the older "DTS_AGENT_ADDRESS"
  std::string RootXID;
  std::string ParentXID;
  std::string BranchXID;
  bool ForceCancelGlobalTransaction = false;

  TransactionContexts Copy() const { return *this; }

  using Option = std::function<void(TransactionContexts&)>;
  void With(std::span<const Option> options);
  template <std::convertible_to<Option>... Opts>
  void With(Opts&&... options) {
    const Option list[] = {Option(std::forward<Opts>(options))..., Option()};
    With(std::span<const Option>(list, sizeof...(Opts)));
  }

  bool operator==(const TransactionContexts&) const = default;
};
KIT_RECORD(TransactionContexts, KIT_F(TransactionAgentAddress), KIT_F(TransactionAgentAddressOld),
           KIT_F(RootXID), KIT_F(ParentXID), KIT_F(BranchXID), KIT_F(ForceCancelGlobalTransaction));

using SpanContext = SpanContexts::Option;
using TransactionContext = TransactionContexts::Option;

// Free values attached to a request; copying the map copies each std::any
// (a value held through a pointer stays shared).
using AttachMap = std::map<std::string, std::any, std::less<>>;

class HandlerContexts;
using HandlerContext = std::function<void(HandlerContexts&)>;

// The attach map always exists (a record starts with an empty one), so the
// operations never meet a record without one.
class HandlerContexts {
 public:
  std::string Org;
  std::string Az;
  std::string Su;
  std::string CommonSu;
  std::string NodeID;
  std::string ServiceID;
  std::string InstanceID;
  std::string Wks;
  std::string Env;
  std::string Lang;
  std::optional<contexts::SpanContexts> SpanContexts;  // absent when none was set
  std::string ResponseTemplate;
  StringMap ResponseAutoParseKeyMapping;
  std::optional<contexts::TransactionContexts> TransactionContexts;  // absent outside transactions
  std::chrono::system_clock::time_point StartHandleTime{};
  DownstreamMapPtr DownstreamConfigs;  // null: none
  StringMap MappingRuleOfSuAndEventID;

  HandlerContexts() = default;
  HandlerContexts(const HandlerContexts&) = delete;
  HandlerContexts& operator=(const HandlerContexts&) = delete;

  // A new record: own span and transaction parts, the identity texts, the
  // template, the key mapping and the attached entries; StartHandleTime,
  // DownstreamConfigs and MappingRuleOfSuAndEventID are left empty.
  std::shared_ptr<HandlerContexts> Copy() const;

  // True when there is no transaction part or its RootXID is empty.
  bool IsRootTransaction() const;

  // Writes the transaction properties (unless `delete_transaction_propagation`)
  // and the trace properties into the message's app properties.
  void Inject(bool delete_transaction_propagation, Message& msg) const;

  void With(std::span<const HandlerContext> options);
  template <std::convertible_to<HandlerContext>... Opts>
  void With(Opts&&... options) {
    const HandlerContext list[] = {HandlerContext(std::forward<Opts>(options))...,
                                   HandlerContext()};
    With(std::span<const HandlerContext>(list, sizeof...(Opts)));
  }

  // ---- Attached values ----
  void AppendAttach(std::string key, std::any value);
  void DeleteAttach(std::string_view key);
  // The value and whether the key is present.
  std::pair<std::any, bool> GetAttach(std::string_view key) const;
  // The value, or an empty std::any when the key is absent.
  std::any GetAttachSilence(std::string_view key) const;
  // The value of key1 when present, else of key2, else an empty std::any.
  std::any GetAttachEitherSilence(std::string_view key1, std::string_view key2) const;
  AttachMap CloneAttach() const;
  // Calls fn for every entry, in no fixed order, holding the attach lock
  // shared for the whole walk (fn must not change the attach map).
  void RangeAttach(const std::function<void(const std::string&, const std::any&)>& fn) const;

 private:
  AttachMap attach_;
  mutable std::shared_mutex attach_mu_;
};

using HandlerContextsPtr = std::shared_ptr<HandlerContexts>;

// ---- Builders and lookup -----------------------------------------------------

// A new record with an empty attach map and the options applied in order.
HandlerContextsPtr BuildHandlerContexts(std::span<const HandlerContext> options);
template <std::convertible_to<HandlerContext>... Opts>
HandlerContextsPtr BuildHandlerContexts(Opts&&... options) {
  const HandlerContext list[] = {HandlerContext(std::forward<Opts>(options))..., HandlerContext()};
  return BuildHandlerContexts(std::span<const HandlerContext>(list, sizeof...(Opts)));
}

SpanContexts BuildSpanContexts(std::span<const SpanContext> options);
template <std::convertible_to<SpanContext>... Opts>
SpanContexts BuildSpanContexts(Opts&&... options) {
  const SpanContext list[] = {SpanContext(std::forward<Opts>(options))..., SpanContext()};
  return BuildSpanContexts(std::span<const SpanContext>(list, sizeof...(Opts)));
}

TransactionContexts BuildTransactionContexts(std::span<const TransactionContext> options);
template <std::convertible_to<TransactionContext>... Opts>
TransactionContexts BuildTransactionContexts(Opts&&... options) {
  const TransactionContext list[] = {TransactionContext(std::forward<Opts>(options))...,
                                     TransactionContext()};
  return BuildTransactionContexts(std::span<const TransactionContext>(list, sizeof...(Opts)));
}

// A record built from the options, and a child of `parent` that holds it.
std::pair<Context, HandlerContextsPtr> BuildContextFromParent(
    const Context& parent, std::span<const HandlerContext> options);
template <std::convertible_to<HandlerContext>... Opts>
std::pair<Context, HandlerContextsPtr> BuildContextFromParent(const Context& parent,
                                                              Opts&&... options) {
  const HandlerContext list[] = {HandlerContext(std::forward<Opts>(options))..., HandlerContext()};
  return BuildContextFromParent(parent, std::span<const HandlerContext>(list, sizeof...(Opts)));
}

// A child of `parent` that holds `hc`.
Context BuildContextFromParentWithHandlerContexts(const Context& parent, HandlerContextsPtr hc);
// The entry that holds `hc` in a layer of values (Context::WithValues).
Context::ValueList::value_type HandlerContextsValue(HandlerContextsPtr hc);

// The record of the context, or null.
HandlerContextsPtr HandlerContextsFromContext(const Context& ctx);

// ---- HandlerContext options (each sets the field it names) --------------------

HandlerContext ORG(std::string v);
HandlerContext AZ(std::string v);
HandlerContext SU(std::string v);
HandlerContext CommonSu(std::string v);
HandlerContext NodeID(std::string v);
HandlerContext ServiceID(std::string v);
HandlerContext InstanceID(std::string v);
HandlerContext WKS(std::string v);
HandlerContext ENV(std::string v);
HandlerContext Lang(std::string v);
HandlerContext ResponseTemplate(std::string v);
HandlerContext ResponseAutoParseKeyMapping(StringMap v);
HandlerContext DownstreamConfigs(DownstreamMapPtr v);
HandlerContext MappingRuleOfSuAndEventID(StringMap v);
HandlerContext Span(SpanContexts v);
HandlerContext Transaction(TransactionContexts v);
// These create an empty span or transaction part when there is none.
HandlerContext WithSpanID(std::string v);
HandlerContext WithParentSpanID(std::string v);
HandlerContext WithBranchXID(std::string v);

// ---- SpanContext options -----------------------------------------------------

SpanContext TraceID(std::string v);
SpanContext SpanID(std::string v);
SpanContext ParentSpanID(std::string v);
SpanContext ReplyToAddress(std::string v);
SpanContext TimeoutMilliseconds(std::int64_t v);
SpanContext PassThroughHeaderKeyList(std::string v);

// ---- TransactionContext options ----------------------------------------------

TransactionContext TransactionAgentAddress(std::string v);
TransactionContext TransactionAgentAddressOld(std::string v);
TransactionContext RootXID(std::string v);
TransactionContext ParentXID(std::string v);
TransactionContext BranchXID(std::string v);

// ---- Time budget of a request ------------------------------------------------

// The time budget of a request message in milliseconds: its "_TO3" property
// read as a decimal integer; 30000 when the property is absent, does not
// parse or is 0. Negative values (a budget already spent) are kept.
std::int64_t TimeBudgetMilliseconds(const Message& request);

// A budget of `budget_ms` milliseconds as a duration that every time point
// and nanosecond duration can hold. A "_TO3" may hold any 64-bit number,
// while a time point in nanoseconds reaches only about 292 years either side
// of its epoch: a budget counts for at most a hundred years either way,
// which the clocks hold for the next century and a half. Every conversion of
// a request's budget into a duration goes through here.
std::chrono::milliseconds ClampedBudget(std::int64_t budget_ms);

// When the request served under `ctx` runs out of its time budget by the
// values the executor stores ("st" plus "_TO3") alone; nullopt when the
// context carries either not.
std::optional<Context::TimePoint> StoredBudgetEnd(const Context& ctx);

// When the request served under `ctx` runs out of its time budget: the
// point its handling began ("st") plus its budget ("_TO3"); in the legacy
// form, which stores neither, the span's TimeoutMilliseconds counted from
// StartHandleTime (from now when that is unset). The context's own deadline
// when that comes first; nullopt when the context carries none of these. Outgoing calls made while serving the request end there.
std::optional<Context::TimePoint> RequestDeadline(const Context& ctx);

}  // namespace kit::contexts
