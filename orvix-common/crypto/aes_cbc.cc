#include "orvix-common/crypto/aes_cbc.h"

#include "kit/common/cipher.h"

namespace orvix::crypto {

namespace {

kit::AES CbcUnder(std::string_view key) {
  // A key shorter than one block is refused by the cipher before the IV is used.
  return kit::NewAESWithFixedIV("PKCS7", "CBC", std::string(key),
                                std::string(key.substr(0, kit::LengthOfAesCommonIv)));
}

}  // namespace

kit::Result<std::string> AesCBCEncrypt(std::string_view data, std::string_view key) {
  // A short text (a request time, a password) seals straight under the
  // thread's kept key schedule; the cipher record is made for the rest.
  std::string sealed;
  if (key.size() >= kit::LengthOfAesCommonIv &&
      kit::AppendShortAesCbcSeal(sealed, key, key.substr(0, kit::LengthOfAesCommonIv), data)) {
    return sealed;
  }
  return CbcUnder(key).Encrypt(data);
}

kit::Result<std::string> AesCBCDecrypt(std::string_view cipher_text, std::string_view key) {
  return CbcUnder(key).Decrypt(cipher_text);
}

}  // namespace orvix::crypto
