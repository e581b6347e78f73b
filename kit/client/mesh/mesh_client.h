// The remote-call client: every outgoing exchange of a process.
//
//   SyncCall           a request that waits for its reply (one or more
//                      attempts under one time budget)
//   AsyncCall          a message that is only published
//   ReplySemiSyncCall  the reply to a semi-synchronous call
//
// A call encodes the request body with the request's codec, builds the
// outgoing Message with its topic attributes and reserved properties, copies
// the request contexts of the request being handled into it, runs the call
// wrappers around the whole call and the client interceptors around each
// attempt, and sends the message through the sidecar link, by plain HTTP, or
// to the process's own executor.
//
//   auto client = mesh::NewMeshClient({mesh::DefaultWrapperCall(mesh::DefaultCallWrappers())});
//   Reply reply;
//   auto req = mesh::NewMeshRequest(codec::ValueOf(body), mesh::WithTopicTypeBusiness(),
//                                   mesh::WithEventID("2001"), mesh::WithSU("su1"));
//   auto [meta, err] = client->SyncCall(ctx, req, codec::Ref(reply));
//
// Ownership: a request and its options belong to the caller; SyncCall writes
// the request's Timeout. The request body and the response target are views
// (codec::CodecValue) of the caller's objects and must outlive the call. The
// client only decodes into the target on the calling thread, before the call
// returns: an attempt abandoned at the end of the time budget never touches it.
//
// Threads: a client is immutable once built and serves any number of threads
// at once. The wrappers, the encoding and the waiting run on the caller's
// thread; each attempt (back-off pause, interceptors, dispatch) runs on a
// thread of its own, and attempts of one call never overlap. Header is read
// under HeaderLock held shared and written by WithHeader, WithElementType and
// WithElementID under it held exclusively; no other field of a request may be
// changed while a call with it runs.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/codec/codec.h"
#include "kit/common/format.h"
#include "kit/common/message.h"
#include "kit/common/result.h"
#include "kit/contexts/context.h"
#include "kit/handler/config/sections.h"

namespace kit::interceptor {
class Interceptor;
using InterceptorPtr = std::shared_ptr<const Interceptor>;
}  // namespace kit::interceptor
namespace kit::trusk::callback {
class Executor;
}  // namespace kit::trusk::callback

namespace kit::client::mesh {

using Duration = std::chrono::nanoseconds;

// Reserved message properties written or removed by the client.
namespace prop {
inline constexpr std::string_view kTimeout = "_TO3";
inline constexpr std::string_view kDeliveryMode = "_DELIVERY_MODE";
inline constexpr std::string_view kIsSemiSyncCall = "_IS_SEMI_SYNC_CALL";
inline constexpr std::string_view kDMQEligible = "_DMQ_ELIGIBLE";
inline constexpr std::string_view kPassThroughKeyList = "_pthklist";
inline constexpr std::string_view kReplyTo = "_REPLY_TO";
inline constexpr std::string_view kIsLocalCall = "isLocalCall";
// Read by the addressing wrapper.
inline constexpr std::string_view kElementType = "_YQK_ELEMENT_TYPE";
inline constexpr std::string_view kElementID = "_YQK_ELEMENT_ID";
inline constexpr std::string_view kElementClass = "_YQK_ELEMENT_CLASS";
// The older names, read when the ones above are missing.
inline constexpr std::string_view kOldElementType = "_KOVR_ELEMENT_TYPE";
inline constexpr std::string_view kOldElementClass = "_KOVR_ELEMENT_CLASS";
inline constexpr std::string_view kOldElementID = "_KOVR_ELEMENT_ID";
}  // namespace prop

inline constexpr std::string_view kTopicTypeDxc = "DXC";
inline constexpr std::string_view kTopicTypeBusiness = "TRN";

class Request;
class Response;
class ResponseMeta;
struct RequestOptions;

using RequestPtr = std::shared_ptr<Request>;
using ResponsePtr = std::shared_ptr<Response>;
using ResponseMetaPtr = std::shared_ptr<const ResponseMeta>;

// The pause before attempt `attempt` (from 0). `req` may be null.
using BackoffFunc =
    std::function<Result<Duration>(const Context& ctx, const Request* req, int attempt)>;
// After a failed attempt: whether to make another one.
using RetryFunc = std::function<Result<bool>(const Context& ctx, const Request& req, int attempt,
                                             const Error& err)>;
// Given the failure of a call made through a circuit breaker; no error turns
// the call into a success.
using FallbackFunc = std::function<std::optional<Error>(const Error&)>;

// Zero for attempt 0 and for an absent request, else RetryWaitingTime.
Result<Duration> FixedTimeBackoff(const Context& ctx, const Request* req, int attempt);
// Never retries.
Result<bool> Never(const Context& ctx, const Request& req, int attempt, const Error& err);

// ---- Request side ------------------------------------------------------------

struct RequestOptions {
  std::string SessionName;              // when not empty, the message's session name
  codec::CodecPtr Codec;                // encodes the body, decodes the reply
  std::optional<kit::Context> Context;  // not read by the client
  std::string TopicType;                // selects the topic attributes
  std::string EventID;                  // topic attribute "id"
  std::string Org;
  std::string Wks;
  std::string Env;
  std::string Su;
  std::string Version;
  std::string NodeID;
  std::string InstanceID;
  std::int64_t MaxRetryTimes = 0;        // attempts = 1 + this
  Duration MaxWaitingTime{0};            // overall wait (the context's deadline may end it sooner)
  Duration Timeout{0};                   // "_TO3"; time-out of each sidecar or HTTP exchange,
                                         // lowered here to the time left to the context's
                                         // deadline (0, no limit, becomes that time too);
                                         // each attempt gets at most what is left of the
                                         // wait when it is sent, in its "_TO3" too (not
                                         // written back here), and none is sent once the
                                         // wait is over
  Duration RetryWaitingTime{0};          // pause of FixedTimeBackoff
  mutable std::shared_mutex HeaderLock;  // guards Header
  StringMap Header;                      // properties copied into the message
  BackoffFunc Backoff;
  RetryFunc Retry;
  bool IsLocalCall = false;  // served by the in-process executor
  bool IsDMQEligible = false;
  bool IsPersistentDeliveryMode = false;
  bool DeleteTransactionPropagationInformation = false;
  bool SkipResponseAutoParse = false;
  bool DisableMacroModel = false;
  bool IsSemiSyncCall = false;
  // Its skip maps apply to this call's wrappers and interceptors.
  std::shared_ptr<const handler::config::Service> ServiceConfig;
  std::string ServiceKey;
  bool IsEnabledCircuitBreaker = false;
  mesh::FallbackFunc FallbackFunc;
  std::vector<std::string> PassThroughHeaderKeyList;
  StringMap OriginalHeader;  // properties of the request being handled
  handler::config::Masker Masker;
  bool EnableLogging = false;  // debug lines show whole messages
  // No log line shows the request or its reply whole, whatever EnableLogging
  // and the legacy mode say: for bodies that carry data no log may hold.
  bool BodyOutOfLogs = false;
  bool HTTPCall = false;       // plain HTTP instead of the sidecar
  std::string Address;         // URL of the plain HTTP call
  std::string ContentType;
  std::string HTTPMethod;

  RequestOptions() = default;
  RequestOptions(const RequestOptions&) = delete;
  RequestOptions& operator=(const RequestOptions&) = delete;
};

// Field by field, with names under %+v and %++v.
void KitFormat(FormatState& st, const RequestOptions& o);

using RequestOption = std::function<void(RequestOptions&)>;

class Request {
 public:
  explicit Request(codec::CodecValue body) : body_(body) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const codec::CodecValue& Body() const { return body_; }
  codec::CodecPtr Codec() const { return opts_.Codec; }
  // The request's own record: changes are seen by everyone holding it.
  mesh::RequestOptions& RequestOptions() { return opts_; }
  const mesh::RequestOptions& RequestOptions() const { return opts_; }

  void WithOptions(std::span<const RequestOption> options);
  template <std::convertible_to<RequestOption>... Opts>
  void WithOptions(Opts&&... options) {
    const RequestOption list[] = {RequestOption(std::forward<Opts>(options))..., RequestOption()};
    WithOptions(std::span<const RequestOption>(list, sizeof...(Opts)));
  }

  // "{request:" + the body as JSON + " opts::" + the options with %++v + "}".
  std::string String() const;

 private:
  codec::CodecValue body_;
  mesh::RequestOptions opts_;
};

void KitFormat(FormatState& st, const Request& r);

// A request with the defaults (DefaultRequestCodec, MaxWaitingTime and
// Timeout 30 s, FixedTimeBackoff, Never; in legacy mode MaxWaitingTime 0 and
// a retry decision that always says yes), then the options in order.
RequestPtr NewMeshRequest(codec::CodecValue body, std::span<const RequestOption> options);
template <std::convertible_to<RequestOption>... Opts>
RequestPtr NewMeshRequest(codec::CodecValue body, Opts&&... options) {
  const RequestOption list[] = {RequestOption(std::forward<Opts>(options))..., RequestOption()};
  return NewMeshRequest(body, std::span<const RequestOption>(list, sizeof...(Opts)));
}

// Request options; each sets the field it names.
RequestOption WithCodec(codec::CodecPtr codec);
RequestOption WithTopicType(std::string topic_type);
RequestOption WithTopicTypeDxc();       // "DXC"
RequestOption WithTopicTypeBusiness();  // "TRN"
RequestOption WithEventID(std::string event_id);
RequestOption WithORG(std::string org);
RequestOption WithWorkspace(std::string wks);
RequestOption WithEnvironment(std::string env);
RequestOption WithSU(std::string su);
RequestOption WithVersion(std::string version);
RequestOption WithNodeID(std::string node_id);
RequestOption WithInstanceID(std::string instance_id);
RequestOption WithTimeout(Duration timeout);
RequestOption WithMaxWaitingTime(Duration max_waiting_time);
RequestOption WithRetryWaitingMilliseconds(Duration retry_waiting_time);
RequestOption WithMaxRetryTimes(std::int64_t max_retry_times);
RequestOption WithDeleteTransactionPropagationInformation(bool on = true);
RequestOption WithEnableLogging(bool on = true);
RequestOption WithBodyOutOfLogs();
RequestOption MarkIsEnableCircuitBreaker(bool on = true);
RequestOption WithServiceKey(std::string service_key);
// HTTPCall on, Address; HTTPMethod = method or "POST"; ContentType =
// content_type or "application/json".
RequestOption WithHTTPRequestInfo(std::string address, std::string method,
                                  std::string content_type);
// Under HeaderLock: every entry set into Header.
RequestOption WithHeader(StringMap header);
// Under HeaderLock: "_YQK_ELEMENT_TYPE" / "_YQK_ELEMENT_ID".
RequestOption WithElementType(std::string element_type);
RequestOption WithElementID(std::string element_id);

// ---- Reply side --------------------------------------------------------------

struct ResponseOptions {
  codec::CodecPtr Codec;
  std::optional<kit::Context> Context;  // not read by the client
  std::string SessionName;
  StringMap Header;
  std::string ReplyToAddress;
};

using ResponseOption = std::function<void(ResponseOptions&)>;

class Response {
 public:
  explicit Response(codec::CodecValue body) : body_(body) {}
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  const codec::CodecValue& Body() const { return body_; }
  codec::CodecPtr Codec() const { return opts_.Codec; }
  mesh::ResponseOptions& ResponseOptions() { return opts_; }
  const mesh::ResponseOptions& ResponseOptions() const { return opts_; }

  void WithOptions(std::span<const ResponseOption> options);
  template <std::convertible_to<ResponseOption>... Opts>
  void WithOptions(Opts&&... options) {
    const ResponseOption list[] = {ResponseOption(std::forward<Opts>(options))...,
                                   ResponseOption()};
    WithOptions(std::span<const ResponseOption>(list, sizeof...(Opts)));
  }

 private:
  codec::CodecValue body_;
  mesh::ResponseOptions opts_;
};

// A response whose Codec is DefaultResponseCodec, then the options in order.
ResponsePtr NewMeshResponse(codec::CodecValue body, std::span<const ResponseOption> options);
template <std::convertible_to<ResponseOption>... Opts>
ResponsePtr NewMeshResponse(codec::CodecValue body, Opts&&... options) {
  const ResponseOption list[] = {ResponseOption(std::forward<Opts>(options))..., ResponseOption()};
  return NewMeshResponse(body, std::span<const ResponseOption>(list, sizeof...(Opts)));
}

ResponseOption WithResponseCodec(codec::CodecPtr codec);
ResponseOption WithResponseHeader(StringMap header);
ResponseOption WithReplyToAddress(std::string address);

// What a synchronous call returns: on success the reply's body and app
// properties; after a failure no body and the header "errorCode" and
// "errorMsg".
class ResponseMeta {
 public:
  ResponseMeta(std::optional<std::string> body, StringMap header)
      : body_(std::move(body)), header_(std::move(header)) {}

  const std::optional<std::string>& Body() const { return body_; }
  const StringMap& Header() const { return header_; }
  // "{header:[k:v k2:v2] body:[...]}".
  std::string String() const;

 private:
  std::optional<std::string> body_;
  StringMap header_;
};

void KitFormat(FormatState& st, const ResponseMeta& m);

// The metadata a failed synchronous call hands its caller: no body, the
// header "errorCode" and "errorMsg" (a plain error under "SY99999999" with
// its detailed text).
ResponseMetaPtr ErrorMeta(const Error& e);

// ---- Call wrappers -----------------------------------------------------------

// Runs around a whole outgoing call: Before in list order before anything is
// encoded, After in the same order on every way out. The context a wrapper
// returns replaces the call's context for what follows. String() is its name
// in log lines and, lower-cased, in the service's skip map. Implementations
// are shared by all calls and threads.
class Wrapper {
 public:
  virtual ~Wrapper() = default;
  // `meta` is null after a published message (and after a failed call in
  // legacy mode). An error is logged and changes nothing else.
  virtual Result<Context> After(const Context& ctx, Request& req, const ResponseMeta* meta,
                                RequestOptions* opts) const = 0;
  // An error ends the call with it; nothing is sent.
  virtual Result<Context> Before(const Context& ctx, Request& req, RequestOptions* opts) const = 0;
  virtual std::string String() const = 0;
};

using WrapperPtr = std::shared_ptr<const Wrapper>;

// Prints the wrapper's name.
void KitFormat(FormatState& st, const Wrapper& w);

// "TRACE": gives every call made while a request is handled a span of its
// own. Before works on a copy of the request's HandlerContexts in a child
// context: a new span ID (GenerateSerialNo, type "1") whose parent is the
// request's span (or the new span itself when the request has none); the
// request's own record is never changed. After does nothing. Shared,
// stateless, safe from any thread.
WrapperPtr TraceWrapper();

// "APM": on a local call with APM enabled, Before stores the start time in a
// child context ("_CS_START_TIMESTAMP") and After writes a client line ("c")
// to the APM record file. Calls that are not local are never measured.
// Shared, stateless, safe from any thread.
WrapperPtr ApmWrapper();

// "LOGGING": Before always stores the start time in a child context
// ("DownstreamServiceLoggingStartTime"); at debug level, for calls with
// EnableLogging, Before logs the request and After the request and the reply
// meta with the trace keys and the downstream time. Secret values of the
// logged bodies and properties are masked. Shared, stateless, safe from any
// thread.
WrapperPtr LoggingWrapper();

// "ADDRESSING": on a local call that names no service unit yet, Before
// picks the one that serves the element named by the element type, class
// and ID properties (each read under its "_YQK_" name, else, when that is
// missing, under its older "_KOVR_" name): no element type sends the call
// to the request's common service unit; otherwise the unit comes from the
// addressing cache (kit/cache Lookup), and a miss or a cache failure fails
// the call before anything is sent. After does nothing. Shared, stateless,
// safe from any thread.
WrapperPtr AddressingWrapper();

// The framework's default wrapper chain: APM, LOGGING, TRACE, ADDRESSING in
// that order. DefaultWrapperCall appends any further wrappers to a client.
std::vector<WrapperPtr> DefaultCallWrappers();

// The "addressing" start-up hook: builds the addressing cache operator from
// the process-wide service configuration, fetching the cache settings over
// the mesh first when the configuration says so (a synchronous call with a
// client of its own, 30 s).
Result<void> InitCacheOperatorIfNecessary();

// ---- Client options ----------------------------------------------------------

// Pauses the calling thread; the back-off pause goes through it.
using Sleeper = std::function<void(Duration)>;

struct CallOptions {
  std::vector<WrapperPtr> CallWrappers;
  std::vector<interceptor::InterceptorPtr> CallInterceptors;
  std::shared_ptr<trusk::callback::Executor> CallbackExecutor;  // null unless set
  // The back-off sleeper; null: the thread sleeps.
  mesh::Sleeper Sleeper;
};

struct Options {
  mesh::CallOptions CallOptions;
};

// "{CallOptions:{CallWrappers:[TRACE] CallInterceptors:[...] CallbackExecutor:<nil>}}".
void KitFormat(FormatState& st, const Options& o);

using Option = std::function<void(Options&)>;
using CallOption = std::function<void(CallOptions&)>;

// Appends the wrappers to CallWrappers.
Option DefaultWrapperCall(std::vector<WrapperPtr> wrappers);
// Replaces CallInterceptors.
Option DefaultCallInterceptors(std::vector<interceptor::InterceptorPtr> interceptors);
// Applies a call option to the record's CallOptions.
Option WithOptionFromCallOption(CallOption option);
CallOption WithCallbackExecutor(std::shared_ptr<trusk::callback::Executor> executor);
// Test seam for the back-off pause.
CallOption WithSleeper(Sleeper sleeper);

// An empty Options record with the options applied in order.
Options NewOptions(const std::vector<Option>& options = {});

// ---- Client ------------------------------------------------------------------

struct SyncResult {
  ResponseMetaPtr meta;        // null only after a failure in legacy mode
  std::optional<Error> error;  // absent on success
};

class Client {
 public:
  virtual ~Client() = default;

  // One publication: wrappers, no attempts, no interceptors, no retry.
  virtual Result<void> AsyncCall(const Context& ctx, const RequestPtr& req,
                                 const std::vector<CallOption>& call_options = {}) = 0;
  virtual mesh::Options Options() const = 0;
  // Sends the reply to a semi-synchronous call to its "_REPLY_TO" address.
  virtual Result<void> ReplySemiSyncCall(const Context& ctx, const ResponsePtr& resp) = 0;
  // Request and reply. `target` receives the decoded reply; codec::Absent()
  // for none.
  virtual SyncResult SyncCall(const Context& ctx, const RequestPtr& req,
                              const codec::CodecValue& target,
                              const std::vector<CallOption>& call_options = {}) = 0;
};

using ClientPtr = std::shared_ptr<Client>;

// A client prints as its Options record.
void KitFormat(FormatState& st, const Client& c);

// A client with NewOptions(options); logs its text form and the caller's
// place at debug level.
ClientPtr NewMeshClient(const std::vector<Option>& options = {},
                        std::source_location caller = std::source_location::current());

}  // namespace kit::client::mesh
