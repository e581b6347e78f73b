// The callback server: the sidecar's way into the process.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "kit/common/error_reply.h"
#include "kit/common/frame.h"
#include "kit/common/json.h"
#include "kit/log/log.h"
#include "kit/net/http_server.h"
#include "kit/trusk/callback/internal.h"
#include "kit/trusk/callback/link.h"

namespace kit::trusk::callback {
namespace {

// Names the callback request handler in its error texts and fault lines.
constexpr std::string_view kHandlerName = "callbackHandler";
// Limits that a sidecar on loopback never reaches but that keep slow, idle
// or too many clients from holding threads and memory without end: a
// request head must arrive within 30 s, a body must arrive whole within
// 30 s of its head (else its connection is closed), a request has at most
// 10000 header and trailer fields (else 431), a kept-alive connection is
// closed after 5 minutes without a request, at most 1024 connections are
// served at once (more wait to be accepted), and at most 2 GiB of request
// bodies are held at once: a body takes its declared length whole before it
// is read, or waits for room, holding nothing, up to 30 s and then gets 503
// (its 30 s then count from getting room); bodies up to 1 GiB. The defaults
// of ServerLimits, which the local HTTP entry shares.
const ServerLimits kLimits;

struct ServerState {
  std::mutex mu;
  std::condition_variable cv;
  bool ephemeral = false;
  std::uint64_t stop_generation = 0;  // raised to stop every running server
  std::uint16_t port = 0;             // of the server that listens last
  std::vector<std::thread> threads;   // started by the start of the link
};

ServerState& Srv() {
  static auto* s = new ServerState();  // process-wide, never torn down
  return *s;
}

// Reads the request frame, hands the message to the executor and fills the
// reply record or the error to send instead.
// The body is decoded in its own storage: a request holds its body about
// once, not once per decoding step.
void HandleFrame(std::string body, bool binary, MessagePtr& reply, std::optional<Error>& err) {
  auto pm = binary ? Bytes2protoMsgOwned(std::move(body)) : String2protoMsgOwned(std::move(body));
  const bool need_reply = pm && pm->NeedReply;
  Result<MessagePtr> msg =
      pm ? ProtocolMsgToMsg(std::move(*pm)) : Result<MessagePtr>(Fail(pm.error()));
  if (!msg) {
    err = Errorf(code::kSystemInternalError, "%s:proto message Unmarshal failed, error=%v",
                 kHandlerName, msg.error());
    return;
  }
  std::shared_ptr<Executor> executor = RegisteredExecutor();
  if (!executor) throw std::logic_error("callback executor is not registered");

  auto handled = executor->Handle(kit::Context(), *msg);
  MessagePtr out;
  if (!handled) {
    out = WrapperErrorResponse(handled.error(), (*msg)->JudgeUserLang(),
                               executor->ResponseTemplate());
  } else {
    out = std::move(*handled);
  }
  if (out) {
    reply = std::move(out);
  } else if (need_reply) {
    err = Errorf(code::kSystemInternalError, "%s:reply message is nil,please check", kHandlerName);
  } else {
    reply = NewMessage();
  }
}

void OnFault(std::string_view fault, MessagePtr& reply, std::optional<Error>& err) {
  log::Errorsf("%s painc, error=%++v, call stack:[%s]", kHandlerName, fault,
               kit::CurrentStackText());
  reply = nullptr;
  err = Errorf(code::kSystemInternalError, "%s catch painc:%v", kHandlerName, fault);
}

// POST /v1/newmsg. Every outcome is a frame with status 200, in the form the
// request's "v" header named.
void CallbackHandler(const net::HttpServer::Request& req, net::HttpServer::Response& resp) {
  const std::string version(req.Header("v"));
  const bool binary = version == "2";
  MessagePtr reply;
  std::optional<Error> err;
  try {
    HandleFrame(std::move(req.body), binary, reply, err);
  } catch (const std::exception& e) {
    OnFault(e.what(), reply, err);
  } catch (...) {
    OnFault("unknown exception", reply, err);
  }
  resp.status = 200;
  resp.headers.Set("v", version);
  if (err || !reply) {
    const Error e = err ? *err : Error("no reply");
    resp.body = binary ? Error2BytesCompatible(e, true) : Error2StringCompatible(e, true);
  } else {
    resp.body = MsgToFrame(*reply, !binary);
  }
}

// GET /v1/client/status.
void StatusHandler(const net::HttpServer::Request&, net::HttpServer::Response& resp) {
  Response report{GetClientStatus(), ClientVersion(), ClientProtocolLevel()};
  auto text = json::Marshal(report);
  if (!text) {
    log::Errorsf("Marshal Response data failed, error=%++v", text.error());
    resp.status = 500;
    resp.body = text.error().Text();
    return;
  }
  resp.status = 200;
  resp.body = std::move(*text);
}

}  // namespace

void UseEphemeralCallbackPortForTest(bool on) {
  ServerState& s = Srv();
  std::lock_guard lock(s.mu);
  s.ephemeral = on;
}

std::uint16_t WaitCallbackServerPort(std::chrono::milliseconds timeout) {
  ServerState& s = Srv();
  std::unique_lock lock(s.mu);
  s.cv.wait_for(lock, timeout, [&] { return s.port != 0; });
  return s.port;
}

namespace {

// Serves until the stop generation moves past `generation`.
kit::Result<void> Serve(std::int64_t port, std::string_view host, std::uint64_t generation) {
  if (port == 0) port = kDefaultCallbackPort;
  ServerState& s = Srv();
  net::HttpServer::Options opts;
  opts.host = std::string(host);
  ApplyServerLimits(kLimits, opts);
  {
    std::lock_guard lock(s.mu);
    opts.port = s.ephemeral ? 0 : static_cast<std::uint16_t>(port);
  }
  const bool v6 = host.find(':') != std::string_view::npos;
  log::Infosf("Start callback endpoint, listen addr=%s",
              v6 ? Sprintf("[%s]:%d", host, port) : Sprintf("%s:%d", host, port));

  net::HttpServer server(opts);
  server.Handle("POST", kNewMsgPath, &CallbackHandler);
  server.Handle("GET", kClientStatusPath, &StatusHandler);
  auto started = (port < 0 || port > 65535)
                     ? Result<void>(Fail(PlainErrorf("listen tcp: address %d: invalid port", port)))
                     : server.Start();
  if (!started) {
    log::Errorsf("startUserMsgCallbackServer: start HttpServer failed:%v", started.error());
    return started;
  }
  {
    std::unique_lock lock(s.mu);
    s.port = server.port();
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return s.stop_generation != generation; });
    if (s.port == server.port()) s.port = 0;
  }
  server.Stop();
  return {};
}

}  // namespace

kit::Result<void> StartCallbackServer(std::int64_t port, std::string_view host) {
  std::uint64_t generation = 0;
  {
    ServerState& s = Srv();
    std::lock_guard lock(s.mu);
    generation = s.stop_generation;
  }
  return Serve(port, host, generation);
}

namespace detail {

void StartCallbackServerThread(std::int64_t port, std::string host) {
  ServerState& s = Srv();
  std::lock_guard lock(s.mu);
  s.threads.emplace_back([port, host = std::move(host), generation = s.stop_generation] {
    if (!Serve(port, host, generation)) {
      // A process that cannot take messages from its sidecar is of no use.
      std::fflush(nullptr);
      std::_Exit(1);
    }
  });
}

void StopCallbackServersForTest() {
  ServerState& s = Srv();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mu);
    ++s.stop_generation;
    s.port = 0;
    threads = std::move(s.threads);
    s.threads.clear();
    s.cv.notify_all();
  }
  for (auto& t : threads) t.join();
}

}  // namespace detail
}  // namespace kit::trusk::callback
