// Standard base64 with padding (RFC 4648).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/common/result.h"

namespace kit {

std::string Base64Encode(std::string_view bytes);
// Strict decoding: the standard alphabet, padding required, no blanks;
// carriage returns and line feeds are skipped wherever they stand (text
// wrapped into lines decodes as if it were one line). An invalid input is a
// plain error naming the offset of the first bad byte.
Result<std::string> Base64Decode(std::string_view text);

// The same decoding into the text's own storage (the decoded bytes are
// never longer); on failure the text is left in an unspecified state.
Result<void> Base64DecodeInPlace(std::string& text);

// The length of the base64 of `n` bytes.
std::size_t Base64EncodedSize(std::size_t n);

// Appends the base64 of bytes given in pieces to `out`, as Base64Encode of
// their concatenation would write it, without joining them first.
class Base64Encoder {
 public:
  explicit Base64Encoder(std::string& out) : out_(out) {}
  void Add(std::string_view bytes);
  void Finish();  // writes the last quantum with its padding

 private:
  std::string& out_;
  char carry_[3] = {};
  std::size_t held_ = 0;
};

}  // namespace kit
