// What the server interceptor tests share: messages and contexts carrying
// secrets, and a fixture that reads the log back (its code is in
// server_interceptors_fixture.cc, compiled once).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kit/apm/apm.h"
#include "kit/common/mode.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/handler/config/service_configs.h"
#include "kit/interceptor/interceptor.h"
#include "kit/log/log.h"
#include "kit/masker/masker.h"
#include "testing/log_capture.h"

namespace kit::interceptor::servertest {

namespace config = handler::config;
using Json = nlohmann::ordered_json;

// A message with the given topic attributes, properties and body.
MessagePtr Msg(const StringMap& topic, const StringMap& props, std::string body);

// A request carrying secrets in its properties and at two depths of its body.
MessagePtr SecretRequest();
MessagePtr SecretReply();
inline constexpr const char* kClearSecrets[] = {"tok-1", "pw-1", "cs-1", "ak-1"};

// The request context as the executor builds it, with a HandlerContexts.
std::pair<Context, contexts::HandlerContextsPtr> RequestContext(bool empty_span_id = false);

std::vector<std::string> Keys(const Json& j);

// The logging interceptor on the process's service configuration, as the
// route table sets it up.
InterceptorPtr Logging();

class ServerInterceptorsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Every log line written so far, keys in written order, but the reports of
  // slow steps, which a loaded machine may add anywhere.
  std::vector<Json> Lines() const;
  std::vector<Json> LinesStartingWith(std::string_view prefix) const;
  std::string RawLog() const;

  static std::shared_ptr<config::ServiceConfigs> Configs();

  kit::testing::LogCapture log_;
};

}  // namespace kit::interceptor::servertest
