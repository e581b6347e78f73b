#include "kit/compensable/proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/common/error.h"
#include "kit/common/json.h"
#include "kit/common/util.h"
#include "kit/compensable/branch_guard.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/handler/base/method.h"
#include "kit/net/http_server.h"
#include "testing/coordinator/fake_coordinator.h"
#include "testing/sent_budget_fixture.h"

namespace kit::compensable {
namespace {

using testing::FakeCoordinator;

struct PayOrder {
  std::string Name;
};
KIT_RECORD(PayOrder, KIT_F(Name, "name"));

// Runs inside the root's try (a call to a branch service).
std::function<void()> g_during_try;

class Pay : public handler::Handler {
 public:
  Result<std::string> Try(const PayOrder& o) {
    // Only the outermost try calls out (the branch runs this class too).
    static thread_local int depth = 0;
    if (g_during_try && depth == 0) {
      ++depth;
      g_during_try();
      --depth;
    }
    if (o.Name == "mark") AddResponseHeader(std::string(kMarkAsErrorResponse), "1");
    if (o.Name == "dxc") AddRootKVToSecondStageMethod("k", "v");
    if (o.Name == "fail") return Fail(Errorf("BZ00000001", "no funds"));
    return "paid " + o.Name;
  }
  Result<std::string> Confirm(const PayOrder& o) { return o.Name; }
  Result<std::string> Cancel(const PayOrder& o) { return o.Name; }
};
KIT_METHODS(Pay, Try, Confirm, Cancel);

// The participants' callback endpoint: counts confirm and cancel per branch.
class Participant {
 public:
  Participant() {
    server_.HandlePrefix("POST", "/", [this](const auto& req, auto& res) {
      AtomicTxnCallbackRequest record;
      (void)kit::Decode(req.body, record);
      std::lock_guard lock(mu_);
      calls_.push_back(req.path + " " + record.Request.BranchXid);
      res.body = R"({"errorCode":0,"errorMsg":"","data":null})";
    });
    (void)server_.Start();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  // Last, so that it stops (joining its connection threads) before the
  // calls its handler records go.
  net::HttpServer server_;
};

class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetTransactionSupportEnabled(true);
    Compensable c;
    c.TryMethod = "Try";
    c.ConfirmMethod = "Confirm";
    c.CancelMethod = "Cancel";
    c.ServiceName = "pay-root";
    ASSERT_TRUE(CompensableService(handler::MethodsOf<Pay>(), c));
    c.ServiceName = "pay-branch";
    ASSERT_TRUE(CompensableService(handler::MethodsOf<Pay>(), c));
  }
  void SetUp() override {
    ASSERT_TRUE(coordinator_.Start());
    cfg_.CommType = "direct";
    auto addr = coordinator_.DirectServerAddress();
    cfg_.TransactionServer.AddressURL = addr.substr(0, addr.find('|'));
    cfg_.TransactionServer.TxnBeginURLPath = "/txn/begin";
    cfg_.TransactionServer.TxnJoinURLPath = "/txn/join";
    cfg_.TransactionServer.TxnEndURLPath = "/txn/end";
    cfg_.TransactionClient.ParticipantAddress = participant_.Base();
    cfg_.TransactionClient.ConfirmAddressURL = "/confirm";
    cfg_.TransactionClient.CancelAddressURL = "/cancel";
  }
  void TearDown() override { g_during_try = nullptr; }

  struct Request {
    Context ctx;
    std::shared_ptr<contexts::HandlerContexts> hc;
    Pay handler;
  };
  // A request of `service` with the given span, and a transaction record
  // when `txn` is set.
  std::unique_ptr<Request> NewRequest(std::string span,
                                      std::optional<contexts::TransactionContexts> txn = {}) {
    auto r = std::make_unique<Request>();
    auto [ctx, hc] = contexts::BuildContextFromParent(Context());
    hc->SpanContexts = contexts::SpanContexts{"trace-1", span, "parent-" + span, "", 5000, ""};
    hc->TransactionContexts = std::move(txn);
    r->ctx = ctx.WithValue(std::string(kContextTransactionKey), cfg_);
    r->hc = hc;
    r->handler.SetResponseHeader(std::make_shared<StringMap>());
    r->handler.SetContext(r->ctx);
    return r;
  }
  handler::CallResult Run(Request& r, std::string_view service, std::string name) {
    Compensable c;
    c.ServiceName = std::string(service);
    auto proxy = NewTransactionProxy(r.ctx, r.handler, handler::MethodsOf<Pay>(), c);
    EXPECT_TRUE(proxy) << proxy.error().Text();
    if (!proxy) return {};
    return (*proxy)->Do(handler::AnyValue::Of(PayOrder{std::move(name)}));
  }
  // The root's try calls a branch service that joins the transaction.
  void JoinBranchDuringTry(Request& root, std::string branch_name = "ok") {
    g_during_try = [this, &root, branch_name] {
      auto branch = NewRequest("span-b", *root.hc->TransactionContexts);
      handler::CallResult br = Run(*branch, "pay-branch", branch_name);
      EXPECT_FALSE(br.error) << br.error->Text();
      joined_branch_ = branch->hc->TransactionContexts->BranchXID;
    };
  }

  FakeCoordinator coordinator_;
  Participant participant_;
  handler::config::Transaction cfg_;
  std::string joined_branch_;
};

TEST_F(ProxyTest, RootCommitConfirmsEveryBranchOnce) {
  auto root = NewRequest("span-r");
  JoinBranchDuringTry(*root);
  handler::CallResult r = Run(*root, "pay-root", "dxc");
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(*r.response.As<std::string>(), "paid dxc");
  EXPECT_EQ(joined_branch_, "span-b");
  const auto& t = *root->hc->TransactionContexts;
  EXPECT_EQ(t.RootXID, "span-r");
  EXPECT_EQ(t.ParentXID, "trace-1");

  auto ends = coordinator_.Ends();
  ASSERT_EQ(ends.size(), 1u);  // the branch sends no end
  EXPECT_TRUE(ends[0].ok);
  // Second-stage headers go to the coordinator, not to the caller.
  EXPECT_EQ(ends[0].headers["_dxc_.k"], "v");
  EXPECT_FALSE(root->handler.GetResponseHeader()->contains("_dxc_.k"));
  EXPECT_EQ(participant_.Calls(),
            (std::vector<std::string>{"/confirm span-r", "/confirm span-b"}));
}

TEST_F(ProxyTest, FailedOutcomesCancelEveryBranchOnce) {
  struct Case {
    const char* name;
    bool force;
    const char* root_error_code;
    const char* root_error_msg;
    bool reply_fails;
  };
  const Case cases[] = {
      {"fail", false, "BZ00000001", "no funds", true},
      // A failure the handler marked is answered as one.
      {"mark", false, "SY99999999", "Transaction marked as failed", true},
      {"ok", true, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = participant_.Calls().size();
    auto root = NewRequest(std::string("span-") + c.name);
    g_during_try = nullptr;
    JoinBranchDuringTry(*root);
    if (c.force) {
      auto inner = g_during_try;
      g_during_try = [inner, &root] {
        inner();
        root->hc->TransactionContexts->ForceCancelGlobalTransaction = true;
      };
    }
    handler::CallResult r = Run(*root, "pay-root", c.name);
    ASSERT_EQ(static_cast<bool>(r.error), c.reply_fails);
    if (c.reply_fails && std::string_view(c.name) != "fail") {
      EXPECT_EQ(r.error->code(), "SY99999999");
      EXPECT_EQ(r.error->Text(), "Transaction marked as failed");
    }
    auto end = coordinator_.Ends().back();
    EXPECT_FALSE(end.ok);
    EXPECT_EQ(end.headers["rootErrorCode"], c.root_error_code);
    EXPECT_EQ(end.headers["rootErrorMsg"], c.root_error_msg);
    auto calls = participant_.Calls();
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_EQ(calls[before], std::string("/cancel span-") + c.name);
    EXPECT_EQ(calls[before + 1], "/cancel span-b");
  }
}

TEST_F(ProxyTest, PropagatorOnlyRunsTheTry) {
  cfg_.IsPropagator = true;
  contexts::TransactionContexts t;
  t.RootXID = "root-x";
  t.ParentXID = "p";
  t.TransactionAgentAddress = coordinator_.DirectServerAddress();
  auto req = NewRequest("span-p", t);
  handler::CallResult r = Run(*req, "pay-branch", "ok");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(req->hc->TransactionContexts->BranchXID, "parent-span-p");
  EXPECT_TRUE(coordinator_.Participants().empty());
  EXPECT_TRUE(coordinator_.Ends().empty());
}

// A refusal is a failure in every form the coordinator may send it: the
// record's code, an error reply without a body, the code as a property, or
// no body at all. A refused begin or join runs no try; a refused end is
// answered as a failed end.
TEST_F(ProxyTest, CoordinatorRefusalsInEveryForm) {
  using Step = FakeCoordinator::Step;
  using Refusal = FakeCoordinator::Refusal;
  struct Case {
    const char* name;
    Step step;
    std::optional<Refusal> how;  // none: the record's errorCode
    const char* code;
    const char* text_part;
    const char* body = nullptr;  // the reply's whole body (kRawBody)
  };
  const Case cases[] = {
      {"begin, record", Step::kBegin, std::nullopt, "SY99999981", "Msg:[no room]"},
      // Only a JSON object is a reply record.
      {"begin, null", Step::kBegin, Refusal::kRawBody, "SY99999981", "is not a JSON object",
       "null"},
      {"join, null", Step::kJoin, Refusal::kRawBody, "SY99999980", "is not a JSON object",
       " null "},
      {"end, null", Step::kEnd, Refusal::kRawBody, "SY99999999",
       "txn do end failed:[the coordinator's reply is not a JSON object]", "null"},
      // These do not even decode into the record.
      {"end, number", Step::kEnd, Refusal::kRawBody, "SY99999985", "", "0"},
      {"end, list", Step::kEnd, Refusal::kRawBody, "SY99999985", "", "[]"},
      {"begin, error reply", Step::kBegin, Refusal::kErrorReply, "SY99999981", "Msg:[no room]"},
      {"begin, code property", Step::kBegin, Refusal::kCodeProperty, "SY99999981", "Msg:[no room]"},
      {"begin, empty body", Step::kBegin, Refusal::kEmptyBody, "SY99999981", "has no body"},
      {"join, error reply", Step::kJoin, Refusal::kErrorReply, "SY99999980", "failed:[no room]"},
      {"join, code property", Step::kJoin, Refusal::kCodeProperty, "SY99999980",
       "failed:[no room]"},
      {"join, empty body", Step::kJoin, Refusal::kEmptyBody, "SY99999980", "has no body"},
      {"end, error reply", Step::kEnd, Refusal::kErrorReply, "SY99999999",
       "txn do end failed:[no room]"},
      {"end, code property", Step::kEnd, Refusal::kCodeProperty, "SY99999999",
       "txn do end failed:[no room]"},
      {"end, empty body", Step::kEnd, Refusal::kEmptyBody, "SY99999999",
       "txn do end failed:[the coordinator's reply has no body]"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string span = "span-refused-" + std::to_string(++n);
    if (c.how) {
      coordinator_.SetRefusal(c.step, *c.how, 230114, c.body ? c.body : "no room");
    } else {
      coordinator_.SetErrorCode(c.step, 230114, "no room");
    }
    int tries = 0;
    handler::CallResult r;
    if (c.step == Step::kJoin) {
      contexts::TransactionContexts t;
      t.RootXID = "root-" + span;
      t.ParentXID = "p";
      t.TransactionAgentAddress = coordinator_.DirectServerAddress();
      auto branch = NewRequest(span, t);
      g_during_try = [&tries] { ++tries; };
      r = Run(*branch, "pay-branch", "ok");
    } else {
      auto root = NewRequest(span);
      g_during_try = [&tries] { ++tries; };
      r = Run(*root, "pay-root", "ok");
    }
    g_during_try = nullptr;
    coordinator_.SetErrorCode(c.step, 0);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), c.code);
    EXPECT_NE(r.error->Text().find(c.text_part), std::string::npos) << r.error->Text();
    EXPECT_EQ(tries, c.step == Step::kEnd ? 1 : 0);
  }
}

// A root or branch ID that its cancel would refuse runs no try: a long root
// ID on the request is refused before the join, a long ID from the
// coordinator before the try. What the coordinator began or recorded under
// such an ID is ended as failed with it, within a time limit of its own (not
// the request's nearly spent budget).
TEST_F(ProxyTest, OverlongIdsRunNoTry) {
  cfg_.MaxServiceConsumeMilliseconds = 4000;  // the request's calls get 1 s
  const std::string long_id(kMaxXidBytes + 1, 'x');
  struct Case {
    const char* name;
    bool root;
    std::string root_xid;  // of the request, for a branch
    std::string span;      // the stand-in answers it as the root or branch ID
    const char* code;
    bool joined;
  };
  const Case cases[] = {
      {"root ID from the coordinator", true, "", long_id, "SY99999981", false},
      {"root ID on the request", false, long_id, "span-long-1", "SY99999980", false},
      {"branch ID from the coordinator", false, "root-long", long_id, "SY99999980", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t participants = coordinator_.Participants().size();
    int tries = 0;
    std::unique_ptr<Request> req;
    if (c.root) {
      req = NewRequest(c.span);
    } else {
      contexts::TransactionContexts t;
      t.RootXID = c.root_xid;
      t.ParentXID = "p";
      t.TransactionAgentAddress = coordinator_.DirectServerAddress();
      req = NewRequest(c.span, t);
    }
    const std::size_t ends = coordinator_.Ends().size();
    g_during_try = [&tries] { ++tries; };
    const auto start = std::chrono::steady_clock::now();
    handler::CallResult r = Run(*req, c.root ? "pay-root" : "pay-branch", "ok");
    g_during_try = nullptr;
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), c.code);
    EXPECT_NE(r.error->Text().find("longer than 256 bytes"), std::string::npos) << r.error->Text();
    EXPECT_EQ(tries, 0);
    const bool recorded = c.joined || c.root;
    EXPECT_EQ(coordinator_.Participants().size(), participants + (recorded ? 1 : 0));
    if (!recorded) {
      EXPECT_EQ(coordinator_.Ends().size(), ends);  // nothing was sent to end
      continue;
    }
    ASSERT_TRUE(coordinator_.WaitEnds(ends + 1, std::chrono::seconds(10)));
    const auto spent = std::chrono::steady_clock::now() - start;
    const auto end = coordinator_.Ends().back();
    EXPECT_FALSE(end.ok);
    EXPECT_EQ(end.root_xid, c.root ? long_id : c.root_xid);
    EXPECT_EQ(end.branch_xid, long_id);
    // What is left of the end call's 30 s wait when it went out.
    EXPECT_TRUE(kit::testing::SentWithinBudget(end.headers.at("_TO3"), 30000, spent));
  }
}

TEST_F(ProxyTest, CoordinatorRefusalsAndSlowness) {
  {
    // A join to a record without an address fails before any call.
    contexts::TransactionContexts t;
    t.RootXID = "root-x";
    auto req = NewRequest("span-2", t);
    handler::CallResult r = Run(*req, "pay-branch", "ok");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), "SY99999980");
  }
  {
    coordinator_.SetErrorCode(FakeCoordinator::Step::kEnd, 230114, "not all confirmed");
    auto root = NewRequest("span-3");
    handler::CallResult r = Run(*root, "pay-root", "ok");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), "SY99999999");
    EXPECT_NE(r.error->Text().find("txn do end failed:[not all confirmed]"), std::string::npos);
    coordinator_.SetErrorCode(FakeCoordinator::Step::kEnd, 0);
  }
  {
    // Too slow after a failed try: the try's code, and both failures told.
    coordinator_.SetDelay(FakeCoordinator::Step::kEnd, std::chrono::milliseconds(3000));
    cfg_.MaxServiceConsumeMilliseconds = 4800;
    auto root = NewRequest("span-4");
    handler::CallResult r = Run(*root, "pay-root", "fail");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), "BZ00000001");
    EXPECT_NE(r.error->Text().find("business fail:[no funds] and tcc do end fail:["),
              std::string::npos)
        << r.error->Text();
  }
}

TEST_F(ProxyTest, AsyncEndDoesNotHoldTheReply) {
  cfg_.AsyncDoEnd = true;
  coordinator_.SetDelay(FakeCoordinator::Step::kEnd, std::chrono::milliseconds(200));
  auto root = NewRequest("span-a");
  handler::CallResult r = Run(*root, "pay-root", "ok");
  ASSERT_FALSE(r.error);
  root.reset();  // the task owns what it reads
  ASSERT_TRUE(coordinator_.WaitCallbacks(1, std::chrono::seconds(10)));
  EXPECT_EQ(participant_.Calls(), std::vector<std::string>{"/confirm span-a"});
}

}  // namespace
}  // namespace kit::compensable

namespace kit::compensable {
namespace {

// A root whose try breaks its contexts ends its transaction as failed, under
// the IDs it began with, so the branch it called is cancelled at once.
TEST_F(ProxyTest, BrokenContextAfterTheTryCancelsTheTransaction) {
  struct Case {
    const char* name;
    std::function<void(contexts::HandlerContexts&)> breaks;
    const char* error_start;
  };
  const Case cases[] = {
      {"parent span ID cleared",
       [](contexts::HandlerContexts& hc) { hc.SpanContexts->ParentSpanID.clear(); },
       "SpanContexts.ParentSpanID is nil, handlerContexts:["},
      {"transaction contexts cleared",
       [](contexts::HandlerContexts& hc) { hc.TransactionContexts.reset(); },
       "handlerContexts.TransactionContexts is nil, handlerContexts:["},
      {"transaction contexts replaced",
       [](contexts::HandlerContexts& hc) {
         hc.TransactionContexts = contexts::TransactionContexts{};
         hc.TransactionContexts->RootXID = "other-root";
       },
       "TransactionContexts.BranchXID is nil, handlerContexts:["},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string span = "span-c" + std::to_string(++n);
    const std::size_t ends = coordinator_.Ends().size();
    const std::size_t calls = participant_.Calls().size();
    auto root = NewRequest(span);
    g_during_try = [this, &root, &c, span] {
      auto branch = NewRequest(span + "b", *root->hc->TransactionContexts);
      handler::CallResult br = Run(*branch, "pay-branch", "ok");
      EXPECT_FALSE(br.error) << br.error->Text();
      c.breaks(*root->hc);
    };
    handler::CallResult r = Run(*root, "pay-root", "ok");
    g_during_try = nullptr;
    ASSERT_TRUE(r.error);
    EXPECT_FALSE(r.error->coded());
    EXPECT_EQ(r.error->Text().rfind(c.error_start, 0), 0u) << r.error->Text();
    ASSERT_EQ(coordinator_.Ends().size(), ends + 1);
    const auto end = coordinator_.Ends().back();
    EXPECT_FALSE(end.ok);
    EXPECT_EQ(end.root_xid, span);
    EXPECT_EQ(end.branch_xid, span);
    auto got = participant_.Calls();
    EXPECT_EQ(std::vector<std::string>(got.begin() + calls, got.end()),
              (std::vector<std::string>{"/cancel " + span, "/cancel " + span + "b"}));
  }
}

}  // namespace
}  // namespace kit::compensable

namespace kit::compensable {
namespace {

// Runs inside Faulty's try before it throws.
std::function<void()> g_before_throw;

// A service whose try throws.
class Faulty : public handler::Handler {
 public:
  Result<std::string> Try(const PayOrder& o) {
    if (g_before_throw) g_before_throw();
    throw std::runtime_error("try blew up: " + o.Name);
  }
  Result<std::string> Confirm(const PayOrder& o) { return o.Name; }
  Result<std::string> Cancel(const PayOrder& o) { return o.Name; }
};
KIT_METHODS(Faulty, Try, Confirm, Cancel);

// Runs Faulty's try under `service` in the request context `ctx`.
handler::CallResult RunFaulty(const Context& ctx, const std::string& service) {
  if (!GetCompensableService("faulty-root")) {
    Compensable c;
    c.TryMethod = "Try";
    c.ConfirmMethod = "Confirm";
    c.CancelMethod = "Cancel";
    for (const char* name : {"faulty-root", "faulty-branch"}) {
      c.ServiceName = name;
      if (!CompensableService(handler::MethodsOf<Faulty>(), c)) throw std::logic_error(name);
    }
  }
  Faulty h;
  h.SetResponseHeader(std::make_shared<StringMap>());
  h.SetContext(ctx);
  Compensable c;
  c.ServiceName = service;
  auto proxy = NewTransactionProxy(ctx, h, handler::MethodsOf<Faulty>(), c);
  if (!proxy) throw std::logic_error(proxy.error().Text());
  return (*proxy)->Do(handler::AnyValue::Of(PayOrder{"x"}));
}

// A root whose try throws ends its transaction as failed, so the branch it
// called is cancelled at once; the fault goes on to the caller.
TEST_F(ProxyTest, ThrowingTryEndsTheRootsTransaction) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "AsyncDoEnd" : "in line");
    cfg_.AsyncDoEnd = async;
    const std::string span = async ? "span-ta" : "span-t";
    const std::size_t ends = coordinator_.Ends().size();
    const std::size_t callbacks = coordinator_.Callbacks().size();
    const std::size_t calls = participant_.Calls().size();
    auto root = NewRequest(span);
    g_before_throw = [this, &root] {
      auto branch =
          NewRequest(root->hc->SpanContexts->SpanID + "b", *root->hc->TransactionContexts);
      handler::CallResult br = Run(*branch, "pay-branch", "ok");
      EXPECT_FALSE(br.error) << br.error->Text();
    };
    EXPECT_THROW(RunFaulty(root->ctx, "faulty-root"), std::runtime_error);
    g_before_throw = nullptr;
    ASSERT_TRUE(coordinator_.WaitCallbacks(callbacks + 2, std::chrono::seconds(10)));
    ASSERT_EQ(coordinator_.Ends().size(), ends + 1);
    EXPECT_FALSE(coordinator_.Ends().back().ok);
    EXPECT_EQ(coordinator_.Ends().back().root_xid, span);
    auto got = participant_.Calls();
    EXPECT_EQ(std::vector<std::string>(got.begin() + calls, got.end()),
              (std::vector<std::string>{"/cancel " + span, "/cancel " + span + "b"}));
  }
}

// A branch ends the transaction only under TryFailedIgnoreCallbackCancel
// after a failed try, a throwing one too; a broken context after its try
// sends no end at all. A branch called by another branch sends its end on a
// task of its own, which its reply does not wait for.
TEST_F(ProxyTest, BranchSendsAnEndOnlyUnderTryFailedIgnoreCallbackCancel) {
  struct Case {
    const char* name;
    bool throws;  // else the try clears its parent span ID
    bool ignore_callback_cancel;
    bool nested;  // its parent is a branch, not the root
    std::size_t ends;
  };
  const Case cases[] = {
      {"throwing try", true, false, false, 0},
      {"throwing try, switch on", true, true, false, 1},
      {"nested throwing try, switch on", true, true, true, 1},
      {"broken context, switch on", false, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.TryFailedIgnoreCallbackCancel = c.ignore_callback_cancel;
    contexts::TransactionContexts t;
    t.RootXID = std::string("root-") + c.name;
    t.ParentXID = c.nested ? "parent-branch" : t.RootXID;
    t.TransactionAgentAddress = coordinator_.DirectServerAddress();
    const std::size_t before = coordinator_.Ends().size();
    auto branch = NewRequest("span-br", t);
    if (c.throws) {
      EXPECT_THROW(RunFaulty(branch->ctx, "faulty-branch"), std::runtime_error);
    } else {
      g_during_try = [&branch] { branch->hc->SpanContexts->ParentSpanID.clear(); };
      handler::CallResult r = Run(*branch, "pay-branch", "ok");
      g_during_try = nullptr;
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->Text().rfind("SpanContexts.ParentSpanID is nil", 0), 0u);
    }
    if (c.nested) coordinator_.WaitEnds(before + c.ends, std::chrono::seconds(10));
    auto ends = coordinator_.Ends();
    ASSERT_EQ(ends.size(), before + c.ends);
    if (c.ends > 0) {
      EXPECT_FALSE(ends.back().ok);
      EXPECT_EQ(ends.back().root_xid, t.RootXID);
      EXPECT_TRUE(ends.back().try_failed_ignore_callback_cancel);
    }
  }
}

}  // namespace
}  // namespace kit::compensable

namespace kit::compensable {
namespace {

// A branch's cancel never overtakes its try: a cancel that comes while the
// try runs waits for it and the try's success is refused; a try that comes
// after its branch's cancel does not run. A failure the handler marked is
// answered as one at a branch too.
TEST_F(ProxyTest, BranchOutcomesThatMustNotPassAsSuccess) {
  struct Case {
    const char* name;
    const char* order;  // "cancel first", "cancel during try" or "" (none)
    const char* try_name;
    bool force;
    const char* code;
    const char* text_part;
    int tries;
  };
  const Case cases[] = {
      {"cancel arrives before the try ends", "cancel during try", "ok", false, "SY99999999",
       "was cancelled before its try ended", 1},
      {"try arrives after the cancel", "cancel first", "ok", false, "SY99999980",
       "was cancelled before its try ran", 0},
      {"marked by response header", "", "mark", false, "SY99999999", "Transaction marked as failed",
       1},
      {"marked by ForceCancelGlobalTransaction", "", "ok", true, "SY99999999",
       "Transaction marked as failed", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string span = "span-guard-" + std::to_string(++n);
    contexts::TransactionContexts t;
    t.RootXID = "root-" + span;
    t.ParentXID = "p";
    t.TransactionAgentAddress = coordinator_.DirectServerAddress();
    auto branch = NewRequest(span, t);
    // The coordinator's stand-in answers the span ID as branch ID.
    const std::string key = BranchGuard::Key("pay-branch", t.RootXID, span);
    BranchGuard& guard = BranchGuard::Process();
    if (std::string_view(c.order) == "cancel first") {
      ASSERT_TRUE(guard.Cancel(key, std::chrono::steady_clock::now()));
    }
    std::mutex mu;
    std::vector<std::string> order;
    std::thread canceller;
    int tries = 0;
    g_during_try = [&] {
      ++tries;
      if (c.force) branch->hc->TransactionContexts->ForceCancelGlobalTransaction = true;
      if (std::string_view(c.order) != "cancel during try") return;
      canceller = std::thread([&] {
        EXPECT_TRUE(guard.Cancel(key, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
        std::lock_guard lock(mu);
        order.push_back("cancel ran");
      });
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!guard.Cancelled(key) && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      std::lock_guard lock(mu);
      order.push_back("try ended");
    };
    handler::CallResult r = Run(*branch, "pay-branch", c.try_name);
    g_during_try = nullptr;
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), c.code);
    EXPECT_NE(r.error->Text().find(c.text_part), std::string::npos) << r.error->Text();
    EXPECT_EQ(tries, c.tries);
    if (!order.empty()) {
      EXPECT_EQ(order, (std::vector<std::string>{"try ended", "cancel ran"}));
    }
  }
}

}  // namespace
}  // namespace kit::compensable
