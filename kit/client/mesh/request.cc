// Requests, responses, their options and text forms, and the parts of the
// outgoing message that come from a request's options.

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "kit/client/mesh/internal.h"
#include "kit/client/mesh/mesh_client.h"
#include "kit/common/mode.h"

namespace kit::client::mesh {
namespace {

using namespace std::chrono_literals;

// Builds mesh requests and responses from defaults plus option closures, prints them, and turns
// request options into parts of the outgoing message. NewMeshRequest and NewMeshResponse fill
// defaults first and then run each option in order, so a later option overwrites both the defaults
// and any earlier option that sets the same field. The request header map is shared state guarded
// by HeaderLock: option closures take it exclusively, while printing and WriteRequestHeaders take
// it shared. TopicAttributes and WriteRequestHeaders only read the options, so they can run after
// all options are applied. kDefaultWait, 30 seconds, is the default timeout and, outside legacy
// mode, the default maximum waiting time.
constexpr Duration kDefaultWait = 30s;

// Prints a record field by field: "{a b}", or "{A:a B:b}" under %+v and %++v.
class FieldPrinter {
 public:
  // Records where the record starts in the output and saves the caller's spec. This lets the
  // destructor pad the whole record instead of each field. The width is cleared so inner fields
  // are not padded individually.
  explicit FieldPrinter(FormatState& st)
      : st_(st), start_(st.out.size()), saved_(st.fs), names_(st.fs.plusv || st.fs.plusplus) {
    st_.fs.width = -1;
    st_.out += '{';
  }
  // The saved spec is restored before Pad runs, so the padding uses the caller's original width
  // and start_ marks the opening brace.
  ~FieldPrinter() {
    st_.out += '}';
    st_.fs = saved_;
    fmt_detail::Pad(st_, start_);
  }

  template <class T>
  void Field(std::string_view name, const T& v) {
    Name(name);
    fmt_detail::Print(st_, v);
  }
  // An object that prints as its address (codecs, functions, executors).
  void Address(std::string_view name, const void* p) {
    Name(name);
    // An unset pointer prints in nil form rather than as a zero address.
    if (p == nullptr) {
      fmt_detail::PrintNil(st_);
    } else {
      fmt_detail::PrintPointer(st_, p);
    }
  }
  void Text(std::string_view name, std::string_view text) {
    Name(name);
    st_.out += text;
  }

 private:
  void Name(std::string_view name) {
    // Every field after the first is preceded by one space, so three fields give "{a b c}" with no
    // trailing space.
    if (!first_) st_.out += ' ';
    first_ = false;
    if (names_) {
      st_.out += name;
      st_.out += ':';
    }
  }

  FormatState& st_;
  std::size_t start_;
  FormatSpec saved_;
  bool names_;
  bool first_ = true;
};

template <class F>
const void* FunctionAddress(const F& f) {
  // The address printed is that of the callable held in the options, not of its target. An empty
  // callable yields nullptr and so prints as nil.
  return f ? static_cast<const void*>(&f) : nullptr;
}

// Retry policy used in legacy mode; it accepts every error on every attempt.
Result<bool> AlwaysRetry(const Context&, const Request&, int, const Error&) { return true; }

}  // namespace

// The first attempt (0) never waits, and a null request also gives zero. Every later attempt waits
// the same RetryWaitingTime, e.g. 500ms for attempt 1 and again for attempt 2.
Result<Duration> FixedTimeBackoff(const Context&, const Request* req, int attempt) {
  if (attempt == 0 || req == nullptr) return Duration(0);
  return req->RequestOptions().RetryWaitingTime;
}

// Default retry policy outside legacy mode; it declines every error, so no retry happens.
Result<bool> Never(const Context&, const Request&, int, const Error&) { return false; }

// ---- Request -----------------------------------------------------------------

void KitFormat(FormatState& st, const RequestOptions& o) {
  // The lock is shared because FormatOptions only reads Header; option closures that write Header
  // take it exclusively.
  std::shared_lock lock(o.HeaderLock);  // Header is printed under it
  detail::FormatOptions(st, o, o.Header, o.OriginalHeader);
}

// Both header maps are passed in rather than read from o, so the caller decides how they are read;
// KitFormat passes them while holding the shared lock.
void detail::FormatOptions(FormatState& st, const RequestOptions& o, const StringMap& header,
                           const StringMap& original_header) {
  FieldPrinter p(st);
  p.Field("SessionName", o.SessionName);
  p.Address("Codec", o.Codec.get());
  // A set context prints as the fixed word "context", not its contents.
  if (o.Context) {
    p.Text("Context", "context");
  } else {
    p.Field("Context", nullptr);
  }
  p.Field("TopicType", o.TopicType);
  p.Field("EventID", o.EventID);
  p.Field("Org", o.Org);
  p.Field("Wks", o.Wks);
  p.Field("Env", o.Env);
  p.Field("Su", o.Su);
  p.Field("Version", o.Version);
  p.Field("NodeID", o.NodeID);
  p.Field("InstanceID", o.InstanceID);
  p.Field("MaxRetryTimes", o.MaxRetryTimes);
  p.Field("MaxWaitingTime", o.MaxWaitingTime);
  p.Field("Timeout", o.Timeout);
  p.Field("RetryWaitingTime", o.RetryWaitingTime);
  // The lock has no printable state, so a fixed "{}" keeps the field list complete.
  p.Text("HeaderLock", "{}");
  p.Field("Header", header);
  p.Address("Backoff", FunctionAddress(o.Backoff));
  p.Address("Retry", FunctionAddress(o.Retry));
  p.Field("IsLocalCall", o.IsLocalCall);
  p.Field("IsDMQEligible", o.IsDMQEligible);
  p.Field("IsPersistentDeliveryMode", o.IsPersistentDeliveryMode);
  p.Field("DeleteTransactionPropagationInformation", o.DeleteTransactionPropagationInformation);
  p.Field("SkipResponseAutoParse", o.SkipResponseAutoParse);
  p.Field("DisableMacroModel", o.DisableMacroModel);
  p.Field("IsSemiSyncCall", o.IsSemiSyncCall);
  p.Address("ServiceConfig", o.ServiceConfig.get());
  p.Field("ServiceKey", o.ServiceKey);
  p.Field("IsEnabledCircuitBreaker", o.IsEnabledCircuitBreaker);
  p.Address("FallbackFunc", FunctionAddress(o.FallbackFunc));
  p.Field("PassThroughHeaderKeyList", o.PassThroughHeaderKeyList);
  p.Field("OriginalHeader", original_header);
  p.Field("Masker", o.Masker);
  p.Field("EnableLogging", o.EnableLogging);
  p.Field("HTTPCall", o.HTTPCall);
  p.Field("Address", o.Address);
  p.Field("ContentType", o.ContentType);
  p.Field("HTTPMethod", o.HTTPMethod);
}

// Options run in the given order and empty ones are skipped, so for two options on one field the
// later one wins.
void Request::WithOptions(std::span<const RequestOption> options) {
  for (const auto& o : options) {
    if (o) o(opts_);
  }
}

std::string Request::String() const {
  std::string body;
  // An absent body prints as null. If MarshalJson fails, body stays empty and the result reads
  // "{request: opts::{...}}".
  if (body_.absent()) {
    body = "null";
  } else if (auto j = body_.MarshalJson()) {
    body = std::move(*j);
  }
  // %++v makes FieldPrinter print field names, e.g. "{SessionName:... Codec:...}".
  return "{request:" + body + " opts::" + Sprintf("%++v", opts_) + "}";
}

void KitFormat(FormatState& st, const Request& r) { fmt_detail::PrintString(st, r.String()); }

RequestPtr NewMeshRequest(codec::CodecValue body, std::span<const RequestOption> options) {
  auto req = std::make_shared<Request>(body);
  mesh::RequestOptions& o = req->RequestOptions();
  o.Codec = codec::DefaultRequestCodec();
  // Legacy mode uses a zero maximum waiting time and AlwaysRetry. Otherwise the waiting time is
  // 30s and Never is used. Timeout is 30s either way.
  o.MaxWaitingTime = LegacyMode() ? Duration(0) : kDefaultWait;
  o.Timeout = kDefaultWait;
  o.Backoff = FixedTimeBackoff;
  o.Retry = LegacyMode() ? RetryFunc(AlwaysRetry) : RetryFunc(Never);
  // By default the fallback hands back the error unchanged.
  o.FallbackFunc = [](const Error& e) { return e; };
  // Applied after the defaults so caller options override them.
  req->WithOptions(options);
  return req;
}

RequestOption WithCodec(codec::CodecPtr codec) {
  return [codec = std::move(codec)](RequestOptions& o) { o.Codec = codec; };
}
RequestOption WithTopicType(std::string topic_type) {
  return [v = std::move(topic_type)](RequestOptions& o) { o.TopicType = v; };
}
RequestOption WithTopicTypeDxc() { return WithTopicType(std::string(kTopicTypeDxc)); }
RequestOption WithTopicTypeBusiness() { return WithTopicType(std::string(kTopicTypeBusiness)); }
RequestOption WithEventID(std::string event_id) {
  return [v = std::move(event_id)](RequestOptions& o) { o.EventID = v; };
}
RequestOption WithORG(std::string org) {
  return [v = std::move(org)](RequestOptions& o) { o.Org = v; };
}
RequestOption WithWorkspace(std::string wks) {
  return [v = std::move(wks)](RequestOptions& o) { o.Wks = v; };
}
RequestOption WithEnvironment(std::string env) {
  return [v = std::move(env)](RequestOptions& o) { o.Env = v; };
}
RequestOption WithSU(std::string su) {
  return [v = std::move(su)](RequestOptions& o) { o.Su = v; };
}
RequestOption WithVersion(std::string version) {
  return [v = std::move(version)](RequestOptions& o) { o.Version = v; };
}
RequestOption WithNodeID(std::string node_id) {
  return [v = std::move(node_id)](RequestOptions& o) { o.NodeID = v; };
}
RequestOption WithInstanceID(std::string instance_id) {
  return [v = std::move(instance_id)](RequestOptions& o) { o.InstanceID = v; };
}
RequestOption WithTimeout(Duration timeout) {
  return [timeout](RequestOptions& o) { o.Timeout = timeout; };
}
RequestOption WithMaxWaitingTime(Duration max_waiting_time) {
  return [max_waiting_time](RequestOptions& o) { o.MaxWaitingTime = max_waiting_time; };
}
RequestOption WithRetryWaitingMilliseconds(Duration retry_waiting_time) {
  // The duration is stored as given; FixedTimeBackoff returns it before each retry after the first
  // attempt.
  return [retry_waiting_time](RequestOptions& o) { o.RetryWaitingTime = retry_waiting_time; };
}
RequestOption WithMaxRetryTimes(std::int64_t max_retry_times) {
  return [max_retry_times](RequestOptions& o) { o.MaxRetryTimes = max_retry_times; };
}
RequestOption WithDeleteTransactionPropagationInformation(bool on) {
  return [on](RequestOptions& o) { o.DeleteTransactionPropagationInformation = on; };
}
RequestOption WithEnableLogging(bool on) {
  return [on](RequestOptions& o) { o.EnableLogging = on; };
}
RequestOption WithBodyOutOfLogs() {
  return [](RequestOptions& o) { o.BodyOutOfLogs = true; };
}
RequestOption MarkIsEnableCircuitBreaker(bool on) {
  return [on](RequestOptions& o) { o.IsEnabledCircuitBreaker = on; };
}
RequestOption WithServiceKey(std::string service_key) {
  return [v = std::move(service_key)](RequestOptions& o) { o.ServiceKey = v; };
}
// Marks the request as an HTTP call. An empty method becomes "POST" and an empty content type
// becomes "application/json".
RequestOption WithHTTPRequestInfo(std::string address, std::string method,
                                  std::string content_type) {
  return [address = std::move(address), method = std::move(method),
          content_type = std::move(content_type)](RequestOptions& o) {
    o.HTTPCall = true;
    o.Address = address;
    o.HTTPMethod = method.empty() ? "POST" : method;
    o.ContentType = content_type.empty() ? "application/json" : content_type;
  };
}
RequestOption WithHeader(StringMap header) {
  // Merges into the existing header instead of replacing it, so earlier keys survive and duplicate
  // keys take the new value.
  return [header = std::move(header)](RequestOptions& o) {
    std::unique_lock lock(o.HeaderLock);
    for (const auto& [k, v] : header) o.Header[k] = v;
  };
}
RequestOption WithElementType(std::string element_type) {
  return [v = std::move(element_type)](RequestOptions& o) {
    std::unique_lock lock(o.HeaderLock);
    // Stored as an ordinary header entry, so WriteRequestHeaders sends it with the other headers.
    o.Header[std::string(prop::kElementType)] = v;
  };
}
RequestOption WithElementID(std::string element_id) {
  return [v = std::move(element_id)](RequestOptions& o) {
    std::unique_lock lock(o.HeaderLock);
    o.Header[std::string(prop::kElementID)] = v;
  };
}

// ---- Response ----------------------------------------------------------------

void Response::WithOptions(std::span<const ResponseOption> options) {
  // Same ordering rule as Request::WithOptions: options run in sequence, empty ones are skipped,
  // and the last writer wins.
  for (const auto& o : options) {
    if (o) o(opts_);
  }
}

ResponsePtr NewMeshResponse(codec::CodecValue body, std::span<const ResponseOption> options) {
  auto resp = std::make_shared<Response>(body);
  // Only the codec has a default; every other response option stays as constructed unless an
  // option sets it.
  resp->ResponseOptions().Codec = codec::DefaultResponseCodec();
  resp->WithOptions(options);
  return resp;
}

ResponseOption WithResponseCodec(codec::CodecPtr codec) {
  return [codec = std::move(codec)](ResponseOptions& o) { o.Codec = codec; };
}
ResponseOption WithResponseHeader(StringMap header) {
  // Merges like WithHeader, overwriting duplicate keys, but takes no lock.
  return [header = std::move(header)](ResponseOptions& o) {
    for (const auto& [k, v] : header) o.Header[k] = v;
  };
}
ResponseOption WithReplyToAddress(std::string address) {
  return [v = std::move(address)](ResponseOptions& o) { o.ReplyToAddress = v; };
}

std::string ResponseMeta::String() const {
  // An absent body prints as empty brackets, e.g. "{header:... body:[]}".
  return "{header:" + MapToString(&header_) + " body:[" + body_.value_or(std::string()) + "]}";
}

void KitFormat(FormatState& st, const ResponseMeta& m) { fmt_detail::PrintString(st, m.String()); }

// ---- Parts of the outgoing message ---------------------------------------------

namespace detail {

Result<StringMapPtr> TopicAttributes(const RequestOptions& o) {
  // Topic types fall into three shapes that decide which destination keys are written. Unknown
  // types fail with a system internal error.
  enum Shape { kPlain, kService, kInstance };
  Shape shape;
  const std::string& t = o.TopicType;
  if (t == "ALT" || t == "ERR" || t == "HBT" || t == "LOG" || t == "MTR") {
    shape = kPlain;
  } else if (t == "OPS" || t == "TRN") {
    shape = kService;
  } else if (t == "DTS" || t == "DXC") {
    shape = kInstance;
  } else {
    return Fail(Errorf(code::kSystemInternalError, "unsupported topic type[%s]", t));
  }
  auto m = std::make_shared<StringMap>();
  // Empty option values are left out of the map entirely rather than written as empty strings.
  auto put = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) (*m)[std::string(key)] = value;
  };
  put(topic::kDstOrg, o.Org);
  put(topic::kDstWks, o.Wks);
  put(topic::kDstEnv, o.Env);
  // Su is written only for the service and instance shapes; Version is written only for the
  // service shape.
  if (shape != kPlain) put(topic::kDstSu, o.Su);
  if (shape == kService) put(topic::kDstVersion, o.Version);
  if (shape == kInstance) {
    // For the instance shape Su is written under two keys. DXC with Su "s" and NodeID "n" gives
    // both DstSu and DstDcn as "s", plus the node and instance IDs.
    put(topic::kDstDcn, o.Su);
    put(topic::kDstNodeId, o.NodeID);
    put(topic::kDstInsId, o.InstanceID);
  }
  put(topic::kId, o.EventID);
  (*m)[std::string(topic::kType)] = t;
  return m;
}

void WriteRequestHeaders(Message& msg, const RequestOptions& o) {
  {
    // Headers are copied first, so the fixed properties set below are written after any header
    // with the same key.
    std::shared_lock lock(o.HeaderLock);
    for (const auto& [k, v] : o.Header) msg.SetAppProperty(k, v);
  }
  // An empty session name leaves the message's existing one in place.
  if (!o.SessionName.empty()) msg.SessionName = o.SessionName;
  // The timeout is sent in whole milliseconds, e.g. 30s becomes "30000"; any sub-millisecond part
  // is truncated.
  msg.SetAppProperty(
      prop::kTimeout,
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(o.Timeout).count()));
  if (o.IsPersistentDeliveryMode) msg.SetAppProperty(prop::kDeliveryMode, "1");
  if (o.IsSemiSyncCall) msg.SetAppProperty(prop::kIsSemiSyncCall, "1");
  if (o.IsDMQEligible) msg.SetAppProperty(prop::kDMQEligible, "1");
  if (!o.PassThroughHeaderKeyList.empty()) {
    std::string list;
    // Keys are joined with commas and no spaces, e.g. {"a","b"} becomes "a,b".
    for (std::size_t i = 0; i < o.PassThroughHeaderKeyList.size(); ++i) {
      if (i > 0) list += ',';
      list += o.PassThroughHeaderKeyList[i];
    }
    msg.SetAppProperty(prop::kPassThroughKeyList, list);
    if (!o.OriginalHeader.empty()) {
      for (const auto& k : o.PassThroughHeaderKeyList) {
        auto it = o.OriginalHeader.find(k);
        // An original header value is copied only for listed keys the message does not already
        // carry, so values written above take precedence.
        if (it != o.OriginalHeader.end() && !msg.GetAppProperty(k).second) {
          msg.SetAppProperty(k, it->second);
        }
      }
    }
  }
}

// Drops everything up to and including the first "src/", e.g. "build/src/kit/a.cc" becomes
// "kit/a.cc". A path without it is returned unchanged.
std::string MaskFilePath(std::string_view path) {
  std::size_t at = path.find("src/");
  if (at == std::string_view::npos) return std::string(path);
  return std::string(path.substr(at + 4));
}

// Accepts only non-empty strings made of ASCII letters, digits and the listed punctuation. "X-Id"
// passes, while "X Id" and "" fail.
bool IsHeaderToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace detail
}  // namespace kit::client::mesh
