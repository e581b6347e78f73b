/*
 * Tests Sprintf and Sprint against fixed expected texts. Records declared with KIT_RECORD print as
 * bare values or with field names, maps print sorted by key, and the printf-style verbs, floats,
 * durations, errors and kept FormatValues each give a pinned output. Argument counts that do not
 * match the format produce inline markers in the text, not failures.
 */
#include "kit/common/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kit/common/error.h"

namespace kit {
namespace {

struct Inner {
  std::string Key;
  bool On = false;
};
// Registers the fields that %v, %+v and %#v print, in the order listed here.
KIT_RECORD(Inner, KIT_F(Key), KIT_F(On));

struct Outer {
  std::string Name;
  int Size = 0;
  std::vector<std::string> Tags;
  Inner In;
  std::optional<int> Max;
};
// The second argument of KIT_F does not change the name %+v prints: the expected text still shows
// Name:q1.
KIT_RECORD(Outer, KIT_F(Name, "name"), KIT_F(Size), KIT_F(Tags), KIT_F(In), KIT_F(Max));

TEST(Format, ValuesPlainAndWithFieldNames) {
  Outer o{"q1", 3, {"a", "b"}, {"k", true}, std::nullopt};
  // A nullopt prints as <nil>, nested records in braces and vectors in brackets.
  EXPECT_EQ(Sprintf("%v", o), "{q1 3 [a b] {k true} <nil>}");
  EXPECT_EQ(Sprintf("%+v", o), "{Name:q1 Size:3 Tags:[a b] In:{Key:k On:true} Max:<nil>}");
  EXPECT_EQ(Sprintf("%++v", o), Sprintf("%+v", o));
  // %#v adds the type name, quotes strings and separates fields with a comma and blank.
  EXPECT_EQ(Sprintf("%#v", Inner{"k", false}), "Inner{Key:\"k\", On:false}");
  // Inserted as b, a, c but expected sorted by key, so the text cannot depend on hash order.
  std::unordered_map<std::string, int> m{{"b", 2}, {"a", 1}, {"c", 3}};
  EXPECT_EQ(Sprintf("%v", m), "map[a:1 b:2 c:3]");
  EXPECT_EQ(Sprintf("%v", std::vector<int>{}), "[]");
  // Byte vectors print as numbers under %v but as text under %s.
  EXPECT_EQ(Sprintf("%v", std::vector<std::uint8_t>{1, 2}), "[1 2]");
  EXPECT_EQ(Sprintf("%s", std::vector<std::uint8_t>{'h', 'i'}), "hi");
}

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%d|%5d|%-5d|%05d|%+d", 42, 42, 42, -42, 42), "42|   42|42   |-0042|+42"},
      {Sprintf("%x|%X|%#x|%o|%b", 255, 255, 255, 8, 5), "ff|FF|0xff|10|101"},
      {Sprintf("%s|%q|%8s|%-4s|%.2s", "ab", "a\"b\n", "ab", "ab", "abc"),
       "ab|\"a\\\"b\\n\"|      ab|ab  |ab"},
      {Sprintf("%t|%v", true, false), "true|false"},
      {Sprintf("%f|%.2f|%e|%g", 1.5, 3.14159, 1234.5, 0.000012), "1.500000|3.14|1.234500e+03|1.2e-05"},
      {Sprintf("%v|%v|%v|%v|%v", 0.1, 100.0, 123456.0, 1e20, 123456789.0),
       "0.1|100|123456|1e+20|1.23456789e+08"},
      {Sprintf("%v|%v|%v", std::nan(""), std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity()),
       "NaN|+Inf|-Inf"},
      {Sprintf("%v|%s", std::chrono::microseconds(1503), std::chrono::milliseconds(2250)),
       "1.503ms|2.25s"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "x", 2), "1%!(EXTRA string=x, int=2)"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v", std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A blank goes only between two neighbouring operands that are not strings, so "a", 1, 2, "b"
// gives a1 2b.
TEST(Format, SprintSpacesOnlyBetweenNonTexts) {
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
}

// Errors print only their text, even when they carry a code and under %++v.
TEST(Format, ErrorsPrintTheirText) {
  Error plain("boom");
  Error coded = New("SY99999999", plain);
  EXPECT_EQ(Sprintf("%v|%s|%++v", plain, coded, coded), "boom|boom|boom");
  Error wrapped = PlainErrorf("outer: %w", Error("inner"));
  EXPECT_EQ(Sprintf("%++v", wrapped), "outer: inner");
}

// A value kept by FormatValue::Of formats again under any verb and flags like the value itself: 7
// under %03d gives 007.
TEST(Format, KeptValuesFormatAgain) {
  FormatValue i = FormatValue::Of(7);
  FormatValue r = FormatValue::Of(Inner{"k", true});
  EXPECT_EQ(Sprintf("%03d %v %+v", i, r, r), "007 {k true} {Key:k On:true}");
}

}  // namespace
}  // namespace kit
