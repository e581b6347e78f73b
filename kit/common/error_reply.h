// Error replies: the Message a requester receives when a request fails.
//
// The reply carries "RetStatus" = "F", the final code under the error-code key
// and "RetMsgCode", the message under the error-message key and "RetMessage"
// (line breaks turned into blanks), the error's extra headers, and a body
// rendered from the service's response template. The two keys are
// "errorCode"/"errorMsg", or "retErrCode"/"retErrMsg" in legacy mode.
// Thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/common/error.h"
#include "kit/common/message.h"

namespace kit {

// Reply property names.
namespace prop {
inline constexpr std::string_view kRetStatus = "RetStatus";
inline constexpr std::string_view kRetMsgCode = "RetMsgCode";
inline constexpr std::string_view kRetMessage = "RetMessage";
}  // namespace prop

// The error-code and error-message property names of the mode in force.
std::string_view ErrorCodeKey();
std::string_view ErrorMsgKey();

// Given the raw final code and message and the finished reply; may change it.
using CustomErrorWrapperFn =
    std::function<void(const std::string& code, const std::string& message, Message& reply)>;

// `data` is the first response-data element already printed with %v, if any.
MessagePtr WrapperErrorResponse(const Error& err, std::string_view lang,
                                std::string_view response_template,
                                const CustomErrorWrapperFn& custom = nullptr,
                                const std::optional<std::string>& data = std::nullopt);

}  // namespace kit
