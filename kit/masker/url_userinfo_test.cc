// User information of URLs in logged and answered texts.

#include <gtest/gtest.h>

#include <string>

#include "kit/masker/masker.h"

namespace kit::masker {
namespace {

// The one piece masked in place is the user information of a URL with a
// scheme, written from the scheme to its "@" without a backslash or percent
// escape. Any other "@" with a ":" before it is a sign of a secret: where a
// password ends there is a guess, so the whole text is hidden.
TEST(UrlUserInfoMask, MaskedInPlaceOnlyInAUrlWithAScheme) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"quoted in an error", R"(parse "http://u:SECRETUI@": missing host)",
       R"(parse "http://******@": missing host)"},
      {"two URLs", "tcp://a@h1 and http://b:c@h2?q", "tcp://******@h1 and http://******@h2?q"},
      {"a percent escape past the @", "http://u:pw@h/a%20b", "http://******@h/a%20b"},
      {"already masked", "http://******@h", "http://******@h"},
      {"no colon before the @", "user@example.com", "user@example.com"},
      {"a colon after the @", "user@host:943", "user@host:943"},
      {"scheme end at the text's end", "x://", "x://"},
      // Hidden whole.
      {"an @ in the password", "https://admin:p@ss@10.0.0.1:943/SEMP", "******"},
      {"escaped slashes", R"(http:\/\/u:pw@h:8080)", "******"},
      {"a percent escape before the @", "http://u:p%40x@h", "******"},
      {"a blank in the password", "http://u:pa ss@h/x", "******"},
      {"a password with # / or ?", "http://u:p#q@h", "******"},
      {"an @ past the authority", "http://host:943/path@x", "******"},
      {"no scheme", "root:hunter2/Ab@tcp(db:3306)/app", "******"},
      {"a time before a mail address", "10:22:31 reset for ops@corp.example", "******"},
      {"a URL before a mail address", "see https://h/x and mail bob@corp.com", "******"},
      {"percent-encoded", "to=https%3A%2F%2Fadmin%3Apw%40h%2Fp", "******"},
      {"percent-encoded beside a secret word", "/token/u:hunter2%40h", "******"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskUrlUserInfo(c.text), c.want);
    EXPECT_EQ(HasUrlUserInfo(c.text), c.text != c.want);
    EXPECT_FALSE(HasUrlUserInfo(MaskUrlUserInfo(c.text)));
  }
}

// In a JSON body each string, names included, is judged alone, on the text
// as written and as decoded.
TEST(UrlUserInfoMask, EachStringOfAJsonBody) {
  struct Case {
    std::string body, want;
  };
  std::string chain = R"({"note":")";
  while (chain.size() < (100 << 10)) chain += "a:// ";
  chain += R"(@h"})";
  const Case cases[] = {
      {R"({"endpoint":"https://admin:Pw1@10.0.0.1:943/SEMP","n":1})",
       R"({"endpoint":"https://******@10.0.0.1:943/SEMP","n":1})"},
      {R"({"https://u:Pw1@h":1,"mail":"bob@example.com"})",
       R"({"https://******@h":1,"mail":"bob@example.com"})"},
      {R"({"endpoint":"http:\/\/u:Pw1@h:8080","n":1})", R"({"endpoint":"******","n":1})"},
      {R"({"e":"http:\u002F\u002Fu:Pw1@h","n":1})", R"({"e":"******","n":1})"},
      {R"({"e":"http://u:Pw1\u0040h","n":1})", R"({"e":"******","n":1})"},
      {R"({"dsn":"root:Pw1@tcp(db:3306)/app","n":1})", R"({"dsn":"******","n":1})"},
      {R"({"url":"http://h:80/x@q"})", R"({"url":"******"})"},
      {chain, R"({"note":"******"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    const std::string got = MaskSecretsInText(c.body);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find("Pw1"), std::string::npos);
    EXPECT_EQ(MaskSecretsInText(got), got);
  }
}

// URLs whose user information overlaps that of the one before (a chain the
// walks read differently, from a fuzz input): each mask carries the one
// before on, and the text does not grow with every URL.
TEST(UrlUserInfoMask, OverlappingUserInformation) {
  std::string body = "\xFF){\"\xD6\xFFte# ";
  while (body.size() < (1 << 20)) body += "{\"\":\"'a://+a]://  @(a:/{\"\xD6\xFFt";
  body += std::string(15, '\0') + "passwd" + std::string(16, '\0') + "a\xE4@h\"";
  for (const std::string& masked : {MaskSecretsInText(body), MaskUrlUserInfo(body)}) {
    EXPECT_LE(masked.size(), 2 * body.size());
    EXPECT_FALSE(HasUrlUserInfo(masked));
    EXPECT_TRUE(MaskUrlUserInfo(masked) == masked);
  }
}

// A logged body is masked even when it holds no secret-named member.
TEST(UrlUserInfoMask, LoggedBodiesHideIt) {
  EXPECT_EQ(MaskSecretsInText(R"({"endpoint":"http://u:Pw1@h:1"})"),
            R"({"endpoint":"http://******@h:1"})");
  // A secret word in the string hides it whole, the URL's host with it.
  EXPECT_EQ(MaskSecretsInText(R"({"endpoint":"http://u:SECRET@h:1"})"), R"({"endpoint":"******"})");
  // Not JSON: shown with the URL masked only where the text as it came
  // holds no secret word, the mask's part of it included.
  EXPECT_EQ(MaskSecretsInText(R"({"endpoint":"http://u:Pw1@h:1","note":"p")"),
            R"({"endpoint":"http://******@h:1","note":"p")");
  EXPECT_EQ(MaskSecretsInText(R"({"endpoint":"http://u:SECRET@h:1","note":"p")"),
            "[body of 44 bytes not shown: not JSON]");
  EXPECT_EQ(MaskSecretsInText(R"({"endpoint":"http://u:SECRET@h:1","password":"p")"),
            "[body of 48 bytes not shown: not JSON]");
}

}  // namespace
}  // namespace kit::masker
