/*
 * Serves a sidecar's HTTP interface for tests, with three POST frame endpoints and one GET status
 * endpoint on a net::HttpServer. Each frame is decoded, shown to the observer, recorded and
 * announced to waiters. It is then answered by an event responder if one is set; otherwise by a
 * scripted Step taken from the event queue, the event default, the endpoint queue or the endpoint
 * default, in that order; otherwise by the built-in answer. An answer uses the request's own form:
 * "v" "2" means binary, anything else means text. SendToApp drives the other direction, posting a
 * message to an application's new-message path and decoding its reply.
 */
#include "testing/fake_sidecar.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "kit/common/base64.h"
#include "kit/common/format.h"
#include "kit/net/http_client.h"
#include "kit/net/http_server.h"

namespace kit::testing {
namespace {

// The status endpoint is left out, since it is answered on GET by ServeStatus and takes no frame.
constexpr Endpoint kFrameEndpoints[] = {Endpoint::kRequestReply, Endpoint::kReplySemiSync,
                                        Endpoint::kPublish};

// Writes the low `bytes` bytes of v, most significant first. Example: v = 0x0102 with bytes = 4
// gives 00 00 01 02.
void PutUint(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The body of a frame in the form the request used.
std::string InForm(std::string bytes, bool binary) {
  return binary ? std::move(bytes) : Base64Encode(bytes);
}

std::string MessageFrame(const Message& m, bool binary) {
  ProtoMessage pm = MsgToProtocolMsg(m);
  return binary ? ProtoMsg2BytesCompatible(pm, nullptr, true) : ProtoMsg2String(pm, nullptr);
}

}  // namespace

// The empty string is returned only for a value outside the four enumerators.
std::string_view EndpointPath(Endpoint e) {
  switch (e) {
    case Endpoint::kRequestReply:
      return kRequestReplyPath;
    case Endpoint::kReplySemiSync:
      return kReplySemiSyncPath;
    case Endpoint::kPublish:
      return kPublishPath;
    case Endpoint::kStatus:
      return kStatusPath;
  }
  return "";
}

std::string_view EndpointName(Endpoint e) {
  switch (e) {
    case Endpoint::kRequestReply:
      return "request-reply";
    case Endpoint::kReplySemiSync:
      return "semi-sync";
    case Endpoint::kPublish:
      return "publish";
    case Endpoint::kStatus:
      return "status";
  }
  return "";
}

// Layout: one 0x02 byte, a 4-byte big-endian length that counts the code field plus the text, the
// code field, and then the text. A code longer than LengthOfErrorCode is cut off, and a shorter
// one gets leading spaces so the field always has LengthOfErrorCode bytes.
std::string ErrorFrameBytes(std::string_view code, std::string_view text) {
  std::string field(code.substr(0, LengthOfErrorCode));
  field.insert(0, LengthOfErrorCode - field.size(), ' ');
  std::string out;
  out += '\x02';
  PutUint(out, LengthOfErrorCode + text.size(), 4);
  out += field;
  out += text;
  return out;
}

MessagePtr MakeRequest(std::string_view type, std::string_view event_id, std::string_view body) {
  auto m = NewMessage();
  m->SetTopicValue(topic::kType, type);
  m->SetTopicValue(topic::kId, event_id);
  // Marked as wanting a reply, so the receiver treats it as request-reply traffic.
  m->NeedReply = true;
  m->Body.assign(body);
  return m;
}

// Sets only the reply and leaves kind at its default, the same kind that Default() returns. A Step
// of that kind with no reply gets the built-in answer in ServeFrame.
Step Step::Reply(MessagePtr reply) {
  Step s;
  s.reply = std::move(reply);
  return s;
}
Step Step::Default() { return Step(); }
Step Step::ErrorFrame(std::string code, std::string text) {
  Step s;
  s.kind = kError;
  s.code = std::move(code);
  s.text = std::move(text);
  return s;
}
Step Step::EmptyBody() {
  Step s;
  s.kind = kEmptyBody;
  return s;
}
Step Step::Garbage(std::string body) {
  Step s;
  s.kind = kGarbage;
  s.body = std::move(body);
  return s;
}
Step Step::Status(int status, std::string body) {
  Step s;
  s.kind = kStatus;
  s.status = status;
  s.body = std::move(body);
  return s;
}
Step Step::Close() {
  Step s;
  s.kind = kClose;
  return s;
}
Step Step::Reset() {
  Step s;
  s.kind = kReset;
  return s;
}
// Returns a copy. The delay is passed on as the response delay by both ServeFrame and ServeStatus.
Step Step::After(std::chrono::milliseconds d) const {
  Step s = *this;
  s.delay = d;
  return s;
}

// Empty for a frame that did not decode into a message, so that frame matches no event script or
// responder registered under a real event ID.
std::string ReceivedFrame::EventId() const {
  return message ? message->GetMsgTopicId() : std::string();
}

struct FakeSidecar::Impl {
  explicit Impl(Options o) : opts(std::move(o)) {
    net::HttpServer::Options so;
    so.host = opts.host;
    so.port = opts.port;
    server = std::make_unique<net::HttpServer>(so);
  }

  Options opts;
  std::unique_ptr<net::HttpServer> server;
  std::function<void(const ReceivedFrame&)> observer;

  // Guards every field from here to protocol_level. arrived is notified after each frame is
  // recorded.
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::vector<ReceivedFrame> frames;
  std::size_t status_requests = 0;
  // Queued steps are used once each, in FIFO order. Defaults are never used up and apply whenever
  // the matching queue is empty.
  std::map<Endpoint, std::deque<Step>> endpoint_queue;
  std::map<Endpoint, Step> endpoint_default;
  // The transparent comparator allows lookups without building a std::string key.
  std::map<std::string, std::deque<Step>, std::less<>> event_queue;
  std::map<std::string, Step, std::less<>> event_default;
  std::map<std::string, Responder, std::less<>> responders;
  // Reported by the status endpoint until SetServerStatus or SetProtocolLevel changes them.
  int server_status = 5;
  int protocol_level = 1;

  std::unique_ptr<net::HttpClient> client;  // for SendToApp, made on first use
  std::once_flag client_once;

  // The step for a frame; nullopt for the built-in answer. Takes `mu`.
  std::optional<Step> NextStep(Endpoint e, const std::string& event_id) {
    // Example: with one queued step for event "E" and an endpoint default, the first "E" frame
    // gets the queued step. The second gets E's event default if one is set, then the endpoint
    // queue, and only then the endpoint default.
    std::lock_guard lock(mu);
    // Unreadable frames and status requests have no event ID and so go straight to the endpoint
    // scripts.
    if (!event_id.empty()) {
      if (auto it = event_queue.find(event_id); it != event_queue.end() && !it->second.empty()) {
        Step s = std::move(it->second.front());
        it->second.pop_front();
        return s;
      }
      if (auto it = event_default.find(event_id); it != event_default.end()) return it->second;
    }
    if (auto it = endpoint_queue.find(e); it != endpoint_queue.end() && !it->second.empty()) {
      Step s = std::move(it->second.front());
      it->second.pop_front();
      return s;
    }
    if (auto it = endpoint_default.find(e); it != endpoint_default.end()) return it->second;
    return std::nullopt;
  }

  void ServeFrame(Endpoint e, const net::HttpServer::Request& req, net::HttpServer::Response& resp);
  void ServeStatus(net::HttpServer::Response& resp);
};

void FakeSidecar::Impl::ServeFrame(Endpoint e, const net::HttpServer::Request& req,
                                   net::HttpServer::Response& resp) {
  ReceivedFrame f;
  f.endpoint = e;
  f.v = std::string(req.Header("v"));
  // Only the exact value "2" selects binary; a missing or other "v" is read as text.
  f.binary = f.v == "2";
  f.raw_body = req.body;
  f.time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  f.arrived = std::chrono::steady_clock::now();
  auto pm = f.binary ? Bytes2protoMsg(req.body) : String2protoMsg(req.body);
  // The protocol message is kept even when it does not convert into a Message, and the error of
  // whichever stage failed is stored.
  if (pm) {
    auto msg = ProtocolMsgToMsg(*pm);
    if (msg) {
      f.message = std::move(*msg);
    } else {
      f.error = msg.error();
    }
    f.proto = std::move(*pm);
  } else {
    f.error = pm.error();
  }
  // The observer runs before the frame is recorded and without mu, so it sees each frame before
  // any waiter does.
  if (observer) observer(f);

  // These values are copied out because f is moved into frames below.
  const bool binary = f.binary;
  const bool readable = f.message != nullptr;
  std::string event_id = f.EventId();
  std::string unreadable = f.error ? f.error->Text() : std::string();
  Responder responder;
  std::optional<ReceivedFrame> answered;  // the frame a responder answers
  {
    std::lock_guard lock(mu);
    // The responder is only copied under mu and is called after the lock is released, so it runs
    // without holding the sidecar's mutex.
    if (auto it = responders.find(event_id); it != responders.end()) {
      responder = it->second;
      answered = f;
    }
    frames.push_back(std::move(f));
  }
  arrived.notify_all();

  std::optional<Step> step;
  // A responder takes precedence over every script and consumes no queued step.
  if (responder) {
    step = responder(*answered);
  } else {
    step = NextStep(e, event_id);
  }
  if (!step) step = Step::Default();
  resp.delay = step->delay;
  // The reply's "v" header follows the request's form.
  resp.headers.Set("v", binary ? "2" : "1");
  switch (step->kind) {
    case Step::kReply:
      if (step->reply) {
        resp.body = MessageFrame(*step->reply, binary);
      } else if (!readable) {
        resp.body = InForm(ErrorFrameBytes(code::kSystemInternalError,
                                           "fake sidecar: frame unreadable: " + unreadable),
                           binary);
      } else {
        Message m;
        // Only request-reply gets the empty success envelope as its body; semi-sync and publish
        // get a message with an empty body.
        if (e == Endpoint::kRequestReply) m.Body.assign(kEmptySuccessEnvelope);
        resp.body = MessageFrame(m, binary);
      }
      break;
    case Step::kError:
      resp.body = InForm(ErrorFrameBytes(step->code, step->text), binary);
      break;
    case Step::kEmptyBody:
      break;
    // Sent as given, without base64 even in text form, so a client's parser can be fed any bytes.
    case Step::kGarbage:
      resp.body = step->body;
      break;
    case Step::kStatus:
      resp.status = step->status;
      resp.body = step->body;
      break;
    case Step::kClose:
      resp.action = net::HttpServer::Response::kClose;
      break;
    case Step::kReset:
      resp.action = net::HttpServer::Response::kReset;
      break;
  }
}

void FakeSidecar::Impl::ServeStatus(net::HttpServer::Response& resp) {
  // Counted whatever step answers, including close and reset, until ClearFrames.
  int status = 0;
  int level = 0;
  {
    std::lock_guard lock(mu);
    ++status_requests;
    status = server_status;
    level = protocol_level;
  }
  // Status requests carry no event ID, so only Push and SetDefault for kStatus script them.
  std::optional<Step> step = NextStep(Endpoint::kStatus, "");
  if (!step) step = Step::Default();
  resp.delay = step->delay;
  switch (step->kind) {
    case Step::kReply:
      resp.headers.Set("Content-Type", "application/json");
      // Example: with the initial values this gives
      // {"Status":5,"Version":"v1.0.0","ProtocolLevel":1}.
      resp.body = Sprintf(R"({"Status":%d,"Version":"v1.0.0","ProtocolLevel":%d})", status, level);
      break;
    case Step::kError:
      // Unlike frame endpoints, an error step here becomes HTTP 500 with "code text" as a plain
      // body.
      resp.status = 500;
      resp.body = step->code + " " + step->text;
      break;
    case Step::kEmptyBody:
      break;
    case Step::kGarbage:
      resp.body = step->body;
      break;
    case Step::kStatus:
      resp.status = step->status;
      resp.body = step->body;
      break;
    case Step::kClose:
      resp.action = net::HttpServer::Response::kClose;
      break;
    case Step::kReset:
      resp.action = net::HttpServer::Response::kReset;
      break;
  }
}

FakeSidecar::FakeSidecar() : FakeSidecar(Options()) {}
FakeSidecar::FakeSidecar(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  for (Endpoint e : kFrameEndpoints) {
    // The handlers reach impl_ through `this`, and the destructor stops the server before impl_ is
    // destroyed.
    impl_->server->Handle(
        "POST", EndpointPath(e),
        [this, e](const net::HttpServer::Request& req, net::HttpServer::Response& resp) {
          impl_->ServeFrame(e, req, resp);
        });
  }
  impl_->server->Handle("GET", kStatusPath,
                        [this](const net::HttpServer::Request&, net::HttpServer::Response& resp) {
                          impl_->ServeStatus(resp);
                        });
}

FakeSidecar::~FakeSidecar() { Stop(); }

void FakeSidecar::OnFrame(std::function<void(const ReceivedFrame&)> observer) {
  impl_->observer = std::move(observer);
}

Result<void> FakeSidecar::Start() { return impl_->server->Start(); }
void FakeSidecar::Stop() { impl_->server->Stop(); }
std::uint16_t FakeSidecar::port() const { return impl_->server->port(); }
std::string FakeSidecar::address() const { return impl_->server->address(); }
std::string FakeSidecar::base_url() const { return "http://" + address(); }

// Appended at the back, so steps pushed for the same endpoint are used in the order they were
// pushed.
void FakeSidecar::Push(Endpoint e, Step step) {
  std::lock_guard lock(impl_->mu);
  impl_->endpoint_queue[e].push_back(std::move(step));
}

void FakeSidecar::PushForEvent(std::string_view event_id, Step step) {
  std::lock_guard lock(impl_->mu);
  impl_->event_queue[std::string(event_id)].push_back(std::move(step));
}

void FakeSidecar::SetDefault(Endpoint e, Step step) {
  std::lock_guard lock(impl_->mu);
  impl_->endpoint_default[e] = std::move(step);
}

void FakeSidecar::SetEventDefault(std::string_view event_id, Step step) {
  std::lock_guard lock(impl_->mu);
  impl_->event_default[std::string(event_id)] = std::move(step);
}

// Leaves responders, recorded frames, the status counter and the status values untouched.
void FakeSidecar::ClearScript() {
  std::lock_guard lock(impl_->mu);
  impl_->endpoint_queue.clear();
  impl_->endpoint_default.clear();
  impl_->event_queue.clear();
  impl_->event_default.clear();
}

void FakeSidecar::SetEventResponder(std::string_view event_id, Responder responder) {
  std::lock_guard lock(impl_->mu);
  // An empty responder removes the one for this event, so its frames go back to the scripts.
  if (responder) {
    impl_->responders[std::string(event_id)] = std::move(responder);
  } else {
    impl_->responders.erase(std::string(event_id));
  }
}

// Only decodable publish frames count. An empty event_id returns all of them, in arrival order.
std::vector<MessagePtr> FakeSidecar::Published(std::string_view event_id) const {
  std::lock_guard lock(impl_->mu);
  std::vector<MessagePtr> out;
  for (const auto& f : impl_->frames) {
    if (f.endpoint != Endpoint::kPublish || !f.message) continue;
    if (event_id.empty() || f.EventId() == event_id) out.push_back(f.message);
  }
  return out;
}

void FakeSidecar::SetServerStatus(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->server_status = status;
}

void FakeSidecar::SetProtocolLevel(int level) {
  std::lock_guard lock(impl_->mu);
  impl_->protocol_level = level;
}

std::vector<ReceivedFrame> FakeSidecar::Frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

std::vector<ReceivedFrame> FakeSidecar::Frames(Endpoint e) const {
  std::lock_guard lock(impl_->mu);
  std::vector<ReceivedFrame> out;
  for (const auto& f : impl_->frames) {
    if (f.endpoint == e) out.push_back(f);
  }
  return out;
}

std::size_t FakeSidecar::FrameCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames.size();
}

std::size_t FakeSidecar::FrameCount(Endpoint e) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& f : impl_->frames) n += f.endpoint == e ? 1 : 0;
  return n;
}

// Counts every frame recorded since the last ClearFrames and returns whether the count was reached
// before the time-out.
bool FakeSidecar::WaitForFrames(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->frames.size() >= n; });
}

bool FakeSidecar::WaitForFrames(Endpoint e, std::size_t n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, timeout, [&] {
    std::size_t k = 0;
    for (const auto& f : impl_->frames) k += f.endpoint == e ? 1 : 0;
    return k >= n;
  });
}

std::size_t FakeSidecar::StatusRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->status_requests;
}

void FakeSidecar::ClearFrames() {
  std::lock_guard lock(impl_->mu);
  impl_->frames.clear();
  // The status counter is reset along with the frames.
  impl_->status_requests = 0;
}

Result<MessagePtr> FakeSidecar::SendToApp(std::string_view host_port, const Message& msg,
                                          bool binary, std::chrono::milliseconds timeout) {
  // The client is made once, on the first call, even when several threads call at once.
  std::call_once(impl_->client_once, [&] { impl_->client = std::make_unique<net::HttpClient>(); });
  return testing::SendToApp(*impl_->client, host_port, msg, binary, timeout);
}

// A transport error or any status other than 200 becomes a plain error that names the URL. The
// reply is decoded as binary only when its "v" header is "2", whatever form was sent.
Result<MessagePtr> SendToApp(net::HttpClient& client, std::string_view host_port,
                             const Message& msg, bool binary, std::chrono::milliseconds timeout) {
  ProtoMessage pm = MsgToProtocolMsg(msg);
  // The sidecar's delivery carries the flags the sender asked for.
  pm.NeedReply = msg.NeedReply;
  pm.NeedAck = msg.NeedAck;
  net::HttpClient::Request req;
  req.method = "POST";
  req.url = "http://" + std::string(host_port) + std::string(kNewMsgPath);
  req.headers.Add("v", binary ? "2" : "1");
  req.body = binary ? ProtoMsg2BytesCompatible(pm, nullptr, true) : ProtoMsg2String(pm, nullptr);
  auto r = client.Do(req, timeout);
  if (!r) {
    return Fail(PlainErrorf("post %s: %s: %s", req.url, net::TransportErrorKindName(r.error().kind),
                            r.error().text));
  }
  if (r->status != 200) {
    return Fail(PlainErrorf("post %s: HTTP status %d: %s", req.url, r->status, r->body));
  }
  bool reply_binary = r->headers.GetFold("v") == "2";
  auto reply = reply_binary ? Bytes2protoMsg(r->body) : String2protoMsg(r->body);
  if (!reply) return Fail(std::move(reply).error());
  return ProtocolMsgToMsg(*reply);
}

}  // namespace kit::testing
