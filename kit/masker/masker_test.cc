#include "kit/masker/masker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/common/json.h"
#include "kit/common/text.h"

namespace kit::masker {
namespace {

using Rules = std::vector<std::string>;

std::string Mask(std::string_view masker, std::string_view value,
                 std::vector<std::string> params = {}) {
  auto r = GetMasker(masker)->Do("k", value, params);
  EXPECT_TRUE(r.has_value()) << masker << " " << value;
  return r ? *r : std::string("<error>");
}

TEST(MaskerTest, BuiltInMaskers) {
  struct Case {
    std::string masker, value;
    std::vector<std::string> params;
    std::string want;
  } cases[] = {
      {"overlay", "abcdefghij", {"0.5"}, "ab*j"},
      {"overlay", "abcdefghij", {"2,5"}, "ab*ghij"},
      {"overlay", "abcdefghij", {"3,100"}, "abc*"},
      {"overlay", "abcdefghij", {}, "abcdefghij"},
      {"overlay", "abcdefghij", {"0"}, "abcdefghij"},
      {"overlay", "abcdefghij", {"1"}, "*"},
      {"overlay", "abcdefghij", {"2.5"}, "*"},
      {"overlay", "abcdefghij", {"Inf"}, "*"},
      {"overlay", "abcdefghij", {"NaN"}, "abcdefghij"},
      {"overlay", "abcdefghij", {"0.05"}, "abcde*ghij"},
      {"overlay", "abcdefghij", {"5,2"}, "abcdefghij"},    // start not below end
      {"overlay", "abcdefghij", {"10,12"}, "abcdefghij"},  // start past the end
      {"overlay", "abcdefghij", {"2,5,9"}, "ab*ghij"},     // extra parts ignored
      {"overlay", "", {"0.5"}, ""},
      {"overlay", "ábcdé", {"1,3"}, "á*é"},  // characters, not bytes
      {"password", "secret12", {}, "********"},
      {"password", "é", {}, "**"},  // bytes
      {"base64", "ab", {}, "YWI="},
      {"empty", "anything", {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Mask(c.masker, c.value, c.params), c.want)
        << c.masker << " " << c.value << " " << (c.params.empty() ? "" : c.params[0]);
  }
}

TEST(MaskerTest, OverlayRejectsBadParameters) {
  for (std::string p : {"half", "1,x", "a,2", "2, 5"}) {
    EXPECT_FALSE(GetMasker("overlay")->Do("k", "abcdef", std::vector<std::string>{p}).has_value())
        << p;
  }
}

TEST(MaskerTest, RegistryIgnoresCaseAndTakesNewMaskers) {
  EXPECT_NE(GetMasker("PassWord"), nullptr);
  EXPECT_EQ(GetMasker("nosuch"), nullptr);
  class Upper : public MaskerInc {
   public:
    Result<std::string> Do(std::string_view, std::string_view v,
                           std::span<const std::string>) const override {
      return "UP:" + std::string(v);
    }
  };
  RegisterMasker("TestUpper", std::make_shared<Upper>());
  ASSERT_NE(GetMasker("testupper"), nullptr);
  auto r = JsonBodyMask(R"({"a":"x"})", Rules{"a|TESTUPPER"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, R"({"a":"UP:x"})");
}

TEST(MapValueMaskTest, HeaderRules) {
  const StringMap headers{{"Authorization", "abcdefghijkl"}, {"traceId", "t1"}, {"token", "abc"}};
  auto r = MapValueMask(headers, Rules{"Authorization|password", "missing|password", "nofields",
                                       "traceId|nosuch", "token|PASSWORD|ignored|extra"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value,
            (StringMap{{"Authorization", "************"}, {"traceId", "t1"}, {"token", "***"}}));
  EXPECT_TRUE(r->failed);  // the unknown masker
  EXPECT_EQ(headers.at("Authorization"), "abcdefghijkl");

  // A failing masker empties the value rather than keeping it.
  auto bad = MapValueMask(headers, Rules{"Authorization|overlay|x"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->value.at("Authorization"), "");
  EXPECT_TRUE(bad->failed);

  // Header names are exact.
  auto exact = MapValueMask(headers, Rules{"authorization|password"});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->value.at("Authorization"), "abcdefghijkl");
  EXPECT_FALSE(exact->failed);

  auto strict = MapValueMask(headers, Rules{"missing|password"}, true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Text(), "failed to scan, key path:[missing]");
}

TEST(JsonBodyMaskTest, RewritesOnlyTheMatchedValues) {
  struct Case {
    std::string name, body;
    Rules rules;
    std::string want;
  } cases[] = {
      {"nested overlay keeps spacing",
       "{ \"id\" : 1.50e+3,\n  \"user\" : { \"name\" : \"abcdefghij\" , \"age\":7 } }",
       {"user.name|overlay|0.5"},
       "{ \"id\" : 1.50e+3,\n  \"user\" : { \"name\" : \"ab*j\" , \"age\":7 } }"},
      {"array of objects, [*] form",
       R"({"items":[{"card":"ab","n":1},{"card":"cd"}]})",
       {"items[*].card|base64"},
       R"({"items":[{"card":"YWI=","n":1},{"card":"Y2Q="}]})"},
      {"arrays in arrays; a later rule writes where an earlier one changed lengths",
       R"({"g":[{"items":[{"c":"ab","c":"dup"},{"c":"cd"}]},{"items":[{"c":"efg"}]}],"c":"x"})",
       {"g.items.c|base64", "g[*].items[*].c|password"},
       R"({"g":[{"items":[{"c":"**","c":"***"},{"c":"**"}]},{"items":[{"c":"***"}]}],"c":"x"})"},
      {"every member the decoder could read: repeated, other letter case, at each step",
       R"({"card":1,"card":"4111","Card":"22","CARD":{"x":1},"o":{"Pin":"7","pin":"8"},"\u212Aey":"kk"})",
       {"card|password", "O.PIN|password", "key|password"},
       R"({"card":1,"card":"****","Card":"**","CARD":{*},"o":{"Pin":"*","pin":"*"},"\u212Aey":"**"})"},
      {"array of objects, plain form",
       R"({"items":[{"card":"ab"},{"card":"cd"}]})",
       {"items.card|password"},
       R"({"items":[{"card":"**"},{"card":"**"}]})"},
      {"elements without the member are skipped",
       R"({"items":[{"card":"ab"},{},5,"x",{"card":7},{"card":"cd"}]})",
       {"items.card|empty"},
       R"({"items":[{"card":""},{},5,"x",{"card":7},{"card":""}]})"},
      {"escapes kept and masked as written",
       R"({"a":"x\"y","s":"ab\ncd","b":"\u00e9t\u00e9"})",
       {"s|password"},
       R"({"a":"x\"y","s":"******","b":"\u00e9t\u00e9"})"},
      {"string content containing member-like text",
       R"({"note":"\"user\":{\"name\":\"zz\"}","user":{"name":"abcdefghij"}})",
       {"user.name|overlay|2,5"},
       R"({"note":"\"user\":{\"name\":\"zz\"}","user":{"name":"ab*ghij"}})"},
      {"object becomes {*}",
       R"({"user":{"name":"a","pin":"1"},"x":1})",
       {"user|base64"},
       R"({"user":{*},"x":1})"},
      {"array at the last name: pieces masked",
       R"({"tags":["ab", "cd"],"n":[1,22]})",
       {"tags|password", "n|password"},
       R"({"tags":[****,****],"n":[*,**]})"},
      {"number, boolean, null and missing paths are skipped",
       R"({"n":12,"b":true,"z":null,"o":{"p":1}})",
       {"n|password", "b|password", "z|password", "o.p|password", "o.q|password", "nope|empty",
        "n.deeper|empty"},
       R"({"n":12,"b":true,"z":null,"o":{"p":1}})"},
      {"empty string and empty array are left",
       R"({"a":"","t":[]})",
       {"a|overlay|1", "t|password"},
       R"({"a":"","t":[]})"},
      {"unknown masker skipped, the other rules apply",
       R"({"a":"xy","b":"zw"})",
       {"a|nosuch", "b|PASSWORD", "a"},
       R"({"a":"xy","b":"**"})"},
      {"not JSON: nothing found", "plain text", {"a|password"}, "plain text"},
  };
  for (const Case& c : cases) {
    auto r = JsonBodyMask(c.body, c.rules);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->value, c.want) << c.name;
  }
}

TEST(JsonBodyMaskTest, FailureModes) {
  // A masker failure writes the empty string, never the value.
  auto bad = JsonBodyMask(R"({"a":"secret"})", Rules{"a|overlay|x"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->value, R"({"a":""})");
  EXPECT_TRUE(bad->failed);

  // With the flag, a missing path or an unsupported type fails the call.
  auto missing = JsonBodyMask(R"({"a":"x"})", Rules{"b|password"}, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "failed to scan, key path:[b] error:Key path not found");
  auto number = JsonBodyMask(R"({"a":1})", Rules{"a|password"}, true);
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().Text(), "failed to scan, key path:[a] error:Not support type error");

  // A later rule inside a value an earlier rule replaced cannot be written.
  EXPECT_FALSE(JsonBodyMask(R"({"u":{"n":"x"}})", Rules{"u|empty", "u.n|password"}));
}

TEST(JsonScanTest, FindAndReplaceByNamesAndIndexes) {
  const std::string doc =
      R"( {"a" : [ {"b":1}, {"b" : "two\"", "c":[true,null]} ], "a\u0062c":-0.5e3 } )";
  std::vector<PathStep> path{PathStep::Member("a"), PathStep::Index(1), PathStep::Member("b")};
  auto v = FindValue(doc, path);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, JsonKind::kString);
  EXPECT_EQ(v->Content(doc), R"(two\")");

  std::vector<PathStep> esc{PathStep::Member("abc")};
  auto n = FindValue(doc, esc);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kind, JsonKind::kNumber);
  EXPECT_EQ(n->Text(doc), "-0.5e3");

  auto replaced = ReplaceValue(doc, path, "X");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, R"( {"a" : [ {"b":1}, {"b" : X, "c":[true,null]} ], "a\u0062c":-0.5e3 } )");

  for (auto missing : {std::vector<PathStep>{PathStep::Member("a"), PathStep::Index(2)},
                       std::vector<PathStep>{PathStep::Member("a"), PathStep::Member("b")},
                       std::vector<PathStep>{PathStep::Member("zz")}}) {
    auto r = FindValue(doc, missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), kKeyPathNotFound);
  }
}

TEST(JsonScanTest, StrictValidity) {
  for (std::string ok :
       {"{}", " [1, -0.5e+3, \"a\\u00e9\", true, null, {\"k\":[]}] ", "\"s\"", "0"}) {
    EXPECT_TRUE(IsValidJson(ok)) << ok;
  }
  for (std::string bad : {"", "{", "{\"a\":1,}", "[1,]", "{\"a\" 1}", "{a:1}", "01", "1.", "[tru]",
                          "\"\\x\"", "{} {}", "{\"a\":\"x\ny\"}", "{*}"}) {
    EXPECT_FALSE(IsValidJson(bad)) << bad;
  }
}

MessagePtr SampleMessage() {
  MessagePtr m = NewMessage();
  m->ID = 42;
  m->SetTopicValue("id", "E1");
  m->RequestURL = "/x";
  m->NeedReply = true;
  m->SessionName = "s";
  m->SetAppProperty("Authorization", "abcdefghijkl");
  m->SetAppProperty("X-Access-Token", "tok");
  m->SetAppProperty("traceId", "t1");
  m->Body = R"({"user":{"name":"abcdefghij","password":"p@ss"},"card":"ab"})";
  return m;
}

TEST(MaskMessageTest, MasksACopyWithTheRuleUnions) {
  MessagePtr m = SampleMessage();
  const Rules common_h{"Authorization|password"}, h{"Authorization|password"};
  const Rules common_b{"card|base64"}, b{"card|base64", "user.name|overlay|0.5"};
  auto r = MaskMessageIfNecessary(Context::Background(), common_h, h, common_b, b, m);
  ASSERT_TRUE(r);
  const MessagePtr& c = *r;
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, m);
  EXPECT_EQ(c->ID, 42u);
  EXPECT_EQ(c->GetMsgTopicId(), "E1");
  EXPECT_EQ(c->RequestURL, "/x");
  EXPECT_TRUE(c->NeedReply);
  EXPECT_EQ(c->SessionName, "s");
  EXPECT_EQ(c->GetAppPropertySilence("Authorization"), "************");
  EXPECT_EQ(c->GetAppPropertySilence("traceId"), "t1");
  // base64 once, not twice: identical rules are applied once.
  EXPECT_EQ(c->Body, R"({"user":{"name":"ab*j","password":"p@ss"},"card":"YWI="})");
  // The message given is untouched.
  EXPECT_EQ(m->GetAppPropertySilence("Authorization"), "abcdefghijkl");
  EXPECT_EQ(m->Body, SampleMessage()->Body);

  auto none = MaskMessageIfNecessary(Context::Background(), {}, {}, {}, {}, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  auto failed = MaskMessageIfNecessary(Context::Background(), {}, {},
                                       Rules{"user|empty", "user.name|password"}, {}, m);
  EXPECT_FALSE(failed);
}

TEST(SecretsTest, MasksSecretNamedMembersInJson) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"Password":"p1","DB_PASSWD":"p2","accessKeyId":"AK","X-Auth-Token":"t","name":"n"})",
       R"({"Password":"******","DB_PASSWD":"******","accessKeyId":"******","X-Auth-Token":"******","name":"n"})"},
      {R"({"a":{"b":{"clientSecret":"s","privateKey":"k"}},"EncryptKey":"e"})",
       R"({"a":{"b":{"clientSecret":"******","privateKey":"******"}},"EncryptKey":"******"})"},
      {R"({"users":[{"name":"u1","password":"x"},{"name":"u2","PASSWORD":"y\"z"}]})",
       R"({"users":[{"name":"u1","password":"******"},{"name":"u2","PASSWORD":"******"}]})"},
      // Any value kind is hidden as a whole; null and "" say nothing.
      {R"({"token":12345,"secret":{"a":[1,"b"]},"tokens":["a","b"],"password":null,"passwd":""})",
       R"({"token":"******","secret":"******","tokens":"******","password":null,"passwd":""})"},
      // Escaped names are compared decoded; spacing and other bytes kept. A
      // string value holding a secret word is hidden whole, wherever it
      // stands.
      {"{ \"pass\\u0077ord\" :\t\"x\" ,\n \"n\": 1.0E2, \"s\":\"\\\"password\\\":\\\"v\\\"\" }",
       "{ \"******\" :\t\"******\" ,\n \"n\": 1.0E2, \"s\":\"******\" }"},
      {R"([{"token":"a"},"tokens are short-lived",{"x":{"token":"b"}}])",
       R"([{"token":"******"},"******",{"x":{"token":"******"}}])"},
      // A value that is a plain name holding a secret word names the secret
      // its record holds: every value of that object or array is hidden.
      {R"([{"token":"a"},"token",{"x":{"token":"b"}}])", R"(["******","******","******"])"},
      // A certificate request: the private key under "key" (any case, also
      // escaped, or as a word of a longer name) is hidden; the certificates
      // and names holding "key" inside a word are not. An escaped name is no
      // plain name: it is hidden too.
      {R"({"ca":"CA-PEM","cert":"CERT-PEM","key":"KEY-PEM","keyName":"k","monkey":"m"})",
       R"({"ca":"CA-PEM","cert":"CERT-PEM","key":"******","keyName":"******","monkey":"m"})"},
      {R"({"KEY":"a","k\u0065y":"b","note":"key"})",
       R"({"KEY":"******","******":"******","note":"key"})"},
      {R"({"signature":"c2ln","requestTime":"1700000000000"})",
       R"({"signature":"******","requestTime":"1700000000000"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecretsInJson(c.in), c.want) << c.in;

  for (std::string not_json : {"password=abc", R"({"password":"x")", R"({"password":"x",})",
                               R"({"password":"x"} trailing)", ""}) {
    EXPECT_EQ(MaskSecretsInJson(not_json), not_json);
  }
}

TEST(SecretsTest, MasksSecretProperties) {
  const StringMap in{{"X-Api-Token", "t"}, {"userPassword", "p"}, {"secretEmpty", ""},
                     {"traceId", "1"},     {"signature", "c2ln"}, {"requestTime", "17"}};
  EXPECT_EQ(MaskSecretProperties(in), (StringMap{{"X-Api-Token", "******"},
                                                 {"userPassword", "******"},
                                                 {"secretEmpty", ""},
                                                 {"traceId", "1"},
                                                 {"signature", "******"},
                                                 {"requestTime", "17"}}));
}

// The usual credential headers, in any letter case; names that only
// resemble them keep their values.
TEST(SecretsTest, MasksCredentialHeaders) {
  const StringMap in{{"authorization", "Bearer a1"},
                     {"Proxy-Authorization", "Basic cHc="},
                     {"COOKIE", "session=s1"},
                     {"Set-Cookie", "id=2"},
                     {"X-Api-Key", "k1"},
                     {"partner-APIKEY", "k2"},
                     {"api_key", "k3"},
                     {"X_API_KEY", "k4"},
                     {"Author", "a"},
                     {"X-Keyring", "b"},
                     {"Cookbook", "c"}};
  // As a password is shown: the mask, which hides the length too.
  EXPECT_EQ(MaskSecretProperties(in), (StringMap{{"authorization", "******"},
                                                 {"Proxy-Authorization", "******"},
                                                 {"COOKIE", "******"},
                                                 {"Set-Cookie", "******"},
                                                 {"X-Api-Key", "******"},
                                                 {"partner-APIKEY", "******"},
                                                 {"api_key", "******"},
                                                 {"X_API_KEY", "******"},
                                                 {"Author", "a"},
                                                 {"X-Keyring", "b"},
                                                 {"Cookbook", "c"}}));
  // In the log lines of a message: among its app properties, and among its
  // topic attributes (which headers of the local HTTP entry become too).
  auto msg = NewMessage();
  for (const auto& [k, v] : in) msg->SetAppProperty(k, v);
  msg->TopicAttribute = std::make_shared<StringMap>(in);
  (*msg->TopicAttribute)["token"] = "t5";
  std::string text;
  AppendMaskedMessageText(text, *msg);
  EXPECT_EQ(text, MaskSecretsInMessage(*msg)->String());
  auto logged = MaskMessageForLog(Context(), {}, {}, {}, {}, *msg);
  ASSERT_TRUE(logged);
  EXPECT_EQ((*logged)->String(), text);
  for (const char* secret : {"a1", "cHc=", "s1", "id=2", "k1", "k2", "k3", "k4", "t5"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_NE(text.find(R"("X-Keyring":"b")"), std::string::npos) << text;
  EXPECT_EQ(msg->TopicAttribute->at("token"), "t5");  // the message itself is untouched
}

// Secrets in the values themselves: a URL's user information in a property
// (or topic attribute) is masked in place, a value holding a secret word is
// hidden whole; in a JSON body, a string value holding a secret word, after
// its escapes are read, is hidden whole. Every printed form agrees.
TEST(SecretsTest, SecretsInsideValues) {
  auto msg = NewMessage();
  msg->SetAppProperty("callbackUrl", "https://admin:PropSecret77@hooks.example.com/x");
  msg->SetAppProperty("hook", "https://admin:Pw77x@hooks.example.com/x");
  msg->SetAppProperty("dsn", "root:hunter2@tcp(db:3306)/x");
  msg->SetAppProperty("note", "login --password=hunter3");
  msg->SetAppProperty("mail", "bob@example.com");
  msg->SetTopicValue("dstUrl", "http://u:Tp1x@h:1/");
  msg->Body =
      R"({"note":"user=u1&password=FormSecret88","cfg":"{\"password\":\"EscSecret99\"}",)"
      R"("cmd":"login --password=hunter2","args":["--p\u0061ssword=Arg5"],"n":"plain"})";
  std::string text;
  AppendMaskedMessageText(text, *msg);
  auto logged = MaskMessageForLog(Context(), {}, {}, {}, {}, *msg);
  ASSERT_TRUE(logged);
  for (const std::string& shown : {text, MaskSecretsInMessage(*msg)->String(),
                                   (*logged)->String()}) {
    for (const char* secret : {"PropSecret77", "Pw77x", "hunter", "FormSecret88", "EscSecret99",
                               "Arg5", "Tp1x", "not shown"}) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
    }
    for (const char* kept :
         {R"("callbackUrl":"******")", R"("hook":"https://******@hooks.example.com/x")",
          R"("dsn":"******")", R"("note":"******")", R"("mail":"bob@example.com")",
          R"("dstUrl":"http://******@h:1/")",
          R"({\"note\":\"******\",\"cfg\":\"******\",\"cmd\":\"******\",\"args\":[\"******\"],\"n\":\"plain\"})"}) {
      EXPECT_NE(shown.find(kept), std::string::npos) << kept << " not in " << shown;
    }
  }
  // User information without a scheme: where the password ends is a guess
  // (it may hold "/" or "@"), so the value is hidden whole.
  EXPECT_EQ(ShownPropertyValue("dsn", "root:hunter2@tcp(db:3306)/x"), "******");
  EXPECT_EQ(ShownPropertyValue("dsn", "root:hunter2/Ab@tcp(db:3306)/x"), "******");
  EXPECT_EQ(MaskSecretProperties({{"u", "http://a:b@h"}, {"t", "SECRET"}, {"x", "a@b"}}),
            (StringMap{{"u", "http://******@h"}, {"t", "******"}, {"x", "a@b"}}));
  // A private key under "key" in a JSON text held by a string, at any depth
  // of escaping; "key" as a plain word is no secret.
  EXPECT_EQ(MaskSecretsInText(R"({"a":"{\"key\":\"PEM\"}","b":"{\\\"KEY\\\":1}","c":"a key"})"),
            R"({"a":"******","b":"******","c":"a key"})");
}

// A JSON text held in a string whose own escapes spell a secret word once
// read ("\\u0070assword" inside the string is "password" inside the inner
// document, at any depth), in a whole body and in one cut short.
TEST(SecretsTest, NestedEscapesInStringValues) {
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {R"({"f":"{\"\\u0070assword\":\"Nest1\"}"})", R"({"f":"******"})"},
      {R"({"f":"{\"\\u006bey\":\"Nest3\"}"})", R"({"f":"******"})"},
      {R"({"f":"{\"\\u212Aey\":\"Nest2\"}"})", R"({"f":"******"})"},
      // Two levels down, and a backslash written as an escape of its own.
      {R"({"f":"{\"g\":\"{\\\"\\\\u0070assword\\\":1}\"}"})", R"({"f":"******"})"},
      {R"({"f":"{\"\\u005Cu0074oken\":\"Nest4\"}"})", R"({"f":"******"})"},
      // The inner escape's own "u" or hex digits written as escapes.
      {R"({"a":"{\"b\":\"{\\\"\\u005C\\u00750070assword\\\":\\\"Nest5\\\"}\"}"})",
       R"({"a":"******"})"},
      {R"({"a":"{\"b\":\"{\\\"\\u005Cu\\u0030070assword\\\":\\\"Nest6\\\"}\"}"})",
       R"({"a":"******"})"},
      {R"({"a":"{\"b\":\"{\\\"\\u005C\\u0075\\u0030\\u0030\\u0037\\u0030assword\\\":\\\"Nest7\\\"}\"}"})",
       R"({"a":"******"})"},
      // Percent-encoded URL user information and secret words.
      {R"({"url":"https://x/redirect?to=https%3A%2F%2Fadmin%3ANest8%40h%2Fp"})", R"({"url":"******"})"},
      {R"({"cb":"https://h/x?pass%77ord=Nest9"})", R"({"cb":"******"})"},
      {R"({"cb":"https://h/x?pass%77ord=Nest9")", ""},
      {R"(to=https%3A%2F%2Fadmin%3ANest8%40h%2Fp)", ""},
      {R"(x pass%77ord=Nest9)", ""},
      {R"({"p":"a%2Fb"})", R"({"p":"a%2Fb"})"},
      // Cut short: the value is hidden, or the body is not shown (no want).
      {R"({"f":"{\"\\u0070assword\":\"Nest1\"}")", ""},
      {R"({"f":"{\"\\u006bey\":\"Nest3\"}",)", ""},
      {R"({"a":[1 x],"f":"{\"\\u212Aey\":\"Nest2\"}")", ""},
      // No secret word, however the escapes are read.
      {R"({"f":"{\"\\u0070ath\":\"monkey\"}"})", R"({"f":"{\"\\u0070ath\":\"monkey\"}"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    for (const std::string& got : {MaskSecretsInText(c.body), MaskBodyForLog(c.body, {})->value}) {
      EXPECT_EQ(got.find("Nest"), std::string::npos) << got;
      if (!c.want.empty()) {
        EXPECT_EQ(got, c.want);
      }
    }
  }
}

// A property's name and value, each as the log shows it: a value holding a
// secret through escapes or percent-encoding is hidden; a name that itself
// carries a secret (URL user information, a secret word in a name that is
// no plain name) is shown as the mask, with its value. Every printed form
// shows the same.
TEST(SecretsTest, PropertyNamesAndEncodedValues) {
  struct Case {
    std::string name, value, shown_name, shown_value;
  };
  const Case cases[] = {
      {"d", R"({"\u0070assword":"PropSecB1"})", "d", "******"},
      {"https://u:PropSecB2@h", "v", "https://******@h", "v"},
      {"login failed, password PropSecB0 rejected", "3", "******", "******"},
      {"https%3A%2F%2Fu%3APropSecB5%40h", "", "******", ""},
      {"note", "pass%77ord=PropSecB3", "note", "******"},
      {"password=PropSecB4", "", "******", ""},
      {"cfg", "https%3A%2F%2Fu%3APropSecB6%40h", "cfg", "******"},
      {"d", R"({"\u005C\u00750070assword":"PropSecB7"})", "d", "******"},
      {"d", R"({"\u005Cu\u0030070assword":"PropSecB8"})", "d", "******"},
      {"d", R"({"\u005C\u0075\u0030\u0030\u0037\u0030assword":"PropSecB9"})", "d", "******"},
      // Plain names holding a secret word are shown; their values are not.
      {"X-Auth-Token", "t", "X-Auth-Token", "******"},
      {"db.password", "", "db.password", ""},
      {"mail", "bob@example.com", "mail", "bob@example.com"},
      {"path", "a%2Fb", "path", "a%2Fb"},
  };
  auto msg = NewMessage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    const PropertyShown shown = ShownPropertyEntry(c.name, c.value);
    EXPECT_EQ(shown.name, c.shown_name);
    EXPECT_EQ(shown.value, c.shown_value);
    EXPECT_EQ(ShownPropertyValue(c.name, c.value), c.shown_value);
    msg->SetAppProperty(c.name, c.value);
    msg->SetTopicValue(c.name, c.value);
  }
  std::string text, escaped;
  AppendMaskedMessageText(text, *msg);
  AppendMaskedMessageTextEscaped(escaped, *msg);
  auto logged = MaskMessageForLog(Context(), {}, {}, {}, {}, *msg);
  ASSERT_TRUE(logged);
  const StringMap attrs = MaskSecretProperties(*msg->TopicAttribute);
  for (const std::string& shown : {text, escaped, MaskSecretsInMessage(*msg)->String(),
                                   (*logged)->String(), MapToString(&attrs)}) {
    EXPECT_EQ(shown.find("PropSec"), std::string::npos) << shown;
    EXPECT_NE(shown.find("X-Auth-Token"), std::string::npos) << shown;
  }
}

TEST(SecretsTest, RulesThenSecrets) {
  // The {*} and bare array pieces left by the rules do not stop the secret pass.
  auto b =
      MaskBodyForLog(R"({"user":{"token":"t1"},"tags":["a","b"],"token":"t2","k":{"secret":"s"}})",
                     Rules{"user|empty", "tags|password"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->value, R"({"user":{*},"tags":[***,***],"token":"******","k":{"secret":"******"}})");

  // An overlay that cuts an escape in half leaves text the secret pass cannot
  // follow; the secrets were hidden before the rules ran.
  auto cut = MaskBodyForLog(R"({"note":"abcdefgh\\","token":"t","k":{"secret":{"s":1}}})",
                            Rules{"note|overlay|0.5"});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->value, R"({"note":"ab*\","token":"******","k":{"secret":"******"}})");

  // A body that is not JSON cannot show where its secret ends: it is left out.
  auto plain = MaskBodyForLog("token=abc", Rules{});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->value, "[body of 9 bytes not shown: not JSON]");

  MessagePtr m = SampleMessage();
  auto r = MaskMessageForLog(Context::Background(), Rules{"Authorization|password"}, {},
                             Rules{"user.name|overlay|0.5"}, {}, m);
  ASSERT_TRUE(r);
  const MessagePtr& c = *r;
  // A credential header's value is hidden by name after the rules, too.
  EXPECT_EQ(c->GetAppPropertySilence("Authorization"), "******");
  EXPECT_EQ(c->GetAppPropertySilence("X-Access-Token"), "******");
  EXPECT_EQ(c->Body, R"({"user":{"name":"ab*j","password":"******"},"card":"ab"})");
  EXPECT_EQ(m->GetAppPropertySilence("X-Access-Token"), "tok");

  // No rules at all: the secrets are still hidden.
  auto bare = MaskMessageForLog(Context::Background(), {}, {}, {}, {}, m);
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->GetAppPropertySilence("X-Access-Token"), "******");
  EXPECT_EQ((*bare)->Body, R"({"user":{"name":"abcdefghij","password":"******"},"card":"ab"})");
  EXPECT_EQ(m->GetAppPropertySilence("X-Access-Token"), "tok");
}

std::string LengthNote(std::string_view body) {
  return "[body of " + std::to_string(body.size()) + " bytes not shown: not JSON]";
}

// A body that is not JSON is shown whole or not at all, however close to
// JSON it comes: where a value ends in it is a guess.
TEST(MaskSecretsInTextTest, BodiesThatDoNotParse) {
  struct Case {
    std::string name, body, want;  // `want` empty: the note
  };
  const Case cases[] = {
      {"valid JSON", R"({"user":"u","password":"p"})", R"({"user":"u","password":"******"})"},
      {"trailing comma", R"({"user":"u","password":"p",})", ""},
      {"nested, trailing comma", R"({"a":{"Token":"t","x":1,},})", ""},
      {"cut short after the secret", R"({"password":"p","user":"u)", ""},
      {"cut short inside the secret", R"({"user":"u","password":"sec)", ""},
      {"secret word in a string value", R"({"note":"my password is p",)", ""},
      {"secret word outside a string", R"({"note":1, password is p)", ""},
      {"no secret word", "plain text, not JSON", "plain text, not JSON"},
      {"key, trailing comma", R"({"cert":"c","key":"k",})", ""},
      {"key letters outside a name", R"({"note":"a monkey",)", R"({"note":"a monkey",)"},
      {"escaped names, trailing comma", R"({"k\u0065y":"k","pass\u0077ord":"p",})", ""},
      {"escapes, no secret name", R"({"a":"\u0041"}{"b":1})", ""},
      {"recoveries in nested arrays", R"([[[1 x] x] x] "password":"p")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskSecretsInText(c.body), c.want.empty() ? LengthNote(c.body) : c.want);
  }
  EXPECT_EQ(MaskSecretsInText(""), "");
}

// Text that is not JSON is shown as it is only where it holds no secret
// word, no "key" as a word of its own, no backslash, no NUL byte and no
// percent escape; anything else is the note, whatever shape a secret takes
// in it. Every print path shows the same.
TEST(MaskSecretsInTextTest, NotJsonShownWholeOrNotAtAll) {
  using namespace std::string_literals;
  const std::string kelvin = "\xE2\x84\xAA", long_s = "\xC5\xBF";
  std::string utf16;
  for (const char c : std::string_view(R"({"password":"hunter2"})")) (utf16 += c) += '\0';
  struct Case {
    std::string body;
    bool shown;
  };
  const Case cases[] = {
      // A password holding a quotation mark, pasted into JSON text.
      {R"({"password":"ab" cd"})", false},
      {R"({"password":"a", b"})", false},
      {R"({"token":"abc" + "def"})", false},
      {R"({"cmd":"login --password="hunter2 --user=bob"})", false},
      // "key" as a word, outside double quotes too.
      {"key=MIIEvQIBADAN&user=bob", false},
      {"key: MIIEvQIBADAN", false},
      {"{'key': 'MIIEvQIBADAN'}", false},
      {"{'KEY': 'MIIEvQIBADAN'}", false},
      {kelvin + "ey=MIIEvQIBADAN", false},
      {"password=hunter2", false},
      {"{'password':'hunter2'}", false},
      {"pa" + long_s + long_s + "word=hunter2", false},
      {utf16, false},
      {"user=bob\0pass=x"s, false},
      {"redirect=https%3A%2F%2Fbob%3Ahunter2%40db%2Fx", false},
      {R"(x pass\u0077ord=hunter2)", false},
      // Shapes that earlier guesses at where a value ends were mended for.
      {R"("password":"hunter2")", false},
      {R"(["token":"hunter2"])", false},
      {R"("clientSecret": "hunter2", "clientId": "app")", false},
      {R"(["p\u0061ssword":hunter2])", false},
      {R"("pass%77ord":"hunter2")", false},
      {R"({"a":"password":"hunter2",})", false},
      {R"(["k\u0065y":-----BEGIN PRIVATE KEY-----MIIEv])", false},
      {R"({"password":hunter"2})", false},
      {R"({"token":1"secret": "hunter2"})", false},
      {R"(["password"/**/:"hunter2"])", false},
      {"{\"key\":-----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN\n-----END PRIVATE KEY-----}", false},
      {R"({"password":correct horse battery staple})", false},
      {"{\"note\":\"use\n\n[\"p\\u0061ssword\":hunter2]", false},
      {"{\"error\":\"invalid token\"}\n{\"ok\":1}", false},
      // A URL's mask covering the secret word but not the secret after it.
      {R"({"subject":"Re: your password for bob@corp.com is hunter2",)", false},
      {R"(reply "Re: your password for bob@corp.com is hunter2")", false},
      {"login password:guest@db ok; hunter2", false},
      // Nothing in these can name or spell a secret.
      {"vpnName=v1&note=x", true},
      {"connection refused", true},
      {"monkey", true},
      {"keyboard", true},
      {"keys=3&monkey=1", true},
      {"rate=50%", true},
      {"{'user': 'bob'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string want = c.shown ? c.body : LengthNote(c.body);
    EXPECT_EQ(MaskSecretsInText(c.body), want);
    auto logged = MaskBodyForLog(c.body, Rules{"password|empty"});
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->value, want);
    Message msg;
    msg.Body = c.body;
    const std::string whole = MaskSecretsInMessage(msg)->String();
    std::string text, escaped;
    AppendMaskedMessageText(text, msg);
    AppendMaskedMessageTextEscaped(escaped, msg);
    EXPECT_EQ(text, whole);
    EXPECT_EQ(escaped, JsonEscape(whole, false));
  }
  // Valid JSON keeps its other members, and a URL's user information is
  // masked in place in a body shown.
  EXPECT_EQ(MaskSecretsInText(R"({"user":"bob","password":"a\" b","port":3306})"),
            R"({"user":"bob","password":"******","port":3306})");
  EXPECT_EQ(MaskSecretsInText("see https://bob:hunter2@db/x"), "see https://******@db/x");
  // Whether a body is JSON is judged on the body as it came: a JSON body
  // stays JSON whatever its strings hold, and each string is judged alone.
  EXPECT_EQ(MaskSecretsInText(R"({"password":"hunter2=\n:1:@#:1"})"), R"({"password":"******"})");
  const std::string log_line = R"({"cardNo":"4111111111111111","log":"ok\nroot:x@ db"})";
  EXPECT_EQ(MaskSecretsInText(log_line), R"({"cardNo":"4111111111111111","log":"******"})");
  auto ruled = MaskBodyForLog(log_line, Rules{"cardNo|empty"});
  ASSERT_TRUE(ruled);
  EXPECT_EQ(ruled->value, R"({"cardNo":"","log":"******"})");
}

// The fields a request record may hold secrets in.
struct SecretFields {
  std::string Ca, Key, Password, Signature;
};
KIT_RECORD(SecretFields, KIT_F(Ca, "ca"), KIT_F(Key, "key"), KIT_F(Password, "password"),
           KIT_F(Signature, "signature"));

// Names are secret as the decoder matches them to fields (letter case
// folded: the Kelvin sign is "k", the long s is "s"), and bodies the masker
// cannot walk to their end are left out when a quoted text in them decodes
// to a secret name. Each row: the text logged, and whether the decoder
// fills the secret field (when it does, the masker hides the value).
TEST(MaskSecretsInTextTest, SecretsAsTheDecoderReadsThem) {
  const std::string kelvin = "\xE2\x84\xAA", long_s = "\xC5\xBF", mark = "\xEF\xBB\xBF";
  struct Case {
    std::string name, body, want;
    bool decodes;
    std::string SecretFields::*field;  // where the decoder puts `secret`
    std::string secret;
  };
  const std::string cut = R"({"ca":"A","k\u0065y":"-----BEGIN PRIVATE KEY-----MIIEv)";
  const std::string raw_cut =
      R"({"ca":"A",")" + kelvin + R"(ey":"-----BEGIN PRIVATE KEY-----MIIEv)";
  const std::string second = R"({"a":1}{"sign\u0061ture":"S1G"})";
  const std::string no_comma = R"({"a":1 "sign\u0061ture":"S1G"})";
  const std::string two_commas = R"({"a":1,,"k\u0065y":"S1G"})";
  const std::string raw_no_comma = R"({"a":1 "pa)" + long_s + long_s + R"(word":"hunter2"})";
  const Case cases[] = {
      {"Kelvin sign, escaped", R"({"ca":"A","cert":"C","\u212aey":"PRIVATE"})",
       R"({"ca":"A","cert":"C","******":"******"})", true, &SecretFields::Key, "PRIVATE"},
      {"Kelvin sign, raw", R"({"ca":"A","cert":"C",")" + kelvin + R"(ey":"PRIVATE"})",
       R"({"ca":"A","cert":"C","******":"******"})", true, &SecretFields::Key,
       "PRIVATE"},
      {"long s, escaped", R"({"pa\u017f\u017fword":"hunter2"})",
       R"({"******":"******"})", true, &SecretFields::Password, "hunter2"},
      {"long s, raw", R"({"pa)" + long_s + long_s + R"(word":"hunter2"})",
       R"({"******":"******"})", true, &SecretFields::Password,
       "hunter2"},
      {"byte order mark", mark + R"({"k\u0065y":"K1-PEM"})", mark + R"({"******":"******"})",
       true, &SecretFields::Key, "K1-PEM"},
      {"cut inside an escaped key's value", cut, LengthNote(cut), false, nullptr, "MIIEv"},
      {"cut inside a raw Kelvin key's value", raw_cut, LengthNote(raw_cut), false, nullptr,
       "MIIEv"},
      {"a second top-level value", second, LengthNote(second), false, nullptr, "S1G"},
      {"a missing comma", no_comma, LengthNote(no_comma), false, nullptr, "S1G"},
      {"a doubled comma", two_commas, LengthNote(two_commas), false, nullptr, "S1G"},
      {"a missing comma, raw long s", raw_no_comma, LengthNote(raw_no_comma), false, nullptr,
       "hunter2"},
      // "key" as a word of a longer name counts, through a Kelvin sign too;
      // a name that only looks alike does not. A name written otherwise than
      // as a plain name is hidden with its value.
      {"longer name with a Kelvin sign", R"({"\u212aeyName":"k1","\u043aey":"k2"})",
       R"({"******":"******","\u043aey":"k2"})", true, nullptr, ""},
      {"broken, escapes, no secret name", R"({"a":"\u0041"}{"b":1})",
       LengthNote(R"({"a":"\u0041"}{"b":1})"), false, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskSecretsInText(c.body), c.want);
    Message msg;
    msg.Body = c.body;
    std::string line;
    AppendMaskedMessageText(line, msg);
    if (!c.secret.empty()) {
      EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
    }

    SecretFields read;
    const bool decoded = json::Unmarshal(c.body, read).has_value();
    EXPECT_EQ(decoded, c.decodes);
    if (decoded && c.field != nullptr) {
      EXPECT_EQ(read.*c.field, c.secret);
    }
  }
}

TEST(MaskSecretsInTextTest, MessagesLoggedWithUnparsableBodies) {
  Message msg;
  msg.Body = R"({"user":"u","password":"hunter2",)";
  EXPECT_EQ(MaskSecretsInMessage(msg)->Body, LengthNote(msg.Body));
  auto logged = MaskMessageForLog(Context(), {}, {}, {}, {}, msg);
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ((*logged)->Body.find("hunter2"), std::string::npos) << (*logged)->Body;
  auto legacy = MaskBodyForLog(R"({"password":"hunter2)", {});
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->value.find("hunter2"), std::string::npos) << legacy->value;
}

}  // namespace
}  // namespace kit::masker

namespace kit::masker {
namespace {

// `body` shows as `want` through MaskSecretsInText and MaskBodyForLog,
// masking it again changes nothing, valid JSON stays JSON, and the message
// text written without a copy reads as the masked copy's.
void ExpectShownAs(const std::string& body, const std::string& want) {
  const std::string got = MaskSecretsInText(body);
  EXPECT_EQ(got, want);
  EXPECT_EQ(MaskSecretsInText(got), got);
  if (IsValidJson(body)) {
    EXPECT_TRUE(IsValidJson(got));
  }
  auto logged = MaskBodyForLog(body, {});
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->value, want);
  Message msg;
  msg.Body = body;
  std::string text;
  AppendMaskedMessageText(text, msg);
  EXPECT_EQ(text, MaskSecretsInMessage(msg)->String());
}

// Each text of unknown grammar (a body that is not JSON, each string of a
// JSON body, names included, a property's name and value) is judged by one
// test on the text as it came and shown whole or hidden whole; only a URL's
// user information is masked in place. Every print path shows the same, a
// JSON body stays JSON, and masking again changes nothing.
TEST(OneTestForEveryLeaf, BodiesAndProperties) {
  const std::string tab_in_string =
      "{\"m\":\"Re:\tyour password for ops@corp.example is hunter2\"}";
  struct Case {
    std::string body, want;  // `want` empty: the note
  };
  const Case cases[] = {
      // User information without a scheme, after a time, after a URL, or
      // with an "@" in the password: the whole string.
      {R"({"subject":"Re: your password for ops@corp.example is hunter2","id":7})",
       R"({"subject":"******","id":7})"},
      {R"({"log":"10:22:31 reset password of ops@corp.example to hunter2"})", R"({"log":"******"})"},
      {R"({"log":"10:22:31 mail ops@corp.example, hunter2"})", R"({"log":"******"})"},
      {R"({"log":"see https://h/x, then ops@corp.example hunter2"})", R"({"log":"******"})"},
      {R"({"cmd":"mysql -h db:3306 --password=xy@hunter2"})", R"({"cmd":"******"})"},
      {R"({"c":"Server=db:3306;Password=xy@hunter2;"})", R"({"c":"******"})"},
      // A name and its value as two strings: the record is hidden, a member
      // beside the record is not.
      {R"({"env":[{"name":"DB_PASSWORD","value":"hunter2"},{"name":"TZ","value":"UTC"}]})",
       R"({"env":[{"name":"******","value":"******"},{"name":"TZ","value":"UTC"}]})"},
      {R"({"args":["mysqld","--password","hunter2"],"n":1})",
       R"({"args":["******","******","******"],"n":1})"},
      {R"({"key":"password","value":"hunter2","n":{"a":1}})",
       R"({"key":"******","value":"******","n":"******"})"},
      {R"({"code":"E1","message":"invalid password"})", R"({"code":"E1","message":"******"})"},
      // "key" inside a value or a longer name.
      {R"({"tlsKey":"-----BEGIN RSA PRIVATE KEY-----\nMIIhunter2","tlsCert":"C"})",
       R"({"tlsKey":"******","tlsCert":"C"})"},
      {R"({"u":"https://api.example.com/v1?key=hunter2"})", R"({"u":"******"})"},
      {R"({"note":"key","k":"the key: hunter2","w":"keyboard=1"})",
       R"({"note":"key","k":"******","w":"keyboard=1"})"},
      // The compounds of "key", with or without a separator, far into a text.
      {R"({"n":"a long note before it: then rotate the api-key hunter2","m":1})",
       R"({"n":"******","m":1})"},
      {R"({"args":["--tls","PRIVATE_KEY","hunter2"],"m":1})",
       R"({"args":["******","******","******"],"m":1})"},
      // Names that carry a credential.
      {R"({"apiKey":1,"api_key":2,"access_key":3,"private_key":4,"Authorization":5,"Cookie":6,)"
       R"("pwd":7,"pass":8,"auth":9,"credentials":10,"passphrase":11,"routingKey":12,)"
       R"("monkey":13,"author":14,"passenger":15})",
       R"({"apiKey":"******","api_key":"******","access_key":"******","private_key":"******",)"
       R"("Authorization":"******","Cookie":"******","pwd":"******","pass":"******",)"
       R"("auth":"******","credentials":"******","passphrase":"******","routingKey":"******",)"
       R"("monkey":13,"author":14,"passenger":15})"},
      {R"({"login failed, password hunter2 rejected":3,"n":1})", R"({"******":"******","n":1})"},
      // A URL's password masked in place, its host kept.
      {R"({"url":"https://bob:hunter2@db.example.com:5432/x"})",
       R"({"url":"https://******@db.example.com:5432/x"})"},
      // Not JSON: whole or the note.
      {"dsn=root:hunter2/Ab@tcp(db:3306)/app", ""},
      {"Authorization: Bearer hunter2", ""},
      {"apikey=hunter2&user=ops", ""},
      {"auth failed for hunter2", ""},
      {tab_in_string, ""},
      // What the decoder refuses is no JSON body, whatever the masker could
      // walk: an unpaired surrogate, a number that does not fit.
      {R"({"a":"\ud800","b":"my pwd hunter2"})", ""},
      {R"({"a":1e999,"b":"my pwd hunter2"})", ""},
      {"rotate the api\tkey hunter2", ""},
      {"see https://bob:hunter2@db.example.com/x", "see https://******@db.example.com/x"},
      {"connection refused by the author", "connection refused by the author"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string want = c.want.empty() ? LengthNote(c.body) : c.want;
    ExpectShownAs(c.body, want);
    EXPECT_EQ(MaskSecretsInText(c.body).find("hunter2"), std::string::npos);
  }

  // Properties: the same test. A short word in a value counts only before
  // "=" or ":" (an action naming a credential stays shown).
  struct Prop {
    std::string name, value, shown_name, shown_value;
  };
  const Prop props[] = {
      {"X-Login", "root:hunter2=@tcp(db:3306)/app", "X-Login", "******"},
      {"X-Login", "pass: hunter2", "X-Login", "******"},
      {"action", "RESET_PASS", "action", "RESET_PASS"},
      {"action", "AUTH_CONFIG_UPDATE", "action", "AUTH_CONFIG_UPDATE"},
      {"routingKey", "hunter2", "routingKey", "******"},
      {"Cookie", "sid=hunter2", "Cookie", "******"},
      {"login failed, password hunter2 rejected", "3", "******", "******"},
      {"hook", "https://u:hunter2@hooks.example.com/x", "hook", "https://******@hooks.example.com/x"},
  };
  for (const Prop& p : props) {
    SCOPED_TRACE(p.name + "=" + p.value);
    const PropertyShown shown = ShownPropertyEntry(p.name, p.value);
    EXPECT_EQ(shown.name, p.shown_name);
    EXPECT_EQ(shown.value, p.shown_value);
  }
  // A configured header rule runs after the test: it sees the mask.
  auto msg = NewMessage();
  msg->SetAppProperty("X-Login", "password=hunter2");
  auto logged = MaskMessageForLog(Context(), Rules{"X-Login|overlay|0,3"}, {}, {}, {}, *msg);
  ASSERT_TRUE(logged);
  EXPECT_EQ((*logged)->GetAppPropertySilence("X-Login"), "***");  // the overlay of the mask
  EXPECT_EQ((*logged)->String().find("hunter2"), std::string::npos);
}

// Whether a body is JSON is judged with the decoder's nesting limit: a
// deeper body is a text that is not JSON.
TEST(OneTestForEveryLeaf, NestingBeyondTheDecodersLimit) {
  const auto nest = [](std::size_t depth, std::string_view inside) {
    return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
  };
  const std::string deepest = nest(10000, R"("password","hunter2")");
  EXPECT_EQ(MaskSecretsInText(deepest), nest(10000, R"("******","******")"));
  const std::string deeper = nest(10001, R"("a")");
  EXPECT_EQ(MaskSecretsInText(deeper), deeper);  // not JSON, but nothing to hide
  const std::string deeper_secret = nest(10001, R"("password","hunter2")");
  EXPECT_EQ(MaskSecretsInText(deeper_secret), LengthNote(deeper_secret));
}

}  // namespace
}  // namespace kit::masker

namespace kit::masker {
namespace {

// Every layer of escapes is read, backslash and percent alike, each escape
// as the character it stands for; a leaf still escaped past the last layer
// read is hidden. Each body is checked through every print path; each leaf
// also as a property value.
TEST(EveryLayerOfEscapes, HiddenAndShown) {
  struct Case {
    std::string body, want;  // `want` empty: as it came
  };
  std::vector<Case> cases = {
      // A configuration text in a JSON document in a string.
      {R"({"vpnName":"v1","data":"{\"cfg\": \"[db]\\nkey = S3cr\\n\"}"})",
       R"({"vpnName":"v1","data":"******"})"},
      {R"({"vpnName":"v1","data":"{\"cfg\": \"host=db\\npass=S3cr\\n\"}"})",
       R"({"vpnName":"v1","data":"******"})"},
      // Three levels down.
      {R"({"d":")" + JsonEscape(JsonEscape(R"({"c":")" + JsonEscape("host=db\npass=S3cr", false) + R"("})", false), false) + R"("})",
       R"({"d":"******"})"},
      // A query encoded twice, and a percent escape spelt by a JSON escape.
      {R"({"u":"https://a.example/login?redirect=%2Fcb%253Fkey%253DS3cr"})", R"({"u":"******"})"},
      {R"({"u":"https://a.example/x?q=\u00253Fpass%253DS3cr"})", R"({"u":"******"})"},
      // Escaped past the last layer read: hidden, whatever it spells.
      {R"({"p":"a%25252525252525252541"})", R"({"p":"******"})"},
      {R"({"p":"a\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\n"})",
       R"({"p":"******"})"},
      // What stays shown: no sign at any layer.
      {R"({"vpnName":"v1","data":"{\"cfg\": \"[db]\\nhost = db\\nport = 3306\\n\"}"})", ""},
      {R"({"u":"https://a.example/login?redirect=%2Fcb%253Fpage%253D2"})", ""},
      {R"({"p":"a%252541","w":"C:\\Users\\monkey\\keyboard"})", ""},
      {R"({"d":")" + JsonEscape(JsonEscape(R"({"c":")" + JsonEscape("host=db\nport=3306", false) + R"("})", false), false) + R"("})",
       ""},
  };
  // Each escape letter before each short word, at the second level.
  for (const char letter : std::string_view("ntrbf")) {
    for (const char* word : {"key", "pwd", "pass", "auth", "credential", "credentials"}) {
      cases.push_back({R"({"n":1,"data":"{\"c\":\"x\\)" + std::string(1, letter) + word +
                           R"(=S3cr\"}"})",
                       R"({"n":1,"data":"******"})"});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(IsValidJson(c.body));
    const std::string want = c.want.empty() ? c.body : c.want;
    ExpectShownAs(c.body, want);
    Message msg;
    msg.Body = c.body;
    std::string text, escaped;
    AppendMaskedMessageText(text, msg);
    AppendMaskedMessageTextEscaped(escaped, msg);
    EXPECT_EQ(escaped, JsonEscape(text, false));
    if (!c.want.empty()) {
      EXPECT_EQ(text.find("S3cr"), std::string::npos);
    }
  }

  // Property values get the same reading; a written "\n" is a line break.
  struct Prop {
    std::string value;
    bool hidden;
  };
  const Prop props[] = {
      {R"(host=db\npass=S3cr)", true},
      {R"(host=db\tkey: S3cr)", true},
      {"https://a.example/login?redirect=%2Fcb%253Fkey%253DS3cr", true},
      {R"(host=db\nport=3306)", false},
      {"https://a.example/login?redirect=%2Fcb%253Fpage%253D2", false},
  };
  for (const Prop& p : props) {
    SCOPED_TRACE(p.value);
    EXPECT_EQ(ShownPropertyValue("note", p.value), p.hidden ? "******" : p.value);
    auto msg = NewMessage();
    msg->SetAppProperty("note", p.value);
    std::string text;
    AppendMaskedMessageText(text, *msg);
    EXPECT_EQ(text.find("S3cr"), std::string::npos) << text;
  }
}

// One kind of escape is read per layer, backslash escapes first: a percent
// escape never pairs with a backslash read at the same layer, as no decoder
// pairs them. Each text spells its secret when its escapes are undone as a
// decoder undoes them: JSON, JSON, percent, JSON.
TEST(EveryLayerOfEscapes, OneKindALayer) {
  const char* const texts[] = {
      R"(%5C\u00750070assword=S3cr)",  // password=S3cr
      R"(x%5C\u0075000Akey=S3cr)",     // x, a line break, key=S3cr
      R"(a%5C\u0075003Ab@c)",          // a:b@c
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(ShownPropertyValue("note", t), kSecretMask);
    EXPECT_EQ(ShownPropertyEntry(t, "v").value, kSecretMask);
    EXPECT_EQ(MaskSecretsInText(std::string(R"({"v":")") + t + R"("})"), R"({"v":"******"})");
  }
  EXPECT_TRUE(HasUrlUserInfo(R"(a%5C\u0075003Ab@c)"));
  // Escaped past the last layer read: the user information cannot be told.
  const std::string path = "/x/a%2525252525252525253Ab@c";
  EXPECT_TRUE(HasUrlUserInfo(path));
  EXPECT_EQ(MaskUrlUserInfo(path), kSecretMask);
}

// A hidden record is written value by value unless that makes it more than
// twice as long as it came; then (as any object or array that its hidden
// parts would make more than twice as long) it is one mask. The masked
// text is never more than twice the body, and it is written into a buffer
// of its final size.
TEST(HiddenRecords, NeverMoreThanTwiceTheBody) {
  const auto repeat = [](std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    s.pop_back();  // the last comma
    return s;
  };
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {R"(["--password",)" + repeat("0,", 40) + "]", R"("******")"},
      {R"({"a":"shown","r":["--password",1,2,3,4,5,6,7,8],"b":2})",
       R"({"a":"shown","r":"******","b":2})"},
      {R"({"name":"--password",)" + repeat(R"("a":1,)", 40) + "}", R"("******")"},
      {R"({"n":1,"x":{)" + repeat(R"(":@":0,)", 30) + "}}", R"({"n":1,"x":"******"})"},
      // Within twice the length: value by value, null and "" kept.
      {R"({"env":[{"name":"DB_PASSWORD","value":"hunter2"},{"name":"TZ","value":""}]})",
       R"({"env":[{"name":"******","value":"******"},{"name":"TZ","value":""}]})"},
      {R"(["--password",null,"",1])", R"(["******",null,"","******"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string got = MaskSecretsInText(c.body);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 2 * c.body.size());
    EXPECT_EQ(MaskSecretsInText(got), got);
  }
  // Large shapes: at most twice the body, in one buffer of the result's size.
  const std::string shapes[] = {
      R"(["--password",)" + repeat("0,", 50000) + "]",
      R"({"x":[)" + repeat(R"(["--password",1,2],)", 5000) + "]}",
      R"({"x":[)" + repeat(R"({"name":"--password","aa":1,"bb":2},)", 5000) + "]}",
      R"({"x":[)" + repeat(R"({"name":"--password","a":null,"b":""},)", 5000) + "]}",
      R"({"u":[)" + repeat(R"("a://u@h a://u@h",)", 5000) + "]}",
      "\xEF\xBB\xBF" R"({"p":[)" + repeat(R"("pass=1",)", 5000) + "]}",
  };
  for (const std::string& body : shapes) {
    SCOPED_TRACE(body.substr(0, 60));
    const std::string got = MaskSecretsInText(body);
    EXPECT_NE(got, body);
    EXPECT_LE(got.size(), 2 * body.size());
    // A buffer reserved once at its final size (the library gives a short
    // text a buffer of its own minimum).
    if (got.size() >= 32) {
      EXPECT_EQ(got.capacity(), got.size());
    }
  }
}

}  // namespace
}  // namespace kit::masker
