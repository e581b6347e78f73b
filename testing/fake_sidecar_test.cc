#include "testing/fake_sidecar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kit/common/base64.h"
#include "kit/common/frame.h"
#include "kit/net/http_client.h"
#include "kit/net/http_server.h"

namespace kit::testing {
namespace {

using namespace std::chrono_literals;
using net::HttpClient;
using net::TransportErrorKind;

// The parameter is true for the binary form and false for base64.
class FakeSidecarTest : public ::testing::TestWithParam<bool> {
 protected:
  // Start binds an ephemeral port, so base_url is only usable after it. A failed ASSERT here ends
  // each test before it sends anything.
  void SetUp() override { ASSERT_TRUE(sidecar_.Start().has_value()); }

  bool binary() const { return GetParam(); }

  // Posts `msg` to `path` in the form under test, as the sidecar link does.
  HttpClient::CallResult Post(std::string_view path, const Message& msg,
                              std::chrono::milliseconds timeout = 5s) {
    // Converts the message to its frame record first. Both forms are encoded from that same
    // record, so the two runs differ only in encoding.
    ProtoMessage pm = MsgToProtocolMsg(msg);
    HttpClient::Request req;
    req.method = "POST";
    req.url = sidecar_.base_url() + std::string(path);
    req.headers.Add("v", binary() ? "2" : "1");
    req.body =
        binary() ? ProtoMsg2BytesCompatible(pm, nullptr, true) : ProtoMsg2String(pm, nullptr);
    return client_.Do(req, timeout);
  }

  // The reply body as frame bytes, after checking the "v" header.
  std::string FrameBytes(const HttpClient::Response& r) {
    // In base64 form a body that does not decode adds a failure and yields "". The following frame
    // reader then rejects that, so the test stops at its ASSERT.
    EXPECT_EQ(r.headers.Get("v"), binary() ? "2" : "1");
    if (binary()) return r.body;
    auto raw = Base64Decode(r.body);
    EXPECT_TRUE(raw.has_value()) << r.body;
    return raw.value_or("");
  }

  FakeSidecar sidecar_;
  HttpClient client_;
};

// Six steps are queued on one endpoint. Each post uses up the next one in order, and the seventh
// post finds the queue empty.
TEST_P(FakeSidecarTest, ScriptedStepsAnswerInTheRequestsForm) {
  auto reply = NewMessage();
  reply->ID = 7;
  reply->SetAppProperty("k", "v");
  reply->Body = R"({"x":1})";
  sidecar_.Push(Endpoint::kRequestReply, Step::Reply(reply));
  // The "%d" checks that the text is carried as given, not formatted.
  sidecar_.Push(Endpoint::kRequestReply, Step::ErrorFrame("SY99999994", "no peer %d"));
  sidecar_.Push(Endpoint::kRequestReply, Step::ErrorFrame("E1", "short code"));
  sidecar_.Push(Endpoint::kRequestReply, Step::EmptyBody());
  sidecar_.Push(Endpoint::kRequestReply, Step::Garbage());
  sidecar_.Push(Endpoint::kRequestReply, Step::Status(503, "busy"));

  auto req = MakeRequest("OPS", "ev1", "{}");

  auto r = Post(kRequestReplyPath, *req);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  auto pm = Bytes2protoMsg(FrameBytes(*r));
  ASSERT_TRUE(pm.has_value()) << pm.error().Text();
  EXPECT_EQ(pm->ID, 7u);
  EXPECT_EQ(pm->AppProps->at("k"), "v");
  // The frame record holds the message body base64-encoded, so the expected value is encoded too.
  EXPECT_EQ(pm->Body, Base64Encode(R"({"x":1})"));

  r = Post(kRequestReplyPath, *req);
  ASSERT_TRUE(r.has_value());
  auto err = Bytes2Error(FrameBytes(*r));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code(), "SY99999994");
  EXPECT_EQ(err->Text(), "no peer %d");

  r = Post(kRequestReplyPath, *req);
  ASSERT_TRUE(r.has_value());
  err = Bytes2Error(FrameBytes(*r));
  ASSERT_TRUE(err.has_value());
  // "E1" is padded on the left to 10 characters: 8 blanks followed by "E1".
  EXPECT_EQ(err->code(), "        E1");

  r = Post(kRequestReplyPath, *req);
  ASSERT_TRUE(r.has_value());
  // EmptyBody gives status 200 and nothing else, not even an empty frame, in either form.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");

  r = Post(kRequestReplyPath, *req);
  ASSERT_TRUE(r.has_value());
  // In binary form the garbage body must fail both the message reader and the error reader. In
  // base64 form only the message reader is tried.
  if (binary()) {
    EXPECT_FALSE(Bytes2protoMsg(r->body).has_value());
    EXPECT_FALSE(ReadErrorFrame(r->body).has_value());
  } else {
    EXPECT_FALSE(String2protoMsg(r->body).has_value());
  }

  r = Post(kRequestReplyPath, *req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "busy");

  // The queue is used up: the built-in answer, the empty success envelope.
  r = Post(kRequestReplyPath, *req);
  ASSERT_TRUE(r.has_value());
  pm = Bytes2protoMsg(FrameBytes(*r));
  ASSERT_TRUE(pm.has_value());
  EXPECT_EQ(pm->Body, Base64Encode(kEmptySuccessEnvelope));
}

// Steps on the publish queue that break the connection or answer late, each seen as a distinct
// transport error kind.
TEST_P(FakeSidecarTest, ConnectionStepsAndDelay) {
  auto msg = MakeRequest("OPS", "ev1", "");
  sidecar_.Push(Endpoint::kPublish, Step::Close());
  sidecar_.Push(Endpoint::kPublish, Step::Reset());
  sidecar_.Push(Endpoint::kPublish, Step::Default().After(10s));

  auto r = Post(kPublishPath, *msg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TransportErrorKind::kClosedBeforeReply) << r.error().text;

  r = Post(kPublishPath, *msg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TransportErrorKind::kReset) << r.error().text;

  // The queued step waits 10s, so the 200ms client time-out fires first. That step is still used
  // up, so the next post gets the built-in answer.
  r = Post(kPublishPath, *msg, 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TransportErrorKind::kTimeout) << r.error().text;

  // The built-in publish answer: the frame of an empty message.
  r = Post(kPublishPath, *msg);
  ASSERT_TRUE(r.has_value());
  auto pm = Bytes2protoMsg(FrameBytes(*r));
  ASSERT_TRUE(pm.has_value());
  EXPECT_EQ(pm->ID, 0u);
  EXPECT_EQ(pm->SessionName, "default");
  EXPECT_TRUE(pm->AppProps->empty());
  EXPECT_EQ(pm->Body, "");
  sidecar_.Stop();  // cuts the delayed answer short
}

// Covers the lookup order: the event queue, then the event default, then the endpoint queue, then
// the endpoint default.
TEST_P(FakeSidecarTest, RecordsFramesAndScriptsByEventId) {
  sidecar_.SetEventDefault("ev2", Step::ErrorFrame("SY99999972", "no route"));
  sidecar_.PushForEvent("ev1", Step::Status(500));
  sidecar_.SetDefault(Endpoint::kReplySemiSync, Step::Status(404));

  auto m1 = MakeRequest("OPS", "ev1", R"({"a":"b"})");
  m1->SetAppProperty("traceId", "t-1");
  auto m2 = MakeRequest("DXC", "ev2", "");

  // m1 has event ID "ev1", whose queue holds Status(500). The next post finds that queue empty,
  // ev1 has no default and the semi-sync queue is empty, so the 404 default answers.
  auto r = Post(kReplySemiSyncPath, *m1);  // the event's queue comes first
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  r = Post(kReplySemiSyncPath, *m1);  // then the endpoint's default
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  // "ev2" has no queue, so its default answers even on publish, where no endpoint step is set.
  r = Post(kPublishPath, *m2);  // the event's default on any endpoint
  ASSERT_TRUE(r.has_value());
  auto err = Bytes2Error(FrameBytes(*r));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code(), "SY99999972");

  ASSERT_TRUE(sidecar_.WaitForFrames(3, 5s));
  // Only one of the three frames went to publish, so waiting for two of them fails after 10ms.
  EXPECT_FALSE(sidecar_.WaitForFrames(Endpoint::kPublish, 2, 10ms));
  auto frames = sidecar_.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].endpoint, Endpoint::kReplySemiSync);
  EXPECT_EQ(frames[0].v, binary() ? "2" : "1");
  EXPECT_EQ(frames[0].binary, binary());
  ASSERT_NE(frames[0].message, nullptr);
  // EventId reads the topic attribute "id" that MakeRequest set.
  EXPECT_EQ(frames[0].EventId(), "ev1");
  EXPECT_EQ(frames[0].message->GetAppPropertySilence("traceId"), "t-1");
  EXPECT_EQ(frames[0].message->Body, R"({"a":"b"})");
  ASSERT_TRUE(frames[0].proto.has_value());
  // The record carries the session name "default" although the test never sets one.
  EXPECT_EQ(frames[0].proto->SessionName, "default");
  EXPECT_EQ(frames[2].endpoint, Endpoint::kPublish);
  EXPECT_EQ(frames[2].message->GetMsgTopicType(), "DXC");
  // Frames(e) filters the same record, and two of the three frames were semi-sync.
  EXPECT_EQ(sidecar_.Frames(Endpoint::kReplySemiSync).size(), 2u);
}

// Runs each TEST_P with false and true, named Base64 and Binary.
INSTANTIATE_TEST_SUITE_P(Forms, FakeSidecarTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Binary" : "Base64";
                         });

// The header is "V", not "v", so the sidecar sees no "v" header. The frame is recorded with v
// empty and is read as base64. The binary bytes fail that read, and the failure gets the built-in
// error frame "SY99999999" in base64 form with "v" = "1".
TEST(FakeSidecar, UnreadableFrameIsRecordedAndAnsweredWithAnErrorFrame) {
  FakeSidecar sidecar;
  ASSERT_TRUE(sidecar.Start().has_value());
  HttpClient client;
  // A binary frame sent with the header name in capitals is read as base64.
  Message m;
  HttpClient::Request req{"POST",
                          sidecar.base_url() + std::string(kPublishPath),
                          {{"V", "2"}},
                          ProtoMsg2BytesCompatible(MsgToProtocolMsg(m), nullptr, true)};
  auto r = client.Do(req, 5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->headers.Get("v"), "1");
  auto err = String2Error(r->body);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code(), "SY99999999");

  auto frames = sidecar.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].v, "");
  EXPECT_EQ(frames[0].message, nullptr);
  EXPECT_TRUE(frames[0].error.has_value());
  // raw_body keeps the bytes exactly as sent, even when they could not be read.
  EXPECT_EQ(frames[0].raw_body, req.body);
}

// SetProtocolLevel is called before Start. The server status is left at 5, which appears in the
// built-in report.
TEST(FakeSidecar, StatusReportIsConfigurableAndScriptable) {
  FakeSidecar sidecar;
  sidecar.SetProtocolLevel(2);
  ASSERT_TRUE(sidecar.Start().has_value());
  HttpClient client;
  HttpClient::Request req{"GET", sidecar.base_url() + std::string(kStatusPath), {}, ""};
  auto r = client.Do(req, 5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"Status":5,"Version":"v1.0.0","ProtocolLevel":2})");

  sidecar.Push(Endpoint::kStatus, Step::Status(503, "down"));
  r = client.Do(req, 5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 503);
  // Both GETs count as status requests, but neither is a frame: FrameCount stays 0.
  EXPECT_EQ(sidecar.StatusRequests(), 2u);
  EXPECT_EQ(sidecar.FrameCount(), 0u);
}

// SendToApp against a stand-in app that echoes the request in its form, or
// answers an error frame for the event "fail".
TEST(FakeSidecar, SendToAppInBothForms) {
  // The handler answers in the form of the request's "v" header. It echoes the message with an
  // added "echo" property, or sends the error frame when the body does not read, NeedReply is
  // unset or the event ID is "fail".
  net::HttpServer app;
  app.Handle("POST", "/v1/newmsg",
             [](const net::HttpServer::Request& req, net::HttpServer::Response& resp) {
               bool binary = req.Header("v") == "2";
               resp.headers.Set("v", req.Header("v"));
               auto pm = binary ? Bytes2protoMsg(req.body) : String2protoMsg(req.body);
               if (!pm || !pm->NeedReply || pm->TopicAttribute->at("id") == "fail") {
                 std::string e = ErrorFrameBytes("SY99999973", "refused");
                 resp.body = binary ? e : Base64Encode(e);
                 return;
               }
               pm->AppProps->emplace("echo", "1");
               resp.body = binary ? ProtoMsg2BytesCompatible(*pm, nullptr, true)
                                  : ProtoMsg2String(*pm, nullptr);
             });
  ASSERT_TRUE(app.Start().has_value());
  FakeSidecar sidecar;
  // This sidecar is never started, since SendToApp only acts as a client.
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary);
    auto reply = sidecar.SendToApp(app.address(), *MakeRequest("OPS", "ev", "hello"), binary);
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    // The body comes back unchanged, and the "echo" property shows that the reply came from the
    // app.
    EXPECT_EQ((*reply)->Body, "hello");
    EXPECT_EQ((*reply)->GetAppPropertySilence("echo"), "1");

    auto failed = sidecar.SendToApp(app.address(), *MakeRequest("OPS", "fail", ""), binary);
    ASSERT_FALSE(failed.has_value());
    // The app's error frame becomes the returned error, with its code and text kept.
    EXPECT_EQ(failed.error().code(), "SY99999973");
    EXPECT_EQ(failed.error().Text(), "refused");
  }
  // The address is saved before Stop, so the last call hits a port with no listener. The test
  // expects the failure text to name the refusal.
  std::string dead = app.address();
  app.Stop();
  auto refused = sidecar.SendToApp(dead, *MakeRequest("OPS", "ev", ""), true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("refused"), std::string::npos) << refused.error().Text();
}

}  // namespace
}  // namespace kit::testing
