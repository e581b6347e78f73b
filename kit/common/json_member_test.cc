// AppendPlainJsonMember writes exactly the member the escaper would write,
// or nothing when the key or the text needs an escape.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kit/common/text.h"

namespace kit {
namespace {

// Compares AppendPlainJsonMember with a reference built from IsPlainJsonText and
// AppendJsonEscaped. It covers every ordered key/text pair from the 16 texts, with both html_safe
// settings and both values of first: 2×2×16×16 = 1024 runs.
TEST(PlainJsonMember, SameAsEscapedPiecesOrNothing) {
  // The texts mix plain ones with quotes, backslashes, control bytes, HTML characters, non-ASCII
  // and invalid bytes, and an embedded NUL. The NUL entry gives a length of 6 so the view reaches
  // past the zero byte.
  const std::string_view texts[] = {"",
                                    "traceId",
                                    "0123456789abcde",
                                    "0123456789abcdef",
                                    "0123456789abcdef0123456789abcdef-0",
                                    "a\"b",
                                    "back\\slash",
                                    "tab\there",
                                    "<html>",
                                    "a&b",
                                    "caf\xc3\xa9",
                                    "bad\xff",
                                    "line\n",
                                    "\x7f",
                                    std::string_view("nul\0in", 6),
                                    "9d1c7a4e-3f0b-4c2a-8e57-1b2c3d4e5f60"};
  for (bool html_safe : {false, true}) {
    for (bool first : {false, true}) {
      for (std::string_view key : texts) {
        for (std::string_view text : texts) {
          // out starts as an unfinished object that already holds one member, so the test checks
          // that only bytes are appended.
          std::string out = "{\"x\":1";
          const std::string before = out;
          const bool wrote = AppendPlainJsonMember(out, key, text, first, html_safe);
          // A member is written only when both key and text are plain under the same html_safe
          // setting. Otherwise out must stay equal to before.
          const bool plain = IsPlainJsonText(key, html_safe) && IsPlainJsonText(text, html_safe);
          ASSERT_EQ(wrote, plain) << key << " / " << text;
          std::string want = before;
          if (plain) {
            // When first is false, a comma separates the new member from the "x" member already in
            // out.
            if (!first) want += ',';
            want += '"';
            AppendJsonEscaped(want, key, html_safe);
            want += "\":\"";
            AppendJsonEscaped(want, text, html_safe);
            want += '"';
          }
          EXPECT_EQ(out, want) << html_safe << first << " " << key << " / " << text;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kit
