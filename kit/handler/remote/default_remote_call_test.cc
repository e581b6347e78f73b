/*
 * Checks the default remote call first against a recording client, then against a fake sidecar, a
 * local HTTP server and an in-process executor. RemoteCallTest makes every call through
 * RecordingClient, which captures the request options, call options and context values the call
 * reached the client with, so the tests assert what Prepare and SyncCalls set without any network.
 * RemoteCallRoutesTest starts the sidecar and HTTP server in SetUp and points the callback link at
 * the sidecar. It then drives real mesh clients through the mesh, HTTP, local and breaker routes.
 * Each fixture owns its breaker registry and turns legacy mode off, so failures carry error
 * metadata.
 */
#include "kit/handler/remote/default_remote_call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/common/error.h"
#include "kit/common/mode.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/interceptor/interceptor.h"
#include "kit/net/http_server.h"
#include "kit/trusk/callback/executor.h"
#include "kit/trusk/callback/link.h"
#include "testing/fake_sidecar.h"
#include "testing/sent_budget_fixture.h"

namespace kit::handler::remote {

// The payload the route tests send and decode into; equality lets a test compare a decoded reply
// with the expected one in a single check.
struct Pay {
  int a = 0;
  std::string b;
  bool operator==(const Pay&) const = default;
};
KIT_RECORD(Pay, KIT_F(a), KIT_F(b));

namespace {

namespace mesh = client::mesh;
using namespace std::chrono_literals;
using config::Downstream;
using config::DownstreamMap;
using ::testing::HasSubstr;

// ---- Test peers ----------------------------------------------------------------

// What a call handed to the client looked like.
struct Seen {
  // Set by the recorder: sync and async calls record the request options, while a reply records
  // only its reply-to address.
  std::string op;  // "sync", "async", "reply"
  std::string TopicType, EventID, Su, Version, ServiceKey, Address, HTTPMethod, ContentType;
  bool HTTPCall = false, Breaker = false, EnableLogging = false, DeleteTx = false,
       IsLocalCall = false, IsSemiSyncCall = false;
  std::int64_t MaxRetryTimes = 0;
  mesh::Duration Timeout{0}, MaxWaitingTime{0}, RetryWaitingTime{0};
  StringMap Header;
  // True when the call options carried a callback executor, found by applying them to a fresh
  // CallOptions.
  bool with_executor = false;
  // Left empty when the call context carried no mapping at all.
  std::optional<StringMap> mapping;  // "ResponseAutoParseKeyMapping" of the call context
  bool skip_flag = false;
  std::string reply_to;
};

// A client that records each call and answers from a script.
class RecordingClient final : public mesh::Client {
 public:
  std::vector<Seen> seen;
  // Set by a test between calls; it affects sync and async calls but not replies.
  std::optional<Error> fail;  // every call fails with it when set

  Result<void> AsyncCall(const Context& ctx, const RequestPtr& req,
                         const std::vector<CallOption>& opts) override {
    Record("async", ctx, *req, opts);
    if (fail) return Fail(*fail);
    return {};
  }
  mesh::Options Options() const override { return {}; }
  Result<void> ReplySemiSyncCall(const Context&, const ResponsePtr& resp) override {
    std::lock_guard lock(mu_);
    Seen s;
    s.op = "reply";
    s.reply_to = resp->ResponseOptions().ReplyToAddress;
    seen.push_back(s);
    return {};
  }
  SyncResult SyncCall(const Context& ctx, const RequestPtr& req, const codec::CodecValue&,
                      const std::vector<CallOption>& opts) override {
    Record("sync", ctx, *req, opts);
    // A failed sync call carries error metadata, as the client does outside legacy mode.
    if (fail) return {mesh::ErrorMeta(*fail), *fail};
    // A successful call answers with a body of "{}" and no headers.
    return {std::make_shared<mesh::ResponseMeta>(std::string("{}"), StringMap{}), std::nullopt};
  }

 private:
  void Record(std::string op, const Context& ctx, const mesh::Request& req,
              const std::vector<CallOption>& opts) {
    const auto& o = req.RequestOptions();
    Seen s{.op = std::move(op),
           .TopicType = o.TopicType,
           .EventID = o.EventID,
           .Su = o.Su,
           .Version = o.Version,
           .ServiceKey = o.ServiceKey,
           .Address = o.Address,
           .HTTPMethod = o.HTTPMethod,
           .ContentType = o.ContentType,
           .HTTPCall = o.HTTPCall,
           .Breaker = o.IsEnabledCircuitBreaker,
           .EnableLogging = o.EnableLogging,
           .DeleteTx = o.DeleteTransactionPropagationInformation,
           .IsLocalCall = o.IsLocalCall,
           .IsSemiSyncCall = o.IsSemiSyncCall,
           .MaxRetryTimes = o.MaxRetryTimes,
           .Timeout = o.Timeout,
           .MaxWaitingTime = o.MaxWaitingTime,
           .RetryWaitingTime = o.RetryWaitingTime,
           .Header = o.Header};
    // Call options are functions applied to a CallOptions, so applying them here shows which ones
    // the call added.
    mesh::CallOptions co;
    for (const auto& f : opts) f(co);
    s.with_executor = co.CallbackExecutor != nullptr;
    if (const auto* m = ctx.Value<StringMap>(interceptor::kResponseAutoParseKeyMappingKey)) {
      s.mapping = *m;
    }
    if (const auto* f = ctx.Value<bool>(interceptor::kSkipResponseAutoParseKeyMappingFlagKey)) {
      s.skip_flag = *f;
    }
    // Locked only around the push; the tests read seen without the lock after the calls have
    // returned.
    std::lock_guard lock(mu_);
    seen.push_back(std::move(s));
  }
  std::mutex mu_;
};

// The in-process executor of a local call: answers every message with `body`.
class LocalExecutor final : public trusk::callback::Executor {
 public:
  // Counted so the route tests can check that a local call reached this executor.
  std::atomic<int> handled{0};
  trusk::callback::Options CallbackOptions() override { return {}; }
  Result<void> Destroy() override { return {}; }
  Result<MessagePtr> Handle(const Context&, MessagePtr msg) override {
    ++handled;
    auto reply = NewMessage();
    reply->ID = msg->ID;
    // Copies the message ID onto the reply and answers with the same body whatever the message
    // holds.
    reply->Body = R"({"a":3,"b":"local"})";
    return reply;
  }
  Result<void> Init() override { return {}; }
  std::string ResponseTemplate() override { return ""; }
};

// The smallest entry that Prepare accepts: event type, event ID and version all set.
Downstream Entry(std::string id = "E1") {
  Downstream d;
  d.EventType = "TRN";
  d.EventID = std::move(id);
  d.Version = "v1";
  return d;
}

config::DownstreamMapPtr Map(DownstreamMap m) {
  return std::make_shared<const DownstreamMap>(std::move(m));
}

SystemTime Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// A request context as the executor builds it: HandlerContexts, "st", "_TO3".
Context Handling(StringMap su_rules = {}, std::optional<std::chrono::milliseconds> elapsed = {},
                 std::int64_t budget = 30000) {
  // Every context carries the handler mapping {type: JSON}, so a test can tell whether the entry's
  // mapping replaced it.
  auto [ctx, hc] = contexts::BuildContextFromParent(
      Context(), contexts::MappingRuleOfSuAndEventID(std::move(su_rules)),
      contexts::ResponseAutoParseKeyMapping({{"type", "JSON"}}));
  if (elapsed) {
    // The start time is placed `elapsed` before now, so the budget left at the call is `budget`
    // less `elapsed`, less the time taken to get there.
    ctx = ctx.WithValue("st", Now() - *elapsed).WithValue("_TO3", budget);
  }
  return ctx;
}

class RemoteCallTest : public ::testing::Test {
 protected:
  // Legacy mode is process state and decides whether Failed attaches error metadata, so it is
  // reset before each test.
  void SetUp() override { SetLegacyMode(false); }

  CallIncPtr Make(config::DownstreamMapPtr m, IsLocalCallCheckFunc local = nullptr) {
    // Each call object uses the fixture's own registry, so breaker snapshots and states see only
    // this test's calls.
    return NewDefaultRemoteCall(client_, executor_, std::move(local), std::move(m), &breakers_);
  }

  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
  std::shared_ptr<LocalExecutor> executor_ = std::make_shared<LocalExecutor>();
  breaker::Registry breakers_;
};

// ---- Request options from the entry ----------------------------------------------

TEST_F(RemoteCallTest, MeshOptionsBySUAndByElement) {
  Downstream d = Entry();
  // Zero and false are set values, not absent ones, so the by-SU call must apply them while the
  // by-element call must not.
  d.MaxRetryTimes = 0;
  d.EnableLogging = false;
  d.DeleteTransactionPropagationInfo = false;
  d.RetryWaitingMilliseconds = 40;
  d.ResponseAutoParseKeyMapping = StringMap{{"type", "XML"}};
  auto rc = Make(Map({{"orders", d}}));

  // By SU: the caller's SU; retry count 0 and logging off are applied.
  auto req = mesh::NewMeshRequest(codec::Absent(), mesh::WithMaxRetryTimes(3),
                                  mesh::WithEnableLogging(true));
  // Key "ORDERS" finds the entry through the lower-case lookup of "orders".
  auto r = rc->SyncCall(Handling(), "suA", "ORDERS", req, codec::Absent(), {});
  ASSERT_FALSE(r.error) << r.error->Text();
  // By element: no SU found, so none is set; the request keeps its own count
  // and logging.
  auto reqw = mesh::NewMeshRequest(codec::Absent(), mesh::WithMaxRetryTimes(3),
                                   mesh::WithEnableLogging(true), mesh::WithSU("own"));
  ASSERT_FALSE(rc->SyncCallw(Handling(), "ACC", "A1", "orders", reqw, codec::Absent(), {}).error);

  ASSERT_EQ(client_->seen.size(), 2u);
  const Seen& su = client_->seen[0];
  EXPECT_EQ(su.TopicType, "TRN");
  EXPECT_EQ(su.EventID, "E1");
  EXPECT_EQ(su.Version, "v1");
  EXPECT_EQ(su.Su, "suA");
  EXPECT_EQ(su.ServiceKey, "ORDERS");  // as the caller passed it
  EXPECT_EQ(su.MaxRetryTimes, 0);
  EXPECT_FALSE(su.EnableLogging);
  // The entry's retry wait of 40 ms is applied regardless of the addressing rules for counts and
  // flags.
  EXPECT_EQ(su.RetryWaitingTime, 40ms);
  EXPECT_TRUE(su.with_executor);
  EXPECT_EQ(su.mapping, (StringMap{{"type", "XML"}}));  // the entry's own mapping wins
  EXPECT_FALSE(su.HTTPCall);

  const Seen& el = client_->seen[1];
  EXPECT_EQ(el.Su, "own");
  // The entry's retry count of 0 is not positive, so the element call keeps the request's 3.
  EXPECT_EQ(el.MaxRetryTimes, 3);
  EXPECT_TRUE(el.EnableLogging);
  // The element type and ID reach the client as headers of the request.
  EXPECT_EQ(el.Header.at("_YQK_ELEMENT_TYPE"), "ACC");
  EXPECT_EQ(el.Header.at("_YQK_ELEMENT_ID"), "A1");
}

TEST_F(RemoteCallTest, SUChoice) {
  struct Case {
    const char* name;
    bool element;
    std::optional<std::string> entry_su, custom_su;
    StringMap rules;
    std::string want;  // "own": the request's own SU stays
  };
  // In the fourth case, the custom "" replaces the entry's "chosen" through Take and then counts
  // as unspecified, so the mapping rule gives "mapped".
  const Case cases[] = {
      {"caller's SU", false, {}, {}, {}, "dst"},
      {"mapping rule over the caller's SU", false, {}, {}, {{"E1", "mapped"}}, "mapped"},
      {"specified SU over the mapping", false, "chosen", {}, {{"E1", "mapped"}}, "chosen"},
      {"custom empty SU: no replacement", false, "chosen", "", {{"E1", "mapped"}}, "mapped"},
      {"element: specified SU", true, "chosen", {}, {{"E1", "mapped"}}, "chosen"},
      {"element: mapping", true, {}, {}, {{"E1", "mapped"}}, "mapped"},
      {"element: neither", true, {}, {}, {}, "own"},
  };
  // Each case gets a fresh entry and call object. The request starts with SU "own", so an
  // unchanged SU shows up as "own".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_->seen.clear();
    Downstream d = Entry();
    d.SpecifiedSU = c.entry_su;
    d.CustomConfigurations.SpecifiedSU = c.custom_su;
    auto rc = Make(Map({{"k", d}}));
    auto req = mesh::NewMeshRequest(codec::Absent(), mesh::WithSU("own"));
    if (c.element) {
      ASSERT_FALSE(rc->SyncCallw(Handling(c.rules), "T", "I", "k", req, codec::Absent(), {}).error);
    } else {
      ASSERT_FALSE(rc->SyncCall(Handling(c.rules), "dst", "k", req, codec::Absent(), {}).error);
    }
    ASSERT_EQ(client_->seen.size(), 1u);
    EXPECT_EQ(client_->seen[0].Su, c.want);
  }
}

TEST_F(RemoteCallTest, HTTPEntryDefaultsAndNoMeshAddressing) {
  Downstream d = Entry();
  // Mixed case still selects the HTTP route.
  d.ProtoType = "Http";
  d.HTTPAddress = "http://127.0.0.1:1/orders";
  // The specified SU is ignored on the HTTP route, so the client sees no SU.
  d.SpecifiedSU = "chosen";
  auto rc = Make(Map({{"k", d}}));
  auto req = mesh::NewMeshRequest(codec::Absent());
  ASSERT_FALSE(rc->SyncCall(Handling(), "dst", "k", req, codec::Absent(), {}).error);
  const Seen& s = client_->seen.at(0);
  EXPECT_TRUE(s.HTTPCall);
  EXPECT_EQ(s.Address, "http://127.0.0.1:1/orders");
  // Method and content type were left unset on the entry; these are the values the client fills in
  // for empty strings.
  EXPECT_EQ(s.HTTPMethod, "POST");
  EXPECT_EQ(s.ContentType, "application/json");
  EXPECT_EQ(s.TopicType, "");
  EXPECT_EQ(s.EventID, "");
  EXPECT_EQ(s.Su, "");
  EXPECT_EQ(s.Version, "v1");
}

TEST_F(RemoteCallTest, TimeBudgetAndConfiguredTimes) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> timeout, custom_timeout, max_wait;
    std::optional<std::chrono::milliseconds> elapsed;
    mesh::Duration want_timeout, want_wait;
    bool approx;  // the budget depends on the clock
    std::int64_t budget = 30000;  // the request's "_TO3"
  };
  // One hundred years in milliseconds, the value the huge-budget case expects after the clamp.
  constexpr auto kCentury = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::years(100));
  // In the second case, a 30000 ms budget with 12400 ms elapsed leaves 17600 ms, less any time
  // spent before sending. In the third case, the configured 5000 ms replaces only the waiting
  // time. In the fourth case, 31 s elapsed leaves nothing, so the request keeps its own 30 s.
  const Case cases[] = {
      {"custom time-out over the entry's", 1000, 2000, {}, 12400ms, 2s, 30s, false},
      {"budget: 30 s less 12.4 s", {}, {}, {}, 12400ms, 17600ms, 17600ms, true},
      {"budget with a configured waiting time", {}, {}, 5000, 12400ms, 17600ms, 5s, true},
      {"budget spent: the request's own", {}, {}, {}, 31s, 30s, 30s, false},
      {"no budget in the context", {}, {}, {}, {}, 30s, 30s, false},
      // Too large for nanoseconds: counted as a hundred years, not wrapped.
      {"huge budget", {}, {}, {}, 0ms, kCentury, kCentury, true, 9'300'000'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_->seen.clear();
    Downstream d = Entry();
    d.TimeoutMilliseconds = c.timeout;
    d.CustomConfigurations.TimeoutMilliseconds = c.custom_timeout;
    d.MaxWaitingTimeMilliseconds = c.max_wait;
    auto rc = Make(Map({{"k", d}}));
    auto req = mesh::NewMeshRequest(codec::Absent());
    // Measured around the call so the approximate cases can allow for the time between building
    // the context and recording the call.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(
        rc->SyncCall(Handling({}, c.elapsed, c.budget), "", "k", req, codec::Absent(), {}).error);
    const auto spent = std::chrono::steady_clock::now() - start;
    const Seen& s = client_->seen.at(0);
    if (c.approx) {
      // What is left of the budget when the call was made.
      EXPECT_LE(s.Timeout, c.want_timeout);
      EXPECT_GE(s.Timeout, c.want_timeout - spent);
    } else {
      EXPECT_EQ(s.Timeout, c.want_timeout);
    }
    if (c.approx && !c.max_wait) {
      // Without a configured waiting time, the budget sets the waiting time and the time-out to
      // the same remainder.
      EXPECT_EQ(s.MaxWaitingTime, s.Timeout);
    } else {
      EXPECT_EQ(s.MaxWaitingTime, c.want_wait);
    }
  }
}

TEST_F(RemoteCallTest, AsynchronousCallsTakeOnlyAddressingAndFlags) {
  Downstream d = Entry();
  d.TimeoutMilliseconds = 1000;
  d.MaxRetryTimes = 4;
  d.EnableLogging = true;
  d.CircuitBreaker.Enable = true;
  // The local check answers true for every event ID, yet an async call is never marked local.
  auto rc = Make(Map({{"k", d}}), [](std::string_view) { return true; });
  auto req = mesh::NewMeshRequest(codec::Absent());
  ASSERT_TRUE(rc->AsyncCall(Handling({}, 0ms), "dst", "k", req, {}));
  const Seen& s = client_->seen.at(0);
  EXPECT_EQ(s.op, "async");
  EXPECT_EQ(s.EventID, "E1");
  EXPECT_TRUE(s.EnableLogging);
  // The breaker mark is still set, although AsyncCalls never runs through a breaker.
  EXPECT_TRUE(s.Breaker);
  // The entry's time-out of 1000 is not applied; the async call keeps the request's own 30 s.
  EXPECT_EQ(s.Timeout, 30s);
  // Retry counts apply only to synchronous calls, so the entry's 4 is not applied.
  EXPECT_EQ(s.MaxRetryTimes, 0);
  EXPECT_FALSE(s.IsLocalCall);  // never local
  EXPECT_FALSE(s.with_executor);
}

TEST_F(RemoteCallTest, LocalCallMarkAndSemiSync) {
  auto rc = Make(Map({{"k", Entry("E1")}}), [](std::string_view id) { return id == "E1"; });
  auto local = mesh::NewMeshRequest(codec::Absent());
  // SemiSyncCall sets the semi-sync flag, and E1 is local by the check.
  ASSERT_FALSE(rc->SemiSyncCall(Handling(), "", "k", local, codec::Absent(), {}).error);
  auto macro_off = mesh::NewMeshRequest(codec::Absent());
  // Disables the local mark for this request even though E1 matches the check.
  macro_off->RequestOptions().DisableMacroModel = true;
  macro_off->RequestOptions().SkipResponseAutoParse = true;
  ASSERT_FALSE(rc->SyncCall(Handling(), "", "k", macro_off, codec::Absent(), {}).error);

  EXPECT_TRUE(client_->seen.at(0).IsLocalCall);
  EXPECT_TRUE(client_->seen.at(0).IsSemiSyncCall);
  EXPECT_FALSE(client_->seen.at(1).IsLocalCall);
  EXPECT_FALSE(client_->seen.at(1).IsSemiSyncCall);
  EXPECT_TRUE(client_->seen.at(1).skip_flag);
}

// ---- Errors ---------------------------------------------------------------------

TEST_F(RemoteCallTest, RefusalsSendNothing) {
  // An HTTP entry that lacks only its version, to show that the version check also holds on the
  // HTTP route.
  Downstream no_version = Entry();
  no_version.Version = "";
  no_version.ProtoType = "http";
  auto rc = Make(Map({{"Mixed", Entry()}, {"nover", no_version}}));
  // A null downstream map, so every key is refused.
  auto none = Make(nullptr);
  auto req = mesh::NewMeshRequest(codec::Absent());
  Pay out;

  struct Case {
    const char* name;
    std::function<std::optional<Error>()> call;
    std::string text;
  };
  const Case cases[] = {
      {"no downstream section",
       [&] { return none->SyncCall(Handling(), "", "k", req, codec::Absent(), {}).error; },
       "cannot found downstream service config with service key:[k], please check"},
      {"a key with capitals is found only as written",
       [&] {
         // AsyncCallw returns a Result, so its error is moved into the same optional shape as the
         // sync cases.
         auto r = rc->AsyncCallw(Handling(), "T", "I", "mixed", req, {});
         return r ? std::nullopt : std::optional<Error>(r.error());
       },
       "cannot found downstream service config with service key:[mixed], please check"},
      {"no version",
       [&] { return rc->SyncCall(Handling(), "", "nover", req, codec::Absent(), {}).error; },
       "cannot found downstream service `event ID` or `event type` or `version` with service "
       "key:[nover], please check"},
      {"a response target that is no reference",
       [&] { return rc->SyncCalls(Handling(), req, codec::ValueOf(out), {}).error; },
       "The parameter of `response` must be a pointer!"},
      {"no reply-to address",
       [&] {
         auto r = rc->ReplyTo(Handling(), mesh::NewMeshResponse(codec::Absent()));
         return r ? std::nullopt : std::optional<Error>(r.error());
       },
       "Failed to reply semi-sync call, cannot get reply to address"},
  };
  // Every refusal must carry the internal-error code and start with its own message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = c.call();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code(), "SY99999999");
    EXPECT_THAT(err->Text(), ::testing::StartsWith(c.text));
  }
  // None of the refused calls reached the client.
  EXPECT_TRUE(client_->seen.empty());

  // A client's coded error comes back as it is; any other is wrapped.
  client_->fail = Errorf("AP00000001", "busy");
  // SyncCalls skips Prepare, so the plain request goes straight to the client.
  auto coded = rc->SyncCalls(Handling(), req, codec::Absent(), {});
  EXPECT_EQ(coded.error->code(), "AP00000001");
  client_->fail = Error("plain");
  auto plain = rc->AsyncCalls(Handling(), req, {});
  EXPECT_EQ(plain.error().code(), "SY99999999");
  // Wrapping keeps the plain error's text under the new code.
  EXPECT_EQ(plain.error().Text(), "plain");
}

TEST_F(RemoteCallTest, ReplyToUsesTheSpansAddress) {
  // Only the span's reply-to address is needed; no downstream map is given because ReplyTo looks
  // up no entry.
  auto [ctx, hc] = contexts::BuildContextFromParent(
      Context(), contexts::Span(contexts::BuildSpanContexts(contexts::ReplyToAddress("R9"))));
  ASSERT_TRUE(Make(nullptr)->ReplyTo(ctx, mesh::NewMeshResponse(codec::Absent())));
  EXPECT_EQ(client_->seen.at(0).reply_to, "R9");
}

// ---- Through the breaker -----------------------------------------------------------

TEST_F(RemoteCallTest, BreakerCountsTimeoutCodesAndNeverLeavesTheCallerWaiting) {
  Downstream d = Entry();
  d.CircuitBreaker.Enable = true;
  auto rc = Make(Map({{"Slow", d}}));

  // The test expects this code to count as a breaker time-out, as TimeoutCount below confirms.
  client_->fail = Errorf("SY99999998", "call timeout");
  auto req = mesh::NewMeshRequest(codec::Absent());
  auto r = rc->SyncCall(Handling(), "", "Slow", req, codec::Absent(), {});
  ASSERT_TRUE(r.error);
  // The breaker's error is wrapped into the internal code, and its text reports a time-out for
  // both the run and the absent fallback.
  EXPECT_EQ(r.error->code(), "SY99999999");
  EXPECT_EQ(r.error->Text(), std::string("fallback failed with '") +
                                 std::string(breaker::kTimeoutText) + "'. run error was '" +
                                 std::string(breaker::kTimeoutText) + "'");
  auto m = breakers_.Snapshot();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Name, "slow");  // the key in lower case
  EXPECT_EQ(m[0].TimeoutCount, 1);

  // A fallback that turns the failure into success: the call returns with
  // an empty reply instead of waiting for a result that never comes.
  client_->fail = Error("refused");
  auto swallowed = mesh::NewMeshRequest(codec::Absent());
  // A fallback that returns no error turns the failure into a success.
  swallowed->RequestOptions().FallbackFunc = [](const Error&) { return std::nullopt; };
  auto ok = rc->SyncCall(Handling(), "", "Slow", swallowed, codec::Absent(), {});
  EXPECT_FALSE(ok.error);
  ASSERT_TRUE(ok.meta);
  // The reply made for a fallback success carries no body.
  EXPECT_FALSE(ok.meta->Body());
}

// ---- The four routes with real peers ------------------------------------------------

class RemoteCallRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLegacyMode(false);
    // Reset before and after each test so that each one starts with a fresh link to its own
    // sidecar.
    trusk::callback::ResetLinkForTest();
    ASSERT_TRUE(sidecar_.Start());
    // Points the callback link at the fake sidecar.
    trusk::callback::SetTruskServerAddr(sidecar_.base_url());
    http_.Handle("POST", "/orders",
                 [this](const net::HttpServer::Request& req, net::HttpServer::Response& resp) {
                   ++http_hits_;
                   // Fails on a per-request header or, in the breaker test, on the shared flag.
                   if (req.Header("fail") == "1" || failing_) {
                     resp.status = 500;
                     resp.body = "down";
                     return;
                   }
                   resp.body = R"({"a":5,"b":"http"})";
                 });
    ASSERT_TRUE(http_.Start());
  }
  void TearDown() override {
    http_.Stop();
    sidecar_.Stop();
    trusk::callback::ResetLinkForTest();
  }

  std::string HttpURL() const {
    return "http://127.0.0.1:" + std::to_string(http_.port()) + "/orders";
  }

  kit::testing::FakeSidecar sidecar_;
  net::HttpServer http_;
  std::atomic<int> http_hits_{0};
  std::atomic<bool> failing_{false};
  breaker::Registry breakers_;
  std::shared_ptr<LocalExecutor> executor_ = std::make_shared<LocalExecutor>();
};

TEST_F(RemoteCallRoutesTest, MeshHTTPAndLocalCalls) {
  Downstream http = Entry("E2");
  http.ProtoType = "http";
  http.HTTPAddress = HttpURL();
  // Only E3 counts as local, so each of the three keys takes a different route.
  auto rc = NewDefaultRemoteCall(
      mesh::NewMeshClient(), executor_, [](std::string_view id) { return id == "E3"; },
      Map({{"mesh", Entry("E1")}, {"http", http}, {"local", Entry("E3")}}), &breakers_);

  auto reply = NewMessage();
  reply->Body = R"({"a":7,"b":"mesh"})";
  // One scripted reply, used by the only call that goes through the sidecar.
  sidecar_.Push(kit::testing::Endpoint::kRequestReply, kit::testing::Step::Reply(reply));
  struct Case {
    const char* key;
    Pay want;
  };
  const Case cases[] = {{"mesh", {7, "mesh"}}, {"http", {5, "http"}}, {"local", {3, "local"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Pay out;
    const Pay in{1, "in"};  // ValueOf views its argument: it must outlive the call
    auto req = mesh::NewMeshRequest(codec::ValueOf(in));
    auto r = rc->SyncCall(Handling(), "su1", c.key, req, codec::Ref(out), {});
    ASSERT_FALSE(r.error) << r.error->Text();
    EXPECT_EQ(out, c.want);
  }
  auto frames = sidecar_.Frames(kit::testing::Endpoint::kRequestReply);
  ASSERT_EQ(frames.size(), 1u);  // the HTTP and the local call bypass the sidecar
  // The frame carries the addressing that Prepare set: the caller's SU, the entry's version, event
  // ID and event type.
  EXPECT_EQ(*frames[0].message->TopicAttribute,
            (StringMap{{"dstSu", "su1"}, {"dstVersion", "v1"}, {"id", "E1"}, {"type", "TRN"}}));
  EXPECT_EQ(http_hits_, 1);
  EXPECT_EQ(executor_->handled, 1);
}

TEST_F(RemoteCallRoutesTest, BreakerOpensOnAFailingDownstream) {
  Downstream d = Entry("E2");
  d.ProtoType = "http";
  d.HTTPAddress = HttpURL();
  d.CircuitBreaker.Enable = true;
  // With a volume threshold of 2 and an error threshold of 60 percent, the test expects the
  // breaker open after one success and two failures.
  breakers_.Configure("orders", {.Timeout = 10000,
                                 .RequestVolumeThreshold = 2,
                                 .SleepWindow = 600000,
                                 .ErrorPercentThreshold = 60});
  auto rc = NewDefaultRemoteCall(mesh::NewMeshClient(), executor_, nullptr, Map({{"orders", d}}),
                                 &breakers_);

  Pay out;
  auto ok = rc->SyncCall(Handling(), "", "orders", mesh::NewMeshRequest(codec::Absent()),
                         codec::Ref(out), {});
  ASSERT_FALSE(ok.error) << ok.error->Text();
  EXPECT_EQ(out, (Pay{5, "http"}));  // decoded on the caller's thread

  failing_ = true;
  for (int i = 0; i < 2; ++i) {
    auto r = rc->SyncCall(Handling(), "", "orders", mesh::NewMeshRequest(codec::Absent()),
                          codec::Absent(), {});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), "SY99999999");
    EXPECT_THAT(r.error->Text(), HasSubstr("fallback failed with '"));
  }
  EXPECT_EQ(breakers_.StateOf("orders"), breaker::State::kOpen);
  auto refused = rc->SyncCall(Handling(), "", "orders", mesh::NewMeshRequest(codec::Absent()),
                              codec::Absent(), {});
  ASSERT_TRUE(refused.error);
  EXPECT_THAT(refused.error->Text(), HasSubstr(breaker::kCircuitOpenText));
  EXPECT_EQ(http_hits_, 3);  // the refused call never reached the downstream
}

// A breaker call against a peer that answers late (after 3 s, with
// success): the call's time-out and "_TO3" are the smallest of its own, the
// request's budget left, the breaker's and its maximum waiting time.
TEST_F(RemoteCallRoutesTest, BreakerCallsKeepTheirTimeOuts) {
  // Every sidecar reply comes 3 s late, longer than any bound in the cases, so each call times
  // out.
  sidecar_.SetDefault(kit::testing::Endpoint::kRequestReply,
                      kit::testing::Step::Default().After(3000ms));
  struct Case {
    const char* name;
    std::optional<std::int64_t> timeout, max_wait;  // configured on the entry
    std::int64_t breaker_ms;
    std::chrono::milliseconds elapsed;  // of the budget
    std::int64_t max_to3;  // sent when no time passes before sending
    std::int64_t budget = 30000;  // the request's "_TO3"
  };
  // In the second case, 29500 ms of a 30000 ms budget has elapsed, which leaves 500 ms, below the
  // own 5000 ms and the breaker's 10000 ms.
  const Case cases[] = {
      {"own time-out smallest", 400, std::nullopt, 10000, 0ms, 400},
      {"budget left smallest", 5000, std::nullopt, 10000, 29500ms, 500},
      {"breaker smallest", 5000, std::nullopt, 400, 0ms, 400},
      // The wait ends at the maximum waiting time, and the peer is told so.
      {"maximum wait", 5000, 400, 10000, 0ms, 400},
      // A budget too large for the clock does not wrap into the past.
      {"huge budget", 5000, std::nullopt, 400, 0ms, 400, 10'000'000'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Downstream d = Entry("SLOW");
    d.CircuitBreaker.Enable = true;
    d.TimeoutMilliseconds = c.timeout;
    d.MaxWaitingTimeMilliseconds = c.max_wait;
    // The breaker is named after the case, which is also the service key and already lower case,
    // so the call finds this configuration.
    breakers_.Configure(c.name, {.Timeout = c.breaker_ms});
    auto rc = NewDefaultRemoteCall(mesh::NewMeshClient(), executor_, nullptr, Map({{c.name, d}}),
                                   &breakers_);
    sidecar_.ClearFrames();
    const auto start = std::chrono::steady_clock::now();
    auto r = rc->SyncCall(Handling({}, c.elapsed, c.budget), "su1", c.name,
                          mesh::NewMeshRequest(codec::Absent()), codec::Absent(), {});
    // The late success never arrives: the call timed out on the way.
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), "SY99999999");
    EXPECT_THAT(r.error->Text(), HasSubstr(breaker::kTimeoutText));

    // Waits up to 5 s for the sidecar to record the frame before reading it.
    ASSERT_TRUE(sidecar_.WaitForFrames(kit::testing::Endpoint::kRequestReply, 1, 5000ms));
    const kit::testing::ReceivedFrame frame =
        sidecar_.Frames(kit::testing::Endpoint::kRequestReply)[0];
    const MessagePtr sent = frame.message;
    ASSERT_TRUE(sent);
    // Whichever of them is smallest counts down until the frame goes out
    // (the own time-out does not, which the bound allows).
    EXPECT_TRUE(kit::testing::SentWithinBudget(sent->GetAppPropertySilence("_TO3"), c.max_to3,
                                               frame.arrived - start));
    // The sidecar's exchange has the same time-out.
    EXPECT_EQ(sent->GetAppPropertySilence("_TO1"), sent->GetAppPropertySilence("_TO3"));
  }
}

}  // namespace
}  // namespace kit::handler::remote
