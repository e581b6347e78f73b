// End to end: trusk-sim serve and the echo app as real processes, driven by
// trusk-sim send.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// A long-running child whose standard output is a pipe; stopped with SIGTERM.
class Child {
 public:
  Child(std::vector<std::string> args, const std::string& err_file) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto argv = Argv(args);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    Stop();
    if (out_ >= 0) ::close(out_);
  }

  // The text after `marker` on the first output line that holds it, or
  // empty when none comes within `timeout`.
  std::string WaitLine(const std::string& marker, std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    for (;;) {
      for (std::size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (auto at = line.find(marker); at != std::string::npos)
          return line.substr(at + marker.size());
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0 || out_ < 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // SIGTERM, then the exit status (-1 when it did not end normally).
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a command to its end, its output and error kept in files of `dir`.
Outcome RunToEnd(std::vector<std::string> args, const std::string& dir) {
  std::string out_file = dir + "/run.out";
  std::string err_file = dir + "/run.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto argv = Argv(args);
  pid_t pid = -1;
  Outcome r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = ReadFile(out_file);
  r.err = ReadFile(err_file);
  return r;
}

class TruskSimE2E : public ::testing::Test {
 protected:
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

  void TearDown() override {
    if (app_) app_->Stop();
    if (sim_) {
      EXPECT_EQ(sim_->Stop(), 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Outcome Send(std::vector<std::string> extra) {
    std::vector<std::string> args{TRUSK_SIM_BIN, "send",         "--to",
                                  app_addr_,     "--timeout-ms", "20000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunToEnd(std::move(args), dir_);
  }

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
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary);
    std::string event = binary ? "ping-bin" : "ping";
    std::vector<std::string> args{"--event",     event,    "--prop",
                                  "traceId=t-1", "--body", R"({"hello":"world"})"};
    if (binary) args.push_back("--binary");
    Outcome r = Send(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("echo=" + event + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n\n{\n  \"hello\": \"world\"\n}\n"), std::string::npos) << r.out;

    // The publish reached the sidecar before the reply was written.
    bool found = false;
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
  bool journaled = false;
  for (const auto& line : Journal()) {
    journaled = journaled || (line.value("endpoint", "") == "/v1/send-request-reply-msg" &&
                              line.at("message").at("TopicAttribute").value("id", "") == "lookup");
  }
  EXPECT_TRUE(journaled) << ReadFile(journal_);

  // An error reply from the app.
  r = Send({"--event", "fail", "--binary"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("RetStatus=F\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("error reply SY99999973: echo app refuses event fail"), std::string::npos)
      << r.err;

  // Nobody listening.
  r = RunToEnd({TRUSK_SIM_BIN, "send", "--to", sim_addr_.substr(0, sim_addr_.rfind(':')) + ":1",
                "--event", "x"},
               dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("connection refused"), std::string::npos) << r.err;
}

}  // namespace
