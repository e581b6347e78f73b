// A compensable route served by the executor: the root's try over the local
// HTTP entry, the coordinator stand-in ending the transaction and calling
// the confirm or cancel method back by URL path through the same entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/common/error.h"
#include "kit/common/mode.h"
#include "kit/compensable/compensable.h"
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

class Shop : public Handler {
 public:
  Result<Order> Try(const Order& o) {
    if (o.Name == "fail") return Fail(Errorf("BZ00000009", "out of stock"));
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
    router::Option tcc = [](router::Options& o) {
      auto c = std::make_shared<compensable::Compensable>();
      c->ServiceName = "flow-shop";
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
