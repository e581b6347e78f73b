/*
 * Tests the mesh client's paths other than the plain sidecar exchange: local calls handed to a
 * callback executor, plain HTTP calls to a loopback peer, the order in which wrappers and
 * interceptors run, the trace wrapper's span properties, request defaults and text forms, debug
 * log lines with masked secrets, and legacy mode. Each test builds a client with NewMeshClient and
 * options, then drives SyncCall, AsyncCall or ReplySemiSyncCall. It then checks what the fixture's
 * fake sidecar, an HttpPeer, a Recorder or the captured log saw. A FrameCount of zero is the usual
 * proof that a path never reached the sidecar.
 */
#include "kit/client/mesh/mesh_client_fixture.h"

namespace kit::client::mesh {
namespace {

// ---- In-process dispatch ----------------------------------------------------------------

TEST_F(MeshClientTest, LocalCallGoesToTheExecutor) {
  // The executor takes the local call; its lambda captures the test's locals by reference so the
  // checks below can read what it saw.
  auto exec = std::make_shared<TestExecutor>();
  std::optional<std::string> local_mark;
  bool had_deadline = true;
  exec->handle = [&](const Context& ctx, MessagePtr msg) -> Result<MessagePtr> {
    // Keeps the isLocalCall property only when GetAppProperty reports it present, so a missing
    // property stays nullopt rather than becoming an empty string.
    local_mark = msg->GetAppProperty("isLocalCall").second
                     ? std::optional(msg->GetAppPropertySilence("isLocalCall"))
                     : std::nullopt;
    // had_deadline starts true, so the later EXPECT_FALSE proves that the executor's context had
    // no deadline although the caller gave a 5 s timeout.
    had_deadline = ctx.Deadline().has_value();
    // The body decodes into Pay{11, "local"} and the app property rk becomes the header of the
    // returned metadata.
    return ReplyMsg(R"({"a":11,"b":"local"})", {{"rk", "rv"}});
  };
  auto client = NewMeshClient({WithOptionFromCallOption(WithCallbackExecutor(exec))});
  auto req = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness());
  // IsLocalCall routes the request to the callback executor instead of the sidecar.
  req->RequestOptions().IsLocalCall = true;
  Pay out;
  auto [meta, err] = client->SyncCall(Context().WithTimeout(5s), req, codec::Ref(out));
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(out, (Pay{11, "local"}));
  EXPECT_EQ(meta->Header(), (StringMap{{"rk", "rv"}}));
  EXPECT_EQ(local_mark, "1");
  EXPECT_FALSE(had_deadline);
  // No frame reached the fake sidecar: the local path never touches it.
  EXPECT_EQ(sidecar_.FrameCount(), 0u);

  // No executor to call: the attempt fails like any other dispatch.
  auto bare = NewMeshClient();
  // A client built without WithCallbackExecutor has no executor, so the same local request fails
  // with SY99999999 and still sends no frame.
  auto r = bare->SyncCall(Context(), req, codec::Absent());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), "SY99999999");
  EXPECT_EQ(sidecar_.FrameCount(), 0u);
}

// ---- Plain HTTP -----------------------------------------------------------------------------

TEST_F(MeshClientTest, PlainHttpCall) {
  // One peer serves all three cases; its status is switched per case and it records every request
  // in order, so seen[0] below is the request of the 200 case.
  HttpPeer peer;
  struct Case {
    int status;
    std::string code;  // empty: success
  };
  // Upper bound on the time spent before the first request went out, used by the _TO3 budget check
  // below.
  std::chrono::nanoseconds first_call{0};  // from the start of the first call to its end
  // A 200 status decodes the peer's JSON body; 404 and 500 come back as errors whose code is the
  // status as text.
  for (const Case& c : {Case{200, ""}, Case{404, "404"}, Case{500, "500"}}) {
    SCOPED_TRACE(c.status);
    peer.SetStatus(c.status);
    std::string body = "payload";
    // The string body goes through the default codec, so the peer receives it JSON-quoted.
    auto req = NewMeshRequest(codec::ValueOf(body), WithTopicTypeBusiness(),
                              WithHTTPRequestInfo(peer.Url("/v1/thing"), "PUT", "text/plain"),
                              WithHeader({{"X-Mixed-Case", "m"}, {"lower-name", "l"}}));
    Pay out;
    const auto start = std::chrono::steady_clock::now();
    auto [meta, err] = NewMeshClient()->SyncCall(Context(), req, codec::Ref(out));
    // Only the 200 case is timed, since seen[0] is the request checked against the budget.
    if (c.status == 200) first_call = std::chrono::steady_clock::now() - start;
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
  // The quotes come from the JSON encoding of the string body.
  EXPECT_EQ(got.body, "\"payload\"");
  EXPECT_EQ(got.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(got.headers.Get("X-Mixed-Case"), "m");  // names exactly as written
  EXPECT_EQ(got.headers.Get("lower-name"), "l");
  // What is left of the 30 s wait when it went out.
  EXPECT_TRUE(SentWithinBudget(std::string(got.headers.Get("_TO3")), 30000, first_call));
  // FindFold looks the name up ignoring case; topic attributes such as type are not sent on plain
  // HTTP.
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
  // A non-200 status fails the asynchronous call too, with the status as its code.
  peer.SetStatus(503);
  auto ar = NewMeshClient()->AsyncCall(Context(), areq);
  ASSERT_FALSE(ar);
  EXPECT_EQ(ar.error().code(), "503");
}

TEST_F(MeshClientTest, PlainHttpRefusesHeaderInjection) {
  HttpPeer peer;
  // Each entry has an invalid header name (a space, CR/LF or empty) or a value with a line break;
  // both call forms must refuse it before anything reaches the peer.
  const StringMap bad[] = {
      {{"bad name", "v"}},
      {{"X-A\r\nX-Evil", "v"}},
      {{"X-A", "v\r\nX-Evil: 1"}},
      {{"X-A", "v\nX-Evil: 1"}},
      {{"", "v"}},
  };
  for (const auto& h : bad) {
    // %q quotes the pair so that control characters show readably in the trace.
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
  // Neither call form reached the peer for any of the refused headers.
  EXPECT_TRUE(peer.Seen().empty());
}

TEST_F(MeshClientTest, PlainHttpConnectionRefused) {
  std::string url;
  {
    // The peer is started and destroyed inside this block, leaving a URL whose port no longer
    // accepts connections.
    HttpPeer gone;
    url = gone.Url("/x");
  }
  auto req = NewMeshRequest(codec::Absent(), WithHTTPRequestInfo(url, "", ""));
  auto r = NewMeshClient()->SyncCall(Context(), req, codec::Absent());
  ASSERT_TRUE(r.error);
  // A connection failure has its own code, SY99999995, unlike the SY99999999 of refused headers.
  EXPECT_EQ(r.error->code(), "SY99999995");
}

// ---- Wrappers and interceptors ------------------------------------------------------------

TEST_F(MeshClientTest, WrappersRunAroundTheCall) {
  auto rec = std::make_shared<Recorder>();
  auto a = std::make_shared<TestWrapper>("A", rec);
  auto b = std::make_shared<TestWrapper>("B", rec);
  // Two DefaultWrapperCall options append to one wrapper list, so A precedes B.
  auto client = NewMeshClient({DefaultWrapperCall({a}), DefaultWrapperCall({b})});

  auto req = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness());
  ASSERT_FALSE(client->SyncCall(Context(), req, codec::Absent()).error);
  // Before runs in list order, each wrapper seeing the chain built by those before it; After also
  // runs A first, and both see the full chain AB from the last Before.
  EXPECT_THAT(rec->Get(), ElementsAre("A.before[]", "B.before[A]", "A.after[AB]", "B.after[AB]"));

  // Publishing: the same chain, no metadata for After.
  auto rec2 = std::make_shared<Recorder>();
  auto c = std::make_shared<TestWrapper>("C", rec2);
  // AsyncCall runs the same chain but hands After no ResponseMeta.
  ASSERT_TRUE(NewMeshClient({DefaultWrapperCall({c})})->AsyncCall(Context(), req));
  EXPECT_THAT(rec2->Get(), ElementsAre("C.before[]", "C.after[C](no meta)"));
}

TEST_F(MeshClientTest, FailedBeforeSendsNothingAndStillRunsEveryAfter) {
  auto rec = std::make_shared<Recorder>();
  auto a = std::make_shared<TestWrapper>("A", rec);
  auto b = std::make_shared<TestWrapper>("B", rec);
  auto c = std::make_shared<TestWrapper>("C", rec);
  // B's Before fails, so C's Before never runs and nothing is sent, yet every wrapper's After runs
  // with the context as it stood at the failure (chain A).
  b->before_error = Error("refused by B");
  // A's After error is only logged: the caller still gets B's error, as the checks below show.
  a->after_error = Errorf("AB00000009", "after failed");
  auto client = NewMeshClient({DefaultWrapperCall({a, b, c})});
  auto req = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness());
  auto [meta, err] = client->SyncCall(Context(), req, codec::Absent());

  ASSERT_TRUE(err);
  // B's uncoded error is returned unchanged, while the metadata header carries SY99999999 as
  // errorCode and B's text as errorMsg.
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
  // The asynchronous form behaves the same: D's After still runs, without metadata.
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
  // I1 then I2, from one DefaultCallInterceptors list.
  auto client = NewMeshClient({DefaultCallInterceptors({i1, i2})});

  // PostHandle (last to first) may rewrite the reply before it is decoded.
  sidecar_.Push(Endpoint::kRequestReply, Step::Reply(ReplyMsg("rewrite")));
  // One retry is allowed and Retry always says yes, but the first attempt succeeds, so the
  // recorder shows a single attempt.
  auto req = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness(), WithMaxRetryTimes(1));
  req->RequestOptions().Retry = [](const Context&, const Request&, int,
                                   const Error&) -> Result<bool> { return true; };
  Pay out;
  auto [meta, err] = client->SyncCall(Context(), req, codec::Ref(out));
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(out.a, 9);
  // PreHandle runs in list order, PostHandle in reverse.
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
  // P's PreHandle fails; with MaxRetryTimes 1 and the always-yes Retry of req, the attempt is
  // repeated once, each time stopping before the send.
  p->pre_error = Errorf("AB00000002", "not now");
  // Clears earlier frames so that FrameCount below counts only this client's frames.
  sidecar_.ClearFrames();
  auto r = NewMeshClient({DefaultCallInterceptors({p})})->SyncCall(Context(), req, codec::Absent());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), "AB00000002");
  EXPECT_THAT(rec2->Get(), ElementsAre("P.pre", "P.pre"));  // retried once, never sent
  EXPECT_EQ(sidecar_.FrameCount(), 0u);

  auto rec3 = std::make_shared<Recorder>();
  auto q = std::make_shared<TestInterceptor>("Q", rec3);
  // Q's PostHandle error replaces an otherwise successful reply as the call's result.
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
  // The map keys are lower case while the names are Skip-Me and Gone, so matching ignores case; a
  // false entry (keep) skips nothing.
  svc->SkipRemoteCallWrappersMap =
      handler::config::TextKeyMap<bool>{{"skip-me", true}, {"keep", false}};
  svc->SkipRemoteCallInterceptorsMap = handler::config::TextKeyMap<bool>{{"gone", true}};

  auto req = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness());
  req->RequestOptions().ServiceConfig = svc;
  ASSERT_FALSE(client->SyncCall(Context(), req, codec::Absent()).error);
  // Skip-Me and Gone leave no trace in the recorder, and Keep's After sees only its own name in
  // the chain.
  EXPECT_THAT(rec->Get(), ElementsAre("Keep.before[]", "I1.pre", "I1.post", "Keep.after[Keep]"));
  EXPECT_TRUE(Logged("SyncCall,Skipping the `Before` of remote call wrapper:Skip-Me"));
  EXPECT_TRUE(Logged("SyncCall,Skipping the `After` of remote call wrapper:Skip-Me"));
  EXPECT_TRUE(Logged("SyncCall,Skipping the `PreHandle` of remote call interceptor:Gone"));
  EXPECT_TRUE(Logged("Skipping the `PostHandle` of remote call interceptor:Gone"));

  // Without a service section nothing is skipped.
  auto rec2 = std::make_shared<Recorder>();
  auto w = std::make_shared<TestWrapper>("Skip-Me", rec2);
  auto req2 = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness());
  // Without ServiceConfig the wrapper named Skip-Me runs both Before and After.
  ASSERT_TRUE(NewMeshClient({DefaultWrapperCall({w})})->AsyncCall(Context(), req2));
  EXPECT_EQ(rec2->Get().size(), 2u);
}

// ---- The trace wrapper ----------------------------------------------------------------------

TEST_F(MeshClientTest, TraceWrapperGivesEachCallItsOwnSpan) {
  // DefaultCallWrappers includes the wrapper named TRACE, as TextForms shows.
  auto client = NewMeshClient({DefaultWrapperCall(DefaultCallWrappers())});
  // Clears frames, publishes one LOG message and returns the first publish frame, or an empty
  // frame for which Prop yields nullopt.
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
  // TraceWrapper's Before called directly on a bare context returns a context with no
  // HandlerContexts attached.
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
  // A new span ID is the fixed prefix, the current epoch seconds in decimal and six more
  // characters; the check assumes the digit count of the seconds does not change during the test.
  EXPECT_EQ(span1.size(),
            std::string("1owesi").size() + std::to_string(std::time(nullptr)).size() + 6);
  EXPECT_NE(span1, span2);
  // Both new spans sit under S1, the request's own span.
  EXPECT_EQ(Prop(first, "parentSpanId"), "S1");
  EXPECT_EQ(Prop(second, "parentSpanId"), "S1");
  EXPECT_EQ(Prop(first, "SrcBizSeqNo"), span1);
  EXPECT_EQ(Prop(first, "ParentBizSeqNo"), "S1");
  EXPECT_EQ(Prop(first, "traceId"), "T1");
  // The handler's span contexts are left as they were by both publishes.
  EXPECT_EQ(hc->SpanContexts->SpanID, "S1");
  EXPECT_EQ(hc->SpanContexts->ParentSpanID, "P1");

  // Without a span part (or with an empty span ID): the call is its own parent.
  auto [nospan_ctx, nospan] = HandlingContext(false);
  auto own = publish(nospan_ctx);
  EXPECT_THAT(Prop(own, "spanId").value_or(""), StartsWith("1owesi"));
  EXPECT_EQ(Prop(own, "parentSpanId"), Prop(own, "spanId"));
  // traceId is still written, as an empty value, when there is no span part.
  EXPECT_EQ(Prop(own, "traceId"), "");
  EXPECT_FALSE(nospan->SpanContexts.has_value());

  // A span part with a trace ID but no span ID acts like no span: the new span is its own parent,
  // while the trace ID T9 still travels.
  auto [empty_ctx, empty_span] = contexts::BuildContextFromParent(
      Context(), contexts::Span(contexts::BuildSpanContexts(contexts::TraceID("T9"))));
  auto empty = publish(empty_ctx);
  EXPECT_EQ(Prop(empty, "parentSpanId"), Prop(empty, "spanId"));
  EXPECT_EQ(Prop(empty, "traceId"), "T9");
}

// ---- Options and text forms -----------------------------------------------------------------

TEST_F(MeshClientTest, RequestDefaultsAndOptions) {
  // With no options the request gets the default request codec, 30 s time-out and wait, no
  // retries, zero back-off, a Retry that says no and a fallback that returns its error unchanged.
  auto req = NewMeshRequest(codec::Absent());
  const auto& o = req->RequestOptions();
  EXPECT_EQ(o.Codec, codec::DefaultRequestCodec());
  EXPECT_EQ(o.Timeout, 30s);
  EXPECT_EQ(o.MaxWaitingTime, 30s);
  EXPECT_EQ(o.MaxRetryTimes, 0);
  Request* none = nullptr;
  // Backoff accepts a null request here.
  EXPECT_EQ(*o.Backoff(Context(), none, 1), Duration(0));
  EXPECT_FALSE(*o.Retry(Context(), *req, 0, Error("x")));
  EXPECT_EQ(o.FallbackFunc(Error("kept"))->Text(), "kept");

  // Successive WithHeader options merge; element type and ID are stored as the headers
  // _YQK_ELEMENT_TYPE and _YQK_ELEMENT_ID.
  req->WithOptions(WithRetryWaitingMilliseconds(40ms), WithHTTPRequestInfo("http://h/x", "", ""),
                   WithHeader({{"a", "1"}}), WithHeader({{"b", "2"}}), WithElementType("ACC"),
                   WithElementID("7"));
  EXPECT_EQ(*o.Backoff(Context(), req.get(), 0), Duration(0));
  // Attempt 0 gets no pause; attempt 2 gets the 40 ms retry wait, which is the same for every
  // later attempt.
  EXPECT_EQ(*o.Backoff(Context(), req.get(), 2), 40ms);
  // WithHTTPRequestInfo sets HTTPCall; with empty method and type it stores POST and
  // application/json.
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
  // The header prints as space-separated key:value pairs inside brackets; an absent body prints as
  // empty brackets.
  EXPECT_EQ(ResponseMeta(std::string("xyz"), {{"a", "1"}, {"b", "2"}}).String(),
            "{header:[a:1 b:2] body:[xyz]}");
  EXPECT_EQ(ResponseMeta(std::nullopt, {}).String(), "{header:[] body:[]}");

  Pay body{1, "x"};
  auto req = NewMeshRequest(codec::ValueOf(body), WithEventID("e1"));
  std::string text = req->String();
  // The text starts with the encoded body, then the options, where the codec prints as an address,
  // so only the prefix is fixed.
  EXPECT_THAT(text, StartsWith(R"({request:{"a":1,"b":"x"} opts::{SessionName: Codec:0x)"));
  EXPECT_THAT(text, HasSubstr(" EventID:e1 "));
  EXPECT_THAT(text, HasSubstr(" MaxWaitingTime:30s Timeout:30s RetryWaitingTime:0s "));
  EXPECT_THAT(text, HasSubstr(" HTTPMethod:}}"));
  // Formatting with %v gives the same text as String.
  EXPECT_EQ(Sprintf("%v", *req), text);

  auto client = NewMeshClient({DefaultWrapperCall(DefaultCallWrappers()),
                               DefaultCallInterceptors({interceptor::ClientReceiveInterceptor()})});
  // %++v lists wrappers and interceptors by their String names; the default wrapper order is APM,
  // LOGGING, TRACE, ADDRESSING.
  EXPECT_EQ(Sprintf("%++v", *client),
            "{CallOptions:{CallWrappers:[APM LOGGING TRACE ADDRESSING] CallInterceptors:[CLIENT-RECEIVE] "
            "CallbackExecutor:<nil>}}");
  // NewMeshClient logs the same description together with the caller's file and line.
  EXPECT_TRUE(Logged(
      "new mesh client:[{CallOptions:{CallWrappers:[APM LOGGING TRACE ADDRESSING] CallInterceptors:[CLIENT-RECEIVE] "
      "CallbackExecutor:<nil>}}], caller info={file=["));
  EXPECT_TRUE(Logged("mesh_client_chain_test.cc], line=["));
}

TEST_F(MeshClientTest, DebugLinesOfTheDispatch) {
  // Without WithEnableLogging the debug lines show only the topic attribute and the options.
  sidecar_.Push(Endpoint::kRequestReply, Step::Reply(ReplyMsg("1", {{"rk", "rv"}})));
  auto req = NewMeshRequest(codec::Absent(), WithTopicType("MTR"), WithEventID("e5"));
  ASSERT_FALSE(NewMeshClient()->SyncCall(Context(), req, codec::Absent()).error);
  EXPECT_TRUE(
      Logged("client using mesh to send message in SyncCall, request topic attribute:[map[id:e5 "
             "type:MTR]], "
             "request Options:[{SessionName:"));
  EXPECT_TRUE(Logged("client receive message in SyncCall, topic attribute:[map[]]"));

  sidecar_.Push(Endpoint::kRequestReply, Step::Reply(ReplyMsg("1", {{"rk", "rv"}})));
  // WithEnableLogging switches to lines that show the whole request, and the reply's header and
  // body.
  req->WithOptions(WithEnableLogging());
  ASSERT_FALSE(NewMeshClient()->SyncCall(Context(), req, codec::Absent()).error);
  EXPECT_TRUE(Logged(
      R"(client using mesh to send message in SyncCall, request:[{"ID":0,"TopicAttribute":{"id":"e5","type":"MTR"})"));
  EXPECT_TRUE(Logged("client receive message in SyncCall, header:[[rk:rv]] body:[1]"));

  ASSERT_TRUE(
      NewMeshClient()->AsyncCall(Context(), NewMeshRequest(codec::Absent(), WithTopicType("MTR"))));
  // The asynchronous line prints the topic attribute without the map prefix of the synchronous
  // one.
  EXPECT_TRUE(Logged(
      "client using mesh to send message in AsyncCall, request topic attribute:[[type:MTR]]"));
}

// Encoded as JSON with user and password keys; the password is what the masking must hide.
struct Login {
  std::string user;
  std::string password;
};
KIT_RECORD(Login, KIT_F(user), KIT_F(password));

// The client's own debug lines and the sidecar link's send lines show the
// messages with their secrets masked.
TEST_F(MeshClientTest, DebugLinesMaskSecrets) {
  // The reply carries a token in its body and a secret header; neither may appear in the log.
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
    // Each of the four kinds of debug line was logged at least once, so the masking below was
    // exercised.
    EXPECT_FALSE(LogsStartingWith(line).empty()) << line;
  }
  EXPECT_TRUE(Logged(R"("password":"******")"));
  EXPECT_TRUE(Logged("X-Api-Token:******"));
  // Reads the raw log file, not only the captured messages, so that no secret appears anywhere in
  // it.
  std::ifstream in(log_->file());
  const std::string raw(std::istreambuf_iterator<char>(in), {});
  for (const char* secret : {"req-pw", "req-hdr", "rep-tok", "rep-hdr", "pub-pw", "semi-pw"}) {
    EXPECT_THAT(raw, ::testing::Not(HasSubstr(secret))) << secret;
  }
  // The frames themselves carry the values.
  EXPECT_THAT(sidecar_.Frames(Endpoint::kRequestReply).at(0).message->Body, HasSubstr("req-pw"));
}

TEST_F(MeshClientTest, LegacyMode) {
  // Legacy mode changes the request defaults to a MaxWaitingTime of 0 and a Retry that says yes;
  // TearDown switches it off again.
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
  // In legacy mode a failed call returns null metadata, and W's After also sees none.
  EXPECT_EQ(meta, nullptr);
  EXPECT_THAT(rec->Get(), ElementsAre("W.before[]", "W.after[W](no meta)"));
}

}  // namespace
}  // namespace kit::client::mesh
