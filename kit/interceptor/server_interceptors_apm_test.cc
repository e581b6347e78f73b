// The server interceptor APM, driven directly.

#include "kit/interceptor/server_interceptors_fixture.h"

#include <gmock/gmock.h>

#include <fstream>

namespace kit::interceptor {
namespace {

using namespace servertest;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- APM -----------------------------------------------------------------------------

class ApmServerTest : public ServerInterceptorsTest {
 protected:
  // Turns APM on and sends its record lines to a file under the capture directory, which ApmLines
  // reads back.
  void SetUp() override {
    ServerInterceptorsTest::SetUp();
    apm::SetEnabled(true);
    auto logger = apm::NewLogger((log_.dir() / "apm" / "apm.log").string(), 1000);
    ASSERT_TRUE(logger);
    apm::SetApmLogger(*logger);
  }

  // Splits each record line on '|' and keeps every piece, empty ones included, so a line with 18
  // bars always yields 19 fields.
  std::vector<std::vector<std::string>> ApmLines() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(log_.dir() / "apm" / "apm.log");
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::size_t from = 0;
      for (;;) {
        const std::size_t bar = line.find('|', from);
        // On the last piece bar is npos, so bar - from is huge and substr takes the rest of the
        // line.
        fields.push_back(line.substr(from, bar - from));
        if (bar == std::string::npos) break;
        from = bar + 1;
      }
      out.push_back(std::move(fields));
    }
    return out;
  }

  // PreHandle and PostHandle around a local call.
  void Run(const Context& ctx, Message& req, MessagePtr reply) {
    // The request must be non-const because PreHandle writes the arrival stamp onto it.
    ASSERT_TRUE(ApmServerInterceptor()->PreHandle(ctx, req));
    ASSERT_TRUE(ApmServerInterceptor()->PostHandle(ctx, req, std::move(reply)));
  }

};

// Checks that one local call produces one "s" line and pins every field against the fixture's
// contexts and the request's topic and properties.
TEST_F(ApmServerTest, ServerLineFieldByField) {
  auto [ctx, hc] = RequestContext();
  MessagePtr req = Msg({{"type", "TRN"}, {"id", "ev9"}, {"dstSu", "su9"}, {"dstDcn", "dcn9"}},
                       {{"ISLOCALCALL", "1"}}, std::string(1234, 'x'));
  MessagePtr reply = Msg({}, {{"errorCode", "AP00000001"}, {"errorMsg", "disk full"}}, "");
  // before and after bracket the stamp PreHandle writes, so start must fall between them.
  const std::int64_t before = apm::UnixMicros(std::chrono::system_clock::now());
  Run(ctx, *req, reply);
  const std::int64_t after = apm::UnixMicros(std::chrono::system_clock::now());

  // The arrival stamp stays on the request for the handler.
  const std::string stamp = req->GetAppPropertySilence("_SR_START_TIMESTAMP");
  ASSERT_FALSE(stamp.empty());
  const std::int64_t start = std::stoll(stamp);
  EXPECT_GE(start, before);
  EXPECT_LE(start, after);

  auto lines = ApmLines();
  ASSERT_EQ(lines.size(), 1u);
  const auto& f = lines[0];
  ASSERT_EQ(f.size(), 19u);
  EXPECT_EQ(f[0], "s");
  EXPECT_EQ(f[1], stamp);
  EXPECT_GE(std::stoll(f[2]), 0);
  // The duration may not exceed the elapsed time plus one second of slack (1000000 microseconds).
  EXPECT_LE(std::stoll(f[2]), after - start + 1000000);
  const std::vector<std::string> rest(f.begin() + 3, f.end());
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "T1", "S1", "P1",              // trace, span, parent span
                      "org1", "az1", "su9",          // org, az, su of the request
                      "wks1", "env1", "node1",       // wks, env, node
                      "svc", "ins1", "ev9",          // service, instance, topic
                      "svc",                         // source service
                      "AP00000001", "ZGlzayBmdWxs",  // code, base64 of "disk full"
                      "cGFja2V0U2l6ZToxMjM0",        // base64 of "packetSize:1234"
                  }));
}

// Each case checks the unit field (index 8), the code (16), the base64 message (17) and the attach
// (18) of the last line written.
TEST_F(ApmServerTest, ServiceUnitAndErrorFields) {
  struct Case {
    std::string name;
    StringMap topic;
    StringMap reply_props;
    bool legacy;
    std::string su, code, msg;
  };
  const Case cases[] = {
      {"empty dstSu: own unit, not dstDcn",
       {{"dstSu", ""}, {"dstDcn", "dcn9"}},
       {},
       false,
       "su1",
       "",
       ""},
      {"no dstSu: dstDcn", {{"dstDcn", "dcn9"}}, {}, false, "dcn9", "", ""},
      {"neither: own unit", {}, {}, false, "su1", "", ""},
      {"older reply keys",
       {},
       {{"RetMsgCode", "AB00000002"}, {"RetMessage", "no"}},
       false,
       "su1",
       "AB00000002",
       "bm8="},
      {"errorCode present wins even when empty",
       {},
       {{"errorCode", ""}, {"RetMsgCode", "AB00000002"}},
       false,
       "su1",
       "",
       ""},
      {"legacy: the reply is not read",
       {},
       {{"errorCode", "AP00000001"}, {"errorMsg", "x"}},
       true,
       "su1",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Legacy mode is process-wide, so every case sets it again rather than inheriting it from the
    // case before.
    SetLegacyMode(c.legacy);
    auto [ctx, hc] = RequestContext();
    MessagePtr req = Msg(c.topic, {{"isLocalCall", "1"}}, "");
    Run(ctx, *req, Msg({}, c.reply_props, ""));
    // All cases append to one file, so only the newest line belongs to this case.
    auto lines = ApmLines();
    ASSERT_FALSE(lines.empty());
    const auto& f = lines.back();
    ASSERT_EQ(f.size(), 19u);
    EXPECT_EQ(f[8], c.su);
    EXPECT_EQ(f[16], c.code);
    EXPECT_EQ(f[17], c.msg);
    EXPECT_EQ(f[18], "cGFja2V0U2l6ZTow");  // packetSize:0
  }
}

// Each case must leave the APM file without a line; the cases that get past Measured must also log
// exactly one line with the given prefix.
TEST_F(ApmServerTest, NoLineWhenNotMeasurable) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    StringMap props;  // of the request, before PostHandle
    bool with_contexts = true;
    bool with_span = true;
    std::string logged;  // a line expected in the log; empty: none
    bool stamped = false;
  };
  const Case cases[] = {
      {"not a local call", [] {}, {{"isLocalCall", "0"}}},
      {"APM disabled", [] { apm::SetEnabled(false); }, {{"isLocalCall", "1"}}},
      {"stamp not a number",
       [] {},
       {{"isLocalCall", "1"}, {"_SR_START_TIMESTAMP", "12ab"}},
       true,
       true,
       "parse CS start timestamp[12ab] to int64 failed,err=",
       true},
      {"no stamp",
       [] {},
       {{"isLocalCall", "1"}},
       true,
       true,
       "Cannot found the SR(server receive) start timestamp",
       true},
      {"no handler contexts",
       [] {},
       {{"isLocalCall", "1"}},
       false,
       true,
       "Cannot found handler contexts in context",
       true},
      {"no span contexts",
       [] {},
       {{"isLocalCall", "1"}},
       true,
       false,
       "Cannot found span contexts in handler contexts",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // APM is switched back on before each case because the "APM disabled" case turns it off.
    apm::SetEnabled(true);
    c.setup();
    auto [ctx, hc] = RequestContext();
    // An empty Context carries no handler contexts, which reaches the first error branch of
    // PostHandle.
    if (!c.with_contexts) ctx = Context();
    if (!c.with_span) hc->SpanContexts.reset();
    MessagePtr req = Msg({}, c.props, "");
    const std::string original_stamp = req->GetAppPropertySilence("_SR_START_TIMESTAMP");
    // With Measured false, PreHandle writes no stamp, which the next check confirms.
    if (c.logged.empty()) {
      Run(ctx, *req, nullptr);
      EXPECT_FALSE(req->GetAppProperty("_SR_START_TIMESTAMP").second);
    } else {
      // The stamp of PreHandle is replaced, or dropped, to reach the case.
      ASSERT_TRUE(ApmServerInterceptor()->PreHandle(ctx, *req));
      EXPECT_TRUE(req->GetAppProperty("_SR_START_TIMESTAMP").second);
      // "no stamp" removes PreHandle's stamp, and "stamp not a number" puts "12ab" back over it,
      // so PostHandle reaches the intended branch.
      if (c.name == "no stamp") req->DeleteProperty("_SR_START_TIMESTAMP");
      if (!original_stamp.empty()) req->SetAppProperty("_SR_START_TIMESTAMP", original_stamp);
      ASSERT_TRUE(ApmServerInterceptor()->PostHandle(ctx, *req, nullptr));
      // Exactly one log message with the case's prefix must have been written.
      auto found = LinesStartingWith(c.logged);
      EXPECT_EQ(found.size(), 1u);
    }
    // The APM file must stay empty in every failing case.
    EXPECT_TRUE(ApmLines().empty());
  }
}

}  // namespace
}  // namespace kit::interceptor
