// Standby set-up against the MySQL-protocol stand-in.
#include "velko-binary-operator/pkg/handlers/standby_handlers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "testing/log_capture.h"
#include "testing/mysql_standin.h"
#include "testing/temp_dir.h"

namespace velko::handlers {
namespace {

using kit::testing::StandinReply;

class StandbyTest : public ::testing::Test {
 protected:
  // The server must be started before the config file is written, because the file carries its
  // port. The request in the first test leaves the password empty, so its CHANGE MASTER shows that
  // this file's replication_password is what gets used.
  void SetUp() override {
    ASSERT_TRUE(standin_.Start());
    std::ofstream(dir_.path() + "/app.toml")
        << "[mysql]\nhost = \"127.0.0.1:" << standin_.port()
        << "\"\nusername = \"op\"\npassword = \"op-pw\"\nssl = true\n"
           "replication_password = \"conf-repl-pw\"\n";
    ASSERT_TRUE(conf_.Load(dir_.path() + "/app.toml"));
    mysql::ConnectOptions o;
    o.Port = static_cast<unsigned>(standin_.port());
    o.User = "op";
    o.Password = "op-pw";
    // The 1 s connect, read and write limits keep the pool's statements short. Against a hung
    // server, InstallAndConfigStandby therefore fails at its first statement instead of waiting.
    o.Limits = {std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(1)};
    auto pool = mysql::Pool::Create(o);
    ASSERT_TRUE(pool);
    slot_.Set(std::move(*pool));
    services_ = std::make_shared<Services>(Services{&members_, &conf_, &slot_});
    // These replies let InstallAndConfigStandby succeed: STOP SLAVE and CHANGE MASTER answer OK,
    // every add_source call returns the success text, and the failover query returns autoFailover
    // "1". Tests override single patterns to fail one step.
    standin_.On("^STOP SLAVE$", StandinReply::Ok());
    standin_.On("^CHANGE MASTER TO", StandinReply::Ok());
    standin_.On("asynchronous_connection_failover_add_source",
                StandinReply::Rows({"r"}, {{std::string("The UDF succeeded.")}}));
    standin_.On("replication_connection_configuration",
                StandinReply::Rows({"autoFailover"}, {{std::string("1")}}));
  }

  // Each call builds a fresh handler, matching the one-handler-per-request rule, and every handler
  // shares the fixture's clock and wait counter.
  std::unique_ptr<ClusterHandler> Handler() {
    auto h = std::make_unique<ClusterHandler>(services_);
    h->SetRequestHeader(std::make_shared<kit::StringMap>(kit::StringMap{{"traceId", "t-2"}}));
    // The loop's clock: each wait moves it one second.
    h->now_seconds = [this] { return clock_; };
    // A wait moves the clock by whole seconds only: 1000 ms adds 1, and 500 ms would add 0.
    // Starting at 1000, six waits bring the clock to 1006. That is the first reading more than 5
    // past the start, which is why a dead server leaves waits_ at 6.
    h->sleeper = [this](std::chrono::milliseconds d) {
      clock_ += d.count() / 1000;
      ++waits_;
    };
    return h;
  }

  // The server's queries are returned in the order received. regex_search matches anywhere unless
  // the pattern is anchored with ^ or $.
  std::vector<std::string> Matching(const std::string& pattern) const {
    std::vector<std::string> out;
    for (const auto& q : standin_.Queries()) {
      if (std::regex_search(q, std::regex(pattern))) out.push_back(q);
    }
    return out;
  }
  bool Logged(std::string_view part) const {
    for (const auto& m : log_.Messages()) {
      if (m.find(part) != std::string::npos) return true;
    }
    return false;
  }

  kit::testing::LogCapture log_;
  kit::testing::MysqlStandin standin_{"op", "op-pw"};
  kit::testing::TempDir dir_{"velko-standby"};
  config::Store conf_;
  common::MemberCache members_;
  mysql::PoolSlot slot_;
  ServicesPtr services_;
  // The clock is shared by all handlers of one test and is never reset. Only its advance from a
  // call's first reading counts.
  std::int64_t clock_ = 1000;
  int waits_ = 0;
};

TEST_F(StandbyTest, InstallPointsTheChannelAtTheMasterAndAddsSourcesByRole) {
  ConfigStandbyDTO req;
  req.Members = {{"10.0.0.1", 3307, 0, "slave"},
                 {"10.0.0.2", 3307, 0, "master"},
                 {"10.0.0.3", 3306, 0, "slave"},
                 {"10.0.0.4", 3306, 0, "proxy"}};
  ASSERT_TRUE(Handler()->InstallAndConfigStandby(req));
  auto change = Matching("^CHANGE MASTER TO");
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(change[0],
            "CHANGE MASTER TO master_host='10.0.0.2', master_port=3306, master_user='repl', "
            "master_password='conf-repl-pw', source_connection_auto_failover=1, "
            "master_auto_position=1, master_retry_count=6, master_connect_retry=10 for channel "
            "'mgr-standby'");
  EXPECT_EQ(Matching("failover_add_source"),
            (std::vector<std::string>{
                "SELECT asynchronous_connection_failover_add_source('mgr-standby', '10.0.0.1', "
                "3306, NULL, 80)",
                "SELECT asynchronous_connection_failover_add_source('mgr-standby', '10.0.0.2', "
                "3306, NULL, 100)",
                "SELECT asynchronous_connection_failover_add_source('mgr-standby', '10.0.0.3', "
                "3306, NULL, 60)"}));
  EXPECT_TRUE(Logged("install and config standby success!!!"));
  // No log message may contain the replication password.
  for (const auto& m : log_.Messages()) EXPECT_EQ(m.find("conf-repl-pw"), std::string::npos) << m;
  // Neither the channel nor read-only is touched.
  EXPECT_TRUE(Matching("start slave|START SLAVE|read_only").empty());
}

TEST_F(StandbyTest, InstallTakesTheRequestsValuesAndNamesTheFailedStep) {
  // The request's own user, password and retry counts replace the defaults. With no member whose
  // role is master, the host is empty and the port is 0.
  ConfigStandbyDTO req{"r2", "req-pw", 3, 7, {{"10.0.0.1", 0, 0, "slave"}}};
  // No master: an empty host and port 0; here the server accepts it.
  ASSERT_TRUE(Handler()->InstallAndConfigStandby(req));
  EXPECT_NE(Matching("^CHANGE MASTER TO")[0].find(
                "master_host='', master_port=0, master_user='r2', master_password='req-pw', "
                "source_connection_auto_failover=1, master_auto_position=1, master_retry_count=3, "
                "master_connect_retry=7"),
            std::string::npos);

  struct Case {
    std::string pattern;
    StandinReply reply;
    std::string message;
  };
  // Each case makes one step fail once, so the steps before it succeed. In the last case the query
  // succeeds but answers "0", which is a failure of its own.
  for (const Case& c : std::vector<Case>{
           {"^STOP SLAVE$", StandinReply::Error(1198, "HY000", "no"),
            "config and start standby node failed because stop slave error"},
           {"^CHANGE MASTER TO", StandinReply::Error(1210, "HY000", "no"),
            "config and start standby node failed because change master error"},
           {"failover_add_source", StandinReply::Error(1305, "42000", "no"),
            "config and start standby node failed because config auto failover error"},
           {"replication_connection_configuration", StandinReply::Error(1146, "42S02", "no"),
            "config and start standby node failed because query config of auto failover error"},
           {"replication_connection_configuration",
            StandinReply::Rows({"autoFailover"}, {{std::string("0")}}),
            "config and start standby node failed because config auto failover failed"},
       }) {
    // The override must not outlive its case, or every later case would fail at STOP SLAVE again.
    standin_.On(c.pattern, c.reply, 1);
    auto r = Handler()->InstallAndConfigStandby(req);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code(), "700048");
    EXPECT_EQ(r.error().Text(), c.message);
  }
  EXPECT_TRUE(Logged("the status of auto failover is 0"));
}

// waits_ staying 0 shows each own connection answered on its first attempt. The group replication
// error comes back as code 700048 with its own text.
TEST_F(StandbyTest, OwnConnectionMethodsRunTheirStatement) {
  standin_.On("^start slave for channel 'mgr-standby'$", StandinReply::Ok());
  standin_.On("^SET GLOBAL read_only = 1$", StandinReply::Ok());
  standin_.On("^start group_replication$", StandinReply::Error(3092, "HY000", "gr off"));
  ASSERT_TRUE(Handler()->StartStandby());
  ASSERT_TRUE(Handler()->SetStandbyReadonly());
  auto gr = Handler()->StartGroupReplication();
  ASSERT_FALSE(gr);
  EXPECT_EQ(gr.error().code(), "700048");
  EXPECT_EQ(gr.error().Text(), "start group_replication failed");
  EXPECT_TRUE(Logged(">>>>>>start slave..."));
  EXPECT_TRUE(Logged("start group replication failed, err="));
  EXPECT_EQ(waits_, 0);
  // Run directly: no SQL log line.
  EXPECT_FALSE(Logged("[SQL]: start slave"));

  // The newer reply for the same statement is the one served, so the second StartStandby fails at
  // the statement, not at the connection.
  standin_.On("^start slave for channel", StandinReply::Error(1200, "HY000", "no"));
  auto r = Handler()->StartStandby();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "config and start standby node failed because start slave for channel "
            "'mgr-standby' failed");
}

// With the server stopped, each own-connection method fails after six waits. SetStandbyReadonly
// reports "failed" where the other two report "timeout".
TEST_F(StandbyTest, ServerThatNeverAnswersTimesOutAfterAboutSixAttempts) {
  const int port = standin_.port();
  standin_.Stop();
  struct Case {
    std::function<kit::Result<void>(ClusterHandler&)> call;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {[](ClusterHandler& h) { return h.StartStandby(); },
            "config and start standby node failed because connect MySQL server timeout"},
           {[](ClusterHandler& h) { return h.SetStandbyReadonly(); },
            "config and start standby node failed because connect MySQL server failed"},
           {[](ClusterHandler& h) { return h.StartGroupReplication(); },
            "config and start standby node failed because connect MySQL server timeout"},
       }) {
    waits_ = 0;
    auto h = Handler();
    auto r = c.call(*h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "700048");
    EXPECT_EQ(r.error().Text(), c.message);
    EXPECT_EQ(waits_, 6);
  }
  EXPECT_TRUE(Logged("start standby failed because connect MySQL server failed, err="));
  EXPECT_TRUE(Logged("start group_replication failed because connect MySQL server timeout"));
  (void)port;
}

// A server that accepts and never answers: each request ends with its
// failure; the own-connection ones within their window.
TEST_F(StandbyTest, HungServerFailsEachRequest) {
  // The first clock reading fixes the window's start, and later readings are 5 s on. The first
  // attempt therefore gets only the 1 s minimum for its connect, read and write limits.
  auto late = [this] {
    auto h = Handler();
    // Five of the window's seconds gone by the first attempt: 1 s is left.
    h->now_seconds = [this, first = true]() mutable {
      const std::int64_t now = first ? clock_ : clock_ + 5;
      first = false;
      return now;
    };
    return h;
  };
  // A hung server accepts connections and never answers them.
  standin_.SetHung(true);
  struct Case {
    std::function<kit::Result<void>(ClusterHandler&)> call;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {[](ClusterHandler& h) { return h.StartStandby(); },
            "config and start standby node failed because connect MySQL server timeout"},
           {[](ClusterHandler& h) { return h.SetStandbyReadonly(); },
            "config and start standby node failed because connect MySQL server failed"},
           {[](ClusterHandler& h) { return h.InstallAndConfigStandby(ConfigStandbyDTO{}); },
            "config and start standby node failed because stop slave error"},
       }) {
    // InstallAndConfigStandby uses the pool, not its own connection, so it fails at its first
    // statement, STOP SLAVE.
    auto r = c.call(*late());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "700048");
    EXPECT_EQ(r.error().Text(), c.message);
  }
  // Answers the connection, never the statement.
  standin_.SetHung(false);
  // Here the connection is answered and only the statement hangs, so the failure names the
  // statement rather than the connection.
  standin_.On("^start slave for channel", StandinReply::Hang());
  auto r = late()->StartStandby();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "config and start standby node failed because start slave for channel "
            "'mgr-standby' failed");
}

}  // namespace
}  // namespace velko::handlers
