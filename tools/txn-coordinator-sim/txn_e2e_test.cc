// End to end: a try/confirm/cancel transaction across processes. A root
// service calls a branch service through trusk-sim, and txn-coordinator-sim
// (repeating every callback) confirms or cancels both; over direct HTTP and
// over the mesh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/process.h"

namespace {

using namespace std::chrono_literals;
using kit::testing::ReadFile;
using Child = kit::testing::ChildProcess;

// The lines of `text` that begin with `prefix`.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  // rfind with start position 0 matches only at the start of the line, so this is a starts-with
  // test; the prefix "callback: confirm" keeps only the confirm callbacks.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// The loopback form used both in trusk-sim routes and in the "listening on" lines the services
// print.
std::string Local(int port) { return "127.0.0.1:" + std::to_string(port); }

// The parameter is true for mesh mode and false for direct HTTP.
class TxnE2E : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X characters in place, so tmpl then names the created directory.
    char tmpl[] = "/tmp/txn-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing if the directory cannot be removed.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_P(TxnE2E, CommitAndCancelRunEachBranchOnceThoughCallbacksRepeat) {
  const bool mesh = GetParam();
  // All ports are picked up front because the trusk-sim routes must name them before any service
  // starts.
  const int root_cb = kit::testing::FreePort(), root_http = kit::testing::FreePort();
  const int branch_cb = kit::testing::FreePort(), branch_http = kit::testing::FreePort();
  const int coord_cb = kit::testing::FreePort();

  // trusk-sim delivers the branch's try, the confirms and cancels by event
  // ID, and the coordinator's events.
  std::vector<std::string> sim_args{TRUSK_SIM_BIN, "serve", "--listen", "127.0.0.1:0"};
  // The coordinator's events go to coord_cb, but the coordinator is handed that port only in mesh
  // mode.
  for (const auto& [event, port] :
       std::vector<std::pair<std::string, int>>{{"branch.try", branch_cb},
                                                {"root.confirm", root_cb},
                                                {"root.cancel", root_cb},
                                                {"branch.confirm", branch_cb},
                                                {"branch.cancel", branch_cb},
                                                {"TXN_BEGIN", coord_cb},
                                                {"TXN_JOIN", coord_cb},
                                                {"TXN_END", coord_cb}}) {
    sim_args.insert(sim_args.end(), {"--route", event + "=" + Local(port)});
  }
  Child sim(sim_args, dir_ + "/sim.err");
  // trusk-sim listens on port 0, so its real address is learned from this line.
  const std::string sim_addr = sim.WaitLine("listening on ", 20s);
  ASSERT_FALSE(sim_addr.empty()) << ReadFile(dir_ + "/sim.err");

  // With --callback-repeats 2 every callback is sent twice, so running each branch once shows that
  // repeats are absorbed.
  std::vector<std::string> coord_args{COORDINATOR_BIN, "--callback-repeats", "2"};
  if (mesh) {
    coord_args.insert(coord_args.end(), {"--sidecar", "http://" + sim_addr, "--callback-port",
                                         std::to_string(coord_cb)});
  }
  Child coordinator(coord_args, dir_ + "/coordinator.err");
  const std::string address = coordinator.WaitLine("server address ", 20s);
  ASSERT_FALSE(address.empty()) << ReadFile(dir_ + "/coordinator.err");

  auto service = [&](const std::string& name, int cb, int http, bool calls) {
    std::vector<std::string> args{DEMO_SERVICE_BIN, "--name", name, "--sidecar",
                                  "http://" + sim_addr, "--callback-port", std::to_string(cb),
                                  "--coordinator", address};
    // Direct: the coordinator calls back through the local HTTP entry.
    if (!mesh) args.insert(args.end(), {"--http-port", std::to_string(http)});
    if (calls) args.insert(args.end(), {"--call", "branch.try"});
    return std::make_unique<Child>(args, dir_ + "/" + name + ".err");
  };
  // The branch is started first so that the root's call to branch.try has a listener.
  auto branch = service("branch", branch_cb, branch_http, false);
  ASSERT_EQ(branch->WaitLine("listening on ", 20s), Local(branch_cb))
      << ReadFile(dir_ + "/branch.err");
  auto root = service("root", root_cb, root_http, true);
  ASSERT_EQ(root->WaitLine("listening on ", 20s), Local(root_cb)) << ReadFile(dir_ + "/root.err");

  auto send = [&](const std::string& item) {
    return kit::testing::RunToEnd({TRUSK_SIM_BIN, "send", "--to", Local(root_cb), "--event",
                                   "root.try", "--type", "TRN", "--body",
                                   R"({"name":")" + item + R"("})", "--timeout-ms", "20000"},
                                  dir_);
  };
  auto ok = send("apple");
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("\"apple\""), std::string::npos) << ok.out;
  // The test expects the "fail" item to end with status 1 and error BZ00000001, which leads to the
  // cancels.
  auto failed = send("fail");
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_NE(failed.err.find("BZ00000001"), std::string::npos) << failed.err;

  // Cancels may still be running after send returns, so each service's cancel line is awaited
  // before the coordinator is stopped; WaitLine returns what follows the prefix.
  for (auto [child, name] : {std::pair{root.get(), "root"}, std::pair{branch.get(), "branch"}}) {
    EXPECT_EQ(child->WaitLine(std::string("ran: cancel ") + name + " ", 20s), "fail")
        << name << ": " << child->Output() << ReadFile(dir_ + "/" + name + ".err");
  }
  // Every callback was sent twice and answered.
  EXPECT_EQ(coordinator.Stop(), 0);
  const std::string coord_out = coordinator.Output();
  auto callbacks = Lines(coord_out, "callback: ");
  // 8 is 2 transactions times 2 participants times 2 repeats; the 4 confirms belong to "apple".
  EXPECT_EQ(callbacks.size(), 8u) << coord_out;
  EXPECT_EQ(Lines(coord_out, "callback: confirm").size(), 4u) << coord_out;
  // The last four characters of each callback line must be " 200", meaning every repeat was
  // answered with success.
  for (const auto& line : callbacks) EXPECT_EQ(line.substr(line.size() - 4), " 200") << line;
  // The branch joins once per transaction, so twice in all.
  EXPECT_EQ(Lines(coord_out, "participant: branch").size(), 2u) << coord_out;

  // Each service confirmed the committed item and cancelled the failed one,
  // each once.
  for (auto [child, name] : {std::pair{root.get(), "root"}, std::pair{branch.get(), "branch"}}) {
    // Each service is stopped first so that its output is complete before its "ran: " lines are
    // compared.
    child->Stop();
    EXPECT_EQ(Lines(child->Output(), "ran: "),
              (std::vector<std::string>{std::string("ran: confirm ") + name + " apple",
                                        std::string("ran: cancel ") + name + " fail"}))
        << name;
  }
  EXPECT_EQ(sim.Stop(), 0);
}

// The names the two instances carry in test output.
INSTANTIATE_TEST_SUITE_P(Modes, TxnE2E, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Mesh" : "DirectHttp"; });

}  // namespace
