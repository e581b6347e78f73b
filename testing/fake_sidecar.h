// FakeSidecar: an in-process stand-in for the trusk sidecar, for tests and
// the local simulator.
//
// It listens on loopback (an ephemeral port unless told otherwise) and serves
// what a process calls on its sidecar:
//   POST /v1/send-request-reply-msg   request and reply
//   POST /v1/reply-semi-sync-call     reply to a semi-synchronous call
//   POST /v1/send-topic-msg           publish
//   GET  /v2/status                   {"Status","Version","ProtocolLevel"}
// A POST body is read as the binary frame when the header "v" is exactly "2",
// else as its base64 form, and is answered in the same form with "v" = "2"
// or "1". Every frame received is recorded (endpoint, "v", raw body, decoded
// record and message, or why it could not be read).
//
// Answers come from a script. For each frame the first of these that holds a
// step is used: the queue of its event ID (topic attribute "id"), the default
// of that event ID, the queue of its endpoint, the default of the endpoint;
// a queued step is used once. Without a step the built-in answers apply:
// request-reply gets a message whose body is the empty success envelope
// (kEmptySuccessEnvelope), semi-sync and publish get the frame of an empty
// message, an unreadable frame gets an error frame "SY99999999", and
// "/v2/status" gets {"Status":<server status, 5>,"Version":"v1.0.0",
// "ProtocolLevel":<protocol level, 1>}. Status steps may answer "/v2/status"
// too (a Reply step there gives the built-in report).
//
// It can also play the sidecar's other half: SendToApp posts a frame to a
// process's "/v1/newmsg" the way the sidecar delivers a request.
//
// Thread-safety: every method may be called from any thread, also while
// requests are served. The frame observer is set before Start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/error.h"
#include "kit/common/frame.h"
#include "kit/common/message.h"
#include "kit/common/result.h"
#include "kit/common/text.h"

namespace kit::net {
class HttpClient;
class HttpServer;
}  // namespace kit::net

namespace kit::testing {

enum class Endpoint { kRequestReply, kReplySemiSync, kPublish, kStatus };

inline constexpr std::string_view kRequestReplyPath = "/v1/send-request-reply-msg";
inline constexpr std::string_view kReplySemiSyncPath = "/v1/reply-semi-sync-call";
inline constexpr std::string_view kPublishPath = "/v1/send-topic-msg";
inline constexpr std::string_view kStatusPath = "/v2/status";
inline constexpr std::string_view kNewMsgPath = "/v1/newmsg";

// The body of a successful reply that carries no data.
inline constexpr std::string_view kEmptySuccessEnvelope =
    R"({"errorCode":"0","errorMsg":"","response":null})";

std::string_view EndpointPath(Endpoint e);
// "request-reply", "semi-sync", "publish", "status".
std::string_view EndpointName(Endpoint e);

// The error frame (flag 2) carrying exactly `code` (padded on the left with
// blanks or cut to 10 characters) and `text`.
std::string ErrorFrameBytes(std::string_view code, std::string_view text);

// A message with the given topic type, event ID and body, NeedReply set.
MessagePtr MakeRequest(std::string_view type, std::string_view event_id, std::string_view body);

// One scripted answer.
struct Step {
  enum Kind {
    kReply,      // a message frame of `reply` (the built-in answer when null)
    kError,      // an error frame with `code` and `text`
    kEmptyBody,  // status 200 and no body
    kGarbage,    // status 200 and `body` as it is, which no reader accepts
    kStatus,     // status `status` with `body`
    kClose,      // close the connection without answering
    kReset,      // abort the connection with a TCP reset
  };

  Kind kind = kReply;
  MessagePtr reply;
  std::string code;
  std::string text;
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before answering (or closing)

  static Step Reply(MessagePtr reply);
  // The built-in answer.
  static Step Default();
  static Step ErrorFrame(std::string code, std::string text);
  static Step EmptyBody();
  static Step Garbage(std::string body = std::string("\x02garbage!"));
  static Step Status(int status, std::string body = "");
  static Step Close();
  static Step Reset();
  // The same step, answered after `d`.
  Step After(std::chrono::milliseconds d) const;
};

struct ReceivedFrame {
  Endpoint endpoint = Endpoint::kRequestReply;
  std::string v;                      // the request's "v" header, empty when none
  bool binary = false;                // v == "2"
  std::string raw_body;               // the HTTP body as received
  std::optional<ProtoMessage> proto;  // the frame's record when it read well
  MessagePtr message;                 // the message made from it
  std::optional<Error> error;         // why the frame could not be read
  SystemTime time;
  std::chrono::steady_clock::time_point arrived;  // for time-outs measured on that clock

  // The event ID (topic attribute "id"), empty when unreadable.
  std::string EventId() const;
};

class FakeSidecar {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
  };

  FakeSidecar();
  explicit FakeSidecar(Options options);
  ~FakeSidecar();  // Stop
  FakeSidecar(const FakeSidecar&) = delete;
  FakeSidecar& operator=(const FakeSidecar&) = delete;

  // Called for every recorded frame, on the serving thread, before the
  // answer is written. Set before Start.
  void OnFrame(std::function<void(const ReceivedFrame&)> observer);

  Result<void> Start();
  void Stop();
  std::uint16_t port() const;
  // "127.0.0.1:port" and "http://127.0.0.1:port".
  std::string address() const;
  std::string base_url() const;

  // ---- Script ----
  void Push(Endpoint e, Step step);
  void PushForEvent(std::string_view event_id, Step step);
  void SetDefault(Endpoint e, Step step);
  void SetEventDefault(std::string_view event_id, Step step);
  void ClearScript();
  // Answers every frame of `event_id` with what `responder` returns, before
  // any scripted step; a stand-in for a service behind the sidecar. Runs on
  // the serving thread. An empty function removes it.
  using Responder = std::function<Step(const ReceivedFrame&)>;
  void SetEventResponder(std::string_view event_id, Responder responder);
  // What "/v2/status" reports.
  void SetServerStatus(int status);
  void SetProtocolLevel(int level);

  // ---- Recording ----
  std::vector<ReceivedFrame> Frames() const;
  std::vector<ReceivedFrame> Frames(Endpoint e) const;
  std::size_t FrameCount() const;
  std::size_t FrameCount(Endpoint e) const;
  // Waits until at least `n` frames (of endpoint `e`) arrived; false when
  // the time-out passed first.
  bool WaitForFrames(std::size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForFrames(Endpoint e, std::size_t n, std::chrono::milliseconds timeout) const;
  // Number of "/v2/status" requests served.
  std::size_t StatusRequests() const;
  void ClearFrames();
  // The messages published (endpoint publish) with the event ID, in arrival
  // order; every readable one when `event_id` is empty.
  std::vector<MessagePtr> Published(std::string_view event_id = {}) const;

  // ---- The sidecar's delivery to a process ----
  // POSTs `msg` (NeedReply and NeedAck as the message holds them) to
  // "http://<host_port>/v1/newmsg" in the binary or base64 form and returns
  // the reply message, or the error frame's error, or a failure that names
  // the transport fault, the HTTP status or the unreadable reply.
  Result<MessagePtr> SendToApp(std::string_view host_port, const Message& msg, bool binary,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The same delivery on a client of the caller's.
Result<MessagePtr> SendToApp(net::HttpClient& client, std::string_view host_port,
                             const Message& msg, bool binary,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kit::testing
