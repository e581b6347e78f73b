#include "orvix-common/crypto/signature.h"

#include "kit/common/base64.h"
#include "kit/common/cipher.h"
#include "orvix-common/crypto/aes_cbc.h"

namespace orvix::crypto {

std::string SignatureByBytes(std::string_view key, std::string_view /*body*/,
                             std::string_view request_time) {
  // A request time seals in one block: straight under the thread's kept key
  // schedule, with the key's first block as the IV as AesCBCEncrypt has it.
  std::string sealed;
  if (key.size() >= kit::LengthOfAesCommonIv &&
      kit::AppendShortAesCbcSeal(sealed, key, key.substr(0, kit::LengthOfAesCommonIv),
                                 request_time)) {
    return kit::Base64Encode(sealed);
  }
  auto record = AesCBCEncrypt(request_time, key);
  if (!record) return {};
  return kit::Base64Encode(*record);
}

}  // namespace orvix::crypto
