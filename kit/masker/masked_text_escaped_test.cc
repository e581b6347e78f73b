// The request text written already escaped for a JSON log line against the
// escape of the text itself: for messages, and for their masked form.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kit/common/message.h"
#include "kit/common/mode.h"
#include "kit/common/text.h"
#include "kit/masker/masker.h"

namespace kit::masker {
namespace {

// The text escaped once without the HTML escapes (false), the form each escaped writer is checked
// against.
std::string Escaped(std::string_view text) {
  std::string out;
  AppendJsonEscaped(out, text, false);
  return out;
}

// The same odd text goes into the session name, the topic id, and a property's name and value, so
// every field meets it; "password" holds a value that must never be written, and "emptyToken"
// checks that an empty value stays empty.
void Fill(Message& msg, std::string_view session, std::string_view body, std::string_view odd) {
  msg.ID = 7;
  msg.NeedReply = true;
  msg.SessionName = session;
  msg.Body = body;
  msg.SetTopicValue(topic::kType, "OPS");
  msg.SetTopicValue(topic::kId, odd);
  msg.SetAppProperty("action", "DATABASES_QUERY");
  msg.SetAppProperty("password", "hunter2");
  msg.SetAppProperty(odd, odd);
  msg.SetAppProperty("emptyToken", "");
}

TEST(MaskedMessageTextEscaped, SameAsTheEscapedText) {
  const std::string odd[] = {
      "plain",
      "a \"quoted\" <value> & more",
      "back\\slash and\ttab\nline",
      "ctl \x01\x1f end",
      "unicode \xC3\xA9 \xE2\x80\xA8 \xE2\x80\xA9",
      "invalid \xFF\xC3" " bytes",
      std::string("nul \0 inside", 12),
  };
  // Both print forms are checked; legacy mode is set back to false after the loop so later tests
  // start from the default.
  for (bool legacy : {false, true}) {
    SetLegacyMode(legacy);
    for (const std::string& o : odd) {
      SCOPED_TRACE(o + (legacy ? " (legacy)" : ""));
      Message msg;
      Fill(msg, o, R"({"password":"p","note":")" + o + "\"}", o);
      std::string plain = "prefix ";
      AppendMaskedMessageText(plain, msg);
      std::string escaped = "prefix ";
      AppendMaskedMessageTextEscaped(escaped, msg);
      // The escaped writer must equal the plain masked text escaped once; substr(7) drops the
      // seven bytes of "prefix ", which both writers leave as they found it.
      EXPECT_EQ(escaped, "prefix " + Escaped(plain.substr(7)));
      EXPECT_EQ(escaped.find("hunter2"), std::string::npos);

      std::string json;
      msg.AppendJson(json, o);
      std::string as_text;
      msg.AppendJsonAsText(as_text, o);
      // Without masking, the text form must also be exactly the escape of the JSON form.
      EXPECT_EQ(as_text, Escaped(json));
    }
  }
  SetLegacyMode(false);

  // Random texts of the bytes that need escapes, in every field.
  std::mt19937 rng(11);
  const std::string bytes = "ab\"\\<>&\n\x01\x7f\xC3\xA9\xE2\x80\xA8\xFF";
  // A fixed seed keeps the 500 cases the same on every run; each text is 0 to 23 bytes drawn from
  // the set above.
  for (int n = 0; n < 500; ++n) {
    std::string text(rng() % 24, ' ');
    for (char& c : text) c = bytes[rng() % bytes.size()];
    Message msg;
    // An empty draw still gives the property name and topic id a text, "x".
    Fill(msg, text, text, text.empty() ? "x" : text);
    std::string json;
    msg.AppendJson(json, text);
    std::string as_text;
    msg.AppendJsonAsText(as_text, text);
    ASSERT_EQ(as_text, Escaped(json)) << n;
  }
}

TEST(MaskedMessageTextEscaped, PlainTextTest) {
  EXPECT_TRUE(IsPlainJsonText("", true));
  EXPECT_TRUE(IsPlainJsonText("DATABASES_QUERY 127.0.0.1 {}", true));
  for (std::string_view s : {"\"", "\\", "<", ">", "&", "\n", "\x01", "\xC3\xA9"}) {
    EXPECT_FALSE(IsPlainJsonText(s, true)) << s;
    // Without the HTML escapes, <, > and & are plain.
    EXPECT_EQ(IsPlainJsonText(s, false), s == "<" || s == ">" || s == "&") << s;
  }
}

}  // namespace
}  // namespace kit::masker
