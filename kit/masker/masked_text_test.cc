// The masked print form written straight from a message against the print
// form of its masked copy, and the one-pass secret-name test against the
// lowered-copy search it replaced.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/message.h"
#include "kit/common/mode.h"
#include "kit/masker/masker.h"

namespace kit::masker {
namespace {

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
      EXPECT_EQ(out, "prefix " + MaskSecretsInMessage(msg)->String())
          << c.name << (legacy ? " (legacy)" : "");
      EXPECT_EQ(out.find("hunter2"), std::string::npos) << c.name;
    }
  }
  SetLegacyMode(false);
}

// The name test as it was: a lowered copy searched for each word.
bool ReferenceIsSecretName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view w : {"password", "passwd", "secret", "token", "privatekey", "encryptkey",
                             "accesskey", "signature"}) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return lower == "key";
}

TEST(SecretNameFastPath, SameAsReference) {
  const std::vector<std::string> table = {
      "", "p", "pas", "pass", "passw", "passwd", "password", "PassWord", "xPASSWDx", "passwor",
      "pasword", "secret", "Secre", "secretKey", "token", "tokn", "accessToken", "privateKey",
      "PRIVATEKEY", "privatkey", "encryptKey", "encryptkeys", "accesskey", "accessKeyId",
      "acceskey", "ekey", "tkey", "skey", "executorChoiceType", "traceId", "requestTime",
      "passpassword", "ppassword", "tokentoken", "\xC3\x9F" "secret", "sec\0ret", "key", "KEY",
      "keys", "xkey", "signature", "Signature", "x-signature", "signatur"};
  for (const auto& name : table) {
    EXPECT_EQ(IsSecretName(name), ReferenceIsSecretName(name)) << name;
  }
  // Names made of pieces of the words, in mixed letter case.
  std::mt19937 rng(22);
  const std::vector<std::string> pieces = {"pass", "word", "wd", "sec", "ret", "tok", "en",
                                           "private", "key", "encrypt", "access", "e", "s", "x",
                                           "ss", "K", "EY", "Pa"};
  int secret = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string name;
    const int n = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) name += pieces[rng() % pieces.size()];
    for (char& c : name) {
      if (rng() % 4 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const bool want = ReferenceIsSecretName(name);
    secret += want ? 1 : 0;
    ASSERT_EQ(IsSecretName(name), want) << name;
  }
  EXPECT_GT(secret, 100);  // both answers were tried often
}

}  // namespace
}  // namespace kit::masker
