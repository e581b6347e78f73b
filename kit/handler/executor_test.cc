// End-to-end tests of the executor and the framework start: a test service
// is started the way each operator program starts it, and the fake sidecar
// posts request frames to its callback server.

#include "kit/handler/executor_fixture.h"

#include <nlohmann/json.hpp>

namespace kit::handler::exectest {

// Binds the method names used by Routes to EchoHandler's members; the fixture header only declares
// this table.
KIT_METHODS(EchoHandler, Echo, Nothing, EmptyList, NoReply, Busy, Throws, Discard, Probe);

// ---- The two start forms ------------------------------------------------------------

enum class Form {
  kDatabase,  // SERVER-RESPONSE only, an empty service section
  kBroker,    // legacyMode, "defaultEnableValidation", no service section
};

// Names the two instances "Database" and "Broker" in test output.
std::string FormName(const ::testing::TestParamInfo<Form>& info) {
  return info.param == Form::kDatabase ? "Database" : "Broker";
}

// Each test runs once per start form, each time against a fresh sidecar, log directory and started
// service.
class ExecutorTest : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    // The callback link and legacy mode outlive a test, so both are cleared before this start.
    trusk::callback::ResetLinkForTest();
    SetLegacyMode(false);
    // mkdtemp replaces the XXXXXX in place, so afterwards tmpl holds the created directory's path.
    char tmpl[] = "/tmp/kit_executor_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::unsetenv("INSTANCE_ID");
    // Debug-level log lines go to a file in the temporary directory, which Logs() reads back;
    // console output is off.
    log::Config c;
    c.Rotate.FilePath = dir_.string();
    c.Rotate.Filename = "t.log";
    c.Level = "debug";
    c.Console = false;
    log::Init(c);

    // The sidecar must be up before the start, because its URL is the server address handed to the
    // service.
    ASSERT_TRUE(sidecar_.Start());
    gate_ = std::make_shared<TestGate>();
    Result<void> started;
    if (GetParam() == Form::kDatabase) {
      // The configuration outlives the link, which keeps pointers into it:
      // every test's configuration stays in a list that is never freed.
      static auto* kept = new std::vector<std::unique_ptr<config::ServiceConfigs>>();
      auto* cfg = kept->emplace_back(std::make_unique<config::ServiceConfigs>()).get();
      cfg->ServerAddress = sidecar_.base_url();
      cfg->CommType = "mesh";
      // The database form passes the configuration's generated callback options and only the
      // server-response interceptor as default interceptors.
      started = StartWithCustomOptions(
          Routes, {WithCallbackOptions(cfg->GenCallbackOptions()), WithCallbackHandleWrapper(gate_),
                   WithDefaultInterceptors({interceptor::ServerResponseInterceptor()})});
    } else {
      std::string address = sidecar_.base_url();
      // The broker form sets only the server address, turns default validation off and enables
      // legacy mode.
      started = StartWithCustomOptions(
          Routes, {WithCallbackOptions(
                       {[address](trusk::callback::Options& o) { o.ServerAddress = address; }}),
                   WithCallbackHandleWrapper(gate_), WithDefaultEnableValidation(false),
                   WithLegacyMode(true)});
    }
    ASSERT_TRUE(started) << started.error().Text();
    // The callback server's port is known only after the start. A zero result fails the setup, so
    // no test sends to a server that is not listening.
    port_ = trusk::callback::WaitCallbackServerPort(kWait);
    ASSERT_NE(port_, 0);
  }

  void TearDown() override {
    // Cleared again, so the next test starts with no link and legacy mode off.
    trusk::callback::ResetLinkForTest();
    SetLegacyMode(false);
    sidecar_.Stop();
    // The log is reset before its directory is removed.
    log::detail::ResetForTest();
    fs::remove_all(dir_);
  }

  bool Database() const { return GetParam() == Form::kDatabase; }
  // Error properties use different keys per form: errorCode/errorMsg for the database form,
  // retErrCode/retErrMsg for the broker.
  std::string CodeKey() const { return Database() ? "errorCode" : "retErrCode"; }
  std::string MsgKey() const { return Database() ? "errorMsg" : "retErrMsg"; }

  // Builds a request with topic type `type`, event id `id` and `body`, sets its message ID to 77
  // and adds `props` as properties. It then sends the request through the sidecar in the frame
  // form `binary` selects. A transport failure records a test failure and returns an empty
  // message, so callers can still read fields.
  MessagePtr Send(std::string_view type, std::string_view id, std::string_view body,
                  const StringMap& props = {}, bool binary = true) {
    auto m = kit::testing::MakeRequest(type, id, body);
    m->ID = 77;
    for (const auto& [k, v] : props) m->SetAppProperty(k, v);
    auto r = sidecar_.SendToApp("127.0.0.1:" + std::to_string(port_), *m, binary);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : NewMessage();
  }

  std::vector<std::string> Logs() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "t.log");
    for (std::string line; std::getline(in, line);) {
      // Parses without throwing. A line that is not a JSON object with a "msg" field is skipped.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("msg")) out.push_back(j["msg"].get<std::string>());
    }
    return out;
  }

  // port_ is the callback port found in SetUp, and dir_ holds the log file that Logs() reads.
  kit::testing::FakeSidecar sidecar_;
  std::shared_ptr<TestGate> gate_;
  std::uint16_t port_ = 0;
  fs::path dir_;
};

INSTANTIATE_TEST_SUITE_P(Forms, ExecutorTest, ::testing::Values(Form::kDatabase, Form::kBroker),
                         FormName);

// ---- Successful replies -----------------------------------------------------------

TEST_P(ExecutorTest, SuccessRepliesAreWrappedIntoTheTemplate) {
  // Each case gives the event id, the request body and the exact reply body expected in the
  // success template.
  struct Case {
    std::string id;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"Echo", R"({"name":"bob","count":2})",
       R"({"errorCode":"0","errorMsg":"","response":{"greeting":"hello bob","count":2}})"},
      {"Nothing", R"({"name":"bob"})", R"({"errorCode":"0","errorMsg":"","response":null})"},
      {"NoReply", "", R"({"errorCode":"0","errorMsg":"","response":null})"},
      {"EmptyList", "", R"({"errorCode":"0","errorMsg":"","response":[]})"},
  };
  // Flipped before each send, so the four cases go text, binary, text, binary.
  bool binary = true;
  for (const Case& c : cases) {
    binary = !binary;  // both frame forms
    MessagePtr reply = Send("TRN", c.id, c.body, {}, binary);
    EXPECT_EQ(reply->Body, c.want) << c.id;
    EXPECT_EQ(reply->ID, 77u) << c.id;
    // Success replies carry neither a RetStatus nor a discard mark.
    EXPECT_FALSE(reply->GetAppProperty("RetStatus").second) << c.id;
    EXPECT_FALSE(reply->GetAppProperty("_DISCARD_RESPONSE").second) << c.id;
    // Success replies carry no trace properties.
    EXPECT_FALSE(reply->GetAppProperty("traceId").second) << c.id;
  }
  // The X-Handled header that Echo adds reaches the reply's properties.
  EXPECT_EQ(Send("TRN", "Echo", R"({"name":"x"})")->GetAppPropertySilence("X-Handled"), "yes");
  // Five sends in all, the four cases plus the X-Handled check, each passing the gate's post-step
  // once.
  EXPECT_EQ(gate_->posts.load(), 5);
  // Nothing is posted to the semi-sync reply endpoint on success.
  EXPECT_TRUE(sidecar_.Frames(kit::testing::Endpoint::kReplySemiSync).empty());
}

TEST_P(ExecutorTest, DiscardMarks) {
  // g_calls is shared by all tests, so only its change from this value is checked.
  const int calls = g_calls.load();
  // The handler marks its reply.
  MessagePtr reply = Send("TRN", "Discard", "");
  EXPECT_EQ(reply->GetAppPropertySilence("_DISCARD_RESPONSE"), "1");
  EXPECT_EQ(g_calls.load(), calls + 1);
  // The gate skips the request: no route, no handler; its post-step still runs.
  reply = Send("TRN", "Echo", R"({"name":"x"})", {{"gate", "discard"}});
  EXPECT_EQ(reply->GetAppPropertySilence("_DISCARD_RESPONSE"), "1");
  EXPECT_EQ(reply->Body, "");
  // Still calls + 1: the skipped request never reached a handler.
  EXPECT_EQ(g_calls.load(), calls + 1);
  // Two requests give two post-steps, the skipped one included.
  EXPECT_EQ(gate_->posts.load(), 2);
}

// ---- Error replies -------------------------------------------------------------------

TEST_P(ExecutorTest, ErrorReplies) {
  struct Case {
    std::string name;
    std::string type;
    std::string id;
    std::string body;
    StringMap props;
    std::string code;
    std::string message;  // exact; empty: checked by prefix below
    std::string prefix;
  };
  // The lower-case "ops" type and the empty type are both rejected, while the "OPS" type in the
  // exception case reaches its handler. The undecodable case has an empty prefix, so its message
  // only has to be non-empty.
  const Case cases[] = {
      {"handler error", "TRN", "Busy", R"({"name":"q1"})", {}, "AP00000042", "queue q1 is busy"},
      {"validation", "TRN", "Echo", R"({"count":1})", {}, "SY99999983", "name is a required field"},
      {"validation th-TH",
       "TRN",
       "Echo",
       R"({"count":1})",
       {{"UserLang", "th-TH"}},
       "SY99999983",
       "nameเป็นฟิลด์บังคับ"},
      {"validation combined rules",
       "TRN",
       "Echo",
       R"({"name":"a","count":-1})",
       {},
       "SY99999983",
       "count must be 0 or greater"},
      {"undecodable body", "TRN", "Echo", "{not json", {}, "SY99999987", "", ""},
      {"no route",
       "TRN",
       "Missing",
       "",
       {},
       "SY99999972",
       "Service ID:  - Cannot found handler with event id: Missing"},
      {"lower-case topic type",
       "ops",
       "Echo",
       "",
       {},
       "SY99999973",
       "",
       "Service ID:  - Invalid event type: "},
      {"no topic type",
       "",
       "Echo",
       "",
       {},
       "SY99999973",
       "",
       "Service ID:  - Invalid event type: "},
      {"exception in handler",
       "OPS",
       "Throws",
       R"({"name":"x"})",
       {},
       "SY99999999",
       "",
       "Service ID:  - failed to execute handler, error=boom, stack="},
      {"gate refuses",
       "TRN",
       "Echo",
       R"({"name":"x"})",
       {{"gate", "refuse"}},
       "GT00000001",
       "request refused"},
  };
  for (const Case& c : cases) {
    MessagePtr reply = Send(c.type, c.id, c.body, c.props);
    // Code and message appear twice, in RetMsgCode/RetMessage and under the form's own keys, and
    // the two pairs must agree.
    EXPECT_EQ(reply->GetAppPropertySilence("RetMsgCode"), c.code) << c.name;
    EXPECT_EQ(reply->GetAppPropertySilence(CodeKey()), c.code) << c.name;
    const std::string message = reply->GetAppPropertySilence(MsgKey());
    EXPECT_EQ(reply->GetAppPropertySilence("RetMessage"), message) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.name;
    } else {
      EXPECT_THAT(message, StartsWith(c.prefix)) << c.name;
      EXPECT_GT(message.size(), c.prefix.size()) << c.name;
    }
    // The database operator's empty service section empties the template;
    // the broker keeps the default one.
    if (Database()) {
      EXPECT_EQ(reply->Body, "") << c.name;
    } else if (!c.message.empty()) {
      // For Busy this is {"errorCode":"AP00000042","errorMsg":"queue q1 is busy","response":null}.
      // Cases checked by prefix have no exact body to compare.
      EXPECT_EQ(reply->Body, R"({"errorCode":")" + c.code + R"(","errorMsg":")" + c.message +
                                 R"(","response":null})")
          << c.name;
    }
    // The handler's own header replaces the error reply's.
    EXPECT_EQ(reply->GetAppPropertySilence("RetStatus"), c.id == "Busy" ? "B" : "F") << c.name;
  }
  // The post-step count equals the number of cases, so the wrong-type and refused requests are
  // counted too.
  EXPECT_EQ(gate_->posts.load(), static_cast<int>(std::size(cases)));

  bool logged = false;
  for (const auto& l : Logs()) {
    // The exception must also be logged, with the same text the reply's message starts with.
    logged = logged || l.starts_with("Service ID:  - failed to execute handler, error=");
  }
  EXPECT_TRUE(logged);
}

// A failing request with a reply-to address must be answered directly and also posted to the
// sidecar's semi-sync reply endpoint.
TEST_P(ExecutorTest, ErrorReplyIsAlsoPostedToReplyTo) {
  MessagePtr reply =
      Send("TRN", "Busy", R"({"name":"q1"})", {{"_REPLY_TO", "reply-queue-1"}, {"traceId", "t-1"}});
  EXPECT_EQ(reply->GetAppPropertySilence(CodeKey()), "AP00000042");
  // Error replies carry the trace properties and the reply-to address.
  EXPECT_EQ(reply->GetAppPropertySilence("traceId"), "t-1");
  EXPECT_EQ(reply->GetAppPropertySilence("_REPLY_TO"), "reply-queue-1");

  // Waits instead of reading at once, because the post need not have arrived by the time the
  // direct reply did.
  ASSERT_TRUE(sidecar_.WaitForFrames(kit::testing::Endpoint::kReplySemiSync, 1, kWait));
  auto frames = sidecar_.Frames(kit::testing::Endpoint::kReplySemiSync);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_TRUE(frames[0].message);
  const Message& semi = *frames[0].message;
  EXPECT_EQ(semi.GetAppPropertySilence("_REPLY_TO"), "reply-queue-1");
  EXPECT_EQ(semi.GetAppPropertySilence(CodeKey()), "AP00000042");
  EXPECT_EQ(semi.GetAppPropertySilence(MsgKey()), "queue q1 is busy");
  EXPECT_EQ(semi.GetAppPropertySilence("RetStatus"), "B");
  // The posted copy carries the error in properties only; its body is empty.
  EXPECT_EQ(semi.Body, "");

  // A successful request sends nothing there, and an empty address still is
  // an address.
  Send("TRN", "Echo", R"({"name":"x"})", {{"_REPLY_TO", "reply-queue-1"}});
  // The empty reply-to still counts as an address, so this no-route failure posts a second frame.
  Send("TRN", "Missing", "", {{"_REPLY_TO", ""}});
  ASSERT_TRUE(sidecar_.WaitForFrames(kit::testing::Endpoint::kReplySemiSync, 2, kWait));
  frames = sidecar_.Frames(kit::testing::Endpoint::kReplySemiSync);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].message->GetAppPropertySilence(CodeKey()), "SY99999972");
}

// ---- Request contexts -------------------------------------------------------------

TEST_P(ExecutorTest, TimeBudgetAndTraceValues) {
  struct Case {
    StringMap props;
    std::int64_t budget;
  };
  // Absent, non-numeric and zero values fall back to 30000, while 1500 and even -5 are taken as
  // given.
  const Case cases[] = {
      {{}, 30000},
      {{{"_TO3", "abc"}}, 30000},
      {{{"_TO3", "0"}}, 30000},
      {{{"_TO3", "1500"}}, 1500},
      {{{"_TO3", "-5"}}, -5},
  };
  for (const Case& c : cases) {
    MessagePtr reply = Send("TRN", "Probe", "", c.props);
    auto j = nlohmann::json::parse(reply->Body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << reply->Body;
    const auto& p = j["response"];
    EXPECT_EQ(p["budget"], c.budget);
    // The legacy form keeps the budget out of the context values.
    EXPECT_EQ(p["ctxBudget"], Database() ? c.budget : -1);
    // With no UserLang property, the handler's language is en-US.
    EXPECT_EQ(p["lang"], "en-US");
  }

  // Trace IDs are made only when there is a service section.
  MessagePtr reply = Send("TRN", "Probe", "");
  auto p = nlohmann::json::parse(reply->Body)["response"];
  if (Database()) {
    // In the database form the IDs are generated: the trace id starts with "0", the span id with
    // "1", and the trace id is longer than six characters.
    EXPECT_THAT(p["traceId"].get<std::string>(), StartsWith("0"));
    EXPECT_THAT(p["spanId"].get<std::string>(), StartsWith("1"));
    EXPECT_GT(p["traceId"].get<std::string>().size(), 6u);
  } else {
    EXPECT_EQ(p["traceId"], "");
    EXPECT_EQ(p["spanId"], "");
  }
  // An empty parent span is the span.
  EXPECT_EQ(p["parentId"], p["spanId"]);

  // Older property names stand in for missing ones.
  reply = Send("TRN", "Probe", "",
               {{"GlobalBizSeqNo", "g1"}, {"SrcBizSeqNo", "s1"}, {"_REPLY_TO", "r1"}});
  p = nlohmann::json::parse(reply->Body)["response"];
  EXPECT_EQ(p["traceId"], "g1");
  EXPECT_EQ(p["spanId"], "s1");
  EXPECT_EQ(p["parentId"], "s1");
  EXPECT_EQ(p["replyTo"], "r1");

  // A property present under its own name wins over the older name, even when
  // it is empty.
  struct Names {
    StringMap props;
    std::string trace, span, parent, reply_to;
  };
  // In the second case an empty parentSpanId still wins over ParentBizSeqNo, so the parent falls
  // back to the span "s". In the last case, with no newer names sent, GlobalBizSeqNo, SrcBizSeqNo
  // and ParentBizSeqNo fill trace, span and parent.
  const Names names[] = {
      {{{"traceId", "t"}, {"GlobalBizSeqNo", "g"}, {"spanId", "s"}, {"SrcBizSeqNo", "s0"}},
       "t",
       "s",
       "s",
       ""},
      {{{"traceId", "t"}, {"spanId", "s"}, {"parentSpanId", ""}, {"ParentBizSeqNo", "pb"}},
       "t",
       "s",
       "s",
       ""},
      {{{"traceId", "t"},
        {"spanId", "s"},
        {"parentSpanId", "p"},
        {"ParentBizSeqNo", "pb"},
        {"_REPLY_TO", "r"}},
       "t",
       "s",
       "p",
       "r"},
      {{{"GlobalBizSeqNo", "g"}, {"SrcBizSeqNo", "s0"}, {"ParentBizSeqNo", "pb"}},
       "g",
       "s0",
       "pb",
       ""},
  };
  for (const Names& c : names) {
    reply = Send("TRN", "Probe", "", c.props);
    p = nlohmann::json::parse(reply->Body)["response"];
    EXPECT_EQ(p["traceId"], c.trace);
    EXPECT_EQ(p["spanId"], c.span);
    EXPECT_EQ(p["parentId"], c.parent);
    EXPECT_EQ(p["replyTo"], c.reply_to);
  }
}

// ---- Concurrency --------------------------------------------------------------------

TEST_P(ExecutorTest, ConcurrentRequestsGetTheirOwnReplies) {
  // 8 threads × 20 requests gives 160 concurrent sends. Every fourth request (i = 3, 7, 11, …)
  // goes to Busy, and the frame form alternates with i.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // A unique name per request, such as n3-7, also serves as the trace id, so each reply can
        // be checked against its own request.
        const std::string name = "n" + std::to_string(t) + "-" + std::to_string(i);
        const bool fail = i % 4 == 3;
        auto m = kit::testing::MakeRequest(
            "TRN", fail ? "Busy" : "Echo",
            R"({"name":")" + name + R"(","count":)" + std::to_string(i) + "}");
        m->SetAppProperty("traceId", name);
        auto r = sidecar_.SendToApp("127.0.0.1:" + std::to_string(port_), *m, i % 2 == 0);
        // A failed send counts as wrong instead of stopping the thread.
        if (!r) {
          ++wrong;
          continue;
        }
        const Message& reply = **r;
        if (fail) {
          // A failure reply must carry this request's name both in the error message and in the
          // trace property.
          if (reply.GetAppPropertySilence(MsgKey()) != "queue " + name + " is busy" ||
              reply.GetAppPropertySilence("traceId") != name) {
            ++wrong;
          }
        } else if (reply.Body.find(R"("greeting":"hello )" + name + R"(","count":)" +
                                   std::to_string(i) + "}") == std::string::npos) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Any crossed, garbled or failed reply makes the count nonzero.
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace kit::handler::exectest
