// The server interceptors LOGGING, APM and TRANSACTION, driven directly.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kit/apm/apm.h"
#include "kit/common/mode.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/handler/config/service_configs.h"
#include "kit/interceptor/interceptor.h"
#include "kit/log/log.h"
#include "kit/masker/masker.h"
#include "testing/log_capture.h"

namespace kit::interceptor {
namespace {

namespace config = handler::config;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

MessagePtr Msg(const StringMap& topic, const StringMap& props, std::string body) {
  MessagePtr m = NewMessage();
  m->ID = 5;
  m->TopicAttribute = std::make_shared<StringMap>(topic);
  for (const auto& [k, v] : props) m->SetAppProperty(k, v);
  m->Body = std::move(body);
  return m;
}

// A request carrying secrets in its properties and at two depths of its body.
MessagePtr SecretRequest() {
  return Msg({{"type", "TRN"}, {"id", "ev1"}}, {{"X-Api-Token", "tok-1"}, {"plain", "p"}},
             R"({"user":"bob","password":"pw-1","cfg":{"clientSecret":"cs-1","n":1}})");
}
MessagePtr SecretReply() {
  return Msg({}, {{"errorCode", "0"}}, R"({"greeting":"hi","accessKey":"ak-1"})");
}
constexpr const char* kClearSecrets[] = {"tok-1", "pw-1", "cs-1", "ak-1"};

// The request context as the executor builds it, with a HandlerContexts.
std::pair<Context, contexts::HandlerContextsPtr> RequestContext(bool empty_span_id = false) {
  Context base = Context()
                     .WithValue("traceId", "T1")
                     .WithValue("parentId", "P1")
                     .WithValue("spanId", empty_span_id ? "" : "S1")
                     .WithValue("serviceID", "svc")
                     .WithValue("topicID", "ev1");
  return contexts::BuildContextFromParent(
      base, contexts::ORG("org1"), contexts::AZ("az1"), contexts::SU("su1"),
      contexts::NodeID("node1"), contexts::ServiceID("svc"), contexts::InstanceID("ins1"),
      contexts::WKS("wks1"), contexts::ENV("env1"),
      contexts::Span(contexts::BuildSpanContexts(contexts::TraceID("T1"), contexts::SpanID("S1"),
                                                 contexts::ParentSpanID("P1"))));
}

std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// The logging interceptor on the process's service configuration, as the
// route table sets it up.
InterceptorPtr Logging() {
  return LoggingServerInterceptor([]() -> std::shared_ptr<const config::Log> {
    auto c = config::GetServiceConfigs();
    if (!c) return nullptr;
    return std::shared_ptr<const config::Log>(c, &c->Log);
  });
}

class ServerInterceptorsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLegacyMode(false); }
  void TearDown() override {
    SetLegacyMode(false);
    config::SetServiceConfigs(nullptr);
    apm::SetEnabled(false);
    apm::SetApmLogger(nullptr);
  }

  // Every log line written so far, keys in written order, but the reports of
  // slow steps, which a loaded machine may add anywhere.
  std::vector<Json> Lines() const {
    std::vector<Json> out;
    std::ifstream in(log_.file());
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line);
      if (!j["msg"].get<std::string>().starts_with("######time cost in")) out.push_back(j);
    }
    return out;
  }
  std::vector<Json> LinesStartingWith(std::string_view prefix) const {
    std::vector<Json> out;
    for (auto& j : Lines()) {
      if (j["msg"].get<std::string>().starts_with(prefix)) out.push_back(std::move(j));
    }
    return out;
  }
  std::string RawLog() const {
    std::ifstream in(log_.file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static std::shared_ptr<config::ServiceConfigs> Configs() {
    auto sc = std::make_shared<config::ServiceConfigs>();
    config::SetServiceConfigs(sc);
    return sc;
  }

  kit::testing::LogCapture log_;
};

// ---- LOGGING ---------------------------------------------------------------------------

TEST_F(ServerInterceptorsTest, LoggingLinesMaskSecretsAndConfiguredRules) {
  struct Case {
    std::string name;
    bool with_configs;
    std::string request;  // the request line's message
    std::string reply;    // the reply line's message
  };
  const Case cases[] = {
      {"no service configuration: the secrets only", false,
       R"({"ID":5,"TopicAttribute":{"id":"ev1","type":"TRN"},"RequestURL":"","NeedReply":false,)"
       R"("NeedAck":false,"SessionName":"","AppProps":{"X-Api-Token":"******","plain":"p"},)"
       R"("Body":"{\"user\":\"bob\",\"password\":\"******\",\"cfg\":{\"clientSecret\":\"******\",\"n\":1}}"})",
       R"({"ID":5,"TopicAttribute":{},"RequestURL":"","NeedReply":false,"NeedAck":false,)"
       R"("SessionName":"","AppProps":{"errorCode":"0"},)"
       R"("Body":"{\"greeting\":\"hi\",\"accessKey\":\"******\"}"})"},
      // Common header rule "plain|password"; request body rule on user;
      // reply body rule on greeting; a request-only header rule that the
      // reply line must not use.
      {"configured rules as well", true,
       R"({"ID":5,"TopicAttribute":{"id":"ev1","type":"TRN"},"RequestURL":"","NeedReply":false,)"
       R"("NeedAck":false,"SessionName":"","AppProps":{"X-Api-Token":"******","plain":"*"},)"
       R"("Body":"{\"user\":\"b*\",\"password\":\"******\",\"cfg\":{\"clientSecret\":\"******\",\"n\":1}}"})",
       R"({"ID":5,"TopicAttribute":{},"RequestURL":"","NeedReply":false,"NeedAck":false,)"
       R"("SessionName":"","AppProps":{"errorCode":"0"},)"
       R"("Body":"{\"greeting\":\"aGk=\",\"accessKey\":\"******\"}"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::SetServiceConfigs(nullptr);
    if (c.with_configs) {
      auto sc = Configs();
      sc->Log.HeaderMaskRules = std::vector<std::string>{"plain|password"};
      sc->Log.RequestHeaderMaskRules = std::vector<std::string>{"errorCode|empty"};
      sc->Log.RequestBodyMaskRules = std::vector<std::string>{"user|overlay|1,2"};
      sc->Log.ResponseBodyMaskRules = std::vector<std::string>{"greeting|base64"};
    }
    auto [ctx, hc] = RequestContext();
    MessagePtr req = SecretRequest();
    MessagePtr reply = SecretReply();
    const std::size_t seen = Lines().size();

    ASSERT_TRUE(Logging()->PreHandle(ctx, *req));
    EXPECT_NE(hc->StartHandleTime, std::chrono::system_clock::time_point{});
    ASSERT_TRUE(Logging()->PostHandle(ctx, *req, reply));

    auto lines = Lines();
    ASSERT_EQ(lines.size(), seen + 2);
    const Json& rq = lines[seen];
    const Json& rp = lines[seen + 1];
    EXPECT_EQ(rq["level"], "info");
    EXPECT_EQ(rq["msg"], c.request);
    EXPECT_EQ(Keys(rq),
              (std::vector<std::string>{"level", "time", "msg", "traceId", "parentId", "spanId",
                                        "serviceID", "topicID", "MessageType"}));
    EXPECT_EQ(rq["MessageType"], "Request");
    EXPECT_EQ(rp["msg"], c.reply);
    EXPECT_EQ(rp["MessageType"], "Response");
    EXPECT_EQ(Keys(rp).back(), "timeCost");
    EXPECT_THAT(rp["timeCost"].get<std::string>(), ::testing::MatchesRegex("[0-9.]+(ns|µs|ms|s)"));
    // The messages the executor goes on with are untouched.
    EXPECT_EQ(req->GetAppPropertySilence("X-Api-Token"), "tok-1");
    EXPECT_THAT(reply->Body, HasSubstr("ak-1"));
  }
  for (const char* secret : kClearSecrets) EXPECT_THAT(RawLog(), Not(HasSubstr(secret)));
}

TEST_F(ServerInterceptorsTest, LoggingTraceKeysWithoutHandlerContexts) {
  // No HandlerContexts: nothing stamped, so the reply line has no time cost;
  // an empty identifier is left out.
  Context ctx = Context().WithValue("traceId", "T1").WithValue("spanId", "");
  MessagePtr req = SecretRequest();
  ASSERT_TRUE(Logging()->PreHandle(ctx, *req));
  ASSERT_TRUE(Logging()->PostHandle(ctx, *req, SecretReply()));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Keys(lines[0]),
            (std::vector<std::string>{"level", "time", "msg", "traceId", "MessageType"}));
  EXPECT_EQ(Keys(lines[1]),
            (std::vector<std::string>{"level", "time", "msg", "traceId", "MessageType"}));
}

TEST_F(ServerInterceptorsTest, LoggingLegacyForm) {
  SetLegacyMode(true);
  MessagePtr req = SecretRequest();

  // Without rules the whole request, its secrets masked.
  {
    auto [ctx, hc] = RequestContext();
    ASSERT_TRUE(Logging()->PreHandle(ctx, *req));
    ASSERT_TRUE(Logging()->PostHandle(ctx, *req, SecretReply()));
  }
  // With the common body rules the masked copy carries no properties; the
  // request-only rule lists are not read.
  auto sc = Configs();
  sc->Log.MaskRules = std::vector<std::string>{"user|password"};
  sc->Log.RequestHeaderMaskRules = std::vector<std::string>{"plain|empty"};
  {
    auto [ctx, hc] = RequestContext(/*empty_span_id=*/true);
    ASSERT_TRUE(Logging()->PreHandle(ctx, *req));
    // Not stamped (another record): the reply line goes with the context.
    auto [ctx2, hc2] = RequestContext();
    ASSERT_TRUE(Logging()->PostHandle(ctx2, *req, SecretReply()));
  }

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["msg"],
            "Request:[{ID:5 TopicAttribute:[id:ev1 type:TRN] NeedReply:false SessionName: "
            "AppProps:[X-Api-Token:****** plain:p] "
            R"(Body:[{"user":"bob","password":"******","cfg":{"clientSecret":"******","n":1}}]}])");
  EXPECT_EQ(Keys(lines[0]),
            (std::vector<std::string>{"level", "time", "msg", "traceId", "parentId", "spanId"}));
  EXPECT_EQ(lines[1]["msg"],
            "Response:[{ID:5 TopicAttribute:[] NeedReply:false SessionName: "
            R"(AppProps:[errorCode:0] Body:[{"greeting":"hi","accessKey":"******"}]}])");
  EXPECT_EQ(Keys(lines[1]), (std::vector<std::string>{"level", "time", "msg", "traceId", "parentId",
                                                      "spanId", "timeCost"}));

  EXPECT_EQ(lines[2]["msg"],
            "Request:[{ID:5 TopicAttribute:[id:ev1 type:TRN] NeedReply:false SessionName: "
            "AppProps:[] "
            R"(Body:[{"user":"***","password":"******","cfg":{"clientSecret":"******","n":1}}]}])");
  EXPECT_EQ(Keys(lines[2]),
            (std::vector<std::string>{"level", "time", "msg", "traceId", "parentId"}));
  EXPECT_EQ(lines[3]["msg"],
            "Response:[{ID:5 TopicAttribute:[] NeedReply:false SessionName: "
            R"(AppProps:[] Body:[{"greeting":"hi","accessKey":"******"}]}])");
  EXPECT_EQ(Keys(lines[3]),
            (std::vector<std::string>{"level", "time", "msg", "traceId", "parentId", "spanId"}));
  for (const char* secret : kClearSecrets) EXPECT_THAT(RawLog(), Not(HasSubstr(secret)));
}

// A masker that counts its uses.
class CountingMasker : public masker::MaskerInc {
 public:
  Result<std::string> Do(std::string_view, std::string_view value,
                         std::span<const std::string>) const override {
    ++calls;
    return std::string(value.size(), '#');
  }
  mutable std::atomic<int> calls{0};
};

TEST_F(ServerInterceptorsTest, LoggingMasksNothingWhenInfoLinesAreDropped) {
  auto counter = std::make_shared<CountingMasker>();
  masker::RegisterMasker("counting-test", counter);
  for (bool legacy : {false, true}) {
    SetLegacyMode(legacy);
    auto sc = Configs();
    sc->Log.MaskRules = std::vector<std::string>{"user|counting-test"};
    log::Config c = log::CurrentConfig();
    c.Level = "warn";
    log::Init(c);
    auto [ctx, hc] = RequestContext();
    MessagePtr req = SecretRequest();
    ASSERT_TRUE(Logging()->PreHandle(ctx, *req));
    ASSERT_TRUE(Logging()->PostHandle(ctx, *req, SecretReply()));
    EXPECT_EQ(counter->calls.load(), 0);
    EXPECT_NE(hc->StartHandleTime, std::chrono::system_clock::time_point{});  // still stamped

    c.Level = "info";
    log::Init(c);
    ASSERT_TRUE(Logging()->PreHandle(ctx, *req));
    EXPECT_EQ(counter->calls.exchange(0), 1) << legacy;
  }
  EXPECT_EQ(Lines().size(), 2u);
}

// ---- APM -----------------------------------------------------------------------------

class ApmServerTest : public ServerInterceptorsTest {
 protected:
  void SetUp() override {
    ServerInterceptorsTest::SetUp();
    apm::SetEnabled(true);
    auto logger = apm::NewLogger((log_.dir() / "apm" / "apm.log").string(), 1000);
    ASSERT_TRUE(logger);
    apm::SetApmLogger(*logger);
  }

  std::vector<std::vector<std::string>> ApmLines() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(log_.dir() / "apm" / "apm.log");
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::size_t from = 0;
      for (;;) {
        const std::size_t bar = line.find('|', from);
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
    ASSERT_TRUE(ApmServerInterceptor()->PreHandle(ctx, req));
    ASSERT_TRUE(ApmServerInterceptor()->PostHandle(ctx, req, std::move(reply)));
  }

};

TEST_F(ApmServerTest, ServerLineFieldByField) {
  auto [ctx, hc] = RequestContext();
  MessagePtr req = Msg({{"type", "TRN"}, {"id", "ev9"}, {"dstSu", "su9"}, {"dstDcn", "dcn9"}},
                       {{"ISLOCALCALL", "1"}}, std::string(1234, 'x'));
  MessagePtr reply = Msg({}, {{"errorCode", "AP00000001"}, {"errorMsg", "disk full"}}, "");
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
    SetLegacyMode(c.legacy);
    auto [ctx, hc] = RequestContext();
    MessagePtr req = Msg(c.topic, {{"isLocalCall", "1"}}, "");
    Run(ctx, *req, Msg({}, c.reply_props, ""));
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
    apm::SetEnabled(true);
    c.setup();
    auto [ctx, hc] = RequestContext();
    if (!c.with_contexts) ctx = Context();
    if (!c.with_span) hc->SpanContexts.reset();
    MessagePtr req = Msg({}, c.props, "");
    const std::string original_stamp = req->GetAppPropertySilence("_SR_START_TIMESTAMP");
    if (c.logged.empty()) {
      Run(ctx, *req, nullptr);
      EXPECT_FALSE(req->GetAppProperty("_SR_START_TIMESTAMP").second);
    } else {
      // The stamp of PreHandle is replaced, or dropped, to reach the case.
      ASSERT_TRUE(ApmServerInterceptor()->PreHandle(ctx, *req));
      EXPECT_TRUE(req->GetAppProperty("_SR_START_TIMESTAMP").second);
      if (c.name == "no stamp") req->DeleteProperty("_SR_START_TIMESTAMP");
      if (!original_stamp.empty()) req->SetAppProperty("_SR_START_TIMESTAMP", original_stamp);
      ASSERT_TRUE(ApmServerInterceptor()->PostHandle(ctx, *req, nullptr));
      auto found = LinesStartingWith(c.logged);
      EXPECT_EQ(found.size(), 1u);
    }
    EXPECT_TRUE(ApmLines().empty());
  }
}

// ---- TRANSACTION -----------------------------------------------------------------------

TEST_F(ServerInterceptorsTest, TransactionHeaders) {
  struct Case {
    std::string name;
    StringMap props;
    contexts::TransactionContexts want;
  };
  auto T = [](std::string root, std::string parent, std::string branch, std::string address) {
    contexts::TransactionContexts t;
    t.RootXID = std::move(root);
    t.ParentXID = std::move(parent);
    t.BranchXID = std::move(branch);
    t.TransactionAgentAddress = std::move(address);
    return t;
  };
  const Case cases[] = {
      {"current names",
       {{"TxnRootXId", "r1"},
        {"TxnParentXId", "p1"},
        {"TxnBranchXId", "b1"},
        {"TxnAddress", "o|w|e|su|n|i|b|j|x"}},
       T("r1", "p1", "b1", "o|w|e|su|n|i|b|j|x")},
      {"current name wins even when empty",
       {{"TxnRootXId", ""}, {"ROOT_XID", "r-old"}},
       T("", "", "", "")},
      {"older names only", {{"ROOT_XID", "r2"}, {"PARENT_XID", "p2"}}, T("r2", "p2", "", "")},
      {"older branch name", {{"BRANCH_XID", "b3"}}, T("", "", "b3", "")},
      {"empty TxnAddress: the older address is not read",
       {{"TxnAddress", ""}, {"DTS_AGENT_ADDRESS", "A|B|C|D|E|F|G"}},
       T("", "", "", "")},
      {"seven older fields widened",
       {{"DTS_AGENT_ADDRESS", "A|B|C|D|E|F|G"}},
       T("", "", "", "A|wks1|env1|B|C|D|E|F|G")},
      {"eight older fields unchanged",
       {{"DTS_AGENT_ADDRESS", "A|B|C|D|E|F|G|H"}},
       T("", "", "", "A|B|C|D|E|F|G|H")},
      {"nine older fields unchanged",
       {{"DTS_AGENT_ADDRESS", "A|B|C|D|E|F|G|H|I"}},
       T("", "", "", "A|B|C|D|E|F|G|H|I")},
      {"no header: an empty record", {{"other", "x"}}, T("", "", "", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, hc] = RequestContext();
    // Whatever the record held before is replaced.
    hc->TransactionContexts = T("stale", "stale", "stale", "stale");
    hc->TransactionContexts->ForceCancelGlobalTransaction = true;
    MessagePtr req = Msg({}, c.props, "");
    ASSERT_TRUE(TransactionInterceptor()->PreHandle(ctx, *req));
    ASSERT_TRUE(hc->TransactionContexts.has_value());
    EXPECT_EQ(*hc->TransactionContexts, c.want);
    ASSERT_TRUE(TransactionInterceptor()->PostHandle(ctx, *req, nullptr));
  }
  // Without handler contexts nothing happens.
  MessagePtr req = Msg({}, {{"TxnRootXId", "r1"}}, "");
  EXPECT_TRUE(TransactionInterceptor()->PreHandle(Context(), *req));
  EXPECT_EQ(WidenAgentAddress("", "w", "e"), "");
}

TEST_F(ServerInterceptorsTest, NamesAndSharedInstances) {
  EXPECT_EQ(Logging()->String(), "LOGGING");
  EXPECT_EQ(ApmServerInterceptor()->String(), "APM");
  EXPECT_EQ(TransactionInterceptor()->String(), "TRANSACTION");
  EXPECT_EQ(ApmServerInterceptor().get(), ApmServerInterceptor().get());
}

}  // namespace
}  // namespace kit::interceptor
