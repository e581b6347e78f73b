// The operator's AES forms, all on the platform's AES-CBC (key = the bytes
// of a 16, 24 or 32-character key text, IV = its first 16 bytes, PKCS #7
// fill):
//   - string form: standard base64 of the cipher text alone, used for secret
//     configuration fields and the control server's token;
//   - file form: the raw cipher text as the whole file, used for encrypted
//     backup increments.
// Equal inputs under one key give equal outputs. A wrong key of a valid
// length is not detected: it decrypts to other bytes.
//
// Thread-safe: no state; calls on the same paths are not coordinated.
#pragma once

#include <string>
#include <string_view>

#include "kit/common/result.h"

namespace velko::security {

// The string form of `plain` under `key`.
kit::Result<std::string> Encrypt(std::string_view plain, std::string_view key);
// The plain text of a string form; a text that is not standard base64, a
// refused key or a cipher text that fails the fill checks is an error.
kit::Result<std::string> Decrypt(std::string_view text, std::string_view key);

// Encrypts the whole of `src` into `dst` (created 0600 when missing). An
// unreadable source touches no destination; a refused key leaves an existing
// destination unchanged (a missing one is created empty); on success the
// destination holds exactly the cipher text.
kit::Result<void> EncryptFile(std::string_view src, std::string_view dst, std::string_view key);
// Decrypts the whole of `src` into `dst` (created 0600 when missing,
// replaced when it exists); nothing is written when decryption fails.
kit::Result<void> DecryptFile(std::string_view src, std::string_view dst, std::string_view key);

}  // namespace velko::security
