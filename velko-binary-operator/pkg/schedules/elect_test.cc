// The election tick against the Data Plane API stand-in: the usability
// arithmetic, two masters, the first fresh witness, adds, switches and
// deletions each in one transaction, and the alerts.
#include "velko-binary-operator/pkg/schedules/elect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/fake_dataplane.h"
#include "testing/log_capture.h"

namespace velko::schedules {
namespace {

using common::Member;
using kit::testing::FakeDataPlane;

// Tests ViewOf directly with tables of database members, and ElectTick end to end against
// FakeDataPlane, a fake Data Plane API served at BaseUrl whose servers, calls, configuration
// version and open transactions the tests read back. kNow fixes the clock at 5000 for the cache
// and the tick alike, so Db's age argument is how far a member's heartbeat lies behind it. The
// fixture points the proxy settings at the fake with backend mysql_back, server name master and
// port 3306, and records alerts instead of sending them. FailNext makes the fake refuse the next
// matching request, which drives each failure path.
constexpr std::int64_t kNow = 5000;

// The defaults give a fresh heartbeat (age 0) and a count of 3 with 3 normal, which passes
// ViewOf's witness rule; age, count and normal move a member across it.
Member Db(std::string ip, std::string role, std::string member_state, std::string master_ip,
          std::int64_t age = 0, std::int64_t count = 3, std::int64_t normal = 3) {
  Member m;
  m.MemberId = "c1-" + ip;
  m.Ip = ip;
  m.Role = std::move(role);
  m.MemberState = std::move(member_state);
  m.OperatorState = "ONLINE";
  m.HeartbeatTime = kNow - age;
  m.MasterMemberIp = std::move(master_ip);
  m.MemberCount = count;
  m.NormalMemberCount = normal;
  return m;
}

TEST(ElectionView, UsabilityAndWitnessTable) {
  struct Case {
    const char* name;
    std::vector<Member> l;
    bool usable;
    int masters;
    const char* witness_ip;  // "" for none
  } cases[] = {
      {"three, two not ok: unusable",
       {Db("10.0.0.3", "slave", "ERROR", "10.0.0.1"), Db("10.0.0.2", "slave", "ERROR", "10.0.0.1"),
        Db("10.0.0.1", "master", "ONLINE", "10.0.0.1")},
       false, 1, "10.0.0.3"},  // the member state does not matter to a witness
      {"three, one not ok: usable",
       {Db("10.0.0.3", "slave", "ERROR", ""), Db("10.0.0.2", "slave", "ONLINE", "10.0.0.1"),
        Db("10.0.0.1", "master", "ONLINE", "10.0.0.1")},
       true, 1, "10.0.0.3"},
      {"two, both not ok: usable (n <= 2)",
       {Db("10.0.0.2", "slave", "ERROR", "10.0.0.2"), Db("10.0.0.1", "slave", "OFFLINE", "")},
       true, 0, "10.0.0.2"},
      {"four, two not ok: usable",
       {Db("10.0.0.4", "slave", "ERROR", "x"), Db("10.0.0.3", "slave", "ERROR", "x"),
        Db("10.0.0.2", "slave", "ONLINE", "x"), Db("10.0.0.1", "master", "ONLINE", "x")},
       true, 1, "10.0.0.4"},
      {"two masters", {Db("10.0.0.2", "master", "ONLINE", "a"), Db("10.0.0.1", "master", "ONLINE", "b")},
       true, 2, "10.0.0.2"},
      {"first fresh witness: 2H old counts, 2H+1 does not, unknown never",
       {Db("10.0.0.4", "slave", "ONLINE", "stale", 11), Db("10.0.0.3", "unknown", "ONLINE", "u"),
        Db("10.0.0.2", "slave", "ONLINE", "fresh", 10), Db("10.0.0.1", "master", "ONLINE", "m")},
       true, 1, "10.0.0.2"},
      {"counts: 3 needs 2 normal, 4 needs 3, 0 never",
       {Db("10.0.0.4", "slave", "ONLINE", "a", 0, 4, 2), Db("10.0.0.3", "slave", "ONLINE", "b", 0, 0, 0),
        Db("10.0.0.2", "slave", "ONLINE", "c", 0, 3, 2)},
       true, 0, "10.0.0.2"},
  };
  for (auto& c : cases) {
    // An unreachable operator beside an OFFLINE server is not counted.
    const ElectionView v = ViewOf(c.l, kNow, 5);
    EXPECT_EQ(v.usable, c.usable) << c.name;
    EXPECT_EQ(v.masters, c.masters) << c.name;
    EXPECT_EQ(v.witness ? v.witness->Ip : "", c.witness_ip) << c.name;
  }
  std::vector<Member> three = {Db("10.0.0.3", "unknown", "OFFLINE", ""),
                               Db("10.0.0.2", "slave", "ERROR", ""),
                               Db("10.0.0.1", "master", "ONLINE", "10.0.0.1")};
  three[0].OperatorState = "UNREACHABLE";
  EXPECT_EQ(ViewOf(three, kNow, 5).not_ok, 1);
  EXPECT_TRUE(ViewOf(three, kNow, 5).usable);
}

class ElectTickTest : public ::testing::Test {
 protected:
  // The step test calls SetUp again, which replaces api_ with a new fake, so each round starts
  // from a backend with no servers until Seed adds one.
  void SetUp() override {
    FakeDataPlane::Options o;
    o.password = "dp-pass";
    api_ = std::make_unique<FakeDataPlane>(o);
    ASSERT_TRUE(api_->AddBackend("mysql_back"));
    ASSERT_TRUE(api_->Start());
    cache_.InitCurrentMember("c1-10.0.0.9", "10.0.0.9", "proxy", "", "ONLINE");
    conf_.Set("proxy.dataplane_apihost", api_->BaseUrl());
    conf_.Set("proxy.username", "admin");
    conf_.Set("proxy.password", "dp-pass");
    conf_.Set("proxy.backend_name", "mysql_back");
    conf_.Set("proxy.server_name", "master");
    conf_.Set("proxy.backend_port", "3306");
    conf_.Set("schedule.heartbeat", "5");
    conf_.Set("cluster_id", "c1");
    s_.members = &cache_;
    s_.conf = &conf_;
    s_.params = &params_;
    s_.now = [] { return kNow; };
    // Records the title and message and reports success, so an alert never changes the tick's path
    // in these tests.
    s_.send_alert = [this](std::string_view name, const std::string& msg) -> kit::Result<void> {
      alerts_.emplace_back(std::string(name), msg);
      return {};
    };
  }
  void Members(const std::vector<Member>& l) {
    for (const Member& m : l) cache_.AddMember(m);
  }
  void Seed(const std::string& ip) {
    ASSERT_TRUE(api_->AddServer("mysql_back", {"master", ip, 3306, "", 100}));
  }
  std::vector<FakeDataPlane::ServerEntry> Servers() { return api_->Servers("mysql_back"); }

  std::unique_ptr<FakeDataPlane> api_;
  config::Store conf_;
  common::RuntimeParams params_;
  common::MemberCache cache_{[] { return kNow; }};
  ClusterServices s_;
  std::vector<std::pair<std::string, std::string>> alerts_;
};

// Whether an error-level line holds `text` followed by `cause`.
bool ErrorLogged(const kit::testing::LogCapture& log, std::string_view text,
                 std::string_view cause) {
  // Reads the capture's file line by line; the cause is searched only from where text starts, so
  // it must follow text on the same line, and that line must carry the JSON field level error.
  std::ifstream in(log.file());
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(text);
    if (line.find(R"("level":"error")") != std::string::npos && at != std::string::npos &&
        line.find(cause, at) != std::string::npos) {
      return true;
    }
  }
  return false;
}

const std::vector<Member> kHealthy = {Db("10.0.0.3", "slave", "ONLINE", "10.0.0.1"),
                                      Db("10.0.0.2", "slave", "ONLINE", "10.0.0.1"),
                                      Db("10.0.0.1", "master", "ONLINE", "10.0.0.1")};

TEST_F(ElectTickTest, AddsTheMissingServerThenSwitchesItInOneTransactionEach) {
  Members(kHealthy);
  ElectTick(s_);
  ASSERT_EQ(Servers().size(), 1u);
  EXPECT_EQ(Servers()[0], (FakeDataPlane::ServerEntry{"master", "10.0.0.1", 3306, "", 100}));
  // Version 2 after one commit, since the fake starts at 1, as the two-masters test checks.
  EXPECT_EQ(api_->Version(), 2);  // one commit
  // Steady: the server already has the witness's IP; no transaction.
  api_->ClearCalls();
  ElectTick(s_);
  for (const auto& c : api_->Calls()) EXPECT_EQ(c.method, "GET") << c.path;
  // The group's primary moves: the first fresh witness names it.
  Members({Db("10.0.0.3", "slave", "ONLINE", "10.0.0.2"), Db("10.0.0.2", "master", "ONLINE", "10.0.0.2"),
           Db("10.0.0.1", "slave", "ONLINE", "10.0.0.2")});
  ElectTick(s_);
  EXPECT_EQ(Servers()[0].address, "10.0.0.2");
  // One more commit for the switch, and a successful switch sends no alert.
  EXPECT_EQ(api_->Version(), 3);
  EXPECT_TRUE(alerts_.empty());
}

TEST_F(ElectTickTest, MajorityLostDeletesOnceAndAlerts) {
  // Seeding puts the server in place first, so the unusable cluster has something to delete.
  Seed("10.0.0.1");
  Members({Db("10.0.0.3", "slave", "ERROR", ""), Db("10.0.0.2", "slave", "ERROR", ""),
           Db("10.0.0.1", "master", "ONLINE", "10.0.0.1")});
  ElectTick(s_);
  EXPECT_TRUE(Servers().empty());
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].first, "VELKO cluster is unavailable");
  EXPECT_TRUE(alerts_[0].second.starts_with(
      "the number of available nodes is less than half, cluster info: \n[{\"memberId\":\"c1-10.0.0.3\""))
      << alerts_[0].second;
  ElectTick(s_);  // the server is missing now: nothing more
  EXPECT_EQ(alerts_.size(), 1u);
}

TEST_F(ElectTickTest, TwoMastersDeleteTheServerOrLeaveAMissingOneAlone) {
  Members({Db("10.0.0.2", "master", "ONLINE", "10.0.0.2"), Db("10.0.0.1", "master", "ONLINE", "10.0.0.1")});
  ElectTick(s_);  // missing: no change, no alert
  EXPECT_TRUE(Servers().empty());
  // Version still 1: no transaction was committed.
  EXPECT_EQ(api_->Version(), 1);
  EXPECT_TRUE(alerts_.empty());
  Seed("10.0.0.1");
  ElectTick(s_);
  EXPECT_TRUE(Servers().empty());
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_TRUE(alerts_[0].second.starts_with("there is more than 1 master in cluster c1, cluster info:\n["));
}

TEST_F(ElectTickTest, SwitchOffByExactlyFalseAndQueryFailuresEndTheTick) {
  Members(kHealthy);
  // The exact string false stops the tick before any request, so the fake records no call.
  params_.Set(common::kClusterMasterElect, "false");
  ElectTick(s_);
  EXPECT_TRUE(api_->Calls().empty());
  // False with a capital letter does not match, so the tick runs, and the refused GET with status
  // 500 ends it without adding anything.
  params_.Set(common::kClusterMasterElect, "False");
  api_->FailNext("GET", "configuration/servers", 500, R"({"code":500,"message":"boom"})");
  ElectTick(s_);
  EXPECT_TRUE(Servers().empty());
  // The next tick queries normally, finds the server missing and adds it.
  ElectTick(s_);
  EXPECT_EQ(Servers().size(), 1u);
}

TEST_F(ElectTickTest, AFailedAddIsAlertedAndTriedAgain) {
  Members(kHealthy);
  // Only the POST of the change is refused, so the tick still starts and commits its transaction,
  // then sends one alert.
  api_->FailNext("POST", "configuration/servers", 409, R"({"code":409,"message":"exists"})");
  ElectTick(s_);
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0],
            std::make_pair(std::string("add master ip in haproxy backend failed"),
                           std::string("add backend server ip to 10.0.0.1 failed")));
  EXPECT_EQ(api_->Transactions(), 0u);  // committed all the same
  ElectTick(s_);
  EXPECT_EQ(Servers().size(), 1u);
}

// Every Data Plane step of each change failing in turn: the change counts
// as failed (a failed commit too), is logged at error level with the cause
// and alerted as that change's failure, HAProxy keeps what it had, and the
// next tick makes the change.
TEST_F(ElectTickTest, EachFailedDataPlaneStepIsAFailedChangeTriedAgain) {
  using Entry = FakeDataPlane::ServerEntry;
  // Two of three not ok makes this list unusable, so with a seeded server the tick's change is the
  // delete.
  const std::vector<Member> unusable = {Db("10.0.0.3", "slave", "ERROR", ""),
                                        Db("10.0.0.2", "slave", "ERROR", ""),
                                        Db("10.0.0.1", "master", "ONLINE", "10.0.0.1")};
  struct Change {
    const char* name;
    const char* seed;  // the server's address before; "" for none
    const std::vector<Member>* members;
    const char* method;  // of the change itself
    const char* alert;
    const char* failure_line;  // the tick's error line, before its cause
    std::vector<Entry> after;  // once the change is made
  } changes[] = {
      {"add", "", &kHealthy, "POST", "add master ip in haproxy backend failed",
       "add backend server ip 10.0.0.1 failed, err=", {{"master", "10.0.0.1", 3306, "", 100}}},
      {"switch", "10.0.0.7", &kHealthy, "PUT", "switch master ip in haproxy backend failed",
       "switch backend server ip to 10.0.0.1 failed, err=", {{"master", "10.0.0.1", 3306, "", 100}}},
      {"delete", "10.0.0.1", &unusable, "DELETE", "delete server failed",
       "delete server master in backend mysql_back when MGR is unavailable failed, err=", {}},
  };
  // The four requests each change is failed at in turn; a null method stands for the change's own
  // method from Change.
  struct Step {
    const char* name;
    const char* method;  // null: the change's own
    const char* path;
  } steps[] = {
      {"version", "GET", "configuration/version"},
      {"start", "POST", "transactions"},
      {"change", nullptr, "configuration/servers"},
      {"commit", "PUT", "transactions"},
  };
  for (const Change& c : changes) {
    for (const Step& st : steps) {
      SCOPED_TRACE(std::string(c.name) + " failing at " + st.name);
      // A new fake each round, so one round's seeded server or pending refusal cannot carry into
      // the next.
      SetUp();  // a fresh stand-in and cache
      alerts_.clear();
      if (*c.seed) Seed(c.seed);
      Members(*c.members);
      const std::vector<Entry> before = Servers();
      kit::testing::LogCapture log;
      api_->FailNext(st.method ? st.method : c.method, st.path, 500,
                     R"({"code":500,"message":"refused at this step"})");
      ElectTick(s_);
      // Whichever step is refused, the fake's servers equal what they were before the tick.
      EXPECT_EQ(Servers(), before);
      ASSERT_EQ(alerts_.size(), 1u);
      EXPECT_EQ(alerts_[0].first, c.alert);
      EXPECT_TRUE(ErrorLogged(log, c.failure_line, "refused at this step"));
      // A refused commit shows up in two error lines: InTransaction's commit line and the tick's
      // line for the failed change.
      if (std::string_view(st.name) == "commit") {
        EXPECT_TRUE(ErrorLogged(log, "commit transaction ", "refused at this step"));
      }

      alerts_.clear();
      // The second tick meets no refusal and must finish the change; for delete it then sends the
      // unavailable-cluster alert, which the failed tick did not.
      ElectTick(s_);
      EXPECT_EQ(Servers(), c.after);
      if (std::string_view(c.name) == "delete") {
        ASSERT_EQ(alerts_.size(), 1u);
        EXPECT_EQ(alerts_[0].first, "VELKO cluster is unavailable");
      } else {
        EXPECT_TRUE(alerts_.empty());
      }
    }
  }
}

// Only the API's 404 status means the server is missing: a refusal or a
// transport failure whose text holds "404" is a failed query, which ends the
// tick without adding anything or alerting.
TEST_F(ElectTickTest, A404InAnErrorTextIsNotAMissingServer) {
  Members(kHealthy);
  api_->FailNext("GET", "configuration/servers", 500,
                 R"({"code":500,"message":"runtime API at 127.0.0.1:4040 timed out"})");
  ElectTick(s_);
  EXPECT_TRUE(Servers().empty());
  // Version staying at 1 shows that no transaction began after the failed query.
  EXPECT_EQ(api_->Version(), 1);
  EXPECT_TRUE(alerts_.empty());

  const std::uint16_t port = kit::testing::ClosedPortHolding404();
  // A port of 0 means none was provided, so the test stops before pointing the tick at it.
  ASSERT_NE(port, 0);
  conf_.Set("proxy.dataplane_apihost", "http://127.0.0.1:" + std::to_string(port));
  api_->ClearCalls();
  ElectTick(s_);
  EXPECT_TRUE(alerts_.empty());
  // With the API host moved to that port, the tick never reaches the fake: no call is recorded and
  // nothing is alerted.
  EXPECT_TRUE(api_->Calls().empty());

  conf_.Set("proxy.dataplane_apihost", api_->BaseUrl());
  ElectTick(s_);  // a true 404: added
  EXPECT_EQ(Servers().size(), 1u);
}

}  // namespace
}  // namespace velko::schedules
