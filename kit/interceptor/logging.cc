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
  std::string_view legacy_prefix;  // the legacy line: this, the message, "]"
  std::string_view mask_failure;
  std::string_view legacy_mask_failure;
  config::TextList config::Log::*header_rules;
  config::TextList config::Log::*body_rules;
};

constexpr Side kRequestSide{"Request",
                            "Request:[",
                            "Failed to do the header mask for request, error:%++v",
                            "Failed to do the body mask for request, error:%++v",
                            &config::Log::RequestHeaderMaskRules,
                            &config::Log::RequestBodyMaskRules};
constexpr Side kResponseSide{"Response",
                             "Response:[",
                             "Failed to do the header mask for response, error:%++v",
                             "Failed to do the body mask for response, error:%++v",
                             &config::Log::ResponseHeaderMaskRules,
                             &config::Log::ResponseBodyMaskRules};

std::span<const std::string> Rules(const config::TextList& list) {
  if (!list) return {};
  return *list;
}

bool Stamped(const contexts::HandlerContexts* hc) {
  return hc != nullptr && hc->StartHandleTime != SysClock::time_point{};
}

std::string TimeCost(const contexts::HandlerContexts& hc) {
  return FormatDuration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(SysClock::now() - hc.StartHandleTime));
}

// The line of the normal form: the masked copy of `msg` as its message
// (none when masking failed, so that the unmasked message never reaches the
// line; none for no message), then the trace key list. The masked text is
// written straight into the line.
void WriteLine(const Context& ctx, const Message* msg, const Side& side,
               const config::Log* settings, const contexts::HandlerContexts* timed) {
  MessagePtr copy;
  if (msg != nullptr && settings != nullptr) {
    const config::Log& l = *settings;
    auto masked =
        masker::MaskMessageForLog(ctx, Rules(l.HeaderMaskRules), Rules(l.*side.header_rules),
                                  Rules(l.MaskRules), Rules(l.*side.body_rules), *msg);
    if (masked) {
      copy = std::move(*masked);
    } else {
      log::Errorf(ctx, side.mask_failure, masked.error());
      msg = nullptr;
    }
  }
  log::RequestFields fields(ctx, log::kRequestKeys);
  fields.Add("MessageType", std::string(side.message_type));
  if (timed != nullptr) fields.Add("timeCost", TimeCost(*timed));
  log::detail::SwBy(
      log::kInfoLevel,
      [&](std::string& out, bool escaped, std::size_t tail) {
        if (msg == nullptr) return;
        if (copy == nullptr) {
          if (escaped) {
            masker::AppendMaskedMessageTextEscaped(out, *msg, tail);
          } else {
            masker::AppendMaskedMessageText(out, *msg, tail);
          }
        } else if (escaped) {
          copy->AppendJsonAsText(out, copy->Body, nullptr, tail);
        } else {
          copy->AppendJson(out, copy->Body, nullptr, tail);
        }
      },
      fields.Pairs());
}

// The legacy line: the side's prefix, the masked copy of `msg` in the
// legacy form (none for no message, or when masking failed), "]"; with the
// context's fields, or with the trace keys and the time taken when `timed`.
// Only the body and only the common body rules are masked by rule, and a
// copy masked by rules carries no app properties. Without rules the masked
// text is written straight into the line.
void WriteLegacyLine(const Context& ctx, const Message* msg, const Side& side,
                     const config::Log* settings, const contexts::HandlerContexts* timed) {
  std::string ruled;  // the copy masked by rules, in the legacy form
  const std::span<const std::string> rules =
      settings ? Rules(settings->MaskRules) : std::span<const std::string>();
  if (msg != nullptr && !msg->Body.empty() && !rules.empty()) {
    auto body = masker::MaskBodyForLog(msg->Body, rules);
    if (body) {
      MessagePtr copy = masker::MessageHead(*msg);
      copy->Body = std::move(body->value);
      ruled = copy->String();
    } else {
      log::Errorf(ctx, side.legacy_mask_failure, body.error());
    }
    msg = nullptr;
  }
  const auto write = [&](std::string& out, bool escaped, std::size_t tail) {
    out += side.legacy_prefix;
    if (msg != nullptr) {
      if (escaped) {
        masker::AppendMaskedMessageTextEscaped(out, *msg, tail + 1);
      } else {
        masker::AppendMaskedMessageText(out, *msg, tail + 1);
      }
    } else if (escaped) {
      out.reserve(out.size() + JsonEscapedSize(ruled, false) + tail + 1);
      AppendJsonEscaped(out, ruled, false);
    } else {
      out += ruled;
    }
    out += ']';
  };
  if (timed == nullptr) {
    log::detail::CtxBy(log::kInfoLevel, ctx, write);
    return;
  }
  log::RequestFields fields(ctx, log::kTraceKeys);
  fields.Add("timeCost", TimeCost(*timed));
  log::detail::SwBy(log::kInfoLevel, write, fields.Pairs());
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
      WriteLegacyLine(ctx, reply.get(), kResponseSide, settings.get(), timed);
      return {};
    }
    WriteLine(ctx, reply.get(), kResponseSide, settings.get(), timed);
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
      WriteLegacyLine(ctx, &request, kRequestSide, settings.get(), nullptr);
      return {};
    }
    WriteLine(ctx, &request, kRequestSide, settings.get(), nullptr);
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
