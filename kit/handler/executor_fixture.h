// The test service and request gate shared by the executor tests, which are
// split into files by group so that none is slow to compile.
#pragma once

#include "kit/handler/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/common/error.h"
#include "kit/common/mode.h"
#include "kit/handler/start.h"
#include "kit/interceptor/interceptor.h"
#include "kit/log/log.h"
#include "kit/trusk/callback/link.h"
#include "kit/validation/validation.h"
#include "testing/fake_sidecar.h"

namespace kit::handler::exectest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every wait in the tests uses this deadline: the callback port and the sidecar's reply frames.
constexpr auto kWait = 10s;  // deadline of every wait; never reached when things work

// ---- The test service -------------------------------------------------------------

struct EchoRequest {
  std::string Name;
  std::int64_t Count = 0;
};
KIT_RECORD(EchoRequest, KIT_F(Name, "name"), KIT_F(Count, "count"));
// Validation rules: name must be present and count must be at least 0. The tests expect messages
// such as "name is a required field" and, for {"name":"a","count":-1}, "count must be 0 or
// greater".
KIT_VALIDATE(EchoRequest, KIT_V(Name, "name", "required"), KIT_V(Count, "count", "gte=0"));

struct EchoReply {
  std::string Greeting;
  std::int64_t Count = 0;
};
KIT_RECORD(EchoReply, KIT_F(Greeting, "greeting"), KIT_F(Count, "count"));

// What a handler sees of its request contexts.
struct ProbeReply {
  std::string TraceID;
  std::string SpanID;
  std::string ParentID;
  std::int64_t Budget = 0;      // HandlerContexts
  std::int64_t CtxBudget = -1;  // context value "_TO3"; -1 when absent
  std::string Lang;
  std::string ReplyTo;
};
KIT_RECORD(ProbeReply, KIT_F(TraceID, "traceId"), KIT_F(SpanID, "spanId"),
           KIT_F(ParentID, "parentId"), KIT_F(Budget, "budget"), KIT_F(CtxBudget, "ctxBudget"),
           KIT_F(Lang, "lang"), KIT_F(ReplyTo, "replyTo"));

// Every handler method increments this. It is global and never reset, so a test compares it
// against a value read at its own start, as DiscardMarks does.
inline std::atomic<int> g_calls{0};  // handler method calls

class EchoHandler : public Handler {
 public:
  Result<EchoReply> Echo(const EchoRequest& r) {
    ++g_calls;
    // The header is copied onto the reply's properties, and the success test reads X-Handled back
    // as "yes".
    AddResponseHeader("X-Handled", "yes");
    return EchoReply{"hello " + r.Name, r.Count};
  }
  Result<void> Nothing(const EchoRequest&) {
    ++g_calls;
    return {};
  }
  Result<std::vector<std::string>> EmptyList() {
    ++g_calls;
    return std::vector<std::string>{};
  }
  Result<std::shared_ptr<EchoReply>> NoReply() {
    ++g_calls;
    // A null pointer, which the success test expects to see as "response":null in the template.
    return std::shared_ptr<EchoReply>();
  }
  Result<EchoReply> Busy(const EchoRequest& r) {
    ++g_calls;
    // Set before failing. The error test expects this "B" to win over the "F" an error reply
    // otherwise carries.
    AddResponseHeader("RetStatus", "B");
    return Fail(Errorf("AP00000042", "queue %s is busy", r.Name));
  }
  Result<EchoReply> Throws(const EchoRequest&) {
    ++g_calls;
    // Throws instead of returning a failure, so the reply comes from the executor's exception
    // path, with "error=boom" in its message.
    throw std::runtime_error("boom");
  }
  Result<void> Discard() {
    ++g_calls;
    // Asks for no reply, and the test expects the reply to be marked with _DISCARD_RESPONSE=1.
    DiscardResponse();
    return {};
  }
  Result<ProbeReply> Probe() {
    ++g_calls;
    ProbeReply p;
    // Span values are copied only when the handler contexts and their span part both exist.
    // Otherwise the fields keep their defaults: empty strings and a budget of 0.
    auto hc = GetHandlerContexts();
    if (hc && hc->SpanContexts) {
      p.TraceID = hc->SpanContexts->TraceID;
      p.SpanID = hc->SpanContexts->SpanID;
      p.Budget = hc->SpanContexts->TimeoutMilliseconds;
      p.ReplyTo = hc->SpanContexts->ReplyToAddress;
    }
    // Context values are looked up by type. A missing key leaves ParentID empty and CtxBudget at
    // -1.
    if (const auto* v = Ctx.Value<std::string>("parentId")) p.ParentID = *v;
    if (const auto* v = Ctx.Value<std::int64_t>("_TO3")) p.CtxBudget = *v;
    p.Lang = Lang;
    return p;
  }
};
KIT_METHODS_DECL(EchoHandler);  // the table is in executor_test.cc

inline Result<void> Routes(HandlerRouter& r) {
  using router::Method;
  // Each event id maps to the EchoHandler method of the same name.
  r.Router("Echo", Instance<EchoHandler>(), Method("Echo"), router::EnableValidation(false));
  r.Router("Nothing", Instance<EchoHandler>(), Method("Nothing"));
  r.Router("EmptyList", Instance<EchoHandler>(), Method("EmptyList"));
  r.Router("NoReply", Instance<EchoHandler>(), Method("NoReply"));
  r.Router("Busy", Instance<EchoHandler>(), Method("Busy"));
  r.Router("Throws", Instance<EchoHandler>(), Method("Throws"));
  r.Router("Discard", Instance<EchoHandler>(), Method("Discard"));
  r.Router("Probe", Instance<EchoHandler>(), Method("Probe"));
  return {};
}

// The request gate: "gate" = "discard" skips with a discard mark, "refuse"
// fails; every other request passes. Counts its post-steps.
class TestGate : public CallbackHandleWrapper {
 public:
  // Decides from the request's "gate" property alone and returns the context it was given. A
  // skipped request gets a fresh reply carrying only the discard mark, so its body is empty. A
  // refusal carries the error, which the tests expect as code GT00000001 with RetStatus "F".
  GateDecision PreHandle(const Context& ctx, MessagePtr request) override {
    GateDecision d;
    d.ctx = ctx;
    const std::string gate = request->GetAppPropertySilence("gate");
    if (gate == "discard") {
      d.skip = true;
      d.reply = NewMessage();
      d.reply->SetAppProperty("_DISCARD_RESPONSE", "1");
    } else if (gate == "refuse") {
      d.error = Errorf("GT00000001", "request refused");
    }
    return d;
  }
  // Returns the reply unchanged and counts the call. The tests expect one call per request,
  // skipped and failed ones included.
  Result<MessagePtr> PostHandle(const Context&, MessagePtr reply) override {
    ++posts;
    return reply;
  }
  // Atomic, so the count stays exact if post-steps run on several threads at once.
  std::atomic<int> posts{0};
};

}  // namespace kit::handler::exectest
