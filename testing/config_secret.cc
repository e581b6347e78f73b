#include "testing/config_secret.h"

#include "kit/common/base64.h"
#include "kit/common/cipher.h"

namespace kit::testing {

std::string EncryptConfigPassword(std::string_view plain, std::string_view key) {
  auto sealed = CryptRaw("CBC", key, key.substr(0, 16), true, PKCS7Padding(plain, 16));
  return sealed ? Base64Encode(*sealed) : std::string();
}

}  // namespace kit::testing
