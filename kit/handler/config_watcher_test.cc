// The configuration watcher and the executor's "executor" hook, the APM
// settings applied from a configuration, the settings of a legacy-mode
// executor whose Init failed, and event IDs far longer than any route.

#include "kit/handler/config_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/apm/apm.h"
#include "kit/common/mode.h"
#include "kit/handler/executor.h"
#include "kit/handler/start.h"
#include "kit/log/log.h"
#include "kit/trusk/callback/link.h"
#include "testing/fake_sidecar.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kit::handler::watchtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// Waits until `done` holds; false when the deadline passes first.
bool WaitFor(const std::function<bool()>& done) {
  // Polls with yield rather than sleeping, so a check passes as soon as the watcher thread acts.
  // After 10 seconds it gives up and returns false, and ASSERT_TRUE then reports a stuck watcher
  // as a failure instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Builds configurations that differ only in Version, so an ordering test can read back the
// sequence in which they were applied.
std::shared_ptr<const config::ServiceConfigs> Version(std::int64_t v) {
  auto c = std::make_shared<config::ServiceConfigs>();
  c->Version = v;
  return c;
}

// Its only method always fails with one coded error, which gives the tests a known code and
// message to look for in replies.
class BusyHandler : public Handler {
 public:
  Result<std::string> Busy() { return Fail(Errorf("AP00000042", "queue is busy")); }
};
KIT_METHODS(BusyHandler, Busy);

class WatcherTest : public ::testing::Test {
 protected:
  // Legacy mode, the APM switch and the APM logger are process-wide, so each test resets them to
  // keep its state out of the next one.
  void SetUp() override { SetLegacyMode(false); }
  void TearDown() override {
    SetLegacyMode(false);
    apm::SetEnabled(false);
    apm::SetApmLogger(nullptr);
  }

  // Calls the executor directly with a request for the given event id. The executor reports
  // failures inside the reply, so an error Result counts as a test failure. An empty message is
  // returned in that case so that callers can still dereference the result.
  static MessagePtr Handle(EventCallback& exec, std::string_view id) {
    auto r = exec.Handle(Context(), kit::testing::MakeRequest("TRN", id, "{}"));
    EXPECT_TRUE(r);  // never an error
    return r ? *r : NewMessage();
  }

  kit::testing::LogCapture logs_;
  kit::testing::TempDir dir_{"kit_watcher_test"};
};

TEST_F(WatcherTest, ExecutorHookQueuesChangedConfigurationsAndTheWatcherAppliesThem) {
  // The executor keeps the pointer it is given to this section (Init stores it in the snapshot),
  // so the section is static to outlive the executor.
  static const config::Service initial;  // an empty template: empty error bodies
  auto exec = NewCallbackExecutor(
      std::vector<trusk::callback::Option>{trusk::callback::AddExtConfig("service", &initial)});
  ASSERT_TRUE(exec->Init());
  // Before any change, the empty template gives an empty error body.
  EXPECT_EQ(Handle(*exec, "NoRoute")->Body, "");

  const auto hooks = config::ConfigOnChangeHookFuncs();
  ASSERT_TRUE(hooks.contains("executor"));
  const config::ConfigOnChangeHookFunc& hook = hooks.at("executor");
  // An asynchronous hook only queues the configuration, so every effect below is awaited with
  // WaitFor rather than checked at once.
  EXPECT_FALSE(hook.IsSync);

  auto next = std::make_shared<config::ServiceConfigs>();
  next->Service.ResponseTemplate = R"({"code":"{{.errorCode}}"})";
  next->Service.InstanceID = "i1";
  next->Apm.Enable = true;
  next->Apm.RootPath = dir_.path();
  next->Apm.FileRows = 100;
  // A first configuration (old is null) counts as changed. The hook returns once the configuration
  // is queued, and the watcher thread applies it later.
  ASSERT_TRUE(hook.Func(nullptr, next));
  ASSERT_TRUE(WaitFor([&] { return exec->ResponseTemplate() == next->Service.ResponseTemplate; }));
  // Once the template is swapped, the executor renders its no-route error through the new
  // template.
  EXPECT_EQ(Handle(*exec, "NoRoute")->Body, R"({"code":"SY99999972"})");
  // The APM switch and record file follow the configuration.
  ASSERT_TRUE(WaitFor([] { return apm::Enabled(); }));
  EXPECT_TRUE(fs::exists(fs::path(dir_.path()) / "i1" / "apm.log"));

  // An unchanged configuration is not queued; a changed custom template
  // wins over the plain one, and APM goes off with the section.
  ASSERT_TRUE(hook.Func(next, next));
  // A copy, so the two fields set below are the only differences from next.
  auto later = std::make_shared<config::ServiceConfigs>(*next);
  later->Service.CustomResponseTemplate.Value = R"({"c":"{{.errorCode}}"})";
  later->Apm.Enable = false;
  ASSERT_TRUE(hook.Func(next, later));
  // The custom template of the later configuration replaces the plain one copied from next.
  ASSERT_TRUE(WaitFor([&] { return exec->ResponseTemplate() == R"({"c":"{{.errorCode}}"})"; }));
  EXPECT_FALSE(apm::Enabled());
}

TEST_F(WatcherTest, StartOptionTemplateWinsOverChangedConfigurations) {
  // The start option fixes the template, so applied configurations must leave it alone.
  auto exec = NewCallbackExecutor(std::vector<trusk::callback::Option>{
      trusk::callback::AddExtConfig("customResponseTemplate", std::string("fixed"))});
  ASSERT_TRUE(exec->Init());
  auto hook = config::ConfigOnChangeHookFuncs().at("executor");
  auto next = std::make_shared<config::ServiceConfigs>();
  next->Service.ResponseTemplate = "changed";
  next->Service.DuplicateErrorCodeTo = "dup";
  // The first configuration is queued. Its template change is expected to be ignored.
  ASSERT_TRUE(hook.Func(nullptr, next));
  // Applied (the second configuration follows the first through the queue),
  // yet the template stays.
  auto second = std::make_shared<config::ServiceConfigs>(*next);
  second->Apm.Enable = true;
  second->Apm.RootPath = dir_.path();
  ASSERT_TRUE(hook.Func(next, second));
  // The watcher applies in queue order, so APM switching on for the second configuration shows
  // that the first one was applied too.
  ASSERT_TRUE(WaitFor([] { return apm::Enabled(); }));
  EXPECT_EQ(exec->ResponseTemplate(), "fixed");
}

// A capacity of 2 against 200 offers makes Offer wait for room again and again while the watcher
// drains the queue. Order and completeness are then checked under that back-pressure.
TEST_F(WatcherTest, AppliesInQueueOrderWaitingForRoomWhileFull) {
  std::mutex mu;
  std::vector<std::int64_t> seen;
  ConfigWatcher watcher(
      [&](const ConfigWatcher::ConfigPtr& c) {
        // The apply function runs on the watcher thread, and the mutex guards seen against reads
        // from the test thread.
        std::lock_guard lock(mu);
        seen.push_back(c->Version);
      },
      2);
  std::vector<std::int64_t> want;
  for (std::int64_t v = 0; v < 200; ++v) {
    ASSERT_TRUE(watcher.Offer(Version(v)));
    want.push_back(v);
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return seen.size() == want.size();
  }));
  // Held for the final comparison, since the watcher thread could otherwise still be writing.
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, want);
}

TEST_F(WatcherTest, FaultEndsTheWatcherAndOffersNoLongerBlock) {
  std::atomic<int> applied{0};
  ConfigWatcher watcher(
      [&](const ConfigWatcher::ConfigPtr&) {
        // Counts calls, to show that only the first configuration ever reached the apply function.
        ++applied;
        throw std::runtime_error("bad section");
      },
      2);
  // The only configuration that gets applied. Its exception ends the watcher.
  ASSERT_TRUE(watcher.Offer(Version(1)));
  ASSERT_TRUE(WaitFor([&] { return watcher.Ended(); }));
  // Far more than the queue holds: each is dropped at once instead of waiting
  // for a watcher that will never take it.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(watcher.Offer(Version(2 + i)));
  // None of the dropped configurations reached the apply function.
  EXPECT_EQ(applied.load(), 1);
  // The logged text ends with the exception's what() and a newline.
  EXPECT_THAT(logs_.Messages(), Contains("failed to watch service config, error:bad section\n"));
  EXPECT_THAT(logs_.Messages(), Contains(HasSubstr("the changed service config is dropped")));
}

// A start against the fake sidecar; the link is reset after each.
class FrameworkStart : public WatcherTest {
 protected:
  // The link is reset before each start so that every test gets a fresh callback link. The sidecar
  // starts before Link() reads its address.
  void SetUp() override {
    WatcherTest::SetUp();
    trusk::callback::ResetLinkForTest();
    ASSERT_TRUE(sidecar_.Start());
  }
  // The link is reset first, then the process configuration is cleared, and only then does the
  // sidecar stop.
  void TearDown() override {
    trusk::callback::ResetLinkForTest();
    config::SetServiceConfigs(nullptr);
    sidecar_.Stop();
    WatcherTest::TearDown();
  }
  // Points the callback client at the fake sidecar. Port 0 lets the callback server take any free
  // port, which Send later reads back through WaitCallbackServerPort.
  CustomOption Link() {
    std::string address = sidecar_.base_url();
    return WithCallbackOptions({[address](trusk::callback::Options& o) {
      o.ServerAddress = address;
      o.CallbackPort = 0;
    }});
  }
  // Waits for the callback server's port and then sends the request to it through the sidecar. An
  // empty message is returned on failure so that callers can still dereference the result.
  MessagePtr Send(std::string_view id) {
    const std::uint16_t port = trusk::callback::WaitCallbackServerPort(10s);
    EXPECT_NE(port, 0);
    auto m = kit::testing::MakeRequest("TRN", id, "{}");
    auto r = sidecar_.SendToApp("127.0.0.1:" + std::to_string(port), *m, true);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : NewMessage();
  }

  kit::testing::FakeSidecar sidecar_;
};

TEST_F(FrameworkStart, LegacyStartWithFailingInitAnswersCodedErrorsWithTheirBody) {
  auto routes = [](HandlerRouter& r) -> Result<void> {
    r.Router("Busy", Instance<BusyHandler>(), router::Method("Busy"));
    r.IsExistsCompensableTransaction = true;  // Init cannot serve it and fails
    return {};
  };
  // In legacy mode the start succeeds although Init fails. Init has already installed its
  // settings, so replies still use the configured template.
  auto started = StartWithCustomOptions(routes, {Link(), WithLegacyMode(true)});
  ASSERT_TRUE(started) << started.error().Text();  // legacy mode goes on

  const MessagePtr reply = Send("Busy");
  // The handler's error code reaches the reply both as the retErrCode property and inside the
  // body.
  EXPECT_EQ(reply->GetAppPropertySilence("retErrCode"), "AP00000042");
  EXPECT_THAT(reply->Body, HasSubstr(R"("errorCode":"AP00000042")"));
  EXPECT_THAT(reply->Body, HasSubstr("queue is busy"));
}

TEST_F(FrameworkStart, OpensTheApmRecordFileAndRegistersTheChangeHooks) {
  auto cfg = std::make_shared<config::ServiceConfigs>();
  cfg->Apm.Enable = true;
  cfg->Apm.RootPath = dir_.path() + "/apm";  // no "/" at the end
  cfg->Service.InstanceID = "i9";
  // Makes cfg the process-wide configuration that the start reads its APM section from.
  config::SetServiceConfigs(cfg);
  auto routes = [](HandlerRouter& r) -> Result<void> {
    r.Router("Busy", Instance<BusyHandler>(), router::Method("Busy"));
    return {};
  };
  auto started = StartWithCustomOptions(routes, {Link()});
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_TRUE(fs::exists(fs::path(dir_.path()) / "apm" / "i9" / "apm.log"));
  EXPECT_TRUE(apm::Enabled());

  const auto hooks = config::ConfigOnChangeHookFuncs();
  // All three change hooks are expected to be registered and to be asynchronous.
  for (const char* name : {"Log", "ErrorCodeMapping", "executor"}) {
    ASSERT_TRUE(hooks.contains(name)) << name;
    EXPECT_FALSE(hooks.at(name).IsSync) << name;
  }
  // "ErrorCodeMapping" adds a changed, non-empty mapping.
  auto next = std::make_shared<config::ServiceConfigs>();
  next->Service.ResponseCodeMapping = StringMap{{"zz00000001", "ZZ00000002"}};
  ASSERT_TRUE(hooks.at("ErrorCodeMapping").Func(nullptr, next));
  EXPECT_EQ(GetFinalErrorCode("zz00000001"), "ZZ00000002");
  // "Log" re-initialises the logger with a changed log section.
  next->Log.LogFileRootPath = dir_.path();
  next->Log.LogFile = "changed.log";
  next->Log.LogLevel = "warn";
  ASSERT_TRUE(hooks.at("Log").Func(nullptr, next));
  EXPECT_EQ(log::CurrentConfig().Rotate.Filename, "changed.log");
  EXPECT_EQ(log::CurrentConfig().Level, "warn");
}

TEST_F(FrameworkStart, ApmRecordFileThatCannotBeOpenedIsTheStartsError) {
  auto cfg = std::make_shared<config::ServiceConfigs>();
  cfg->Apm.Enable = true;
  // No directory can be created under this path, so the record file cannot be opened.
  cfg->Apm.RootPath = "/proc/no-such-place";
  cfg->Service.InstanceID = "i9";
  config::SetServiceConfigs(cfg);
  // A start with no routes; only the APM step matters here.
  auto started = StartWithCustomOptions({}, {Link()});
  EXPECT_FALSE(started);
  // The failed open leaves the switch as it was, which is off after TearDown.
  EXPECT_FALSE(apm::Enabled());
}

TEST_F(WatcherTest, EventIdOfAMegabyteAgainstExpressionRoutesGetsTheNoRouteError) {
  auto exec = NewCallbackExecutor({});
  auto router = std::make_shared<HandlerRouter>();
  // Both expressions nest repetition, and the test expects routing a very long id against them to
  // still return a reply.
  router->RouterExpression("(a|b)*c", Instance<BusyHandler>(), router::Method("Busy"));
  router->RouterExpression("^(a+)+$", Instance<BusyHandler>(), router::Method("Busy"));
  exec->SetRouter(router);
  ASSERT_TRUE(exec->Init());

  // The id is 1 << 20 = 1048576 characters: all 'a' except a final 'b'. It matches neither
  // "(a|b)*c" (no c) nor "^(a+)+$" (not all a), so no route is found.
  std::string id(1 << 20, 'a');
  id.back() = 'b';
  const MessagePtr reply = Handle(*exec, id);
  EXPECT_EQ(reply->GetAppPropertySilence("errorCode"), "SY99999972");
  // A long one that does match still matches.
  id.back() = 'c';
  EXPECT_EQ(Handle(*exec, id)->GetAppPropertySilence("errorCode"), "AP00000042");
}

}  // namespace kit::handler::watchtest
