// The metric schedule: lines of the real metrics exporter (run here against
// the test MariaDB) published through the fake sidecar on the schedule's
// tick; the exporter's failure cases against stand-ins; the member-state and
// storage lines against the MySQL-protocol stand-in.
#include "velko-binary-operator/pkg/schedules/ops/metric.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kit/net/http_client.h"
#include "kit/trusk/callback/link.h"
#include "testing/fake_sidecar.h"
#include "testing/http_recorder.h"
#include "testing/log_capture.h"
#include "testing/mysql_standin.h"
#include "testing/process.h"
#include "testing/services.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/pkg/schedules/fake_clock.h"
#include "velko-binary-operator/pkg/schedules/ops/ops_fixture.h"

namespace velko::schedules::ops {
namespace {

using kit::testing::ServiceValue;
using kit::testing::StandinReply;

// std::getline yields no empty last element for a trailing newline, so "a\nb" and "a\nb\n" both
// give two lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// Each test gets a started fake sidecar as the status-management endpoint and an own member record
// of role "slave" in state "ONLINE"; Configure must run before a collector reads the store.
class MetricTest : public OpsTest {
 protected:
  void SetUp() override {
    // The link is reset before and after each test, so no test posts to the address of an earlier,
    // stopped sidecar.
    kit::trusk::callback::ResetLinkForTest();
    ASSERT_TRUE(sidecar_.Start());
    // Whatever the collector sends lands in this sidecar, where Published reads it back by topic
    // id.
    kit::trusk::callback::SetTruskServerAddr(sidecar_.base_url());
    // Later tests change role, state and gap on this record; collectors see the changes because
    // MetricDeps holds a pointer to members_.
    members_.InitCurrentMember("c1-10.0.0.2", "10.0.0.2", "slave", "ONLINE", "ONLINE");
  }
  void TearDown() override {
    sidecar_.Stop();
    kit::trusk::callback::ResetLinkForTest();
  }

  void Configure(const std::string& cluster_type, const std::string& exporter_url,
                 const std::string& data_dir) {
    // The topic id "METRIC" is what Published is asked for, export_metrics is the list the
    // exporter filter keeps, and data_dir is the folder df runs on, so a missing folder makes df
    // fail.
    std::ofstream(dir_.path() + "/app.toml")
        << "cluster_type = \"" << cluster_type << "\"\n"
        << "[schedule]\nmetric = 15\n"
        << "[ops]\nexportor_url = \"" << exporter_url << "\"\n"
        << "export_metrics = \"mysql_up,mysql_global_status_threads_connected\"\n"
        << "status_mgmt_metric_topic_id = \"METRIC\"\nstatus_mgmt_metric_topic_type = \"MTR\"\n"
        << "[mysql]\ndata_dir = \"" << data_dir << "\"\n";
    ASSERT_TRUE(conf_.Load(dir_.path() + "/app.toml"));
  }
  // The default limit is the same 10 s as MetricDeps; the unanswered-listener case passes 300 ms
  // so the test ends quickly. The pool is slot_, which UsePool fills.
  MetricDeps Deps(std::chrono::milliseconds exporter_timeout = std::chrono::seconds(10)) {
    MetricDeps d;
    d.conf = &conf_;
    d.members = &members_;
    d.params = &params_;
    d.pool = &slot_;
    d.exporter_timeout = exporter_timeout;
    return d;
  }
  kit::testing::TempDir dir_{"velko-metric"};
  kit::testing::FakeSidecar sidecar_;
  config::Store conf_;
  common::MemberCache members_;
  common::RuntimeParams params_;
};

TEST_F(MetricTest, TickPublishesTheRealExportersLinesWithTheOperatorsOwn) {
  // The exporter reads its account from an option file only its owner reads.
  const std::string port = ServiceValue("mariadb", "MARIADB_PORT");
  const std::string user = ServiceValue("mariadb", "MARIADB_ROOT_USER");
  const std::string password = ServiceValue("mariadb", "MARIADB_ROOT_PASSWORD");
  const std::string cnf = dir_.path() + "/exporter.cnf";
  std::ofstream(cnf) << "[client]\nuser=" << user << "\npassword=" << password
                     << "\nhost=127.0.0.1\nport=" << port << "\n";
  ::chmod(cnf.c_str(), 0600);
  const int exporter_port = kit::testing::FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(exporter_port) + "/metrics";
  // The exporter's error output goes to exporter.err, which is shown if it never comes up.
  kit::testing::ChildProcess exporter(
      {MYSQLD_EXPORTER_BIN, "--config.my-cnf=" + cnf,
       "--web.listen-address=127.0.0.1:" + std::to_string(exporter_port)},
      dir_.path() + "/exporter.err");
  ASSERT_TRUE(exporter.started());
  // Up once it answers with a live server.
  kit::net::HttpClient http;
  // Polls for up to 20 s, 2 s per request; the exporter counts as up only once its body holds the
  // line "mysql_up 1", not merely when its port answers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool up = false;
  while (!up && std::chrono::steady_clock::now() < deadline) {
    kit::net::HttpClient::Request req;
    req.url = url;
    auto r = http.Do(req, std::chrono::seconds(2));
    up = r && r->body.find("\nmysql_up 1\n") != std::string::npos;
  }
  ASSERT_TRUE(up) << kit::testing::ReadFile(dir_.path() + "/exporter.err");

  // The server's own data folder, so df and the storage sums describe the same server.
  const std::string data_dir = ServiceValue("mariadb", "MARIADB_DATADIR");
  Configure("single", url, data_dir);
  // The pool points at the same server the exporter reads, so storage and max_connections come
  // from it too.
  UsePool(std::stoi(port), user, password);
  auto clock = std::make_shared<FakeClock>();
  auto schedule = NewMetricSchedule(conf_, Deps(), clock);
  ASSERT_TRUE(schedule);
  EXPECT_EQ((*schedule)->Name(), "MetricSchedule");
  // Starts the thread; the first tick falls due one period (15 s from the configuration) after
  // start.
  ASSERT_TRUE((*schedule)->Run());
  // Once the thread waits for the first time nothing has been published: no tick runs at start.
  ASSERT_TRUE(clock->AwaitWait(1));
  EXPECT_TRUE(sidecar_.Published("METRIC").empty());
  // Advancing by exactly the period makes the tick due; reaching the second wait means the tick,
  // send included, has returned.
  clock->Advance(std::chrono::seconds(15));
  ASSERT_TRUE(clock->AwaitWait(2));
  (*schedule)->Stop();

  auto published = sidecar_.Published("METRIC");
  ASSERT_EQ(published.size(), 1u);
  const std::vector<std::string> lines = SplitLines(published[0]->Body);
  // Nine lines: two from the exporter, five storage lines, max_connections and the member state; a
  // "single" cluster adds no replication delay line.
  ASSERT_EQ(lines.size(), 9u) << published[0]->Body;
  // Only the name is checked, since the connection count varies.
  EXPECT_EQ(lines[0], "mysql_global_status_threads_connected " +
                          lines[0].substr(lines[0].find(' ') + 1));
  EXPECT_EQ(lines[1], "mysql_up 1");
  const std::vector<std::string> names = {
      "global_storage_size", "used_storage_size", "mysql_global_storage_size",
      "mysql_global_data_storage_size", "mysql_global_index_storage_size"};
  // global_storage_size and used_storage_size come from df, the three mysql_ lines from the
  // storage sums; on a live server with data all must be positive.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& l = lines[2 + i];
    ASSERT_EQ(l.substr(0, names[i].size() + 1), names[i] + " ") << l;
    EXPECT_GT(std::stoll(l.substr(names[i].size() + 1)), 0) << l;
  }
  // The total is the data sum plus the index sum, as 100 and 20 give 120 in the last test.
  EXPECT_EQ(std::stoll(lines[4].substr(lines[4].find(' '))),
            std::stoll(lines[5].substr(lines[5].find(' '))) +
                std::stoll(lines[6].substr(lines[6].find(' '))));
  // The test server's max_connections value, passed on as read.
  EXPECT_EQ(lines[7], "mysql_global_variables_max_connections 151");
  // State code 2 is "ONLINE" in MemberStateCode.
  EXPECT_EQ(lines[8], "mysql_member_state_of_mgr 2");
}

// An exporter answering 500 with metrics still has its matching lines passed
// on; one that never answers costs the time limit and no lines.
TEST_F(MetricTest, ExporterFailureCases) {
  // Answers with status 500; the body still goes through the filter.
  kit::testing::HttpRecorder failing({}, "text/plain");
  ASSERT_TRUE(failing.started());
  // Only the first "mysql_up 1" passes: comment lines are dropped, the labelled first field is not
  // in the list, the line with three fields is not exactly two, the threads line with two blanks
  // is dropped as well, the empty line never passes and "other" is not asked for.
  failing.Reply(500,
                "# HELP mysql_up up\n# TYPE mysql_up gauge\nmysql_up 1\nmysql_up{x=\"y\"} 1\n"
                "mysql_up 1 1700000000\nmysql_global_status_threads_connected  4\n"
                "\nother 3\n");
  // The temp folder exists, so df succeeds in this test.
  Configure("single", "http://" + failing.host() + "/metrics", dir_.path());
  EXPECT_EQ(MetricCollector(Deps()).getMetricsFromExportor(),
            std::vector<std::string>{"mysql_up 1"});

  // A listener that accepts nothing: the request is never answered.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is zero, so the kernel picks a free port, which getsockname then reads.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket listens but never accepts; the kernel queues the connection and the request gets no
  // answer, so only the time limit ends it.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Configure("single", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/metrics",
            dir_.path());
  // With 300 ms the result is an empty list and a log line, not a hang.
  EXPECT_TRUE(MetricCollector(Deps(std::chrono::milliseconds(300))).getMetricsFromExportor().empty());
  EXPECT_TRUE(Logged("get metrics from exportor failed, err="));
  ::close(fd);

  // The schedule goes on: the rest of the tick is still collected.
  kit::testing::MysqlStandin standin("op", "pw");
  ASSERT_TRUE(standin.Start());
  UsePool(standin.port(), "op", "pw");
  // Collect still returns lines: an empty exporter part does not fail the tick, only df can, so
  // df's global_storage_size comes first.
  auto lines = MetricCollector(Deps(std::chrono::milliseconds(300))).Collect();
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->front().rfind("global_storage_size ", 0), 0u);
}

TEST_F(MetricTest, MemberStateAndStorageLinesByRoleAndFailure) {
  kit::testing::MysqlStandin standin("op", "pw");
  ASSERT_TRUE(standin.Start());
  UsePool(standin.port(), "op", "pw");
  kit::testing::HttpRecorder exporter({}, "text/plain", "mysql_up 1\n");
  ASSERT_TRUE(exporter.started());
  const std::string url = "http://" + exporter.host() + "/metrics";
  standin.On("SUM\\(DATA_LENGTH\\)",
             StandinReply::Rows({"data_length", "index_length"}, {{"100", "20"}}));
  standin.On("max_connections", StandinReply::Rows({"Variable_name", "Value"},
                                                   {{"max_connections", "500"}}));
  standin.On("replication_group_members",
             StandinReply::Rows({"member_state"}, {{std::string("RECOVERING")}}));
  // The GTID gap query; the test expects the set "uuid:1-5" to come out as a delay of 4.
  standin.On("GTID_SUBTRACT", StandinReply::Rows({"gitIdGap"}, {{std::string("uuid:1-5")}}));

  // "cluster" so the replication delay line is collected too.
  Configure("cluster", url, dir_.path());
  const std::vector<std::string> storage = {"mysql_global_storage_size 120",
                                            "mysql_global_data_storage_size 100",
                                            "mysql_global_index_storage_size 20",
                                            "mysql_global_variables_max_connections 500"};
  // Every expectation below shares the storage and max_connections lines (120 = 100 + 20) and
  // differs only in the tail.
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> out = storage;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // As a slave the state comes from the group query: "RECOVERING" gives 1.
  EXPECT_EQ(MetricCollector(Deps()).getMetricsFromDatabase(),
            with({"mysql_member_state_of_mgr 1",
                  "mysql_global_variables_innodb_replication_delay 4"}));

  // A standby reports what its own record holds.
  members_.SetRole("standby");
  members_.SetMemberState("ONLINE");
  members_.SetGtidGap(7);
  EXPECT_EQ(MetricCollector(Deps()).getMetricsFromDatabase(),
            with({"mysql_member_state_of_mgr 2",
                  "mysql_global_variables_innodb_replication_delay 7"}));
  // Back to "slave" so the later cases take the query path again.
  members_.SetRole("slave");

  // A failing member-state query gives 99; a failing gap query drops its line.
  standin.On("replication_group_members", StandinReply::Error(1146, "42S02", "no table"));
  standin.On("GTID_SUBTRACT", StandinReply::Error(1305, "42000", "no function"));
  EXPECT_EQ(MetricCollector(Deps()).getMetricsFromDatabase(),
            with({"mysql_member_state_of_mgr 99"}));
  EXPECT_TRUE(Logged("query member state of mysql failed, err="));

  // A lone server whose max_connections query fails: 4 and an empty value;
  // NULL sums (no tables) give zeros.
  Configure("single", url, dir_.path());
  standin.On("max_connections", StandinReply::Error(1045, "28000", "denied"));
  standin.On("SUM\\(DATA_LENGTH\\)", StandinReply::Rows({"data_length", "index_length"},
                                                         {{std::nullopt, std::nullopt}}));
  EXPECT_EQ(MetricCollector(Deps()).getMetricsFromDatabase(),
            (std::vector<std::string>{"mysql_global_storage_size 0",
                                      "mysql_global_data_storage_size 0",
                                      "mysql_global_index_storage_size 0",
                                      "mysql_global_variables_max_connections ",
                                      "mysql_member_state_of_mgr 4"}));
  EXPECT_TRUE(Logged("exec show variables like 'max_connections'; failed, err="));
  EXPECT_TRUE(Logged("query storage from database failed, err="));

  // A df that fails sends nothing at all, the exporter's lines included.
  Configure("single", url, dir_.path() + "/missing");
  // The collector holds pointers into the fixture, so the role change below reaches it without a
  // new collector.
  auto collector = MetricCollector(Deps());
  EXPECT_FALSE(collector.Collect());
  collector.collectMetricsAndSendToStatusMgmt();
  EXPECT_TRUE(sidecar_.Published("METRIC").empty());

  // The proxy host sends one line.
  members_.SetRole("proxy");
  collector.collectMetricsAndSendToStatusMgmt();
  auto published = sidecar_.Published("METRIC");
  // Exactly one publish: the failed tick above added none.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]->Body, "mysql_member_state_of_mgr 2");
}

}  // namespace
}  // namespace velko::schedules::ops
