// User information of URLs in logged and answered texts.

#include <gtest/gtest.h>

#include <string>

#include "kit/masker/masker.h"

namespace kit::masker {
namespace {

TEST(UrlUserInfoMask, MasksTheUserInformationOfEveryUrl) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"quoted in an error", R"(parse "http://u:SECRETUI@": missing host)",
       R"(parse "http://******@": missing host)"},
      {"JSON member", R"({"endpoint":"https://admin:p@ss@10.0.0.1:943/SEMP","n":1})",
       R"({"endpoint":"https://******@10.0.0.1:943/SEMP","n":1})"},
      {"escaped slashes", R"({"endpoint":"http:\/\/u:pw@h:8080"})",
       R"({"endpoint":"http:\/\/******@h:8080"})"},
      {"escaped quote inside", R"(["http://u:a\"b@h"])", R"(["http://******@h"])"},
      {"a blank inside", "http://u:pa ss@h/x", "http://******@h/x"},
      {"two URLs", "tcp://a@h1 and http://b:c@h2?q", "tcp://******@h1 and http://******@h2?q"},
      {"an @ past the authority", "http://host:943/path@x?y@z#w@v",
       "http://host:943/path@x?y@z#w@v"},
      {"no URL", "user@example.com", "user@example.com"},
      {"already masked", "http://******@h", "http://******@h"},
      {"scheme end at the text's end", "x://", "x://"},
      {"\\u escapes", R"({"e":"http:\u002F\u002Fu:pw@h","f":"http:\/\/u:pw\u0040h"})",
       R"({"e":"http:\u002F\u002F******@h","f":"http:\/\/******\u0040h"})"},
      {"one slash escaped", R"(["http:/\/u:pw@h","http:\//u:pw@h"])",
       R"(["http:/\/******@h","http:\//******@h"])"},
      {"no scheme", R"(["//u:pw@h","u:pw@h","http:/u:pw@h","http:u:pw@h"])",
       R"(["//******@h","******@h","******@h","******@h"])"},
      {"a colon after the @", "user@host:943", "user@host:943"},
      {"a password with / ? or #", R"(["http://u:p#q@h","http://u:p/q?r@h","http://u:@h"])",
       R"(["http://******@h","http://******@h","http://******@h"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskUrlUserInfo(c.text), c.want);
    EXPECT_EQ(HasUrlUserInfo(c.text), c.text != c.want);
    EXPECT_FALSE(HasUrlUserInfo(MaskUrlUserInfo(c.text)));
  }
}

// Endpoints in JSON strings whose passwords hold bytes that end a word or an
// authority, or escapes; a member that names an address also without a colon.
TEST(UrlUserInfoMask, EndpointValuesWithOddPasswords) {
  const std::string values[] = {
      "u:SEC RET@h", "u:SEC/RET@h", "u:SEC,RET@h", "u:SE=CRET@h", R"(u:SEC\"RET@h)",
      R"(u\u003aSECRET@h)", R"(u:SE\u0022CRET@h)", R"(u:SE\u0020CRET@h)", "SECRET@h",
      R"(http://u:SE#C\"RET@h)", "http://u:SE#C RET@h", "http:\\/\\/u:SE?C RET@h",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    const std::string body = R"({"endpoint":")" + v + R"(","n":1})";
    const std::string got = MaskSecretsInText(body);
    EXPECT_EQ(got.find("SE"), std::string::npos) << got;
    EXPECT_NE(got.find("******@h\",\"n\":1}"), std::string::npos) << got;
    EXPECT_EQ(MaskUrlUserInfo(body), got);
  }
  // Left alone: an e-mail address outside an address member, a value whose
  // "@" has no host after it, and a URL whose "@" stands in its path.
  for (const char* body : {R"({"mail":"bob@example.com"})", R"({"url":"ab@"})",
                           R"({"url":"http://h:80/x@q"})", R"(["bob@example.com"])"}) {
    EXPECT_EQ(MaskUrlUserInfo(body), body);
    EXPECT_FALSE(HasUrlUserInfo(body)) << body;
  }
}

// A chain of URLs that only the last "@" ends ("a:// a:// ... @h"): one
// pass masks it, and what it leaves holds no user information.
TEST(UrlUserInfoMask, UrlChainInOnePass) {
  std::string body = R"({"note":")";
  while (body.size() < (100 << 10)) body += "a:// ";
  body += R"(@h"})";
  for (const std::string& masked : {MaskSecretsInText(body), MaskUrlUserInfo(body)}) {
    EXPECT_EQ(masked, R"({"note":"a://******@h"})");
    EXPECT_FALSE(HasUrlUserInfo(masked));
    EXPECT_EQ(MaskSecretsInText(masked), masked);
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
  EXPECT_EQ(MaskSecretsInText(R"({"endpoint":"http://u:SECRET@h:1"})"),
            R"({"endpoint":"http://******@h:1"})");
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
