#include "brask-binary-operator/util/aes.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "kit/common/base64.h"
#include "kit/common/error.h"

namespace brask::util {

namespace {

constexpr std::size_t kBlockSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

kit::Result<std::string> DecryptByAES(std::string_view encrypted, std::string_view key) {
  auto decoded = kit::Base64Decode(encrypted);
  if (!decoded) return kit::Fail(decoded.error());
  const std::string& cipher_text = *decoded;

  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_cbc();
      break;
    case 24:
      cipher = EVP_aes_192_cbc();
      break;
    case 32:
      cipher = EVP_aes_256_cbc();
      break;
    default:
      return kit::Fail(kit::PlainErrorf("crypto/aes: invalid key size %d", key.size()));
  }
  if (cipher_text.empty() || cipher_text.size() % kBlockSize != 0) {
    return kit::Fail(kit::PlainErrorf(
        "crypto/cipher: ciphertext length %d is not a non-zero multiple of the block size",
        cipher_text.size()));
  }

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return kit::Fail(kit::Error("crypto/cipher: cannot allocate a cipher context"));
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
  // The IV is the key's first block.
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key_bytes, key_bytes) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return kit::Fail(kit::Error("crypto/cipher: cannot set up AES-CBC"));
  }
  std::string plain(cipher_text.size() + kBlockSize, '\0');
  int written = 0;
  int tail = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  if (EVP_DecryptUpdate(ctx.get(), out, &written,
                        reinterpret_cast<const unsigned char*>(cipher_text.data()),
                        static_cast<int>(cipher_text.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + written, &tail) != 1) {
    return kit::Fail(kit::Error("crypto/cipher: AES-CBC decryption failed"));
  }
  plain.resize(static_cast<std::size_t>(written + tail));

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
