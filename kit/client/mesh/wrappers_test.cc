// The APM call wrapper.

#include "kit/client/mesh/wrappers_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kit/apm/apm.h"
#include "kit/client/mesh/mesh_client.h"
#include "kit/common/base64.h"
#include "kit/common/mode.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/handler/config/service_configs.h"
#include "kit/log/log.h"
#include "kit/trusk/callback/executor.h"

namespace kit::client::mesh {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace kit::contexts;

// Splits on '|' and keeps empty fields: "a||b" gives {"a", "", "b"}, and a line with no bar gives
// one field.
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto bar = line.find('|', start);
    out.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

// ---- APM ------------------------------------------------------------------------

TEST_F(WrappersTest, ApmWritesClientLinesForLocalCalls) {
  // code and msg are the expected code and message fields. su is the expected SU field: the
  // request's su option when set, otherwise "hsu" from the context.
  struct Case {
    std::string name;
    StringMap header;
    bool has_meta;
    std::string su_option;
    bool legacy;
    std::string code;
    std::string msg;
    std::string su;
  } cases[] = {
      {"success", {}, true, "", false, "", "", "hsu"},
      {"no reply meta", {}, false, "csu", false, "", "", "csu"},
      {"failed call",
       {{"errorCode", "SY99999998"}, {"errorMsg", "timed out"}, {"RetMsgCode", "X"}},
       true, "", false, "SY99999998", Base64Encode("timed out"), "hsu"},
      {"older keys", {{"RetMsgCode", "E1"}, {"RetMessage", "m"}}, true, "", false, "E1",
       Base64Encode("m"), "hsu"},
      {"legacy keys, message as it is",
       {{"retErrCode", "L1"}, {"retErrMsg", "plain msg"}, {"errorCode", "no"}}, true, "", true,
       "L1", "plain msg", "hsu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLegacyMode(c.legacy);
    // A fresh file and logger for each case, so the file holds exactly one line.
    fs::remove(dir_ / "apm" / "apm.log");
    auto apm = apm::NewLogger((dir_ / "apm" / "apm.log").string(), 1000);
    ASSERT_TRUE(apm);
    apm::SetApmLogger(*apm);

    auto req = NewMeshRequest(codec::Absent(), WithEventID("ev9"), WithSU(c.su_option));
    RequestOptions& o = req->RequestOptions();
    o.IsLocalCall = true;
    // Despite its name, before_ms is in microseconds; field 1 must be at least this value.
    auto before_ms = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto ctx = ApmWrapper()->Before(RequestContext(), *req, &o);
    ASSERT_TRUE(ctx);
    ASSERT_NE(ctx->Find("_CS_START_TIMESTAMP"), nullptr);
    ResponseMeta meta(std::nullopt, c.header);
    auto after = ApmWrapper()->After(*ctx, *req, c.has_meta ? &meta : nullptr, &o);
    ASSERT_TRUE(after) << after.error().Text();

    auto lines = ApmLines();
    ASSERT_EQ(lines.size(), 1u);
    auto f = SplitFields(lines[0]);
    // 19 fields: the line type "c", two numbers, then the 16 fields checked below.
    ASSERT_EQ(f.size(), 19u) << lines[0];
    EXPECT_EQ(f[0], "c");
    EXPECT_GE(std::stoll(f[1]), before_ms);
    EXPECT_GE(std::stoll(f[2]), 0);
    // In order: trace, span, parent, org, az, su, wks, env, node, service, instance, event,
    // service again, code, message, and the Base64 of "packetSize:0".
    EXPECT_EQ(std::vector<std::string>(f.begin() + 3, f.end()),
              (std::vector<std::string>{"T1", "S1", "P1", "o1", "az1", c.su, "w1", "e1", "n1",
                                        "svc1", "ins1", "ev9", "svc1", c.code, c.msg,
                                        Base64Encode("packetSize:0")}));
  }
}

TEST_F(WrappersTest, ApmSkipsWhatItDoesNotMeasure) {
  auto req = NewMeshRequest(codec::Absent(), WithEventID("ev1"));
  RequestOptions& o = req->RequestOptions();
  const Context rc = RequestContext();

  // Not a local call: never a line, even with APM enabled.
  auto ctx = ApmWrapper()->Before(rc, *req, &o);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->Find("_CS_START_TIMESTAMP"), nullptr);
  // Even with a start time present, a call that is not local writes no line and returns success.
  EXPECT_TRUE(ApmWrapper()->After(rc.WithValue("_CS_START_TIMESTAMP",
                                               std::chrono::system_clock::now()),
                                  *req, nullptr, &o));

  // No options at all.
  EXPECT_TRUE(ApmWrapper()->Before(rc, *req, nullptr));
  EXPECT_TRUE(ApmWrapper()->After(rc, *req, nullptr, nullptr));

  // A local call without a start time is skipped without an error.
  o.IsLocalCall = true;
  // With no start time, After returns success and writes nothing.
  EXPECT_TRUE(ApmWrapper()->After(rc, *req, nullptr, &o));

  // A local call with APM disabled: context unchanged, nothing written.
  EnableApm(false);
  ctx = ApmWrapper()->Before(rc, *req, &o);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->Find("_CS_START_TIMESTAMP"), nullptr);
  EXPECT_TRUE(ApmWrapper()->After(
      rc.WithValue("_CS_START_TIMESTAMP", std::chrono::system_clock::now()), *req, nullptr, &o));
  apm::SetEnabled(false);
  EXPECT_TRUE(ApmWrapper()->After(
      rc.WithValue("_CS_START_TIMESTAMP", std::chrono::system_clock::now()), *req, nullptr, &o));
  EXPECT_TRUE(ApmLines().empty());

  // Enabled, but the context lacks what the line needs.
  EnableApm(true);
  // A start time but no handler contexts gives error SY99999999.
  auto start = Context().WithValue("_CS_START_TIMESTAMP", std::chrono::system_clock::now());
  auto no_hc = ApmWrapper()->After(start, *req, nullptr, &o);
  ASSERT_FALSE(no_hc);
  EXPECT_EQ(no_hc.error().code(), "SY99999999");
  EXPECT_THAT(no_hc.error().Text(), HasSubstr("Cannot found handler contexts in context"));
  // Handler contexts that hold only an org and no span give the span error.
  auto no_span_ctx = BuildContextFromParent(start, ORG("o1")).first;
  auto no_span = ApmWrapper()->After(no_span_ctx, *req, nullptr, &o);
  ASSERT_FALSE(no_span);
  EXPECT_THAT(no_span.error().Text(), HasSubstr("Cannot found span contexts in handler contexts"));
  EXPECT_TRUE(ApmLines().empty());
}

// A local call through a client with the default chain: the line carries the
// call's own span (from TRACE) with the request's span as its parent.
class LocalExecutor final : public trusk::callback::Executor {
 public:
  trusk::callback::Options CallbackOptions() override { return trusk::callback::NewHandlerOptions(); }
  Result<void> Destroy() override { return {}; }
  Result<MessagePtr> Handle(const Context&, MessagePtr) override {
    auto m = NewMessage();
    m->Body = "{}";
    return m;
  }
  Result<void> Init() override { return {}; }
  std::string ResponseTemplate() override { return ""; }
};

TEST_F(WrappersTest, ApmLineOfALocalCallThroughTheDefaultChain) {
  auto client = NewMeshClient({DefaultWrapperCall(DefaultCallWrappers()),
                               WithOptionFromCallOption(
                                   WithCallbackExecutor(std::make_shared<LocalExecutor>()))});
  auto req = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness(), WithEventID("ev5"));
  req->RequestOptions().IsLocalCall = true;
  // SyncCall runs every wrapper in the default chain, so APM's After sees the span that TRACE set.
  auto r = client->SyncCall(RequestContext(), req, codec::Absent());
  ASSERT_FALSE(r.error) << r.error->Text();
  auto lines = ApmLines();
  ASSERT_EQ(lines.size(), 1u);
  auto f = SplitFields(lines[0]);
  ASSERT_EQ(f.size(), 19u);
  EXPECT_EQ(f[0], "c");
  EXPECT_EQ(f[3], "T1");
  EXPECT_FALSE(f[4].empty());
  EXPECT_NE(f[4], "S1");  // the call's own span
  // TraceCallWrapper copies the request's span id "S1" into the parent of the new span.
  EXPECT_EQ(f[5], "S1");  // parent: the request's span
  // Field 14 is the event id; field 16, the code, is empty on success.
  EXPECT_EQ(f[14], "ev5");
  EXPECT_EQ(f[16], "");
}

}  // namespace
}  // namespace kit::client::mesh
