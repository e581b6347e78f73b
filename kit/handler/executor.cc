/*
 * Handles each incoming message for the callback link and keeps the settings that handling reads.
 * Init turns the start options into an immutable Settings snapshot, and Install publishes it; the
 * constructor installs a minimal one, so a snapshot always exists. Handle takes the current
 * snapshot, then runs these steps in order: the gate, BuildContexts, Route (with
 * ApplyEventConfiguration), Call, ErrorReply, PostInterceptors, GatePost and a final guard. A
 * State on the caller's stack carries one message through these steps. Errors and caught
 * exceptions become an error reply built from the message's template, so a failing handler still
 * yields a reply message.
 */
#include "kit/handler/executor.h"
#include "kit/handler/transaction_support.h"

#include <any>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kit/codec/codec.h"
#include "kit/common/error_reply.h"
#include "kit/common/json.h"
#include "kit/common/mode.h"
#include "kit/common/text.h"
#include "kit/common/util.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/handler/remote/default_remote_call.h"
#include "kit/handler/served.h"
#include "kit/interceptor/interceptor.h"
#include "kit/log/log.h"
#include "kit/masker/masker.h"

namespace kit::handler {

namespace {

namespace mesh = kit::client::mesh;
using trusk::callback::ExtConfigMap;

// Request properties read while the contexts are built.
constexpr std::string_view kTraceIdProp = "traceId";
// Each pair is read as primary and fallback: traceId before GlobalBizSeqNo, spanId before
// SrcBizSeqNo, parentSpanId before ParentBizSeqNo (see BuildContexts).
constexpr std::string_view kGlobalBizSeqNoProp = "GlobalBizSeqNo";
constexpr std::string_view kSpanIdProp = "spanId";
constexpr std::string_view kSrcBizSeqNoProp = "SrcBizSeqNo";
constexpr std::string_view kParentSpanIdProp = "parentSpanId";
constexpr std::string_view kParentBizSeqNoProp = "ParentBizSeqNo";
// ErrorReply sends a semi-sync reply to _REPLY_TO; _pthklist becomes the pass-through header list;
// Call sets _DISCARD_RESPONSE to "1" on the reply.
constexpr std::string_view kReplyToProp = "_REPLY_TO";
constexpr std::string_view kPassThroughProp = "_pthklist";
constexpr std::string_view kDiscardResponseProp = "_DISCARD_RESPONSE";

// A section the start hands over by pointer, as a const T* or a T*; null when
// absent.
template <class T>
const T* SectionFrom(const ExtConfigMap& ext, std::string_view key) {
  // std::any_cast matches only the exact stored type, so both pointer forms are tried. An absent
  // key gives null, and any other type throws, which CheckStartOptionTypes and Init turn into an
  // error.
  auto it = ext.find(key);
  if (it == ext.end()) return nullptr;
  if (const auto* p = std::any_cast<const T*>(&it->second)) return *p;
  if (const auto* q = std::any_cast<T*>(&it->second)) return *q;
  // Always throws, so control never reaches the end of the function without a return.
  ThrowWrongStartOptionType(key, it->second.type());
}

const config::Service* ServiceFrom(const ExtConfigMap& ext) {
  return SectionFrom<config::Service>(ext, ext::kService);
}

const config::Transaction* TransactionFrom(const ExtConfigMap& ext) {
  return SectionFrom<config::Transaction>(ext, ext::kTransaction);
}

// A function-local static is built once, on first use, with thread-safe initialisation, and every
// semi-sync reply shares it.
const codec::CodecPtr& TextCodec() {
  static const codec::CodecPtr codec = codec::BuildTextCodec();
  return codec;
}

}  // namespace

// Everything one message owns while it is handled.
struct EventCallback::State {
  // The snapshot current when Handle began. Later installs do not change it, and installed_ keeps
  // it alive.
  const Settings* settings = nullptr;
  bool legacy = false;
  // Legacy mode always logs; otherwise the executor-logging setting decides.
  bool logging = false;
  MessagePtr request;
  Context ctx;
  contexts::HandlerContextsPtr hc;
  std::string lang;
  SystemTime start;
  // The settings of this message (a per-event configuration or the route may
  // replace them). Points into the settings snapshot, the route or
  // merged_service; never null once Handle has started.
  const std::string* response_template = nullptr;
  // Points into the settings snapshot or into merged_key_mapping; never null
  // once Handle has started.
  const StringMap* key_mapping = nullptr;
  // Storage owned by the message, so that key_mapping may point at it for the whole call.
  StringMap merged_key_mapping;
  // A property name the error code is copied to in the error reply. When it is empty, nothing is
  // copied.
  std::string duplicate_code_to;
  // Either the snapshot's section or merged_service's section; null when no service section was
  // given.
  const config::Service* service = nullptr;
  std::shared_ptr<const config::Service> merged_service;  // owns a merged section
  config::DownstreamMapPtr downstream;
  CallIncPtr remote_call;
  // error_data and custom_error_fn are set only by a route that has its own template (see Route).
  std::optional<std::string> error_data;
  CustomErrorWrapperFn custom_error_fn;
  const router::Options* route = nullptr;
  // Counts the interceptors whose PreHandle passed or was skipped. PostInterceptors walks back
  // from this count, so a failing interceptor and the ones after it get no PostHandle.
  std::size_t passed_interceptors = 0;
  // The handler is owned here so that ErrorReply can copy its response headers even after Call has
  // failed.
  std::unique_ptr<Handler> handler;
  MessagePtr reply;
  std::optional<Error> error;
  // An unexpected fault not yet turned into an error, with the stack of the
  // handling thread where it was caught.
  std::optional<std::string> fault;
  std::string fault_stack;

  std::string ServiceID() const { return service != nullptr ? service->ServiceID : std::string(); }

  // Runs a step; an exception that leaves it becomes the pending fault.
  template <class F>
  void Guard(F&& step) {
    // Catches every exception, including ones not derived from std::exception. The stack is taken
    // inside the catch, on the thread that handled the message.
    try {
      step();
    } catch (...) {
      fault = FaultText(std::current_exception());
      fault_stack = kit::CurrentStackText();
    }
  }
};

EventCallback::EventCallback(trusk::callback::Options opts)
    : opts_(std::move(opts)), served_(std::make_shared<Served>()) {
  // Before Init the snapshot holds only the option map and the downstream map, with an empty
  // template. It still means Snapshot always has something to return.
  auto st = std::make_shared<Settings>();
  st->ext = std::make_shared<const ExtConfigMap>(opts_.ExtConfigs);
  // Init checks the option's type; until then a value of another type is
  // left unread.
  if (auto it = st->ext->find(ext::kDownstreamService); it != st->ext->end()) {
    // The pointer form of any_cast returns null on a type mismatch instead of throwing.
    if (const auto* v = std::any_cast<config::DownstreamMapPtr>(&it->second)) st->downstream = *v;
  }
  Install(std::move(st));
}

void EventCallback::Install(std::shared_ptr<const Settings> st) {
  // The mutex serialises installers, and the release store publishes a fully built Settings. The
  // shared_ptr kept in installed_ holds each replaced snapshot alive, so pointers that earlier
  // messages took from current_ stay valid.
  std::lock_guard lock(mu_);
  current_.store(st.get(), std::memory_order_release);
  installed_.push_back(std::move(st));
}

std::shared_ptr<EventCallback> NewCallbackExecutor(
    std::span<const trusk::callback::Option> options) {
  return std::make_shared<EventCallback>(trusk::callback::NewHandlerOptions(options));
}

trusk::callback::Options EventCallback::CallbackOptions() { return opts_; }

Result<void> EventCallback::Destroy() { return {}; }

// Returns a copy of the current snapshot's template. Tests poll it to see a change applied.
std::string EventCallback::ResponseTemplate() { return Snapshot()->response_template; }

// Init reads router_ to decide on transaction support, so the router must be set before Init.
void EventCallback::SetRouter(std::shared_ptr<HandlerRouter> router) {
  router_ = std::move(router);
}

std::string FaultText(const std::exception_ptr& ep) {
  // Rethrows the stored exception to recover what(); non-standard exceptions get fixed text.
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void ThrowWrongStartOptionType(std::string_view key, const std::type_info& held) {
  throw std::invalid_argument(
      Sprintf("start option %q holds a value of type %s", key, held.name()));
}

// Reads every typed option once and discards the values, so that a wrong type surfaces as an error
// before Init. kDefaultEnableValidation is absent from the list because only its presence is ever
// used.
Result<void> CheckStartOptionTypes(const ExtConfigMap& ext) {
  try {
    ExtValue<std::string>(ext, ext::kDefaultUserLang);
    ExtValue<std::string>(ext, ext::kCustomUserLangKey);
    TransactionFrom(ext);
    ServiceFrom(ext);
    ExtValue<std::string>(ext, ext::kCustomResponseTemplate);
    ExtValue<StringMap>(ext, ext::kResponseAutoParseKeyMapping);
    ExtValue<CallbackHandleWrapperPtr>(ext, ext::kCustomCallbackHandleWrapper);
    ExtValue<bool>(ext, ext::kEnableExecutorLogging);
    ExtValue<mesh::Option>(ext, ext::kCustomCallWrappers);
    ExtValue<mesh::Option>(ext, ext::kCustomCallInterceptors);
    ExtValue<config::DownstreamMapPtr>(ext, ext::kDownstreamService);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return {};
}

// ---- Init ----------------------------------------------------------------------------

Result<void> EventCallback::Init() {
  // Read once, so the whole of Init uses a single mode.
  const bool legacy = LegacyMode();
  auto st = std::make_shared<Settings>();
  // The default applies until the service section or a start option replaces it.
  st->response_template = std::string(interceptor::kDefaultResponseTemplate);
  const ExtConfigMap& ext = opts_.ExtConfigs;
  // The snapshot gets its own copy of the option map, and Handle later passes that copy to every
  // handler.
  st->ext = std::make_shared<const ExtConfigMap>(ext);

  std::vector<mesh::Option> client_options;
  try {
    if (const auto* v = ExtValue<std::string>(ext, ext::kDefaultUserLang)) default_user_lang_ = *v;
    if (const auto* v = ExtValue<std::string>(ext, ext::kCustomUserLangKey)) user_lang_key_ = *v;

    st->transaction = TransactionFrom(ext);
    if (const auto* v = ExtValue<config::DownstreamMapPtr>(ext, ext::kDownstreamService)) {
      st->downstream = *v;
    }

    // The modes differ when the section's templates are empty. With ResponseTemplate "" and no
    // custom template, non-legacy mode ends with an empty template while legacy mode keeps the
    // default. In both modes a non-empty custom template wins.
    if (const config::Service* svc = ServiceFrom(ext)) {
      st->service = svc;
      if (legacy) {
        if (!svc->CustomResponseTemplate.Value.empty()) {
          st->response_template = svc->CustomResponseTemplate.Value;
        } else if (!svc->ResponseTemplate.empty()) {
          st->response_template = svc->ResponseTemplate;
        }
      } else {
        st->response_template = svc->ResponseTemplate;
        if (!svc->CustomResponseTemplate.Value.empty()) {
          st->response_template = svc->CustomResponseTemplate.Value;
        }
      }
      st->response_auto_parse_key_mapping = svc->ResponseAutoParseKeyMapping.value_or(StringMap{});
      st->duplicate_error_code_to = svc->DuplicateErrorCodeTo;
    }

    // The start option wins over the section in both modes, and so does the key-mapping option
    // below.
    if (const auto* v = ExtValue<std::string>(ext, ext::kCustomResponseTemplate)) {
      st->response_template = *v;
    }
    if (const auto* v = ExtValue<StringMap>(ext, ext::kResponseAutoParseKeyMapping)) {
      st->response_auto_parse_key_mapping = *v;
    }
    if (const auto* v =
            ExtValue<CallbackHandleWrapperPtr>(ext, ext::kCustomCallbackHandleWrapper)) {
      callback_handle_wrapper_ = *v;
    }
    // Legacy mode ignores this option, because Handle always logs in legacy mode.
    if (!legacy) {
      if (const auto* v = ExtValue<bool>(ext, ext::kEnableExecutorLogging)) {
        st->enable_executor_logging = *v;
      }
    }
    // Only the presence of the option counts; its value is never read.
    default_enable_validation_ = ext.contains(ext::kDefaultEnableValidation);

    // The wrappers option is pushed before the interceptors option. Each falls back to the
    // defaults when it is absent.
    if (const auto* v = ExtValue<mesh::Option>(ext, ext::kCustomCallWrappers)) {
      client_options.push_back(*v);
    } else {
      client_options.push_back(mesh::DefaultWrapperCall(mesh::DefaultCallWrappers()));
    }
    if (const auto* v = ExtValue<mesh::Option>(ext, ext::kCustomCallInterceptors)) {
      client_options.push_back(*v);
    } else {
      client_options.push_back(
          mesh::DefaultCallInterceptors({interceptor::ClientReceiveInterceptor()}));
    }
  } catch (const std::exception& e) {
    // A wrong option type returns before the client is built and before Install, so the
    // constructor's snapshot stays current.
    return Fail(Error(e.what()));
  }
  client_ = mesh::NewMeshClient(client_options);
  // Installed whatever Init returns: in legacy mode the link serves on after
  // a failed Init, and its replies need these settings.
  Install(std::move(st));

  // Snapshot() now returns the settings installed just above.
  if (router_ && router_->IsExistsCompensableTransaction) {
    if (auto r = EnableTransactionSupport(*router_, Snapshot()->transaction); !r) return r;
  }

  // Each failing step ends Init, so the config watcher starts only when every step has succeeded.
  if (auto r = EnableHTTPRouterIfNecessary(); !r) return r;
  if (auto r = InitCircuitBreakerIfNecessary(); !r) return r;
  StartConfigWatcher();
  return {};
}

// ---- Handle ----------------------------------------------------------------------------

Result<MessagePtr> EventCallback::Handle(const Context& ctx, MessagePtr msg) {
  // State lives on this call's stack. Its pointers reach into the snapshot, the route or
  // merged_service, and all of these outlive the call.
  State s;
  s.settings = Snapshot();
  s.legacy = LegacyMode();
  s.logging = s.legacy || s.settings->enable_executor_logging;
  // A null message is replaced by an empty one, so later steps can dereference the request.
  s.request = msg ? std::move(msg) : NewMessage();
  s.ctx = ctx;
  s.start =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // The defaults come from the snapshot. ApplyEventConfiguration and Route may repoint them for
  // this message.
  s.response_template = &s.settings->response_template;
  s.key_mapping = &s.settings->response_auto_parse_key_mapping;
  s.duplicate_code_to = s.settings->duplicate_error_code_to;
  s.service = s.settings->service;

  const Message& req = *s.request;
  if (s.logging && log::IsEnable(log::kDebugLevel)) {
    const MessagePtr shown = masker::MaskSecretsInMessage(req);
    // A transaction callback's body carries saved headers and the try's
    // parameters, which the masker cannot see into: their sizes only.
    const auto callback_body = TransactionCallbackBodyForLog(router_.get(), req);
    log::Debugf(ctx, "server receive message, header:[%s] topic attributes:[%s] body:[%s]",
                shown->AppPropsToString(), MapToString(shown->TopicAttribute.get()),
                callback_body ? *callback_body : shown->Body);
  }

  // The downstream map handed to the contexts and to the per-message
  // remote-call object.
  s.downstream = s.settings->downstream;
  // The lambda captures a copy of the router's shared_ptr, so it stays valid if SetRouter later
  // replaces router_. It reports whether an event id has a local handler.
  s.remote_call = remote::NewDefaultRemoteCall(
      client_, weak_from_this().lock(),
      [router = router_](std::string_view event_id) {
        return router != nullptr && router->MatchHandler(event_id) != nullptr;
      },
      s.downstream, breakers_);

  // The language property's name comes from the user-language-key option, and an empty value falls
  // back to the default language.
  s.lang = req.GetAppPropertySilence(user_lang_key_);
  if (s.lang.empty()) s.lang = default_user_lang_;

  // From here on the gate's post-step and the final guard run on every way
  // out; once the contexts exist the error reply and the interceptors'
  // post-steps run too, the error reply first so the interceptors see it.
  bool armed = false;
  if (!s.fault) {
    // When Gate answers or fails the message, the contexts are never built and armed stays false.
    // Only GatePost and the final guard then run.
    s.Guard([&] {
      if (Gate(s)) return;
      BuildContexts(s);
      armed = true;
    });
  }
  if (armed) {
    // A fault from routing to the reply becomes the error reply below.
    try {
      // Call runs only after a route matched and every pre-interceptor passed; otherwise Route has
      // already set s.error.
      if (Route(s)) Call(s);
    } catch (...) {
      s.error = Errorf(code::kSystemInternalError,
                       "Service ID: %s - failed to execute handler, error=%++v, stack=%s",
                       s.ServiceID(), FaultText(std::current_exception()), kit::CurrentStackText());
    }
    // The error is logged only here. The error reply comes before PostInterceptors so that the
    // interceptors see it.
    s.Guard([&] { ErrorReply(s, true); });
    s.Guard([&] { PostInterceptors(s); });
  }
  // GatePost runs even after an early gate answer, and it receives whatever reply the gate set.
  s.Guard([&] { GatePost(s); });

  // G: the final guard.
  if (s.fault) {
    // A pending fault becomes an internal error. The ErrorReply below turns it, or an error from
    // GatePost or the gate, into the reply without logging it again.
    s.error =
        Errorf(code::kSystemInternalError, "panic, error=%++v, stack=%s", *s.fault, s.fault_stack);
    s.fault.reset();
  }
  if (s.error) ErrorReply(s, false);
  if (s.reply && s.logging && log::IsEnable(log::kDebugLevel)) {
    const MessagePtr shown = masker::MaskSecretsInMessage(*s.reply);
    log::Debugf(s.ctx, "server response message, header:[%s] topic attributes:[%s] body:[%s]",
                shown->AppPropsToString(), MapToString(shown->TopicAttribute.get()), shown->Body);
  }
  return s.reply;
}

bool EventCallback::Gate(State& s) {
  if (!callback_handle_wrapper_) return false;
  GateDecision d = callback_handle_wrapper_->PreHandle(s.ctx, s.request);
  // The gate's context is kept even when handling goes on.
  s.ctx = std::move(d.ctx);
  // The gate's reply (possibly null) and its error are taken as they are. With armed false, the
  // error becomes the reply in the final guard.
  if (d.skip || d.error) {
    s.reply = std::move(d.reply);
    s.error = std::move(d.error);
    return true;
  }
  return false;
}

namespace {

// The request's values taken from the service section of the configuration.
void FillServiceContexts(contexts::HandlerContexts& hc, const config::Service& svc,
                         const std::string& response_template, const StringMap& key_mapping,
                         const config::DownstreamMapPtr& downstream, bool legacy) {
  hc.ServiceID = svc.ServiceID;
  hc.NodeID = svc.NodeID;
  hc.InstanceID = svc.InstanceID;
  hc.Az = svc.Az;
  hc.Wks = svc.Wks;
  hc.Env = svc.Env;
  hc.Su = svc.Su;
  hc.Org = svc.Org;
  hc.CommonSu = svc.CommonSu;
  hc.ResponseTemplate = response_template;
  // Legacy mode leaves the mapping rule unset.
  if (!legacy)
    hc.MappingRuleOfSuAndEventID = svc.FinalMappingRuleOfSuAndEventID.value_or(StringMap{});
  hc.ResponseAutoParseKeyMapping = key_mapping;
  hc.DownstreamConfigs = downstream;
}

}  // namespace

void EventCallback::BuildContexts(State& s) {
  const Message& req = *s.request;
  auto hc = std::make_shared<contexts::HandlerContexts>();
  hc->Lang = s.lang;

  // The request's trace properties, read under one lock.
  std::string trace_id, span_id, parent_span_id, reply_to, pass_through;
  // ReadAppProps hands over the property map under the message's lock. Null means the request has
  // no properties, and every value then stays empty.
  req.ReadAppProps([&](const StringMap* props) {
    if (props == nullptr) return;
    // The first key wins whenever it is present, even with an empty value. For example, with
    // traceId absent and GlobalBizSeqNo "g1", trace_id becomes "g1".
    auto either = [props](std::string_view first, std::string_view second, std::string& out) {
      auto it = props->find(first);
      if (it == props->end()) it = props->find(second);
      if (it != props->end()) out = it->second;
    };
    either(kTraceIdProp, kGlobalBizSeqNoProp, trace_id);
    either(kSpanIdProp, kSrcBizSeqNoProp, span_id);
    either(kParentSpanIdProp, kParentBizSeqNoProp, parent_span_id);
    if (auto it = props->find(kReplyToProp); it != props->end()) reply_to = it->second;
    if (auto it = props->find(kPassThroughProp); it != props->end()) pass_through = it->second;
  });
  // The budget is computed from the request and goes both into the context value and into
  // SpanContexts.
  const std::int64_t budget = contexts::TimeBudgetMilliseconds(req);

  // Ids are generated only with a service section; without one, a missing trace or span id stays
  // empty.
  if (const config::Service* svc = s.service) {
    if (trace_id.empty()) {
      trace_id = GenerateSerialNo(svc->Org, svc->Wks, svc->Env, svc->Su, svc->InstanceID, "0");
    }
    if (span_id.empty()) {
      span_id = GenerateSerialNo(svc->Org, svc->Wks, svc->Env, svc->Su, svc->InstanceID, "1");
    }
  }
  // A request without a parent span gets its own span id as parent.
  if (parent_span_id.empty()) parent_span_id = span_id;

  // The request's values go into one layer of the call context.
  Context::ValueList values;
  // The highest count: the handler contexts, start, timeout, trace, span, parent span, parent id,
  // topic and service id make 9.
  values.reserve(9);
  values.push_back(contexts::HandlerContextsValue(hc));
  if (!s.legacy) {
    values.emplace_back(std::string(ctxkey::kStartTime), s.start);
    // Legacy mode leaves out the start time, timeout, topic and service id values.
    values.emplace_back(std::string(ctxkey::kTimeout), budget);
  }
  values.emplace_back(std::string(ctxkey::kTraceID), trace_id);
  values.emplace_back(std::string(ctxkey::kSpanID), span_id);
  values.emplace_back(std::string(ctxkey::kParentSpanID), parent_span_id);
  values.emplace_back(std::string(ctxkey::kParentID), parent_span_id);
  if (!s.legacy) values.emplace_back(std::string(ctxkey::kTopicID), req.GetMsgTopicId());

  // The ids are moved only after the context values above have copied them, so both places hold
  // the same strings.
  hc->SpanContexts = contexts::SpanContexts{
      .TraceID = std::move(trace_id),
      .SpanID = std::move(span_id),
      .ParentSpanID = std::move(parent_span_id),
      .ReplyToAddress = std::move(reply_to),
      .TimeoutMilliseconds = budget,
      .PassThroughHeaderKeyList = std::move(pass_through),
  };
  if (const config::Service* svc = s.service) {
    if (!s.legacy) values.emplace_back(std::string(ctxkey::kServiceID), svc->ServiceID);
    FillServiceContexts(*hc, *svc, *s.response_template, *s.key_mapping, s.downstream, s.legacy);
  }
  // All the values are added as one layer on top of the caller's context.
  s.ctx = s.ctx.WithValues(std::move(values));
  s.hc = std::move(hc);
}

bool EventCallback::Route(State& s) {
  const Message& req = *s.request;
  const router::Options* route = nullptr;
  // A request with a URL is routed by its URL path. Any other request is routed by event id, after
  // its topic type is checked.
  if (!req.RequestURL.empty()) {
    if (router_) route = router_->MatchHandlerWithURLPath(req.RequestURL);
    if (route == nullptr) {
      s.error = Errorf(code::kNoUrlHandler, "Service ID: %s - Cannot found handler with URL: %s",
                       s.ServiceID(), req.RequestURL);
      return false;
    }
  } else {
    if (!IsValidTopicType(req.GetMsgTopicType())) {
      // The request's text goes into the logged error: its secrets hidden.
      s.error = Errorf(code::kInvalidEventType, "Service ID: %s - Invalid event type: %++v",
                       s.ServiceID(), masker::MaskSecretsInMessage(req)->String());
      return false;
    }
    const std::string event_id = req.GetMsgTopicId();
    if (router_) route = router_->MatchHandler(event_id);
    if (route == nullptr) {
      s.error =
          Errorf(code::kNoEventHandler, "Service ID: %s - Cannot found handler with event id: %s",
                 s.ServiceID(), event_id);
      return false;
    }
  }
  s.route = route;

  // Per-event configuration applies only outside legacy mode and may end routing with an error.
  if (!s.legacy && !ApplyEventConfiguration(s)) return false;

  const router::HandlerOptions& h = route->HandlerOptions;
  // A route with its own template overrides both the snapshot template and a per-event template,
  // because it is applied last. Only such a route sets the error data and the custom error
  // function.
  if (!h.ResponseTemplate.empty()) {
    s.response_template = &h.ResponseTemplate;
    s.hc->ResponseTemplate = h.ResponseTemplate;
    s.error_data = h.ResponseDataWhenErrorForResponseTemplate;
    s.custom_error_fn = h.CustomErrorWrapperFn;
  }

  // A skipped interceptor is still counted, so PostInterceptors considers it too (and skips it
  // again there).
  for (const auto& ic : h.Interceptors) {
    if (s.service != nullptr && s.service->IsMarkedAsSkippedHandleInterceptor(ic->String())) {
      if (log::IsEnable(log::kDebugLevel)) {
        log::Debugf(s.ctx, "Skipping the `PreHandle` of handle interceptor:%s", ic->String());
      }
    } else if (auto r = ic->PreHandle(s.ctx, req); !r) {
      s.error = std::move(r).error();
      return false;
    }
    ++s.passed_interceptors;
  }
  return true;
}

bool EventCallback::ApplyEventConfiguration(State& s) {
  const config::Service* base = s.settings->service;
  const std::string event_id = s.request->GetMsgTopicId();
  // The id is lowercased before lookup, so event "TRN01" finds only the entry "trn01".
  if (event_id.empty() || base == nullptr || !base->CustomServiceConfiguration) return true;
  auto it = base->CustomServiceConfiguration->find(ToLower(event_id));
  if (it == base->CustomServiceConfiguration->end()) return true;

  if (log::IsEnable(log::kDebugLevel)) {
    log::Debugf(s.ctx, "Merge handler configuration with custom[eventID: %s] configuration: %++v",
                event_id, it->second);
  }
  // Merges by encoding the event's entry as JSON and decoding it onto a copy of the base section,
  // so the base section itself never changes.
  auto merged = std::make_shared<config::Service>(*base);
  auto text = json::Marshal(it->second);
  if (!text) {
    s.error = Errorf(code::kSystemInternalError, "Failed to marshal custom configuration, error=%s",
                     text.error().Text());
    return false;
  }
  if (auto r = json::Unmarshal(*text, *merged); !r) {
    s.error = Errorf(code::kSystemInternalError,
                     "Failed to unmarshal custom configuration, error=%s", r.error().Text());
    return false;
  }

  const ExtConfigMap& ext = *s.settings->ext;
  // The start options for template and key mapping win over per-event settings, the same
  // precedence Init uses.
  if (!ext.contains(ext::kCustomResponseTemplate)) {
    s.response_template = &merged->ResponseTemplate;
    if (!merged->CustomResponseTemplate.Value.empty()) {
      s.response_template = &merged->CustomResponseTemplate.Value;
    }
  }
  // The duplicate-code property always comes from the merged section.
  s.duplicate_code_to = merged->DuplicateErrorCodeTo;
  if (!ext.contains(ext::kResponseAutoParseKeyMapping)) {
    s.merged_key_mapping = merged->ResponseAutoParseKeyMapping.value_or(StringMap{});
    s.key_mapping = &s.merged_key_mapping;
  }
  // The merged service id is set in the context, and the handler contexts are refilled from the
  // merged section.
  s.ctx = s.ctx.WithValue(std::string(ctxkey::kServiceID), merged->ServiceID);
  FillServiceContexts(*s.hc, *merged, *s.response_template, *s.key_mapping, s.downstream, s.legacy);
  // s.service points into the merged section, which merged_service keeps alive.
  s.service = merged.get();
  s.merged_service = std::move(merged);
  return true;
}

void EventCallback::Call(State& s) {
  const Message& req = *s.request;
  const router::HandlerOptions& h = s.route->HandlerOptions;
  const MethodInfo* method = h.HandlerMethod;
  if (method == nullptr || h.HandlerReflectType == nullptr) {
    s.error =
        Errorf(code::kSystemInternalError, "Service ID: %s - route without handler method: %s",
               s.ServiceID(), h.HandlerMethodName);
    return;
  }
  // The route's own codec decodes the request and encodes the reply; without one, the default
  // codec is used.
  const codec::CodecPtr& codec = h.Codec ? h.Codec : router::DefaultCodec();

  AnyValue param;
  if (method->HasParam()) {
    param = method->NewParam();
    if (auto d = method->Decode(*codec->Decoder(), req.Body, param); !d) {
      s.error = New(code::kDecodeRequest, d.error());
      return;
    }
  }

  // The route's factory is preferred over creating the handler through its reflected type.
  s.handler = h.NewHandler ? h.NewHandler() : h.HandlerReflectType->New();
  Handler& handler = *s.handler;
  handler.SetRemoteCall(s.remote_call);
  handler.SetLang(s.hc->Lang);
  handler.SetContext(s.ctx);
  handler.SetBody(req.Body);
  handler.SetExtConfigs(*s.settings->ext);
  handler.SetDefaultEnableValidation(default_enable_validation_);
  if (h.CustomValidationOptions) {
    handler.SetCombineErrors(h.CustomValidationOptions->CombineErrors);
    handler.SetCustomValidationRegisterFunctions(
        h.CustomValidationOptions->CustomValidationRegisterFunctions);
    handler.SetCustomValidationRuleSet(h.CustomValidationOptions->RuleSetID);
  }
  handler.SetTopicAttributes(req.TopicAttribute);
  // The request is not changed while its handler runs: the handler reads its
  // properties in place and copies them only to change or hand them out.
  handler.ShareRequestHeader(req.GetAppProps());

  // Validation runs before PreHandle, and both run only for methods that take a parameter.
  if (h.EnableValidation && method->HasParam()) {
    if (auto r = method->Validate(handler, param); !r) {
      s.error = std::move(r).error();
      return;
    }
  }
  if (h.InvokePreHandle && method->HasParam()) {
    if (auto r = handler.PreHandle(param); !r) {
      s.error = std::move(r).error();
      return;
    }
  }

  CallResult result;
  // Compensable routes run through the transaction proxy instead of a direct invoke.
  if (s.route->Compensable) {
    auto r = RunCompensable(s.ctx, s.settings->transaction, handler, *h.HandlerReflectType,
                            *s.route->Compensable, param);
    if (!r) {
      s.error = Errorf(code::kTransactionProxy, "Service ID: %s - new transaction proxy error: %v",
                       s.ServiceID(), r.error());
      return;
    }
    result = std::move(*r);
  } else {
    result = method->Invoke(handler, param);
  }

  // n counts the method's results: 1 means an error only, 2 or more mean a response plus an error.
  // For example, a method taking a parameter and returning (response, error) has n = 2 and goes
  // through PostHandleV1.
  const std::size_t n = method->OutParams().size();
  if (!s.legacy) {
    if (method->HasParam()) {
      if (n == 1 && h.InvokePostHandleV3) {
        result.error = handler.PostHandleV3(param, std::move(result.error));
      } else if (n >= 2 && h.InvokePostHandleV1) {
        result = handler.PostHandleV1(param, std::move(result.response), std::move(result.error));
      }
    } else {
      if (n == 1 && h.InvokePostHandleV4) {
        result.error = handler.PostHandleV4(std::move(result.error));
      } else if (n >= 2 && h.InvokePostHandleV2) {
        result = handler.PostHandleV2(std::move(result.response), std::move(result.error));
      }
    }
  }

  if (result.error) {
    s.error = std::move(result.error);
    return;
  }
  std::string body;
  // With n == 1 there is no response to encode, and the body stays empty.
  if (n >= 2) {
    auto encoded = method->Encode(*codec->Encoder(), result.response);
    if (!encoded) {
      s.error = New(code::kEncodeResponse, encoded.error());
      return;
    }
    body = std::move(*encoded);
  }
  auto reply = NewMessage();
  reply->ID = req.ID;
  reply->SessionName = req.SessionName;
  reply->Body = std::move(body);
  // The discard header is added before the handler's headers are copied onto the reply.
  if (handler.IsDiscardResponse()) handler.AddResponseHeader(kDiscardResponseProp, "1");
  reply->SetAppProps(handler.GetResponseHeader());
  s.reply = std::move(reply);
}

// ---- Way-out steps -------------------------------------------------------------------

void EventCallback::ErrorReply(State& s, bool log_error) {
  if (!s.error) return;
  if (log_error) {
    log::Errorf(s.ctx, "Service ID: %s - failed to execute handler, error=%s", s.ServiceID(),
                ErrorToString(&*s.error));
  }
  // The reply is built from the message's current template, the custom error function and the
  // error data, in the user's language.
  MessagePtr reply =
      WrapperErrorResponse(*s.error, s.lang, *s.response_template, s.custom_error_fn, s.error_data);
  // Copies the error-code property's value to the extra property name set in the configuration.
  if (!s.duplicate_code_to.empty()) {
    reply->SetAppProperty(s.duplicate_code_to, reply->GetAppPropertySilence(ErrorCodeKey()));
  }
  // Response headers the handler set before failing are carried into the error reply.
  if (s.handler) {
    s.handler->RangeResponseHeader(
        [&](const std::string& k, const std::string& v) { reply->SetAppProperty(k, v); });
  }
  if (s.hc) s.hc->Inject(true, *reply);
  // A request with a reply-to address also gets the error reply's properties sent there as a
  // semi-sync reply. A failure there is only logged, and the reply is still returned.
  if (auto [reply_to, present] = s.request->GetAppProperty(kReplyToProp); present) {
    StringMapPtr props = reply->CloneAppProps();
    auto sent = ReplySemiSyncCall(s.ctx, reply_to, props ? *props : StringMap{});
    if (!sent) log::Errorf(s.ctx, "replySemiSyncCall fail, err:%s", sent.error().Text());
  }
  s.reply = std::move(reply);
  // The error is cleared so the final guard builds no second reply. A later error from
  // PostInterceptors or GatePost still gets one.
  s.error.reset();
}

void EventCallback::PostInterceptors(State& s) {
  // A null reply is replaced first, so each PostHandle receives a message.
  if (!s.reply) s.reply = NewMessage();
  if (s.route == nullptr) return;
  const auto& interceptors = s.route->HandlerOptions.Interceptors;
  // Walks back from the last passed interceptor to the first: with 3 passed, i takes 2, 1, 0. The
  // i-- > 0 form stops at zero without wrapping the unsigned index.
  for (std::size_t i = s.passed_interceptors; i-- > 0;) {
    const auto& ic = interceptors[i];
    if (s.service != nullptr && s.service->IsMarkedAsSkippedHandleInterceptor(ic->String())) {
      if (log::IsEnable(log::kDebugLevel)) {
        log::Debugf(s.ctx, "Skipping the `PostHandle` of handle interceptor:%s", ic->String());
      }
      continue;
    }
    if (auto r = ic->PostHandle(s.ctx, *s.request, s.reply); !r) {
      log::Errorf(s.ctx, "post handle of interceptor execute failed, error=%s",
                  ErrorToString(&r.error()));
      // The first failing PostHandle is logged only; the interceptors before it get no PostHandle,
      // and the reply is unchanged.
      return;
    }
  }
}

void EventCallback::GatePost(State& s) {
  if (!callback_handle_wrapper_) return;
  // On success the wrapper's reply replaces the current one. Its error goes to the final guard,
  // which turns it into the error reply.
  auto r = callback_handle_wrapper_->PostHandle(s.ctx, s.reply);
  if (!r) {
    s.error = std::move(r).error();
  } else {
    s.reply = std::move(*r);
  }
}

Result<void> EventCallback::ReplySemiSyncCall(const Context& ctx, const std::string& reply_to,
                                              const StringMap& header) {
  // client_ is set only by Init, so before Init this returns an error.
  if (!client_) return Fail(Error("the remote-call client is not initialised"));
  // The response has no body, carries the given properties as its header and uses the shared text
  // codec.
  auto resp =
      mesh::NewMeshResponse(codec::Absent(), mesh::WithResponseCodec(TextCodec()),
                            mesh::WithResponseHeader(header), mesh::WithReplyToAddress(reply_to));
  return client_->ReplySemiSyncCall(ctx, resp);
}

}  // namespace kit::handler
