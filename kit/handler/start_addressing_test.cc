// The framework start runs the "addressing" start-up hook before the link
// reports itself started.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "kit/cache/cache.h"
#include "kit/common/mode.h"
#include "kit/handler/config/service_configs.h"
#include "kit/handler/start.h"
#include "kit/trusk/callback/link.h"
#include "testing/fake_sidecar.h"
#include "testing/log_capture.h"

namespace kit::handler {
namespace {

// SetUp resets the link and turns legacy mode off. TearDown clears the process-wide addressing
// cache operator and service configuration, so one test's settings do not reach the next.
class StartAddressingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trusk::callback::ResetLinkForTest();
    SetLegacyMode(false);
    ASSERT_TRUE(sidecar_.Start());
    // The capture is created fresh for each test, so Logged sees only that test's messages.
    log_.emplace();
  }
  void TearDown() override {
    trusk::callback::ResetLinkForTest();
    cache::SetAddressingCacheOperator(nullptr);
    config::SetServiceConfigs(nullptr);
    sidecar_.Stop();
    log_.reset();
  }
  // Starts with no routes. The only callback option points the link at the fake sidecar, so the
  // start-up hooks run against it.
  Result<void> StartFramework() {
    std::string address = sidecar_.base_url();
    return StartWithCustomOptions([](HandlerRouter&) -> Result<void> { return {}; },
                                  {WithCallbackOptions({[address](trusk::callback::Options& o) {
                                    o.ServerAddress = address;
                                  }})});
  }
  bool Logged(std::string_view part) const {
    for (const auto& l : log_->Messages()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  kit::testing::FakeSidecar sidecar_;
  std::optional<kit::testing::LogCapture> log_;
};

// With no service configuration set, the addressing hook still runs and logs that it skips the
// cache. The start succeeds without a cache operator.
TEST_F(StartAddressingTest, WithoutConfigurationTheStartGoesOn) {
  auto started = StartFramework();
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_TRUE(Logged("function name[addressing]"));
  EXPECT_TRUE(Logged("Cannnot found the config of service, skip init cache operator!"));
  EXPECT_EQ(cache::AddressingCacheOperator(), nullptr);
}

TEST_F(StartAddressingTest, EnabledAddressingBuildsTheCacheOrStopsTheStart) {
  auto cfg = std::make_shared<config::ServiceConfigs>();
  cfg->Addressing.Enable = true;
  cfg->Addressing.Cache.Addr = "127.0.0.1:6379";
  config::SetServiceConfigs(cfg);
  auto started = StartFramework();
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_NE(cache::AddressingCacheOperator(), nullptr);

  // A settings fetch that fails stops the start.
  trusk::callback::ResetLinkForTest();
  // The link and operator are reset so that the second start runs the addressing hook again from a
  // clean state.
  cache::SetAddressingCacheOperator(nullptr);
  auto syncing = std::make_shared<config::ServiceConfigs>(*cfg);
  syncing->Addressing.SyncConfigWithServer = true;
  syncing->Addressing.TopicIDOfServer = "CACHECFG";
  config::SetServiceConfigs(syncing);
  // The fake sidecar answers the settings topic with an error frame. Its text "down" must come
  // back in the start's error, and no operator may be left set.
  sidecar_.PushForEvent("CACHECFG", kit::testing::Step::ErrorFrame("SY99999995", "down"));
  started = StartFramework();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().Text().find("down"), std::string::npos) << started.error().Text();
  EXPECT_EQ(cache::AddressingCacheOperator(), nullptr);
}

}  // namespace
}  // namespace kit::handler
