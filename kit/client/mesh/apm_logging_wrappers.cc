// The APM and LOGGING call wrappers.
//
// APM measures local calls (served by this process's own executor) and
// writes a client line to the APM record file when APM is enabled. LOGGING,
// at debug level, logs the outgoing request and the reply meta of calls that
// ask for it, with the time the call took downstream; secret values in those
// lines are masked.

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/apm/apm.h"
#include "kit/client/mesh/mesh_client.h"
#include "kit/common/base64.h"
#include "kit/common/error.h"
#include "kit/common/mode.h"
#include "kit/common/text.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/log/log.h"
#include "kit/masker/masker.h"

namespace kit::client::mesh {
namespace {

using SysClock = std::chrono::system_clock;

constexpr std::string_view kClientStartTimestampKey = "_CS_START_TIMESTAMP";
constexpr std::string_view kDownstreamStartTimeKey = "DownstreamServiceLoggingStartTime";

// ---- Masking of logged bodies and properties --------------------------------

constexpr std::string_view kMaskedValue = masker::kSecretMask;

// The JSON text with the value of every secret-named member masked; a text
// that is not JSON comes back unchanged.
std::string MaskForLog(std::string_view body) { return masker::MaskSecretsInJson(body); }

// The property map with the values of secret names masked.
StringMap MaskForLog(const StringMap& props) { return masker::MaskSecretProperties(props); }

// Replaces, in a printed form holding the map as "[k:v k2:v2]", the entries
// of secret names.
void MaskPrintedMap(std::string& text, const StringMap& props) {
  for (const auto& [k, v] : props) {
    if (!masker::IsSecretName(k) || v.empty()) continue;
    const std::string entry = k + ":" + v;
    const std::string masked = k + ":" + std::string(kMaskedValue);
    std::size_t pos = 0;
    while ((pos = text.find(entry, pos)) != std::string::npos) {
      const std::size_t after = pos + entry.size();
      const bool starts = pos > 0 && (text[pos - 1] == '[' || text[pos - 1] == ' ');
      const bool ends = after < text.size() && (text[after] == ' ' || text[after] == ']');
      if (starts && ends) {
        text.replace(pos, entry.size(), masked);
        pos += masked.size();
      } else {
        pos = after;
      }
    }
  }
}

// The request's text form (Request::String) with its body and properties masked.
std::string MaskedRequestText(const Request& req) {
  std::string body;
  if (req.Body().absent()) {
    body = "null";
  } else if (auto j = req.Body().MarshalJson()) {
    body = std::move(*j);
  }
  const RequestOptions& o = req.RequestOptions();
  StringMap header;
  {
    std::shared_lock lock(o.HeaderLock);
    header = o.Header;
  }
  std::string opts = Sprintf("%++v", o);
  MaskPrintedMap(opts, header);
  MaskPrintedMap(opts, o.OriginalHeader);
  return "{request:" + MaskForLog(body) + " opts::" + opts + "}";
}

// The reply meta's text form with its body and header masked; "<nil>" when absent.
std::string MaskedMetaText(const ResponseMeta* meta) {
  if (meta == nullptr) return "<nil>";
  std::optional<std::string> body;
  if (meta->Body()) body = MaskForLog(*meta->Body());
  return ResponseMeta(std::move(body), MaskForLog(meta->Header())).String();
}

// ---- Helpers ------------------------------------------------------------------

// Logs the running time of a step when its whole milliseconds exceed 10.
class Stopwatch {
 public:
  Stopwatch(const Context& ctx, std::string_view message)
      : ctx_(ctx), message_(message), start_(std::chrono::steady_clock::now()) {}
  ~Stopwatch() {
    auto took = std::chrono::steady_clock::now() - start_;
    if (std::chrono::duration_cast<std::chrono::milliseconds>(took).count() > 10) {
      log::Infof(ctx_, message_, std::chrono::duration_cast<Duration>(took));
    }
  }
  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;

 private:
  const Context& ctx_;
  std::string_view message_;
  std::chrono::steady_clock::time_point start_;
};

bool ApmEnabled() {
  auto configs = handler::config::GetServiceConfigs();
  return configs && configs->Apm.Enable;
}

std::int64_t Micros(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The header's value under `key`, else under `fallback`.
std::string HeaderEither(const StringMap& h, std::string_view key, std::string_view fallback) {
  if (auto it = h.find(key); it != h.end()) return it->second;
  if (auto it = h.find(fallback); it != h.end()) return it->second;
  return {};
}

// ---- APM ----------------------------------------------------------------------

class ApmCallWrapper final : public Wrapper {
 public:
  Result<Context> After(const Context& ctx, Request&, const ResponseMeta* meta,
                        RequestOptions* opts) const override {
    if (opts == nullptr) {
      log::Info(ctx, "APM-After:options is empty, skip APM logging!");
      return ctx;
    }
    if (!opts->IsLocalCall) {
      log::Debugsf("The request is not local call, skip APM logging!");
      return ctx;
    }
    Stopwatch watch(ctx, "######time cost in `APM` wrapper(After) greater than 10 ms:%++v");
    if (!ApmEnabled()) return ctx;

    auto hc = contexts::HandlerContextsFromContext(ctx);
    if (!hc) {
      return Fail(Errorf(code::kSystemInternalError, "Cannot found handler contexts in context"));
    }
    if (!hc->SpanContexts) {
      return Fail(
          Errorf(code::kSystemInternalError, "Cannot found span contexts in handler contexts"));
    }
    const auto* start = ctx.Value<SysClock::time_point>(kClientStartTimestampKey);
    if (start == nullptr) {
      log::Info(ctx, "client start timestamp is empty, skip APM logging");
      return ctx;
    }

    const bool legacy = LegacyMode();
    std::string error_code;
    std::string error_msg;
    if (meta != nullptr) {
      error_code = HeaderEither(meta->Header(), legacy ? "retErrCode" : "errorCode", "RetMsgCode");
      error_msg = HeaderEither(meta->Header(), legacy ? "retErrMsg" : "errorMsg", "RetMessage");
    }
    if (!legacy && !error_msg.empty()) error_msg = Base64Encode(error_msg);

    const contexts::SpanContexts& span = *hc->SpanContexts;
    apm::ApmRecord r;
    r.LogType = "c";
    r.StartTimestamp = Micros(*start);
    r.DurationMicroseconds = Micros(SysClock::now()) - r.StartTimestamp;
    r.TraceID = span.TraceID;
    r.SpanID = span.SpanID;
    r.ParentSpanID = span.ParentSpanID;
    r.Org = hc->Org;
    r.Az = hc->Az;
    r.Su = opts->Su.empty() ? hc->Su : opts->Su;
    r.Wks = hc->Wks;
    r.Env = hc->Env;
    r.NodeID = hc->NodeID;
    r.ServiceID = hc->ServiceID;
    r.InstanceID = hc->InstanceID;
    r.TopicID = opts->EventID;
    r.SrcServiceID = hc->ServiceID;
    r.ErrorCode = std::move(error_code);
    r.ErrorMsg = std::move(error_msg);
    r.Attach = Base64Encode(Sprintf("packetSize:%d", 0));
    apm::DoAPMLogging(ctx, r);
    return ctx;
  }

  Result<Context> Before(const Context& ctx, Request&, RequestOptions* opts) const override {
    if (opts == nullptr) {
      log::Info(ctx, "APM-Before:options is empty, skip APM logging!");
      return ctx;
    }
    if (!opts->IsLocalCall) {
      log::Debugsf("The request is not local call, skip APM logging!");
      return ctx;
    }
    if (!ApmEnabled()) return ctx;
    return ctx.WithValue(std::string(kClientStartTimestampKey), SysClock::now());
  }

  std::string String() const override { return "APM"; }
};

// ---- LOGGING ------------------------------------------------------------------

constexpr std::string_view kBeforeFormat = "logging.Before, request:[%++v]";
constexpr std::string_view kAfterFormat = "logging.After, request:[%++v]-responseMeta:[%++v]";

// The text of a context value of another type than text.
std::string AnyText(const std::any& v) {
  if (const auto* p = std::any_cast<std::int64_t>(&v)) return Sprintf("%v", *p);
  if (const auto* p = std::any_cast<int>(&v)) return Sprintf("%v", *p);
  if (const auto* p = std::any_cast<bool>(&v)) return Sprintf("%v", *p);
  if (const auto* p = std::any_cast<double>(&v)) return Sprintf("%v", *p);
  return Sprintf("<%s>", v.type().name());
}

class LoggingCallWrapper final : public Wrapper {
 public:
  Result<Context> After(const Context& ctx, Request& req, const ResponseMeta* meta,
                        RequestOptions* opts) const override {
    if (!log::IsEnable(log::kDebugLevel)) return ctx;
    if (LegacyMode()) {
      log::Debugf(ctx, kAfterFormat, MaskedRequestText(req), MaskedMetaText(meta));
      return ctx;
    }
    if (opts == nullptr || !opts->EnableLogging) return ctx;
    Stopwatch watch(ctx, "######time cost in `Logging` wrapper(After) greater than 10 ms:%++v");
    const auto* start = ctx.Value<SysClock::time_point>(kDownstreamStartTimeKey);
    if (start == nullptr) {
      log::Debugf(ctx, kAfterFormat, MaskedRequestText(req), MaskedMetaText(meta));
      return ctx;
    }
    const std::string message = Sprintf(kAfterFormat, MaskedRequestText(req), MaskedMetaText(meta));
    static constexpr std::string_view kTraceKeys[] = {"traceId", "parentId", "spanId", "serviceID",
                                                      "topicID"};
    // The pairs point into these; both are sized up front so nothing moves.
    std::vector<std::string> texts;
    texts.reserve(std::size(kTraceKeys) + 2);
    std::vector<FormatArg> kvs;
    kvs.reserve(2 * (std::size(kTraceKeys) + 1));
    for (const auto& key : kTraceKeys) {
      const std::any* v = ctx.Find(key);
      if (v == nullptr || !v->has_value()) continue;
      if (const auto* s = std::any_cast<std::string>(v)) {
        if (s->empty()) continue;
        kvs.emplace_back(key);
        kvs.emplace_back(*s);
      } else {
        kvs.emplace_back(key);
        kvs.emplace_back(texts.emplace_back(AnyText(*v)));
      }
    }
    static constexpr std::string_view kTimeCostKey = "downstreamTimeCost";
    kvs.emplace_back(kTimeCostKey);
    kvs.emplace_back(texts.emplace_back(
        FormatDuration(std::chrono::duration_cast<Duration>(SysClock::now() - *start))));
    log::detail::Sw(log::kDebugLevel, message, kvs);
    return ctx;
  }

  Result<Context> Before(const Context& ctx, Request& req, RequestOptions* opts) const override {
    const bool debug = log::IsEnable(log::kDebugLevel);
    if (LegacyMode()) {
      if (debug) log::Debugf(ctx, kBeforeFormat, MaskedRequestText(req));
      return ctx;
    }
    if (debug) {
      Stopwatch watch(ctx, "######time cost in `Logging` wrapper(Before) greater than 10 ms:%++v");
      if (opts != nullptr && opts->EnableLogging) {
        log::Debugf(ctx, kBeforeFormat, MaskedRequestText(req));
      }
    }
    return ctx.WithValue(std::string(kDownstreamStartTimeKey), SysClock::now());
  }

  std::string String() const override { return "LOGGING"; }
};

}  // namespace

WrapperPtr ApmWrapper() {
  static const WrapperPtr* w = new WrapperPtr(std::make_shared<ApmCallWrapper>());
  return *w;
}

WrapperPtr LoggingWrapper() {
  static const WrapperPtr* w = new WrapperPtr(std::make_shared<LoggingCallWrapper>());
  return *w;
}

std::vector<WrapperPtr> DefaultCallWrappers() { return {ApmWrapper(), LoggingWrapper(), TraceWrapper()}; }

}  // namespace kit::client::mesh
