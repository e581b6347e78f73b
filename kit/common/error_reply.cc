/*
 * Builds the failure reply for an error. The error is made coded and its body rendered from the
 * template. The final code and message go under the status, code and message properties, then the
 * error's extra headers and the custom hook are applied.
 */
#include "kit/common/error_reply.h"

#include "kit/common/mode.h"

namespace kit {

std::string_view ErrorCodeKey() { return LegacyMode() ? "retErrCode" : "errorCode"; }
std::string_view ErrorMsgKey() { return LegacyMode() ? "retErrMsg" : "errorMsg"; }

MessagePtr WrapperErrorResponse(const Error& err, std::string_view lang,
                                std::string_view response_template,
                                const CustomErrorWrapperFn& custom,
                                const std::optional<std::string>& data) {
  // A plain error is wrapped under SY99999999, so every reply carries a code. A coded error is
  // used as it is.
  Error e = err.coded() ? err : Wrap(code::kSystemInternalError, err, 0);
  Error::Body b = e.WrapError(lang, response_template, data);
  std::string code = RemoveLBR(b.code);
  std::string message = RemoveLBR(b.message);
  auto props = std::make_shared<StringMap>();
  props->insert_or_assign(std::string(prop::kRetStatus), std::string("F"));
  props->insert_or_assign(std::string(ErrorCodeKey()), code);
  props->insert_or_assign(std::string(prop::kRetMsgCode), code);
  props->insert_or_assign(std::string(ErrorMsgKey()), message);
  props->insert_or_assign(std::string(prop::kRetMessage), message);
  auto reply = NewMessage();
  reply->SetAppProps(std::move(props));
  reply->Body = std::move(b.body);
  for (const auto& [k, v] : e.ext_header()) reply->SetAppProperty(k, v);
  if (!e.duplicate_error_code_to().empty()) {
    reply->SetAppProperty(e.duplicate_error_code_to(), code);
  }
  // The hook gets the code and message before line breaks were removed. It runs last, so it may
  // overwrite any property set above.
  if (custom) custom(b.code, b.message, *reply);
  return reply;
}

}  // namespace kit
