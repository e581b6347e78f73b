// A compensable route served by the executor: the root's try over the local
// HTTP entry, the coordinator stand-in ending the transaction and calling
// the confirm or cancel method back by URL path through the same entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/common/base64.h"
#include "kit/common/error.h"
#include "kit/common/mode.h"
#include "kit/common/util.h"
#include "kit/compensable/compensable.h"
#include "kit/compensable/txn_manager.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/handler/executor.h"
#include "kit/handler/router/router.h"
#include "kit/net/http_client.h"
#include "kit/trusk/callback/link.h"
#include "testing/coordinator/fake_coordinator.h"
#include "testing/fake_sidecar.h"
#include "testing/log_capture.h"

namespace kit::handler {
namespace {

using namespace std::chrono_literals;

struct Order {
  std::string Name;
};
KIT_RECORD(Order, KIT_F(Name, "name"));

std::mutex g_mu;
std::vector<std::string> g_ran;

void Ran(std::string what) {
  std::lock_guard lock(g_mu);
  g_ran.push_back(std::move(what));
}

// The local HTTP entry, for a try that calls a branch service.
std::string g_entry_url;

// A POST of `name` to the entry's "/pay", as a branch of the transaction
// the headers name.
net::HttpClient::Response PayAt(const std::string& entry, const std::string& name,
                                const std::map<std::string, std::string>& headers) {
  net::HttpClient client;
  net::HttpClient::Request req;
  req.method = "POST";
  req.url = entry + "/pay";
  req.body = R"({"name":")" + name + R"("})";
  for (const auto& [k, v] : headers) req.headers.Set(k, v);
  auto r = client.Do(req, 20s);
  EXPECT_TRUE(r);
  return r ? *r : net::HttpClient::Response{};
}

class Shop : public Handler {
 public:
  Result<Order> Try(const Order& o) {
    if (o.Name == "fail") return Fail(Errorf("BZ00000009", "out of stock"));
    if (o.Name == "throw") throw std::runtime_error("till jammed");
    if (o.Name == "nest") {
      // Calls a branch of its own that fails: this try waits for its reply.
      auto hc = contexts::HandlerContextsFromContext(Ctx);
      const auto& t = *hc->TransactionContexts;
      auto r = PayAt(g_entry_url, "fail",
                     {{"TxnRootXId", t.RootXID},
                      {"TxnParentXId", t.BranchXID},
                      {"TxnAddress", t.TransactionAgentAddress},
                      {"_TO3", "6000"}});
      Ran("nested reply " + std::string(r.headers.Get("errorCode")));
    }
    return o;
  }
  Result<Order> Confirm(const Order& o) {
    Ran("confirm " + o.Name);
    return o;
  }
  Result<Order> Cancel(const Order& o) {
    Ran("cancel " + o.Name);
    return o;
  }
};
KIT_METHODS(Shop, Try, Confirm, Cancel);

class TransactionFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLegacyMode(false);
    trusk::callback::ResetLinkForTest();
    ASSERT_TRUE(sidecar_.Start());
    trusk::callback::SetTruskServerAddr(sidecar_.base_url());
    ASSERT_TRUE(coordinator_.Start());

    auto addr = coordinator_.DirectServerAddress();
    cfg_.CommType = "direct";
    cfg_.TransactionServer.AddressURL = addr.substr(0, addr.find('|'));
    cfg_.TransactionServer.TxnBeginURLPath = "/txn/begin";
    cfg_.TransactionServer.TxnJoinURLPath = "/txn/join";
    cfg_.TransactionServer.TxnEndURLPath = "/txn/end";
    cfg_.TransactionClient.ConfirmEventID = "FLOW_CONFIRM";
    cfg_.TransactionClient.CancelEventID = "FLOW_CANCEL";
    cfg_.TransactionClient.ConfirmAddressURL = "/tcc/confirm";
    cfg_.TransactionClient.CancelAddressURL = "/tcc/cancel";

    auto router = std::make_shared<HandlerRouter>();
    // The registry is the process's: every test registers a name of its own.
    static int registered = 0;
    router::Option tcc = [n = ++registered](router::Options& o) {
      auto c = std::make_shared<compensable::Compensable>();
      c->ServiceName = "flow-shop-" + std::to_string(n);
      c->TryMethod = "Try";
      c->ConfirmMethod = "Confirm";
      c->CancelMethod = "Cancel";
      o.Compensable = std::move(c);
    };
    router->Router("FLOW_PAY", Instance<Shop>(), router::Method("Try"),
                   router::HandlePost("/pay"), tcc);
    std::vector<trusk::callback::Option> opts = {
        [](trusk::callback::Options& o) { o.Port = 0; },
        trusk::callback::AddExtConfig(std::string(ext::kTransaction),
                                      static_cast<const config::Transaction*>(&cfg_)),
        // With a service section the executor makes the trace and span IDs.
        trusk::callback::AddExtConfig(std::string(ext::kService),
                                      static_cast<const config::Service*>(&service_))};
    executor_ = NewCallbackExecutor(opts);
    executor_->SetRouter(router);
    ASSERT_TRUE(executor_->Init());
    // The coordinator calls back through the local HTTP entry.
    cfg_.TransactionClient.ParticipantAddress =
        "http://127.0.0.1:" + std::to_string(executor_->HTTPEntryPort());
    g_entry_url = cfg_.TransactionClient.ParticipantAddress;
    std::lock_guard lock(g_mu);
    g_ran.clear();
  }
  void TearDown() override {
    executor_.reset();
    coordinator_.Stop();
    sidecar_.Stop();
    trusk::callback::ResetLinkForTest();
  }

  net::HttpClient::Response Pay(std::string name) {
    net::HttpClient::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(executor_->HTTPEntryPort()) + "/pay";
    req.body = R"({"name":")" + name + R"("})";
    auto r = client_.Do(req, 10s);
    EXPECT_TRUE(r);
    return r ? *r : net::HttpClient::Response{};
  }

  kit::testing::FakeSidecar sidecar_;
  kit::testing::FakeCoordinator coordinator_;
  config::Transaction cfg_;
  config::Service service_{.ServiceID = "flow", .Org = "org"};
  std::shared_ptr<EventCallback> executor_;
  net::HttpClient client_;
};

TEST_F(TransactionFlowTest, CommitConfirmsAndFailureCancelsByUrlPath) {
  auto ok = Pay("apple");
  EXPECT_NE(ok.body.find("apple"), std::string::npos) << ok.body << ok.headers.Get("errorMsg");
  ASSERT_TRUE(coordinator_.WaitCallbacks(1, 10s));
  auto fail = Pay("fail");
  // The try's own error is the reply.
  EXPECT_EQ(fail.headers.Get("errorCode"), "BZ00000009");
  ASSERT_TRUE(coordinator_.WaitCallbacks(2, 10s));

  auto callbacks = coordinator_.Callbacks();
  ASSERT_EQ(callbacks.size(), 2u);
  for (const auto& cb : callbacks) {
    EXPECT_EQ(cb.status, 200);
    EXPECT_NE(cb.answer.find(R"("errorCode":0)"), std::string::npos) << cb.answer;
  }
  std::lock_guard lock(g_mu);
  EXPECT_EQ(g_ran, (std::vector<std::string>{"confirm apple", "cancel fail"}));
}

// A cancel never waits on the try whose end calls it. The stand-in calls
// every participant back before it answers an end, here within a callback
// budget of 2 s, shorter than the tries' 6 s: a branch's throwing try (its
// end sent under TryFailedIgnoreCallbackCancel) and a branch whose own
// branch fails (the nested end cancels the parent while the parent's try
// waits for the nested reply) both see their cancels run, once each.
TEST_F(TransactionFlowTest, CancelsCalledBackByAnEndNeverWaitOnIt) {
  cfg_.TryFailedIgnoreCallbackCancel = true;
  coordinator_.SetCallbackHeaders({{"_TO3", "2000"}});
  struct Case {
    const char* name;
    std::vector<std::string> cancels;
  };
  const Case cases[] = {
      {"throw", {"cancel throw"}},
      {"nest", {"cancel fail", "cancel nest"}},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(g_mu);
      g_ran.clear();
    }
    const std::string root = std::string("root-") + c.name;
    auto reply = PayAt(g_entry_url, c.name,
                       {{"TxnRootXId", root},
                        {"TxnParentXId", root},
                        {"TxnAddress", coordinator_.DirectServerAddress()},
                        {"_TO3", "6000"}});
    // The parent's cancel may come before its try ends (its reply then
    // fails) or after; the throwing try always fails.
    if (std::string_view(c.name) == "throw") {
      EXPECT_EQ(reply.headers.Get("errorCode"), "SY99999999");
    }
    seen += c.cancels.size();
    ASSERT_TRUE(coordinator_.WaitCallbacks(seen, 20s));
    auto callbacks = coordinator_.Callbacks();
    for (std::size_t i = seen - c.cancels.size(); i < callbacks.size(); ++i) {
      EXPECT_FALSE(callbacks[i].confirm);
      EXPECT_EQ(callbacks[i].status, 200);
      EXPECT_NE(callbacks[i].answer.find(R"("errorCode":0)"), std::string::npos)
          << callbacks[i].answer;
    }
    std::lock_guard lock(g_mu);
    std::vector<std::string> cancels;
    for (const auto& r : g_ran) {
      if (r.starts_with("cancel ")) cancels.push_back(r);
    }
    std::sort(cancels.begin(), cancels.end());
    EXPECT_EQ(cancels, c.cancels);
  }
}

// With executor logging on, the received-message line of a callback shows
// the callback record with its saved headers and the try's parameters as
// sizes: neither the token the saved headers carry nor the parameters reach
// the log, in any encoding.
TEST(TransactionCallbackLog, SavedHeadersAndParametersShowAsSizes) {
  SetLegacyMode(false);
  kit::testing::LogCapture log;
  config::Transaction cfg;
  cfg.TransactionClient.ConfirmEventID = "LOG_CONFIRM";
  cfg.TransactionClient.CancelEventID = "LOG_CANCEL";
  cfg.TransactionClient.CancelAddressURL = "/log/cancel";
  auto router = std::make_shared<HandlerRouter>();
  router->Router("LOG_PAY", Instance<Shop>(), router::Method("Try"), [](router::Options& o) {
    auto c = std::make_shared<compensable::Compensable>();
    c->ServiceName = "log-shop";
    c->TryMethod = "Try";
    c->ConfirmMethod = "Confirm";
    c->CancelMethod = "Cancel";
    o.Compensable = std::move(c);
  });
  std::vector<trusk::callback::Option> opts = {
      [](trusk::callback::Options& o) { o.Port = 0; },
      trusk::callback::AddExtConfig(std::string(ext::kTransaction),
                                    static_cast<const config::Transaction*>(&cfg)),
      trusk::callback::AddExtConfig(std::string(ext::kEnableExecutorLogging), true)};
  auto executor = NewCallbackExecutor(opts);
  executor->SetRouter(router);
  ASSERT_TRUE(executor->Init());

  const std::string saved = Base64Encode(R"({"Authorization":"Bearer tok-SECRET-1"})");
  compensable::AtomicTxnCallbackRequest record;
  record.Request.RootXid = "root-log";
  record.Request.BranchXid = "branch-log";
  record.Request.ServiceName = "log-shop";
  record.Request.Headers = saved;
  const std::string params = SerialParamsOf(Order{"card-SECRET-2"}).value();
  const std::string body = kit::Encode(record, params).value();
  // By event ID and by URL path.
  auto by_event = kit::testing::MakeRequest("DXC", "LOG_CANCEL", body);
  auto by_path = NewMessage();
  by_path->RequestURL = "/log/cancel";
  by_path->Body = body;
  for (const MessagePtr& m : {by_event, by_path}) ASSERT_TRUE(executor->Handle(Context(), m));

  std::vector<std::string> received;
  for (const auto& m : log.Messages()) {
    if (m.starts_with("server receive message")) received.push_back(m);
  }
  ASSERT_EQ(received.size(), 2u);
  for (const auto& line : received) {
    EXPECT_NE(line.find(R"("rootXid":"root-log")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("headers":""}} headers:<)" + std::to_string(saved.size()) +
                        " bytes not shown>"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("parameters:<" + std::to_string(params.size()) + " bytes not shown>"),
              std::string::npos)
        << line;
  }
  std::ifstream in(log.file());
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::string_view secret :
       {std::string_view("SECRET"), std::string_view(saved), std::string_view("dG9rLVNFQ1JFVC0x")}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

// The callback routes cannot be registered (the confirm event ID is taken):
// the start logs why at error level and Init fails.
TEST(TransactionSupportStart, FailureIsLoggedAndEndsInit) {
  SetLegacyMode(false);
  kit::testing::LogCapture log;
  config::Transaction cfg;
  cfg.TransactionClient.ConfirmEventID = "TAKEN";
  cfg.TransactionClient.CancelEventID = "TAKEN_CANCEL";
  auto router = std::make_shared<HandlerRouter>();
  router->Router("TAKEN", Instance<Shop>(), router::Method("Try"));
  router->Router("START_PAY", Instance<Shop>(), router::Method("Try"), [](router::Options& o) {
    auto c = std::make_shared<compensable::Compensable>();
    c->ServiceName = "start-fail-shop";
    c->TryMethod = "Try";
    c->ConfirmMethod = "Confirm";
    c->CancelMethod = "Cancel";
    o.Compensable = std::move(c);
  });
  std::vector<trusk::callback::Option> opts = {
      [](trusk::callback::Options& o) { o.Port = 0; },
      trusk::callback::AddExtConfig(std::string(ext::kTransaction),
                                    static_cast<const config::Transaction*>(&cfg))};
  auto executor = NewCallbackExecutor(opts);
  executor->SetRouter(router);
  ASSERT_FALSE(executor->Init());

  std::ifstream in(log.file());
  std::vector<std::string> errors;
  for (std::string line; std::getline(in, line);) {
    if (line.find(R"("level":"error")") != std::string::npos) errors.push_back(line);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(R"("msg":"failed to enable transaction support, error=)"),
            std::string::npos)
      << errors[0];
  auto msgs = log.Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "enabled transaction support successfully!"), 0);
}

}  // namespace
}  // namespace kit::handler
