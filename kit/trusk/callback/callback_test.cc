/*
 * Tests the callback link over loopback HTTP: the callback server that RegisterCallbackExecutor
 * starts, the calls out to the sidecar (SyncCall, Publish, ReplySemiSyncCall) and how their
 * failures map to error codes, the start sequence with Init and hooks, and the server-status
 * machine. FakeSidecar is a local HttpServer that records every request and answers through a
 * reply function, and FakeExecutor's behaviour is set through public fields. LinkTest resets the
 * link's state and legacy mode before and after each test and captures the log, so tests can match
 * exact log lines. Most tests walk a table of cases under SCOPED_TRACE.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/common/base64.h"
#include "kit/common/frame.h"
#include "kit/common/mode.h"
#include "kit/log/log.h"
#include "kit/net/http_client.h"
#include "kit/net/http_server.h"
#include "kit/trusk/callback/link.h"
#include "testing/log_capture.h"

namespace kit::trusk::callback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::HttpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kWait = 10s;  // deadline of every wait; never reached when things work

// ---- Test peers ------------------------------------------------------------------

// What a request to the fake sidecar carried.
struct Seen {
  std::string method;
  std::string path;
  std::string v;  // the header "v", exact name
  std::string body;
};

// A sidecar stand-in: records every request and answers with `reply`.
class FakeSidecar {
 public:
  using Reply = std::function<void(const HttpServer::Request&, HttpServer::Response&)>;

  // Every method and path lands in the one prefix handler; the server starts here, so url() is
  // usable as soon as the object exists.
  explicit FakeSidecar(Reply reply = nullptr) : reply_(std::move(reply)) {
    server_.HandlePrefix(
        "", "/", [this](const HttpServer::Request& req, HttpServer::Response& resp) {
          // The reply is copied under the lock and run after the lock is released, so a reply that
          // takes long does not hold mu_ against seen() and WaitRequests.
          Reply answer;
          {
            std::lock_guard lock(mu_);
            seen_.push_back({req.method, req.path, std::string(req.Header("v")), req.body});
            answer = reply_;
            cv_.notify_all();
          }
          if (answer) answer(req, resp);
        });
    EXPECT_TRUE(server_.Start());
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // Returns a copy taken under the lock, so the caller can read it while further requests arrive.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits until `n` requests have come.
  bool WaitRequests(std::size_t n) {
    std::unique_lock lock(mu_);
    // False when kWait passes with fewer than n requests recorded.
    return cv_.wait_for(lock, kWait, [&] { return seen_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  Reply reply_;
  HttpServer server_;
};

// Answers with the frame of a message, in base64 ("v: 1") or binary (the
// header named "V", to show that the reader ignores its case).
FakeSidecar::Reply MessageReply(MessagePtr msg, bool binary) {
  return [msg, binary](const HttpServer::Request&, HttpServer::Response& resp) {
    // The frame is built anew on each request from the one captured message.
    ProtoMessage pm = MsgToProtocolMsg(*msg);
    resp.headers.Set(binary ? "V" : "v", binary ? "2" : "1");
    resp.body = binary ? ProtoMsg2BytesCompatible(pm, nullptr, true) : ProtoMsg2String(pm, nullptr);
  };
}

// Sets no "v" header; gives any status with a raw body, such as a non-200 answer or a body that is
// no frame.
FakeSidecar::Reply RawReply(int status, std::string body) {
  return [status, body](const HttpServer::Request&, HttpServer::Response& resp) {
    resp.status = status;
    resp.body = body;
  };
}

// Public fields let each test set the options, the Handle behaviour, Init's result and a step run
// inside Init; by default Handle sends the request message back.
class FakeExecutor : public Executor {
 public:
  using HandleFn = std::function<Result<MessagePtr>(MessagePtr)>;

  Options opts = NewHandlerOptions();
  HandleFn handle = [](MessagePtr m) -> Result<MessagePtr> { return m; };
  Result<void> init_result;
  std::function<void()> on_init;

  Options CallbackOptions() override { return opts; }
  Result<void> Destroy() override { return {}; }
  Result<MessagePtr> Handle(const Context&, MessagePtr msg) override {
    return handle(std::move(msg));
  }
  Result<void> Init() override {
    if (on_init) on_init();
    return init_result;
  }
  // WrapperErrorResponse fills this when Handle fails; in the "Handle fails" case the error's code
  // and text land in it and {{.data}} becomes null.
  std::string ResponseTemplate() override {
    return R"({"errorCode":"{{.errorCode}}","errorMsg":"{{.errorMsg}}","response":{{.data}}})";
  }
};

MessagePtr Msg(std::string body, StringMap props = {}) {
  auto m = NewMessage();
  m->Body = std::move(body);
  for (const auto& [k, v] : props) m->SetAppProperty(k, v);
  return m;
}

std::string Prop(const ProtoMessage& pm, const std::string& key) {
  // The two markers tell a missing map apart from a missing key in a failure message.
  if (!pm.AppProps) return "<absent map>";
  auto it = pm.AppProps->find(key);
  return it == pm.AppProps->end() ? "<absent>" : it->second;
}

std::string BodyOf(const ProtoMessage& pm) {
  // Converts back to a message to read its body; "<bad body>" when the conversion fails.
  auto m = ProtocolMsgToMsg(pm);
  return m ? (*m)->Body : "<bad body>";
}

// ---- Fixture -------------------------------------------------------------------

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset before each test and again in TearDown, so state left by one test does not reach the
    // next, even one that failed midway.
    ResetLinkForTest();
    SetLegacyMode(false);
    // Capture starts after the reset, so Logs() holds only this test's lines;
    // SettingAStatusLogsOnlyAChange relies on that to count exactly two.
    log_.emplace();
  }
  void TearDown() override {
    ResetLinkForTest();
    SetLegacyMode(false);
    log_.reset();
  }

  // The "msg" of every log line so far.
  std::vector<std::string> Logs() const {
    return log_->Messages();
  }
  bool Logged(std::string_view part) const {
    for (const auto& l : Logs()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Counts whole-line matches, unlike Logged, which matches any part.
  int CountLogs(std::string_view exact) const {
    int n = 0;
    for (const auto& l : Logs()) n += l == exact ? 1 : 0;
    return n;
  }

  // Starts the link with `exec` and returns the callback server's port.
  std::uint16_t StartLink(const std::shared_ptr<FakeExecutor>& exec) {
    // Registering the executor starts the link, the callback server included.
    auto r = RegisterCallbackExecutor(exec);
    EXPECT_TRUE(r) << r.error().Text();
    // Blocks until a callback server publishes its port or kWait passes; 0 means none came up.
    std::uint16_t port = WaitCallbackServerPort(kWait);
    EXPECT_NE(port, 0);
    return port;
  }

  net::HttpClient client_;
  std::optional<kit::testing::LogCapture> log_;
};

// ---- Callback server --------------------------------------------------------------

struct Exchange {
  std::string v_name;  // request header name; empty: no header
  std::string v_value;
  std::string body;
};

net::HttpClient::Response PostFrame(net::HttpClient& client, std::uint16_t port,
                                    const Exchange& ex) {
  net::HttpClient::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + std::string(kNewMsgPath);
  // Added with the exact name given, so the "V" case really sends an upper-case name.
  if (!ex.v_name.empty()) req.headers.Add(ex.v_name, ex.v_value);
  req.body = ex.body;
  auto got = client.Do(req, kWait);
  // On a transport failure the default Response comes back, so the case's later checks fail
  // instead of reading a missing value.
  EXPECT_TRUE(got) << (got ? "" : got.error().text);
  return got ? *got : net::HttpClient::Response();
}

// The request frame of a message with body "ping", in either form.
std::string RequestFrame(bool binary, bool need_reply) {
  auto m = Msg("ping", {{"UserLang", "en-US"}});
  m->ID = 42;
  ProtoMessage pm = MsgToProtocolMsg(*m);
  // The flag goes on the protocol form; the server's HandleFrame reads it from there to decide
  // whether a missing reply is an error.
  pm.NeedReply = need_reply;
  // Binary for "v: 2", base64 text for "v: 1" or no header.
  return binary ? ProtoMsg2BytesCompatible(pm, nullptr, true) : ProtoMsg2String(pm, nullptr);
}

// Each case swaps in its Handle, posts a frame and expects status 200 with the request's "v"
// echoed; then it either decodes a message frame and runs check, or expects the decoder to fail
// with the error frame's code and text.
TEST_F(LinkTest, CallbackRequestsAreAnsweredInTheRequestsForm) {
  struct Case {
    std::string name;
    Exchange in;
    FakeExecutor::HandleFn handle;
    std::string reply_v;   // expected response header "v"
    std::string err_code;  // empty: a message frame is expected
    std::string err_text;  // part of the error frame's text
    std::function<void(const ProtoMessage&)> check;
  };
  auto pong = [](MessagePtr in) -> Result<MessagePtr> {
    auto out = Msg("pong:" + in->Body, {{"NeedReply", in->NeedReply ? "1" : "0"}});
    return out;
  };
  auto none = [](MessagePtr) -> Result<MessagePtr> { return MessagePtr(); };
  auto is_pong = [](const ProtoMessage& pm) {
    EXPECT_EQ(BodyOf(pm), "pong:ping");
    EXPECT_EQ(Prop(pm, "NeedReply"), "1");  // the request's flag reached Handle
  };
  const std::vector<Case> cases = {
      {"binary in and out", {"v", "2", RequestFrame(true, true)}, pong, "2", "", "", is_pong},
      {"base64 in and out", {"v", "1", RequestFrame(false, true)}, pong, "1", "", "", is_pong},
      {"no header reads base64", {"", "", RequestFrame(false, true)}, pong, "", "", "", is_pong},
      {"upper-case V is not v",
       {"V", "2", RequestFrame(true, true)},
       pong,
       "",
       "SY99999999",
       "callbackHandler:proto message Unmarshal failed, error=",
       nullptr},
      {"invalid base64",
       {"v", "1", "***not base64***"},
       pong,
       "1",
       "SY99999999",
       "callbackHandler:proto message Unmarshal failed, error=",
       nullptr},
      {"no reply with NeedReply",
       {"v", "2", RequestFrame(true, true)},
       none,
       "2",
       "SY99999999",
       "callbackHandler:reply message is nil,please check",
       nullptr},
      {"no reply without NeedReply",
       {"v", "1", RequestFrame(false, false)},
       none,
       "1",
       "",
       "",
       [](const ProtoMessage& pm) {
         // Handle gave no message and the request did not ask for one, so the server answers with
         // a new empty message: ID 0, session "default", empty maps and body.
         EXPECT_EQ(pm.ID, 0u);
         EXPECT_EQ(pm.SessionName, "default");
         EXPECT_TRUE(pm.AppProps->empty());
         EXPECT_TRUE(pm.TopicAttribute->empty());
         EXPECT_EQ(pm.Body, "");
       }},
      {"Handle fails",
       {"v", "2", RequestFrame(true, true)},
       [](MessagePtr) -> Result<MessagePtr> {
         // The failure comes back as a message frame, not an error frame, built by
         // WrapperErrorResponse from the template.
         return Fail(Errorf(code::kNoEventHandler, "no handler for \"%s\"", "E1"));
       },
       "2",
       "",
       "",
       [](const ProtoMessage& pm) {
         // The error's code appears in both errorCode and RetMsgCode, RetStatus is "F", and the
         // template's {{.data}} is filled with null.
         EXPECT_EQ(Prop(pm, "RetStatus"), "F");
         EXPECT_EQ(Prop(pm, "errorCode"), "SY99999972");
         EXPECT_EQ(Prop(pm, "RetMsgCode"), "SY99999972");
         EXPECT_EQ(Prop(pm, "errorMsg"), "no handler for \"E1\"");
         EXPECT_EQ(
             BodyOf(pm),
             R"({"errorCode":"SY99999972","errorMsg":"no handler for \"E1\"","response":null})");
       }},
      {"Handle throws",
       {"v", "1", RequestFrame(false, true)},
       [](MessagePtr) -> Result<MessagePtr> { throw std::runtime_error("boom"); },
       "1",
       "SY99999999",
       "callbackHandler catch painc:boom",
       nullptr},
  };

  auto exec = std::make_shared<FakeExecutor>();
  FakeExecutor::HandleFn current;
  std::mutex mu;
  // Handle runs on a server thread while the loop reassigns current; mu keeps the two apart, and
  // the link is started once for all cases.
  exec->handle = [&](MessagePtr m) {
    std::lock_guard lock(mu);
    return current(std::move(m));
  };
  std::uint16_t port = StartLink(exec);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      current = c.handle;
    }
    auto resp = PostFrame(client_, port, c.in);
    EXPECT_EQ(resp.status, 200);
    ASSERT_NE(resp.headers.Find("v"), nullptr);
    EXPECT_EQ(*resp.headers.Find("v"), c.reply_v);
    // The echoed "v" picks the decoder: "2" binary, anything else base64 text. In the upper-case
    // "V" case the server's lookup of "v" finds nothing, so the binary frame is read as base64,
    // fails to decode, and "v" comes back empty.
    auto frame = c.reply_v == "2" ? Bytes2protoMsg(resp.body) : String2protoMsg(resp.body);
    if (c.err_code.empty()) {
      ASSERT_TRUE(frame) << frame.error().Text();
      c.check(*frame);
      continue;
    }
    // An error frame does not decode as a message; the decoder's error carries the frame's code
    // and text.
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().code(), c.err_code);
    EXPECT_THAT(frame.error().Text(), HasSubstr(c.err_text));
    // Error frames always carry flag 2.
    std::string raw = c.reply_v == "2" ? resp.body : Base64Decode(resp.body).value_or("");
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw[0], 2);
  }
  // Written by OnFault when the "Handle throws" case's exception reached CallbackHandler.
  EXPECT_TRUE(Logged("callbackHandler painc, error=boom, call stack:["));
}

TEST_F(LinkTest, ClientStatusEndpointReportsTheClient) {
  std::uint16_t port = StartLink(std::make_shared<FakeExecutor>());
  net::HttpClient::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + std::string(kClientStatusPath);
  auto got = client_.Do(req, kWait);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 200);
  // The JSON of the status record after the start: client status, client version and protocol
  // level, under the record's field names.
  EXPECT_EQ(got->body, R"({"Status":4,"Version":"v1.0.0","ProtocolLevel":2})");
}

// 1073741825 is 1 GiB (1073741824) plus one, one byte over the body limit; the server answers 413
// from the head alone.
TEST_F(LinkTest, BodyOverOneGibibyteIsRefusedUnread) {
  std::uint16_t port = StartLink(std::make_shared<FakeExecutor>());
  net::HttpClient::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + std::string(kNewMsgPath);
  req.headers.Add("v", "2");
  req.headers.Add("Content-Length", "1073741825");  // no byte of it is sent
  auto conn = client_.OpenRaw(req, kWait);
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ((*conn)->status(), 413);
}

TEST_F(LinkTest, CallbackServerThatCannotListenReturnsTheError) {
  HttpServer taken;
  ASSERT_TRUE(taken.Start());
  // Ephemeral ports off, so Serve tries the busy port it is given rather than one the system
  // picks.
  UseEphemeralCallbackPortForTest(false);
  auto r = StartCallbackServer(taken.port());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Logged("startUserMsgCallbackServer: start HttpServer failed:"));
  // The start line is logged before listening is tried; with no host passed it shows 127.0.0.1.
  EXPECT_TRUE(Logged(Sprintf("Start callback endpoint, listen addr=127.0.0.1:%d", taken.port())));
}

// ---- Calls to the sidecar -----------------------------------------------------------

TEST_F(LinkTest, SyncCallSendsTimeoutAndStripsItFromTheReply) {
  // The _TO1 to _TO3 properties on the reply must be removed by SyncCall; "keep" must survive.
  auto reply = Msg("answer", {{"_TO1", "1"}, {"_TO2", "2"}, {"_TO3", "3"}, {"keep", "k"}});
  FakeSidecar sidecar(MessageReply(reply, /*binary=*/true));
  SetTruskServerAddr(sidecar.url());

  auto req = Msg("question");
  // 30s goes out as _TO1 in milliseconds: 30 × 1000 = 30000, checked below.
  auto got = SyncCall(req, 30s);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)->Body, "answer");
  EXPECT_EQ((*got)->GetAppPropertySilence("keep"), "k");
  for (const char* k : {"_TO1", "_TO2", "_TO3"})
    EXPECT_FALSE((*got)->GetAppProperty(k).second) << k;

  // Without the status machine the frame goes in base64 with "v" = "1".
  auto seen = sidecar.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, kSyncCallPath);
  EXPECT_EQ(seen[0].v, "1");
  auto sent = String2protoMsg(seen[0].body);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(Prop(*sent, "_TO1"), "30000");
  EXPECT_EQ(BodyOf(*sent), "question");
}

TEST_F(LinkTest, CallsWithoutMessageFail) {
  // A null message fails each of the three calls with the text "Null pointer error"; Publish and
  // ReplySemiSyncCall also log it.
  EXPECT_EQ(SyncCall(nullptr, 1s).error().code(), "SY99999999");
  EXPECT_EQ(SyncCall(nullptr, 1s).error().Text(), "Null pointer error");
  EXPECT_EQ(Publish(nullptr).error().Text(), "Null pointer error");
  EXPECT_EQ(ReplySemiSyncCall(nullptr).error().Text(), "Null pointer error");
  EXPECT_TRUE(Logged("Publish msg=nil"));
  EXPECT_TRUE(Logged("ReplySemiSyncCall msg=nil"));
}

enum class Op { kSync, kPublish, kSemi };

TEST_F(LinkTest, CallFailuresMapToCodes) {
  // A port that nothing listens on.
  std::string dead_url;
  {
    HttpServer gone;
    ASSERT_TRUE(gone.Start());
    dead_url = "http://127.0.0.1:" + std::to_string(gone.port());
  }
  struct Case {
    std::string name;
    Op op;
    FakeSidecar::Reply reply;  // null: nothing listens
    std::chrono::nanoseconds timeout;
    std::string code;  // empty: the error is not a coded one
    std::string text;  // part of the error's text
  };
  // kReset and kClose end the connection in two ways that map to different codes in the table.
  auto reset = [](const HttpServer::Request&, HttpServer::Response& r) {
    r.action = HttpServer::Response::kReset;
  };
  auto close = [](const HttpServer::Request&, HttpServer::Response& r) {
    r.action = HttpServer::Response::kClose;
  };
  // A 5s delay against a 200ms time-out gives the deadline code.
  auto slow = [](const HttpServer::Request&, HttpServer::Response& r) { r.delay = 5s; };
  auto error_frame = [](const HttpServer::Request&, HttpServer::Response& r) {
    r.headers.Set("v", "2");
    r.body = Error2BytesCompatible(New(code::kEncodeRequest, Error("bad body")), true);
  };
  const std::vector<Case> cases = {
      {"refused sync", Op::kSync, nullptr, 5s, "SY99999995", ""},
      {"refused publish", Op::kPublish, nullptr, 5s, "SY99999995", ""},
      {"refused semi-sync", Op::kSemi, nullptr, 5s, "SY99999995", ""},
      {"reset", Op::kSync, reset, 5s, "SY99999994", ""},
      {"closed before reply", Op::kPublish, close, 5s, "SY99999997", "Connection closed, url=["},
      {"deadline", Op::kSync, slow, 200ms, "SY99999998", ""},
      {"negative time-out", Op::kSync, RawReply(200, ""), -1s, "SY99999998", ""},
      {"non-200", Op::kPublish, RawReply(503, "down"), 5s, "SY99999999",
       "postRequest StatusCode != 200,fullURL="},
      {"undecodable sync reply", Op::kSync, RawReply(200, "!!!"), 5s, "SY99999999", ""},
      {"undecodable publish reply is the decoder's error", Op::kPublish, RawReply(200, "!!!"), 5s,
       "", ""},
      {"empty sync reply", Op::kSync, RawReply(200, ""), 5s, "SY99999999", "inputstr invalid:[]"},
      {"empty publish reply", Op::kPublish, RawReply(200, ""), 5s, "SY99999999",
       "inputstr invalid:[]"},
      {"error frame reply", Op::kSemi, error_frame, 5s, "SY99999984", "bad body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeSidecar> sidecar;
    // A null reply means no sidecar at all, and the call goes to the unused port.
    if (c.reply) sidecar.emplace(c.reply);
    const std::string url = sidecar ? sidecar->url() : dead_url;
    SetTruskServerAddr(url);
    Result<void> r;
    switch (c.op) {
      case Op::kSync: {
        // Only SyncCall returns a message; its error is moved into r so every op is checked the
        // same way.
        auto got = SyncCall(Msg("x"), c.timeout);
        if (!got) r = Fail(got.error());
        break;
      }
      case Op::kPublish:
        r = Publish(Msg("x"));
        break;
      case Op::kSemi:
        r = ReplySemiSyncCall(Msg("x"));
        break;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code) << r.error().Text();
    EXPECT_THAT(r.error().Text(), HasSubstr(c.text));
    // Two cases check the whole text: the URL with the publish path, and for non-200 the status as
    // well.
    if (c.name == "closed before reply") {
      EXPECT_EQ(r.error().Text(),
                "Connection closed, url=[" + url + std::string(kPublishPath) + "]");
    }
    if (c.name == "non-200") {
      EXPECT_EQ(r.error().Text(), "postRequest StatusCode != 200,fullURL=" + url +
                                      std::string(kPublishPath) + ",statusCode=503");
    }
    // A negative time-out fails before anything is sent.
    if (c.name == "negative time-out") {
      EXPECT_TRUE(sidecar->seen().empty());
    }
  }
  EXPECT_TRUE(Logged("post to server failed err="));
}

TEST_F(LinkTest, PublishSucceedsOnAMessageFrameReply) {
  // A base64 message frame with an empty body counts as success for both Publish and
  // ReplySemiSyncCall.
  FakeSidecar sidecar(MessageReply(Msg(""), /*binary=*/false));
  SetTruskServerAddr(sidecar.url());
  auto m = Msg("event", {{"p", "1"}});
  m->SetTopicValue(topic::kType, "EVT");
  m->SetTopicValue("dstUrl", "http://u:TopicPw1@h/");  // shown masked, as sent as it is
  ASSERT_TRUE(Publish(m));
  ASSERT_TRUE(ReplySemiSyncCall(m));
  auto seen = sidecar.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, kPublishPath);
  EXPECT_EQ(seen[1].path, kReplySemiSyncCallPath);
  // In the log the user and password of dstUrl are both replaced by ******.
  EXPECT_TRUE(Logged(
      "publish message, msg.TopicAttribute=[map[dstUrl:http://******@h/ type:EVT]],"
      "msg.AppProps=[[p:1]],msg.Body=[event]"));
}

// ---- Start of the link and hooks ---------------------------------------------------

TEST_F(LinkTest, StartRunsInitThenHooksThenSetsStarted) {
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  };
  auto exec = std::make_shared<FakeExecutor>();
  // The executor's ServerAddress becomes TruskServerAddr once the start is done.
  exec->opts.ServerAddress = "http://127.0.0.1:1";
  // Records the client status seen inside Init, which must be STARTING-INIT.
  exec->on_init = [&] { note("init:" + std::string(ClientStatusName(GetClientStatus()))); };
  RegisterInitHookFunc(
      "sync",
      [&]() -> Result<void> {
        note("sync:" + std::string(ClientStatusName(GetClientStatus())));
        return {};
      },
      true);
  RegisterInitHookFunc(
      "async",
      [&]() -> Result<void> {
        note("async");
        return Fail(Error("async trouble"));  // logged, does not fail the start
      },
      false);

  ASSERT_TRUE(RegisterCallbackExecutor(exec));
  // Only Init's place is fixed; the hooks' order is not checked.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "init:STARTING-INIT");
  EXPECT_THAT(events,
              ::testing::UnorderedElementsAre("init:STARTING-INIT", "sync:STARTING-INIT", "async"));
  // Without the status machine the server status is set to STARTED directly, as the last logged
  // line says.
  EXPECT_EQ(GetClientStatus(), kClientStarted);
  EXPECT_EQ(GetServerStatus(), kServerStarted);
  EXPECT_EQ(TruskServerAddr(), "http://127.0.0.1:1");
  EXPECT_EQ(RegisteredExecutor(), exec);
  EXPECT_NE(WaitCallbackServerPort(kWait), 0);
  EXPECT_TRUE(Logged("Running async hook function[async] failed, error=async trouble"));
  EXPECT_TRUE(Logged("Service config, run hook[async] end!"));
  EXPECT_TRUE(Logged("Run hook[sync] end!"));
  EXPECT_TRUE(Logged("Running hook function successfully!"));
  EXPECT_TRUE(Logged("Skip client side status FSM, set server status to `STARTED`..."));
}

TEST_F(LinkTest, AHookRegisteredAgainReplacesTheFirst) {
  // Both registrations use the name "h"; only the second runs, once.
  int first = 0, second = 0;
  RegisterInitHookFunc(
      "h",
      [&]() -> Result<void> {
        ++first;
        return {};
      },
      true);
  RegisterInitHookFunc(
      "h",
      [&]() -> Result<void> {
        ++second;
        return {};
      },
      true);
  ASSERT_TRUE(RunHookHandleFunc());
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST_F(LinkTest, NoHooksIsSuccess) {
  ASSERT_TRUE(RunHookHandleFunc());
  // With no hooks registered the run succeeds and logs that it skipped them.
  EXPECT_TRUE(Logged("FSM hasn't registered any function, skip run hook..."));
}

TEST_F(LinkTest, FatalStartFailures) {
  // An Init failure fails the start unless legacy mode is on, and a failing sync hook fails it
  // too; a failed start leaves the client not STARTED and the server STOP.
  struct Case {
    std::string name;
    bool legacy;
    bool init_fails;
    bool hook_fails;
    std::string error;  // empty: the start succeeds
  };
  const std::vector<Case> cases = {
      {"init fails", false, true, false, "init callback executor failed, error=init trouble"},
      {"init fails in legacy mode", true, true, false, ""},
      {"sync hook fails", false, false, true,
       "run hook handle function failed, error=hook trouble"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one fixture, so each resets the link itself.
    ResetLinkForTest();
    SetLegacyMode(c.legacy);
    auto exec = std::make_shared<FakeExecutor>();
    if (c.init_fails) exec->init_result = Fail(Errorf(code::kSystemInternalError, "init trouble"));
    if (c.hook_fails) {
      RegisterInitHookFunc(
          "bad", []() -> Result<void> { return Fail(Error("hook trouble")); }, true);
    }
    auto r = RegisterCallbackExecutor(exec);
    SetLegacyMode(false);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
      EXPECT_EQ(GetClientStatus(), kClientStarted);
      continue;
    }
    ASSERT_FALSE(r);
    // The start's error wraps the cause's text with the step that failed.
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_NE(GetClientStatus(), kClientStarted);
    EXPECT_EQ(GetServerStatus(), kServerStop);
  }
  EXPECT_TRUE(Logged("Running sync hook function[bad] failed, error=hook trouble"));
}

// ---- Status machine ----------------------------------------------------------------

TEST_F(LinkTest, SettingAStatusLogsOnlyAChange) {
  // Setting the same status twice logs one line; status 9 has no name, so it shows as ``; two
  // lines in all.
  SetClientStatus(kClientStartingInit);
  SetClientStatus(kClientStartingInit);
  SetServerStatus(9);
  EXPECT_EQ(GetServerStatus(), 9);
  EXPECT_EQ(CountLogs(">>>CLIENT:Change client status from `STOP` to `STARTING-INIT`"), 1);
  EXPECT_EQ(CountLogs(">>>SERVER:Change server status from `STOP` to ``"), 1);
  EXPECT_EQ(Logs().size(), 2u);
}

TEST_F(LinkTest, WaitingForServerStatusEnds) {
  // Cancelled before the cases are built, so the "shutdown" case sees an already ended context.
  auto [stopped, cancel] = Context().WithCancel();
  cancel();
  struct Case {
    std::string name;
    int status;
    Context shutdown;
    std::chrono::milliseconds max_wait;
    std::string last_line;
  };
  const std::vector<Case> cases = {
      {"status reached", kServerStarted, Context(), kNoMaxWait,
       "Server's status is `STARTED`, pass!"},
      {"shutdown", kServerStop, stopped, kNoMaxWait,
       "Server side FSM shutdown, stop waiting and exit!"},
      {"time-out", kServerStop, Context(), 20ms, "Server status Waiting timeout 20ms, exit!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetServerStatus(c.status);
    // With a 5ms interval it waits until the status is one of the two listed, the context ends, or
    // max_wait passes; the last log line tells which.
    WaitingForServerStatus(c.shutdown, 5ms, c.max_wait, {kServerStartingCanSend, kServerStarted});
    auto logs = Logs();
    EXPECT_EQ(logs.back(), c.last_line);
  }
  EXPECT_TRUE(Logged("Start waiting for Server's status to [`STARTING-CAN-SEND`,`STARTED`]"));
  // Logged by the cases whose status is STOP while they wait.
  EXPECT_TRUE(Logged("Server's status is `STOP`, waiting..."));
}

// Answers the status poll with `body` and counts the polls.
FakeSidecar::Reply StatusReply(int status, std::string body) {
  // Only "/v2/status" gets the given status and body; any other path gets an empty binary message
  // frame, so a Publish made meanwhile succeeds.
  return [status, body](const HttpServer::Request& req, HttpServer::Response& resp) {
    if (req.path == "/v2/status") {
      resp.status = status;
      resp.body = body;
      return;
    }
    resp.headers.Set("v", "2");
    resp.body = ProtoMsg2BytesCompatible(MsgToProtocolMsg(*NewMessage()), nullptr, true);
  };
}

TEST_F(LinkTest, StatusMachineStartsOnceTheSidecarCanSendAndSwitchesToBinary) {
  // Keys in another case and an unknown key are read as the record's.
  FakeSidecar sidecar(StatusReply(200, R"({"status":5,"PROTOCOLLEVEL":2,"other":true})"));
  int hook_ran = 0;
  RegisterInitHookFunc(
      "h",
      [&]() -> Result<void> {
        // Hooks run while the client status is STARTING-RUNNING-HOOK.
        EXPECT_EQ(GetClientStatus(), kClientStartingRunningHook);
        ++hook_ran;
        return {};
      },
      true);

  // Returns once the client has started; by then the hook has run and the poll has set the server
  // status and protocol level.
  ASSERT_TRUE(StartClientSideStatusFSM(5, sidecar.url(), 5ms));
  EXPECT_EQ(hook_ran, 1);
  EXPECT_EQ(GetClientStatus(), kClientStarted);
  EXPECT_EQ(GetServerStatus(), kServerStarted);
  // The protocol level 2 read from the poll makes later frames binary, as the Publish below shows
  // with "v" = "2".
  EXPECT_EQ(ServerProtocolLevel(), 2);

  SetTruskServerAddr(sidecar.url());
  ASSERT_TRUE(Publish(Msg("bin")));
  bool found = false;
  for (const Seen& s : sidecar.seen()) {
    // Status polls share the record of requests; only the publish is checked.
    if (s.path != kPublishPath) continue;
    found = true;
    EXPECT_EQ(s.v, "2");
    auto pm = Bytes2protoMsg(s.body);
    ASSERT_TRUE(pm) << pm.error().Text();
    EXPECT_EQ(BodyOf(*pm), "bin");
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(Logged(
      "Start client side status FSM(check interval is 5 Milliseconds), client callback API=[" +
      sidecar.url() + "/v2/status]..."));
}

TEST_F(LinkTest, PollResultsAreStored) {
  // A failing poll, non-200 or a body that is not JSON, sets the server to STOP; a number with no
  // name is kept as it is.
  struct Case {
    std::string name;
    int http_status;
    std::string body;
    int want;
    std::string log_part;
  };
  const std::vector<Case> cases = {
      {"503 stops", 503, "down", kServerStop,
       "get server status failed:postMessage httpResponse.StatusCode != 200, HTTP/1.1 503 Service "
       "Unavailable\r\n"},
      {"not JSON stops", 200, "<html>", kServerStop, "get server status failed:"},
      {"unknown number kept", 200, R"({"Status":9})", 9,
       "get server status successfully, current server status is: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from STARTED so a move to STOP is visible.
    SetServerStatus(kServerStarted);
    FakeSidecar sidecar(StatusReply(c.http_status, c.body));
    auto [stop, cancel] = Context().WithCancel();
    // The status machine runs on its own thread until stop is cancelled.
    std::thread poller([stop = stop, url = sidecar.url()] { ClientSideStatusFSM(stop, 2, url); });
    // The loop stores a poll's result before it makes the next one.
    EXPECT_TRUE(sidecar.WaitRequests(2));
    cancel();
    // Joined before reading the status, so the last poll's result is in place.
    poller.join();
    EXPECT_EQ(GetServerStatus(), c.want);
    EXPECT_TRUE(Logged(c.log_part));
  }
  // The failure line holds the whole response: status line, headers, a blank line, then the body
  // "down".
  EXPECT_TRUE(
      Logged("\r\n\r\ndown, set server status to `STOP` "));  // the whole response, body last
}

}  // namespace
}  // namespace kit::trusk::callback
