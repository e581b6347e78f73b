// Interceptors: steps run around the handling of each incoming request (server
// side) and around each attempt of an outgoing call (client side).
//
// Server side, the executor runs PreHandle of a route's interceptors in list
// order before the body is decoded and PostHandle in reverse order once the
// reply (or the error reply) exists. Client side, the remote-call client runs
// them around each call attempt; an error of PostHandle becomes the error of
// the call. String() is the interceptor's name: it appears in log lines and,
// lower-cased, in the service's skip lists.
//
// Implementations carry no state: one shared instance of each kind serves all
// requests and threads at once. PostHandle writes only the reply it is given.
// A server-side PreHandle may add app properties to the request (under the
// message's lock; the executor's request is never a const object) and may
// write the request's own HandlerContexts, which no other thread uses yet.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kit/common/message.h"
#include "kit/common/result.h"
#include "kit/contexts/context.h"

namespace kit::handler::config {
struct Log;
}  // namespace kit::handler::config

namespace kit::interceptor {

class Interceptor {
 public:
  virtual ~Interceptor() = default;

  // After the handler method or the call attempt. `reply` may be null.
  virtual Result<void> PostHandle(const Context& ctx, const Message& request,
                                  MessagePtr reply) const = 0;
  // Before the body is decoded (server) or the attempt is sent (client).
  virtual Result<void> PreHandle(const Context& ctx, const Message& request) const = 0;
  virtual std::string String() const = 0;
};

using InterceptorPtr = std::shared_ptr<const Interceptor>;

// The default text of a service's reply envelope. Placeholders are filled
// verbatim from errorCode, errorMsg, errorStack and data.
inline constexpr std::string_view kDefaultResponseTemplate =
    R"({"errorCode":"{{.errorCode}}","errorMsg":"{{.errorMsg}}","response":{{.data}}})";
static_assert(kDefaultResponseTemplate.size() == 78);

// "SERVER-RESPONSE": wraps the encoded result of a successful handler method
// into the request's response template (HandlerContexts::ResponseTemplate, or
// the default when empty). Replies that carry an error code, and absent
// replies, pass untouched. Fails only when the template does not parse; the
// reply then stays as it was.
InterceptorPtr ServerResponseInterceptor();

// "LOGGING": logs every request (PreHandle) and every reply (PostHandle) at
// info level, with the trace keys of the request and, for the reply, the time
// the handling took since PreHandle stamped HandlerContexts::StartHandleTime.
// The logged copies are masked by the configured mask rules of the service
// configuration's log section and, always, by the secret names (see
// kit/masker); when masking fails the line carries no message text rather
// than the unmasked message. Nothing is masked when info lines are dropped.
// In legacy mode the lines are "Request:[...]" and "Response:[...]", masked
// by the common body rules only. Never fails.
//
// `log_settings` hands the interceptor the log section it masks by, read
// once per line so that a configuration change applies to the next line;
// it may return null (no configuration: secret names only).
using LogSettingsSource = std::function<std::shared_ptr<const handler::config::Log>()>;
InterceptorPtr LoggingServerInterceptor(LogSettingsSource log_settings);

// "APM": for a call served by this process's own executor (request property
// "isLocalCall" = "1") while APM is enabled, stamps the arrival in the
// request property "_SR_START_TIMESTAMP" (PreHandle) and writes a server
// line ("s") to the APM record file (PostHandle). Never fails; what it cannot
// measure is logged.
InterceptorPtr ApmServerInterceptor();

// "TRANSACTION": reads the transaction propagation headers of the request
// ("TxnRootXId", "TxnParentXId", "TxnBranchXId", "TxnAddress", each falling
// back to its older name "ROOT_XID", "PARENT_XID", "BRANCH_XID",
// "DTS_AGENT_ADDRESS") into a fresh transaction part of the request's
// HandlerContexts, replacing any earlier one. A seven-field older address
// gets the service's own workspace and environment inserted after its first
// field. Never fails.
InterceptorPtr TransactionInterceptor();

// The nine-field coordinator address of a seven-field older one
// (org|su|node|instance|begin|join|end gets `wks` and `env` after org); any
// other value is returned unchanged.
std::string WidenAgentAddress(std::string_view address, std::string_view wks, std::string_view env);

// ---- Client side -------------------------------------------------------------

// Call-context keys read by CLIENT-RECEIVE.
// bool: when true the reply body is not examined.
inline constexpr std::string_view kSkipResponseAutoParseKeyMappingFlagKey =
    "SkipResponseAutoParseKeyMappingFlagKey";
// kit::StringMap: how to read the reply envelope; takes precedence over the
// HandlerContexts' ResponseAutoParseKeyMapping.
inline constexpr std::string_view kResponseAutoParseKeyMappingKey = "ResponseAutoParseKeyMapping";

// Keys of a response key mapping (looked up as given, lower-case, upper-case)
// and their defaults; an absent or empty value means the default.
namespace mapping {
inline constexpr std::string_view kType = "type";                  // "JSON" or "XML", any case
inline constexpr std::string_view kErrorCodeKey = "errorCodeKey";  // "errorCode"
inline constexpr std::string_view kErrorMsgKey = "errorMsgKey";    // "errorMsg"
inline constexpr std::string_view kResponseDataKey = "responseDataKey";  // "response"
}  // namespace mapping

// The four defaults: type JSON, errorCode, errorMsg, response.
const StringMap& DefaultResponseAutoParseKeyMapping();

// "CLIENT-RECEIVE": checks the reply of an outgoing call for a reported
// failure ("RetStatus" = "F", a non-zero error-code property, a non-zero code
// in the body envelope) and returns it as a coded error; on success replaces
// the body by the envelope's data member. Unreadable envelopes fail with
// SY99999999; on any failure the body stays as received.
//
// The XML envelope is read into a nested map (element name -> text, map or
// list of repeated siblings; attributes as "-name", text beside children as
// "#text"; text trimmed) and looked up depth-first, the first element of a
// name winning. On success the data element's map is written back as XML
// under a root element named by the data key, members in the order of their
// first appearance (repeated siblings together), e.g.
//   <r><errorCode>0</errorCode><errorMsg/><response><x>1</x></response></r>
// gives <response><x>1</x></response>. A data element that holds only text,
// or none, gives an empty element (<response/>).
InterceptorPtr ClientReceiveInterceptor();

}  // namespace kit::interceptor
