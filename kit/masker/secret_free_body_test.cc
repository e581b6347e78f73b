// Bodies against the rule written the plain way, on bodies with
// secret-named members in other letter cases, nested, in arrays, behind
// escapes, cut short and without any; and no secret value ever comes out.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kit/common/message.h"
#include "kit/common/text.h"
#include "kit/masker/json_scan.h"
#include "kit/masker/masker.h"
#include "kit/masker/secret_reference_fixture.h"

namespace kit::masker {
namespace {

// The masking as the rule says it: a JSON body has its secrets masked; a
// body that is not JSON is shown when it holds no secret word, no short word
// of its own, no "@" after a ":", no backslash, no NUL byte and no percent
// escape, else it is the note of its length.
std::string RuleBody(std::string_view body) {
  if (IsValidJson(body)) return MaskSecretsInJson(body);
  const std::size_t colon = body.find(':');
  const bool user_info = colon != std::string_view::npos &&
                         body.find('@', colon) != std::string_view::npos;
  if (!ReferenceIsSecretName(body) && !user_info && body.find('\\') == std::string_view::npos &&
      body.find('\0') == std::string_view::npos && !HasPercentEscape(body)) {
    return std::string(body);
  }
  return "[body of " + std::to_string(body.size()) + " bytes not shown: not JSON]";
}

constexpr std::string_view kSecretValue = "hunter2";

std::vector<std::string> TableOfBodies() {
  return {
      "",
      "{}",
      "[]",
      "null",
      R"({"name":"db1","charset":"utf8mb4"})",
      R"({"password":"hunter2"})",
      R"({"PassWord":"hunter2"})",
      R"({"DB_PASSWD":"hunter2","x":1})",
      R"({"user":{"name":"a","secretKey":"hunter2"}})",
      R"({"items":[{"token":"hunter2"},{"ok":"1"}]})",
      R"({"pass\u0077ord":"hunter2"})",
      R"({"\u0050ASSWORD":"hunter2"})",
      R"({"privat\u0065Key":"hunter2"})",
      R"({"note":"the word password in a value only"})",
      R"({"note":"an escape \" in a value","name":"x"})",
      R"({"encryptKey":"hunter2")",
      R"({"accessKey":"hunter2",})",
      R"({"a":"b",})",
      "not json at all",
      "not json, with a password=hunter2",
      R"({"password":null,"token":""})",
      R"({"ca":"-----BEGIN CERTIFICATE-----","cert":"c","key":"hunter2"})",
      R"({"KEY":"hunter2","keyName":"k1","monkey":"m"})",
      R"({"k\u0065y":"hunter2"})",
      R"({"signature":"hunter2","requestTime":"1"})",
      R"({"note":"a monkey and a key in a value"})",
      R"({"key":"hunter2")",
      R"({"name":"key",)",
      R"({"k\u0065y":"hunter2","pass\u0077ord":"hunter2",})",
      "not json, a monkey",
      "not json, an auth failure",
      "not json, an author",
      "not json: mail ops@corp.example",
      "not json, mail ops@corp.example",
  };
}

std::string RandomBody(std::mt19937& rng) {
  static const std::vector<std::string> kKeys = {
      "name",       "note",      "password",       "PASSWORD",
      "passWd",     "secret",    "Token",          "privateKey",
      "encryptkey", "ACCESSKEY", "pass\\u0077ord", "t\\u006fken",
      "user",       "list",      "x\\\"y",         "key",
      "KEY",        "keyName",   "monkey",         "Signature",
      "k\\u0065y"};
  static const std::vector<std::string> kValues = {
      "\"hunter2\"", "1", "null", "\"\"", "true", "\"plain text\"", "\"a\\\"b\"", "\"key\""};
  std::string out;
  const int depth = static_cast<int>(rng() % 3);
  auto value = [&](auto&& self, int d) -> void {
    const unsigned pick = rng() % 4;
    if (d > 0 && pick == 0) {
      out += '{';
      for (unsigned n = rng() % 3, i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        out += '"' + kKeys[rng() % kKeys.size()] + "\":";
        self(self, d - 1);
      }
      out += '}';
    } else if (d > 0 && pick == 1) {
      out += '[';
      for (unsigned n = rng() % 3, i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        self(self, d - 1);
      }
      out += ']';
    } else {
      out += kValues[rng() % kValues.size()];
    }
  };
  out += '{';
  for (unsigned n = 1 + rng() % 3, i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += '"' + kKeys[rng() % kKeys.size()] + "\":";
    value(value, depth);
  }
  out += '}';
  // Now and then cut short or given a stray comma: not JSON any more.
  if (rng() % 6 == 0) out.resize(rng() % (out.size() + 1));
  if (rng() % 8 == 0) out.insert(out.size() > 0 ? out.size() - 1 : 0, ",");
  return out;
}

void ExpectSameAsRule(const std::string& body) {
  const std::string masked = MaskSecretsInText(body);
  ASSERT_EQ(masked, RuleBody(body)) << body;
  Message msg;
  msg.ID = 3;
  msg.Body = body;
  msg.SetAppProperty("action", "DATABASES_QUERY");
  const std::string whole = MaskSecretsInMessage(msg)->String();
  std::string out = "> ";
  AppendMaskedMessageText(out, msg);
  ASSERT_EQ(out, "> " + whole) << body;
  std::string escaped = "> ";
  AppendMaskedMessageTextEscaped(escaped, msg);
  ASSERT_EQ(escaped, "> " + JsonEscape(whole, false)) << body;
}

TEST(SecretFreeBody, TableSameAsRuleAndNoSecretShown) {
  for (const std::string& body : TableOfBodies()) {
    ExpectSameAsRule(body);
    if (body.find("\"hunter2\"") != std::string::npos && IsValidJson(body)) {
      EXPECT_EQ(MaskSecretsInText(body).find(kSecretValue), std::string::npos) << body;
    }
  }
}

TEST(SecretFreeBody, RandomBodiesSameAsRuleAndNoSecretShown) {
  std::mt19937 rng(2203);
  int json_with_secret = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string body = RandomBody(rng);
    ExpectSameAsRule(body);
    if (!IsValidJson(body)) continue;
    // Every value under a secret-named member (any case, behind escapes,
    // nested, in arrays) is masked: the secret value stays only where a
    // member with a plain name holds it.
    auto spans = FindMembers(body, IsSecretName, true);
    ASSERT_TRUE(spans.has_value());
    if (spans->empty()) continue;
    ++json_with_secret;
    const std::string masked = MaskSecretsInText(body);
    auto left = FindMembers(masked, IsSecretName, true);
    ASSERT_TRUE(left.has_value()) << masked;
    for (const RawValue& v : *left) {
      const std::string_view text = v.Text(masked);
      ASSERT_EQ(text.find(kSecretValue), std::string_view::npos) << body << " -> " << masked;
    }
  }
  EXPECT_GT(json_with_secret, 1000);
}

}  // namespace
}  // namespace kit::masker
