// The masked print form written straight from a message against the print
// form of its masked copy.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kit/common/message.h"
#include "kit/common/mode.h"
#include "kit/masker/masker.h"

namespace kit::masker {
namespace {

// A message shape: with_props adds five properties (a secret name, a key-like name, an empty value
// and a quoted value among them), and with_topic sets the type and id topic values.
struct Case {
  const char* name;
  bool with_props;
  bool with_topic;
  const char* session;
  const char* body;
};

TEST(MaskedMessageText, SameAsPrintedMaskedCopy) {
  const Case cases[] = {
      {"plain request", true, true, "", "{}"},
      {"secrets in body", true, true, "",
       R"({"user":"u","password":"p","nested":{"secretKey":"k"}})"},
      {"body not JSON", true, false, "s\"1", R"({"password":"p",)"},
      {"body with escapes", true, true, "", "line\nbreak \"quoted\" <b>&</b> \xE2\x80\xA8 \xFF"},
      {"no properties", false, false, "", ""},
  };
  // Both print forms are checked; the mode is set back to false after the loop.
  for (bool legacy : {false, true}) {
    SetLegacyMode(legacy);
    for (const Case& c : cases) {
      Message msg;
      msg.ID = 42;
      msg.NeedReply = true;
      msg.SessionName = c.session;
      msg.Body = c.body;
      if (c.with_topic) {
        msg.SetTopicValue(topic::kType, "OPS");
        msg.SetTopicValue(topic::kId, "DATABASES_QUERY");
      }
      if (c.with_props) {
        msg.SetAppProperty("action", "DATABASES_QUERY");
        msg.SetAppProperty("password", "hunter2");
        msg.SetAppProperty("AccessKeyId", "AKIA");
        msg.SetAppProperty("emptyToken", "");
        msg.SetAppProperty("note", "a \"quoted\" <value>");
      }
      std::string out = "prefix ";
      AppendMaskedMessageText(out, msg);
      // The masked text written straight from the message must match the print form of the masked
      // copy, with "prefix " left in front.
      EXPECT_EQ(out, "prefix " + MaskSecretsInMessage(msg)->String())
          << c.name << (legacy ? " (legacy)" : "");
      // The value under "password" must never reach the text.
      EXPECT_EQ(out.find("hunter2"), std::string::npos) << c.name;
    }
  }
  SetLegacyMode(false);
}

}  // namespace
}  // namespace kit::masker
