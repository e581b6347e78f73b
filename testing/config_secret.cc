/*
 * Seals the password with the crypto library's AES-CBC and base64-encodes it; a failed seal yields
 * an empty string.
 */
#include "testing/config_secret.h"

#include "kit/common/base64.h"
#include "orvix-common/crypto/aes_cbc.h"

namespace kit::testing {

std::string EncryptConfigPassword(std::string_view plain, std::string_view key) {
  auto sealed = orvix::crypto::AesCBCEncrypt(plain, key);
  return sealed ? Base64Encode(*sealed) : std::string();
}

}  // namespace kit::testing
