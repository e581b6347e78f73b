#include "brask-binary-operator/util/aes.h"

#include <memory>
#include <string>

#include "kit/common/base64.h"
#include "kit/common/cipher.h"
#include "kit/common/error.h"

namespace brask::util {

namespace {

constexpr std::size_t kBlockSize = 16;

}  // namespace

kit::Result<std::string> DecryptByAES(std::string_view encrypted, std::string_view key) {
  auto decoded = kit::Base64Decode(encrypted);
  if (!decoded) return kit::Fail(decoded.error());
  const std::string& cipher_text = *decoded;

  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return kit::Fail(kit::PlainErrorf("crypto/aes: invalid key size %d", key.size()));
  }
  if (cipher_text.empty() || cipher_text.size() % kBlockSize != 0) {
    return kit::Fail(kit::PlainErrorf(
        "crypto/cipher: ciphertext length %d is not a non-zero multiple of the block size",
        cipher_text.size()));
  }

  // The IV is the key's first block.
  auto deciphered = kit::CryptRaw("CBC", key, key.substr(0, kBlockSize), false, cipher_text);
  if (!deciphered) return kit::Fail(kit::Error("crypto/cipher: AES-CBC decryption failed"));
  std::string plain = *std::move(deciphered);

  // The fill count is the last byte; the other fill bytes are not examined.
  const std::size_t fill = static_cast<unsigned char>(plain.back());
  if (fill > plain.size()) {
    return kit::Fail(
        kit::PlainErrorf("invalid fill size %d for a plaintext of %d bytes", fill, plain.size()));
  }
  plain.resize(plain.size() - fill);
  return plain;
}

}  // namespace brask::util
