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
//
// The fixture's code is in operator_fixture.cc, compiled once for all the
// test files.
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

  OperatorFixture();
  ~OperatorFixture() override;

  static kit::testing::FakeBroker::Options DefaultBrokerOptions();

  void SetUp() override;
  void TearDown() override;

  // Starts a FakeSidecar and the framework in the broker form (InitPlenk)
  // with its callback server on an ephemeral port.
  void StartMesh();

  // Delivers a request with the message property "action" = `action` (and
  // any further properties) as the sidecar does; returns the reply.
  kit::MessagePtr Send(std::string_view action, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& props = {});

  // ---- Reading the broker's recorded calls ----

  // The calls of `method` whose path (as sent) ends with `path_suffix`.
  std::vector<kit::testing::BrokerCall> CallsTo(std::string_view method,
                                                std::string_view path_suffix = "") const;

  // The calls as "METHOD path" lines, in order, the base path left out.
  std::vector<std::string> CallLines() const;

  // The top-level keys of a call's JSON body.
  static std::set<std::string> BodyKeys(const kit::testing::BrokerCall& c);
  static kit::json::Value Body(const kit::testing::BrokerCall& c);

  // Whether some log line equals `msg`.
  bool Logged(std::string_view msg) const;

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
