/*
 * Exercises the error makers and the reply builder: codes, texts, causes and kept message
 * arguments, stack capture and lazy resolution from one or many threads, source-line bounds, the
 * code mapping, the translation store, template rendering, and reply properties in both key modes.
 * Some tests change process-wide state (code mapping, translations, legacy mode, INSTANCE_ID),
 * which stays in force for later tests unless they reset it.
 */
#include "kit/common/error.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <cstdlib>
#include <fstream>

#include "kit/common/error_reply.h"
#include "kit/common/mode.h"
#include "kit/common/result.h"
#include "testing/temp_dir.h"

namespace kit {
namespace {

// With no data given, {{.data}} renders as null, as the expected bodies below show.
constexpr std::string_view kDefaultTemplate =
    R"({"errorCode":"{{.errorCode}}","errorMsg":"{{.errorMsg}}","response":{{.data}}})";

TEST(Error, MakersAndWrap) {
  Error inner = Errorf("SY99999984", "encode failed: %d", 1);
  EXPECT_EQ(inner.code(), "SY99999984");
  EXPECT_EQ(inner.Text(), "encode failed: 1");
  ASSERT_EQ(inner.args().size(), 1u);
  EXPECT_EQ(inner.args()[0], FormatValue::Of(1));

  // Wrapping a coded error keeps it as it is.
  Error same = Wrap("SY99999998", inner);
  EXPECT_EQ(same.code(), "SY99999984");
  // Equal Callers pointers show that Wrap returned the very same representation rather than
  // capturing a new stack.
  EXPECT_EQ(same.Callers().data(), inner.Callers().data());

  Error n = New("SY99999999", 42);
  EXPECT_EQ(n.Text(), "42");
  EXPECT_EQ(GetErrorCode(n), "SY99999999");
  EXPECT_EQ(GetErrorCode(Error("plain")), "");

  Error no_cause = NewCoded("SY99999999", std::nullopt, 0);
  EXPECT_EQ(no_cause.Text(), "<nil>");
  // A coded error without a cause is not printed as its ErrorStack; ErrorToString gives a
  // diagnostic with the current stack instead.
  EXPECT_EQ(ErrorToString(&no_cause).rfind("Input Error instance invalid, stack frame=", 0), 0u);

  // %w keeps the wrapped error reachable.
  Error w = Errorf("SY99999999", "call failed: %w", Error("refused"));
  // Errorf wraps a plain formatted error, and that error in turn wraps the %w argument, so
  // "refused" sits two causes down.
  ASSERT_NE(w.cause(), nullptr);
  ASSERT_NE(w.cause()->cause(), nullptr);
  EXPECT_EQ(w.cause()->cause()->Text(), "refused");
  EXPECT_EQ(w.WithPrefix("pre").Text(), "pre: call failed: refused");
}

TEST(Error, TimeoutCodes) {
  for (auto c : {"SY99999998", "SY99999993", "SY99999992"}) EXPECT_TRUE(New(c, "t").IsTimeoutError());
  // A nine-character code and an empty code are not timeouts either.
  for (auto c : {"SY99999997", "SY9999999", ""}) EXPECT_FALSE(New(c, "t").IsTimeoutError());
}

// Kept out of line so that MakeHere is a real frame; the makers are inlined and their frames are
// left out, so it must be the first captured frame.
__attribute__((noinline)) Error MakeHere() { return Errorf("SY99999999", "here"); }

TEST(Error, StackIsCapturedAndResolvedLazily) {
  Error e = MakeHere();
  ASSERT_FALSE(e.Callers().empty());
  EXPECT_LE(e.Callers().size(), static_cast<std::size_t>(kMaxStackDepth));
  const auto& frames = e.StackFrames();
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames[0].Name.find("MakeHere"), std::string::npos) << frames[0].Name;
  EXPECT_NE(frames[0].File.find("error_test.cc"), std::string::npos);
  // The source line of the frame is shown when the file is readable.
  EXPECT_NE(e.Stack().find("return Errorf(\"SY99999999\", \"here\");"), std::string::npos) << e.Stack();
  std::string es = e.ErrorStack();
  EXPECT_EQ(es.rfind("kit.PlainError here\n", 0), 0u) << es;
}

// Many threads printing the stacks of fresh errors at once all get the same
// text as one thread alone: one symbolizer serves them all.
TEST(Error, StacksResolveConcurrently) {
  const std::string alone = MakeHere().Stack();
  ASSERT_FALSE(alone.empty());
  std::vector<std::string> got(16);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g] { g = MakeHere().Stack(); });
  for (auto& t : threads) t.join();
  // Only the first frames are the same: the callers differ below MakeHere.
  const std::string first = alone.substr(0, alone.find('\n', alone.find('\n') + 1));
  for (const auto& g : got) EXPECT_EQ(g.rfind(first, 0), 0u) << g;
}

TEST(Error, SourceLineBounds) {
  kit::testing::TempDir dir("kit_error_test");
  ASSERT_FALSE(dir.path().empty());
  std::string path = dir.path() + "/src.txt";
  std::ofstream(path) << "  one\t\ntwo";
  StackFrame f{path, 1, "", "", 0};
  EXPECT_EQ(f.SourceLine(), "one");
  f.LineNumber = 2;  // the last line without a final line feed
  EXPECT_EQ(f.SourceLine(), "???");
  f.LineNumber = 0;
  EXPECT_EQ(f.SourceLine(), "???");
  std::string err;
  StackFrame missing{"/nonexistent/x.cc", 1, "", "", 0x10};
  missing.SourceLine(&err);
  EXPECT_FALSE(err.empty());
  // With the source unreadable, String gives only the location line, without the second
  // tab-indented line.
  EXPECT_EQ(missing.String(), "/nonexistent/x.cc:1 (0x10)\n");
}

TEST(Error, CodeMapping) {
  EXPECT_EQ(GetFinalErrorCode("SY99999972"), "SY99999972");
  // Looking up "SY99999971" yields the value of the lower-case key "sy99999971", not the
  // exact-case one. Codes absent from the mapping pass through unchanged.
  SetErrorCodeMapping({{"SY99999971", "UPPER"}, {"sy99999971", "E1"}});
  EXPECT_EQ(GetFinalErrorCode("SY99999971"), "E1");
  EXPECT_EQ(GetFinalErrorCode("SY99999972"), "SY99999972");
}

TEST(Error, TranslatedMessages) {
  Error e = Errorf("SY99999950", "queue %s full", "q1");
  // Before any entry is loaded, the message falls back to Text().
  EXPECT_EQ(e.GetI18nMessage("th-TH"), "queue q1 full");
  SetI18nMessage("th-TH", "errors.SY99999950", "kiw %s tem");
  EXPECT_EQ(e.GetI18nMessage("th-TH"), "kiw q1 tem");
  // A template with no verb for the kept argument is not used, and the message falls back to
  // Text().
  SetI18nMessage("th-TH", "errors.SY99999950", "no args");  // surplus argument
  EXPECT_EQ(e.GetI18nMessage("th-TH"), "queue q1 full");
}

TEST(Error, WrapErrorBody) {
  unsetenv("INSTANCE_ID");
  Error e = Errorf("SY99999972", "say \"hi\"\n<now>");
  auto b = e.WrapError("en-US", kDefaultTemplate);
  EXPECT_EQ(b.code, "SY99999972");
  EXPECT_EQ(b.body,
            R"({"errorCode":"SY99999972","errorMsg":"say \"hi\"\n\u003cnow\u003e","response":null})");
  EXPECT_EQ(e.WrapError("en-US", "{{.data}}", std::string("[1 2]")).body, "[1 2]");
  EXPECT_EQ(e.WrapError("en-US", "{{.errorStack}}").body.rfind("kit.PlainError say", 0), 0u);
  setenv("INSTANCE_ID", "ins-1", 1);
  // With INSTANCE_ID set, the stack text is prefixed with "[ins-1]:".
  EXPECT_EQ(e.WrapError("en-US", "{{.errorStack}}").body.rfind("[ins-1]:kit.PlainError", 0), 0u);
  unsetenv("INSTANCE_ID");
  // An ext KV entry overrides the template value of the same name.
  EXPECT_EQ(e.WithExtKV({{"errorCode", "X"}}).WrapError("en-US", "{{.errorCode}}").body, "X");

  // A template that fails to parse yields code SY99999999, and both the message and the body hold
  // the parse error.
  auto bad = e.WrapError("en-US", "{{.errorCode");
  EXPECT_EQ(bad.code, "SY99999999");
  EXPECT_EQ(bad.message, bad.body);
  EXPECT_NE(bad.message.find("unclosed"), std::string::npos);

  // An empty code is replaced by SY99999999 in both the code and the rendered body.
  auto empty = NewCoded("", Error("x"), 0).WrapError("en-US", "{{.errorCode}}");
  EXPECT_EQ(empty.code, "SY99999999");
  EXPECT_EQ(empty.body, "SY99999999");
}

TEST(ErrorReply, PropertiesBodyAndLegacyKeys) {
  Error plain("line1\r\nline2\nend");
  for (bool legacy : {false, true}) {
    SetLegacyMode(legacy);
    MessagePtr r = WrapperErrorResponse(plain, "en-US", kDefaultTemplate);
    EXPECT_EQ(r->GetAppPropertySilence("RetStatus"), "F");
    EXPECT_EQ(r->GetAppPropertySilence("RetMsgCode"), "SY99999999");
    // "\r\n" and "\n" each become one blank in the properties, while the body below keeps the
    // escaped original.
    EXPECT_EQ(r->GetAppPropertySilence("RetMessage"), "line1 line2 end");
    std::string code_key = legacy ? "retErrCode" : "errorCode";
    std::string msg_key = legacy ? "retErrMsg" : "errorMsg";
    EXPECT_EQ(r->GetAppPropertySilence(code_key), "SY99999999");
    EXPECT_EQ(r->GetAppPropertySilence(msg_key), "line1 line2 end");
    EXPECT_FALSE(r->GetAppProperty(legacy ? "errorCode" : "retErrCode").second);
    EXPECT_EQ(r->Body,
              R"({"errorCode":"SY99999999","errorMsg":"line1\r\nline2\nend","response":null})");
  }
  SetLegacyMode(false);

  Error extra = New("SY99999987", "bad").WithExtHeader({{"X-A", "1"}}).WithDuplicateErrorCodeTo("code2");
  std::string seen;
  // An empty template renders an empty body. The hook sees the unmapped raw code and message.
  MessagePtr r = WrapperErrorResponse(extra, "en-US", "", [&](const std::string& c, const std::string& m, Message& reply) {
    seen = c + "/" + m;
    reply.SetAppProperty("custom", "y");
  });
  EXPECT_EQ(r->GetAppPropertySilence("X-A"), "1");
  EXPECT_EQ(r->GetAppPropertySilence("code2"), "SY99999987");
  EXPECT_EQ(r->GetAppPropertySilence("custom"), "y");
  EXPECT_EQ(seen, "SY99999987/bad");
  EXPECT_EQ(r->Body, "");
}

}  // namespace
}  // namespace kit
