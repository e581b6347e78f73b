// "APM": the server lines ("s") of the APM record file for local calls.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "kit/apm/apm.h"
#include "kit/common/base64.h"
#include "kit/common/mode.h"
#include "kit/common/text.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/interceptor/interceptor.h"
#include "kit/log/log.h"
#include "kit/log/request_fields.h"

namespace kit::interceptor {
namespace {

using SysClock = std::chrono::system_clock;

// Read from the request's app properties without regard to case (the tests send "ISLOCALCALL"),
// and only the exact value "1" counts.
constexpr std::string_view kIsLocalCallKey = "isLocalCall";
// PreHandle writes the arrival time here in Unix microseconds and PostHandle reads it back from
// the same request, so both calls must see the same message object.
constexpr std::string_view kStartTimestampKey = "_SR_START_TIMESTAMP";

// A call served by this process's own executor while APM is on.
bool Measured(const Message& request) {
  // Both PreHandle and PostHandle return at once when this is false, so neither the stamp nor the
  // record line is written.
  return apm::Enabled() && request.GetAppPropertyIgnoreCaseSilence(kIsLocalCallKey) == "1";
}

// The service unit of the exchange: "dstSu" when the request names one,
// otherwise "dstDcn"; empty falls back to the handling service's own.
std::string ServiceUnit(const Message& request, const contexts::HandlerContexts& hc) {
  std::string su;
  if (const StringMap* t = request.TopicAttribute.get()) {
    // A present dstSu wins even when empty, and dstDcn is then not read: {dstSu:"", dstDcn:"dcn9"}
    // gives "", which falls back to the handler's own unit.
    if (auto it = t->find(topic::kDstSu); it != t->end()) {
      su = it->second;
    } else if (auto dcn = t->find(topic::kDstDcn); dcn != t->end()) {
      su = dcn->second;
    }
  }
  return su.empty() ? hc.Su : su;
}

class ApmServer final : public Interceptor {
 public:
  Result<void> PostHandle(const Context& ctx, const Message& request,
                          MessagePtr reply) const override {
    if (!Measured(request)) return {};
    log::SlowStepWatch watch(ctx,
                             "######time cost in `APM` interceptor(PostHandle) greater than 10 "
                             "ms:%++v");
    const contexts::HandlerContextsPtr hc = contexts::HandlerContextsFromContext(ctx);
    if (!hc) {
      log::Errorf(ctx, "Cannot found handler contexts in context");
      return {};
    }
    if (!hc->SpanContexts) {
      log::Errorf(ctx, "Cannot found span contexts in handler contexts");
      return {};
    }
    const std::string start_text = request.GetAppPropertyIgnoreCaseSilence(kStartTimestampKey);
    if (start_text.empty()) {
      log::Info(ctx, "Cannot found the SR(server receive) start timestamp");
      return {};
    }
    // Text such as "12ab" fails to parse; the failure is only logged and the call still returns
    // success.
    const Result<std::int64_t> start = ParseInt(start_text);
    if (!start) {
      log::Errorf(ctx, "parse CS start timestamp[%s] to int64 failed,err=%v", start_text,
                  start.error());
      return {};
    }

    apm::ApmRecord r = apm::NewRecord("s", *hc, *hc->SpanContexts);
    r.StartTimestamp = *start;
    // The duration is now minus the stamp, both in microseconds, so it covers everything run
    // between PreHandle and PostHandle.
    r.DurationMicroseconds = apm::UnixMicros(SysClock::now()) - *start;
    r.Su = ServiceUnit(request, *hc);
    r.TopicID = request.GetMsgTopicId();
    // In legacy mode, or with no reply, the code and message fields stay empty.
    if (reply && !LegacyMode()) {
      // The first key is preferred whenever it is present, even with an empty value; the second
      // key is read only when the first is absent.
      r.ErrorCode = reply->GetAppPropertyEitherSilence("errorCode", "RetMsgCode");
      r.ErrorMsg = reply->GetAppPropertyEitherSilence("errorMsg", "RetMessage");
      // Only a non-empty message is encoded: "disk full" becomes "ZGlzayBmdWxs".
      if (!r.ErrorMsg.empty()) r.ErrorMsg = Base64Encode(r.ErrorMsg);
    }
    // The size is taken from the request body, not the reply: a 1234-byte body gives the base64 of
    // "packetSize:1234".
    r.Attach = apm::PacketSizeAttach(static_cast<std::int64_t>(request.Body.size()));
    apm::DoAPMLogging(ctx, r);
    return {};
  }

  Result<void> PreHandle(const Context&, const Message& request) const override {
    if (!Measured(request)) return {};
    // The executor's request is a non-const message; the stamp stays on it
    // for the handler to see.
    const_cast<Message&>(request).SetAppProperty(kStartTimestampKey,
                                                 std::to_string(apm::UnixMicros(SysClock::now())));
    return {};
  }

  std::string String() const override { return "APM"; }
};

}  // namespace

InterceptorPtr ApmServerInterceptor() {
  // One instance, built on first use, serves every call.
  static const InterceptorPtr instance = std::make_shared<const ApmServer>();
  return instance;
}

}  // namespace kit::interceptor
