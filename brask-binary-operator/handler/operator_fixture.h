// Test fixture of the broker operations.
//
// Every test gets a fresh FakeBroker standing in for the local broker and
// the operator's Services (services_) pointed at it: the solace section
// (plain HTTP, the management password in its encrypted form) and the
// SEMP v2 and SEMP v1 clients built by the operator's own start-up call.
// Operations can then be called directly on OperatorHandler(services_), or,
// after StartMesh(), sent as frames through a FakeSidecar to the callback
// server that InitPlenk starts with the same services, so the gate,
// validation and reply encoding are exercised as in production.
//
// The process logger writes into a temporary folder for the life of the
// test (logs_). The framework's sidecar link is process-wide, so tests using
// StartMesh must not run in parallel within one process; GoogleTest runs
// them one after the other.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brask-binary-operator/config/config.h"
#include "brask-binary-operator/handler/operator_handler.h"
#include "brask-binary-operator/handler/services.h"
#include "brask-binary-operator/mesh/plenk.h"
#include "brask-binary-operator/solace/local_clients.h"
#include "brask-binary-operator/solace/rpc/rpc.h"
#include "kit/common/json_value.h"
#include "kit/common/message.h"
#include "kit/common/mode.h"
#include "kit/net/http_client.h"
#include "kit/trusk/callback/link.h"
#include "testing/fake_broker.h"
#include "testing/fake_sidecar.h"
#include "testing/log_capture.h"

namespace brask::handler::testing {

// The fixture broker's management account. kBrokerPasswordCipher is
// kBrokerPassword under AES-256-CBC with the default solace.password_key
// (IV: the key's first 16 bytes), base64; made with the openssl tool.
inline constexpr std::string_view kBrokerUser = "admin";
inline constexpr std::string_view kBrokerPassword = "S3mp-admin#pw";
inline constexpr std::string_view kBrokerPasswordCipher = "vXlNNiq7FsAbb87OwP0hDw==";
inline constexpr std::string_view kBrokerID = "broker-test";
inline constexpr std::string_view kBasePath = "/SEMP/v2/config";

inline constexpr std::chrono::seconds kWait{10};  // deadline of waits; never reached when all works

class OperatorFixture : public ::testing::Test {
 protected:
  // Options of the fake broker; tests may change them in their constructor.
  kit::testing::FakeBroker::Options broker_options_ = DefaultBrokerOptions();

  static kit::testing::FakeBroker::Options DefaultBrokerOptions() {
    kit::testing::FakeBroker::Options o;
    o.user = std::string(kBrokerUser);
    o.password = std::string(kBrokerPassword);
    o.base_path = std::string(kBasePath);
    return o;
  }

  void SetUp() override {
    // The broker operator always runs in the framework's legacy mode, which
    // InitPlenk switches on; direct calls see the same.
    kit::SetLegacyMode(true);
    logs_ = std::make_unique<kit::testing::LogCapture>();
    broker_ = std::make_unique<kit::testing::FakeBroker>(broker_options_);
    auto started = broker_->Start();
    ASSERT_TRUE(started) << started.error().Text();

    config::Solace s;
    s.host = broker_->address();
    s.schema = "http";
    s.base_path.config = std::string(kBasePath);
    s.base_path.private_monitor = "/SEMP/v2/monitor";
    s.user = std::string(kBrokerUser);
    s.password = std::string(kBrokerPasswordCipher);
    s.broker_id = std::string(kBrokerID);
    s.container_name = "broker";
    services_ = NewServices(s, &http_);

    auto init = solace::InitDefaultSEMPClient(services_->solace, &http_);
    ASSERT_TRUE(init) << init.error().Text();
    services_->semp.store(init->semp);
    services_->rpc.store(init->rpc);
    broker_->ClearCalls();  // the start-up probe
  }

  void TearDown() override {
    if (mesh_started_) {
      kit::trusk::callback::ResetLinkForTest();
      sidecar_.Stop();
      mesh_started_ = false;
    }
    if (broker_) broker_->Stop();
    logs_.reset();
    kit::SetLegacyMode(false);
  }

  // Starts a FakeSidecar and the framework in the broker form (InitPlenk)
  // with its callback server on an ephemeral port.
  void StartMesh() {
    kit::trusk::callback::ResetLinkForTest();
    auto sc = sidecar_.Start();
    ASSERT_TRUE(sc) << sc.error().Text();
    auto started = mesh::InitPlenk(config::Remote{sidecar_.base_url(), 0}, services_);
    ASSERT_TRUE(started) << started.error().Text();
    mesh_started_ = true;
    callback_port_ = kit::trusk::callback::WaitCallbackServerPort(kWait);
    ASSERT_NE(callback_port_, 0);
  }

  // Delivers a request with the message property "action" = `action` (and
  // any further properties) as the sidecar does; returns the reply.
  kit::MessagePtr Send(std::string_view action, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& props = {}) {
    auto m = kit::testing::MakeRequest("TRN", "", body);
    m->SetAppProperty("action", action);
    for (const auto& [k, v] : props) m->SetAppProperty(k, v);
    auto r = sidecar_.SendToApp("127.0.0.1:" + std::to_string(callback_port_), *m, true);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : kit::NewMessage();
  }

  // ---- Reading the broker's recorded calls ----

  // The calls of `method` whose path (as sent) ends with `path_suffix`.
  std::vector<kit::testing::BrokerCall> CallsTo(std::string_view method,
                                                std::string_view path_suffix = "") const {
    std::vector<kit::testing::BrokerCall> out;
    for (auto& c : broker_->Calls()) {
      if (c.method == method && std::string_view(c.path).ends_with(path_suffix)) out.push_back(c);
    }
    return out;
  }

  // The calls as "METHOD path" lines, in order, the base path left out.
  std::vector<std::string> CallLines() const {
    std::vector<std::string> out;
    for (auto& c : broker_->Calls()) {
      std::string_view p = c.path;
      if (p.starts_with(kBasePath)) p.remove_prefix(kBasePath.size());
      out.push_back(c.method + " " + std::string(p));
    }
    return out;
  }

  // The top-level keys of a call's JSON body.
  static std::set<std::string> BodyKeys(const kit::testing::BrokerCall& c) {
    std::set<std::string> keys;
    auto j = kit::json::Parse(c.body);
    if (j && j->is_object()) {
      for (auto it = j->begin(); it != j->end(); ++it) keys.insert(it.key());
    }
    return keys;
  }
  static kit::json::Value Body(const kit::testing::BrokerCall& c) {
    auto j = kit::json::Parse(c.body);
    return j ? *j : kit::json::Value();
  }

  // Whether some log line equals `msg`.
  bool Logged(std::string_view msg) const {
    for (auto& m : logs_->Messages()) {
      if (m == msg) return true;
    }
    return false;
  }

  std::unique_ptr<kit::testing::LogCapture> logs_;
  // The HTTP client of the services' broker calls; it outlives them.
  kit::net::HttpClient http_;
  ServicesPtr services_;
  std::unique_ptr<kit::testing::FakeBroker> broker_;
  kit::testing::FakeSidecar sidecar_;
  std::uint16_t callback_port_ = 0;
  bool mesh_started_ = false;
};

}  // namespace brask::handler::testing
