// The route table of a service: for each event ID (or event-ID prefix,
// suffix or regular expression, or URL path on the local HTTP entry) the
// handler class that serves it, the method called, and the route's
// interceptors, codec, validation settings and transaction descriptor.
//
// The framework start creates one HandlerRouter, sets its defaults (event-key
// map, default interceptors, default validation) and hands it to the
// program's route function, which registers the routes:
//
//   namespace rt = kit::handler::router;
//   r.Router("QUEUE_CREATE", new QueueHandler(), rt::Method("CreateQueues"));
//   r.Router("PING", kit::handler::Instance<QueueHandler>(), rt::Method("Ping"),
//            rt::EnableValidation(true));
//
// The handler class derives from kit::handler::Handler and has a method
// table (KIT_METHODS, kit/handler/base/method.h). The router takes ownership
// of the instance, asks it for HandlerName() and then drops it: it keeps
// only the class's table, from which the executor makes a fresh object per
// request.
//
// A registration failure is a programming error: the call throws
// RegistrationError, which carries either a coded error (code "SY99999999")
// or a plain one, and the routes stored before stay in place.
//
// Threads: registration holds the router's exclusive lock from start to end;
// matching holds its shared lock, so request threads match at once. Each
// thread remembers its last match and answers the same event ID again
// without the lock until the next registration. The
// event-key map and the default options are set without the lock, on the
// starting thread, before any registration. Routes are never removed or
// changed once stored; a matched route may be read without a lock for the
// life of the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/codec/codec.h"
#include "kit/common/error.h"
#include "kit/common/error_reply.h"
#include "kit/compensable/compensable.h"
#include "kit/handler/base/handler.h"
#include "kit/handler/base/method.h"
#include "kit/handler/config/service_configs.h"
#include "kit/handler/base/validation_types.h"
#include "kit/interceptor/interceptor.h"

namespace kit::handler {

// A fresh handler object for registration: Router(id, Instance<H>(), ...).
template <class H>
std::unique_ptr<H> Instance() {
  return std::make_unique<H>();
}

// What a failed registration throws.
class RegistrationError : public std::exception {
 public:
  explicit RegistrationError(Error error) : error_(std::move(error)), what_(error_.Text()) {}
  // A coded error ("SY99999999") or a plain one.
  const Error& error() const { return error_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Error error_;
  std::string what_;
};

}  // namespace kit::handler

namespace kit::handler::router {

// Register types.
enum RegisterKind : int {
  EventID = 0,
  EventPrefix = 1,
  EventSuffix = 2,
  EventExpression = 3,
};

// "Event ID", "Prefix of Event ID", "Suffix of Event ID", "Matcher
// expression of Event ID"; empty text for any other value.
std::string_view RegisterTypeName(int type);

// HTTP method codes of a URL route.
inline constexpr int HTTPMethodGet = 1;
inline constexpr int HTTPMethodHead = 2;
inline constexpr int HTTPMethodOptions = 4;
inline constexpr int HTTPMethodPost = 8;
inline constexpr int HTTPMethodPut = 16;
inline constexpr int HTTPMethodPatch = 32;
inline constexpr int HTTPMethodDelete = 64;

using InterceptorList = std::vector<interceptor::InterceptorPtr>;

struct CustomValidationOptions {
  bool CombineErrors = false;
  std::vector<CustomValidationRegisterFunc> CustomValidationRegisterFunctions;
  // Names this set of functions in the validation cache: EnableValidation
  // gives a fresh one each time it changes the set, so routes share a cached
  // validator only when they share the very same set. 0 (a set made by
  // hand) keeps the set's validator out of the cache.
  std::uint64_t RuleSetID = 0;
};

// Makes the fresh handler object of one request; set by NewHandlerWith so
// that handlers get the services they use handed in.
using HandlerFactory = std::function<std::unique_ptr<Handler>()>;

struct HandlerOptions {
  int RegisterType = EventID;
  std::string HandlerName;
  // The handler class: its name, its methods and how to make an object.
  const MethodTable* HandlerReflectType = nullptr;
  std::string HandlerMethodName;
  // Parameter and result type names of the method, in order.
  std::vector<std::string> HandlerMethodInParams;
  std::vector<std::string> HandlerMethodOutParams;
  // The method itself, from HandlerReflectType; the executor calls it.
  const MethodInfo* HandlerMethod = nullptr;
  // Makes each request's handler object; unset: HandlerReflectType's default
  // object.
  HandlerFactory NewHandler;
  InterceptorList Interceptors;
  codec::CodecPtr Codec;
  std::string URLPath;
  int HTTPMethod = 0;
  bool InvokePreHandle = false;
  bool InvokePostHandleV1 = false;
  bool InvokePostHandleV2 = false;
  bool InvokePostHandleV3 = false;
  bool InvokePostHandleV4 = false;
  bool EnableValidation = false;
  std::shared_ptr<router::CustomValidationOptions> CustomValidationOptions;  // or none
  std::string ResponseTemplate;
  // The data placed in an error reply rendered from ResponseTemplate,
  // already printed with %v.
  std::optional<std::string> ResponseDataWhenErrorForResponseTemplate;
  kit::CustomErrorWrapperFn CustomErrorWrapperFn;

  // Whether `event_id` matches `pattern` under this route's register type:
  // prefix, suffix, regular expression found anywhere (one that does not
  // compile matches nothing), otherwise equality. Case-sensitive.
  bool IsMatchedEventID(std::string_view event_id, std::string_view pattern) const;
};

// The route record.
struct Options {
  std::string EventExpression;
  // The compensable-transaction descriptor, or none.
  std::shared_ptr<const compensable::Compensable> Compensable;
  router::HandlerOptions HandlerOptions;
};

using Option = std::function<void(Options&)>;
using CustomValidationOption = std::function<void(CustomValidationOptions&)>;

// ---- Route options ---------------------------------------------------------------

Option Method(std::string name);
// Each request's handler object is made by `factory` (which must make an
// object of the registered class), so it can be given its services.
Option NewHandlerWith(HandlerFactory factory);
Option WithCodec(codec::CodecPtr codec);
// Replaces the route's interceptors.
Option WithInterceptors(InterceptorList interceptors);
// The route also serves POST requests of the local HTTP entry at `path`.
Option HandlePost(std::string path);
// Validation on, with the combine flag and the custom-validation options.
Option EnableValidation(bool combine_errors, std::vector<CustomValidationOption> options);
template <std::convertible_to<CustomValidationOption>... Opts>
Option EnableValidation(bool combine_errors, Opts&&... options) {
  return EnableValidation(
      combine_errors,
      std::vector<CustomValidationOption>{CustomValidationOption(std::forward<Opts>(options))...});
}
CustomValidationOption AddRegisterValidationFunc(std::string tag, ValidationFunc func,
                                                 bool call_validation_even_if_null = false);

// ---- Package defaults --------------------------------------------------------------

// LOGGING, SERVER-RESPONSE, APM, TRANSACTION.
const InterceptorList& DefaultInterceptors();
// The automatic codec with JSON.
const codec::CodecPtr& DefaultCodec();

}  // namespace kit::handler::router

namespace kit::handler {

class HandlerRouter {
 public:
  using Options = router::Options;
  using Option = router::Option;
  // Text-keyed maps that are looked up by std::string_view without a copy.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using RouteMap = std::unordered_map<std::string, const Options*, TextHash, std::equal_to<>>;

  // Event keys to event IDs; used only by RouterWithEventKey.
  config::TextKeyMap<std::string> EventKeyMap;
  // Set once a route with a compensable descriptor was registered.
  bool IsExistsCompensableTransaction = false;
  // Guarded by the router's lock.
  RouteMap URLPathHandlers;
  RouteMap DefiniteEventHandlers;
  // Prefix, suffix and expression routes, keyed by the pattern text alone.
  RouteMap ExpressionEventHandlers;
  Option DefaultInterceptorsOption;
  Option DefaultEnableValidationOption;
  Option DefaultCustomValidationRegisterFunctionsOption;  // consulted by nothing here

  HandlerRouter();
  HandlerRouter(const HandlerRouter&) = delete;
  HandlerRouter& operator=(const HandlerRouter&) = delete;

  // ---- Registration: returns the stored route; throws RegistrationError ----
  // The instance is owned by the router from here on (null is refused).

  template <Describable H, std::convertible_to<Option>... Opts>
  const Options& Router(std::string_view event_id, H* instance, Opts&&... options) {
    return Register(router::EventID, event_id, MethodsOf<H>(), std::unique_ptr<Handler>(instance),
                    {Option(std::forward<Opts>(options))...});
  }
  template <Describable H, std::convertible_to<Option>... Opts>
  const Options& Router(std::string_view event_id, std::unique_ptr<H> instance, Opts&&... options) {
    return Router(event_id, instance.release(), std::forward<Opts>(options)...);
  }

  template <Describable H, std::convertible_to<Option>... Opts>
  const Options& RouterPrefix(std::string_view prefix, H* instance, Opts&&... options) {
    return Register(router::EventPrefix, prefix, MethodsOf<H>(), std::unique_ptr<Handler>(instance),
                    {Option(std::forward<Opts>(options))...});
  }
  template <Describable H, std::convertible_to<Option>... Opts>
  const Options& RouterPrefix(std::string_view prefix, std::unique_ptr<H> instance,
                              Opts&&... options) {
    return RouterPrefix(prefix, instance.release(), std::forward<Opts>(options)...);
  }

  template <Describable H, std::convertible_to<Option>... Opts>
  const Options& RouterSuffix(std::string_view suffix, H* instance, Opts&&... options) {
    return Register(router::EventSuffix, suffix, MethodsOf<H>(), std::unique_ptr<Handler>(instance),
                    {Option(std::forward<Opts>(options))...});
  }
  template <Describable H, std::convertible_to<Option>... Opts>
  const Options& RouterSuffix(std::string_view suffix, std::unique_ptr<H> instance,
                              Opts&&... options) {
    return RouterSuffix(suffix, instance.release(), std::forward<Opts>(options)...);
  }

  // `expression` is a regular expression (ECMAScript), compiled at each match.
  template <Describable H, std::convertible_to<Option>... Opts>
  const Options& RouterExpression(std::string_view expression, H* instance, Opts&&... options) {
    return Register(router::EventExpression, expression, MethodsOf<H>(),
                    std::unique_ptr<Handler>(instance), {Option(std::forward<Opts>(options))...});
  }
  template <Describable H, std::convertible_to<Option>... Opts>
  const Options& RouterExpression(std::string_view expression, std::unique_ptr<H> instance,
                                  Opts&&... options) {
    return RouterExpression(expression, instance.release(), std::forward<Opts>(options)...);
  }

  // Router with the event ID that EventKeyMap holds for `event_key` (or for
  // its lower-cased form; empty when neither).
  template <Describable H, std::convertible_to<Option>... Opts>
  const Options& RouterWithEventKey(std::string_view event_key, H* instance, Opts&&... options) {
    std::string id = config::GetEventID(EventKeyMap, event_key);
    return Router(id, instance, std::forward<Opts>(options)...);
  }
  template <Describable H, std::convertible_to<Option>... Opts>
  const Options& RouterWithEventKey(std::string_view event_key, std::unique_ptr<H> instance,
                                    Opts&&... options) {
    return RouterWithEventKey(event_key, instance.release(), std::forward<Opts>(options)...);
  }

  // The registration behind the forms above, for callers that hold a table.
  const Options& Register(int register_type, std::string_view expression, const MethodTable& table,
                          std::unique_ptr<Handler> instance, std::vector<Option> options);

  // ---- Matching (never fails) ----

  // The exact route, else the first matching pattern route (in no defined
  // order), else null.
  const Options* MatchHandler(std::string_view event_id);
  const Options* MatchHandlerWithURLPath(std::string_view url_path);

  // ---- Defaults (set on the starting thread before any registration) ----

  void DefaultEnableValidation(bool combine_errors,
                               const std::vector<CustomValidationRegisterFunc>& functions);
  void SetDefaultInterceptors(router::InterceptorList interceptors);
  void SetEventKeyMap(config::TextKeyMap<std::string> event_key_map);

  // ---- The router's reader-writer lock ----

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  bool TryLock() { return mu_.try_lock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  bool TryRLock() { return mu_.try_lock_shared(); }
  // The shared side as a lockable: lock() and unlock() take and release the
  // shared lock (usable with std::lock_guard).
  class SharedView {
   public:
    explicit SharedView(std::shared_mutex& mu) : mu_(mu) {}
    void lock() { mu_.lock_shared(); }
    void unlock() { mu_.unlock_shared(); }

   private:
    std::shared_mutex& mu_;
  };
  SharedView RLocker() { return SharedView(mu_); }

 private:
  void Complete(Options& route, Handler& instance, const MethodTable& table);

  std::shared_mutex mu_;
  // Tells routers apart in the threads' match memory (addresses are reused).
  const std::uint64_t id_;
  // Counts registrations; a thread's remembered match holds for one count.
  std::atomic<std::uint64_t> generation_{0};
  // Every route ever stored; the maps point into it.
  std::vector<std::unique_ptr<Options>> routes_;
};

}  // namespace kit::handler
