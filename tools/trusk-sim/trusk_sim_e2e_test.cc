// End to end: trusk-sim serve and the echo app as real processes, driven by
// trusk-sim send.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using kit::testing::ReadFile;
using Child = kit::testing::ChildProcess;
using Outcome = kit::testing::RunOutcome;

// Runs the command to completion; the tests check the outcome's status, out and err.
Outcome RunToEnd(std::vector<std::string> args, const std::string& dir) {
  return kit::testing::RunToEnd(args, dir);
}

class TruskSimE2E : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary directory and a reply file answering "lookup" with property
  // p=1 and body {"answer":42}. The sim listens on port 0 and the echo app points at it. Each
  // process gets 20s to print its "listening on " line, whose address the fixture keeps; an empty
  // result means the process did not start, so its stderr is shown.
  void SetUp() override {
    char tmpl[] = "/tmp/trusk-sim-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    journal_ = dir_ + "/journal.jsonl";
    std::ofstream(dir_ + "/lookup.json") << R"({"properties":{"p":"1"},"body":{"answer":42}})";

    sim_ = std::make_unique<Child>(
        std::vector<std::string>{TRUSK_SIM_BIN, "serve", "--listen", "127.0.0.1:0", "--journal",
                                 journal_, "--reply", "lookup=" + dir_ + "/lookup.json"},
        dir_ + "/sim.err");
    sim_addr_ = sim_->WaitLine("listening on ", 20s);
    ASSERT_FALSE(sim_addr_.empty()) << ReadFile(dir_ + "/sim.err");

    app_ = std::make_unique<Child>(
        std::vector<std::string>{ECHO_APP_BIN, "--sidecar", "http://" + sim_addr_},
        dir_ + "/app.err");
    app_addr_ = app_->WaitLine("listening on ", 20s);
    ASSERT_FALSE(app_addr_.empty()) << ReadFile(dir_ + "/app.err");
  }

  // The app stops first so it no longer calls the sim. The sim must then exit 0, which Serve
  // returns only after a stop signal.
  void TearDown() override {
    if (app_) app_->Stop();
    if (sim_) {
      EXPECT_EQ(sim_->Stop(), 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Every send targets the echo app with a 20s timeout, and `extra` is appended after those
  // arguments.
  Outcome Send(std::vector<std::string> extra) {
    std::vector<std::string> args{TRUSK_SIM_BIN, "send",         "--to",
                                  app_addr_,     "--timeout-ms", "20000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunToEnd(std::move(args), dir_);
  }

  // Rereads the whole journal on each call, so it also returns frames from earlier sends; the
  // tests filter by endpoint and event ID.
  std::vector<nlohmann::json> Journal() {
    std::vector<nlohmann::json> lines;
    std::istringstream in(ReadFile(journal_));
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  std::string dir_, journal_, sim_addr_, app_addr_;
  std::unique_ptr<Child> sim_, app_;
};

TEST_F(TruskSimE2E, RequestIsEchoedAndThePublishIsJournaled) {
  // Distinct event names keep the journal entries of the base64 pass and the binary pass apart.
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary);
    std::string event = binary ? "ping-bin" : "ping";
    std::vector<std::string> args{"--event",     event,    "--prop",
                                  "traceId=t-1", "--body", R"({"hello":"world"})"};
    if (binary) args.push_back("--binary");
    Outcome r = Send(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("echo=" + event + "\n"), std::string::npos) << r.out;
    // The pretty-printed body follows the blank line that separates the reply's properties from
    // its body.
    EXPECT_NE(r.out.find("\n\n{\n  \"hello\": \"world\"\n}\n"), std::string::npos) << r.out;

    // The publish reached the sidecar before the reply was written.
    bool found = false;
    // Only publish frames whose topic id is the event plus ".echoed" count as the echo app's
    // publish.
    for (const auto& line : Journal()) {
      if (line.value("endpoint", "") != "/v1/send-topic-msg") continue;
      const auto& m = line.at("message");
      if (m.at("TopicAttribute").value("id", "") != event + ".echoed") continue;
      found = true;
      EXPECT_EQ(line.at("v"), "1");  // no status machine: the base64 form
      EXPECT_EQ(m.at("TopicAttribute").at("type"), "MTR");
      EXPECT_EQ(m.at("AppProps").at("source"), "echo-app");
      EXPECT_EQ(m.at("Body"), R"({"hello":"world"})");
      EXPECT_FALSE(line.value("time", "").empty());
    }
    EXPECT_TRUE(found) << ReadFile(journal_);
  }
}

TEST_F(TruskSimE2E, ScriptedSidecarReplyAndFailures) {
  // The app's request-reply call is answered from the --reply file.
  Outcome r = Send({"--event", "ask", "--prop", "forward=lookup", "--body", "{}"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"answer\": 42"), std::string::npos) << r.out;
  // The app's call for "lookup" must appear in the journal as a request-reply frame.
  bool journaled = false;
  for (const auto& line : Journal()) {
    journaled = journaled || (line.value("endpoint", "") == "/v1/send-request-reply-msg" &&
                              line.at("message").at("TopicAttribute").value("id", "") == "lookup");
  }
  EXPECT_TRUE(journaled) << ReadFile(journal_);

  // An error reply from the app.
  r = Send({"--event", "fail", "--binary"});
  // RetStatus "F" makes send exit 1, while the reply's properties still appear on stdout.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("RetStatus=F\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("error reply SY99999973: echo app refuses event fail"), std::string::npos)
      << r.err;

  // Nobody listening.
  r = RunToEnd({TRUSK_SIM_BIN, "send", "--to", sim_addr_.substr(0, sim_addr_.rfind(':')) + ":1",
                "--event", "x"},
               dir_);
  // Nothing is expected to listen on port 1 of the sim's host, so the transport error is printed
  // without a code.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("connection refused"), std::string::npos) << r.err;
}

}  // namespace
