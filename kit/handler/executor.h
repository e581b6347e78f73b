// The event callback: the executor that turns every incoming message into a
// handler call and a reply.
//
// For each message that the sidecar link delivers, Handle runs the
// operator's request gate (CallbackHandleWrapper), builds the request
// contexts (trace and span IDs, the time budget "_TO3", the reply-to
// address), checks the topic type, finds the route by the event ID, runs the
// route's server interceptors, decodes the body into the handler method's
// parameter, calls the method on a fresh handler object and encodes its
// result. Every failure, an exception thrown by a handler included, leaves as
// a coded error reply; an error reply for a request that names "_REPLY_TO" is
// also sent there as a semi-synchronous reply. Handle never returns an error.
//
// One EventCallback exists per process. It is made by the framework start
// (kit/handler/start.h), configured by Init from the start options and held
// by the sidecar link until the process ends.
//
// Threads: Init, SetRouter and the start run once on the starting thread
// before messages flow. Handle is called concurrently, one call per message;
// it reads the executor's settings as one snapshot taken under the
// executor's lock when the message arrives, and everything it creates for a
// message (handler object, contexts, reply) belongs to that message. After
// Init, only the configuration watcher (config_watcher.h, started by Init)
// replaces the settings, each changed configuration as one new snapshot.
#pragma once

#include <any>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "kit/breaker/breaker.h"
#include "kit/client/mesh/mesh_client.h"
#include "kit/common/error.h"
#include "kit/common/message.h"
#include "kit/common/result.h"
#include "kit/contexts/context.h"
#include "kit/handler/config/service_configs.h"
#include "kit/handler/router/router.h"
#include "kit/trusk/callback/executor.h"
#include "kit/trusk/callback/options.h"

namespace kit::handler {

// Request-context keys that Handle fills.
namespace ctxkey {
inline constexpr std::string_view kStartTime = "st";               // kit::SystemTime
inline constexpr std::string_view kTimeout = "_TO3";               // std::int64_t, milliseconds
inline constexpr std::string_view kTraceID = "traceId";            // std::string
inline constexpr std::string_view kSpanID = "spanId";              // std::string
inline constexpr std::string_view kParentSpanID = "parentSpanId";  // std::string
inline constexpr std::string_view kParentID = "parentId";          // std::string
inline constexpr std::string_view kTopicID = "topicID";            // std::string
inline constexpr std::string_view kServiceID = "serviceID";        // std::string
}  // namespace ctxkey

// The time budget of a request that names none (or 0, or no number).
inline constexpr std::int64_t kDefaultTimeoutMilliseconds = 30000;

// Start-option keys read by the executor (ExtConfigs of its callback options)
// and the type each holds.
namespace ext {
inline constexpr std::string_view kDefaultUserLang = "defaultUserLang";      // std::string
inline constexpr std::string_view kCustomUserLangKey = "customUserLangKey";  // std::string
inline constexpr std::string_view kTransaction = config::kExtTransaction;    // const Transaction*
inline constexpr std::string_view kService = config::kExtService;            // const Service*
inline constexpr std::string_view kCustomResponseTemplate =
    "customResponseTemplate";  // std::string
inline constexpr std::string_view kResponseAutoParseKeyMapping =
    "responseAutoParseKeyMapping";  // kit::StringMap
inline constexpr std::string_view kCustomCallbackHandleWrapper =
    "customCallbackHandleWrapper";  // CallbackHandleWrapperPtr
inline constexpr std::string_view kEnableExecutorLogging =
    config::kExtEnableExecutorLogging;  // bool
inline constexpr std::string_view kCustomCallWrappers =
    "customCallWrappers";  // client::mesh::Option
inline constexpr std::string_view kCustomCallInterceptors =
    "customCallInterceptors";  // client::mesh::Option
inline constexpr std::string_view kEventKeyMap =
    config::kExtEventKeyMap;  // TextKeyMap<std::string>
inline constexpr std::string_view kCustomDefaultInterceptors =
    "customDefaultInterceptors";  // router::InterceptorList
inline constexpr std::string_view kDefaultEnableValidation =
    "defaultEnableValidation";  // DefaultCustomValidationOptions (start.h)
inline constexpr std::string_view kDownstreamService =
    config::kExtDownstreamService;  // DownstreamMapPtr
}  // namespace ext

// What the gate's PreHandle decides.
struct GateDecision {
  // True: the handling ends here and `reply` is the result.
  bool skip = false;
  // The context the executor builds the request contexts on.
  Context ctx;
  // The reply when skipping (may be null: no reply at all).
  MessagePtr reply;
  // Set: the handling ends here with an error reply for it.
  std::optional<Error> error;
};

// The operator's pre- and post-step around every incoming message.
// Implementations are shared by all request threads.
class CallbackHandleWrapper {
 public:
  virtual ~CallbackHandleWrapper() = default;

  // Given the executor's context and the reply (a success or an error reply,
  // or null); returns the reply to send (may be another one), or an error
  // that replaces the reply by an error reply.
  virtual Result<MessagePtr> PostHandle(const Context& ctx, MessagePtr reply) = 0;
  // Given the link's context and the request. May change the request in place
  // (properties, topic attributes); the executor goes on with the same object.
  virtual GateDecision PreHandle(const Context& ctx, MessagePtr request) = 0;
};

using CallbackHandleWrapperPtr = std::shared_ptr<CallbackHandleWrapper>;

class ConfigWatcher;  // config_watcher.h

class EventCallback final : public trusk::callback::Executor,
                            public std::enable_shared_from_this<EventCallback> {
 public:
  explicit EventCallback(trusk::callback::Options opts);
  EventCallback(const EventCallback&) = delete;
  EventCallback& operator=(const EventCallback&) = delete;

  // ---- Executor ----
  trusk::callback::Options CallbackOptions() override;
  // Does nothing.
  Result<void> Destroy() override;
  Result<MessagePtr> Handle(const Context& ctx, MessagePtr msg) override;
  // Turns the start options into the executor's settings and builds its
  // remote-call client. A start option of the wrong type is an error.
  Result<void> Init() override;
  std::string ResponseTemplate() override;

  // The route table; set before the executor is handed to the sidecar link.
  void SetRouter(std::shared_ptr<HandlerRouter> router);
  std::shared_ptr<HandlerRouter> Router() const { return router_; }
  // The remote-call client built by Init (null before).
  client::mesh::ClientPtr Client() const { return client_; }

  // ---- Local HTTP entry and circuit breakers (http_entry.cc, circuit_breakers.cc) ----
  // Init calls these after the transaction support, so routes added there
  // are served too. The entry and the monitor listen on CallbackHost; the
  // entry on the callback options' Port, the monitor on the service
  // section's CircuitBreakerMonitorPort (0: any free port).

  // Serves the URL-path routes over HTTP when there are any. A failure to
  // listen is logged and ends the process.
  Result<void> EnableHTTPRouterIfNecessary();
  // Configures a breaker for every downstream entry that enables one.
  Result<void> InitCircuitBreakerIfNecessary();
  // Starts the breakers' metrics stream, once.
  void EnableCircuitBreakerIfNecessary();
  // The change rule for a new downstream map (`old`: the map it replaces):
  // breakers of changed, enabled entries are configured again.
  void ReconfigureCircuitBreakers(const config::DownstreamMapPtr& next,
                                  const config::DownstreamMapPtr& old);
  // The registry the breakers live in (the process-wide one unless set,
  // before Init).
  void SetCircuitBreakers(breaker::Registry* registry);
  breaker::Registry& CircuitBreakers() const { return *breakers_; }
  // The bound ports; 0 when not serving.
  std::uint16_t HTTPEntryPort() const;
  std::uint16_t CircuitBreakerMonitorPort() const;

  // The replaceable settings, read by Handle as one snapshot.
  struct Settings {
    std::string response_template;
    StringMap response_auto_parse_key_mapping;
    std::string duplicate_error_code_to;
    const config::Service* service = nullptr;
    const config::Transaction* transaction = nullptr;
    std::shared_ptr<const trusk::callback::ExtConfigMap> ext;  // never null
    config::DownstreamMapPtr downstream;                       // the downstream map start option
    bool enable_executor_logging = false;
    // The configuration `service` and `transaction` point into once the
    // watcher has applied one (null before).
    std::shared_ptr<const config::ServiceConfigs> source;
  };

 private:
  struct State;

  // The current settings. Every snapshot ever installed stays alive with the
  // executor (Init runs once or a few times), so a request may read the one
  // it took without holding a count on it.
  const Settings* Snapshot() const { return current_.load(std::memory_order_acquire); }
  void Install(std::shared_ptr<const Settings> st);
  // Each returns false when the handling ends there.
  bool Gate(State& s);  // true when the gate ended the handling
  void BuildContexts(State& s);
  bool Route(State& s);
  bool ApplyEventConfiguration(State& s);
  void Call(State& s);
  void ErrorReply(State& s, bool log_error);
  void PostInterceptors(State& s);
  void GatePost(State& s);
  Result<void> ReplySemiSyncCall(const Context& ctx, const std::string& reply_to,
                                 const StringMap& header);
  void ConfigureCircuitBreaker(const std::string& key, const config::Downstream& entry,
                               std::int64_t default_timeout);
  // The configuration watcher and the "executor" hook (config_watcher.cc).
  void StartConfigWatcher();
  void ApplyServiceConfigs(const std::shared_ptr<const config::ServiceConfigs>& next);

  trusk::callback::Options opts_;
  std::mutex mu_;  // guards installed_
  std::vector<std::shared_ptr<const Settings>> installed_;
  std::atomic<const Settings*> current_{nullptr};
  std::shared_ptr<HandlerRouter> router_;
  client::mesh::ClientPtr client_;
  CallbackHandleWrapperPtr callback_handle_wrapper_;
  std::string default_user_lang_ = "en-US";
  std::string user_lang_key_ = "UserLang";
  // Validation also runs without a service record ("defaultEnableValidation").
  bool default_enable_validation_ = false;
  breaker::Registry* breakers_ = &breaker::Default();
  bool is_enabled_circuit_breaker_monitor_ = false;  // guarded by served_->mu
  // Near the end, so that its servers stop before the rest goes.
  struct Served;
  std::shared_ptr<Served> served_;
  // Last, so its thread stops before anything it uses goes.
  std::shared_ptr<ConfigWatcher> watcher_;
};

// The ExtConfigs value under `key` as a T; null when absent. A value of
// another type is a programming fault of the program that started the
// framework: std::invalid_argument "start option "<key>" holds a value of
// type <type>". The executor and the start read every entry through it.
[[noreturn]] void ThrowWrongStartOptionType(std::string_view key, const std::type_info& held);
template <class T>
const T* ExtValue(const trusk::callback::ExtConfigMap& ext, std::string_view key) {
  auto it = ext.find(key);
  if (it == ext.end()) return nullptr;
  const T* v = std::any_cast<T>(&it->second);
  if (v == nullptr) ThrowWrongStartOptionType(key, it->second.type());
  return v;
}

// The text of a caught exception: what() of a std::exception, else
// "unknown exception".
std::string FaultText(const std::exception_ptr& ep);

// Checks that every start option the executor reads holds its documented
// type; the error names the first that does not.
Result<void> CheckStartOptionTypes(const trusk::callback::ExtConfigMap& ext);

// A new executor whose callback options are the link's defaults with
// `options` applied in order; Init fills the rest.
std::shared_ptr<EventCallback> NewCallbackExecutor(
    std::span<const trusk::callback::Option> options);

}  // namespace kit::handler
