// The sixteen-byte checks for short JSON texts against one-byte-at-a-time
// forms of the same functions (the base64 steps are checked beside the
// other base64 fast paths).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/text.h"

namespace kit {
namespace {

// A byte is copied as it is when it is printable ASCII other than the quote
// and the backslash (and, HTML-safe, other than <, > and &).
bool StandardIsPlain(std::string_view s, bool html_safe) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    if (html_safe && (c == '<' || c == '>' || c == '&')) return false;
  }
  return true;
}

// Every length from 0 to 80 with each position holding each kind of byte
// that matters, the text standing at the very end of its own allocation so
// that a read past it shows under the address sanitizer.
TEST(ShortJsonTextFastPath, EveryLengthAndPosition) {
  const std::string specials = std::string("\"\\<>&\n\x01\x1f\x7f\x80\xC3\xFF ~", 14);
  for (std::size_t len = 0; len <= 80; ++len) {
    for (std::size_t at = 0; at <= len; ++at) {
      for (const char special : specials) {
        std::string text(len, 'a');
        if (at < len) text[at] = special;
        const std::vector<char> exact(text.begin(), text.end());
        const std::string_view s(exact.data(), exact.size());
        for (bool html : {false, true}) {
          ASSERT_EQ(IsPlainJsonText(s, html), StandardIsPlain(s, html))
              << "len=" << len << " at=" << at << " byte=" << int(special) << " html=" << html;
          std::string out = "x";
          AppendJsonEscaped(out, s, html);
          if (StandardIsPlain(s, html)) {
            ASSERT_EQ(out, "x" + text);
          } else {
            ASSERT_NE(out, "x" + text) << "len=" << len << " at=" << at;
          }
        }
      }
    }
  }
}

TEST(ShortJsonTextFastPath, RandomTexts) {
  std::mt19937 rng(2201);
  const std::string pool = std::string("aZ09 -_:.\"\\<>&\n\t\x01\x7f\xC3\xA9", 21);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t len = rng() % 48;
    // Mostly plain texts, as names and identifiers are, with a rare odd byte.
    for (std::size_t i = 0; i < len; ++i) {
      text += rng() % 16 == 0 ? pool[rng() % pool.size()] : static_cast<char>('a' + rng() % 26);
    }
    for (bool html : {false, true}) {
      ASSERT_EQ(IsPlainJsonText(text, html), StandardIsPlain(text, html)) << text;
      if (StandardIsPlain(text, html)) {
        std::string out;
        AppendJsonEscaped(out, text, html);
        ASSERT_EQ(out, text);
      }
    }
  }
}

}  // namespace
}  // namespace kit
