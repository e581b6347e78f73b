// Decryption of the configured management password.
#pragma once

#include <string>
#include <string_view>

#include "kit/common/result.h"

namespace brask::util {

// Decodes `encrypted` as standard base64 and decrypts it with AES-CBC under
// `key` (16, 24 or 32 bytes), using the key's first 16 bytes as IV; removes
// as many trailing bytes as the last byte says (0 removes nothing). Keeps no
// state; safe from any thread.
kit::Result<std::string> DecryptByAES(std::string_view encrypted, std::string_view key);

}  // namespace brask::util
