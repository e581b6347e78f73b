// The peers and the fixture shared by the mesh client tests (one file per
// group of tests, so that none is slow to compile).
#pragma once

#include "kit/interceptor/interceptor.h"
#include "kit/trusk/callback/executor.h"
#include "kit/client/mesh/mesh_client.h"
#include "testing/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/common/mode.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/log/log.h"
#include "kit/net/http_server.h"
#include "kit/trusk/callback/link.h"
#include "testing/fake_sidecar.h"
#include "testing/sent_budget_fixture.h"

namespace kit::client::mesh {

// A body and reply record.
struct Pay {
  int a = 0;
  std::string b;
  // Compared whole through the defaulted operator== in the decode checks.
  bool operator==(const Pay&) const = default;
};
// The fields a and b become the JSON keys, e.g. Pay{1, "in"} encodes as {"a":1,"b":"in"}.
KIT_RECORD(Pay, KIT_F(a), KIT_F(b));

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kit::testing::Endpoint;
using kit::testing::FakeSidecar;
using kit::testing::ReceivedFrame;
using kit::testing::SentWithinBudget;
using kit::testing::Step;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kWait = 10s;  // deadline of every wait; never reached when things work

// ---- Test peers ------------------------------------------------------------------

// Collects events from several threads.
class Recorder {
 public:
  // Notifies all waiters while holding the lock, so WaitFor re-checks with the new event present.
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Returns a copy, so a caller can inspect it while other threads keep adding.
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Returns false when the event has not appeared within kWait; an event added before the call
  // counts, since the predicate is checked first.
  bool WaitFor(const std::string& e) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(
        lock, kWait, [&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
  }

 private:
  // mutable so that the const Get can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A wrapper that records its steps. Before extends the context value
// "chain" with its name; both steps record the chain they see.
class TestWrapper final : public Wrapper {
 public:
  TestWrapper(std::string name, std::shared_ptr<Recorder> rec)
      : name_(std::move(name)), rec_(std::move(rec)) {}
  // When set, Before records its step and then fails with this error instead of extending the
  // chain.
  std::optional<Error> before_error;
  std::optional<Error> after_error;

  Result<Context> After(const Context& ctx, Request&, const ResponseMeta* meta,
                        RequestOptions*) const override {
    // Records "(no meta)" when After gets no ResponseMeta, as on AsyncCall or on a failed call in
    // legacy mode.
    rec_->Add(name_ + ".after[" + Chain(ctx) + "]" + (meta ? "" : "(no meta)"));
    if (after_error) return Fail(*after_error);
    return ctx;
  }
  Result<Context> Before(const Context& ctx, Request&, RequestOptions*) const override {
    rec_->Add(name_ + ".before[" + Chain(ctx) + "]");
    if (before_error) return Fail(*before_error);
    // Returns a new context with the chain extended, e.g. A then B gives AB; the incoming ctx is
    // not changed.
    return ctx.WithValue("chain", Chain(ctx) + name_);
  }
  std::string String() const override { return name_; }

 private:
  static std::string Chain(const Context& ctx) {
    // A missing chain value reads as empty, which is what the first wrapper sees.
    const auto* v = ctx.Value<std::string>("chain");
    return v ? *v : "";
  }
  std::string name_;
  std::shared_ptr<Recorder> rec_;
};

class TestInterceptor final : public interceptor::Interceptor {
 public:
  TestInterceptor(std::string name, std::shared_ptr<Recorder> rec)
      : name_(std::move(name)), rec_(std::move(rec)) {}
  std::optional<Error> pre_error;
  std::optional<Error> post_error;

  // Records, then rewrites a body of exactly "rewrite" into {"a":9}, and only then returns
  // post_error, so the rewrite happens even when post_error is set.
  Result<void> PostHandle(const Context&, const Message&, MessagePtr reply) const override {
    rec_->Add(name_ + ".post");
    if (reply && reply->Body == "rewrite") reply->Body = R"({"a":9})";
    if (post_error) return Fail(*post_error);
    return {};
  }
  Result<void> PreHandle(const Context&, const Message&) const override {
    rec_->Add(name_ + ".pre");
    if (pre_error) return Fail(*pre_error);
    return {};
  }
  std::string String() const override { return name_; }

 private:
  std::string name_;
  std::shared_ptr<Recorder> rec_;
};

// The in-process executor of local calls.
class TestExecutor final : public trusk::callback::Executor {
 public:
  using HandleFn = std::function<Result<MessagePtr>(const Context&, MessagePtr)>;
  // Must be set before any local call reaches Handle, which forwards to it.
  HandleFn handle;

  trusk::callback::Options CallbackOptions() override {
    return trusk::callback::NewHandlerOptions();
  }
  Result<void> Destroy() override { return {}; }
  Result<MessagePtr> Handle(const Context& ctx, MessagePtr msg) override {
    return handle(ctx, msg);
  }
  Result<void> Init() override { return {}; }
  std::string ResponseTemplate() override { return ""; }
};

// A plain HTTP peer on loopback that records requests and answers with
// `status`, the header "X-Reply" and a JSON body.
class HttpPeer {
 public:
  HttpPeer() {
    // The prefix "/" takes every path; each request is recorded under mu_ and answered with the
    // current status_.
    server_.HandlePrefix(
        "", "/", [this](const net::HttpServer::Request& req, net::HttpServer::Response& resp) {
          std::lock_guard lock(mu_);
          seen_.push_back(req);
          resp.status = status_;
          resp.headers.Add("X-Reply", "r1");
          resp.body = R"({"a":5,"b":"h"})";
        });
    EXPECT_TRUE(server_.Start());
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
  }
  void SetStatus(int s) {
    std::lock_guard lock(mu_);
    status_ = s;
  }
  // Returns a copy taken under the lock.
  std::vector<net::HttpServer::Request> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::vector<net::HttpServer::Request> seen_;
  // Declared last so it is destroyed first, before mu_ and seen_ that its handler uses.
  net::HttpServer server_;
};

// The props become app properties, as on a reply from the sidecar.
inline MessagePtr ReplyMsg(std::string body, StringMap props = {}) {
  auto m = NewMessage();
  m->Body = std::move(body);
  for (const auto& [k, v] : props) m->SetAppProperty(k, v);
  return m;
}

// Gives nullopt both for an empty ReceivedFrame and for a missing key, so an absent property is
// told apart from an empty value.
inline std::optional<std::string> Prop(const ReceivedFrame& f, std::string_view key) {
  if (!f.message) return std::nullopt;
  auto [v, ok] = f.message->GetAppProperty(key);
  if (!ok) return std::nullopt;
  return v;
}

inline StringMap Topic(const ReceivedFrame& f) {
  // An empty map when the frame has no message or no topic attribute.
  return f.message && f.message->TopicAttribute ? *f.message->TopicAttribute : StringMap();
}

// A request context carrying a HandlerContexts record with a span and a
// transaction part.
inline std::pair<Context, contexts::HandlerContextsPtr> HandlingContext(bool with_span = true) {
  using namespace contexts;
  // Without a span only ORG, WKS, ENV, SU and InstanceID are set, so SpanContexts stays empty.
  if (!with_span) {
    return BuildContextFromParent(Context(), ORG("o"), WKS("w"), ENV("e"), SU("s"),
                                  InstanceID("i"));
  }
  // Span T1/S1/P1 with reply-to R1 and transaction X1, parent PX, branch BX and the address agent;
  // tests compare against these literals.
  return BuildContextFromParent(
      Context(), ORG("o"), WKS("w"), ENV("e"), SU("s"), InstanceID("i"),
      Span(
          BuildSpanContexts(TraceID("T1"), SpanID("S1"), ParentSpanID("P1"), ReplyToAddress("R1"))),
      Transaction(BuildTransactionContexts(RootXID("X1"), ParentXID("PX"), BranchXID("BX"),
                                           TransactionAgentAddress("agent"))));
}

}  // namespace

// Outside the unnamed namespace: the tests of one suite in several files
// must share one fixture class.
// ---- Fixture -------------------------------------------------------------------

class MeshClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resets the link and legacy mode, starts the fake sidecar and points the link at it, so each
    // test talks to its own fresh sidecar; log capture starts last.
    trusk::callback::ResetLinkForTest();
    SetLegacyMode(false);
    ASSERT_TRUE(sidecar_.Start());
    trusk::callback::SetTruskServerAddr(sidecar_.base_url());
    log_.emplace();
  }
  void TearDown() override {
    // Stops the sidecar before resetting the link, and switches legacy mode off so a test that set
    // it leaves the others unaffected.
    sidecar_.Stop();
    trusk::callback::ResetLinkForTest();
    SetLegacyMode(false);
    log_.reset();
  }

  std::vector<std::string> Logs() const {
    return log_->Messages();
  }
  // Keeps only the messages that begin with prefix, in logged order.
  std::vector<std::string> LogsStartingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : Logs()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  // True when part occurs anywhere in any captured message.
  bool Logged(std::string_view part) const {
    for (const auto& l : Logs()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  FakeSidecar sidecar_;
  // optional so capture starts in SetUp and ends in TearDown; file() gives the raw log file.
  std::optional<kit::testing::LogCapture> log_;
};

}  // namespace kit::client::mesh
