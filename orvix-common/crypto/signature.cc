/*
 * Signs a request by sealing only its request time under the key with AES-CBC and base64-encoding
 * the result, returning the empty text when the seal fails.
 */
#include "orvix-common/crypto/signature.h"

#include "kit/common/base64.h"
#include "orvix-common/crypto/aes_cbc.h"

namespace orvix::crypto {

std::string SignatureByBytes(std::string_view key, std::string_view /*body*/,
                             std::string_view request_time) {
  auto sealed = AesCBCEncrypt(request_time, key);
  if (!sealed) return {};
  return kit::Base64Encode(*sealed);
}

}  // namespace orvix::crypto
