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

struct Secretive {
  std::string user;
  std::string password;
  std::string apiToken;
  int count = 0;
};
KIT_RECORD(Secretive, KIT_F(user), KIT_F(password), KIT_F(apiToken), KIT_F(count));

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

class WrappersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLegacyMode(false);
    char tmpl[] = "/tmp/kit_wrappers_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::unsetenv("INSTANCE_ID");
    InitLog("debug");
    auto apm = apm::NewLogger((dir_ / "apm" / "apm.log").string(), 1000);
    ASSERT_TRUE(apm);
    apm::SetApmLogger(*apm);
    EnableApm(true);
  }
  void TearDown() override {
    SetLegacyMode(false);
    apm::SetEnabled(false);
    apm::SetApmLogger(nullptr);
    log::detail::ResetForTest();
    fs::remove_all(dir_);
  }

  void InitLog(const std::string& level) {
    log::Config c;
    c.Rotate.FilePath = dir_.string();
    c.Rotate.Filename = "t.log";
    c.Level = level;
    c.Console = false;
    log::Init(c);
  }
  static void EnableApm(bool on) { apm::SetEnabled(on); }

  // The log lines as JSON objects.
  std::vector<nlohmann::json> Logs() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "t.log");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("msg")) out.push_back(j);
    }
    return out;
  }
  std::vector<nlohmann::json> LogsStartingWith(std::string_view prefix) const {
    std::vector<nlohmann::json> out;
    for (auto& j : Logs()) {
      if (j["msg"].get<std::string>().starts_with(prefix)) out.push_back(j);
    }
    return out;
  }
  std::vector<std::string> ApmLines() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "apm" / "apm.log");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // The context of a request being handled, with its span.
  static Context RequestContext() {
    return BuildContextFromParent(
               Context(), ORG("o1"), AZ("az1"), SU("hsu"), NodeID("n1"), ServiceID("svc1"),
               InstanceID("ins1"), WKS("w1"), ENV("e1"),
               Span(BuildSpanContexts(TraceID("T1"), SpanID("S1"), ParentSpanID("P1"))))
        .first;
  }

  fs::path dir_;
};

// ---- APM ------------------------------------------------------------------------

TEST_F(WrappersTest, ApmWritesClientLinesForLocalCalls) {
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
    fs::remove(dir_ / "apm" / "apm.log");
    auto apm = apm::NewLogger((dir_ / "apm" / "apm.log").string(), 1000);
    ASSERT_TRUE(apm);
    apm::SetApmLogger(*apm);

    auto req = NewMeshRequest(codec::Absent(), WithEventID("ev9"), WithSU(c.su_option));
    RequestOptions& o = req->RequestOptions();
    o.IsLocalCall = true;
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
    ASSERT_EQ(f.size(), 19u) << lines[0];
    EXPECT_EQ(f[0], "c");
    EXPECT_GE(std::stoll(f[1]), before_ms);
    EXPECT_GE(std::stoll(f[2]), 0);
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
  EXPECT_TRUE(ApmWrapper()->After(rc.WithValue("_CS_START_TIMESTAMP",
                                               std::chrono::system_clock::now()),
                                  *req, nullptr, &o));

  // No options at all.
  EXPECT_TRUE(ApmWrapper()->Before(rc, *req, nullptr));
  EXPECT_TRUE(ApmWrapper()->After(rc, *req, nullptr, nullptr));

  // A local call without a start time is skipped without an error.
  o.IsLocalCall = true;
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
  auto start = Context().WithValue("_CS_START_TIMESTAMP", std::chrono::system_clock::now());
  auto no_hc = ApmWrapper()->After(start, *req, nullptr, &o);
  ASSERT_FALSE(no_hc);
  EXPECT_EQ(no_hc.error().code(), "SY99999999");
  EXPECT_THAT(no_hc.error().Text(), HasSubstr("Cannot found handler contexts in context"));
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
  EXPECT_EQ(f[5], "S1");  // parent: the request's span
  EXPECT_EQ(f[14], "ev5");
  EXPECT_EQ(f[16], "");
}

// ---- LOGGING -----------------------------------------------------------------------

TEST_F(WrappersTest, LoggingLinesMaskSecrets) {
  Secretive body{"alice", "hunter2", "tok-123", 3};
  auto req = NewMeshRequest(codec::ValueOf(body), WithEventID("ev2"), WithEnableLogging(),
                            WithHeader({{"X-Access-Token", "hdr-tok"}, {"plain", "keep"}}));
  RequestOptions& o = req->RequestOptions();
  o.OriginalHeader = {{"dbPassword", "orig-pw"}};
  Context rc = RequestContext()
                   .WithValue("traceId", "T1")
                   .WithValue("parentId", "P1")
                   .WithValue("spanId", "")
                   .WithValue("serviceID", "svc1")
                   .WithValue("topicID", std::int64_t{7});

  auto ctx = LoggingWrapper()->Before(rc, *req, &o);
  ASSERT_TRUE(ctx);
  ASSERT_NE(ctx->Value<std::chrono::system_clock::time_point>("DownstreamServiceLoggingStartTime"),
            nullptr);
  ResponseMeta meta(std::string(R"({"ok":true,"SessionSecret" : "s3cr3t","list":[1]})"),
                    {{"PrivateKeyPem", "pk"}, {"rk", "rv"}});
  ASSERT_TRUE(LoggingWrapper()->After(*ctx, *req, &meta, &o));

  auto before = LogsStartingWith("logging.Before, request:[");
  ASSERT_EQ(before.size(), 1u);
  std::string b = before[0]["msg"];
  EXPECT_THAT(b, HasSubstr(
                     R"({request:{"user":"alice","password":"******","apiToken":"******","count":3})"));
  EXPECT_THAT(b, HasSubstr("X-Access-Token:******"));
  EXPECT_THAT(b, HasSubstr("plain:keep"));
  EXPECT_THAT(b, HasSubstr("dbPassword:******"));

  auto after = LogsStartingWith("logging.After, request:[");
  ASSERT_EQ(after.size(), 1u);
  const auto& a = after[0];
  std::string am = a["msg"];
  EXPECT_THAT(am, HasSubstr(R"("password":"******")"));
  EXPECT_THAT(am, HasSubstr(
                      R"(-responseMeta:[{header:[PrivateKeyPem:****** rk:rv] body:[{"ok":true,"SessionSecret" : "******","list":[1]}]}])"));
  for (const auto& j : {before[0], a}) {
    std::string line = j.dump();
    for (const char* secret : {"hunter2", "tok-123", "hdr-tok", "orig-pw", "s3cr3t", "\"pk\""}) {
      EXPECT_THAT(line, Not(HasSubstr(secret)));
    }
  }
  // The trace keys: an empty one is left out, a non-text one goes in.
  EXPECT_EQ(a["traceId"], "T1");
  EXPECT_EQ(a["parentId"], "P1");
  EXPECT_FALSE(a.contains("spanId"));
  EXPECT_EQ(a["serviceID"], "svc1");
  EXPECT_EQ(a["topicID"], "7");
  ASSERT_TRUE(a.contains("downstreamTimeCost"));
  EXPECT_THAT(a["downstreamTimeCost"].get<std::string>(), ::testing::MatchesRegex(".*s$"));
}

TEST_F(WrappersTest, LoggingQuietUnlessDebugAndAsked) {
  auto req = NewMeshRequest(codec::Absent(), WithEventID("ev3"));
  RequestOptions& o = req->RequestOptions();
  ResponseMeta meta(std::nullopt, {});

  // Debug level, but the call does not ask for logging.
  auto ctx = LoggingWrapper()->Before(Context(), *req, &o);
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(LoggingWrapper()->After(*ctx, *req, &meta, &o));
  EXPECT_TRUE(LogsStartingWith("logging.").empty());

  // Info level: nothing logged, the start time still stored.
  InitLog("info");
  o.EnableLogging = true;
  ctx = LoggingWrapper()->Before(Context(), *req, &o);
  ASSERT_TRUE(ctx);
  EXPECT_NE(ctx->Find("DownstreamServiceLoggingStartTime"), nullptr);
  ASSERT_TRUE(LoggingWrapper()->After(*ctx, *req, &meta, &o));
  EXPECT_TRUE(LogsStartingWith("logging.").empty());

  // Debug level without a start time: the line without a downstream time.
  InitLog("debug");
  ASSERT_TRUE(LoggingWrapper()->After(Context(), *req, &meta, &o));
  auto after = LogsStartingWith("logging.After, request:[");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(after[0].contains("downstreamTimeCost"));

  // Legacy mode: every call is logged, no start time is stored.
  SetLegacyMode(true);
  o.EnableLogging = false;
  ctx = LoggingWrapper()->Before(Context(), *req, &o);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->Find("DownstreamServiceLoggingStartTime"), nullptr);
  ASSERT_TRUE(LoggingWrapper()->After(*ctx, *req, nullptr, &o));
  EXPECT_EQ(LogsStartingWith("logging.Before, request:[").size(), 1u);
  auto legacy_after = LogsStartingWith("logging.After, request:[");
  ASSERT_EQ(legacy_after.size(), 2u);
  EXPECT_THAT(legacy_after[1]["msg"].get<std::string>(), HasSubstr("-responseMeta:[<nil>]"));
}

// ---- The default chain ---------------------------------------------------------------

TEST_F(WrappersTest, DefaultChainOrderAndSkipList) {
  std::vector<std::string> names;
  for (const auto& w : DefaultCallWrappers()) names.push_back(w->String());
  EXPECT_EQ(names, (std::vector<std::string>{"APM", "LOGGING", "TRACE", "ADDRESSING"}));

  // Through a client: a "logging" entry in the skip list keeps LOGGING out.
  auto client = NewMeshClient({DefaultWrapperCall(DefaultCallWrappers())});
  auto svc = std::make_shared<handler::config::Service>();
  svc->SkipRemoteCallWrappersMap = {{"logging", true}};
  auto req = NewMeshRequest(codec::Absent(), WithTopicType("LOG"), WithEnableLogging());
  req->RequestOptions().ServiceConfig = svc;
  (void)client->AsyncCall(RequestContext(), req);
  EXPECT_TRUE(LogsStartingWith("logging.").empty());
  EXPECT_EQ(LogsStartingWith("AsyncCall,Skipping the `Before` of remote call wrapper:LOGGING").size(),
            1u);
}

}  // namespace
}  // namespace kit::client::mesh
