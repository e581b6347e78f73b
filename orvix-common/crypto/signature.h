// The request signature that the platform's senders put on every request:
// the standard base64 text of the AES-CBC form (aes_cbc.h) of the request
// time text under the shared signature key. The body takes no part in it, and
// the time's value and age are not examined; one key and one time always give
// one signature.
//
// Thread-safe: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace orvix::crypto {

// The signature of a request sent at `request_time` with `body`; the empty
// text when the key is refused (which never matches a sent signature).
std::string SignatureByBytes(std::string_view key, std::string_view body,
                             std::string_view request_time);

}  // namespace orvix::crypto
