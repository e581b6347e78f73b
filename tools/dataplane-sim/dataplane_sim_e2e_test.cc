// End to end: dataplane-sim and a real haproxy as processes, steered by the
// Data Plane API client; TCP connections through haproxy's frontend show
// where its backend server points.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "orvix-common/haproxy/dataplane.h"
#include "testing/process.h"
#include "testing/tag_server.h"

namespace {

using namespace std::chrono_literals;
using orvix::haproxy::AddServerRequest;
using orvix::haproxy::DataPlaneAPIClient;
using orvix::haproxy::ReplaceServerRequest;
using orvix::haproxy::SessionInfo;
using kit::testing::TagServer;

// An empty result means the connection failed or nothing came within ten seconds, so a miss shows
// as "" against the expected tag.
std::string Fetch(int port) { return kit::testing::FetchTag(port); }

TEST(DataPlaneSimE2E, ServerChangesSteerRealConnections) {
  char tmpl[] = "/tmp/dataplane-sim-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The frontend port is fixed up front because haproxy binds what the --frontend argument names.
  const int front_port = kit::testing::FreePort();

  TagServer one("one");
  TagServer two("two");
  {
    // The sim's standard error goes to sim.err, which the assertion below prints if no URL
    // appears; the password in the environment matches the client's.
    kit::testing::ChildProcess sim(
        {DATAPLANE_SIM_BIN, "--backend", "mysql", "--frontend",
         "mysql_front=127.0.0.1:" + std::to_string(front_port) + "=mysql", "--work-dir", dir},
        dir + "/sim.err", {{"DATAPLANE_SIM_PASSWORD", "dp-secret"}});
    const std::string url = sim.WaitLine("listening on ", 30s);
    ASSERT_FALSE(url.empty()) << kit::testing::ReadFile(dir + "/sim.err");

    DataPlaneAPIClient client(url, "admin", "dp-secret");
    auto session = client.StartTransaction();
    ASSERT_TRUE(session) << session.error().Text();
    AddServerRequest add;
    // Copies the session's fields, its transaction id among them, into the request's SessionInfo
    // base.
    static_cast<SessionInfo&>(add) = *session;
    add.BackendName = "mysql";
    add.ServerName = "master";
    add.Address = "127.0.0.1";
    add.Port = one.port();
    ASSERT_TRUE(client.AddServer(add));
    auto committed = client.CommitTransaction(session->TransactionId);
    ASSERT_TRUE(committed) << committed.error().Text();
    // The tag from server one proves haproxy applied the committed server.
    EXPECT_EQ(Fetch(front_port), "one");

    session = client.StartTransaction();
    ASSERT_TRUE(session);
    ReplaceServerRequest rep;
    static_cast<SessionInfo&>(rep) = *session;
    rep.BackendName = "mysql";
    rep.ServerName = "master";
    rep.NewServerName = "master";
    rep.Address = "127.0.0.1";
    rep.Port = two.port();
    ASSERT_TRUE(client.ReplaceServer(rep));
    committed = client.CommitTransaction(session->TransactionId);
    ASSERT_TRUE(committed) << committed.error().Text();
    EXPECT_EQ(Fetch(front_port), "two");
    // A second fresh connection must land on server two as well.
    EXPECT_EQ(Fetch(front_port), "two");

    // A configuration haproxy refuses is not applied: the allow-list file
    // does not exist.
    session = client.StartTransaction();
    ASSERT_TRUE(session);
    ASSERT_TRUE(client.SetFrontendWhiteList(*session, "mysql_front", dir + "/missing.lst"));
    // Commit must fail; the Fetch below proves the running configuration kept server two.
    auto refused = client.CommitTransaction(session->TransactionId);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Text().find(R"("code":400)"), std::string::npos);
    EXPECT_EQ(Fetch(front_port), "two");

    EXPECT_EQ(sim.Stop(), 0);
  }
  // The folder is removed only after the sim's scope has ended; a removal error is ignored.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
