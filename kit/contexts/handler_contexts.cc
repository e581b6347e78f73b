/*
 * Implements the request record and its option functions. Each option is a std::function that sets
 * fields on a SpanContexts, TransactionContexts or HandlerContexts. The With methods apply a list
 * of options in order and skip empty ones, so a later option overwrites an earlier one. Builders
 * create a fresh record, apply the options and, for HandlerContexts, place the shared pointer into
 * a child call context under kHandlerContextsKey, where HandlerContextsFromContext finds it again.
 * The time-budget helpers turn a start time and a "_TO3" budget into a point on the context's
 * clock, and RequestDeadline combines that point with the context's own deadline.
 */
#include "kit/contexts/handler_contexts.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "kit/common/text.h"

namespace kit::contexts {

// ---- SpanContexts and TransactionContexts ------------------------------------

std::string SpanContexts::JudgeParentSpanID() const { return SpanID.empty() ? TraceID : SpanID; }

// The variadic With in the header adds a trailing empty Option so that its array is never
// zero-length, then passes a span over the real options only. The null check here also skips any
// empty option a caller passes directly.
void SpanContexts::With(std::span<const Option> options) {
  for (const Option& opt : options) {
    if (opt) opt(*this);
  }
}

void TransactionContexts::With(std::span<const Option> options) {
  for (const Option& opt : options) {
    if (opt) opt(*this);
  }
}

// sc starts with default fields (empty strings, timeout 0), and each option overwrites only the
// field it names.
SpanContexts BuildSpanContexts(std::span<const SpanContext> options) {
  SpanContexts sc;
  sc.With(options);
  return sc;
}

TransactionContexts BuildTransactionContexts(std::span<const TransactionContext> options) {
  TransactionContexts tc;
  tc.With(options);
  return tc;
}

// ---- HandlerContexts ---------------------------------------------------------

std::shared_ptr<HandlerContexts> HandlerContexts::Copy() const {
  // The copy is made field by field because the copy constructor is deleted. StartHandleTime,
  // DownstreamConfigs and MappingRuleOfSuAndEventID are never assigned, so the new record keeps
  // their defaults.
  auto c = std::make_shared<HandlerContexts>();
  c->Org = Org;
  c->Az = Az;
  c->Su = Su;
  c->CommonSu = CommonSu;
  c->NodeID = NodeID;
  c->ServiceID = ServiceID;
  c->InstanceID = InstanceID;
  c->Wks = Wks;
  c->Env = Env;
  c->Lang = Lang;
  // The optional span and transaction parts are copied by value, so editing c->SpanContexts later
  // leaves this record's span unchanged.
  c->SpanContexts = SpanContexts;
  c->ResponseTemplate = ResponseTemplate;
  c->ResponseAutoParseKeyMapping = ResponseAutoParseKeyMapping;
  c->TransactionContexts = TransactionContexts;
  {
    // The source's attach lock is held shared only while the map is cloned. The new record needs
    // no lock because c is not yet visible to any other thread.
    std::shared_lock lock(attach_mu_);
    c->attach_ = attach_;
  }
  return c;
}

// A transaction part created only by WithBranchXID still counts as root, since RootXID stays
// empty.
bool HandlerContexts::IsRootTransaction() const {
  return !TransactionContexts || TransactionContexts->RootXID.empty();
}

void HandlerContexts::Inject(bool delete_transaction_propagation, Message& msg) const {
  // Both the Txn* keys and the older ROOT_XID/PARENT_XID/DTS_AGENT_ADDRESS keys are written. The
  // parent sent on is the branch when one is set: with ParentXID "parent" and BranchXID "branch",
  // both parent keys get "branch".
  if (!delete_transaction_propagation && TransactionContexts) {
    const auto& tc = *TransactionContexts;
    const std::string& parent = tc.BranchXID.empty() ? tc.ParentXID : tc.BranchXID;
    msg.SetAppProperty("TxnRootXId", tc.RootXID);
    msg.SetAppProperty("TxnParentXId", parent);
    msg.SetAppProperty("TxnAddress", tc.TransactionAgentAddress);
    msg.SetAppProperty("ROOT_XID", tc.RootXID);
    msg.SetAppProperty("PARENT_XID", parent);
    msg.SetAppProperty("DTS_AGENT_ADDRESS", tc.TransactionAgentAddressOld);
  }
  // Trace keys are written even when their values are empty, overwriting what the message held.
  // Only _REPLY_TO is skipped when empty, which leaves an existing value in place.
  if (!SpanContexts) return;
  const auto& sc = *SpanContexts;
  msg.SetAppProperty("traceId", sc.TraceID);
  msg.SetAppProperty("spanId", sc.SpanID);
  msg.SetAppProperty("parentSpanId", sc.ParentSpanID);
  // The same three IDs go out again under the BizSeqNo names: TraceID, SpanID and ParentSpanID in
  // that order.
  msg.SetAppProperty("GlobalBizSeqNo", sc.TraceID);
  msg.SetAppProperty("SrcBizSeqNo", sc.SpanID);
  msg.SetAppProperty("ParentBizSeqNo", sc.ParentSpanID);
  if (!sc.ReplyToAddress.empty()) msg.SetAppProperty("_REPLY_TO", sc.ReplyToAddress);
}

void HandlerContexts::With(std::span<const HandlerContext> options) {
  for (const HandlerContext& opt : options) {
    if (opt) opt(*this);
  }
}

// insert_or_assign replaces the value of an existing key, so appending "a" twice keeps only the
// second value.
void HandlerContexts::AppendAttach(std::string key, std::any value) {
  std::unique_lock lock(attach_mu_);
  attach_.insert_or_assign(std::move(key), std::move(value));
}

// Deleting a key that is absent changes nothing.
void HandlerContexts::DeleteAttach(std::string_view key) {
  std::unique_lock lock(attach_mu_);
  if (auto it = attach_.find(key); it != attach_.end()) attach_.erase(it);
}

std::pair<std::any, bool> HandlerContexts::GetAttach(std::string_view key) const {
  std::shared_lock lock(attach_mu_);
  // The std::any is copied out while the shared lock is held, so the result stays valid after a
  // later DeleteAttach.
  if (auto it = attach_.find(key); it != attach_.end()) return {it->second, true};
  return {std::any(), false};
}

// This goes through GetAttach and so takes the same shared lock. An absent key returns an empty
// std::any.
std::any HandlerContexts::GetAttachSilence(std::string_view key) const {
  return GetAttach(key).first;
}

// Both lookups run under one shared lock, so no writer can change the map between them. key1 wins
// when both keys are present.
std::any HandlerContexts::GetAttachEitherSilence(std::string_view key1,
                                                 std::string_view key2) const {
  std::shared_lock lock(attach_mu_);
  if (auto it = attach_.find(key1); it != attach_.end()) return it->second;
  if (auto it = attach_.find(key2); it != attach_.end()) return it->second;
  return std::any();
}

// The copy is made under the shared lock, and later appends or deletes on the record do not reach
// it.
AttachMap HandlerContexts::CloneAttach() const {
  std::shared_lock lock(attach_mu_);
  return attach_;
}

void HandlerContexts::RangeAttach(
    const std::function<void(const std::string&, const std::any&)>& fn) const {
  std::shared_lock lock(attach_mu_);
  for (const auto& [k, v] : attach_) fn(k, v);
}

// ---- Builders and lookup -----------------------------------------------------

HandlerContextsPtr BuildHandlerContexts(std::span<const HandlerContext> options) {
  // The options run before the pointer is returned, so every field they set is written before
  // another thread can see the record.
  auto hc = std::make_shared<HandlerContexts>();
  hc->With(options);
  return hc;
}

std::pair<Context, HandlerContextsPtr> BuildContextFromParent(
    const Context& parent, std::span<const HandlerContext> options) {
  // The child context holds the same pointer that is returned, so fields set later on the record
  // (e.g. StartHandleTime) are seen by readers through the context.
  HandlerContextsPtr hc = BuildHandlerContexts(options);
  Context child = BuildContextFromParentWithHandlerContexts(parent, hc);
  return {std::move(child), std::move(hc)};
}

Context BuildContextFromParentWithHandlerContexts(const Context& parent, HandlerContextsPtr hc) {
  // This adds one layer on top of parent. A lookup in the child finds this record first, while
  // parent keeps whatever it held.
  return parent.WithValues({HandlerContextsValue(std::move(hc))});
}

Context::ValueList::value_type HandlerContextsValue(HandlerContextsPtr hc) {
  return {std::string(kHandlerContextsKey), std::move(hc)};
}

HandlerContextsPtr HandlerContextsFromContext(const Context& ctx) {
  // A null pointer means the key is absent. Otherwise the shared pointer is copied out, so the
  // caller shares ownership.
  const HandlerContextsPtr* hc = ctx.Value<HandlerContextsPtr>(kHandlerContextsKey);
  return hc == nullptr ? nullptr : *hc;
}

// ---- Options -----------------------------------------------------------------

#define KIT_HC_TEXT_OPTION_(Name, Field)                              \
  HandlerContext Name(std::string v) {                                \
    return [v = std::move(v)](HandlerContexts& hc) { hc.Field = v; }; \
  }
// Each expansion defines an option whose lambda owns its text and assigns it on every application,
// so one option can be applied to many records.
KIT_HC_TEXT_OPTION_(ORG, Org)
KIT_HC_TEXT_OPTION_(AZ, Az)
KIT_HC_TEXT_OPTION_(SU, Su)
KIT_HC_TEXT_OPTION_(CommonSu, CommonSu)
KIT_HC_TEXT_OPTION_(NodeID, NodeID)
KIT_HC_TEXT_OPTION_(ServiceID, ServiceID)
KIT_HC_TEXT_OPTION_(InstanceID, InstanceID)
KIT_HC_TEXT_OPTION_(WKS, Wks)
KIT_HC_TEXT_OPTION_(ENV, Env)
KIT_HC_TEXT_OPTION_(Lang, Lang)
KIT_HC_TEXT_OPTION_(ResponseTemplate, ResponseTemplate)
#undef KIT_HC_TEXT_OPTION_

HandlerContext ResponseAutoParseKeyMapping(StringMap v) {
  return [v = std::move(v)](HandlerContexts& hc) { hc.ResponseAutoParseKeyMapping = v; };
}

// Only the pointer is copied, so every record given this option reads the same configuration map.
HandlerContext DownstreamConfigs(DownstreamMapPtr v) {
  return [v = std::move(v)](HandlerContexts& hc) { hc.DownstreamConfigs = v; };
}

HandlerContext MappingRuleOfSuAndEventID(StringMap v) {
  return [v = std::move(v)](HandlerContexts& hc) { hc.MappingRuleOfSuAndEventID = v; };
}

// This replaces the whole span part, discarding a SpanID or ParentSpanID set earlier in the same
// option list.
HandlerContext Span(SpanContexts v) {
  return [v = std::move(v)](HandlerContexts& hc) { hc.SpanContexts = v; };
}

HandlerContext Transaction(TransactionContexts v) {
  return [v = std::move(v)](HandlerContexts& hc) { hc.TransactionContexts = v; };
}

HandlerContext WithSpanID(std::string v) {
  return [v = std::move(v)](HandlerContexts& hc) {
    // emplace runs only when there is no span part, so WithSpanID applied after Span changes just
    // SpanID and keeps the rest.
    if (!hc.SpanContexts) hc.SpanContexts.emplace();
    hc.SpanContexts->SpanID = v;
  };
}

HandlerContext WithParentSpanID(std::string v) {
  return [v = std::move(v)](HandlerContexts& hc) {
    if (!hc.SpanContexts) hc.SpanContexts.emplace();
    hc.SpanContexts->ParentSpanID = v;
  };
}

HandlerContext WithBranchXID(std::string v) {
  return [v = std::move(v)](HandlerContexts& hc) {
    if (!hc.TransactionContexts) hc.TransactionContexts.emplace();
    hc.TransactionContexts->BranchXID = v;
  };
}

// The option names equal the field names, so one macro argument serves both.
#define KIT_SC_TEXT_OPTION_(Name)                                 \
  SpanContext Name(std::string v) {                               \
    return [v = std::move(v)](SpanContexts& sc) { sc.Name = v; }; \
  }
KIT_SC_TEXT_OPTION_(TraceID)
KIT_SC_TEXT_OPTION_(SpanID)
KIT_SC_TEXT_OPTION_(ParentSpanID)
KIT_SC_TEXT_OPTION_(ReplyToAddress)
KIT_SC_TEXT_OPTION_(PassThroughHeaderKeyList)
#undef KIT_SC_TEXT_OPTION_

SpanContext TimeoutMilliseconds(std::int64_t v) {
  return [v](SpanContexts& sc) { sc.TimeoutMilliseconds = v; };
}

#define KIT_TC_TEXT_OPTION_(Name)                                        \
  TransactionContext Name(std::string v) {                               \
    return [v = std::move(v)](TransactionContexts& tc) { tc.Name = v; }; \
  }
KIT_TC_TEXT_OPTION_(TransactionAgentAddress)
KIT_TC_TEXT_OPTION_(TransactionAgentAddressOld)
KIT_TC_TEXT_OPTION_(RootXID)
KIT_TC_TEXT_OPTION_(ParentXID)
KIT_TC_TEXT_OPTION_(BranchXID)
#undef KIT_TC_TEXT_OPTION_

std::int64_t TimeBudgetMilliseconds(const Message& request) {
  constexpr std::int64_t kDefaultBudget = 30000;  // the executor's kDefaultTimeoutMilliseconds
  std::string to3 = request.GetAppPropertySilence("_TO3");
  if (to3.empty()) return kDefaultBudget;
  // Text that does not parse (e.g. "abc") and "0" both give 30000, while "-5" is kept as -5.
  auto n = ParseInt(to3);
  return n && *n != 0 ? *n : kDefaultBudget;
}

std::chrono::milliseconds ClampedBudget(std::int64_t budget_ms) {
  // kLongest is a hundred years in milliseconds, about 3.16e12. INT64_MAX therefore becomes +100
  // years and its negation -100 years, while budgets inside the range pass unchanged.
  constexpr std::int64_t kLongest =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::years(100)).count();
  return std::chrono::milliseconds(std::clamp(budget_ms, -kLongest, kLongest));
}

namespace {

// The end, on the context's clock, of a budget of `budget_ms` milliseconds
// counted from `start`; a start plus some 7.4e12 ms or more would wrap (into
// the past, failing every call at once) but for ClampedBudget.
Context::TimePoint BudgetEnd(SystemTime start, std::int64_t budget_ms) {
  // The start is on the system clock, but the result must be on the context's clock. The time left
  // is therefore measured against system_clock::now() and then added to Context::Clock::now(). For
  // example, a start 1 s ago with a 5000 ms budget leaves about 4 s.
  const std::chrono::milliseconds budget = ClampedBudget(budget_ms);
  const auto left = start + budget - std::chrono::system_clock::now();
  return Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(left);
}

}  // namespace

std::optional<Context::TimePoint> StoredBudgetEnd(const Context& ctx) {
  // The request-context values that the executor stores when it begins.
  const auto* start = ctx.Value<SystemTime>("st");
  const auto* budget = ctx.Value<std::int64_t>("_TO3");
  // When either stored value is missing there is no stored budget, and RequestDeadline may fall
  // back to the span's timeout.
  if (start == nullptr || budget == nullptr) return std::nullopt;
  return BudgetEnd(*start, *budget);
}

std::optional<Context::TimePoint> RequestDeadline(const Context& ctx) {
  // The result is the earlier of the context's deadline and the budget end. Either one is returned
  // alone when the other is absent.
  std::optional<Context::TimePoint> deadline = ctx.Deadline();
  std::optional<Context::TimePoint> own = StoredBudgetEnd(ctx);
  if (!own) {
    // The fallback needs both a record and a span part. Without them, only the context's own
    // deadline remains.
    if (HandlerContextsPtr hc = HandlerContextsFromContext(ctx); hc != nullptr && hc->SpanContexts) {
      // The legacy form stores neither: the budget of the span, counted from
      // the start of the handling when the logging step noted it, else from
      // now.
      const auto from = hc->StartHandleTime != std::chrono::system_clock::time_point{}
                            ? hc->StartHandleTime
                            : std::chrono::system_clock::now();
      // A TimeoutMilliseconds of 0 puts the end at the start itself. With StartHandleTime unset,
      // that makes the request due now.
      own = BudgetEnd(std::chrono::time_point_cast<SystemTime::duration>(from),
                      hc->SpanContexts->TimeoutMilliseconds);
    }
  }
  // For example, a budget ending in 4 s and a context deadline in 1 s give 1 s. Without a context
  // deadline, the 4 s end is returned.
  if (own && (!deadline || *own < *deadline)) deadline = own;
  return deadline;
}

}  // namespace kit::contexts
