/*
 * Tests the text helpers, base64 and the template engine by comparing exact outputs for fixed
 * inputs. The Quote cases are also fed back through Unquote, so each one checks both directions.
 */
#include "kit/common/text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kit/common/base64.h"
#include "kit/common/template.h"

namespace kit {
namespace {

using std::chrono::nanoseconds;

TEST(Text, Quote) {
  struct {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"h\xc3\xa9llo \xe4\xb8\xad", "\"h\xc3\xa9llo \xe4\xb8\xad\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    auto back = Unquote(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.in);
  }
}

TEST(Text, Unquote) {
  // A backquoted text keeps backslashes literally and drops the carriage return, so "\r\n" becomes
  // "\n".
  EXPECT_EQ(Unquote("`a\r\nb\\n`").value(), "a\nb\\n");
  EXPECT_EQ(Unquote("'x'").value(), "x");
  EXPECT_EQ(Unquote("'\xe4\xb8\xad'").value(), "\xe4\xb8\xad");
  EXPECT_EQ(Unquote(R"("\u4e2d\101")").value(), "\xe4\xb8\xad" "A");
  // Each of these is refused: a missing or early-ended quote, two characters in single quotes, an
  // unknown escape, a raw newline, empty single quotes, empty input, and an escaped single quote
  // inside double quotes.
  for (std::string_view bad : {"abc", "\"abc", "'ab'", "\"a\"b\"", "\"\\q\"", "\"a\nb\"", "''", "",
                               "\"\\'\""}) {
    EXPECT_FALSE(Unquote(bad).has_value()) << bad;
  }
}

TEST(Text, ParseNumbers) {
  EXPECT_EQ(ParseInt("-7").value(), -7);
  EXPECT_EQ(ParseInt("+9223372036854775807").value(), 9223372036854775807LL);
  EXPECT_EQ(ParseInt("-9223372036854775808").value(), std::numeric_limits<std::int64_t>::min());
  // One past the int64 maximum is reported as out of range, not as bad syntax.
  EXPECT_NE(ParseInt("9223372036854775808").error().Text().find("out of range"), std::string::npos);
  for (std::string_view bad : {"", "+", "1 ", " 1", "1_000", "0x10", "1.0"}) {
    auto r = ParseInt(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_FALSE(r.error().coded());
    EXPECT_NE(r.error().Text().find("invalid syntax"), std::string::npos);
  }
  EXPECT_EQ(ParseFloat("2.5").value(), 2.5);
  EXPECT_EQ(ParseFloat("-1e3").value(), -1000);
  // Hex floats are accepted: 0x1p-2 is 1 times 2 to the -2, which is 0.25.
  EXPECT_EQ(ParseFloat("0x1p-2").value(), 0.25);
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value()));
  EXPECT_EQ(ParseFloat("-Infinity").value(), -INFINITY);
  EXPECT_EQ(ParseFloat("+inf").value(), INFINITY);
  EXPECT_EQ(static_cast<float>(ParseFloat("0.1", 32).value()), 0.1f);
  // A value beyond the double range fails instead of becoming infinity.
  EXPECT_FALSE(ParseFloat("1e400").has_value());
  EXPECT_FALSE(ParseFloat("abc").has_value());
  EXPECT_FALSE(ParseFloat("1.5x").has_value());
  EXPECT_EQ(ParseBoolText("True"), true);
  EXPECT_EQ(ParseBoolText("F"), false);
  EXPECT_EQ(ParseBoolText("yes"), std::nullopt);
}

TEST(Text, Durations) {
  struct {
    std::int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},           {1, "1ns"},          {1500, "1.5\xc2\xb5s"},  {1503000, "1.503ms"},
      {2250000000, "2.25s"}, {60000000000, "1m0s"}, {3723500000000, "1h2m3.5s"},
      {-1503000, "-1.503ms"},
  };
  // Units are chained from the largest down, so 3723.5 s gives 1h, 2m and 3.5s, and an even 60 s
  // still shows "0s".
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want);
}

TEST(Text, Times) {
  // 2024-01-01T00:00:00Z plus one nanosecond.
  SystemTime t{nanoseconds(1704067200LL * 1000000000LL + 1)};
  EXPECT_EQ(FormatTimeText(t, /*utc=*/true), "2024-01-01 00:00:00.000000001");
  EXPECT_EQ(FormatRFC3339NanoUTC(t), "2024-01-01T00:00:00.000000001Z");
  SystemTime t2{nanoseconds(1706691900LL * 1000000000LL + 123000000)};
  // The RFC 3339 form trims trailing zeros, so 123000000 ns gives ".123", and it drops a zero
  // fraction entirely.
  EXPECT_EQ(FormatRFC3339NanoUTC(t2), "2024-01-31T09:05:00.123Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(SystemTime{nanoseconds(1704067200LL * 1000000000LL)}),
            "2024-01-01T00:00:00Z");
}

TEST(Text, JsonEscape) {
  EXPECT_EQ(JsonEscape("a\"\\\n\r\t\x01<>&\xe2\x80\xa8\xff"),
            "a\\\"\\\\\\n\\r\\t\\u0001\\u003c\\u003e\\u0026\\u2028\xef\xbf\xbd");
  EXPECT_EQ(JsonEscape("<>&", /*html_safe=*/false), "<>&");
}

TEST(Base64, RoundTripAndStrictness) {
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff", 2)}) {
    EXPECT_EQ(Base64Decode(Base64Encode(s)).value(), s);
  }
  EXPECT_EQ(Base64Encode("hi"), "aGk=");
  // Padding is required and is allowed only at the very end of the text. Foreign characters and
  // trailing spaces fail.
  for (std::string_view bad : {"aGk", "aG=k", "a*k=", "aGk=aGk=", "====", "aGk= "}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(Template, ReferencesAndErrors) {
  auto t = Template::Parse("x", R"({"c":"{{.errorCode}}","r":{{ .data }},"m":"{{.missing}}"})");
  ASSERT_TRUE(t.has_value());
  // Values are inserted verbatim, so the data text lands as raw JSON. A key that is absent from
  // the map gives empty text.
  EXPECT_EQ(t->Execute({{"errorCode", "SY1"}, {"data", "{\"a\":1}"}}),
            R"({"c":"SY1","r":{"a":1},"m":""})");
  for (std::string_view bad : {"{{.a", "{{a}}", "{{}}", "{{.a b}}"}) {
    auto r = Template::Parse("error", bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text().rfind("template: error:1:", 0), 0u) << r.error().Text();
  }
}

}  // namespace
}  // namespace kit
