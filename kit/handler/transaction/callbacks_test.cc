/*
 * Tests the confirm and cancel callbacks on handler objects. A suite-wide set-up registers two
 * compensable services backed by Stock, whose methods record what they saw in a shared list. Each
 * test builds a callback body with kit::Encode, runs CallbackConfirm or CallbackCancel, and parses
 * the JSON answer. The tests cover answer codes and messages, repeats that must not rerun a method
 * that succeeded, a cancel racing a running try through the process-wide BranchGuard, refused
 * cancels leaving no guard state, a slow confirm that a short-budget repeat gives up on, and route
 * registration.
 */
#include "kit/handler/transaction/callbacks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/common/base64.h"
#include "kit/common/json.h"
#include "kit/common/util.h"
#include "kit/compensable/branch_guard.h"
#include "kit/compensable/compensable.h"
#include "kit/compensable/proxy.h"

namespace kit::handler::transaction {
namespace {

// The try's parameter: its serialized form is the params bytes a callback carries and that Commit
// and Release decode.
struct Item {
  std::string Sku;
};
KIT_RECORD(Item, KIT_F(Sku, "sku"));

// A function-local static, so every test and every registered service appends to one list; each
// test clears it before acting and compares it afterwards.
std::vector<std::string>& Ran() {
  static std::vector<std::string> ran;
  return ran;
}

class Stock : public Handler {
 public:
  Result<void> Reserve(const Item&) { return {}; }
  // Records the sku and the request's a and b headers, so a test can see which header source won;
  // sku "bad" fails with a business error that the callback turns into kConfirmFailed.
  Result<void> Commit(const Item& i) {
    // operator[] yields an empty value for a missing header, so with no headers the entry is
    // "commit s9" followed by two spaces, as the repeat test expects.
    Ran().push_back("commit " + i.Sku + " " + (*GetRequestHeader())["a"] + " " +
                    (*GetRequestHeader())["b"]);
    if (i.Sku == "bad") return Fail(Errorf("BZ00000002", "cannot commit"));
    return {};
  }
  Result<void> Release(const Item& i) {
    Ran().push_back("release " + i.Sku);
    return {};
  }
  // Ping takes no parameters, so its try saves no bytes; PingBack is its confirm and the ping
  // service has no cancel method.
  Result<void> Ping() { return {}; }
  Result<void> PingBack() {
    Ran().push_back("ping back");
    return {};
  }
};
KIT_METHODS(Stock, Reserve, Commit, Release, Ping, PingBack);

class CallbacksTest : public ::testing::Test {
 protected:
  // Registered once for the whole suite because the compensable registry belongs to the process.
  static void SetUpTestSuite() {
    compensable::Compensable c;
    c.ServiceName = "stock";
    c.TryMethod = "Reserve";
    c.ConfirmMethod = "Commit";
    c.CancelMethod = "Release";
    // c is reused for both registrations, so every field that differs is set again, with
    // CancelMethod emptied for ping.
    ASSERT_TRUE(compensable::CompensableService(MethodsOf<Stock>(), c));
    c.ServiceName = "ping";
    c.TryMethod = "Ping";
    c.ConfirmMethod = "PingBack";
    c.CancelMethod = "";
    ASSERT_TRUE(compensable::CompensableService(MethodsOf<Stock>(), c));
  }

  // The callback body for `service` with the saved headers and parameters.
  static std::string Body(std::string service, std::string saved_headers, std::string params,
                          std::string branch = "branch-1") {
    // RootXid is fixed at root-1, which the success check on the answer's Data relies on; Encode
    // joins the record with the params bytes.
    compensable::AtomicTxnCallbackRequest r;
    r.Request.RootXid = "root-1";
    r.Request.BranchXid = std::move(branch);
    r.Request.ServiceName = std::move(service);
    r.Request.Headers = std::move(saved_headers);
    return kit::Encode(r, params).value();
  }
  // A parse failure is a non-fatal expectation that shows the raw JSON, and the default answer is
  // returned.
  static compensable::CommonResponse Answer(const std::string& json) {
    compensable::CommonResponse a;
    EXPECT_TRUE(json::Unmarshal(json, a)) << json;
    return a;
  }
};

TEST_F(CallbacksTest, Answers) {
  const std::string saved = Base64Encode(R"({"a":"saved","b":"saved"})");
  const std::string item = SerialParamsOf(Item{"s1"}).value();
  struct Case {
    const char* name;
    bool confirm;
    std::string body;
    std::int64_t code;
    const char* msg_start;
    const char* ran;  // what the service's method saw, or empty
  };
  // Code 0 is success; 230108 and 230109 mean the service lookup, parameter decode or method
  // failed; -1 means the body or saved headers could not be parsed before any service was reached.
  const Case cases[] = {
      // Headers of the callback request win over the saved ones.
      {"confirm", true, Body("stock", saved, item), 0, "", "commit s1 request saved"},
      {"cancel", false, Body("stock", "", item), 0, "", "release s1"},
      // Another branch: a repeat of a confirmed branch would not run again.
      {"method error", true, Body("stock", "", SerialParamsOf(Item{"bad"}).value(), "branch-2"),
       230108,
       "Atomic transaction confirm fail, err=Confirm|local transaction serviceName[stock] failed",
       "commit bad request "},
      {"unknown service", true, Body("nobody", "", item), 230108,
       "Atomic transaction confirm fail, err=Confirm|Cannot found the transaction with "
       "serviceName:[nobody]",
       ""},
      {"unknown service cancel", false, Body("nobody", "", item), 230109,
       "Atomic transaction cancel fail, err=Cancel|Cannot found", ""},
      {"bad parameter", false,
       Body("stock", "", SerialParamsOf(std::string("x")).value(), "branch-3"),
       230109, "Atomic transaction cancel fail, err=Cancel|the transaction with serviceName:[stock] "
               "Invoke Cancel Method fail",
       ""},
      {"bad body", true, "xx", -1, "Local transaction confirm: request decode failed, err=", ""},
      {"bad headers", true, Body("stock", "%%%", item), -1, "Parse header fail, err=", ""},
      // A try without parameters saved no bytes; its confirm still runs.
      {"no parameters", true, Body("ping", "", ""), 0, "", "ping back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran().clear();
    TransactionCallbackHandler h;
    // The request sets only a, so in the confirm case b comes from the saved headers: "commit s1
    // request saved" shows the request's a overriding the saved a.
    h.SetRequestHeader(std::make_shared<StringMap>(StringMap{{"a", "request"}}));
    auto out = c.confirm ? h.CallbackConfirm(c.body) : h.CallbackCancel(c.body);
    ASSERT_TRUE(out);
    auto a = Answer(*out);
    EXPECT_EQ(a.ErrorCode, c.code);
    // rfind at position 0 checks that ErrorMsg starts with msg_start; an empty msg_start always
    // matches.
    EXPECT_EQ(a.ErrorMsg.rfind(c.msg_start, 0), 0u) << a.ErrorMsg;
    if (c.code == 0) {
      // On success Data echoes the callback record, and every succeeding case uses root-1 with the
      // default branch-1.
      auto data = json::Marshal(a.Data).value_or("");
      EXPECT_NE(data.find(R"("rootXid":"root-1","branchXid":"branch-1")"), std::string::npos)
          << data;
    } else {
      // A failed answer carries no data, which serializes as null.
      EXPECT_EQ(json::Marshal(a.Data).value_or(""), "null");
    }
    // Tests for an empty C string, which marks cases where no service method may run.
    if (*c.ran) {
      EXPECT_EQ(Ran(), std::vector<std::string>{c.ran});
    } else {
      EXPECT_TRUE(Ran().empty());
    }
  }
}

// A coordinator that repeats a callback (its answer was lost) gets success
// again, and the service's confirm or cancel ran once; a failed confirm runs
// again when repeated.
TEST_F(CallbacksTest, RepeatedCallbacksRunTheMethodOnce) {
  // Builds a stock callback for root-9 with no saved headers, so Commit sees only the request's
  // headers, which are empty here.
  auto body = [](std::string branch, std::string sku) {
    compensable::AtomicTxnCallbackRequest r;
    r.Request.RootXid = "root-9";
    r.Request.BranchXid = std::move(branch);
    r.Request.ServiceName = "stock";
    return kit::Encode(r, SerialParamsOf(Item{std::move(sku)}).value()).value();
  };
  auto run = [&](bool confirm, const std::string& b) {
    TransactionCallbackHandler h;
    h.SetRequestHeader(std::make_shared<StringMap>());
    auto out = confirm ? h.CallbackConfirm(b) : h.CallbackCancel(b);
    EXPECT_TRUE(out);
    return Answer(out.value_or("")).ErrorCode;
  };
  Ran().clear();
  const std::string once = body("branch-once", "s9");
  // Three confirms and then two cancels of one branch leave one commit and one release: repeats
  // answer 0 without rerunning, and a cancel after the confirm still runs once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(true, once), 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run(false, once), 0);
  EXPECT_EQ(Ran(), (std::vector<std::string>{"commit s9  ", "release s9"}));

  Ran().clear();
  const std::string failing = body("branch-bad", "bad");
  // A failed confirm is not remembered as done, so its repeat runs Commit again, giving two
  // entries.
  EXPECT_EQ(run(true, failing), 230108);
  EXPECT_EQ(run(true, failing), 230108);
  EXPECT_EQ(Ran().size(), 2u);
}

// A cancel that comes while a try of its branch runs is remembered at once
// (no later try starts, the running one is refused) and runs the service's
// cancel only once that try has ended, so that it undoes what the try did.
TEST_F(CallbacksTest, CancelWaitsForTheTryOfItsBranch) {
  // EnterTry marks a try of the branch as running before the cancel arrives.
  compensable::BranchGuard& guard = compensable::BranchGuard::Process();
  // The key is built from service, root and branch; Body uses root-1, so this key matches the
  // callback's branch.
  const std::string key = compensable::BranchGuard::Key("stock", "root-1", "branch-guarded");
  ASSERT_TRUE(guard.EnterTry(key));
  Ran().clear();
  const std::string body = Body("stock", "", SerialParamsOf(Item{"g1"}).value(), "branch-guarded");
  Result<std::string> answer;
  // The cancel runs on its own thread because it blocks until the running try leaves.
  std::thread cancel([&] {
    TransactionCallbackHandler h;
    h.SetRequestHeader(std::make_shared<StringMap>());
    answer = h.CallbackCancel(body);
  });
  // The 30 s cap keeps the loop from spinning forever if the cancel never marks the branch.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!guard.Cancelled(key) && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(guard.Cancelled(key));
  EXPECT_TRUE(Ran().empty());  // the try still runs: the cancel waits
  EXPECT_FALSE(guard.EnterTry(key));
  // Ending the try returns false because the branch was cancelled, and it frees the waiting cancel
  // to run Release.
  EXPECT_FALSE(guard.LeaveTry(key));  // the running try learns of its cancel
  cancel.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(Answer(*answer).ErrorCode, 0);
  EXPECT_EQ(Ran(), std::vector<std::string>{"release g1"});
}

// Only a cancel that reached a registered service with IDs of bounded
// length is remembered; refused ones leave nothing behind.
TEST_F(CallbacksTest, RefusedCancelsKeepNothing) {
  const std::string item = SerialParamsOf(Item{"k1"}).value();
  // One byte over kMaxXidBytes in either ID is refused with -1; IDs exactly at the bound are
  // accepted.
  const std::size_t max = compensable::kMaxXidBytes;
  struct Case {
    const char* name;
    std::string service, root, branch;
    std::int64_t code;
    bool remembered;
  };
  const Case cases[] = {
      {"unregistered service", "nobody", "root-k", "branch-k1", 230109, false},
      {"long root ID", "stock", std::string(max + 1, 'r'), "branch-k2", -1, false},
      {"long branch ID", "stock", "root-k", std::string(max + 1, 'b'), -1, false},
      {"IDs at the bound", "stock", std::string(max, 'r'), std::string(max, 'b'), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran().clear();
    compensable::AtomicTxnCallbackRequest r;
    r.Request.RootXid = c.root;
    r.Request.BranchXid = c.branch;
    r.Request.ServiceName = c.service;
    TransactionCallbackHandler h;
    h.SetRequestHeader(std::make_shared<StringMap>());
    auto out = h.CallbackCancel(kit::Encode(r, item).value());
    ASSERT_TRUE(out);
    const auto a = Answer(*out);
    EXPECT_EQ(a.ErrorCode, c.code) << a.ErrorMsg;
    // Checks that an over-long ID is not echoed in ErrorMsg: the search string is max+1 copies of
    // 'r' when the root is the long one, else of 'b'.
    EXPECT_EQ(a.ErrorMsg.find(std::string(max + 1, c.root.size() > max ? 'r' : 'b')),
              std::string::npos);
    // Only the case at the bound leaves its branch marked cancelled and runs Release; an
    // unregistered service or an over-long ID leaves nothing for its key.
    EXPECT_EQ(compensable::BranchGuard::Process().Cancelled(
                  compensable::BranchGuard::Key(c.service, c.root, c.branch)),
              c.remembered);
    EXPECT_EQ(Ran().size(), c.remembered ? 1u : 0u);
  }
}

// A confirm that is slow to run.
class SlowStock : public Handler {
 public:
  // These statics are shared with the test thread under mu: entered counts Commit calls that have
  // started, release lets them return, and commits counts runs for the final check.
  static std::mutex mu;
  static std::condition_variable cv;
  static int entered;
  static bool release;
  static int commits;

  Result<void> Reserve(const Item&) { return {}; }
  Result<void> Commit(const Item&) {
    std::unique_lock lock(mu);
    ++entered;
    ++commits;
    cv.notify_all();
    // The wait has a 30 s cap, so a test that never sets release does not block forever.
    cv.wait_for(lock, std::chrono::seconds(30), [] { return release; });
    return {};
  }
};
std::mutex SlowStock::mu;
std::condition_variable SlowStock::cv;
int SlowStock::entered = 0;
bool SlowStock::release = false;
int SlowStock::commits = 0;
KIT_METHODS(SlowStock, Reserve, Commit);

// A repeat that comes while the first confirm still runs waits for it only
// within its own time budget: past it, it fails with the time-out error and
// the first confirm goes on; a repeat with budget left gets the outcome.
TEST_F(CallbacksTest, RepeatWhileTheFirstRunsWaitsAtMostItsBudget) {
  // Registered only when absent, because the registry is process-wide and this test may run more
  // than once in a process.
  if (!compensable::GetCompensableService("slow-stock")) {
    compensable::Compensable c;
    c.ServiceName = "slow-stock";
    c.TryMethod = "Reserve";
    c.ConfirmMethod = "Commit";
    ASSERT_TRUE(compensable::CompensableService(MethodsOf<SlowStock>(), c));
  }
  {
    std::lock_guard lock(SlowStock::mu);
    SlowStock::entered = 0;
    SlowStock::release = false;
    SlowStock::commits = 0;
  }
  // A branch that already confirmed would answer 0 without calling Commit, so each run needs a
  // fresh branch for the commit count to hold.
  static int run = 0;  // a branch of its own for every run in this process
  compensable::AtomicTxnCallbackRequest r;
  r.Request.RootXid = "root-slow";
  r.Request.BranchXid = "branch-slow-" + std::to_string(++run);
  r.Request.ServiceName = "slow-stock";
  const std::string body = kit::Encode(r, SerialParamsOf(Item{"s"}).value()).value();
  // A request context whose budget of `ms` milliseconds begins now.
  auto budget = [](std::int64_t ms) {
    SystemTime now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    // The time-out this test expects depends on these two context values, the start time under
    // "st" and the budget under "_TO3".
    return Context().WithValue("st", now).WithValue("_TO3", ms);
  };
  auto confirm = [&](const Context& ctx) {
    TransactionCallbackHandler h;
    h.SetRequestHeader(std::make_shared<StringMap>());
    h.SetContext(ctx);
    return h.CallbackConfirm(body);
  };

  Result<std::string> first_answer, patient_answer;
  // The first confirm has 60 s and blocks inside Commit; the wait below makes sure it has entered
  // before any repeat starts.
  std::thread first([&] { first_answer = confirm(budget(60000)); });
  {
    std::unique_lock lock(SlowStock::mu);
    EXPECT_TRUE(SlowStock::cv.wait_for(lock, std::chrono::seconds(30),
                                       [] { return SlowStock::entered == 1; }));
  }
  // This repeat, with a 50 ms budget while Commit is still blocked, gives up with the time-out
  // error and leaves the first run going.
  auto late = confirm(budget(50));
  std::thread patient([&] { patient_answer = confirm(budget(60000)); });
  {
    std::lock_guard lock(SlowStock::mu);
    SlowStock::release = true;
  }
  SlowStock::cv.notify_all();
  first.join();
  patient.join();

  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), "SY99999998");
  EXPECT_EQ(late.error().Text(), "call timeout: context deadline exceeded");
  for (const auto* a : {&first_answer, &patient_answer}) {
    ASSERT_TRUE(*a);
    EXPECT_EQ(Answer(**a).ErrorCode, 0);
  }
  std::lock_guard lock(SlowStock::mu);
  // Three confirms of one branch ran Commit once.
  EXPECT_EQ(SlowStock::commits, 1);
}

// Only CancelAddressURL is set, so cancel is reachable by event ID and URL path, and confirm by
// event ID alone.
TEST_F(CallbacksTest, StartRegistersBothRoutes) {
  HandlerRouter r;
  config::TransactionClient client;
  client.ConfirmEventID = "TCC_CONFIRM";
  client.CancelEventID = "TCC_CANCEL";
  client.CancelAddressURL = "/tcc/cancel";
  ASSERT_TRUE(EnableTransactionSupports(r, client));
  EXPECT_TRUE(compensable::HasEnabledTransactionSupport());
  const auto* confirm = r.MatchHandler("TCC_CONFIRM");
  ASSERT_NE(confirm, nullptr);
  // The callback routes run with no interceptors and no validation.
  EXPECT_TRUE(confirm->HandlerOptions.Interceptors.empty());
  EXPECT_FALSE(confirm->HandlerOptions.EnableValidation);
  EXPECT_EQ(confirm->HandlerOptions.URLPath, "");  // by event ID only
  EXPECT_NE(r.MatchHandler("TCC_CANCEL"), nullptr);
  EXPECT_EQ(r.MatchHandlerWithURLPath("/tcc/cancel"), r.MatchHandler("TCC_CANCEL"));
}

}  // namespace
}  // namespace kit::handler::transaction
