/*
 * Serves a scripted try/confirm/cancel coordinator, either on an HTTP server or as sidecar event
 * responders; both paths end in the same Impl handlers for begin, join and end. A begin or join is
 * recorded as a participant unless its step is scripted to fail or refuse. A successful end calls
 * back every participant of that root, by HTTP or through the mesh sender depending on the address
 * form, before it answers. Scripted codes, refusals, delays, repeats and callback headers share
 * one mutex with the recorded participants, ends and callbacks. A condition variable wakes
 * WaitCallbacks and WaitEnds on each new end or callback.
 */
#include "testing/coordinator/fake_coordinator.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "kit/common/json.h"
#include "kit/common/util.h"
#include "kit/compensable/txn_manager.h"
#include "kit/net/http_client.h"
#include "kit/net/http_server.h"
#include "testing/fake_sidecar.h"

namespace kit::testing {

namespace cmp = kit::compensable;

// The shared state of one coordinator: mu guards every map and vector below, while next_id is
// atomic so handlers can make IDs without the lock.
struct FakeCoordinator::Impl {
  std::unique_ptr<net::HttpServer> server = std::make_unique<net::HttpServer>();
  net::HttpClient client;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // The scripted code and message of each step; a step missing here answers success.
  std::map<Step, std::pair<std::int64_t, std::string>> codes;
  std::map<Step, Refusal> refusals;
  std::map<Step, std::chrono::milliseconds> delays;
  // How many rounds of callbacks EndTxn sends; it is read once per end, under the lock.
  int repeats = 1;
  std::map<std::string, std::string> callback_headers;
  std::vector<Participant> participants;
  std::vector<End> ends;
  std::vector<Callback> callbacks;
  // A root sent with empty root and branch IDs takes two values, e.g. root-1 then branch-2, and
  // its branch ID is then replaced by root-1.
  std::atomic<int> next_id{1};
  MeshSender mesh_send;  // mesh mode: delivers callbacks by event ID

  // A reply: the JSON (or why the request was not read) and its delay.
  struct Out {
    // Set when the body cannot be parsed; Serve then answers 400 with the parse error as body,
    // while the mesh path sends that text as an ordinary reply.
    bool bad_request = false;
    std::string body;
    std::map<std::string, std::string> properties;
    std::chrono::milliseconds delay{0};
  };

  // The scripted code and delay of a step.
  std::pair<std::int64_t, std::string> Script(Step step, Out& res) {
    std::lock_guard lock(mu);
    // A scripted delay is written into res even when the step has no scripted code.
    if (auto it = delays.find(step); it != delays.end()) res.delay = it->second;
    auto it = codes.find(step);
    // No scripted code means success: code 0 with an empty message.
    return it == codes.end() ? std::pair<std::int64_t, std::string>{0, ""} : it->second;
  }

  // The scripted refusal form of a step, if any.
  std::optional<Refusal> RefusalOf(Step step) {
    std::lock_guard lock(mu);
    auto it = refusals.find(step);
    if (it == refusals.end()) return std::nullopt;
    return it->second;
  }

  // Writes the answer of `step`: the JSON record, or the scripted refusal.
  void Reply(Out& res, Step step, std::int64_t code, std::string msg, json::Value data) {
    auto how = RefusalOf(step);
    // Without a scripted refusal the answer is the usual CommonResponse JSON.
    if (!how) return Answer(res, code, std::move(msg), std::move(data));
    switch (*how) {
      case Refusal::kErrorReply:
        res.properties = {
            {"RetStatus", "F"}, {"errorCode", std::to_string(code)}, {"errorMsg", msg}};
        res.body.clear();
        return;
      case Refusal::kCodeProperty:
        // The body here is a success record with code 0, so a client that reads only the body sees
        // success while the properties carry the error.
        res.properties = {{"errorCode", std::to_string(code)}, {"errorMsg", msg}};
        return Answer(res, 0, "", std::move(data));
      case Refusal::kEmptyBody:
        res.body.clear();
        return;
      case Refusal::kRawBody:
        // The scripted message becomes the whole body as it stands, without any JSON check.
        res.body = std::move(msg);
        return;
    }
  }

  // When a header name appears more than once, the last value wins.
  static std::map<std::string, std::string> Headers(const net::HttpServer::Request& req) {
    std::map<std::string, std::string> out;
    for (const auto& h : req.headers) out[h.name] = h.value;
    return out;
  }

  static void Answer(Out& res, std::int64_t code, std::string msg, json::Value data) {
    // Data is filled only for code 0; any error answer carries a null data.
    cmp::CommonResponse r{code, std::move(msg), code == 0 ? std::move(data) : json::Value()};
    res.body = json::Marshal(r).value_or("{}");
  }

  // Maps a handler's Out onto the HTTP response: 400 only for an unreadable body, otherwise 200
  // whatever the scripted code, plus the delay, the properties as headers and the body.
  static void Serve(const net::HttpServer::Request& req, net::HttpServer::Response& res,
                    const std::function<Out(const std::string&, std::map<std::string, std::string>)>& f) {
    Out out = f(req.body, Headers(req));
    res.status = out.bad_request ? 400 : 200;
    res.delay = out.delay;
    res.headers.Set("Content-Type", "application/json");
    for (const auto& [k, v] : out.properties) res.headers.Set(k, v);
    res.body = std::move(out.body);
  }

  // Begin and join differ only in step, which decides whether the participant is a root and which
  // ID the answer returns.
  Out Start(const std::string& body, std::map<std::string, std::string> headers, Step step) {
    Out res;
    cmp::TxnStartRequest record;
    // The rest of the body after the decoded record is kept as the participant's try parameters.
    auto trailer = kit::Decode(body, record);
    if (!trailer) {
      res.bad_request = true;
      res.body = trailer.error().Text();
      return res;
    }
    Participant p;
    p.root = step == Step::kBegin;
    p.root_xid = record.Request.RootXid;
    p.branch_xid = record.Request.BranchXid;
    if (p.root_xid.empty()) p.root_xid = "root-" + std::to_string(next_id++);
    if (p.branch_xid.empty()) p.branch_xid = "branch-" + std::to_string(next_id++);
    // A root's branch ID is forced to its root ID, overriding any branchXid it sent.
    if (p.root) p.branch_xid = p.root_xid;
    p.parent_xid = record.Request.ParentXid;
    p.service_name = record.Request.ServiceName;
    p.participant_address = record.Request.ParticipantAddress;
    p.saved_headers = record.Request.Headers;
    p.params = std::move(*trailer);
    p.headers = std::move(headers);
    auto [code, msg] = Script(step, res);
    // Only a successful, non-refusing step is recorded; a failing one still answers below.
    if (code == 0 && !RefusalOf(step)) {
      std::lock_guard lock(mu);
      participants.push_back(p);
    }
    // For a join this data is built even when Answer drops it because of a non-zero code.
    json::Value data = p.root ? json::ToValue(cmp::RootTxnBeginResponseBody{p.root_xid, CurrentTime()})
                              : json::ToValue(cmp::BranchTxnJoinResponseBody{p.branch_xid, CurrentTime()});
    Reply(res, step, code, std::move(msg), std::move(data));
    return res;
  }

  Out EndTxn(const std::string& body, std::map<std::string, std::string> headers) {
    Out res;
    cmp::TxnEndRequest record;
    if (auto r = json::Unmarshal(body, record); !r) {
      res.bad_request = true;
      res.body = r.error().Text();
      return res;
    }
    End e{record.Request.RootXid, record.Request.BranchXid, record.Request.Ok,
          record.Request.TryFailedIgnoreCallbackCancel, std::move(headers)};
    auto [code, msg] = Script(Step::kEnd, res);
    // A refusal forces a non-zero code, -1 when the scripted one is 0, so a refusing end is still
    // recorded in ends but triggers no callbacks.
    if (RefusalOf(Step::kEnd)) code = code == 0 ? -1 : code;
    std::vector<Participant> todo;
    int times = 1;
    {
      std::lock_guard lock(mu);
      ends.push_back(e);
      cv.notify_all();
      if (code == 0) {
        for (const auto& p : participants) {
          if (p.root_xid == e.root_xid) todo.push_back(p);
        }
      }
      times = repeats;
    }
    // Callbacks run synchronously before the end is answered; with repeats 2 and three
    // participants, six callbacks go out, in participant order each round.
    for (int i = 0; i < times; ++i) {
      for (const auto& p : todo) CallBack(p, e.ok);
    }
    Reply(res, Step::kEnd, code, std::move(msg),
          json::ToValue(cmp::TxnEndResponseBody{CurrentTime()}));
    return res;
  }

  void CallBack(const Participant& p, bool confirm) {
    std::vector<std::string> f;
    std::string_view a = p.participant_address;
    for (std::size_t b = 0;;) {
      std::size_t e = a.find('|', b);
      // An empty address still yields one empty field, so it falls to the skip.
      f.emplace_back(a.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
      if (e == std::string_view::npos) break;
      b = e + 1;
    }
    // The record names confirm or cancel and carries the participant's IDs, its service name and
    // its saved headers as sent.
    cmp::AtomicTxnCallbackRequest record{
        {confirm ? "atomicTxnConfirmRequest" : "atomicTxnCancelRequest", "", ""},
        {p.root_xid, p.parent_xid, p.branch_xid, CurrentTime(), p.service_name,
         p.saved_headers}};
    if (f.size() == 3) {  // mesh: by event ID through the sidecar
      const std::string& event_id = confirm ? f[1] : f[2];
      MeshSender send;
      std::map<std::string, std::string> extra;
      {
        std::lock_guard lock(mu);
        send = mesh_send;
        extra = callback_headers;
      }
      // With no event ID for this stage, or no sender, nothing is sent and nothing is recorded.
      if (event_id.empty() || !send) return;
      Callback cb{event_id, p.service_name, p.branch_xid, confirm, 0, ""};
      auto body = kit::Encode(record, p.params).value_or("");
      MessagePtr request = MakeRequest("DXC", event_id, body);
      for (const auto& [k, v] : extra) request->SetAppProperty(k, v);
      auto r = send(*request);
      // Status 200 is recorded only when the send succeeded and returned a reply message;
      // otherwise status stays 0 and the answer empty.
      if (r && *r) {
        cb.status = 200;
        cb.answer = (*r)->Body;
      }
      std::lock_guard lock(mu);
      callbacks.push_back(std::move(cb));
      cv.notify_all();
      return;
    }
    if (f.size() != 4) return;
    const std::string& path = confirm ? f[2] : f[3];
    if (path.empty()) return;
    // The recorded URL joins the base URL and the path as plain text, with no separator added.
    Callback cb{f[1] + path, p.service_name, p.branch_xid, confirm, 0, ""};
    net::HttpClient::Request req;
    req.method = "POST";
    req.url = cb.url;
    req.headers.Set("Content-Type", "application/json");
    {
      std::lock_guard lock(mu);
      for (const auto& [k, v] : callback_headers) req.headers.Set(k, v);
    }
    req.body = kit::Encode(record, p.params).value_or("");
    auto r = client.Do(req);
    // A transport failure leaves status 0; any HTTP status, error ones included, is recorded as
    // returned.
    if (r) {
      cb.status = r->status;
      cb.answer = r->body;
    }
    std::lock_guard lock(mu);
    callbacks.push_back(std::move(cb));
    cv.notify_all();
  }
};

FakeCoordinator::FakeCoordinator() : impl_(std::make_shared<Impl>()) {}

FakeCoordinator::~FakeCoordinator() { Stop(); }

// Replaces the default server with one on the given port; the routes capture a raw Impl pointer,
// so the coordinator must outlive the server it starts.
Result<void> FakeCoordinator::Start(std::uint16_t port) {
  Impl* impl = impl_.get();
  net::HttpServer::Options options;
  options.port = port;
  impl->server = std::make_unique<net::HttpServer>(options);
  impl->server->Handle("POST", "/txn/begin", [impl](const auto& req, auto& res) {
    Impl::Serve(req, res, [impl](const std::string& b, auto h) {
      return impl->Start(b, std::move(h), Step::kBegin);
    });
  });
  impl->server->Handle("POST", "/txn/join", [impl](const auto& req, auto& res) {
    Impl::Serve(req, res, [impl](const std::string& b, auto h) {
      return impl->Start(b, std::move(h), Step::kJoin);
    });
  });
  impl->server->Handle("POST", "/txn/end", [impl](const auto& req, auto& res) {
    Impl::Serve(req, res,
                [impl](const std::string& b, auto h) { return impl->EndTxn(b, std::move(h)); });
  });
  return impl->server->Start();
}

void FakeCoordinator::Attach(FakeSidecar& sidecar, std::string app_address) {
  // The sender holds the sidecar by reference, so the sidecar must outlive any end that triggers
  // mesh callbacks.
  SetMeshSender([&sidecar, app_address = std::move(app_address)](const Message& request) {
    return sidecar.SendToApp(app_address, request, true);
  });
  // The responders keep the state alive for as long as the sidecar holds
  // them: a sidecar declared before the coordinator serves after it went.
  std::shared_ptr<Impl> impl = impl_;
  for (std::string_view id : {kBeginEventID, kJoinEventID, kEndEventID}) {
    sidecar.SetEventResponder(id, [impl, id](const ReceivedFrame& f) -> testing::Step {
      // A frame without a parsed message gets an error frame and never reaches a handler.
      if (!f.message) return testing::Step::ErrorFrame("SY99999999", "unreadable frame");
      std::map<std::string, std::string> headers;
      if (const auto& props = f.message->GetAppProps()) headers.insert(props->begin(), props->end());
      // The optional always holds a step here, since id only runs over the three known event IDs.
      const Step step = *StepOfEvent(id);
      Impl::Out out = step == Step::kEnd ? impl->EndTxn(f.message->Body, std::move(headers))
                                         : impl->Start(f.message->Body, std::move(headers), step);
      auto reply = NewMessage();
      reply->Body = std::move(out.body);
      for (const auto& [k, v] : out.properties) reply->SetAppProperty(k, v);
      // The scripted delay travels with the reply step, and an unreadable body is sent back as an
      // ordinary reply carrying the error text.
      return testing::Step::Reply(std::move(reply)).After(out.delay);
    });
  }
}

// Uses the same handlers as Attach; the caller applies the returned delay itself, and an
// unreadable body shows only as error text in the body.
FakeCoordinator::MeshAnswer FakeCoordinator::HandleMesh(Step step, const std::string& body,
                                                        std::map<std::string, std::string> headers) {
  Impl::Out out = step == Step::kEnd ? impl_->EndTxn(body, std::move(headers))
                                     : impl_->Start(body, std::move(headers), step);
  return MeshAnswer{std::move(out.body), std::move(out.properties), out.delay};
}

void FakeCoordinator::SetMeshSender(MeshSender send) {
  std::lock_guard lock(impl_->mu);
  impl_->mesh_send = std::move(send);
}

std::optional<FakeCoordinator::Step> FakeCoordinator::StepOfEvent(std::string_view event_id) {
  if (event_id == kBeginEventID) return Step::kBegin;
  if (event_id == kJoinEventID) return Step::kJoin;
  if (event_id == kEndEventID) return Step::kEnd;
  return std::nullopt;
}

// The last three fields are the event IDs under which Attach registers its responders.
std::string FakeCoordinator::MeshServerAddress() const {
  return "org|wks|env|su|node|coordinator|" + std::string(kBeginEventID) + "|" +
         std::string(kJoinEventID) + "|" + std::string(kEndEventID);
}

void FakeCoordinator::Stop() { impl_->server->Stop(); }

std::string FakeCoordinator::DirectServerAddress() const {
  return "http://127.0.0.1:" + std::to_string(impl_->server->port()) +
         "|/txn/begin|/txn/join|/txn/end";
}

// Setting code 0 also drops any scripted refusal of the step, while a non-zero code keeps a
// refusal already set.
void FakeCoordinator::SetErrorCode(Step step, std::int64_t error_code, std::string message) {
  std::lock_guard lock(impl_->mu);
  impl_->codes[step] = {error_code, std::move(message)};
  if (error_code == 0) impl_->refusals.erase(step);
}
// The refusal's code and message share the codes map with SetErrorCode, so each call overrides the
// code the other set.
void FakeCoordinator::SetRefusal(Step step, Refusal how, std::int64_t error_code,
                                 std::string message) {
  std::lock_guard lock(impl_->mu);
  impl_->codes[step] = {error_code, std::move(message)};
  impl_->refusals[step] = how;
}
// Delays are never cleared; a zero delay undoes one.
void FakeCoordinator::SetDelay(Step step, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delays[step] = delay;
}
// Zero or a negative count makes EndTxn send no callbacks at all, since its loop runs that many
// rounds.
void FakeCoordinator::SetCallbackRepeats(int times) {
  std::lock_guard lock(impl_->mu);
  impl_->repeats = times;
}

// Replaces the whole set; each callback reads it when made, so a change affects only later
// callbacks.
void FakeCoordinator::SetCallbackHeaders(std::map<std::string, std::string> headers) {
  std::lock_guard lock(impl_->mu);
  impl_->callback_headers = std::move(headers);
}

// Returns a copy taken under the lock, so it can be read while requests are still served.
std::vector<FakeCoordinator::Participant> FakeCoordinator::Participants() const {
  std::lock_guard lock(impl_->mu);
  return impl_->participants;
}
std::vector<FakeCoordinator::End> FakeCoordinator::Ends() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ends;
}
std::vector<FakeCoordinator::Callback> FakeCoordinator::Callbacks() const {
  std::lock_guard lock(impl_->mu);
  return impl_->callbacks;
}
// Woken by each new callback; returns false when the deadline passes with fewer than n recorded.
bool FakeCoordinator::WaitCallbacks(std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, deadline, [&] { return impl_->callbacks.size() >= n; });
}

// Woken as soon as EndTxn records an end, before its callbacks run, so an end can be seen while
// its callbacks are still being sent.
bool FakeCoordinator::WaitEnds(std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, deadline, [&] { return impl_->ends.size() >= n; });
}

}  // namespace kit::testing
