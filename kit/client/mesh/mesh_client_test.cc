/*
 * Tests the mesh client's sidecar path: the synchronous exchange and reply decoding, the time
 * budget carried in _TO1 and _TO3, retries and back-off, limits set by the caller's wait, logging
 * of failed attempts, and encode and decode failures. Publishing with its topic attributes and
 * reserved properties, and semi-synchronous replies, are covered too. Each test scripts the fake
 * sidecar's answers with Push, makes the call, then inspects received frames, their app properties
 * and the captured log. GoneSignal, ShorterWaitWrapper and OutlastingInterceptor are used to
 * observe when attempts start and end.
 */
#include "kit/client/mesh/mesh_client_fixture.h"

namespace kit::client::mesh {
namespace {

// ---- Synchronous calls through the sidecar ---------------------------------------------

TEST_F(MeshClientTest, SyncCallSendsFrameAndDecodesReply) {
  // The reply's _TO2 property is dropped by the link, as the header check below shows.
  sidecar_.Push(Endpoint::kRequestReply,
                Step::Reply(ReplyMsg(R"({"a":7,"b":"x"})", {{"k", "v"}, {"_TO2", "5"}})));
  auto client = NewMeshClient();
  Pay body{1, "in"};
  // WithSU and WithVersion become dstSu and dstVersion, and WithTopicTypeBusiness gives type TRN.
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
  // The request body is the JSON encoding of Pay{1, "in"}.
  EXPECT_EQ(frames[0].message->Body, R"({"a":1,"b":"in"})");
  EXPECT_EQ(Topic(frames[0]),
            (StringMap{{"dstSu", "su1"}, {"dstVersion", "v1"}, {"id", "2001"}, {"type", "TRN"}}));
}

TEST_F(MeshClientTest, TimeBudgetTravelsInTO1AndTO3) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> deadline;
    std::int64_t at_once_ms;  // what is sent when no time passes before sending
    std::chrono::milliseconds own = 30s;   // the request's own time-out
    std::chrono::milliseconds wait = 30s;  // its MaxWaitingTime
  };
  // at_once_ms is the smallest of the deadline's rest, the own time-out if nonzero and the wait if
  // nonzero; e.g. deadline 5 s, own 2 s and wait 30 s give 2000.
  const Case cases[] = {
      {"no deadline: the 30 s default", std::nullopt, 30000},
      {"deadline 5 s away", 5s, 5000},
      // A later deadline never raises the request's own time-out.
      {"deadline beyond the own time-out", 5s, 2000, 2s},
      // A time-out of 0 is no limit: the deadline's rest is the whole budget.
      {"no own time-out under a deadline", 5s, 5000, 0s},
      // Nor longer than the caller waits.
      {"no own time-out, no deadline: the 30 s wait", std::nullopt, 30000, 0s},
      {"a wait shorter than the own time-out", std::nullopt, 1000, 30s, 1s},
      {"no own time-out, no deadline, no wait", std::nullopt, 0, 0s, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sidecar_.ClearFrames();
    const auto start = std::chrono::steady_clock::now();
    Context ctx;
    if (c.deadline) ctx = Context().WithTimeout(*c.deadline);
    auto req = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness(), WithTimeout(c.own),
                              WithMaxWaitingTime(c.wait));
    auto r = NewMeshClient()->SyncCall(ctx, req, codec::Absent());
    ASSERT_FALSE(r.error) << r.error->Text();
    auto frames = sidecar_.Frames(Endpoint::kRequestReply);
    ASSERT_EQ(frames.size(), 1u);
    // A missing _TO3 reads as -1 and fails the bounds below.
    auto to3 = std::stoll(Prop(frames[0], "_TO3").value_or("-1"));
    // The deadline or the wait, whichever ends first, counts down until the
    // frame goes out; the own time-out does not.
    std::optional<std::chrono::milliseconds> running;
    if (c.deadline) running = *c.deadline;
    // running is whichever of the deadline and a nonzero wait ends first; e.g. deadline 5 s with
    // wait 30 s keeps 5 s.
    if (c.wait > 0s && (!running || c.wait < *running)) running = c.wait;
    // Rounded up to whole milliseconds so that the lower bound is never too strict.
    const auto spent = std::chrono::ceil<std::chrono::milliseconds>(frames[0].arrived - start);
    EXPECT_LE(to3, c.at_once_ms);
    // The lower bound is at_once_ms, or what remained of running after spent if less; with nothing
    // running, to3 must equal at_once_ms, e.g. 0 in the last case.
    EXPECT_GE(to3, running ? std::min(c.at_once_ms, (*running - spent).count()) : c.at_once_ms);
    // A nonzero budget is never sent as 0.
    if (c.at_once_ms > 0) EXPECT_GT(to3, 0);
    EXPECT_EQ(Prop(frames[0], "_TO1"), Prop(frames[0], "_TO3"));  // the sidecar's own time-out
    // The caller's request sees its time-out lowered to the deadline's rest,
    // and to nothing else: a request used again keeps its own time-out.
    const auto kept = std::chrono::ceil<std::chrono::milliseconds>(req->RequestOptions().Timeout);
    // The request's Timeout is lowered only when a deadline is shorter than the own time-out or
    // there is none, and then to at most the deadline and at least what was sent.
    if (c.deadline && (c.own == 0s || c.own > *c.deadline)) {
      EXPECT_GE(kept.count(), to3);
      EXPECT_LE(kept, *c.deadline);
    } else {
      EXPECT_EQ(kept, c.own);
    }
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
  // fail(n) yields code AB0000000n with text fail-n, so the final error shows which attempt it
  // came from.
  auto fail = [](int n) {
    return Step::ErrorFrame("AB0000000" + std::to_string(n), "fail-" + std::to_string(n));
  };
  // frames counts attempts sent and sleeps the pauses between them; e.g. two retries with a 7 ms
  // wait give three frames and sleeps {7ms, 7ms}.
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
         // Backoff is asked even before the first attempt: its failure sends no frame and the
         // error wraps its text.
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
    // Metadata comes back even on failure, with no body and errorCode and errorMsg headers that
    // mirror the error.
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

// Tells when the last copy of the call options that hold it is gone: the
// attempt that holds them has ended.
class GoneSignal final : public interceptor::Interceptor {
 public:
  explicit GoneSignal(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  // Runs when the last shared_ptr to this interceptor goes, which here means the client and every
  // attempt holding its options are gone.
  ~GoneSignal() override { rec_->Add("gone"); }
  Result<void> PostHandle(const Context&, const Message&, MessagePtr) const override { return {}; }
  Result<void> PreHandle(const Context&, const Message&) const override {
    // One "sent" per attempt that reached PreHandle, compared below with the frame count.
    rec_->Add("sent");
    return {};
  }
  std::string String() const override { return "GONE-SIGNAL"; }

 private:
  std::shared_ptr<Recorder> rec_;
};

// A retry whose back-off outlasts the caller's wait is never sent; every
// attempt that is sent carries, in "_TO1" and "_TO3", no more than what is
// left of the wait, and its exchange ends by then.
TEST_F(MeshClientTest, NoAttemptOutlivesTheCallersWait) {
  auto always = [](const Context&, const Request&, int, const Error&) -> Result<bool> {
    return true;
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds wait, pause;
    std::size_t frames;
  };
  // With a 300 ms wait and a 60 s pause the retry cannot fit, so one frame goes and the call fails
  // with SY99999998; with 5 s and 100 ms the retry goes and its error AB00000002 is returned.
  const Case cases[] = {
      {"back-off longer than the wait: one attempt", 300ms, 60s, 1},
      {"back-off within the wait: the retry gets the rest", 5s, 100ms, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sidecar_.ClearFrames();
    sidecar_.ClearScript();
    sidecar_.Push(Endpoint::kRequestReply, Step::ErrorFrame("AB00000001", "fail-1"));
    sidecar_.Push(Endpoint::kRequestReply, Step::ErrorFrame("AB00000002", "fail-2"));
    auto rec = std::make_shared<Recorder>();
    auto client = NewMeshClient(
        {DefaultCallInterceptors({std::make_shared<GoneSignal>(rec)})});
    auto req = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness(), WithMaxRetryTimes(1),
                              WithMaxWaitingTime(c.wait), WithRetryWaitingMilliseconds(c.pause));
    req->RequestOptions().Retry = always;
    const auto start = std::chrono::steady_clock::now();
    auto r = client->SyncCall(Context(), req, codec::Absent());
    const auto spent = std::chrono::steady_clock::now() - start;
    // After this only running attempts can still hold the GoneSignal, so "gone" means all of them
    // ended.
    client.reset();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), c.frames == 1 ? "SY99999998" : "AB00000002") << r.error->Text();
    // The call returns within the wait plus slack, never after the 60 s pause.
    EXPECT_LT(spent, c.wait + 5s);
    // Every attempt has ended once nothing holds the call options any more.
    ASSERT_TRUE(rec->WaitFor("gone"));

    auto frames = sidecar_.Frames(Endpoint::kRequestReply);
    ASSERT_EQ(frames.size(), c.frames);
    const auto events = rec->Get();
    EXPECT_EQ(std::count(events.begin(), events.end(), "sent"), static_cast<long>(c.frames));
    // The first attempt goes out at once with what is left of the wait.
    EXPECT_TRUE(SentWithinBudget(Prop(frames[0], "_TO3").value_or(""), c.wait.count(),
                                 frames[0].arrived - start));
    for (const auto& f : frames) EXPECT_EQ(Prop(f, "_TO1"), Prop(f, "_TO3"));
    if (c.frames == 2) {
      const auto to3 = std::stoll(Prop(frames[1], "_TO3").value_or("-1"));
      EXPECT_GT(to3, 0);
      // The retry carries at most the wait minus the pause, e.g. 5000 - 100 = 4900 ms.
      EXPECT_LE(to3, (c.wait - c.pause).count());
    }
  }
}

// Gives the rest of the call a shorter deadline.
class ShorterWaitWrapper final : public Wrapper {
 public:
  explicit ShorterWaitWrapper(Duration wait) : wait_(wait) {}
  Result<Context> After(const Context& ctx, Request&, const ResponseMeta*,
                        RequestOptions*) const override {
    return ctx;
  }
  Result<Context> Before(const Context& ctx, Request&, RequestOptions*) const override {
    // The context returned here is used for the rest of the call, so the attempt's _TO3 is at most
    // 500 ms.
    return ctx.WithTimeout(wait_);
  }
  std::string String() const override { return "SHORTER-WAIT"; }

 private:
  Duration wait_;
};

// Holds the attempt until the call's wait is over.
class OutlastingInterceptor final : public interceptor::Interceptor {
 public:
  Result<void> PostHandle(const Context&, const Message&, MessagePtr) const override { return {}; }
  Result<void> PreHandle(const Context& ctx, const Message&) const override {
    // Blocks in PreHandle, so the budget has run out before sending is reached.
    ctx.WaitFor(kWait);
    return {};
  }
  std::string String() const override { return "OUTLASTING"; }
};

// The time-out an attempt carries is worked out when it is sent, after the
// wrappers and interceptors ran: the first attempt gets only what they left
// of the wait, and nothing goes out once less than a millisecond is left.
TEST_F(MeshClientTest, AttemptTimeOutIsWhatIsLeftWhenSent) {
  struct Case {
    const char* name;
    Duration deadline;  // of the caller's context
    WrapperPtr wrapper;
    bool outlasting;       // an interceptor holds the attempt past the wait
    std::int64_t max_to3;  // 0: nothing sent
  };
  // A 900 us deadline leaves less than a millisecond, so nothing is sent.
  const Case cases[] = {
      {"a wrapper shortens the wait", 30s, std::make_shared<ShorterWaitWrapper>(500ms), false, 500},
      {"an interceptor outlasts the wait", 200ms, nullptr, true, 0},
      {"less than a millisecond left", 900us, nullptr, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sidecar_.ClearFrames();
    auto rec = std::make_shared<Recorder>();
    std::vector<interceptor::InterceptorPtr> interceptors;
    if (c.outlasting) interceptors.push_back(std::make_shared<OutlastingInterceptor>());
    interceptors.push_back(std::make_shared<GoneSignal>(rec));
    std::vector<Option> options{DefaultCallInterceptors(std::move(interceptors))};
    if (c.wrapper) options.push_back(DefaultWrapperCall({c.wrapper}));
    auto client = NewMeshClient(options);
    // Drops the vector's copies of the interceptors, so GoneSignal's destructor waits only on the
    // client and its attempts.
    options.clear();  // the client alone holds the interceptors
    auto req = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness(), WithTimeout(30s),
                              WithMaxWaitingTime(30s));
    auto r = client->SyncCall(Context().WithTimeout(c.deadline), req, codec::Absent());
    client.reset();
    ASSERT_TRUE(rec->WaitFor("gone"));  // every attempt has ended

    auto frames = sidecar_.Frames(Endpoint::kRequestReply);
    if (c.max_to3 == 0) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->code(), "SY99999998") << r.error->Text();
      EXPECT_TRUE(frames.empty());
      continue;
    }
    ASSERT_FALSE(r.error) << r.error->Text();
    ASSERT_EQ(frames.size(), 1u);
    const auto to3 = std::stoll(Prop(frames[0], "_TO3").value_or("-1"));
    EXPECT_GT(to3, 0);
    EXPECT_LE(to3, c.max_to3);
    EXPECT_EQ(Prop(frames[0], "_TO1"), Prop(frames[0], "_TO3"));
  }
}

TEST_F(MeshClientTest, EveryFailedAttemptIsLoggedWithItsSequenceNumber) {
  for (int i = 1; i <= 3; ++i) {
    // Three error frames with two retries give three failed attempts.
    sidecar_.Push(Endpoint::kRequestReply,
                  Step::ErrorFrame("AB00000001", "fail-" + std::to_string(i)));
  }
  // The no-op sleeper removes the pauses between attempts.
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
    // Each failed attempt is logged with SEQ 1, 2, 3 in order; a second line per attempt, without
    // the "Failed to" prefix, is also logged.
    EXPECT_THAT(failed[i], StartsWith("Failed to SyncCall [SEQ=" + std::to_string(i + 1) +
                                      "]request attributes:[id:e1 type:MTR], error:[fail-" +
                                      std::to_string(i + 1) + "], call stack:["));
  }
  EXPECT_EQ(LogsStartingWith("SyncCall request attributes:[id:e1 type:MTR], error:[fail-").size(),
            3u);
}

TEST_F(MeshClientTest, AttemptsNeverOverlap) {
  // active counts attempts inside the executor at the same time; most keeps its peak.
  std::atomic<int> active{0}, most{0}, calls{0};
  auto exec = std::make_shared<TestExecutor>();
  exec->handle = [&](const Context&, MessagePtr) -> Result<MessagePtr> {
    int now = ++active;
    int seen = most.load();
    // compare_exchange_weak reloads seen on failure, so the loop only ever raises most and ends
    // once most is at least now.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    ++calls;
    // Yielding widens the window in which an overlapping attempt would show up in active.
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
  // MaxRetryTimes 5 gives six attempts, and a peak of 1 shows that each ended before the next
  // began.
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
  // Three ways to run out of time, each giving "context deadline exceeded", and one cancel giving
  // "context canceled"; all fail with SY99999998.
  const Case cases[] = {
      {"context deadline", [](std::function<void()>&) { return Context().WithTimeout(100ms); }, 30s,
       "call timeout: context deadline exceeded"},
      {"MaxWaitingTime without deadline", [](std::function<void()>&) { return Context(); }, 100ms,
       "call timeout: context deadline exceeded"},
      {"MaxWaitingTime before the deadline",
       [](std::function<void()>&) { return Context().WithTimeout(30s); }, 100ms,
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
    // The executor blocks until release gets "go", which is sent only after the call has returned.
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
    // Counts its calls: the wait ending must fail the call without asking Retry.
    req->RequestOptions().Retry = [&](const Context&, const Request&, int,
                                      const Error&) -> Result<bool> {
      ++retries;
      return true;
    };
    std::function<void()> cancel;
    Context ctx = c.ctx(cancel);
    std::thread canceller;
    // In the cancel case a thread cancels once the attempt has entered the executor, so the call
    // is mid-attempt.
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
    // The wait ending is not logged as a failed attempt.
    EXPECT_TRUE(LogsStartingWith("Failed to SyncCall").empty());

    // Let the abandoned attempt finish: its reply goes nowhere.
    release->Add("go");
    // The released attempt still runs PostHandle, yet out keeps its old value: the late reply is
    // not decoded into it.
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
  // An encode failure gives SY99999984 and sends no frame.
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
  // A decode failure gives SY99999985 and leaves out at its default value.
  EXPECT_EQ(r2.error->code(), "SY99999985");
  EXPECT_EQ(out, Pay{});
}

// ---- Publishing -------------------------------------------------------------------------

TEST_F(MeshClientTest, TopicAttributesByTopicType) {
  const RequestOption full = [](RequestOptions& o) {
    o.Org = "o", o.Wks = "w", o.Env = "e", o.Su = "s", o.Version = "v", o.NodeID = "n";
    o.InstanceID = "i", o.EventID = "ev";
  };
  // Plain types carry dstOrg, dstWks, dstEnv and id; service types add dstSu and dstVersion;
  // instance types add dstSu, dstDcn taken from Su, dstNodeId and dstInsId.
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
  // Unset options are left out, e.g. with only Org and Su, MTR gets just dstOrg, and DTS gets
  // dstOrg, dstSu and dstDcn.
  cases.push_back({"MTR", org_and_su, StringMap{{"dstOrg", "o"}, {"type", "MTR"}}});
  cases.push_back({"DTS", org_and_su,
                   StringMap{{"dstOrg", "o"}, {"dstSu", "s"}, {"dstDcn", "s"}, {"type", "DTS"}}});
  // An empty type and the lower-case trn are refused, so matching of the type is case-sensitive.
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
    // The 1500 ms time-out appears as _TO3 1500 on a publish.
    auto req = NewMeshRequest(codec::ValueOf(body), WithTopicType("OPS"), WithTimeout(1500ms),
                              WithHeader({{"h", "1"}, {"b", "9"}, {"isLocalCall", "1"}}),
                              WithDeleteTransactionPropagationInformation(c.delete_txn));
    auto& o = req->RequestOptions();
    o.SessionName = "sess";
    o.IsPersistentDeliveryMode = o.IsDMQEligible = o.IsSemiSyncCall = true;
    // The list is written joined as _pthklist; a comes from OriginalHeader, but b keeps the
    // request header's 9 rather than 2, and c, in neither, is not written.
    o.PassThroughHeaderKeyList = {"a", "b", "c"};
    o.OriginalHeader = {{"a", "1"}, {"b", "2"}};
    auto r = NewMeshClient()->AsyncCall(ctx, req);
    ASSERT_TRUE(r) << r.error().Text();

    auto frames = sidecar_.Frames(Endpoint::kPublish);
    ASSERT_EQ(frames.size(), 1u);
    const auto& f = frames[0];
    EXPECT_EQ(f.message->Body, "\"hello\"");
    EXPECT_EQ(f.proto->SessionName, "sess");
    // isLocalCall from the request header is absent from the expected set, so it is not published.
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
      // With the transaction part kept, X1 and the branch BX (not PX) are each written under two
      // names, TxnAddress holds the agent and DTS_AGENT_ADDRESS is empty.
      want.insert({{"TxnRootXId", "X1"},
                   {"TxnParentXId", "BX"},
                   {"TxnAddress", "agent"},
                   {"ROOT_XID", "X1"},
                   {"PARENT_XID", "BX"},
                   {"DTS_AGENT_ADDRESS", ""}});
    }
    EXPECT_EQ(*f.message->CloneAppProps(), want);
  }
  // The handler's span is unchanged after both publishes.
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
    // On a plain sync call the header's _REPLY_TO and _IS_SEMI_SYNC_CALL are removed; when
    // semi-synchronous, _REPLY_TO comes from the span's R1, not from the header.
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
  // The first publish gets an error frame, the second an empty body.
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
  // _IS_SEMI_SYNC_CALL from the response header is not carried, while _REPLY_TO comes from
  // WithReplyToAddress.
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
  // An encode failure on the reply path gives SY99999986, not the SY99999984 of requests.
  EXPECT_EQ(r2.error().code(), "SY99999986");
}

}  // namespace
}  // namespace kit::client::mesh
