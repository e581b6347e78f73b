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
#include "kit/client/mesh/internal.h"
#include "kit/client/mesh/mesh_client.h"
#include "kit/common/base64.h"
#include "kit/common/error.h"
#include "kit/common/mode.h"
#include "kit/common/text.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/log/log.h"
#include "kit/log/request_fields.h"
#include "kit/masker/masker.h"

namespace kit::client::mesh {
namespace {

using SysClock = std::chrono::system_clock;

constexpr std::string_view kClientStartTimestampKey = "_CS_START_TIMESTAMP";
constexpr std::string_view kDownstreamStartTimeKey = "DownstreamServiceLoggingStartTime";

// ---- Masking of logged bodies and properties --------------------------------

// The body as the server side logs it: in JSON, the value of every
// secret-named member masked; any other text (cut JSON, an XML reply) shown
// whole only where it can hold no secret, else not shown.
std::string MaskForLog(std::string_view body) { return masker::MaskSecretsInText(body); }

// The property map with each value as the log shows it.
StringMap MaskForLog(const StringMap& props) { return masker::MaskSecretProperties(props); }

// Options to print with their header maps as a log shows them.
struct MaskedOptions {
  const RequestOptions& options;
  StringMap header;
  StringMap original_header;
};

void KitFormat(FormatState& st, const MaskedOptions& m) {
  detail::FormatOptions(st, m.options, m.header, m.original_header);
}

// The request's text form (Request::String) with its body and properties masked.
std::string MaskedRequestText(const Request& req) {
  std::string body;
  if (req.Body().absent()) {
    body = "null";
  } else if (auto j = req.Body().MarshalJson()) {
    body = std::move(*j);
  }
  return "{request:" + MaskForLog(body) +
         " opts::" + detail::MaskedOptionsText(req.RequestOptions()) + "}";
}

// The reply meta's text form with its body and header masked; "<nil>" when absent.
std::string MaskedMetaText(const ResponseMeta* meta) {
  if (meta == nullptr) return "<nil>";
  std::optional<std::string> body;
  if (meta->Body()) body = MaskForLog(*meta->Body());
  return ResponseMeta(std::move(body), MaskForLog(meta->Header())).String();
}

// ---- Helpers ------------------------------------------------------------------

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
    log::SlowStepWatch watch(ctx,
                             "######time cost in `APM` wrapper(After) greater than 10 ms:%++v");
    if (!apm::Enabled()) return ctx;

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

    apm::ApmRecord r = apm::NewRecord("c", *hc, *hc->SpanContexts);
    r.StartTimestamp = apm::UnixMicros(*start);
    r.DurationMicroseconds = apm::UnixMicros(SysClock::now()) - r.StartTimestamp;
    r.Su = opts->Su.empty() ? hc->Su : opts->Su;
    r.TopicID = opts->EventID;
    r.ErrorCode = std::move(error_code);
    r.ErrorMsg = std::move(error_msg);
    r.Attach = apm::PacketSizeAttach(0);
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
    if (!apm::Enabled()) return ctx;
    return ctx.WithValue(std::string(kClientStartTimestampKey), SysClock::now());
  }

  std::string String() const override { return "APM"; }
};

// ---- LOGGING ------------------------------------------------------------------

constexpr std::string_view kBeforeFormat = "logging.Before, request:[%++v]";
constexpr std::string_view kAfterFormat = "logging.After, request:[%++v]-responseMeta:[%++v]";

class LoggingCallWrapper final : public Wrapper {
 public:
  Result<Context> After(const Context& ctx, Request& req, const ResponseMeta* meta,
                        RequestOptions* opts) const override {
    if (!log::IsEnable(log::kDebugLevel)) return ctx;
    if (opts != nullptr && opts->BodyOutOfLogs) return ctx;
    if (LegacyMode()) {
      log::Debugf(ctx, kAfterFormat, MaskedRequestText(req), MaskedMetaText(meta));
      return ctx;
    }
    if (opts == nullptr || !opts->EnableLogging) return ctx;
    log::SlowStepWatch watch(ctx,
                             "######time cost in `Logging` wrapper(After) greater than 10 ms:%++v");
    const auto* start = ctx.Value<SysClock::time_point>(kDownstreamStartTimeKey);
    if (start == nullptr) {
      log::Debugf(ctx, kAfterFormat, MaskedRequestText(req), MaskedMetaText(meta));
      return ctx;
    }
    const std::string message = Sprintf(kAfterFormat, MaskedRequestText(req), MaskedMetaText(meta));
    log::RequestFields fields(ctx, log::kRequestKeys);
    fields.Add("downstreamTimeCost",
               FormatDuration(std::chrono::duration_cast<Duration>(SysClock::now() - *start)));
    log::detail::Sw(log::kDebugLevel, message, fields.Pairs());
    return ctx;
  }

  Result<Context> Before(const Context& ctx, Request& req, RequestOptions* opts) const override {
    const bool debug = log::IsEnable(log::kDebugLevel) && !(opts != nullptr && opts->BodyOutOfLogs);
    if (LegacyMode()) {
      if (debug) log::Debugf(ctx, kBeforeFormat, MaskedRequestText(req));
      return ctx;
    }
    if (debug) {
      log::SlowStepWatch watch(
          ctx, "######time cost in `Logging` wrapper(Before) greater than 10 ms:%++v");
      if (opts != nullptr && opts->EnableLogging) {
        log::Debugf(ctx, kBeforeFormat, MaskedRequestText(req));
      }
    }
    return ctx.WithValue(std::string(kDownstreamStartTimeKey), SysClock::now());
  }

  std::string String() const override { return "LOGGING"; }
};

}  // namespace

namespace detail {

std::string MaskedOptionsText(const RequestOptions& o) {
  StringMap header;
  {
    std::shared_lock lock(o.HeaderLock);
    header = MaskForLog(o.Header);
  }
  return Sprintf("%++v", MaskedOptions{o, std::move(header), MaskForLog(o.OriginalHeader)});
}

}  // namespace detail

WrapperPtr ApmWrapper() {
  static const WrapperPtr* w = new WrapperPtr(std::make_shared<ApmCallWrapper>());
  return *w;
}

WrapperPtr LoggingWrapper() {
  static const WrapperPtr* w = new WrapperPtr(std::make_shared<LoggingCallWrapper>());
  return *w;
}

std::vector<WrapperPtr> DefaultCallWrappers() {
  return {ApmWrapper(), LoggingWrapper(), TraceWrapper(), AddressingWrapper()};
}

}  // namespace kit::client::mesh
