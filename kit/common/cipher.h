// General cipher functions: AES in six block modes with five fill schemes,
// random IVs and nonces, an ECB block mode, and RSA public-key encryption.
//
// Byte strings are held in std::string. An AES record is configured by the
// fill name ("PKCS5", "PKCS7", "ZERO", "ANSIX923", "ISO10126"; any other name
// means no fill), the mode name ("ECB", "CBC", "CFB", "CTR", "OFB", "GCM";
// names are exact, case included) and a 16, 24 or 32-byte key. Encrypt puts a
// fresh random IV (16 bytes) in front of the cipher text in CBC, CFB, CTR and
// OFB; GCM always writes nonce (12 bytes), cipher text and tag (16 bytes); ECB
// writes the cipher text alone. The fill is applied in every mode, the stream
// modes and GCM included; "PKCS5" always fills to a multiple of 8.
//
// Failures are coded errors "SY99999999", except: a fill error, a GCM
// authentication failure and an RSA encryption failure (data too long for the
// key) are plain errors as the cipher library reports them. An unknown mode
// name is an error in both directions.
//
// Thread-safe: the records never change after construction; Encrypt and
// Decrypt may run on one record from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kit/common/result.h"

namespace kit {

inline constexpr std::size_t LengthOfAesCommonIv = 16;
inline constexpr std::size_t LengthOfAes256GcmNonce = 12;
inline constexpr std::size_t LengthOfDesCommonIv = 8;
inline constexpr std::size_t LengthOf3desCommonIv = 8;
inline constexpr std::size_t LengthOfBlowfishCommonIv = 8;
inline constexpr std::size_t FixBlockSizeOfPKCS5 = 8;

// ---- Fill schemes ------------------------------------------------------------

// Fills `text` by the named scheme: "PKCS5" to a multiple of 8 whatever the
// block size, the others to a multiple of `block_size` (1 to 255), always
// adding at least one byte; any other name returns the text unchanged. Only
// "ISO10126" (random source failure) and a block size out of range fail.
Result<std::string> Padding(std::string_view text, std::size_t block_size, std::string_view name);
// Removes the named fill. "ZERO" strips every trailing zero byte (also zero
// bytes of the text itself); the other four drop as many bytes as the last
// byte says (0 drops nothing) without checking the rest. Any other name
// returns the text unchanged. An empty text or a count longer than the text is
// an error.
Result<std::string> Unpadding(std::string_view text, std::string_view name);

std::string PKCS5Padding(std::string_view text);
std::string PKCS7Padding(std::string_view text, std::size_t block_size);
std::string ZeroPadding(std::string_view text, std::size_t block_size);
std::string ANSIX923Padding(std::string_view text, std::size_t block_size);
Result<std::string> ISO10126Padding(std::string_view text, std::size_t block_size);

std::string ZeroUnPadding(std::string_view text);
Result<std::string> PKCS5UnPadding(std::string_view text);
Result<std::string> PKCS7UnPadding(std::string_view text);
Result<std::string> ANSIX923UnPadding(std::string_view text);
Result<std::string> ISO10126UnPadding(std::string_view text);

// ---- IVs and nonces ----------------------------------------------------------

// Fresh random bytes: "AES" gives 12 for mode "GCM" and 16 for any other mode
// text; "DES", "3DES" and "BLOWFISH" give 8; any other algorithm name gives
// empty bytes and no error.
Result<std::string> GenerateIVOrNonce(std::string_view algorithm, std::string_view mode);

// ---- ECB ---------------------------------------------------------------------

// An AES block cipher: a validated 16, 24 or 32-byte key.
class AESBlock {
 public:
  static Result<AESBlock> New(std::string_view key);
  static constexpr std::size_t BlockSize() { return 16; }
  const std::string& key() const { return key_; }

 private:
  explicit AESBlock(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// Enciphers or deciphers each block on its own. CryptBlocks needs a source of
// whole blocks and a destination at least as long; source and destination may
// be the same buffer.
class ECBMode {
 public:
  std::size_t BlockSize() const { return block_size_; }
  Result<void> CryptBlocks(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) const;

 private:
  friend ECBMode NewECBEncrypter(const AESBlock& b);
  friend ECBMode NewECBDecrypter(const AESBlock& b);
  ECBMode(AESBlock b, bool encrypt)
      : b_(std::move(b)), block_size_(b_.BlockSize()), encrypt_(encrypt) {}
  AESBlock b_;
  std::size_t block_size_;
  bool encrypt_;
};

ECBMode NewECBEncrypter(const AESBlock& b);
ECBMode NewECBDecrypter(const AESBlock& b);

// ---- AES ---------------------------------------------------------------------

class AES {
 public:
  // Encrypts `plain` (filled first); see the layouts above.
  Result<std::string> Encrypt(std::string_view plain) const;
  // Splits off the IV or nonce, deciphers and removes the fill. Every mode but
  // ECB refuses an input shorter than 16 bytes (its error gives the length,
  // not the bytes); ECB and CBC refuse an input (after the IV) that is not
  // whole blocks.
  Result<std::string> Decrypt(std::string_view cipher_text) const;

  const std::string& padding() const { return padding_; }
  const std::string& mode() const { return mode_; }

 private:
  friend AES NewAES(std::string padding, std::string mode, std::string key);
  friend AES NewAESWithFixedIV(std::string padding, std::string mode, std::string key,
                               std::string iv);
  friend struct AESTestPeer;
  AES() = default;

  std::string padding_;
  std::string mode_;
  std::string key_;
  std::string iv_or_nonce_;  // used only when is_fix_iv_or_nonce_ is set
  bool is_fix_iv_or_nonce_ = false;
  bool is_iv_or_nonce_in_the_body_ = true;
};

// A record with a fresh random IV per Encrypt, carried in front of the output.
AES NewAES(std::string padding, std::string mode, std::string key);
// A record whose IV (or nonce) both sides already know: Encrypt writes the
// cipher text alone and Decrypt reads it as such. Equal inputs give equal
// outputs.
AES NewAESWithFixedIV(std::string padding, std::string mode, std::string key, std::string iv);

// Appends NewAESWithFixedIV("PKCS7", "CBC", key, iv).Encrypt(plain) to `out`
// for a short text (a time, an identifier: at most four blocks once filled)
// under a 16, 24 or 32-byte key and a 16-byte IV, without the record and with
// the key's schedule kept per thread. False, with `out` unchanged, for any
// other input or when the library fails: the caller goes the record's way.
bool AppendShortAesCbcSeal(std::string& out, std::string_view key, std::string_view iv,
                           std::string_view plain);

// ---- RSA ---------------------------------------------------------------------

class RSA {
 public:
  // RSAES-PKCS1-v1_5 encryption under the first PEM block of the public key
  // (any type line) holding a SubjectPublicKeyInfo RSA key; the result is one
  // block as long as the modulus.
  Result<std::string> Encrypt(std::string_view data) const;

 private:
  friend RSA NewRSA(std::string private_key, std::string public_key);
  RSA() = default;

  [[maybe_unused]] std::string private_key_;  // carried, never read
  std::string public_key_;
  [[maybe_unused]] int hash_type_ = 0;  // carried, never read
};

RSA NewRSA(std::string private_key, std::string public_key);

}  // namespace kit
