// The server interceptors LOGGING and TRANSACTION, driven directly.

#include "kit/interceptor/server_interceptors_fixture.h"

#include <gmock/gmock.h>

#include <atomic>

namespace kit::interceptor {
namespace {

using namespace servertest;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- LOGGING ---------------------------------------------------------------------------

TEST_F(ServerInterceptorsTest, LoggingLinesMaskSecretsAndConfiguredRules) {
  // One pass through the interceptor, run with or without a service configuration, and the exact
  // request and reply lines that pass must write.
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
    // Cleared on each pass, so the first case runs with no configuration and the second runs with
    // only the rules set just below.
    config::SetServiceConfigs(nullptr);
    if (c.with_configs) {
      auto sc = Configs();
      // A common header rule on plain: its value p becomes * in the request line.
      sc->Log.HeaderMaskRules = std::vector<std::string>{"plain|password"};
      // A request-only header rule: the reply's errorCode must stay 0, which shows the reply line
      // does not use it.
      sc->Log.RequestHeaderMaskRules = std::vector<std::string>{"errorCode|empty"};
      // Turns user bob into b* in the request body.
      sc->Log.RequestBodyMaskRules = std::vector<std::string>{"user|overlay|1,2"};
      // Turns greeting hi into its base64 form aGk= in the reply body.
      sc->Log.ResponseBodyMaskRules = std::vector<std::string>{"greeting|base64"};
    }
    auto [ctx, hc] = RequestContext();
    MessagePtr req = SecretRequest();
    MessagePtr reply = SecretReply();
    // Lines pile up across passes in one log, so this pass's lines are found by counting the ones
    // already there.
    const std::size_t seen = Lines().size();

    // PreHandle writes the request line and stamps StartHandleTime; PostHandle needs that stamp to
    // write the reply's timeCost.
    ASSERT_TRUE(Logging()->PreHandle(ctx, *req));
    EXPECT_NE(hc->StartHandleTime, std::chrono::system_clock::time_point{});
    ASSERT_TRUE(Logging()->PostHandle(ctx, *req, reply));

    auto lines = Lines();
    ASSERT_EQ(lines.size(), seen + 2);
    const Json& rq = lines[seen];
    const Json& rp = lines[seen + 1];
    EXPECT_EQ(rq["level"], "info");
    EXPECT_EQ(rq["msg"], c.request);
    // Json is ordered, so this checks the exact written order and not just which keys are present.
    EXPECT_EQ(Keys(rq),
              (std::vector<std::string>{"level", "time", "msg", "traceId", "parentId", "spanId",
                                        "serviceID", "topicID", "MessageType"}));
    EXPECT_EQ(rq["MessageType"], "Request");
    EXPECT_EQ(rp["msg"], c.reply);
    EXPECT_EQ(rp["MessageType"], "Response");
    // timeCost is the last key, and its value is a duration with a unit suffix.
    EXPECT_EQ(Keys(rp).back(), "timeCost");
    EXPECT_THAT(rp["timeCost"].get<std::string>(), ::testing::MatchesRegex("[0-9.]+(ns|µs|ms|s)"));
    // The messages the executor goes on with are untouched.
    EXPECT_EQ(req->GetAppPropertySilence("X-Api-Token"), "tok-1");
    EXPECT_THAT(reply->Body, HasSubstr("ak-1"));
  }
  // Checked on the raw text, so no clear secret may appear in any line, including the ones Lines
  // skips.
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
  // Legacy mode selects the bracketed text form of the messages and only the traceId, parentId and
  // spanId context keys.
  SetLegacyMode(true);
  // One request is reused by both pairs of calls. This works because logging leaves the request
  // unchanged.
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
  // Masks user in the body: bob becomes *** in the third line.
  sc->Log.MaskRules = std::vector<std::string>{"user|password"};
  sc->Log.RequestHeaderMaskRules = std::vector<std::string>{"plain|empty"};
  {
    // With an empty spanId, the third line's keys stop at parentId.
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
  // Only the first reply follows a stamped record, so only that line carries timeCost.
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
  // Counts each call and answers with one # for each character of the value; calls is mutable
  // because Do is const.
  Result<std::string> Do(std::string_view, std::string_view value,
                         std::span<const std::string>) const override {
    ++calls;
    return std::string(value.size(), '#');
  }
  mutable std::atomic<int> calls{0};
};

TEST_F(ServerInterceptorsTest, LoggingMasksNothingWhenInfoLinesAreDropped) {
  auto counter = std::make_shared<CountingMasker>();
  // Registered under the name that the rule below uses.
  masker::RegisterMasker("counting-test", counter);
  for (bool legacy : {false, true}) {
    SetLegacyMode(legacy);
    auto sc = Configs();
    sc->Log.MaskRules = std::vector<std::string>{"user|counting-test"};
    log::Config c = log::CurrentConfig();
    // At warn, the info request and reply lines are dropped, so the masker must not be asked to
    // work on them.
    c.Level = "warn";
    log::Init(c);
    auto [ctx, hc] = RequestContext();
    MessagePtr req = SecretRequest();
    ASSERT_TRUE(Logging()->PreHandle(ctx, *req));
    ASSERT_TRUE(Logging()->PostHandle(ctx, *req, SecretReply()));
    // No line was written, so the masker was never called.
    EXPECT_EQ(counter->calls.load(), 0);
    EXPECT_NE(hc->StartHandleTime, std::chrono::system_clock::time_point{});  // still stamped

    c.Level = "info";
    log::Init(c);
    ASSERT_TRUE(Logging()->PreHandle(ctx, *req));
    // At info the request line is written again, which masks user exactly once; exchange also
    // resets the count for the next pass.
    EXPECT_EQ(counter->calls.exchange(0), 1) << legacy;
  }
  // Only the two info-level request lines reach the log, one from each pass.
  EXPECT_EQ(Lines().size(), 2u);
}

// ---- TRANSACTION -----------------------------------------------------------------------

TEST_F(ServerInterceptorsTest, TransactionHeaders) {
  struct Case {
    std::string name;
    StringMap props;
    contexts::TransactionContexts want;
  };
  // Builds a record from its four identifying fields; every other field keeps its default, such as
  // ForceCancelGlobalTransaction being false.
  auto T = [](std::string root, std::string parent, std::string branch, std::string address) {
    contexts::TransactionContexts t;
    t.RootXID = std::move(root);
    t.ParentXID = std::move(parent);
    t.BranchXID = std::move(branch);
    t.TransactionAgentAddress = std::move(address);
    return t;
  };
  // Each current header is used whenever it is present, even if empty, before its older name is
  // tried, and TxnAddress blocks DTS_AGENT_ADDRESS the same way. Only an older address of exactly
  // seven fields is widened, with the handler context's workspace and environment inserted after
  // the first field: A|B|C|D|E|F|G becomes A|wks1|env1|B|C|D|E|F|G.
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
    // The stale values and this flag must all be gone afterwards, because the expected record has
    // the flag false; this shows the record is replaced, not merged.
    hc->TransactionContexts->ForceCancelGlobalTransaction = true;
    MessagePtr req = Msg({}, c.props, "");
    ASSERT_TRUE(TransactionInterceptor()->PreHandle(ctx, *req));
    ASSERT_TRUE(hc->TransactionContexts.has_value());
    EXPECT_EQ(*hc->TransactionContexts, c.want);
    // A null reply is accepted.
    ASSERT_TRUE(TransactionInterceptor()->PostHandle(ctx, *req, nullptr));
  }
  // Without handler contexts nothing happens.
  MessagePtr req = Msg({}, {{"TxnRootXId", "r1"}}, "");
  // Context() carries no HandlerContexts, and PreHandle still succeeds.
  EXPECT_TRUE(TransactionInterceptor()->PreHandle(Context(), *req));
  // An empty address splits into one empty field, not seven, so it comes back unchanged.
  EXPECT_EQ(WidenAgentAddress("", "w", "e"), "");
}

TEST_F(ServerInterceptorsTest, NamesAndSharedInstances) {
  EXPECT_EQ(Logging()->String(), "LOGGING");
  EXPECT_EQ(ApmServerInterceptor()->String(), "APM");
  EXPECT_EQ(TransactionInterceptor()->String(), "TRANSACTION");
  // Each call returns the same shared instance.
  EXPECT_EQ(ApmServerInterceptor().get(), ApmServerInterceptor().get());
}

}  // namespace
}  // namespace kit::interceptor
