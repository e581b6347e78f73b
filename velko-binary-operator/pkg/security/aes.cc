#include "velko-binary-operator/pkg/security/aes.h"

#include "kit/common/base64.h"
#include "orvix-common/crypto/aes_cbc.h"
#include "velko-binary-operator/pkg/utils/files.h"

namespace velko::security {

kit::Result<std::string> Encrypt(std::string_view plain, std::string_view key) {
  auto sealed = orvix::crypto::AesCBCEncrypt(plain, key);
  if (!sealed) return kit::Fail(std::move(sealed).error());
  return kit::Base64Encode(*sealed);
}

kit::Result<std::string> Decrypt(std::string_view text, std::string_view key) {
  auto sealed = kit::Base64Decode(text);
  if (!sealed) return kit::Fail(std::move(sealed).error());
  return orvix::crypto::AesCBCDecrypt(*sealed, key);
}

kit::Result<void> EncryptFile(std::string_view src, std::string_view dst, std::string_view key) {
  auto plain = utils::ReadWholeFile(src);
  if (!plain) return kit::Fail(std::move(plain).error());
  // The destination is opened before the cipher runs, so a refused key still
  // leaves a missing destination created (empty) and an existing one as it was.
  // The owner's only, like every copy of the database's data.
  auto out = utils::File::Open(dst, utils::File::kWrite | utils::File::kCreate, 0600);
  if (!out) return kit::Fail(std::move(out).error());
  auto sealed = orvix::crypto::AesCBCEncrypt(*plain, key);
  if (!sealed) return kit::Fail(std::move(sealed).error());
  return out->ReplaceContent(*sealed);
}

kit::Result<void> DecryptFile(std::string_view src, std::string_view dst, std::string_view key) {
  auto sealed = utils::ReadWholeFile(src);
  if (!sealed) return kit::Fail(std::move(sealed).error());
  auto plain = orvix::crypto::AesCBCDecrypt(*sealed, key);
  if (!plain) return kit::Fail(std::move(plain).error());
  return utils::WriteWholeFile(dst, *plain, 0600);
}

}  // namespace velko::security
