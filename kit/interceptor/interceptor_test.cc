/*
 * Tests the SERVER-RESPONSE and CLIENT-RECEIVE interceptors with table-driven cases. Each case
 * builds a reply with Reply and a context holding an optional response template, key mapping or
 * skip flag. It then runs PostHandle and checks both the result and the body afterwards.
 * LegacyScope switches the process-wide legacy mode for one case and always turns it off again.
 * The code-mapping test runs last because it changes process-wide state that is never reset.
 */
#include "kit/interceptor/interceptor.h"

#include <gtest/gtest.h>

#include <optional>

#include "kit/common/error.h"
#include "kit/common/mode.h"
#include "kit/contexts/handler_contexts.h"

namespace kit::interceptor {
namespace {

// Sets each property on a fresh message and installs the body. The message is shared so the test
// can read the body PostHandle rewrote.
MessagePtr Reply(const StringMap& props, std::string body) {
  MessagePtr m = NewMessage();
  for (const auto& [k, v] : props) m->SetAppProperty(k, v);
  m->Body = std::move(body);
  return m;
}

// The destructor turns legacy mode off even when an ASSERT leaves the loop body early, so the next
// case starts in normal mode. It restores false, not the earlier setting.
class LegacyScope {
 public:
  explicit LegacyScope(bool on) { SetLegacyMode(on); }
  ~LegacyScope() { SetLegacyMode(false); }
};

TEST(Interceptor, NamesAndSharedInstances) {
  EXPECT_EQ(ServerResponseInterceptor()->String(), "SERVER-RESPONSE");
  EXPECT_EQ(ClientReceiveInterceptor()->String(), "CLIENT-RECEIVE");
  // Pointer equality shows each factory returns one instance on every call.
  EXPECT_EQ(ServerResponseInterceptor().get(), ServerResponseInterceptor().get());
  EXPECT_EQ(ClientReceiveInterceptor().get(), ClientReceiveInterceptor().get());
  Message request;
  EXPECT_TRUE(ServerResponseInterceptor()->PreHandle(Context(), request).has_value());
  EXPECT_TRUE(ClientReceiveInterceptor()->PreHandle(Context(), request).has_value());
  // No reply: nothing to do, no error.
  EXPECT_TRUE(ServerResponseInterceptor()->PostHandle(Context(), request, nullptr).has_value());
  EXPECT_TRUE(ClientReceiveInterceptor()->PostHandle(Context(), request, nullptr).has_value());
  // Guards the template length, so a change to the default template text must also update the
  // static_assert in the header.
  EXPECT_EQ(kDefaultResponseTemplate.size(), 78u);
}

// ---- SERVER-RESPONSE ---------------------------------------------------------

TEST(ServerResponse, WrapsSuccessfulReplies) {
  struct Case {
    std::string name;
    StringMap props;
    std::string body;
    // An empty string is a present but empty template, which the interceptor replaces by the
    // default.
    std::optional<std::string> tmpl;  // nullopt: the context has no HandlerContexts
    bool legacy;
    std::string want;  // body afterwards
    bool fails;
  };
  // The default template filled for success up to the data placeholder. Expected bodies append the
  // data and the closing brace.
  const std::string kX = R"({"errorCode":"0","errorMsg":"","response":)";
  // An empty body is inserted as null, and non-JSON text is inserted as it is. An error-code
  // property in any case skips wrapping; in legacy mode only retErrCode counts, so errorCode is
  // wrapped.
  const Case cases[] = {
      {"object", {}, R"({"a":1})", "", false, kX + R"({"a":1}})", false},
      {"empty body", {}, "", "", false, kX + "null}", false},
      {"not json: inserted as it is", {}, "plain text", "", false, kX + "plain text}", false},
      {"no handler contexts", {}, "[1]", std::nullopt, false, kX + "[1]}", false},
      {"error reply, key in capitals", {{"ERRORCODE", "SY99999999"}}, "x", "", false, "x", false},
      {"empty error code is wrapped", {{"errorCode", ""}}, "1", "", false, kX + "1}", false},
      {"custom template",
       {},
       "d",
       R"(<r c="{{.errorCode}}" m="{{.errorMsg}}" s="{{.errorStack}}">{{.data}}</r>)",
       false,
       R"(<r c="0" m="" s="">d</r>)",
       false},
      {"custom template that does not parse", {}, "d", "{{.data", false, "d", true},
      {"legacy error reply", {{"retErrCode", "E1"}}, "x", "", true, "x", false},
      {"legacy ignores errorCode", {{"errorCode", "E1"}}, "x", "", true, kX + "x}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LegacyScope legacy(c.legacy);
    Context ctx;
    if (c.tmpl)
      ctx = contexts::BuildContextFromParent(Context(), contexts::ResponseTemplate(*c.tmpl)).first;
    MessagePtr reply = Reply(c.props, c.body);
    auto r = ServerResponseInterceptor()->PostHandle(ctx, Message(), reply);
    // A failing template must leave the body untouched, as the "does not parse" case expects "d".
    EXPECT_EQ(r.has_value(), !c.fails);
    EXPECT_EQ(reply->Body, c.want);
  }
}

// ---- CLIENT-RECEIVE ----------------------------------------------------------

struct ClientCase {
  std::string name;
  StringMap props;
  std::string body;
  // An empty code means the case expects success, and want_text then holds the expected body.
  std::string want_code;  // empty: success
  std::string want_text;  // error text, or the body on success
  // ctx_mapping goes into the context value and hc_mapping into the HandlerContexts. When both are
  // set, the context value wins entirely.
  std::optional<StringMap> ctx_mapping = std::nullopt;
  std::optional<StringMap> hc_mapping = std::nullopt;
  std::optional<bool> skip = std::nullopt;
  bool legacy = false;
};

void RunClientCases(std::span<const ClientCase> cases) {
  for (const ClientCase& c : cases) {
    SCOPED_TRACE(c.name);
    LegacyScope legacy(c.legacy);
    Context ctx;
    // HandlerContexts are built first, and the context mapping and skip flag are layered on top
    // with WithValue.
    if (c.hc_mapping) {
      ctx = contexts::BuildContextFromParent(ctx,
                                             contexts::ResponseAutoParseKeyMapping(*c.hc_mapping))
                .first;
    }
    if (c.ctx_mapping)
      ctx = ctx.WithValue(std::string(kResponseAutoParseKeyMappingKey), *c.ctx_mapping);
    if (c.skip) ctx = ctx.WithValue(std::string(kSkipResponseAutoParseKeyMappingFlagKey), *c.skip);
    MessagePtr reply = Reply(c.props, c.body);
    auto r = ClientReceiveInterceptor()->PostHandle(ctx, Message(), reply);
    if (c.want_code.empty()) {
      // The error text is printed on failure, so an unexpected parse error is visible in the test
      // log.
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(reply->Body, c.want_text);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().coded());
      EXPECT_EQ(r.error().code(), c.want_code);
      EXPECT_EQ(r.error().Text(), c.want_text);
      // Every failing case also checks that the body was left as received.
      EXPECT_EQ(reply->Body, c.body);  // untouched on failure
    }
  }
}

// A successful default envelope whose data member is {"x":1}.
const std::string kOk = R"({"errorCode":"0","errorMsg":"","response":{"x":1}})";

TEST(ClientReceive, HeadersAndJsonEnvelope) {
  // The cases cover header failure marks taking precedence over the body, string and number codes,
  // data handed on byte for byte, a byte-order mark and escaped keys. They also cover missing
  // members and quoted bodies masked by masker::MaskSecretsInText, both for JSON and for cut JSON.
  const ClientCase cases[] = {
      {"RetStatus F wins over the body",
       {{"RetStatus", "F"}, {"RetMsgCode", "SY99999994"}, {"RetMessage", "reset"}},
       kOk,
       "SY99999994",
       "reset"},
      {"RetStatus f is no failure mark", {{"RetStatus", "f"}}, kOk, "", R"({"x":1})"},
      {"errorCode header 0", {{"errorCode", "0"}, {"errorMsg", "ignored"}}, kOk, "", R"({"x":1})"},
      {"errorCode header abc", {{"ERRORCODE", "abc"}, {"errormsg", "bad"}}, kOk, "abc", "bad"},
      {"string code 0", {}, kOk, "", R"({"x":1})"},
      {"number code 0, data kept byte for byte",
       {},
       R"({ "errorCode" : 0 , "errorMsg":null, "response" : {"x": 1.50, "s":"<&>"} })",
       "",
       R"({"x": 1.50, "s":"<&>"})"},
      {"data null", {}, R"({"errorCode":"0","errorMsg":"","response":null})", "", "null"},
      {"byte-order mark", {}, "\xEF\xBB\xBF" + kOk, "", R"({"x":1})"},
      {"members of the data are not top-level members",
       {},
       R"({"response":{"errorCode":"E9"},"errorCode":"0","errorMsg":""})",
       "",
       R"({"errorCode":"E9"})"},
      {"error code E1", {}, R"({"errorCode":"E1","errorMsg":"m","response":null})", "E1", "m"},
      {"escaped key and message",
       {},
       R"({"error\u0043ode":"E2","errorMsg":"a\"b","response":1})",
       "E2",
       "a\"b"},
      {"non-zero number code", {}, R"({"errorCode":-1,"errorMsg":7})", "-1", "7"},
      {"missing message member",
       {},
       R"({"errorCode":"0","response":{}})",
       "SY99999999",
       R"(Try to parse error message[key=errorMsg] failed, error:Key path not found, response body:[{"errorCode":"0","response":{}}])"},
      {"missing data member",
       {},
       R"({"errorCode":"0","errorMsg":""})",
       "SY99999999",
       "parse JSON failed, error:Key path not found"},
      {"not an object",
       {},
       "[1]",
       "SY99999999",
       "Try to parse error code[key=errorCode] failed, error:Key path not found, response "
       "body:[[1]]"},
      {"empty body", {}, "", "", ""},
      // A reply body quoted in an error is masked as the call's log lines
      // mask it: JSON, cut JSON, other text.
      {"secret in a reply without a message",
       {},
       R"({"errorCode":"0","data":{"key":"k3y","keyId":"7"},"secret":"s3"})",
       "SY99999999",
       R"(Try to parse error message[key=errorMsg] failed, error:Key path not found, response body:[{"errorCode":"0","data":{"key":"******","keyId":"******"},"secret":"******"}])"},
      {"secret in a cut reply",
       {},
       R"({"errorCode":"0","password":"hunter2",)",
       "SY99999999",
       "Try to parse error code[key=errorCode] failed, error:json: syntax error at offset 38 "
       "while parsing object key - unexpected end of input; expected string literal, response "
       "body:[[body of 38 bytes not shown: not JSON]]"},
  };
  RunClientCases(cases);

  // Deeply nested data is handed on as it is.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  MessagePtr nested = Reply({}, R"({"errorCode":0,"errorMsg":"","response":)" + deep + "}");
  ASSERT_TRUE(ClientReceiveInterceptor()->PostHandle(Context(), Message(), nested).has_value());
  EXPECT_EQ(nested->Body, deep);

  // "RetStatus" F without code or message: still a failure.
  auto bare = ClientReceiveInterceptor()->PostHandle(Context(), Message(),
                                                     Reply({{"RetStatus", "F"}}, kOk));
  ASSERT_FALSE(bare.has_value());
  EXPECT_TRUE(bare.error().coded());
  EXPECT_EQ(bare.error().code(), "");

  // A body that is not JSON: the parser's own error is in the middle.
  MessagePtr reply = Reply({}, "hello");
  auto r = ClientReceiveInterceptor()->PostHandle(Context(), Message(), reply);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "SY99999999");
  EXPECT_TRUE(
      r.error().Text().starts_with("Try to parse error code[key=errorCode] failed, error:"));
  EXPECT_TRUE(r.error().Text().ends_with(", response body:[hello]"));
  EXPECT_EQ(reply->Body, "hello");
}

TEST(ClientReceive, MappingAndSkipFlag) {
  // Renames all three envelope keys. type is absent, so the JSON reader is used.
  const StringMap custom = {
      {"errorCodeKey", "code"}, {"errorMsgKey", "msg"}, {"responseDataKey", "data"}};
  const std::string body = R"({"code":0,"msg":"","data":[1,2]})";
  // The cases show mapping keys matching in any case, empty values falling back to defaults, and
  // the skip flag acting only after the header checks. With legacy on, RETERRCODE is the
  // error-code property and errorCode is ignored.
  const ClientCase cases[] = {
      {"mapping from the context", {}, body, "", "[1,2]", custom},
      {"mapping from the handler contexts, keys in capitals",
       {},
       body,
       "",
       "[1,2]",
       std::nullopt,
       StringMap{{"ERRORCODEKEY", "code"}, {"errormsgkey", "msg"}, {"RESPONSEDATAKEY", "data"}}},
      {"the context's mapping comes first",
       {},
       body,
       "",
       "[1,2]",
       custom,
       StringMap{{"errorCodeKey", "x"}}},
      {"empty mapping means the defaults", {}, kOk, "", R"({"x":1})", StringMap{}},
      {"empty values mean the defaults",
       {},
       kOk,
       "",
       R"({"x":1})",
       StringMap{{"errorCodeKey", ""}, {"type", ""}}},
      {"custom keys, error", {}, R"({"code":"E3","msg":"no"})", "E3", "no", custom},
      {"skip flag keeps the envelope", {}, kOk, "", kOk, std::nullopt, std::nullopt, true},
      {"skip flag false", {}, kOk, "", R"({"x":1})", std::nullopt, std::nullopt, false},
      {"skip flag after the header checks",
       {{"errorCode", "E4"}},
       kOk,
       "E4",
       "",
       std::nullopt,
       std::nullopt,
       true},
      {"legacy header keys",
       {{"RETERRCODE", "R1"}, {"retErrMsg", "rm"}},
       kOk,
       "R1",
       "rm",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       true},
      {"legacy ignores errorCode",
       {{"errorCode", "abc"}},
       kOk,
       "",
       R"({"x":1})",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       true},
  };
  RunClientCases(cases);
}

TEST(ClientReceive, XmlEnvelope) {
  // type matches in any case, so "xml" selects the XML reader.
  const StringMap xml = {{"type", "xml"}};
  // The expected outputs show repeated x elements grouped at the first x's position, attributes
  // restored and & re-escaped. A missing code prints as <nil>, a code with children as map[v:0],
  // and text-only data becomes an empty element.
  const ClientCase cases[] = {
      {"success: the data element written back",
       {},
       R"(<?xml version="1.0"?><env><errorCode> 0 </errorCode><errorMsg/>)"
       R"(<response><x>1</x><y a="b">t &amp; u</y><x>2</x></response></env>)",
       "",
       R"(<response><x>1</x><x>2</x><y a="b">t &amp; u</y></response>)",
       xml},
      {"error",
       {},
       "<env><head><errorCode>E5</errorCode></head><errorMsg>bad</errorMsg></env>",
       "E5",
       "bad",
       xml},
      {"first element at any depth",
       {},
       "<env><a><errorCode>0</errorCode></a><errorCode>E6</errorCode><errorMsg/><response><k/></"
       "response></env>",
       "",
       "<response><k/></response>",
       xml},
      {"missing code element", {}, "<env><errorMsg>m</errorMsg></env>", "<nil>", "m", xml},
      {"code with children",
       {},
       "<env><errorCode><v>0</v></errorCode><errorMsg/></env>",
       "map[v:0]",
       "",
       xml},
      {"data with text only",
       {},
       "<env><errorCode>0</errorCode><errorMsg/><response>42</response></env>",
       "",
       "<response/>",
       xml},
      {"custom keys",
       {},
       "<r><c>0</c><m/><d><i>1</i></d></r>",
       "",
       "<d><i>1</i></d>",
       StringMap{
           {"TYPE", "Xml"}, {"errorCodeKey", "c"}, {"errorMsgKey", "m"}, {"responseDataKey", "d"}}},
  };
  RunClientCases(cases);

  // Deep nesting is refused, not followed down the stack.
  std::string deep = "<env><errorCode>0</errorCode><errorMsg/><response>";
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  for (int i = 0; i < 5000; ++i) deep += "</a>";
  deep += "</response></env>";
  const ClientCase nested[] = {
      {"deep", {}, deep, "SY99999999", "parse XML failed ,error:elements nested too deeply", xml}};
  RunClientCases(nested);

  // Not XML: the parser's own error follows the fixed text.
  for (const std::string& body : {std::string("<env><errorCode>0</errorCode>"), kOk}) {
    SCOPED_TRACE(body);
    MessagePtr reply = Reply({}, body);
    auto r = ClientReceiveInterceptor()->PostHandle(
        Context().WithValue(std::string(kResponseAutoParseKeyMappingKey), xml), Message(), reply);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "SY99999999");
    EXPECT_TRUE(r.error().Text().starts_with("parse XML failed ,error:")) << r.error().Text();
    EXPECT_EQ(reply->Body, body);
  }
}

// The code mapping is process-wide and never cleared: this test stays last and
// maps a code no other test of this binary renders.
TEST(ServerResponseZ, CodeMappingOfZero) {
  // Maps code 0 for rendering only, so the success code in the default template becomes the mapped
  // value.
  SetErrorCodeMapping({{"0", "AA00000000"}});
  MessagePtr reply = Reply({}, "1");
  ASSERT_TRUE(ServerResponseInterceptor()->PostHandle(Context(), Message(), reply).has_value());
  EXPECT_EQ(reply->Body, R"({"errorCode":"AA00000000","errorMsg":"","response":1})");
}

}  // namespace
}  // namespace kit::interceptor
