// End to end: one trusk-sim serving two echo apps that call each other
// through its routes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"

namespace {

using namespace std::chrono_literals;
using kit::testing::ReadFile;
using Child = kit::testing::ChildProcess;

TEST(TruskSimRouteE2E, RequestForwardedToTheAppThatServesTheEvent) {
  char tmpl[] = "/tmp/trusk-sim-route-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string journal = dir + "/journal.jsonl";
  // The routes name the second app's port before that app listens: when
  // another process takes the port in between, the app cannot start, and
  // the set-up is tried again with other ports.
  std::unique_ptr<Child> sim, first_app, second_app;
  std::string second, nobody, first;
  for (int attempt = 0; attempt < 3 && !second_app; ++attempt) {
    second = "127.0.0.1:" + std::to_string(kit::testing::FreePort());
    nobody = "127.0.0.1:" + std::to_string(kit::testing::FreePort());
    sim = std::make_unique<Child>(
        std::vector<std::string>{TRUSK_SIM_BIN, "serve", "--listen", "127.0.0.1:0", "--journal",
                                 journal, "--route", "pong=" + second, "--route",
                                 "fail=" + second, "--route", "lost=" + nobody},
        dir + "/sim.err");
    const std::string sim_addr = sim->WaitLine("listening on ", 20s);
    ASSERT_FALSE(sim_addr.empty()) << ReadFile(dir + "/sim.err");
    first_app = std::make_unique<Child>(
        std::vector<std::string>{ECHO_APP_BIN, "--sidecar", "http://" + sim_addr},
        dir + "/app1.err");
    first = first_app->WaitLine("listening on ", 20s);
    ASSERT_FALSE(first.empty()) << ReadFile(dir + "/app1.err");
    second_app = std::make_unique<Child>(
        std::vector<std::string>{ECHO_APP_BIN, "--sidecar", "http://" + sim_addr, "--port",
                                 second.substr(second.rfind(':') + 1)},
        dir + "/app2.err");
    if (second_app->WaitLine("listening on ", 20s) != second) {
      second_app.reset();
      first_app.reset();
      sim.reset();
    }
  }
  ASSERT_TRUE(second_app) << ReadFile(dir + "/app2.err");

  auto send = [&](std::string forward) {
    return kit::testing::RunToEnd({TRUSK_SIM_BIN, "send", "--to", first, "--event", "ping",
                                   "--prop", "forward=" + forward, "--body", R"({"n":7})",
                                   "--timeout-ms", "20000"},
                                  dir);
  };
  // The first app's call for "pong" reaches the second app, which echoes the
  // body and publishes "pong.echoed" through the same trusk-sim.
  auto r = send("pong");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"n\": 7"), std::string::npos) << r.out;
  EXPECT_NE(ReadFile(journal).find(R"("id":"pong.echoed")"), std::string::npos);

  // The second app's error reply travels back as the reply to the call (the
  // echo app answers with its body).
  r = send("fail");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("echo app refuses event fail"), std::string::npos) << r.out;
  // An app that cannot be reached: an error frame, so the call fails.
  r = send("lost");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("RetStatus=F\n"), std::string::npos) << r.out;

  second_app->Stop();
  first_app->Stop();
  EXPECT_EQ(sim->Stop(), 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
