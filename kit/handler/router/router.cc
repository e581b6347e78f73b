/*
 * Builds and queries a service's route table. Register takes the exclusive lock and creates a
 * route record that lives as long as the router. It applies the package defaults, then the
 * router's defaults, then the caller's options, and has Complete check the handler class and
 * method and fill in the record. It then files the record by exact event ID or by pattern text;
 * Complete files URL routes. MatchHandler tries the exact map first and then scans the pattern
 * routes under the shared lock. It remembers each thread's last answer, keyed by router id and by
 * a generation count that every Register call bumps.
 */
#include "kit/handler/router/router.h"

#include <re2/re2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "kit/interceptor/interceptor.h"
#include "kit/log/log.h"

namespace kit::handler {

namespace router {

namespace {

// Expression routes are matched against the caller's event ID, so they run
// on RE2: linear in the input, no recursion, whatever the event ID holds.
// Each pattern is compiled once; the patterns are those of the registered
// routes, so the table stays as small as the route table. An invalid
// pattern matches nothing.
const RE2* CompiledPattern(std::string_view pattern) {
  static std::shared_mutex mu;
  // Created on first call and never destroyed; std::less<> lets find take the string_view without
  // building a std::string.
  static auto* compiled = new std::map<std::string, std::unique_ptr<RE2>, std::less<>>();
  {
    std::shared_lock lock(mu);
    if (auto it = compiled->find(pattern); it != compiled->end()) return it->second.get();
  }
  // Compiling happens outside the lock, so two threads may compile the same pattern at once.
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  // A pattern that fails to compile is stored as a null entry, so later calls return null without
  // compiling it again.
  if (!re->ok()) re.reset();
  std::unique_lock lock(mu);
  // If another thread stored the pattern first, try_emplace keeps that entry and drops this one;
  // the caller always gets whatever is stored.
  auto [it, added] = compiled->try_emplace(std::string(pattern), std::move(re));
  return it->second.get();
}

}  // namespace

// Supplies the label used in the registration log line and in refusal texts.
std::string_view RegisterTypeName(int type) {
  switch (type) {
    case EventID:
      return "Event ID";
    case EventPrefix:
      return "Prefix of Event ID";
    case EventSuffix:
      return "Suffix of Event ID";
    case EventExpression:
      return "Matcher expression of Event ID";
    default:
      return {};
  }
}

// The pattern is the map key the route was filed under. For example, prefix "QUEUE_" and suffix
// "_CREATE" both match "QUEUE_CREATE". EventID and unknown types fall through to equality.
bool HandlerOptions::IsMatchedEventID(std::string_view event_id, std::string_view pattern) const {
  switch (RegisterType) {
    case EventPrefix:
      return event_id.starts_with(pattern);
    case EventSuffix:
      return event_id.ends_with(pattern);
    case EventExpression: {
      const RE2* re = CompiledPattern(pattern);
      // PartialMatch succeeds if the pattern occurs anywhere, so "QUE" matches "QUEUE_CREATE"
      // unless it is anchored with ^ and $.
      return re != nullptr &&
             RE2::PartialMatch(re2::StringPiece(event_id.data(), event_id.size()), *re);
    }
    default:
      return event_id == pattern;
  }
}

// Each option factory returns a closure that writes its captured value into the route when
// Register applies it; when two options set the same field, the later one wins.
Option NewHandlerWith(HandlerFactory factory) {
  return [factory = std::move(factory)](Options& o) { o.HandlerOptions.NewHandler = factory; };
}

Option Method(std::string name) {
  return [name = std::move(name)](Options& o) { o.HandlerOptions.HandlerMethodName = name; };
}

Option WithCodec(codec::CodecPtr codec) {
  return [codec = std::move(codec)](Options& o) { o.HandlerOptions.Codec = codec; };
}

Option WithInterceptors(InterceptorList interceptors) {
  return [interceptors = std::move(interceptors)](Options& o) {
    o.HandlerOptions.Interceptors = interceptors;
  };
}

// Complete files the route into URLPathHandlers under this path.
Option HandlePost(std::string path) {
  return [path = std::move(path)](Options& o) {
    o.HandlerOptions.URLPath = path;
    o.HandlerOptions.HTTPMethod = HTTPMethodPost;
  };
}

Option EnableValidation(bool combine_errors, std::vector<CustomValidationOption> options) {
  return [combine_errors, options = std::move(options)](Options& o) {
    auto& h = o.HandlerOptions;
    h.EnableValidation = true;
    // If an earlier option, such as the router's default validation, already made a set for this
    // route, its functions are kept and these are appended after them. The combine flag is
    // overwritten.
    if (!h.CustomValidationOptions) {
      h.CustomValidationOptions = std::make_shared<CustomValidationOptions>();
    }
    h.CustomValidationOptions->CombineErrors = combine_errors;
    for (const auto& opt : options) {
      if (opt) opt(*h.CustomValidationOptions);
    }
    static std::atomic<std::uint64_t> last_rule_set{0};
    // Each application draws a new ID starting at 1, so a set built here never has ID 0.
    h.CustomValidationOptions->RuleSetID = ++last_rule_set;
  };
}

CustomValidationOption AddRegisterValidationFunc(std::string tag, ValidationFunc func,
                                                 bool call_validation_even_if_null) {
  return [tag = std::move(tag), func = std::move(func),
          call_validation_even_if_null](CustomValidationOptions& o) {
    // Entries are only appended; two functions with the same tag are both kept.
    o.CustomValidationRegisterFunctions.push_back(
        CustomValidationRegisterFunc{tag, func, call_validation_even_if_null});
  };
}

// The log section of the process's service configuration, as it stands.
std::shared_ptr<const config::Log> ProcessLogSettings() {
  std::shared_ptr<const config::ServiceConfigs> configs = config::GetServiceConfigs();
  if (!configs) return nullptr;
  // The aliasing constructor makes the Log pointer share ownership of the whole configs object,
  // keeping it alive while the caller holds it.
  return std::shared_ptr<const config::Log>(configs, &configs->Log);
}

const InterceptorList& DefaultInterceptors() {
  // Built once on first use and shared by reference. The logging interceptor is handed the
  // function ProcessLogSettings itself, not a settings snapshot.
  static const InterceptorList kList = {
      interceptor::LoggingServerInterceptor(ProcessLogSettings),
      interceptor::ServerResponseInterceptor(),
      interceptor::ApmServerInterceptor(),
      interceptor::TransactionInterceptor(),
  };
  return kList;
}

const codec::CodecPtr& DefaultCodec() {
  static const codec::CodecPtr kCodec = codec::BuildSharedAutoCodecWithJSONCodec();
  return kCodec;
}

}  // namespace router

namespace {

// The texts of the "instance must be a pointer" refusal, by register type.
std::string_view InstanceRefusalFormat(int type) {
  switch (type) {
    case router::EventPrefix:
      return "Router prefixOfEventID[%s] failed, instance must be a pointer";
    case router::EventSuffix:
      return "Router RouterSuffix[%s] failed, instance must be a pointer";
    case router::EventExpression:
      return "Router matcherExpressionOfEventID[%s] failed, instance must be a pointer";
    default:
      return "Router eventID[%s] failed, instance must be a pointer";
  }
}

[[noreturn]] void Refuse(Error e) { throw RegistrationError(std::move(e)); }

std::vector<std::string> InterceptorNames(const router::InterceptorList& list) {
  std::vector<std::string> names;
  names.reserve(list.size());
  // A null entry is printed as "<nil>" instead of being dereferenced.
  for (const auto& i : list) names.push_back(i ? i->String() : std::string("<nil>"));
  return names;
}

}  // namespace

namespace {

// Starts at 1, so a thread's untouched MatchMemory, with router_id 0, never matches a real router.
std::atomic<std::uint64_t> g_next_router_id{1};

// A thread's last match.
struct MatchMemory {
  std::uint64_t router_id = 0;
  std::uint64_t generation = 0;
  std::string event_id;
  const HandlerRouter::Options* route = nullptr;
};
// One record per thread, shared by all routers. A thread that alternates between two routers
// overwrites the record each time and never reuses it.
thread_local MatchMemory t_last_match;

}  // namespace

HandlerRouter::HandlerRouter() : id_(g_next_router_id.fetch_add(1, std::memory_order_relaxed)) {}

const HandlerRouter::Options& HandlerRouter::Register(int register_type,
                                                      std::string_view expression,
                                                      const MethodTable& table,
                                                      std::unique_ptr<Handler> instance,
                                                      std::vector<Option> options) {
  // Held for the whole registration, including Complete's logging and its compensable
  // registration.
  std::unique_lock lock(mu_);
  // Every way out, refusals included, may have changed the maps: the
  // threads' remembered matches lapse.
  struct Bump {
    std::atomic<std::uint64_t>& generation;
    // Bump is declared after the lock, so it is destroyed first: the generation changes while the
    // exclusive lock is still held, on return and on throw.
    ~Bump() { generation.fetch_add(1, std::memory_order_release); }
  } bump{generation_};
  // A null instance is refused before any record is stored.
  if (!instance) {
    Refuse(Errorf(code::kSystemInternalError, InstanceRefusalFormat(register_type), expression));
  }

  // Kept for the life of the router, also when the registration fails
  // after the route became reachable (a URL route is stored before the
  // duplicate check).
  routes_.push_back(std::make_unique<Options>());
  Options* route = routes_.back().get();
  // Order matters: package defaults, then the router's default interceptors (which replace the
  // whole list) and default validation, then the caller's options, so the caller's options win.
  route->HandlerOptions.Interceptors = router::DefaultInterceptors();
  route->HandlerOptions.Codec = router::DefaultCodec();
  if (DefaultInterceptorsOption) DefaultInterceptorsOption(*route);
  if (DefaultEnableValidationOption) DefaultEnableValidationOption(*route);
  for (const auto& opt : options) {
    if (opt) opt(*route);
  }
  // The flag is set before Complete's checks, so it stays true even if this registration is
  // refused.
  if (route->Compensable) IsExistsCompensableTransaction = true;
  // Set after the options run, so no option can change the pattern or the register type.
  route->EventExpression = std::string(expression);
  route->HandlerOptions.RegisterType = register_type;

  Complete(*route, *instance, table);

  if (register_type == router::EventID) {
    // Exact IDs must be unique. Pattern routes with the same text are not checked: operator[]
    // replaces the earlier route, which stays in routes_.
    if (DefiniteEventHandlers.contains(route->EventExpression)) {
      Refuse(Errorf(code::kSystemInternalError, "Duplicate event ID:%s", route->EventExpression));
    }
    DefiniteEventHandlers[route->EventExpression] = route;
  } else {
    ExpressionEventHandlers[route->EventExpression] = route;
  }
  // The record sits behind a unique_ptr, so the returned reference survives later growth of
  // routes_.
  return *route;
}

void HandlerRouter::Complete(Options& route, Handler& instance, const MethodTable& table) {
  auto& h = route.HandlerOptions;
  const std::string_view type_name = router::RegisterTypeName(h.RegisterType);

  // The instance's own name wins; otherwise the table's class name is used.
  std::optional<std::string> name = instance.HandlerName();
  h.HandlerName = name ? std::move(*name) : table.ClassName();
  h.HandlerReflectType = &table;

  if (route.EventExpression.empty()) {
    Refuse(Errorf(code::kSystemInternalError, "%s is empty,please check, handler[%v] - Method[%s]",
                  type_name, h.HandlerName, h.HandlerMethodName));
  }
  // Without a factory, the table must be able to make each request's object itself.
  if (!h.NewHandler && !table.HasDefaultObject()) {
    Refuse(Errorf(code::kSystemInternalError,
                  "handler[%v] has no default object, register it with a handler factory",
                  h.HandlerName));
  }

  // Logged before the method lookup, so a route refused for an unknown method still appears in the
  // log.
  log::Infosf(
      "Event handler register: %s[%s] - Handler[%v] - Method[%s] - Interceptors:%++v - Enabled "
      "validation:[%v - (combine errors:%v)]",
      type_name, route.EventExpression, h.HandlerName, h.HandlerMethodName,
      InterceptorNames(h.Interceptors), h.EnableValidation,
      h.CustomValidationOptions ? h.CustomValidationOptions->CombineErrors : false);

  // An empty method name is refused the same way as an unknown one.
  const MethodInfo* method =
      h.HandlerMethodName.empty() ? nullptr : table.Find(h.HandlerMethodName);
  if (method == nullptr) {
    Refuse(PlainErrorf("failed to register: %s[%s] - handler[%v], cannot found method name:[%s]",
                       type_name, route.EventExpression, h.HandlerName, h.HandlerMethodName));
  }

  // Every handler class derives from Handler, which has all five hooks.
  h.InvokePreHandle = true;
  h.InvokePostHandleV1 = true;
  h.InvokePostHandleV2 = true;
  h.InvokePostHandleV3 = true;
  h.InvokePostHandleV4 = true;

  // A method with two or more in-parameters is refused.
  if (method->InParamCount() > 1) {
    Refuse(PlainErrorf(
        "failed to register: %s[%s] - handler[%v] - method[%s], number of in parameters is %d, "
        "cannot be great than 1. ",
        type_name, route.EventExpression, h.HandlerName, h.HandlerMethodName,
        static_cast<int>(method->InParamCount())));
  }

  h.HandlerMethodInParams = method->InParams();
  h.HandlerMethodOutParams = method->OutParams();
  h.HandlerMethod = method;

  if (route.Compensable) {
    log::Infosf("Register compensable service to transaction manager, %++v", *route.Compensable);
    if (auto r = compensable::CompensableService(table, *route.Compensable); !r) {
      Refuse(PlainErrorf("failed to register compensable to transaction manager, error=%++v",
                         r.error()));
    }
  }

  // Filed before Register's duplicate check; a later route with the same path replaces this one.
  if (!h.URLPath.empty()) URLPathHandlers[h.URLPath] = &route;
}

const HandlerRouter::Options* HandlerRouter::MatchHandler(std::string_view event_id) {
  // The acquire load pairs with Bump's release increment.
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  MatchMemory& last = t_last_match;
  // A remembered null, meaning no route, is also answered from memory.
  if (last.router_id == id_ && last.generation == generation && last.event_id == event_id) {
    return last.route;
  }
  const Options* found = nullptr;
  {
    std::shared_lock lock(mu_);
    if (auto it = DefiniteEventHandlers.find(event_id); it != DefiniteEventHandlers.end()) {
      found = it->second;
    } else {
      // unordered_map order is unspecified, so when several patterns match, which one wins is not
      // defined.
      for (const auto& [pattern, route] : ExpressionEventHandlers) {
        if (route->HandlerOptions.IsMatchedEventID(event_id, pattern)) {
          found = route;
          break;
        }
      }
    }
  }
  // This stores the generation read before the lock. If a registration landed in between, the
  // stored value is already stale and the next call looks again.
  last.router_id = id_;
  last.generation = generation;
  last.event_id.assign(event_id);
  last.route = found;
  return found;
}

const HandlerRouter::Options* HandlerRouter::MatchHandlerWithURLPath(std::string_view url_path) {
  // An exact path lookup, not remembered per thread; the route's HTTPMethod is not checked here.
  std::shared_lock lock(mu_);
  auto it = URLPathHandlers.find(url_path);
  return it == URLPathHandlers.end() ? nullptr : it->second;
}

void HandlerRouter::DefaultEnableValidation(
    bool combine_errors, const std::vector<CustomValidationRegisterFunc>& functions) {
  // Rebuilds closures from the tag, function and null-flag triples. The resulting option makes a
  // fresh set, with its own RuleSetID, for each route registered later.
  std::vector<router::CustomValidationOption> options;
  options.reserve(functions.size());
  for (const auto& f : functions) {
    options.push_back(router::AddRegisterValidationFunc(f.Tag, f.Func, f.CallValidationEvenIfNull));
  }
  DefaultEnableValidationOption = router::EnableValidation(combine_errors, std::move(options));
}

void HandlerRouter::SetDefaultInterceptors(router::InterceptorList interceptors) {
  // Replaces the whole interceptor list of every route registered after this call, unless the
  // route's own options replace it again.
  DefaultInterceptorsOption = router::WithInterceptors(std::move(interceptors));
}

void HandlerRouter::SetEventKeyMap(config::TextKeyMap<std::string> event_key_map) {
  // Only RouterWithEventKey calls made after this one see the new map.
  EventKeyMap = std::move(event_key_map);
}

}  // namespace kit::handler
