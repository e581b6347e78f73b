/*
 * Wraps the body of each successful reply in the service's response template after the handler has
 * run. A null reply is skipped, and a reply whose error code property is set, in any letter case,
 * is left as it is. Otherwise the template from the handler contexts, or the default one when none
 * is set, is parsed once per thread for each text. It is then rendered with the error code and the
 * old body as data. In legacy mode at debug level, a masked copy of the reply is logged.
 */
#include <optional>
#include <string>
#include <string_view>

#include "kit/common/error.h"
#include "kit/common/error_reply.h"
#include "kit/common/mode.h"
#include "kit/common/template.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/interceptor/interceptor.h"
#include "kit/log/log.h"
#include "kit/masker/masker.h"

namespace kit::interceptor {
namespace {

class ServerResponse final : public Interceptor {
 public:
  Result<void> PreHandle(const Context&, const Message&) const override { return {}; }

  Result<void> PostHandle(const Context& ctx, const Message&, MessagePtr reply) const override {
    if (!reply) {
      log::Debug(ctx, "The response is empty, skip the following logic!");
      return {};
    }
    // Error replies were already rendered from the template by the error-reply
    // builder.
    if (!reply->GetAppPropertyIgnoreCaseSilence(ErrorCodeKey()).empty()) {
      if (LegacyMode() && log::IsEnable(log::kDebugLevel)) {
        const MessagePtr shown = masker::MaskSecretsInMessage(*reply);
        log::Debugf(ctx,
                    "Failed to execute service, skip error wrapper, response header:[%s],"
                    "response body:[%s]",
                    shown->AppPropsToString(), shown->Body);
      }
      return {};
    }

    std::string_view text = kDefaultResponseTemplate;
    const contexts::HandlerContextsPtr hc = contexts::HandlerContextsFromContext(ctx);
    if (hc && !hc->ResponseTemplate.empty()) text = hc->ResponseTemplate;
    // A service answers with one template; keep the last one parsed on
    // this thread instead of parsing it for every reply.
    thread_local std::string cached_text;
    thread_local std::optional<Template> cached;
    // Compared by text rather than by address, so a different template on the same thread is
    // parsed again. On a parse failure both cached values stay as they were and the error is
    // returned.
    if (!cached || cached_text != text) {
      auto parsed = Template::Parse("response", text);
      if (!parsed) return Fail(std::move(parsed).error());
      cached = std::move(*parsed);
      cached_text = text;
    }
    const Template* tmpl = &*cached;

    // The body is replaced by the rendered text.
    const std::string error_code = GetFinalErrorCode("0");
    const Template::Pair values[] = {
        {"errorCode", error_code},
        {"errorMsg", ""},
        {"errorStack", ""},
        {"data", reply->Body.empty() ? std::string_view("null") : std::string_view(reply->Body)},
    };
    std::string rendered;
    // Room for the template, the body and the error code together, so the rendered text seldom
    // needs to grow.
    rendered.reserve(text.size() + reply->Body.size() + error_code.size());
    tmpl->Execute(values, rendered);
    reply->Body = std::move(rendered);

    if (LegacyMode() && log::IsEnable(log::kDebugLevel)) {
      // A masked copy is logged, so the reply that is sent on keeps its clear values.
      const MessagePtr shown = masker::MaskSecretsInMessage(*reply);
      log::Debugf(ctx,
                  "Successfully to execute post handle of `server response`, response "
                  "header:[%s],response body:[%s]",
                  shown->AppPropsToString(), shown->Body);
    }
    return {};
  }

  std::string String() const override { return "SERVER-RESPONSE"; }
};

}  // namespace

InterceptorPtr ServerResponseInterceptor() {
  // Built once, on first use, and the same instance is shared by every caller.
  static const InterceptorPtr instance = std::make_shared<const ServerResponse>();
  return instance;
}

}  // namespace kit::interceptor
