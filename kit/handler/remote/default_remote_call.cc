/*
 * Turns a call addressed by a configured service key into request options and hands it to the mesh
 * client as a synchronous, asynchronous or semi-synchronous call, or as a reply. Each keyed
 * operation fills a Keyed record and passes it to Prepare. Prepare finds the downstream entry,
 * merges its custom settings, picks the SU and sets addressing, retry, flag and time options on
 * the request. It returns a context that carries the response key mapping. Synchronous calls then
 * go through SyncCalls, which marks local calls, adds the callback executor, and either calls the
 * client directly or goes through ThroughBreaker when the request carries the breaker mark. Errors
 * from the client pass through Normalise before they reach the caller.
 */
#include "kit/handler/remote/default_remote_call.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "kit/common/error.h"
#include "kit/common/mode.h"
#include "kit/common/text.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/interceptor/interceptor.h"
#include "kit/log/log.h"
#include "kit/trusk/callback/executor.h"

namespace kit::handler::remote {

namespace {

namespace mesh = client::mesh;
using mesh::RequestOption;
using std::chrono::milliseconds;

// Request-context values the executor sets for every message.
constexpr std::string_view kStartTimeKey = "st";  // kit::SystemTime
// Both this value and the start time must be in the context for the budget to be used; with either
// one absent, no budget-derived time-out is set and the request keeps the one it already has.
constexpr std::string_view kTimeoutKey = "_TO3";  // std::int64_t, milliseconds

// With SU addressing the caller names the destination SU. With element addressing the caller names
// an element type and ID, and an SU is set only when the entry specifies one or a mapping rule
// gives one.
enum class Addressing { kServiceUnit, kElement };

// A keyed call: what the operation was given besides the request.
struct Keyed {
  std::string_view op;  // the operation's name in its debug line
  Addressing addressing;
  // False for the async operations: Prepare then stops after the addressing and flag options and
  // sets no retry count or time options.
  bool sync;
  // Set only for kServiceUnit, and Prepare dereferences it only on that path.
  const std::string* dst_su = nullptr;
  // Set only for kElement, together with element_id, and read only when the addressing is by
  // element.
  const std::string* element_type = nullptr;
  const std::string* element_id = nullptr;
  // Always set: Prepare dereferences it first, before any other check.
  const std::string* service_key = nullptr;
};

// As the tests show, a client error that already carries a code comes back with that code, and a
// plain one gets the internal-error code with its text kept.
Error Normalise(const Error& e) { return Wrap(code::kSystemInternalError, e); }

// Calls made before the executor built its client.
Error NoClient() {
  return Errorf(code::kSystemInternalError, "the remote-call client is not initialised");
}

// As the client answers a failed call: no metadata in legacy mode.
SyncResult Failed(const Error& e) {
  // The sync entry points return a SyncResult rather than a Result, so every refusal made before
  // the client is reached goes through here and has the same shape as a client failure.
  return SyncResult{LegacyMode() ? nullptr : mesh::ErrorMeta(e), e};
}

// Copies whenever the source is set, even to an empty or false value. A custom SpecifiedSU of ""
// replaces the entry's "chosen", and Prepare then treats the SU as unspecified.
template <class T>
void Take(std::optional<T>& into, const std::optional<T>& from) {
  if (from) into = from;
}

// What the breaker's run leaves for the waiting call.
struct OutputPair {
  // Set only when the client call succeeded. If it is absent after a successful breaker run, the
  // success came from the fallback.
  mesh::ResponseMetaPtr ResponseMeta;
  std::optional<Error> ResponseError;
};

// Holds only the shared collaborators given at construction, so every call method works from its
// arguments and these members.
class DefaultRemoteCallImpl final : public CallInc {
 public:
  // A null registry falls back to the process-wide default, so breakers_ is never null after
  // construction.
  DefaultRemoteCallImpl(mesh::ClientPtr client, std::shared_ptr<trusk::callback::Executor> executor,
                        IsLocalCallCheckFunc is_local, config::DownstreamMapPtr downstream,
                        breaker::Registry* breakers)
      : client_(std::move(client)),
        executor_(std::move(executor)),
        is_local_(std::move(is_local)),
        downstream_(std::move(downstream)),
        breakers_(breakers != nullptr ? breakers : &breaker::Default()) {}

  SyncResult SyncCall(const Context& ctx, const std::string& dst_su, const std::string& service_key,
                      const RequestPtr& req, codec::CodecValue response,
                      const std::vector<CallOption>& call_options) override {
    // Prepare failures come back through Failed, so the caller sees them like client failures,
    // with error metadata outside legacy mode.
    Keyed k{"SyncCall", Addressing::kServiceUnit, true, &dst_su, nullptr, nullptr, &service_key};
    auto c = Prepare(ctx, k, req);
    if (!c) return Failed(c.error());
    return SyncCalls(*c, req, response, call_options);
  }

  Result<void> AsyncCall(const Context& ctx, const std::string& dst_su,
                         const std::string& service_key, const RequestPtr& req,
                         const std::vector<CallOption>& call_options) override {
    Keyed k{"AsyncCall", Addressing::kServiceUnit, false, &dst_su, nullptr, nullptr, &service_key};
    auto c = Prepare(ctx, k, req);
    if (!c) return Fail(c.error());
    return AsyncCalls(*c, req, call_options);
  }

  SyncResult SemiSyncCall(const Context& ctx, const std::string& dst_su,
                          const std::string& service_key, const RequestPtr& req,
                          codec::CodecValue response,
                          const std::vector<CallOption>& call_options) override {
    // Marked before Prepare runs, so the flag travels in the request options to the client. A null
    // request is left for Prepare to refuse.
    if (req) req->RequestOptions().IsSemiSyncCall = true;
    return SyncCall(ctx, dst_su, service_key, req, response, call_options);
  }

  SyncResult SyncCallw(const Context& ctx, const std::string& element_type,
                       const std::string& element_id, const std::string& service_key,
                       const RequestPtr& req, codec::CodecValue response,
                       const std::vector<CallOption>& call_options) override {
    // No dst_su is given, so Prepare takes the entry's specified SU, else the mapping rule, else
    // leaves the request's own SU.
    Keyed k{"SyncCallw",   Addressing::kElement, true,        nullptr,
            &element_type, &element_id,          &service_key};
    auto c = Prepare(ctx, k, req);
    if (!c) return Failed(c.error());
    return SyncCalls(*c, req, response, call_options);
  }

  Result<void> AsyncCallw(const Context& ctx, const std::string& element_type,
                          const std::string& element_id, const std::string& service_key,
                          const RequestPtr& req,
                          const std::vector<CallOption>& call_options) override {
    Keyed k{"AsyncCallw",  Addressing::kElement, false,       nullptr,
            &element_type, &element_id,          &service_key};
    auto c = Prepare(ctx, k, req);
    if (!c) return Fail(c.error());
    return AsyncCalls(*c, req, call_options);
  }

  SyncResult SemiSyncCallw(const Context& ctx, const std::string& element_type,
                           const std::string& element_id, const std::string& service_key,
                           const RequestPtr& req, codec::CodecValue response,
                           const std::vector<CallOption>& call_options) override {
    if (req) req->RequestOptions().IsSemiSyncCall = true;
    return SyncCallw(ctx, element_type, element_id, service_key, req, response, call_options);
  }

  SyncResult SyncCalls(const Context& ctx, const RequestPtr& req, codec::CodecValue response,
                       const std::vector<CallOption>& call_options) override;

  // Unlike SyncCalls, it sets no local-call mark, adds no callback executor and never goes through
  // a breaker, even when the request carries the breaker mark.
  Result<void> AsyncCalls(const Context& ctx, const RequestPtr& req,
                          const std::vector<CallOption>& call_options) override {
    if (!client_) return Fail(NoClient());
    auto r = client_->AsyncCall(ctx, req, call_options);
    if (!r) return Fail(Normalise(r.error()));
    return {};
  }

  // Usable directly on a request that already carries its options; only the semi-sync flag is
  // added.
  SyncResult SemiSyncCalls(const Context& ctx, const RequestPtr& req, codec::CodecValue response,
                           const std::vector<CallOption>& call_options) override {
    if (req) req->RequestOptions().IsSemiSyncCall = true;
    return SyncCalls(ctx, req, response, call_options);
  }

  Result<void> ReplyTo(const Context& ctx, const ResponsePtr& resp) override;

 private:
  // Finds the entry, sets the request's options from it and returns the
  // context the call goes on with.
  Result<Context> Prepare(const Context& ctx, const Keyed& k, const RequestPtr& req) const;
  SyncResult ThroughBreaker(const Context& ctx, const RequestPtr& req,
                            const codec::CodecValue& response,
                            std::vector<CallOption> call_options);

  mesh::ClientPtr client_;
  // Added to the options of every synchronous call; the tests show local calls answered by it
  // instead of by the sidecar.
  std::shared_ptr<trusk::callback::Executor> executor_;
  // May be empty, and SyncCalls then never marks a call as local.
  IsLocalCallCheckFunc is_local_;
  // May be null, and every keyed call is then refused for want of an entry.
  config::DownstreamMapPtr downstream_;
  breaker::Registry* breakers_;
};

Result<Context> DefaultRemoteCallImpl::Prepare(const Context& ctx, const Keyed& k,
                                               const RequestPtr& req) const {
  const std::string& key = *k.service_key;
  contexts::HandlerContextsPtr hc = contexts::HandlerContextsFromContext(ctx);
  // Looks up the key as written, then in lower case: "ORDERS" finds an "orders" entry, but "mixed"
  // does not find "Mixed".
  const config::Downstream* entry = GetDownstreamServiceConfig(downstream_.get(), key);
  if (entry == nullptr) {
    return Fail(Errorf(code::kSystemInternalError,
                       "cannot found downstream service config with service key:[%s], please check",
                       key));
  }
  // Checked for HTTP entries too, although those send no event type or ID, so an HTTP entry
  // without a version is refused here.
  if (entry->EventID.empty() || entry->EventType.empty() || entry->Version.empty()) {
    return Fail(Errorf(code::kSystemInternalError,
                       "cannot found downstream service `event ID` or `event type` or `version` "
                       "with service key:[%s], please check",
                       key));
  }
  // Checked only after the entry, so a missing entry is reported first even when the request is
  // null.
  if (!req) return Fail(Errorf(code::kSystemInternalError, "the request is missing"));

  StringMap mapping;
  // The entry's own non-empty mapping wins over the handler's. With neither, an empty map is still
  // stored, so the interceptor always finds the key in the returned context.
  if (entry->ResponseAutoParseKeyMapping && !entry->ResponseAutoParseKeyMapping->empty()) {
    mapping = *entry->ResponseAutoParseKeyMapping;
  } else if (hc) {
    mapping = hc->ResponseAutoParseKeyMapping;
  }
  Context c =
      ctx.WithValue(std::string(interceptor::kResponseAutoParseKeyMappingKey), std::move(mapping));

  // Guarded so the entry is formatted only when debug logging is on.
  if (log::IsEnable(log::kDebugLevel)) {
    log::Debugf(c, std::string(k.op) + ", serviceKey=[%s], downstreamServiceConfig=[%++v]", key,
                *entry);
  }

  const CommunicateConfigs cc = GetCommunicateConfigs(*entry);
  // Case-insensitive: "Http" also selects the plain HTTP route, which carries no topic type, event
  // ID or SU.
  const bool http = cc.ProtoType && EqualFold(*cc.ProtoType, "http");
  const bool by_su = k.addressing == Addressing::kServiceUnit;

  // The SU of the call; none: the request keeps its own.
  std::optional<std::string> su;
  // Mapping rules come from the handler contexts and are keyed by the entry's event ID, not by the
  // service key.
  const StringMap* rules = hc ? &hc->MappingRuleOfSuAndEventID : nullptr;
  auto mapped = [&]() -> const std::string* {
    if (rules == nullptr) return nullptr;
    auto it = rules->find(entry->EventID);
    return it == rules->end() ? nullptr : &it->second;
  };
  const bool specified = cc.SpecifiedSU && !cc.SpecifiedSU->empty();
  // By SU, a mapping rule for the event ID replaces the caller's SU, and a non-empty specified SU
  // replaces both. For example, the rule E1→mapped together with a specified "chosen" gives
  // "chosen".
  if (by_su) {
    const std::string* m = mapped();
    su = m != nullptr ? *m : *k.dst_su;
    if (specified) su = *cc.SpecifiedSU;
  } else if (specified) {
    su = *cc.SpecifiedSU;
  } else if (const std::string* m = mapped()) {
    su = *m;
  }

  std::vector<RequestOption> batch;
  // An absent address, method or content type is passed as an empty string; the tests show the
  // client then sending POST with application/json.
  if (http) {
    batch.push_back(mesh::WithHTTPRequestInfo(
        cc.HttpAddress.value_or(""), cc.HttpMethod.value_or(""), cc.HttpContextType.value_or("")));
  } else {
    batch.push_back(mesh::WithTopicType(entry->EventType));
    if (!by_su) {
      batch.push_back(mesh::WithElementType(*k.element_type));
      batch.push_back(mesh::WithElementID(*k.element_id));
    } else {
      // su is always set on the by-SU path, so this dereference holds.
      batch.push_back(mesh::WithSU(*su));
    }
    batch.push_back(mesh::WithEventID(entry->EventID));
  }
  // Version, service key and breaker mark go on both routes. The service key is sent as the caller
  // wrote it, not in lower case.
  batch.push_back(mesh::WithVersion(entry->Version));
  batch.push_back(mesh::WithServiceKey(key));
  batch.push_back(mesh::MarkIsEnableCircuitBreaker(entry->CircuitBreaker.Enable));
  req->WithOptions(batch);
  // Element calls get their SU only after the element options and only when one was chosen. HTTP
  // calls never get an SU, even when the entry specifies one.
  if (!http && !by_su && su) req->WithOptions(mesh::WithSU(*su));

  // Retry counts apply to synchronous calls only. By SU, any configured count is applied, so 0
  // overrides a request's own 3. By element, only a positive count is applied, so 0 leaves the
  // request's 3 in place.
  if (k.sync && cc.MaxRetryTimes && (by_su || *cc.MaxRetryTimes > 0)) {
    // The client takes a count of zero or more.
    req->WithOptions(mesh::WithMaxRetryTimes(std::max<std::int64_t>(*cc.MaxRetryTimes, 0)));
  }
  // The flags follow the same rule: by SU, a configured false turns logging off; by element, only
  // true is applied.
  if (cc.EnableLogging && (by_su || *cc.EnableLogging)) {
    req->WithOptions(mesh::WithEnableLogging(*cc.EnableLogging));
  }
  if (cc.DeleteTransactionPropagationInfo && (by_su || *cc.DeleteTransactionPropagationInfo)) {
    req->WithOptions(
        mesh::WithDeleteTransactionPropagationInformation(*cc.DeleteTransactionPropagationInfo));
  }
  // Async calls stop here, so their time-out, waiting time and retry wait stay as the request had
  // them.
  if (!k.sync) return c;

  // A configured positive time-out wins and the budget is not consulted. The maximum waiting time
  // is then left to the entry or the request.
  if (cc.TimeoutMilliseconds && *cc.TimeoutMilliseconds > 0) {
    req->WithOptions(mesh::WithTimeout(milliseconds(*cc.TimeoutMilliseconds)));
  } else {
    // The rest of the request's own time budget, taken once, here.
    const auto* start = ctx.Value<SystemTime>(kStartTimeKey);
    const auto* budget = ctx.Value<std::int64_t>(kTimeoutKey);
    // For example, a 30000 ms budget with 12400 ms elapsed leaves 17600 ms, set as both time-out
    // and maximum waiting time. With 31000 ms elapsed the remainder is negative and nothing is
    // set.
    if (start != nullptr && budget != nullptr) {
      const std::int64_t elapsed =
          std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now() - *start)
              .count();
      // Clamped where it becomes a duration: a huge "_TO3" would wrap.
      const std::int64_t remaining = contexts::ClampedBudget(*budget).count() - elapsed;
      if (remaining > 0) {
        req->WithOptions(mesh::WithMaxWaitingTime(milliseconds(remaining)),
                         mesh::WithTimeout(milliseconds(remaining)));
      }
    }
  }
  // Applied after the budget, so a configured positive waiting time replaces the one derived from
  // it, for example 5000 ms over 17600 ms.
  if (cc.MaxWaitingTimeMilliseconds && *cc.MaxWaitingTimeMilliseconds > 0) {
    req->WithOptions(mesh::WithMaxWaitingTime(milliseconds(*cc.MaxWaitingTimeMilliseconds)));
  }
  if (cc.RetryWaitingMilliseconds && *cc.RetryWaitingMilliseconds > 0) {
    req->WithOptions(
        mesh::WithRetryWaitingMilliseconds(milliseconds(*cc.RetryWaitingMilliseconds)));
  }
  return c;
}

SyncResult DefaultRemoteCallImpl::SyncCalls(const Context& ctx, const RequestPtr& req,
                                            codec::CodecValue response,
                                            const std::vector<CallOption>& call_options) {
  // Checked again here because SyncCalls and SemiSyncCalls can be called directly, without
  // Prepare.
  if (!req) return Failed(Errorf(code::kSystemInternalError, "the request is missing"));
  if (!client_) return Failed(NoClient());
  mesh::RequestOptions& ro = req->RequestOptions();
  Context c = ctx;
  // Passed through the context so the interceptor skips decoding the response for this call only.
  if (ro.SkipResponseAutoParse) {
    c = c.WithValue(std::string(interceptor::kSkipResponseAutoParseKeyMappingFlagKey), true);
  }
  // A call to an event ID that this process routes is marked local, unless the request disabled
  // the macro model.
  if (!ro.DisableMacroModel && is_local_ && is_local_(ro.EventID)) {
    log::Debugf(c, "target event id[%s] is local call", ro.EventID);
    ro.IsLocalCall = true;
  }
  // A response target must be absent or a reference the client can decode into; a value view such
  // as ValueOf is refused.
  if (!response.absent() && !response.is_reference()) {
    return Failed(
        Errorf(code::kSystemInternalError, "The parameter of `response` must be a pointer!"));
  }

  // Copied so that adding the executor option leaves the caller's option list unchanged.
  std::vector<CallOption> opts = call_options;
  opts.push_back(mesh::WithCallbackExecutor(executor_));
  // The breaker route follows the request's mark, which Prepare sets from the entry; a request
  // passed straight to SyncCalls uses whatever mark it carries.
  if (ro.IsEnabledCircuitBreaker) return ThroughBreaker(c, req, response, std::move(opts));

  SyncResult r = client_->SyncCall(c, req, response, opts);
  if (r.error) r.error = Normalise(*r.error);
  return r;
}

SyncResult DefaultRemoteCallImpl::ThroughBreaker(const Context& ctx, const RequestPtr& req,
                                                 const codec::CodecValue& response,
                                                 std::vector<CallOption> call_options) {
  const mesh::RequestOptions& ro = req->RequestOptions();
  std::optional<OutputPair> pair;  // left by the run for this call
  // The request's own budget, when it ends before the breaker's time-out.
  const std::optional<Context::TimePoint> budget = contexts::StoredBudgetEnd(ctx);
  // The run keeps the breaker's time-out as the deadline of its context, so
  // it runs on this thread and ends when the breaker gives up on it. The
  // client lowers the call's own time-out (and "_TO3") to that deadline but
  // keeps a smaller one, and still waits at most the call's MaxWaitingTime.
  breaker::BoundedRunFunc run = [&](breaker::TimePoint deadline) -> breaker::Outcome {
    // An earlier end of the request's own budget replaces the breaker's deadline; for example, 500
    // ms of budget left beats a 10000 ms breaker time-out.
    if (budget && *budget < deadline) deadline = *budget;
    SyncResult r = client_->SyncCall(ctx.WithDeadline(deadline), req, response, call_options);
    // Only a success records a pair. A failure hands its error to the breaker and leaves pair
    // empty.
    if (!r.error) {
      pair = OutputPair{r.meta, std::nullopt};
      return {};
    }
    // Only coded errors with one of the breaker time-out codes count as time-outs; any other error
    // counts as a plain failure.
    const bool timeout = r.error->coded() && IsBreakerTimeoutCode(r.error->code());
    return breaker::Outcome{r.error, timeout};
  };
  breaker::FallbackFunc fallback;
  // Without a fallback on the request, the breaker gets an empty function.
  if (ro.FallbackFunc) {
    fallback = [f = ro.FallbackFunc](const Error& e) { return f(e); };
  }

  // Breakers are named by the lower-cased service key, so keys that differ only in case share one
  // breaker and its counts.
  if (auto err = breakers_->DoBounded(ToLower(ro.ServiceKey), run, fallback)) {
    return Failed(Normalise(*err));
  }
  if (!pair) {
    // The fallback turned a failure into success: nothing came back.
    return SyncResult{std::make_shared<mesh::ResponseMeta>(std::nullopt, StringMap()),
                      std::nullopt};
  }
  if (pair->ResponseError) return Failed(Normalise(*pair->ResponseError));
  return SyncResult{pair->ResponseMeta, std::nullopt};
}

Result<void> DefaultRemoteCallImpl::ReplyTo(const Context& ctx, const ResponsePtr& resp) {
  contexts::HandlerContextsPtr hc = contexts::HandlerContextsFromContext(ctx);
  // Needs the reply-to address from the span of the incoming message's handler contexts. A context
  // without it, or a null response, is refused before the client is checked.
  if (!hc || !hc->SpanContexts || hc->SpanContexts->ReplyToAddress.empty() || !resp) {
    return Fail(Errorf(code::kSystemInternalError,
                       "Failed to reply semi-sync call, cannot get reply to address, "
                       "handlerContexts:[%++v], response:[%++v]",
                       hc.get(), resp.get()));
  }
  if (!client_) return Fail(NoClient());
  resp->WithOptions(mesh::WithReplyToAddress(hc->SpanContexts->ReplyToAddress));
  auto r = client_->ReplySemiSyncCall(ctx, resp);
  if (!r) return Fail(Normalise(r.error()));
  return {};
}

}  // namespace

// Starts from the entry's own fields, then lets each set custom field replace its counterpart; for
// example, an entry time-out of 1000 with a custom 2000 gives 2000.
CommunicateConfigs GetCommunicateConfigs(const config::Downstream& e) {
  CommunicateConfigs c{
      .TimeoutMilliseconds = e.TimeoutMilliseconds,
      .RetryWaitingMilliseconds = e.RetryWaitingMilliseconds,
      .MaxWaitingTimeMilliseconds = e.MaxWaitingTimeMilliseconds,
      .MaxRetryTimes = e.MaxRetryTimes,
      .DeleteTransactionPropagationInfo = e.DeleteTransactionPropagationInfo,
      .EnableLogging = e.EnableLogging,
      .ProtoType = e.ProtoType,
      .HttpAddress = e.HTTPAddress,
      .HttpMethod = e.HTTPMethod,
      .HttpContextType = e.HTTPContextType,
      .SpecifiedSU = e.SpecifiedSU,
  };
  const config::CustomConfigurations& o = e.CustomConfigurations;
  Take(c.TimeoutMilliseconds, o.TimeoutMilliseconds);
  Take(c.RetryWaitingMilliseconds, o.RetryWaitingMilliseconds);
  Take(c.MaxWaitingTimeMilliseconds, o.MaxWaitingTimeMilliseconds);
  Take(c.MaxRetryTimes, o.MaxRetryTimes);
  Take(c.DeleteTransactionPropagationInfo, o.DeleteTransactionPropagationInfo);
  Take(c.EnableLogging, o.EnableLogging);
  Take(c.ProtoType, o.ProtoType);
  Take(c.HttpAddress, o.HTTPAddress);
  Take(c.HttpMethod, o.HTTPMethod);
  Take(c.HttpContextType, o.HTTPContextType);
  Take(c.SpecifiedSU, o.SpecifiedSU);
  return c;
}

// Only one lower-casing is tried, so an entry stored with capitals is found only by an exact
// match.
const config::Downstream* GetDownstreamServiceConfig(const config::DownstreamMap* downstream,
                                                     std::string_view service_key) {
  if (downstream == nullptr) return nullptr;
  if (auto it = downstream->find(service_key); it != downstream->end()) return &it->second;
  if (auto it = downstream->find(ToLower(service_key)); it != downstream->end()) {
    return &it->second;
  }
  return nullptr;
}

// ThroughBreaker uses these codes to decide which client failures the breaker counts as time-outs
// rather than plain errors.
bool IsBreakerTimeoutCode(std::string_view c) {
  return c == code::kTimeout || c == code::kTimeout2 || c == code::kTimeout3;
}

CallIncPtr NewDefaultRemoteCall(client::mesh::ClientPtr client,
                                std::shared_ptr<trusk::callback::Executor> callback_executor,
                                IsLocalCallCheckFunc is_local_call_check,
                                config::DownstreamMapPtr downstream, breaker::Registry* breakers) {
  return std::make_shared<DefaultRemoteCallImpl>(std::move(client), std::move(callback_executor),
                                                 std::move(is_local_call_check),
                                                 std::move(downstream), breakers);
}

}  // namespace kit::handler::remote
