// Standard base64 with padding (RFC 4648).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/common/result.h"

namespace kit {

std::string Base64Encode(std::string_view bytes);
// Strict decoding: the standard alphabet, padding required, no blanks. An
// invalid input is a plain error naming the offset of the first bad byte.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace kit
