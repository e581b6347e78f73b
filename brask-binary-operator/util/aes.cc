/*
 * Turns the base64 text into raw bytes, then passes them to the AES-CBC decryption; a base64 error
 * is returned unchanged.
 */
#include "brask-binary-operator/util/aes.h"

#include "kit/common/base64.h"
#include "orvix-common/crypto/aes_cbc.h"

namespace brask::util {

kit::Result<std::string> DecryptByAES(std::string_view encrypted, std::string_view key) {
  auto decoded = kit::Base64Decode(encrypted);
  if (!decoded) return kit::Fail(decoded.error());
  return orvix::crypto::AesCBCDecrypt(*decoded, key);
}

}  // namespace brask::util
