// The platform's AES-CBC form: the key is the bytes of a key text of 16, 24
// or 32 characters (AES-128, -192, -256) and the IV is the first 16 bytes of
// that same key, so equal inputs under one key give equal outputs. The fill
// is PKCS #7 to the 16-byte block (1 to 16 bytes, a whole block for input
// that is already whole blocks); on removal only the last byte is read.
//
// Failures are coded errors ("SY99999999"): a key of another length (the
// cipher's "aes: invalid key size %d"), cipher text that is empty or not whole
// blocks, and a fill count longer than the deciphered text. A wrong key of a
// valid length is not detected: it gives other bytes.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "kit/common/result.h"

namespace orvix::crypto {

// Fills and enciphers `data`; the result is the cipher text alone.
kit::Result<std::string> AesCBCEncrypt(std::string_view data, std::string_view key);
// Deciphers and removes the fill.
kit::Result<std::string> AesCBCDecrypt(std::string_view cipher_text, std::string_view key);

}  // namespace orvix::crypto
