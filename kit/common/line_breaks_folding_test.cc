// Base64 text wrapped into lines, and case folding beyond the scripts whose
// letters sit at a fixed distance from their other case.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/common/base64.h"
#include "kit/common/case_folding.h"
#include "kit/common/frame.h"
#include "kit/common/message.h"
#include "kit/common/text.h"

namespace kit {
namespace {

TEST(Base64LineBreaks, SkippedWhereverTheyStandOtherBytesStillRefused) {
  // "hello world" is aGVsbG8gd29ybGQ=.
  struct Case {
    std::string in;
    std::string want;  // empty: an error naming `offset`
    std::size_t offset = 0;
  };
  const Case cases[] = {
      {"aGVsbG8gd29ybGQ=\n", "hello world"},
      {"aGVsbG8gd29ybGQ=\r\n", "hello world"},
      {"aGVs\nbG8g\r\nd29y\rbGQ=", "hello world"},
      {"\naGVsbG8gd29ybGQ=", "hello world"},
      {"aGVsbG8gd29ybGQ\n=", "hello world"},
      {"\r\n", ""},  // nothing but line breaks: no bytes
      {"aGVsbG8g d29ybGQ=", "", 8},
      {"aGVsbG8g\td29ybGQ=\n", "", 8},
      {"aGVs\nbG8g*29ybGQ=", "", 9},  // the offset counts the skipped line feed
      {"aGVsbG8gd29ybGQ\n", "", 12},
  };
  for (const Case& c : cases) {
    auto got = Base64Decode(c.in);
    std::string in_place = c.in;
    auto r = Base64DecodeInPlace(in_place);
    if (!c.want.empty() || c.in == "\r\n") {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(in_place, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), "illegal base64 data at input byte " + std::to_string(c.offset))
          << c.in;
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), got.error().Text()) << c.in;
    }
  }
}

TEST(Base64LineBreaks, FrameBodyWithTrailingLineFeedDecodes) {
  ProtoMessage pm;
  pm.ID = 1;
  pm.Body = "eyJhIjoxfQ==\n";  // {"a":1}
  auto msg = ProtocolMsgToMsg(pm);
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ((*msg)->Body, R"({"a":1})");
  auto moved = ProtocolMsgToMsg(std::move(pm));
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ((*moved)->Body, R"({"a":1})");
}

TEST(CaseFolding, WholeSimpleFoldingOfUnicode) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"ǅ", "ǆ", true},       // title case folds with its lower case
      {"Ǆ", "ǅ", true},       // ... and the upper case
      {"Ꭰ", "ꭰ", true},     // Cherokee: the lower case folds to the upper
      {"Ꙁ", "ꙁ", true},       // Cyrillic Extended-B
      {"Ա", "ա", true},       // Armenian
      {"Ⰰ", "ⰰ", true},       // Glagolitic
      {"𐐀", "𐐨", true},       // Deseret, outside the basic plane
      {"Σ", "ς", true},       // final sigma
      {"K", "\u212A", true},  // Kelvin sign
      {"s", "\u017F", true},  // long s
      {"a\xFF", "a\xFE", true},  // an invalid byte reads as U+FFFD
      {"ß", "ẞ", true},       // capital sharp s
      {"ß", "ss", false},     // full folding is not simple folding
      {"İ", "i", false},      // dotted capital I has only a full folding
      {"Queue-ǅ", "qUEUE-ǆ", true},
      {"ꙁ", "ꙃ", false},
      {"abc", "abcd", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.equal) << c.a << " / " << c.b;
  }
  // Each byte of the folded text points at the character it comes from.
  std::vector<std::size_t> from;
  EXPECT_EQ(FoldCase("\u212AE\u017F\xFF", &from), "kes\uFFFD");
  EXPECT_EQ(from, (std::vector<std::size_t>{0, 3, 4, 6, 6, 6, 7}));
  EXPECT_EQ(SimpleFoldRune(U'A'), U'a');
  EXPECT_EQ(SimpleFoldRune(U'ǅ'), U'ǆ');
  EXPECT_EQ(SimpleFoldRune(U'ꭰ'), U'Ꭰ');
  EXPECT_EQ(SimpleFoldRune(U'1'), U'1');
}

TEST(CaseFolding, IgnoreCaseAccessorsFoldTheSameWay) {
  auto msg = NewMessage();
  msg->SetAppProperty("ǅ-Key", "v");
  EXPECT_EQ(msg->GetAppPropertyIgnoreCaseSilence("ǆ-KEY"), "v");
}

}  // namespace
}  // namespace kit
