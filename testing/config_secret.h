// The configured form of a broker management password, for tests and load
// programs that write an operator configuration: standard base64 of the
// AES-CBC ciphertext under `key` (16, 24 or 32 bytes), with the key's first
// 16 bytes as IV and the usual block fill. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kit::testing {

std::string EncryptConfigPassword(std::string_view plain, std::string_view key);

}  // namespace kit::testing
