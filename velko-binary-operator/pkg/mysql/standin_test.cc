// Statements this machine's MariaDB cannot run, against the protocol
// stand-in: Group Replication, GTID sets, replica channels with failover
// sources, the audit white list, the INNODB_TRX column list.
#include <gtest/gtest.h>

#include <algorithm>

#include "kit/common/json.h"
#include "testing/log_capture.h"
#include "velko-binary-operator/pkg/mysql/api_operator.h"
#include "velko-binary-operator/pkg/mysql/mgr_operator.h"
#include "velko-binary-operator/pkg/mysql/mysql_fixture.h"

namespace velko::mysql {
namespace {

using namespace std::chrono_literals;
using testing::Standin;
using testing::StandinReply;
using Cells = std::vector<std::vector<std::optional<std::string>>>;

// True when any message captured so far contains `text` anywhere inside it, as a plain substring.
bool Logged(const kit::testing::LogCapture& log, std::string_view text) {
  auto m = log.Messages();
  return std::any_of(m.begin(), m.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

class StandinTest : public ::testing::Test {
 protected:
  MgrOperator Mgr() { return MgrOperator("Database", &s_.slot); }
  ApiOperator Api() { return ApiOperator("trace", &s_.slot, conf_.get(), [this](auto d) { sleeps_.push_back(d); }); }
  Standin s_;
  // This is declared after s_ because members initialise in declaration order, and s_.Conf() needs
  // s_ to be built first.
  std::unique_ptr<config::Store> conf_ = s_.Conf();
  std::vector<std::chrono::milliseconds> sleeps_;
};

// QueryMember returns two layers: the outer optional says whether the query worked, and the inner
// one says whether a row came back. Zero rows give an engaged outer with an empty inner. NULL
// primary and master_ip read as "". A server error gives an empty outer.
TEST_F(StandinTest, QueryMemberReadsTheOwnMemberOrNone) {
  kit::testing::LogCapture log;
  s_.server.On("replication_group_members` m WHERE", StandinReply::Rows({"member_host", "member_port", "member_state",
                                                                  "primary", "master_ip"},
                                                                 {}));
  auto none = Mgr().QueryMember();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  s_.server.On("replication_group_members` m WHERE", StandinReply::Rows({"member_host", "member_port", "member_state",
                                                                  "primary", "master_ip"},
                                                                 {{"db-2", "3306", "RECOVERING", std::nullopt,
                                                                   std::nullopt}}));
  auto m = Mgr().QueryMember();
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ((*m)->MemberHost, "db-2");
  EXPECT_EQ((*m)->MemberPort, "3306");
  EXPECT_EQ((*m)->MemberState, "RECOVERING");
  EXPECT_EQ((*m)->Primary, "");
  EXPECT_EQ((*m)->MasterIp, "");

  // Registering a pattern again replaces its earlier reply, so this call sees only the error.
  s_.server.On("replication_group_members` m WHERE", StandinReply::Error(1146, "42S02", "no table"));
  EXPECT_FALSE(Mgr().QueryMember().has_value());
  EXPECT_TRUE(Logged(log, "Execute sql SELECT m.member_host, m.member_port"));
  EXPECT_FALSE(Logged(log, "[SQL]"));  // the queries run unlogged
}

// member_count is the number of comma-separated seed entries. Three entries give 3. No row, or an
// empty value, gives 1. "a:1," gives 2 because the empty piece after the trailing comma still
// counts. normal_member_count comes from its own query and stays 2 in every case.
TEST_F(StandinTest, MemberCountsComeFromTheGroupAndItsSeeds) {
  const struct {
    StandinReply seeds;
    std::int64_t want_members;
  } cases[] = {
      {StandinReply::Rows({"Variable_name", "Value"},
                          {{"group_replication_group_seeds", "10.0.0.1:33061,10.0.0.2:33061,10.0.0.3:33061"}}),
       3},
      {StandinReply::Rows({"Variable_name", "Value"}, {}), 1},
      {StandinReply::Rows({"Variable_name", "Value"}, {{"group_replication_group_seeds", ""}}), 1},
      {StandinReply::Rows({"Variable_name", "Value"}, {{"group_replication_group_seeds", "a:1,"}}), 2},
  };
  s_.server.On("normalMemberCount", StandinReply::Rows({"normalMemberCount"}, {{"2"}}));
  for (const auto& c : cases) {
    s_.server.On("group_replication_group_seeds", c.seeds);
    auto r = Mgr().QueryMemberCount();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->member_count, c.want_members);
    EXPECT_EQ(r->normal_member_count, 2);
  }
  // On failure the out-parameter keeps the normal count of 2 while member_count stays 0, so
  // callers can use what was read.
  s_.server.On("group_replication_group_seeds", StandinReply::Error(1105, "HY000", "seeds gone"));
  MemberCount partial;
  ASSERT_FALSE(Mgr().QueryMemberCount(&partial).has_value());
  EXPECT_EQ(partial.member_count, 0);
  EXPECT_EQ(partial.normal_member_count, 2);
}

// Each interval adds end minus start, and a lone number adds 0. In the second case the sum is
// (5-1)+(20-11)+0 = 13. In the last case "1-x" and "3-4-5" add nothing, and "9-10" adds 1.
TEST_F(StandinTest, GtidGapsAreSummedOverIntervals) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"", 0},
      {"3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5:11-20,\n4e11fa47-71ca-11e1-9e33-c80aa9429562:7", 13},
      {"a:1-10,\nb:5-9:12", 13},
      {"a:1-x:3-4-5:9-10", 1},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(calcGtidGap(text), want) << text;

  // On patterns are regular expressions, hence the escaped parentheses; the later "^kill 7$"
  // anchors rely on the same.
  s_.server.On("GTID_SUBTRACT\\(\\(SELECT RECEIVED_TRANSACTION_SET",
               StandinReply::Rows({"gitIdGap"}, {{"u:1-5:11-20"}}));
  EXPECT_EQ(Mgr().QueryGtidGap(), 13);
  // A NULL set reads as an empty text, so the gap is 0 rather than an error.
  s_.server.On("GTID_SUBTRACT\\(\\(SELECT RECEIVED_TRANSACTION_SET", StandinReply::Rows({"gitIdGap"}, {{std::nullopt}}));
  EXPECT_EQ(Mgr().QueryGtidGap(), 0);
  // The gap here is the subtraction's result "u:4-9" measured as 9-4 = 5.
  s_.server.On("GTID_SUBTRACT\\('u:1-9', 'u:1-3'\\)", StandinReply::Rows({"gitIdGap"}, {{"u:4-9"}}));
  EXPECT_EQ(Mgr().QueryGtidGapOfStandby("u:1-9", "u:1-3"), 5);
  s_.server.On("GTID_SUBTRACT", StandinReply::Error(1772, "HY000", "Malformed GTID set text"));
  auto bad = Mgr().QueryGtidGapOfStandby("x", "y");
  ASSERT_FALSE(bad.has_value());
  // A server error surfaces as "Error <code> (<sqlstate>): <message>".
  EXPECT_EQ(bad.error().Text(), "Error 1772 (HY000): Malformed GTID set text");
}

// An empty result leaves every field "". Only the first row is used, so the "other" channel is
// ignored. The unknown Extra column is skipped. A NULL Executed_Gtid_Set and the absent
// Master_User column both read as "".
TEST_F(StandinTest, StandbyStatusIsReadByColumnName) {
  s_.server.On("show slave status", StandinReply::Rows({"Variable"}, {}));
  auto empty = Mgr().QueryStandbyMember();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->MasterHost, "");
  EXPECT_EQ(empty->RetrievedGtidSet, "");

  s_.server.On("show slave status",
               StandinReply::Rows({"Slave_IO_State", "Master_Host", "Slave_IO_Running", "Slave_SQL_Running",
                                   "Retrieved_Gtid_Set", "Executed_Gtid_Set", "Channel_Name", "Extra"},
                                  {{"Waiting", "10.0.0.9", "Yes", "No", "u:1-9", std::nullopt, "standby", "x"},
                                   {"second channel", "10.0.0.8", "No", "No", "", "", "other", ""}}));
  auto s = Mgr().QueryStandbyMember();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->MasterHost, "10.0.0.9");
  EXPECT_EQ(s->SlaveIORunning, "Yes");
  EXPECT_EQ(s->SlaveSQLRunning, "No");
  EXPECT_EQ(s->RetrievedGtidSet, "u:1-9");
  EXPECT_EQ(s->ExecutedGtidSet, "");
  EXPECT_EQ(s->ChannelName, "standby");
  EXPECT_EQ(s->MasterUser, "");
}

// Queries() keeps accumulating across the three calls. The first stops at the failed stop. The
// second stops after the refused switch-off. Only the third reaches start, which is logged with
// the operator's "[Database]" name and a timing.
TEST_F(StandinTest, RestartGroupReplicationSwitchesBootstrapOffBetweenStopAndStart) {
  s_.server.On("stop group_replication", StandinReply::Error(3093, "HY000", "stop failed"));
  s_.server.On("start group_replication", StandinReply::Ok());
  auto r = Mgr().RestartGroupReplication();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Error 3093 (HY000): stop failed");
  EXPECT_EQ(s_.server.Queries(), std::vector<std::string>{"stop group_replication"});

  s_.server.On("stop group_replication", StandinReply::Ok());
  // A refused switch-off of the bootstrap setting starts nothing.
  s_.server.On("set global group_replication_bootstrap_group",
               StandinReply::Error(1193, "HY000", "Unknown system variable"));
  r = Mgr().RestartGroupReplication();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "switch off group_replication_bootstrap_group failed, err=Error 1193 (HY000): Unknown "
            "system variable");
  s_.server.On("set global group_replication_bootstrap_group", StandinReply::Ok());
  kit::testing::LogCapture log;
  EXPECT_TRUE(Mgr().RestartGroupReplication().has_value());
  EXPECT_TRUE(Logged(log, "[Database] [SQL]: start group_replication, [Time]: "));
  EXPECT_EQ(s_.server.Queries(),
            (std::vector<std::string>{"stop group_replication", "stop group_replication",
                                      "set global group_replication_bootstrap_group = OFF",
                                      "stop group_replication",
                                      "set global group_replication_bootstrap_group = OFF",
                                      "start group_replication"}));
}

// A variable with no row yields an empty path rather than an error. The purge quotes the file name
// as given.
TEST_F(StandinTest, LogPathsAndBinlogPurge) {
  s_.server.On("audit_json_log_file", StandinReply::Rows({"Variable_name", "Value"}, {{"audit_json_log_file", "/data/audit.json"}}));
  s_.server.On("slow_query_log_file", StandinReply::Rows({"Variable_name", "Value"}, {}));
  s_.server.On("purge master logs", StandinReply::Ok());
  EXPECT_EQ(Mgr().QueryAuditLogFilePath(), "/data/audit.json");
  EXPECT_EQ(Mgr().QuerySlowLogFilePath(), "");
  ASSERT_TRUE(Mgr().CleanBinlog("mysql-bin.000012").has_value());
  EXPECT_EQ(s_.server.Queries().back(), "purge master logs to 'mysql-bin.000012'");
}

// Single quotes in the password and channel name are backslash-escaped. Argument 60 becomes
// master_connect_retry and 86400 becomes master_retry_count, which is the reverse of their order
// in the statement. The log shows the password only as '***'.
TEST_F(StandinTest, ChangeMasterEscapesValuesAndMasksThePassword) {
  s_.server.On("CHANGE MASTER", StandinReply::Ok());
  kit::testing::LogCapture log;
  ASSERT_TRUE(Api().ChangeMasterInStandby("10.0.0.1", "repl", "p'w", "ch'1", 60, 86400, 3306).has_value());
  EXPECT_EQ(s_.server.Queries().back(),
            "CHANGE MASTER TO master_host='10.0.0.1', master_port=3306, master_user='repl', "
            "master_password='p\\'w', source_connection_auto_failover=1, master_auto_position=1, "
            "master_retry_count=86400, master_connect_retry=60 for channel 'ch\\'1'");
  EXPECT_TRUE(Logged(log, "master_password='***'"));
  EXPECT_FALSE(Logged(log, "p'w"));
}

TEST_F(StandinTest, AutoFailoverSourcesStopAtTheFirstFailure) {
  s_.server.On("failover_add_source", StandinReply::Rows({"r"}, {{"The UDF was successful."}}));
  s_.server.On("failover_add_source\\('ch', '10.0.0.2'", StandinReply::Error(3949, "HY000", "source exists"));
  auto r = Api().ConfigAutoFailover("ch", {{"10.0.0.1", 3306, 50}, {"10.0.0.2", 3306, 40}, {"10.0.0.3", 3306, 30}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Error 3949 (HY000): source exists");
  EXPECT_EQ(s_.server.Queries(),
            (std::vector<std::string>{"SELECT asynchronous_connection_failover_add_source('ch', '10.0.0.1', 3306, NULL, 50)",
                                      "SELECT asynchronous_connection_failover_add_source('ch', '10.0.0.2', 3306, NULL, 40)"}));
  // An empty source list succeeds.
  EXPECT_TRUE(Api().ConfigAutoFailover("ch", {}).has_value());

  // No row for the channel reads as status 0.
  s_.server.On("SOURCE_CONNECTION_AUTO_FAILOVER", StandinReply::Rows({"autoFailover"}, {}));
  EXPECT_EQ(Api().QueryAutoFailoverStatus("none"), 0);
  s_.server.On("CHANNEL_NAME = 'ch'", StandinReply::Rows({"autoFailover"}, {{"1"}}));
  EXPECT_EQ(Api().QueryAutoFailoverStatus("ch"), 1);
  // StopSlave replaces the server's error with a fixed text.
  s_.server.On("STOP SLAVE", StandinReply::Error(1198, "HY000", "busy"));
  EXPECT_EQ(Api().StopSlave().error().Text(), "stop slave failed");
}

// The event_scheduler row is dropped from the list. The first row carries eight cells for nine
// columns and is still read. NULL State and Info become "".
TEST_F(StandinTest, ProcessListHidesInternalUsersAndKillReportsItsOwnTexts) {
  Cells rows = {{"1", "event_scheduler", "localhost", std::nullopt, "Daemon", "10", "Waiting", std::nullopt},
                {"7", "app", "10.0.0.5:5000", "shop", "Query", "3", "Sending data", "select 1", "0.000"},
                {"8", "app", "10.0.0.5:5001", std::nullopt, "Sleep", "9", std::nullopt, "ignored"}};
  s_.server.On("show full processlist", StandinReply::Rows({"Id", "User", "Host", "db", "Command", "Time", "State",
                                                            "Info", "Progress"},
                                                           rows));
  auto list = Api().ShowProcesslist();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  // The JSON holds id and time as numbers, in the order id, time, user, host, db, command, state,
  // info. Progress does not appear.
  EXPECT_EQ(kit::json::Marshal(list->at(0)).value_or(""),
            R"({"id":7,"time":3,"user":"app","host":"10.0.0.5:5000","db":"shop","command":"Query","state":"Sending data","info":"select 1"})");
  EXPECT_EQ(list->at(1).State, "");
  EXPECT_EQ(list->at(1).Info, "");

  // Id 1 belongs to the hidden event_scheduler row, so it is reported as not existing. A failed
  // kill is likewise reported with a fixed text, not the server's.
  EXPECT_EQ(Api().KillProcess(1).error().Text(), "the process 1 is not exists");
  s_.server.On("^kill 7$", StandinReply::Error(1094, "HY000", "Unknown thread id: 7"));
  EXPECT_EQ(Api().KillProcess(7).error().Text(), "kill process 7 failed");
  s_.server.On("^kill 8$", StandinReply::Ok());
  EXPECT_TRUE(Api().KillProcess(8).has_value());
}

// The transaction query expects the full 24-column list. Timestamps come out as UTC in RFC 3339
// form.
TEST_F(StandinTest, TransactionsReadTheFullColumnList) {
  Cells rows = {{"421", "LOCK WAIT", "2024-05-01 10:00:00", "421:5:3:2", "2024-05-01 10:00:07", "2", "12",
                 "update t set v = 1", "starting index read", "1", "1", "2", "1128", "1", "0", "0",
                 "REPEATABLE READ", "1", "1", std::nullopt, "0", "0", "0", "0"},
                {"422", "RUNNING", "2024-05-01 10:00:00", std::nullopt, std::nullopt, std::nullopt, "13"}};
  // Every column is named "c", so values can only be taken by position.
  std::vector<std::string> cols(24, "c");
  s_.server.On("INNODB_TRX", StandinReply::Rows(cols, rows));
  auto trx = Api().QueryExecutingTrasactions();
  ASSERT_TRUE(trx.has_value());
  ASSERT_EQ(trx->size(), 2u);
  const TransactionDTO& w = trx->at(0);
  EXPECT_EQ(w.TrxStarted.String(), "2024-05-01T10:00:00Z");
  EXPECT_EQ(w.TrxWaitStarted.String(), "2024-05-01T10:00:07Z");
  EXPECT_EQ(w.TrxRequestedLockId, "421:5:3:2");
  EXPECT_EQ(w.TrxLockMemoryBytes, 1128);
  EXPECT_EQ(w.TrxIsolationLevel, "REPEATABLE READ");
  // A NULL weight stops the second row's reading there; the row stays.
  const TransactionDTO& r = trx->at(1);
  // The earlier NULLs still read as "" (requested lock id) and zero time (wait start). The "13"
  // after the weight is never taken, so the thread id stays 0.
  EXPECT_EQ(r.TrxId, "422");
  EXPECT_EQ(r.TrxWaitStarted.String(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(r.TrxMysqlThreadId, 0);
  std::string json = kit::json::Marshal(r).value_or("");
  // The zero time serialises as year 1, and the requested lock id stays present as "" between the
  // two times.
  EXPECT_NE(json.find(R"("trxStarted":"2024-05-01T10:00:00Z","trxRequestedLockId":"","trxWaitStarted":"0001-01-01T00:00:00Z")"),
            std::string::npos)
      << json;

  // No transactions give an empty list, not an error.
  s_.server.On("INNODB_TRX", StandinReply::Rows(cols, {}));
  EXPECT_TRUE(Api().QueryExecutingTrasactions()->empty());
}

// CreateUser looks up existing user rows, makes only the missing hosts, and then appends the name
// to audit_whitelist_users. The name is appended even when it is already listed, as 'root,app,app'
// shows.
TEST_F(StandinTest, AccountCreationKeepsTheAuditWhiteList) {
  auto users = [&](Cells rows) {
    s_.server.On("from mysql.user where user", StandinReply::Rows({"user", "authentication_string", "host"}, rows));
  };
  auto white = [&](std::string value) {
    s_.server.On("show variables like '%audit_whitelist_users%'",
                 StandinReply::Rows({"Variable_name", "Value"}, {{"audit_whitelist_users", value}}));
  };
  s_.server.On("^CREATE USER", StandinReply::Ok());
  s_.server.On("^set global", StandinReply::Ok());
  kit::testing::LogCapture log;

  // Exists at %: only localhost is made; the name is appended all the same.
  users({{"app", "*hash", "%"}});
  white("root,app");
  ASSERT_TRUE(Api().CreateUser("app", "pw", {"%", "localhost"}, false, "").has_value());
  auto q = s_.server.Queries();
  EXPECT_EQ(std::count_if(q.begin(), q.end(), [](const std::string& s) { return s.rfind("CREATE USER", 0) == 0; }), 1);
  EXPECT_EQ(q.back(), "set global audit_whitelist_users='root,app,app'");

  // A list of 950 bytes or more is not written: the audit file is switched off.
  s_.server.Clear();
  s_.server.On("^CREATE USER", StandinReply::Ok());
  s_.server.On("^set global", StandinReply::Ok());
  users({});
  white(std::string(946, 'u'));
  ASSERT_TRUE(Api().CreateUser("abc", "pw", {"%"}, false, "").has_value());
  EXPECT_EQ(s_.server.Queries().back(), "set global audit_json_file='OFF'");

  // Three refused settings: three attempts, a pause after each, a logged error, success.
  s_.server.On("^set global", StandinReply::Error(1227, "42000", "Access denied"));
  white("");
  ASSERT_TRUE(Api().CreateUser("abc", "pw", {"%"}, false, "").has_value());
  // Exactly three one-second pauses are recorded, so none of the earlier successful settings
  // paused.
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(3, 1s));
  EXPECT_TRUE(Logged(log, "[trace] set audit whitelist users failed, err=Error 1227 (42000): Access denied"));

  // No white-list variable: nothing is set.
  s_.server.Clear();
  s_.server.On("^CREATE USER", StandinReply::Ok());
  users({});
  s_.server.On("audit_whitelist_users", StandinReply::Rows({"Variable_name", "Value"}, {}));
  ASSERT_TRUE(Api().CreateUser("abc", "pw", {"%"}, false, "").has_value());
  EXPECT_EQ(s_.server.Queries().back().rfind("CREATE USER", 0), 0u);

  // The white list cannot be read: nothing is created.
  s_.server.Clear();
  users({});
  s_.server.On("audit_whitelist_users", StandinReply::Error(1045, "28000", "denied"));
  // The read failure makes CreateUser fail before any CREATE is sent, and the password never
  // appears in the log.
  EXPECT_FALSE(Api().CreateUser("abc", "pw", {"%"}, false, "").has_value());
  q = s_.server.Queries();
  EXPECT_FALSE(std::any_of(q.begin(), q.end(), [](const std::string& s) { return s.rfind("CREATE", 0) == 0; }));
  EXPECT_TRUE(Logged(log, "[trace] query audit_whitelist_users failed, err="));
  EXPECT_FALSE(Logged(log, "'pw'"));
}

}  // namespace
}  // namespace velko::mysql
