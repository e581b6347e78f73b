#include "kit/interceptor/interceptor.h"
#include "kit/trusk/callback/executor.h"
#include "kit/client/mesh/mesh_client.h"
#include "testing/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/common/mode.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/log/log.h"
#include "kit/net/http_server.h"
#include "kit/trusk/callback/link.h"
#include "testing/fake_sidecar.h"

namespace kit::client::mesh {

// A body and reply record.
struct Pay {
  int a = 0;
  std::string b;
  bool operator==(const Pay&) const = default;
};
KIT_RECORD(Pay, KIT_F(a), KIT_F(b));

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kit::testing::Endpoint;
using kit::testing::FakeSidecar;
using kit::testing::ReceivedFrame;
using kit::testing::Step;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kWait = 10s;  // deadline of every wait; never reached when things work

// ---- Test peers ------------------------------------------------------------------

// Collects events from several threads.
class Recorder {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool WaitFor(const std::string& e) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(
        lock, kWait, [&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A wrapper that records its steps. Before extends the context value
// "chain" with its name; both steps record the chain they see.
class TestWrapper final : public Wrapper {
 public:
  TestWrapper(std::string name, std::shared_ptr<Recorder> rec)
      : name_(std::move(name)), rec_(std::move(rec)) {}
  std::optional<Error> before_error;
  std::optional<Error> after_error;

  Result<Context> After(const Context& ctx, Request&, const ResponseMeta* meta,
                        RequestOptions*) const override {
    rec_->Add(name_ + ".after[" + Chain(ctx) + "]" + (meta ? "" : "(no meta)"));
    if (after_error) return Fail(*after_error);
    return ctx;
  }
  Result<Context> Before(const Context& ctx, Request&, RequestOptions*) const override {
    rec_->Add(name_ + ".before[" + Chain(ctx) + "]");
    if (before_error) return Fail(*before_error);
    return ctx.WithValue("chain", Chain(ctx) + name_);
  }
  std::string String() const override { return name_; }

 private:
  static std::string Chain(const Context& ctx) {
    const auto* v = ctx.Value<std::string>("chain");
    return v ? *v : "";
  }
  std::string name_;
  std::shared_ptr<Recorder> rec_;
};

class TestInterceptor final : public interceptor::Interceptor {
 public:
  TestInterceptor(std::string name, std::shared_ptr<Recorder> rec)
      : name_(std::move(name)), rec_(std::move(rec)) {}
  std::optional<Error> pre_error;
  std::optional<Error> post_error;

  Result<void> PostHandle(const Context&, const Message&, MessagePtr reply) const override {
    rec_->Add(name_ + ".post");
    if (reply && reply->Body == "rewrite") reply->Body = R"({"a":9})";
    if (post_error) return Fail(*post_error);
    return {};
  }
  Result<void> PreHandle(const Context&, const Message&) const override {
    rec_->Add(name_ + ".pre");
    if (pre_error) return Fail(*pre_error);
    return {};
  }
  std::string String() const override { return name_; }

 private:
  std::string name_;
  std::shared_ptr<Recorder> rec_;
};

// The in-process executor of local calls.
class TestExecutor final : public trusk::callback::Executor {
 public:
  using HandleFn = std::function<Result<MessagePtr>(const Context&, MessagePtr)>;
  HandleFn handle;

  trusk::callback::Options CallbackOptions() override {
    return trusk::callback::NewHandlerOptions();
  }
  Result<void> Destroy() override { return {}; }
  Result<MessagePtr> Handle(const Context& ctx, MessagePtr msg) override {
    return handle(ctx, msg);
  }
  Result<void> Init() override { return {}; }
  std::string ResponseTemplate() override { return ""; }
};

// A plain HTTP peer on loopback that records requests and answers with
// `status`, the header "X-Reply" and a JSON body.
class HttpPeer {
 public:
  HttpPeer() {
    server_.HandlePrefix(
        "", "/", [this](const net::HttpServer::Request& req, net::HttpServer::Response& resp) {
          std::lock_guard lock(mu_);
          seen_.push_back(req);
          resp.status = status_;
          resp.headers.Add("X-Reply", "r1");
          resp.body = R"({"a":5,"b":"h"})";
        });
    EXPECT_TRUE(server_.Start());
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
  }
  void SetStatus(int s) {
    std::lock_guard lock(mu_);
    status_ = s;
  }
  std::vector<net::HttpServer::Request> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::vector<net::HttpServer::Request> seen_;
  net::HttpServer server_;
};

MessagePtr ReplyMsg(std::string body, StringMap props = {}) {
  auto m = NewMessage();
  m->Body = std::move(body);
  for (const auto& [k, v] : props) m->SetAppProperty(k, v);
  return m;
}

std::optional<std::string> Prop(const ReceivedFrame& f, std::string_view key) {
  if (!f.message) return std::nullopt;
  auto [v, ok] = f.message->GetAppProperty(key);
  if (!ok) return std::nullopt;
  return v;
}

StringMap Topic(const ReceivedFrame& f) {
  return f.message && f.message->TopicAttribute ? *f.message->TopicAttribute : StringMap();
}

// A request context carrying a HandlerContexts record with a span and a
// transaction part.
std::pair<Context, contexts::HandlerContextsPtr> HandlingContext(bool with_span = true) {
  using namespace contexts;
  if (!with_span) {
    return BuildContextFromParent(Context(), ORG("o"), WKS("w"), ENV("e"), SU("s"),
                                  InstanceID("i"));
  }
  return BuildContextFromParent(
      Context(), ORG("o"), WKS("w"), ENV("e"), SU("s"), InstanceID("i"),
      Span(
          BuildSpanContexts(TraceID("T1"), SpanID("S1"), ParentSpanID("P1"), ReplyToAddress("R1"))),
      Transaction(BuildTransactionContexts(RootXID("X1"), ParentXID("PX"), BranchXID("BX"),
                                           TransactionAgentAddress("agent"))));
}

// ---- Fixture -------------------------------------------------------------------

class MeshClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trusk::callback::ResetLinkForTest();
    SetLegacyMode(false);
    ASSERT_TRUE(sidecar_.Start());
    trusk::callback::SetTruskServerAddr(sidecar_.base_url());
    log_.emplace();
  }
  void TearDown() override {
    sidecar_.Stop();
    trusk::callback::ResetLinkForTest();
    SetLegacyMode(false);
    log_.reset();
  }

  std::vector<std::string> Logs() const {
    return log_->Messages();
  }
  std::vector<std::string> LogsStartingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : Logs()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  bool Logged(std::string_view part) const {
    for (const auto& l : Logs()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  FakeSidecar sidecar_;
  std::optional<kit::testing::LogCapture> log_;
};

// ---- Synchronous calls through the sidecar ---------------------------------------------

TEST_F(MeshClientTest, SyncCallSendsFrameAndDecodesReply) {
  sidecar_.Push(Endpoint::kRequestReply,
                Step::Reply(ReplyMsg(R"({"a":7,"b":"x"})", {{"k", "v"}, {"_TO2", "5"}})));
  auto client = NewMeshClient();
  Pay body{1, "in"};
  auto req = NewMeshRequest(codec::ValueOf(body), WithTopicTypeBusiness(), WithEventID("2001"),
                            WithSU("su1"), WithVersion("v1"));
  Pay out;
  auto [meta, err] = client->SyncCall(Context(), req, codec::Ref(out));

  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(out, (Pay{7, "x"}));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Body(), R"({"a":7,"b":"x"})");
  EXPECT_EQ(meta->Header(), (StringMap{{"k", "v"}}));  // the link drops _TO1.._TO3

  auto frames = sidecar_.Frames(Endpoint::kRequestReply);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].message->Body, R"({"a":1,"b":"in"})");
  EXPECT_EQ(Topic(frames[0]),
            (StringMap{{"dstSu", "su1"}, {"dstVersion", "v1"}, {"id", "2001"}, {"type", "TRN"}}));
}

TEST_F(MeshClientTest, TimeBudgetTravelsInTO1AndTO3) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> deadline;
    std::int64_t min_ms, max_ms;
  };
  const Case cases[] = {
      {"no deadline: the 30 s default", std::nullopt, 30000, 30000},
      {"deadline 5 s away", 5s, 4000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sidecar_.ClearFrames();
    Context ctx;
    if (c.deadline) ctx = Context().WithTimeout(*c.deadline);
    auto req = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness());
    auto r = NewMeshClient()->SyncCall(ctx, req, codec::Absent());
    ASSERT_FALSE(r.error) << r.error->Text();
    auto frames = sidecar_.Frames(Endpoint::kRequestReply);
    ASSERT_EQ(frames.size(), 1u);
    auto to3 = std::stoll(Prop(frames[0], "_TO3").value_or("-1"));
    EXPECT_GE(to3, c.min_ms);
    EXPECT_LE(to3, c.max_ms);
    EXPECT_EQ(Prop(frames[0], "_TO1"), Prop(frames[0], "_TO3"));  // the sidecar's own time-out
    // The budget is written back into the caller's request.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(req->RequestOptions().Timeout)
                  .count(),
              to3);
  }
}

TEST_F(MeshClientTest, AttemptsRetriesAndBackoff) {
  const Error retry_refused = Errorf("ZZ00000001", "retry refused");
  struct Case {
    const char* name;
    std::int64_t max_retry;
    RetryFunc retry;            // null: the default (Never)
    std::vector<Step> answers;  // the sidecar's answers, in order
    BackoffFunc backoff;        // null: the default (FixedTimeBackoff)
    std::size_t frames;
    std::vector<Duration> sleeps;
    std::string code;  // empty: success
    std::string text_part;
  };
  auto always = [](const Context&, const Request&, int, const Error&) -> Result<bool> {
    return true;
  };
  auto fail = [](int n) {
    return Step::ErrorFrame("AB0000000" + std::to_string(n), "fail-" + std::to_string(n));
  };
  const Case cases[] = {
      {"defaults: one attempt", 0, nullptr, {fail(1)}, nullptr, 1, {}, "AB00000001", "fail-1"},
      {"two retries, all fail",
       2,
       always,
       {fail(1), fail(2), fail(3)},
       nullptr,
       3,
       {7ms, 7ms},
       "AB00000003",
       "fail-3"},
      {"second attempt succeeds", 2, always, {fail(1), Step::Default()}, nullptr, 2, {7ms}, "", ""},
      {"retry says yes but no retries left",
       0,
       always,
       {fail(1)},
       nullptr,
       1,
       {},
       "AB00000001",
       "fail-1"},
      {"retry says no", 3, Never, {fail(1)}, nullptr, 1, {}, "AB00000001", "fail-1"},
      {"retry fails",
       3,
       [&](const Context&, const Request&, int, const Error&) -> Result<bool> {
         return Fail(retry_refused);
       },
       {fail(1)},
       nullptr,
       1,
       {},
       "ZZ00000001",
       "retry refused"},
      {"backoff fails",
       0,
       nullptr,
       {},
       [](const Context&, const Request*, int) -> Result<Duration> {
         return Fail(Error("no pause"));
       },
       0,
       {},
       "SY99999999",
       "backoff error:no pause"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sidecar_.ClearFrames();
    sidecar_.ClearScript();
    for (const auto& s : c.answers) sidecar_.Push(Endpoint::kRequestReply, s);
    auto sleeps = std::make_shared<std::vector<Duration>>();
    auto sleep_mu = std::make_shared<std::mutex>();
    auto client =
        NewMeshClient({WithOptionFromCallOption(WithSleeper([sleeps, sleep_mu](Duration d) {
          std::lock_guard lock(*sleep_mu);
          sleeps->push_back(d);
        }))});
    auto req = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness(),
                              WithMaxRetryTimes(c.max_retry), WithRetryWaitingMilliseconds(7ms));
    if (c.retry) req->RequestOptions().Retry = c.retry;
    if (c.backoff) req->RequestOptions().Backoff = c.backoff;
    auto [meta, err] = client->SyncCall(Context(), req, codec::Absent());

    EXPECT_EQ(sidecar_.FrameCount(Endpoint::kRequestReply), c.frames);
    {
      std::lock_guard lock(*sleep_mu);
      EXPECT_EQ(*sleeps, c.sleeps);
    }
    ASSERT_TRUE(meta);
    if (c.code.empty()) {
      EXPECT_FALSE(err);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code(), c.code);
    EXPECT_THAT(err->Text(), HasSubstr(c.text_part));
    EXPECT_FALSE(meta->Body());
    EXPECT_EQ(meta->Header().at("errorCode"), c.code);
    EXPECT_EQ(meta->Header().at("errorMsg"), err->Text());
  }
}

TEST_F(MeshClientTest, EveryFailedAttemptIsLoggedWithItsSequenceNumber) {
  for (int i = 1; i <= 3; ++i) {
    sidecar_.Push(Endpoint::kRequestReply,
                  Step::ErrorFrame("AB00000001", "fail-" + std::to_string(i)));
  }
  auto client = NewMeshClient({WithOptionFromCallOption(WithSleeper([](Duration) {}))});
  auto req = NewMeshRequest(codec::Absent(), WithTopicType("MTR"), WithEventID("e1"),
                            WithMaxRetryTimes(2));
  req->RequestOptions().Retry = [](const Context&, const Request&, int,
                                   const Error&) -> Result<bool> { return true; };
  auto r = client->SyncCall(Context(), req, codec::Absent());
  ASSERT_TRUE(r.error);

  auto failed = LogsStartingWith("Failed to SyncCall ");
  ASSERT_EQ(failed.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(failed[i], StartsWith("Failed to SyncCall [SEQ=" + std::to_string(i + 1) +
                                      "]request attributes:[id:e1 type:MTR], error:[fail-" +
                                      std::to_string(i + 1) + "], call stack:["));
  }
  EXPECT_EQ(LogsStartingWith("SyncCall request attributes:[id:e1 type:MTR], error:[fail-").size(),
            3u);
}

TEST_F(MeshClientTest, AttemptsNeverOverlap) {
  std::atomic<int> active{0}, most{0}, calls{0};
  auto exec = std::make_shared<TestExecutor>();
  exec->handle = [&](const Context&, MessagePtr) -> Result<MessagePtr> {
    int now = ++active;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    ++calls;
    std::this_thread::yield();
    --active;
    return Fail(Errorf("AB00000001", "busy"));
  };
  auto client = NewMeshClient({WithOptionFromCallOption(WithCallbackExecutor(exec))});
  auto req = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness(), WithMaxRetryTimes(5));
  req->RequestOptions().IsLocalCall = true;
  req->RequestOptions().Retry = [](const Context&, const Request&, int,
                                   const Error&) -> Result<bool> { return true; };
  auto r = client->SyncCall(Context(), req, codec::Absent());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(calls.load(), 6);
  EXPECT_EQ(most.load(), 1);
}

// An attempt still running when the wait ends: the call fails at once and
// the late reply never reaches the target.
TEST_F(MeshClientTest, WaitEndsBeforeTheAttempt) {
  struct Case {
    const char* name;
    std::function<Context(std::function<void()>& cancel)> ctx;
    Duration max_wait;
    std::string text;
  };
  const Case cases[] = {
      {"context deadline", [](std::function<void()>&) { return Context().WithTimeout(100ms); }, 30s,
       "call timeout: context deadline exceeded"},
      {"MaxWaitingTime without deadline", [](std::function<void()>&) { return Context(); }, 100ms,
       "call timeout: context deadline exceeded"},
      {"context cancelled",
       [](std::function<void()>& cancel) {
         auto [ctx, c] = Context().WithCancel();
         cancel = c;
         return ctx;
       },
       30s, "call timeout: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<Recorder>();
    auto release = std::make_shared<Recorder>();
    auto exec = std::make_shared<TestExecutor>();
    exec->handle = [rec, release](const Context&, MessagePtr) -> Result<MessagePtr> {
      rec->Add("entered");
      release->WaitFor("go");
      return ReplyMsg(R"({"a":42,"b":"late"})");
    };
    auto ic = std::make_shared<TestInterceptor>("I", rec);
    std::atomic<int> retries{0};
    auto client = NewMeshClient(
        {DefaultCallInterceptors({ic}), WithOptionFromCallOption(WithCallbackExecutor(exec))});
    auto req = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness(),
                              WithMaxWaitingTime(c.max_wait), WithMaxRetryTimes(3));
    req->RequestOptions().IsLocalCall = true;
    req->RequestOptions().Retry = [&](const Context&, const Request&, int,
                                      const Error&) -> Result<bool> {
      ++retries;
      return true;
    };
    std::function<void()> cancel;
    Context ctx = c.ctx(cancel);
    std::thread canceller;
    if (cancel) {
      canceller = std::thread([&] {
        rec->WaitFor("entered");
        cancel();
      });
    }
    Pay out{1, "mine"};
    auto [meta, err] = client->SyncCall(ctx, req, codec::Ref(out));
    if (canceller.joinable()) canceller.join();

    ASSERT_TRUE(err);
    EXPECT_EQ(err->code(), "SY99999998");
    EXPECT_EQ(err->Text(), c.text);
    EXPECT_EQ(meta->Header().at("errorCode"), "SY99999998");
    EXPECT_EQ(retries.load(), 0);
    EXPECT_TRUE(LogsStartingWith("Failed to SyncCall").empty());

    // Let the abandoned attempt finish: its reply goes nowhere.
    release->Add("go");
    ASSERT_TRUE(rec->WaitFor("I.post"));
    EXPECT_EQ(out, (Pay{1, "mine"}));
  }
}

TEST_F(MeshClientTest, EncodeAndDecodeFailures) {
  // The text codec takes texts only: a record body cannot be encoded.
  Pay body{1, "x"};
  auto req = NewMeshRequest(codec::ValueOf(body), WithTopicTypeBusiness(),
                            WithCodec(codec::BuildTextCodec()));
  auto r = NewMeshClient()->SyncCall(Context(), req, codec::Absent());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), "SY99999984");
  EXPECT_EQ(sidecar_.FrameCount(), 0u);

  auto areq = NewMeshRequest(codec::ValueOf(body), WithTopicTypeBusiness(),
                             WithCodec(codec::BuildTextCodec()));
  auto ar = NewMeshClient()->AsyncCall(Context(), areq);
  ASSERT_FALSE(ar);
  EXPECT_EQ(ar.error().code(), "SY99999984");
  EXPECT_EQ(sidecar_.FrameCount(), 0u);

  // A reply that is not JSON cannot be decoded into a record.
  sidecar_.Push(Endpoint::kRequestReply, Step::Reply(ReplyMsg("not json")));
  Pay out;
  auto req2 = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness());
  auto r2 = NewMeshClient()->SyncCall(Context(), req2, codec::Ref(out));
  ASSERT_TRUE(r2.error);
  EXPECT_EQ(r2.error->code(), "SY99999985");
  EXPECT_EQ(out, Pay{});
}

// ---- Publishing -------------------------------------------------------------------------

TEST_F(MeshClientTest, TopicAttributesByTopicType) {
  const RequestOption full = [](RequestOptions& o) {
    o.Org = "o", o.Wks = "w", o.Env = "e", o.Su = "s", o.Version = "v", o.NodeID = "n";
    o.InstanceID = "i", o.EventID = "ev";
  };
  const StringMap plain{{"dstOrg", "o"}, {"dstWks", "w"}, {"dstEnv", "e"}, {"id", "ev"}};
  const StringMap service{{"dstOrg", "o"}, {"dstWks", "w"},     {"dstEnv", "e"},
                          {"dstSu", "s"},  {"dstVersion", "v"}, {"id", "ev"}};
  const StringMap instance{{"dstOrg", "o"}, {"dstWks", "w"},    {"dstEnv", "e"},   {"dstSu", "s"},
                           {"dstDcn", "s"}, {"dstNodeId", "n"}, {"dstInsId", "i"}, {"id", "ev"}};
  struct Case {
    std::string type;
    RequestOption opts;
    std::optional<StringMap> want;  // nullopt: refused
  };
  auto with_type = [](StringMap m, const std::string& t) {
    m["type"] = t;
    return m;
  };
  const RequestOption org_and_su = [](RequestOptions& o) { o.Org = "o", o.Su = "s"; };
  std::vector<Case> cases;
  for (std::string t : {"ALT", "ERR", "HBT", "LOG", "MTR"})
    cases.push_back({t, full, with_type(plain, t)});
  for (std::string t : {"OPS", "TRN"}) cases.push_back({t, full, with_type(service, t)});
  for (std::string t : {"DTS", "DXC"}) cases.push_back({t, full, with_type(instance, t)});
  cases.push_back({"MTR", org_and_su, StringMap{{"dstOrg", "o"}, {"type", "MTR"}}});
  cases.push_back({"DTS", org_and_su,
                   StringMap{{"dstOrg", "o"}, {"dstSu", "s"}, {"dstDcn", "s"}, {"type", "DTS"}}});
  cases.push_back({"", full, std::nullopt});
  cases.push_back({"trn", full, std::nullopt});

  for (const auto& c : cases) {
    SCOPED_TRACE("topic type [" + c.type + "]");
    sidecar_.ClearFrames();
    auto req = NewMeshRequest(codec::Absent(), WithTopicType(c.type), c.opts);
    auto r = NewMeshClient()->AsyncCall(Context(), req);
    if (!c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), "SY99999999");
      EXPECT_EQ(r.error().Text(), "unsupported topic type[" + c.type + "]");
      EXPECT_EQ(sidecar_.FrameCount(), 0u);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    auto frames = sidecar_.Frames(Endpoint::kPublish);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Topic(frames[0]), *c.want);
  }
}

TEST_F(MeshClientTest, PublishCarriesReservedPropertiesAndRequestContexts) {
  auto [ctx, hc] = HandlingContext();
  struct Case {
    const char* name;
    bool delete_txn;
  };
  for (const Case& c :
       {Case{"with transaction part", false}, Case{"transaction part left out", true}}) {
    SCOPED_TRACE(c.name);
    sidecar_.ClearFrames();
    std::string body = "hello";
    auto req = NewMeshRequest(codec::ValueOf(body), WithTopicType("OPS"), WithTimeout(1500ms),
                              WithHeader({{"h", "1"}, {"b", "9"}, {"isLocalCall", "1"}}),
                              WithDeleteTransactionPropagationInformation(c.delete_txn));
    auto& o = req->RequestOptions();
    o.SessionName = "sess";
    o.IsPersistentDeliveryMode = o.IsDMQEligible = o.IsSemiSyncCall = true;
    o.PassThroughHeaderKeyList = {"a", "b", "c"};
    o.OriginalHeader = {{"a", "1"}, {"b", "2"}};
    auto r = NewMeshClient()->AsyncCall(ctx, req);
    ASSERT_TRUE(r) << r.error().Text();

    auto frames = sidecar_.Frames(Endpoint::kPublish);
    ASSERT_EQ(frames.size(), 1u);
    const auto& f = frames[0];
    EXPECT_EQ(f.message->Body, "\"hello\"");
    EXPECT_EQ(f.proto->SessionName, "sess");
    StringMap want{{"h", "1"},
                   {"_TO3", "1500"},
                   {"_DELIVERY_MODE", "1"},
                   {"_IS_SEMI_SYNC_CALL", "1"},
                   {"_DMQ_ELIGIBLE", "1"},
                   {"_pthklist", "a,b,c"},
                   {"a", "1"},
                   {"b", "9"},
                   {"traceId", "T1"},
                   {"spanId", "S1"},
                   {"parentSpanId", "P1"},
                   {"GlobalBizSeqNo", "T1"},
                   {"SrcBizSeqNo", "S1"},
                   {"ParentBizSeqNo", "P1"},
                   {"_REPLY_TO", "R1"}};
    if (!c.delete_txn) {
      want.insert({{"TxnRootXId", "X1"},
                   {"TxnParentXId", "BX"},
                   {"TxnAddress", "agent"},
                   {"ROOT_XID", "X1"},
                   {"PARENT_XID", "BX"},
                   {"DTS_AGENT_ADDRESS", ""}});
    }
    EXPECT_EQ(*f.message->CloneAppProps(), want);
  }
  EXPECT_EQ(hc->SpanContexts->SpanID, "S1");
}

TEST_F(MeshClientTest, SyncCallKeepsReplyToOnlyWhenSemiSync) {
  auto [ctx, hc] = HandlingContext();
  for (bool semi : {false, true}) {
    SCOPED_TRACE(semi ? "semi-synchronous" : "synchronous");
    sidecar_.ClearFrames();
    auto req =
        NewMeshRequest(codec::Absent(), WithTopicTypeBusiness(),
                       WithHeader({{"_REPLY_TO", "from-header"}, {"_IS_SEMI_SYNC_CALL", "1"}}));
    req->RequestOptions().IsSemiSyncCall = semi;
    auto r = NewMeshClient()->SyncCall(ctx, req, codec::Absent());
    ASSERT_FALSE(r.error) << r.error->Text();
    auto frames = sidecar_.Frames(Endpoint::kRequestReply);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Prop(frames[0], "_REPLY_TO"), semi ? std::optional<std::string>("R1") : std::nullopt);
    EXPECT_EQ(Prop(frames[0], "_IS_SEMI_SYNC_CALL"),
              semi ? std::optional<std::string>("1") : std::nullopt);
  }
}

TEST_F(MeshClientTest, PublishFailureIsReturnedAndLogged) {
  sidecar_.Push(Endpoint::kPublish, Step::ErrorFrame("AB00000007", "no route"));
  sidecar_.Push(Endpoint::kPublish, Step::EmptyBody());
  auto client = NewMeshClient();
  auto req = NewMeshRequest(codec::Absent(), WithTopicType("LOG"), WithEventID("e9"));
  auto r = client->AsyncCall(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "AB00000007");
  EXPECT_TRUE(Logged("AsyncCall request attributes:[id:e9 type:LOG], error:[no route]"));
  EXPECT_TRUE(Logged(
      "Failed to AsyncCall request attributes:[id:e9 type:LOG], error:[no route], call stack:["));

  auto r2 = client->AsyncCall(Context(), req);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().code(), "SY99999999");  // an empty reply body is no success
}

// ---- Semi-synchronous replies -------------------------------------------------------------

TEST_F(MeshClientTest, ReplySemiSyncCall) {
  auto [ctx, hc] = HandlingContext();
  Pay body{3, "r"};
  auto resp = NewMeshResponse(codec::ValueOf(body), WithReplyToAddress("addr-1"),
                              WithResponseHeader({{"h", "v"}, {"_IS_SEMI_SYNC_CALL", "1"}}));
  resp->ResponseOptions().SessionName = "sess";
  auto client = NewMeshClient();
  ASSERT_TRUE(client->ReplySemiSyncCall(ctx, resp));

  auto frames = sidecar_.Frames(Endpoint::kReplySemiSync);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].message->Body, R"({"a":3,"b":"r"})");
  EXPECT_EQ(frames[0].proto->SessionName, "sess");
  EXPECT_EQ(*frames[0].message->CloneAppProps(), (StringMap{{"h", "v"},
                                                            {"_REPLY_TO", "addr-1"},
                                                            {"traceId", "T1"},
                                                            {"spanId", "S1"},
                                                            {"parentSpanId", "P1"},
                                                            {"GlobalBizSeqNo", "T1"},
                                                            {"SrcBizSeqNo", "S1"},
                                                            {"ParentBizSeqNo", "P1"}}));

  // "_REPLY_TO" is written also when empty; a failure keeps its code.
  sidecar_.Push(Endpoint::kReplySemiSync, Step::ErrorFrame("AB00000003", "gone"));
  auto empty = NewMeshResponse(codec::Absent());
  auto r = client->ReplySemiSyncCall(Context(), empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "AB00000003");
  frames = sidecar_.Frames(Endpoint::kReplySemiSync);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(Prop(frames[1], "_REPLY_TO"), "");
  EXPECT_TRUE(Logged("Reply semi sync call[reply to address:], error:[gone], call stack:["));

  // A body that the response codec cannot encode.
  auto bad = NewMeshResponse(codec::ValueOf(body), WithResponseCodec(codec::BuildTextCodec()));
  auto r2 = client->ReplySemiSyncCall(Context(), bad);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().code(), "SY99999986");
}

// ---- In-process dispatch ----------------------------------------------------------------

TEST_F(MeshClientTest, LocalCallGoesToTheExecutor) {
  auto exec = std::make_shared<TestExecutor>();
  std::optional<std::string> local_mark;
  bool had_deadline = true;
  exec->handle = [&](const Context& ctx, MessagePtr msg) -> Result<MessagePtr> {
    local_mark = msg->GetAppProperty("isLocalCall").second
                     ? std::optional(msg->GetAppPropertySilence("isLocalCall"))
                     : std::nullopt;
    had_deadline = ctx.Deadline().has_value();
    return ReplyMsg(R"({"a":11,"b":"local"})", {{"rk", "rv"}});
  };
  auto client = NewMeshClient({WithOptionFromCallOption(WithCallbackExecutor(exec))});
  auto req = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness());
  req->RequestOptions().IsLocalCall = true;
  Pay out;
  auto [meta, err] = client->SyncCall(Context().WithTimeout(5s), req, codec::Ref(out));
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(out, (Pay{11, "local"}));
  EXPECT_EQ(meta->Header(), (StringMap{{"rk", "rv"}}));
  EXPECT_EQ(local_mark, "1");
  EXPECT_FALSE(had_deadline);
  EXPECT_EQ(sidecar_.FrameCount(), 0u);

  // No executor to call: the attempt fails like any other dispatch.
  auto bare = NewMeshClient();
  auto r = bare->SyncCall(Context(), req, codec::Absent());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), "SY99999999");
  EXPECT_EQ(sidecar_.FrameCount(), 0u);
}

// ---- Plain HTTP -----------------------------------------------------------------------------

TEST_F(MeshClientTest, PlainHttpCall) {
  HttpPeer peer;
  struct Case {
    int status;
    std::string code;  // empty: success
  };
  for (const Case& c : {Case{200, ""}, Case{404, "404"}, Case{500, "500"}}) {
    SCOPED_TRACE(c.status);
    peer.SetStatus(c.status);
    std::string body = "payload";
    auto req = NewMeshRequest(codec::ValueOf(body), WithTopicTypeBusiness(),
                              WithHTTPRequestInfo(peer.Url("/v1/thing"), "PUT", "text/plain"),
                              WithHeader({{"X-Mixed-Case", "m"}, {"lower-name", "l"}}));
    Pay out;
    auto [meta, err] = NewMeshClient()->SyncCall(Context(), req, codec::Ref(out));
    if (c.code.empty()) {
      ASSERT_FALSE(err) << err->Text();
      EXPECT_EQ(out, (Pay{5, "h"}));
      EXPECT_EQ(meta->Header().at("X-Reply"), "r1");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->code(), c.code);
      EXPECT_EQ(err->Text(), "request StatusCode != 200, url=" + peer.Url("/v1/thing") +
                                 ", statusCode=" + std::to_string(c.status));
    }
  }
  auto seen = peer.Seen();
  ASSERT_EQ(seen.size(), 3u);
  const auto& got = seen[0];
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.path, "/v1/thing");
  EXPECT_EQ(got.body, "\"payload\"");
  EXPECT_EQ(got.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(got.headers.Get("X-Mixed-Case"), "m");  // names exactly as written
  EXPECT_EQ(got.headers.Get("lower-name"), "l");
  EXPECT_EQ(got.headers.Get("_TO3"), "30000");
  EXPECT_EQ(got.headers.FindFold("type"), nullptr);  // no topic attributes
  EXPECT_EQ(sidecar_.FrameCount(), 0u);

  // The asynchronous form sends the same way and reads only the status.
  auto areq = NewMeshRequest(codec::Absent(), WithHTTPRequestInfo(peer.Url("/pub"), "", ""));
  peer.SetStatus(200);
  ASSERT_TRUE(NewMeshClient()->AsyncCall(Context(), areq));
  seen = peer.Seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].headers.Get("Content-Type"), "application/json");
  peer.SetStatus(503);
  auto ar = NewMeshClient()->AsyncCall(Context(), areq);
  ASSERT_FALSE(ar);
  EXPECT_EQ(ar.error().code(), "503");
}

TEST_F(MeshClientTest, PlainHttpRefusesHeaderInjection) {
  HttpPeer peer;
  const StringMap bad[] = {
      {{"bad name", "v"}},
      {{"X-A\r\nX-Evil", "v"}},
      {{"X-A", "v\r\nX-Evil: 1"}},
      {{"X-A", "v\nX-Evil: 1"}},
      {{"", "v"}},
  };
  for (const auto& h : bad) {
    SCOPED_TRACE(Sprintf("%q", h.begin()->first + "=" + h.begin()->second));
    auto req =
        NewMeshRequest(codec::Absent(), WithHTTPRequestInfo(peer.Url("/x"), "", ""), WithHeader(h));
    auto r = NewMeshClient()->SyncCall(Context(), req, codec::Absent());
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), "SY99999999");
    auto ar = NewMeshClient()->AsyncCall(Context(), req);
    ASSERT_FALSE(ar);
    EXPECT_EQ(ar.error().code(), "SY99999999");
  }
  EXPECT_TRUE(peer.Seen().empty());
}

TEST_F(MeshClientTest, PlainHttpConnectionRefused) {
  std::string url;
  {
    HttpPeer gone;
    url = gone.Url("/x");
  }
  auto req = NewMeshRequest(codec::Absent(), WithHTTPRequestInfo(url, "", ""));
  auto r = NewMeshClient()->SyncCall(Context(), req, codec::Absent());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), "SY99999995");
}

// ---- Wrappers and interceptors ------------------------------------------------------------

TEST_F(MeshClientTest, WrappersRunAroundTheCall) {
  auto rec = std::make_shared<Recorder>();
  auto a = std::make_shared<TestWrapper>("A", rec);
  auto b = std::make_shared<TestWrapper>("B", rec);
  auto client = NewMeshClient({DefaultWrapperCall({a}), DefaultWrapperCall({b})});

  auto req = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness());
  ASSERT_FALSE(client->SyncCall(Context(), req, codec::Absent()).error);
  EXPECT_THAT(rec->Get(), ElementsAre("A.before[]", "B.before[A]", "A.after[AB]", "B.after[AB]"));

  // Publishing: the same chain, no metadata for After.
  auto rec2 = std::make_shared<Recorder>();
  auto c = std::make_shared<TestWrapper>("C", rec2);
  ASSERT_TRUE(NewMeshClient({DefaultWrapperCall({c})})->AsyncCall(Context(), req));
  EXPECT_THAT(rec2->Get(), ElementsAre("C.before[]", "C.after[C](no meta)"));
}

TEST_F(MeshClientTest, FailedBeforeSendsNothingAndStillRunsEveryAfter) {
  auto rec = std::make_shared<Recorder>();
  auto a = std::make_shared<TestWrapper>("A", rec);
  auto b = std::make_shared<TestWrapper>("B", rec);
  auto c = std::make_shared<TestWrapper>("C", rec);
  b->before_error = Error("refused by B");
  a->after_error = Errorf("AB00000009", "after failed");
  auto client = NewMeshClient({DefaultWrapperCall({a, b, c})});
  auto req = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness());
  auto [meta, err] = client->SyncCall(Context(), req, codec::Absent());

  ASSERT_TRUE(err);
  EXPECT_FALSE(err->coded());  // passed through unchanged
  EXPECT_EQ(err->Text(), "refused by B");
  EXPECT_EQ(meta->Header().at("errorCode"), "SY99999999");
  EXPECT_EQ(meta->Header().at("errorMsg"), "refused by B");
  EXPECT_EQ(sidecar_.FrameCount(), 0u);
  EXPECT_THAT(rec->Get(),
              ElementsAre("A.before[]", "B.before[A]", "A.after[A]", "B.after[A]", "C.after[A]"));
  EXPECT_TRUE(Logged("SyncCall,Failed do wrapper A , error:after failed"));

  auto rec2 = std::make_shared<Recorder>();
  auto d = std::make_shared<TestWrapper>("D", rec2);
  d->before_error = Error("refused by D");
  auto r = NewMeshClient({DefaultWrapperCall({d})})->AsyncCall(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "refused by D");
  EXPECT_THAT(rec2->Get(), ElementsAre("D.before[]", "D.after[](no meta)"));
  EXPECT_EQ(sidecar_.FrameCount(), 0u);
}

TEST_F(MeshClientTest, InterceptorsRunAroundEachAttempt) {
  auto rec = std::make_shared<Recorder>();
  auto i1 = std::make_shared<TestInterceptor>("I1", rec);
  auto i2 = std::make_shared<TestInterceptor>("I2", rec);
  auto client = NewMeshClient({DefaultCallInterceptors({i1, i2})});

  // PostHandle (last to first) may rewrite the reply before it is decoded.
  sidecar_.Push(Endpoint::kRequestReply, Step::Reply(ReplyMsg("rewrite")));
  auto req = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness(), WithMaxRetryTimes(1));
  req->RequestOptions().Retry = [](const Context&, const Request&, int,
                                   const Error&) -> Result<bool> { return true; };
  Pay out;
  auto [meta, err] = client->SyncCall(Context(), req, codec::Ref(out));
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(out.a, 9);
  EXPECT_THAT(rec->Get(), ElementsAre("I1.pre", "I2.pre", "I2.post", "I1.post"));

  // A dispatch error skips PostHandle.
  sidecar_.Push(Endpoint::kRequestReply, Step::ErrorFrame("AB00000001", "down"));
  auto rec1 = std::make_shared<Recorder>();
  auto d = std::make_shared<TestInterceptor>("D", rec1);
  auto req1 = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness());
  auto r1 =
      NewMeshClient({DefaultCallInterceptors({d})})->SyncCall(Context(), req1, codec::Absent());
  ASSERT_TRUE(r1.error);
  EXPECT_EQ(r1.error->code(), "AB00000001");
  EXPECT_THAT(rec1->Get(), ElementsAre("D.pre"));

  // A PreHandle error sends nothing.
  auto rec2 = std::make_shared<Recorder>();
  auto p = std::make_shared<TestInterceptor>("P", rec2);
  p->pre_error = Errorf("AB00000002", "not now");
  sidecar_.ClearFrames();
  auto r = NewMeshClient({DefaultCallInterceptors({p})})->SyncCall(Context(), req, codec::Absent());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), "AB00000002");
  EXPECT_THAT(rec2->Get(), ElementsAre("P.pre", "P.pre"));  // retried once, never sent
  EXPECT_EQ(sidecar_.FrameCount(), 0u);

  auto rec3 = std::make_shared<Recorder>();
  auto q = std::make_shared<TestInterceptor>("Q", rec3);
  q->post_error = Errorf("AB00000004", "bad reply");
  auto req2 = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness());
  auto r3 =
      NewMeshClient({DefaultCallInterceptors({q})})->SyncCall(Context(), req2, codec::Absent());
  ASSERT_TRUE(r3.error);
  EXPECT_EQ(r3.error->code(), "AB00000004");
  EXPECT_THAT(rec3->Get(), ElementsAre("Q.pre", "Q.post"));
}

TEST_F(MeshClientTest, SkipMapsOfTheServiceSection) {
  auto rec = std::make_shared<Recorder>();
  auto a = std::make_shared<TestWrapper>("Keep", rec);
  auto b = std::make_shared<TestWrapper>("Skip-Me", rec);
  auto i1 = std::make_shared<TestInterceptor>("I1", rec);
  auto i2 = std::make_shared<TestInterceptor>("Gone", rec);
  auto client = NewMeshClient({DefaultWrapperCall({a, b}), DefaultCallInterceptors({i1, i2})});
  auto svc = std::make_shared<handler::config::Service>();
  svc->SkipRemoteCallWrappersMap =
      handler::config::TextKeyMap<bool>{{"skip-me", true}, {"keep", false}};
  svc->SkipRemoteCallInterceptorsMap = handler::config::TextKeyMap<bool>{{"gone", true}};

  auto req = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness());
  req->RequestOptions().ServiceConfig = svc;
  ASSERT_FALSE(client->SyncCall(Context(), req, codec::Absent()).error);
  EXPECT_THAT(rec->Get(), ElementsAre("Keep.before[]", "I1.pre", "I1.post", "Keep.after[Keep]"));
  EXPECT_TRUE(Logged("SyncCall,Skipping the `Before` of remote call wrapper:Skip-Me"));
  EXPECT_TRUE(Logged("SyncCall,Skipping the `After` of remote call wrapper:Skip-Me"));
  EXPECT_TRUE(Logged("SyncCall,Skipping the `PreHandle` of remote call interceptor:Gone"));
  EXPECT_TRUE(Logged("Skipping the `PostHandle` of remote call interceptor:Gone"));

  // Without a service section nothing is skipped.
  auto rec2 = std::make_shared<Recorder>();
  auto w = std::make_shared<TestWrapper>("Skip-Me", rec2);
  auto req2 = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness());
  ASSERT_TRUE(NewMeshClient({DefaultWrapperCall({w})})->AsyncCall(Context(), req2));
  EXPECT_EQ(rec2->Get().size(), 2u);
}

// ---- The trace wrapper ----------------------------------------------------------------------

TEST_F(MeshClientTest, TraceWrapperGivesEachCallItsOwnSpan) {
  auto client = NewMeshClient({DefaultWrapperCall(DefaultCallWrappers())});
  auto publish = [&](const Context& ctx) -> ReceivedFrame {
    sidecar_.ClearFrames();
    auto req = NewMeshRequest(codec::Absent(), WithTopicType("LOG"));
    EXPECT_TRUE(client->AsyncCall(ctx, req));
    auto frames = sidecar_.Frames(Endpoint::kPublish);
    return frames.empty() ? ReceivedFrame() : frames[0];
  };

  // Outside request handling: no span properties.
  auto plain = publish(Context());
  EXPECT_EQ(Prop(plain, "spanId"), std::nullopt);
  EXPECT_EQ(Prop(plain, "parentSpanId"), std::nullopt);
  Context bare;
  auto unchanged = TraceWrapper()->Before(bare, *NewMeshRequest(codec::Absent()), nullptr);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(contexts::HandlerContextsFromContext(*unchanged), nullptr);

  // A request with span S1: a new span below it; the request keeps S1.
  auto [ctx, hc] = HandlingContext();
  auto first = publish(ctx);
  auto second = publish(ctx);
  auto span1 = Prop(first, "spanId").value_or("");
  auto span2 = Prop(second, "spanId").value_or("");
  EXPECT_THAT(span1, StartsWith("1owesi"));
  EXPECT_EQ(span1.size(),
            std::string("1owesi").size() + std::to_string(std::time(nullptr)).size() + 6);
  EXPECT_NE(span1, span2);
  EXPECT_EQ(Prop(first, "parentSpanId"), "S1");
  EXPECT_EQ(Prop(second, "parentSpanId"), "S1");
  EXPECT_EQ(Prop(first, "SrcBizSeqNo"), span1);
  EXPECT_EQ(Prop(first, "ParentBizSeqNo"), "S1");
  EXPECT_EQ(Prop(first, "traceId"), "T1");
  EXPECT_EQ(hc->SpanContexts->SpanID, "S1");
  EXPECT_EQ(hc->SpanContexts->ParentSpanID, "P1");

  // Without a span part (or with an empty span ID): the call is its own parent.
  auto [nospan_ctx, nospan] = HandlingContext(false);
  auto own = publish(nospan_ctx);
  EXPECT_THAT(Prop(own, "spanId").value_or(""), StartsWith("1owesi"));
  EXPECT_EQ(Prop(own, "parentSpanId"), Prop(own, "spanId"));
  EXPECT_EQ(Prop(own, "traceId"), "");
  EXPECT_FALSE(nospan->SpanContexts.has_value());

  auto [empty_ctx, empty_span] = contexts::BuildContextFromParent(
      Context(), contexts::Span(contexts::BuildSpanContexts(contexts::TraceID("T9"))));
  auto empty = publish(empty_ctx);
  EXPECT_EQ(Prop(empty, "parentSpanId"), Prop(empty, "spanId"));
  EXPECT_EQ(Prop(empty, "traceId"), "T9");
}

// ---- Options and text forms -----------------------------------------------------------------

TEST_F(MeshClientTest, RequestDefaultsAndOptions) {
  auto req = NewMeshRequest(codec::Absent());
  const auto& o = req->RequestOptions();
  EXPECT_EQ(o.Codec, codec::DefaultRequestCodec());
  EXPECT_EQ(o.Timeout, 30s);
  EXPECT_EQ(o.MaxWaitingTime, 30s);
  EXPECT_EQ(o.MaxRetryTimes, 0);
  Request* none = nullptr;
  EXPECT_EQ(*o.Backoff(Context(), none, 1), Duration(0));
  EXPECT_FALSE(*o.Retry(Context(), *req, 0, Error("x")));
  EXPECT_EQ(o.FallbackFunc(Error("kept"))->Text(), "kept");

  req->WithOptions(WithRetryWaitingMilliseconds(40ms), WithHTTPRequestInfo("http://h/x", "", ""),
                   WithHeader({{"a", "1"}}), WithHeader({{"b", "2"}}), WithElementType("ACC"),
                   WithElementID("7"));
  EXPECT_EQ(*o.Backoff(Context(), req.get(), 0), Duration(0));
  EXPECT_EQ(*o.Backoff(Context(), req.get(), 2), 40ms);
  EXPECT_TRUE(o.HTTPCall);
  EXPECT_EQ(o.HTTPMethod, "POST");
  EXPECT_EQ(o.ContentType, "application/json");
  EXPECT_EQ(
      o.Header,
      (StringMap{{"a", "1"}, {"b", "2"}, {"_YQK_ELEMENT_TYPE", "ACC"}, {"_YQK_ELEMENT_ID", "7"}}));

  auto resp = NewMeshResponse(codec::Absent(), WithResponseHeader({{"x", "1"}}),
                              WithResponseHeader({{"y", "2"}}));
  EXPECT_EQ(resp->ResponseOptions().Codec, codec::DefaultResponseCodec());
  EXPECT_EQ(resp->ResponseOptions().Header, (StringMap{{"x", "1"}, {"y", "2"}}));
}

TEST_F(MeshClientTest, TextForms) {
  EXPECT_EQ(ResponseMeta(std::string("xyz"), {{"a", "1"}, {"b", "2"}}).String(),
            "{header:[a:1 b:2] body:[xyz]}");
  EXPECT_EQ(ResponseMeta(std::nullopt, {}).String(), "{header:[] body:[]}");

  Pay body{1, "x"};
  auto req = NewMeshRequest(codec::ValueOf(body), WithEventID("e1"));
  std::string text = req->String();
  EXPECT_THAT(text, StartsWith(R"({request:{"a":1,"b":"x"} opts::{SessionName: Codec:0x)"));
  EXPECT_THAT(text, HasSubstr(" EventID:e1 "));
  EXPECT_THAT(text, HasSubstr(" MaxWaitingTime:30s Timeout:30s RetryWaitingTime:0s "));
  EXPECT_THAT(text, HasSubstr(" HTTPMethod:}}"));
  EXPECT_EQ(Sprintf("%v", *req), text);

  auto client = NewMeshClient({DefaultWrapperCall(DefaultCallWrappers()),
                               DefaultCallInterceptors({interceptor::ClientReceiveInterceptor()})});
  EXPECT_EQ(Sprintf("%++v", *client),
            "{CallOptions:{CallWrappers:[APM LOGGING TRACE ADDRESSING] CallInterceptors:[CLIENT-RECEIVE] "
            "CallbackExecutor:<nil>}}");
  EXPECT_TRUE(Logged(
      "new mesh client:[{CallOptions:{CallWrappers:[APM LOGGING TRACE ADDRESSING] CallInterceptors:[CLIENT-RECEIVE] "
      "CallbackExecutor:<nil>}}], caller info={file=["));
  EXPECT_TRUE(Logged("mesh_client_test.cc], line=["));
}

TEST_F(MeshClientTest, DebugLinesOfTheDispatch) {
  sidecar_.Push(Endpoint::kRequestReply, Step::Reply(ReplyMsg("1", {{"rk", "rv"}})));
  auto req = NewMeshRequest(codec::Absent(), WithTopicType("MTR"), WithEventID("e5"));
  ASSERT_FALSE(NewMeshClient()->SyncCall(Context(), req, codec::Absent()).error);
  EXPECT_TRUE(
      Logged("client using mesh to send message in SyncCall, request topic attribute:[map[id:e5 "
             "type:MTR]], "
             "request Options:[{SessionName:"));
  EXPECT_TRUE(Logged("client receive message in SyncCall, topic attribute:[map[]]"));

  sidecar_.Push(Endpoint::kRequestReply, Step::Reply(ReplyMsg("1", {{"rk", "rv"}})));
  req->WithOptions(WithEnableLogging());
  ASSERT_FALSE(NewMeshClient()->SyncCall(Context(), req, codec::Absent()).error);
  EXPECT_TRUE(Logged(
      R"(client using mesh to send message in SyncCall, request:[{"ID":0,"TopicAttribute":{"id":"e5","type":"MTR"})"));
  EXPECT_TRUE(Logged("client receive message in SyncCall, header:[[rk:rv]] body:[1]"));

  ASSERT_TRUE(
      NewMeshClient()->AsyncCall(Context(), NewMeshRequest(codec::Absent(), WithTopicType("MTR"))));
  EXPECT_TRUE(Logged(
      "client using mesh to send message in AsyncCall, request topic attribute:[[type:MTR]]"));
}

struct Login {
  std::string user;
  std::string password;
};
KIT_RECORD(Login, KIT_F(user), KIT_F(password));

// The client's own debug lines and the sidecar link's send lines show the
// messages with their secrets masked.
TEST_F(MeshClientTest, DebugLinesMaskSecrets) {
  sidecar_.Push(Endpoint::kRequestReply,
                Step::Reply(ReplyMsg(R"({"sessionToken":"rep-tok"})", {{"X-Secret", "rep-hdr"}})));
  // The codec values point at these.
  const Login sent{"bob", "req-pw"}, published{"al", "pub-pw"}, replied{"cy", "semi-pw"};
  auto req = NewMeshRequest(codec::ValueOf(sent), WithTopicType("MTR"),
                            WithEventID("e5"), WithEnableLogging(),
                            WithHeader({{"X-Api-Token", "req-hdr"}}));
  ASSERT_FALSE(NewMeshClient()->SyncCall(Context(), req, codec::Absent()).error);
  ASSERT_TRUE(NewMeshClient()->AsyncCall(
      Context(), NewMeshRequest(codec::ValueOf(published), WithTopicType("MTR"),
                                WithEnableLogging())));
  auto resp = NewMeshResponse(codec::ValueOf(replied), WithReplyToAddress("a1"));
  ASSERT_TRUE(NewMeshClient()->ReplySemiSyncCall(Context(), resp));

  for (const char* line : {"client using mesh to send message in SyncCall",
                           "client receive message in SyncCall", "publish message",
                           "ReplySemiSyncCall, msg="}) {
    EXPECT_FALSE(LogsStartingWith(line).empty()) << line;
  }
  EXPECT_TRUE(Logged(R"("password":"******")"));
  EXPECT_TRUE(Logged("X-Api-Token:******"));
  std::ifstream in(log_->file());
  const std::string raw(std::istreambuf_iterator<char>(in), {});
  for (const char* secret : {"req-pw", "req-hdr", "rep-tok", "rep-hdr", "pub-pw", "semi-pw"}) {
    EXPECT_THAT(raw, ::testing::Not(HasSubstr(secret))) << secret;
  }
  // The frames themselves carry the values.
  EXPECT_THAT(sidecar_.Frames(Endpoint::kRequestReply).at(0).message->Body, HasSubstr("req-pw"));
}

TEST_F(MeshClientTest, LegacyMode) {
  SetLegacyMode(true);
  auto req = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness());
  EXPECT_EQ(req->RequestOptions().MaxWaitingTime, Duration(0));
  EXPECT_TRUE(*req->RequestOptions().Retry(Context(), *req, 0, Error("x")));

  // A failed call hands no metadata to the caller nor to the wrappers.
  sidecar_.Push(Endpoint::kRequestReply, Step::ErrorFrame("AB00000001", "down"));
  auto rec = std::make_shared<Recorder>();
  auto w = std::make_shared<TestWrapper>("W", rec);
  auto [meta, err] =
      NewMeshClient({DefaultWrapperCall({w})})->SyncCall(Context(), req, codec::Absent());
  ASSERT_TRUE(err);
  EXPECT_EQ(meta, nullptr);
  EXPECT_THAT(rec->Get(), ElementsAre("W.before[]", "W.after[W](no meta)"));
}

}  // namespace
}  // namespace kit::client::mesh
