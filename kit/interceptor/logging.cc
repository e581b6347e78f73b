// "LOGGING": the request and reply lines of the handled requests.

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kit/common/mode.h"
#include "kit/common/text.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/handler/config/service_configs.h"
#include "kit/interceptor/interceptor.h"
#include "kit/log/log.h"
#include "kit/log/request_fields.h"
#include "kit/masker/masker.h"

namespace kit::interceptor {
namespace {

namespace config = handler::config;
using SysClock = std::chrono::system_clock;

// What differs between the request line and the reply line.
struct Side {
  std::string_view message_type;  // "MessageType" of the line
  std::string_view legacy_format;
  std::string_view mask_failure;
  std::string_view legacy_mask_failure;
  config::TextList config::Log::*header_rules;
  config::TextList config::Log::*body_rules;
};

constexpr Side kRequestSide{"Request",
                            "Request:[%++v]",
                            "Failed to do the header mask for request, error:%++v",
                            "Failed to do the body mask for request, error:%++v",
                            &config::Log::RequestHeaderMaskRules,
                            &config::Log::RequestBodyMaskRules};
constexpr Side kResponseSide{"Response",
                             "Response:[%++v]",
                             "Failed to do the header mask for response, error:%++v",
                             "Failed to do the body mask for response, error:%++v",
                             &config::Log::ResponseHeaderMaskRules,
                             &config::Log::ResponseBodyMaskRules};

std::span<const std::string> Rules(const config::TextList& list) {
  if (!list) return {};
  return *list;
}

// The text form of the masked copy of `msg`; empty when masking failed, so
// that the unmasked message never reaches the line.
std::string MaskedText(const Context& ctx, const Message& msg, const Side& side,
                       const config::Log* settings) {
  if (settings == nullptr) return masker::MaskSecretsInMessage(msg)->String();
  const config::Log& l = *settings;
  auto copy = masker::MaskMessageForLog(ctx, Rules(l.HeaderMaskRules), Rules(l.*side.header_rules),
                                        Rules(l.MaskRules), Rules(l.*side.body_rules), msg);
  if (!copy) {
    log::Errorf(ctx, side.mask_failure, copy.error());
    return {};
  }
  return (*copy)->String();
}

// The legacy form: only the body, only the common body rules; a copy masked
// by rules carries no app properties.
std::string LegacyMaskedText(const Context& ctx, const Message& msg, const Side& side,
                             const config::Log* settings) {
  const std::span<const std::string> rules =
      settings ? Rules(settings->MaskRules) : std::span<const std::string>();
  if (msg.Body.empty() || rules.empty()) return masker::MaskSecretsInMessage(msg)->String();
  auto body = masker::MaskBodyForLog(msg.Body, rules);
  if (!body) {
    log::Errorf(ctx, side.legacy_mask_failure, body.error());
    return {};
  }
  MessagePtr copy = masker::MessageHead(msg);
  copy->Body = std::move(body->value);
  return copy->String();
}

bool Stamped(const contexts::HandlerContexts* hc) {
  return hc != nullptr && hc->StartHandleTime != SysClock::time_point{};
}

std::string TimeCost(const contexts::HandlerContexts& hc) {
  return FormatDuration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(SysClock::now() - hc.StartHandleTime));
}

// The line of the normal form: the message, then the trace key list.
void WriteLine(const Context& ctx, const std::string& text, const Side& side,
               const contexts::HandlerContexts* timed) {
  log::RequestFields fields(ctx, log::kRequestKeys);
  fields.Add("MessageType", std::string(side.message_type));
  if (timed != nullptr) fields.Add("timeCost", TimeCost(*timed));
  log::detail::Sw(log::kInfoLevel, text, fields.Pairs());
}

class LoggingServer final : public Interceptor {
 public:
  explicit LoggingServer(LogSettingsSource log_settings) : log_settings_(std::move(log_settings)) {}

  Result<void> PostHandle(const Context& ctx, const Message&, MessagePtr reply) const override {
    log::SlowStepWatch watch(ctx,
                             "######time cost in `Logging` interceptor(PostHandle) greater than "
                             "10 ms:%++v");
    if (!log::IsEnable(log::kInfoLevel)) return {};
    const contexts::HandlerContextsPtr hc = contexts::HandlerContextsFromContext(ctx);
    const contexts::HandlerContexts* timed = Stamped(hc.get()) ? hc.get() : nullptr;

    const std::shared_ptr<const config::Log> settings = Settings();
    if (LegacyMode()) {
      const std::string text =
          reply ? LegacyMaskedText(ctx, *reply, kResponseSide, settings.get()) : "";
      if (timed == nullptr) {
        log::Infof(ctx, kResponseSide.legacy_format, text);
        return {};
      }
      log::RequestFields fields(ctx, log::kTraceKeys);
      fields.Add("timeCost", TimeCost(*timed));
      log::detail::Sw(log::kInfoLevel, Sprintf(kResponseSide.legacy_format, text), fields.Pairs());
      return {};
    }
    const std::string text = reply ? MaskedText(ctx, *reply, kResponseSide, settings.get()) : "";
    WriteLine(ctx, text, kResponseSide, timed);
    return {};
  }

  Result<void> PreHandle(const Context& ctx, const Message& request) const override {
    log::SlowStepWatch watch(ctx,
                             "######time cost in `Logging` interceptor(PreHandle) greater than "
                             "10 ms:%++v");
    if (const contexts::HandlerContextsPtr hc = contexts::HandlerContextsFromContext(ctx)) {
      hc->StartHandleTime = SysClock::now();
    }
    if (!log::IsEnable(log::kInfoLevel)) return {};
    const std::shared_ptr<const config::Log> settings = Settings();
    if (LegacyMode()) {
      log::Infof(ctx, kRequestSide.legacy_format,
                 LegacyMaskedText(ctx, request, kRequestSide, settings.get()));
      return {};
    }
    WriteLine(ctx, MaskedText(ctx, request, kRequestSide, settings.get()), kRequestSide, nullptr);
    return {};
  }

  std::string String() const override { return "LOGGING"; }

 private:
  std::shared_ptr<const config::Log> Settings() const {
    return log_settings_ ? log_settings_() : nullptr;
  }

  LogSettingsSource log_settings_;
};

}  // namespace

InterceptorPtr LoggingServerInterceptor(LogSettingsSource log_settings) {
  return std::make_shared<const LoggingServer>(std::move(log_settings));
}

}  // namespace kit::interceptor
