// The caller's statements against a server whose global autocommit is off:
// what a success reply says is committed, and a connection lost once a
// statement outside a transaction or a COMMIT was sent is answered as an
// unknown outcome, while one lost inside a transaction is a plain failure.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/common/base64.h"
#include "testing/cutting_proxy.h"
#include "testing/log_capture.h"
#include "testing/services.h"
#include "velko-binary-operator/pkg/handlers/handlers.h"
#include "velko-binary-operator/pkg/mysql/db.h"

namespace velko::handlers {
namespace {

std::string OffValue(std::string_view key) {
  return kit::testing::ServiceValue("mariadb-autocommit-off", key);
}

mysql::ConnectOptions OffOptions(int port = 0) {
  mysql::ConnectOptions o;
  o.Host = "127.0.0.1";
  o.Port = static_cast<unsigned>(port != 0 ? port : std::stoi(OffValue("MARIADB_PORT")));
  o.User = OffValue("MARIADB_ROOT_USER");
  o.Password = OffValue("MARIADB_ROOT_PASSWORD");
  return o;
}

// A pool on the server (or on a proxy in front of it) and a handler on it.
struct OutcomeRig {
  mysql::PoolSlot slot;
  std::shared_ptr<Services> services;
  std::unique_ptr<SchemaApiHandler> handler;

  explicit OutcomeRig(int port = 0) {
    auto pool = mysql::Pool::Create(OffOptions(port));
    EXPECT_TRUE(pool.has_value());
    (*pool)->SetMaxIdleConns(4);
    slot.Set(std::move(*pool));
    services = std::make_shared<Services>(Services{nullptr, nullptr, &slot});
    handler = std::make_unique<SchemaApiHandler>(services);
  }
};

// What another session sees: only committed work. A connection of its own,
// which starts with autocommit off too, so each check is its own read.
std::string Seen(const std::string& sql) {
  auto conn = mysql::Conn::Open(OffOptions());
  EXPECT_TRUE(conn.has_value());
  if (!conn) return "";
  auto rows = (*conn)->Query(sql);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().Text());
  if (!rows || rows->Data.empty() || !rows->Data[0][0]) return "";
  return *rows->Data[0][0];
}

void RunOnOff(const std::string& sql) {
  auto conn = mysql::Conn::Open(OffOptions());
  ASSERT_TRUE(conn.has_value());
  auto r = (*conn)->Exec(sql);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
}

class StatementOutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(OffValue("MARIADB_PORT").empty()) << "the autocommit-off server is not running";
    // Each statement of these set-ups commits by itself (DDL) or runs on a
    // session that is ended without a commit, so only DDL is used here.
    RunOnOff("CREATE DATABASE IF NOT EXISTS outcome");
    RunOnOff("DROP TABLE IF EXISTS outcome.ledger");
    RunOnOff("CREATE TABLE outcome.ledger (id INT PRIMARY KEY, amount INT) ENGINE=InnoDB");
    RunOnOff("DROP TABLE IF EXISTS outcome.newt");
  }
  static std::string Script(const std::string& sql) { return kit::Base64Encode(sql); }
};

TEST_F(StatementOutcomeTest, SuccessMeansCommittedWithGlobalAutocommitOff) {
  ASSERT_EQ(Seen("SELECT @@GLOBAL.autocommit"), "0");
  OutcomeRig rig;
  // Pieces without a transaction, the second switching its session's
  // autocommit off: the piece after it still commits.
  ASSERT_TRUE(rig.handler->DmlExecute(
      {Script("INSERT INTO outcome.ledger VALUES (1, 10); SET autocommit=0; "
              "INSERT INTO outcome.ledger VALUES (2, 20); UPDATE outcome.ledger SET amount = 11 "
              "WHERE id = 1"),
       false}));
  ASSERT_TRUE(rig.handler->DdlExecute({Script("INSERT INTO outcome.ledger VALUES (3, 30)")}));
  ASSERT_TRUE(rig.handler->DmlExecute({Script("INSERT INTO outcome.ledger VALUES (4, 40)"), true}));
  ASSERT_TRUE(rig.handler->CreateIndex({"outcome", "ledger", "by_amount", {"amount"}, "NORMAL", "BTREE", ""}));
  // On the pool's own connections (the other requests' statements): a
  // connection left without autocommit, or inside a transaction, is not
  // handed out again (a statement that leaves a transaction open is no
  // success either).
  mysql::Pool* pool = rig.slot.get();
  ASSERT_TRUE(pool->Exec("SET autocommit=0"));
  ASSERT_TRUE(pool->Exec("INSERT INTO outcome.ledger VALUES (5, 50)"));
  EXPECT_FALSE(pool->Exec("BEGIN"));
  ASSERT_TRUE(pool->Exec("INSERT INTO outcome.ledger VALUES (6, 60)"));
  EXPECT_EQ(Seen("SELECT GROUP_CONCAT(id, ':', amount ORDER BY id) FROM outcome.ledger"),
            "1:11,2:20,3:30,4:40,5:50,6:60");
  EXPECT_EQ(Seen("SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = "
                 "'outcome' AND table_name = 'ledger' AND index_name = 'by_amount'"),
            "1");
  // Every pooled connection is back with autocommit on and no transaction.
  for (int i = 0; i < 3; ++i) {
    auto rows = rig.slot.get()->Query("SELECT @@autocommit, @@in_transaction");
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(*rows->Data[0][0], "1");
    EXPECT_EQ(*rows->Data[0][1], "0");
  }
}

TEST_F(StatementOutcomeTest, LostAfterSendingIsAnUnknownOutcome) {
  kit::testing::CuttingProxy proxy(std::stoi(OffValue("MARIADB_PORT")));
  ASSERT_NE(proxy.port(), 0);
  OutcomeRig rig(proxy.port());
  struct Case {
    const char* name;
    const char* marker;
    std::function<kit::Result<void>()> call;
    std::string code, lead, applied_check, applied;
  };
  const std::vector<Case> cases = {
      {"commit of a transaction", "COMMIT",
       [&] {
         return rig.handler->DmlExecute(
             {Script("INSERT INTO outcome.ledger VALUES (7, 100); UPDATE outcome.ledger SET amount = "
                     "101 WHERE id = 7"),
              true});
       },
       "700047",
       "dml sql [INSERT INTO outcome.ledger VALUES ('***', '***'); UPDATE outcome.ledger SET "
       "amount = '***' WHERE id = '***'] outcome unknown: the connection was lost after the commit "
       "was sent, cause: ",
       "SELECT amount FROM outcome.ledger WHERE id = 7", "101"},
      {"piece without a transaction", "VALUES (8,",
       [&] {
         return rig.handler->DmlExecute({Script("INSERT INTO outcome.ledger VALUES (8, 1)"), false});
       },
       "700047",
       "dml sql [INSERT INTO outcome.ledger VALUES ('***', '***')] outcome unknown: the connection "
       "was lost after it was sent, cause: ",
       "SELECT amount FROM outcome.ledger WHERE id = 8", "1"},
      {"ddl", "VALUES (9,",
       [&] { return rig.handler->DdlExecute({Script("INSERT INTO outcome.ledger VALUES (9, 2)")}); },
       "700034",
       "ddl sql [INSERT INTO outcome.ledger VALUES ('***', '***')] outcome unknown: the connection "
       "was lost after it was sent, cause: ",
       "SELECT amount FROM outcome.ledger WHERE id = 9", "2"},
      {"index", "ADD INDEX `cut_index`",
       [&] {
         return rig.handler->CreateIndex(
             {"outcome", "ledger", "cut_index", {"amount"}, "NORMAL", "BTREE", ""});
       },
       "700010",
       "create index cut_index of outcome.ledger outcome unknown: the connection was lost after it "
       "was sent, cause: ",
       "SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = 'outcome' AND "
       "index_name = 'cut_index'",
       "1"},
      // DDL inside a transaction commits what came before it.
      {"ddl piece of a transaction", "CREATE TABLE outcome.newt",
       [&] {
         return rig.handler->DmlExecute(
             {Script("INSERT INTO outcome.ledger VALUES (10, 100); CREATE TABLE outcome.newt (x INT)"),
              true});
       },
       "700047",
       "dml sql [ CREATE TABLE outcome.newt (x INT)] outcome unknown: the connection was lost after "
       "it was sent; [ CREATE TABLE outcome.newt (x INT)] may have ended the transaction: the pieces "
       "before it may stand committed or be rolled back, cause: ",
       "SELECT CONCAT((SELECT amount FROM outcome.ledger WHERE id = 10), ' ', (SELECT COUNT(*) FROM "
       "information_schema.tables WHERE table_schema = 'outcome' AND table_name = 'newt'))",
       "100 1"},
      // Lost at the rollback after a refused piece: what that rollback
      // could not undo is not known.
      {"rollback after a failure", "ROLLBACK",
       [&] {
         return rig.handler->DmlExecute(
             {Script("INSERT INTO outcome.ledger VALUES (11, 1); INSERT INTO outcome.nosuch VALUES "
                     "(1)"),
              true});
       },
       "700047",
       "dml sql [ INSERT INTO outcome.nosuch VALUES ('***')] execute failed; the rollback's "
       "outcome is not known: its connection was lost, cause: Error 1146",
       "SELECT COUNT(*) FROM outcome.ledger WHERE id = 11", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int cuts = proxy.cuts();
    proxy.CutAt(c.marker);
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(proxy.cuts(), cuts + 1);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().Text().rfind(c.lead, 0), 0u) << r.error().Text();
    // The server did take it.
    EXPECT_EQ(Seen(c.applied_check), c.applied);
  }
  proxy.CutAt("");
}

TEST_F(StatementOutcomeTest, LostInsideATransactionIsAPlainFailure) {
  OutcomeRig rig;
  // The transaction's connection is killed from another session while its
  // second piece runs, before the COMMIT is sent.
  const std::string script =
      "INSERT INTO outcome.ledger VALUES (20, 1); SELECT SLEEP(30) /* outcome-kill */; "
      "INSERT INTO outcome.ledger VALUES (21, 1)";
  auto reply = std::async(std::launch::async,
                          [&] { return rig.handler->DmlExecute({Script(script), true}); });
  std::string id;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (id.empty() && std::chrono::steady_clock::now() < deadline) {
    id = Seen("SELECT id FROM information_schema.processlist WHERE info LIKE "
              "'SELECT SLEEP(30) /* outcome-kill */%'");
    if (id.empty()) std::this_thread::yield();
  }
  ASSERT_FALSE(id.empty()) << "the transaction's piece never showed";
  RunOnOff("KILL CONNECTION " + id);
  auto r = reply.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "700047");
  EXPECT_NE(r.error().Text().find("] execute failed, cause: "), std::string::npos) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("outcome unknown"), std::string::npos) << r.error().Text();
  EXPECT_EQ(Seen("SELECT COUNT(*) FROM outcome.ledger WHERE id IN (20, 21)"), "0");
}

}  // namespace
}  // namespace velko::handlers

namespace velko::handlers {
namespace {

// Statements that leave the session other than they found it: a piece
// that ends the transaction, a procedure that leaves one open, and one
// that fails after beginning one.
TEST_F(StatementOutcomeTest, SessionChangesAreNeverTakenForCommittedWork) {
  RunOnOff("DROP PROCEDURE IF EXISTS outcome.p_open");
  RunOnOff("CREATE PROCEDURE outcome.p_open() BEGIN START TRANSACTION; "
           "INSERT INTO outcome.ledger VALUES (40, 1); END");
  RunOnOff("DROP PROCEDURE IF EXISTS outcome.p_fail");
  RunOnOff("CREATE PROCEDURE outcome.p_fail() BEGIN START TRANSACTION; "
           "INSERT INTO outcome.ledger VALUES (41, 1); SIGNAL SQLSTATE '45000'; END");
  OutcomeRig rig;

  // A piece ended the transaction: what ran until then is committed, and
  // the failure says so.
  auto r = rig.handler->DmlExecute(
      {Script("INSERT INTO outcome.ledger VALUES (30, 1); COMMIT; "
              "INSERT INTO outcome.ledger VALUES (31, 1); INSERT INTO outcome.ledger VALUES (30, 2)"),
       true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "700047");
  EXPECT_EQ(r.error().Text().rfind("dml sql [ INSERT INTO outcome.ledger VALUES ('***', '***')] "
                                   "execute failed; [ COMMIT] had ended the transaction: the "
                                   "pieces before it stand committed, and those after it ran "
                                   "outside it, cause: ",
                                   0),
            0u)
      << r.error().Text();
  EXPECT_EQ(Seen("SELECT GROUP_CONCAT(id ORDER BY id) FROM outcome.ledger WHERE id IN (30, 31)"),
            "30,31");
  // DDL commits before it runs, also when it then fails.
  auto ddl = rig.handler->DmlExecute(
      {Script("INSERT INTO outcome.ledger VALUES (32, 1); CREATE TABLE outcome.ledger (a INT)"),
       true});
  ASSERT_FALSE(ddl);
  EXPECT_NE(ddl.error().Text().find("execute failed; [ CREATE TABLE outcome.ledger (a INT)] had "
                                    "ended the transaction: the pieces before it stand committed"),
            std::string::npos)
      << ddl.error().Text();
  EXPECT_EQ(Seen("SELECT COUNT(*) FROM outcome.ledger WHERE id = 32"), "1");

  // A statement on its own that leaves a transaction open committed
  // nothing: no success.
  auto open = rig.handler->DdlExecute({Script("CALL outcome.p_open()")});
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().code(), "700034");
  EXPECT_NE(open.error().Text().find("left a transaction open"), std::string::npos)
      << open.error().Text();
  EXPECT_EQ(Seen("SELECT COUNT(*) FROM outcome.ledger WHERE id = 40"), "0");

  // A statement that failed after beginning a transaction: its connection
  // is not handed out again, so the next statement commits.
  mysql::Pool* pool = rig.slot.get();
  pool->SetMaxOpenConns(1);
  EXPECT_FALSE(pool->Exec("CALL outcome.p_fail()"));
  ASSERT_TRUE(pool->Exec("INSERT INTO outcome.ledger VALUES (42, 1)"));
  EXPECT_EQ(Seen("SELECT GROUP_CONCAT(id ORDER BY id) FROM outcome.ledger WHERE id IN (41, 42)"),
            "42");
  // A plain refusal changes nothing of the session: its connection stays.
  auto id = pool->Query("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id);
  EXPECT_FALSE(pool->Exec("INSERT INTO outcome.ledger VALUES (42, 2)"));
  auto again = pool->Query("SELECT CONNECTION_ID()");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Data[0][0], id->Data[0][0]);
}

// A piece that commits what came before and leaves a transaction open
// (BEGIN, COMMIT AND CHAIN), or rolls it back, or may do either: a later
// failure says what stands.
TEST_F(StatementOutcomeTest, PiecesThatEndTheTransactionAreNamedInTheFailure) {
  RunOnOff("DROP PROCEDURE IF EXISTS outcome.rb");
  RunOnOff("CREATE PROCEDURE outcome.rb() ROLLBACK");
  OutcomeRig rig;
  struct Case {
    const char* script;
    std::string text, seen;
  };
  const std::string ids = "SELECT IFNULL(GROUP_CONCAT(id ORDER BY id), '') FROM outcome.ledger";
  const std::vector<Case> cases = {
      {"INSERT INTO outcome.ledger VALUES (70, 100); COMMIT AND CHAIN; "
       "UPDATE outcome.missing SET x = 1",
       "dml sql [ UPDATE outcome.missing SET x = '***'] execute failed; [ COMMIT AND CHAIN] had "
       "ended the transaction: the pieces before it stand committed, and those after it ran in a "
       "new transaction that is rolled back, cause: Error 1146",
       "70"},
      {"INSERT INTO outcome.ledger VALUES (71, 1); BEGIN; INSERT INTO outcome.ledger VALUES (72, 1); "
       "INSERT INTO outcome.nosuch VALUES (1)",
       "dml sql [ INSERT INTO outcome.nosuch VALUES ('***')] execute failed; [ BEGIN] had ended "
       "the transaction: the pieces before it stand committed, and those after it ran in a new "
       "transaction that is rolled back, cause: Error 1146",
       "70,71"},
      {"INSERT INTO outcome.ledger VALUES (73, 1); COMMIT; INSERT INTO outcome.ledger VALUES (74, 1); "
       "BEGIN; INSERT INTO outcome.ledger VALUES (75, 1); ROLLBACK; "
       "INSERT INTO outcome.ledger VALUES (76, 1); INSERT INTO outcome.nosuch VALUES (1)",
       "dml sql [ INSERT INTO outcome.nosuch VALUES ('***')] execute failed; [ ROLLBACK] had "
       "rolled back the transaction: the pieces before it do not stand, except those before [ "
       "BEGIN], which stand committed, and those after it ran outside it, cause: Error 1146",
       "70,71,73,74,76"},
      {"INSERT INTO outcome.ledger VALUES (77, 1); SET @outcome = 1; "
       "INSERT INTO outcome.nosuch VALUES (1)",
       "dml sql [ INSERT INTO outcome.nosuch VALUES ('***')] execute failed; [ SET @outcome = "
       "'***'] may have ended the transaction: the pieces before it may stand committed or be "
       "rolled back, and those after it are rolled back, cause: Error 1146",
       "70,71,73,74,76"},
      // A piece that leaves no transaction open committed what came before
      // only where it is known to commit first; one that runs a ROLLBACK
      // is no commit, however it is wrapped.
      {"INSERT INTO outcome.ledger VALUES (78, 1); SET STATEMENT max_statement_time=100 FOR "
       "ROLLBACK; INSERT INTO outcome.nosuch VALUES (1)",
       "dml sql [ INSERT INTO outcome.nosuch VALUES ('***')] execute failed; [ SET STATEMENT "
       "max_statement_time='***' FOR ROLLBACK] had rolled back the transaction: the pieces before "
       "it do not stand, and those after it ran outside it, cause: Error 1146",
       "70,71,73,74,76"},
      {"INSERT INTO outcome.ledger VALUES (79, 1); SET STATEMENT sql_mode='' FOR CALL outcome.rb(); "
       "INSERT INTO outcome.nosuch VALUES (1)",
       "dml sql [ INSERT INTO outcome.nosuch VALUES ('***')] execute failed; [ SET STATEMENT "
       "sql_mode='***' FOR CALL outcome.rb()] may have ended the transaction: the pieces before it "
       "may stand committed or be rolled back, and those after it ran outside it, cause: Error 1146",
       "70,71,73,74,76"},
      {"INSERT INTO outcome.ledger VALUES (80, 1); EXECUTE IMMEDIATE 'ROLLBACK'; "
       "INSERT INTO outcome.nosuch VALUES (1)",
       "dml sql [ INSERT INTO outcome.nosuch VALUES ('***')] execute failed; [ EXECUTE IMMEDIATE "
       "'***'] may have ended the transaction: the pieces before it may stand committed or be "
       "rolled back, and those after it ran outside it, cause: Error 1146",
       "70,71,73,74,76"},
      {"INSERT INTO outcome.ledger VALUES (81, 1); SET autocommit = 0; "
       "INSERT INTO outcome.ledger VALUES (82, 1); SET @@session.autocommit := ON; "
       "INSERT INTO outcome.nosuch VALUES (1)",
       "dml sql [ INSERT INTO outcome.nosuch VALUES ('***')] execute failed; [ SET "
       "@@session.autocommit := ON] had ended the transaction: the pieces before it stand "
       "committed, and those after it ran outside it, cause: Error 1146",
       "70,71,73,74,76,81,82"},
      // Under autocommit off a plain statement opens a transaction: the
      // ROLLBACK undoes it, and what runs after it is in the next one.
      {"INSERT INTO outcome.ledger VALUES (83, 1); COMMIT; SET autocommit = 0; "
       "INSERT INTO outcome.ledger VALUES (84, 1); ROLLBACK; INSERT INTO outcome.ledger VALUES (85, "
       "1); INSERT INTO outcome.nosuch VALUES (1)",
       "dml sql [ INSERT INTO outcome.nosuch VALUES ('***')] execute failed; [ ROLLBACK] had "
       "rolled back the transaction: the pieces before it do not stand, except those before [ SET "
       "autocommit = '***'], which may stand committed or be rolled back, and those after it ran "
       "in a new transaction that is rolled back, cause: Error 1146",
       "70,71,73,74,76,81,82,83"},
      // Only START TRANSACTION is known to commit; START of anything else
      // may have done either.
      {"INSERT INTO outcome.ledger VALUES (86, 1); START ALL SLAVES; "
       "INSERT INTO outcome.nosuch VALUES (1)",
       "dml sql [ INSERT INTO outcome.nosuch VALUES ('***')] execute failed; [ START ALL SLAVES] "
       "may have ended the transaction: the pieces before it may stand committed or be rolled back",
       "70,71,73,74,76,81,82,83"},
      // A RELEASE closes the connection: nothing after it ran.
      {"INSERT INTO outcome.ledger VALUES (87, 1); COMMIT WORK RELEASE; "
       "INSERT INTO outcome.ledger VALUES (88, 1)",
       "dml sql [ INSERT INTO outcome.ledger VALUES ('***', '***')] execute failed; [ COMMIT WORK "
       "RELEASE] had ended the transaction: the pieces before it stand committed, and those after "
       "it did not run: a RELEASE closed the connection, cause: Error 20",
       "70,71,73,74,76,81,82,83,87"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = rig.handler->DmlExecute({Script(c.script), true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "700047");
    EXPECT_EQ(r.error().Text().rfind(c.text, 0), 0u) << r.error().Text();
    EXPECT_EQ(Seen(ids), c.seen);
  }
  // Where it is the last piece, it committed the request's work.
  EXPECT_TRUE(rig.handler->DmlExecute(
      {Script("INSERT INTO outcome.ledger VALUES (89, 1); COMMIT RELEASE"), true}));
  EXPECT_EQ(Seen("SELECT COUNT(*) FROM outcome.ledger WHERE id = 89"), "1");
}

// Every literal of the caller's pieces is masked in the log and the reply,
// also where no word of the piece tells that it holds a password (a user
// variable that a later piece uses), and under every way the server may
// read quotes (ANSI_QUOTES).
TEST_F(StatementOutcomeTest, EveryLiteralOfTheCallersPiecesIsMasked) {
  RunOnOff("DROP USER IF EXISTS r5m@'%'");
  RunOnOff("DROP USER IF EXISTS `vb\\`@'%'");
  RunOnOff("CREATE USER r5m@'%' IDENTIFIED BY 'Before-1'");
  OutcomeRig rig;
  kit::testing::LogCapture log;
  ASSERT_TRUE(rig.handler->DmlExecute(
      {Script("SET @pw = 'VbLeakPWa'; EXECUTE IMMEDIATE CONCAT('ALTER USER r5m@''%'' IDENTIFIED "
              "BY ', QUOTE(@pw))"),
       true}));
  ASSERT_TRUE(rig.handler->DmlExecute(
      {Script(R"(SET SESSION sql_mode = 'ANSI_QUOTES'; CREATE USER "vb\"@'%' IDENTIFIED BY '"-- \'VbLeakAQ7')"),
       true}));
  EXPECT_EQ(Seen("SELECT COUNT(*) FROM mysql.user WHERE User = 'vb\\\\' AND Host = '%'"), "1");
  // A failing piece's reply and the server's error text too.
  auto r = rig.handler->DmlExecute(
      {Script("SET @pw = 'VbLeakPWb'; INSERT INTO outcome.ledger VALUES (1 'VbLeakPWb', 1)"), true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("VbLeakPW"), std::string::npos) << r.error().Text();
  // Also where the failing piece has no literal of its own: the value the
  // server quotes came from a user variable, or the statement it quotes
  // from one.
  for (const char* script :
       {"SET @pw = 'VbLeakE1'; INSERT INTO outcome.ledger VALUES (@pw, 1)",
        "SET @s = 'ALTER USER r5m@''%'' IDENTIFIED BYY ''VbLeakE2'''; EXECUTE IMMEDIATE @s"}) {
    auto quoted = rig.handler->DmlExecute({Script(script), true});
    ASSERT_FALSE(quoted) << script;
    EXPECT_EQ(quoted.error().Text().find("VbLeak"), std::string::npos) << quoted.error().Text();
  }
  // An error the caller's statement raises itself carries a text it chose.
  RunOnOff("DROP PROCEDURE IF EXISTS outcome.sig");
  RunOnOff("CREATE PROCEDURE outcome.sig(m TEXT) SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = m");
  for (const char* script : {"SET @pw = 'VbLeakS1'; SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = @pw",
                             "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'VbLeakS2'",
                             "CALL outcome.sig('VbLeakS3')"}) {
    auto raised = rig.handler->DmlExecute({Script(script), true});
    ASSERT_FALSE(raised) << script;
    EXPECT_NE(raised.error().Text().find("Error 1644 (45000): ***"), std::string::npos)
        << raised.error().Text();
    EXPECT_EQ(raised.error().Text().find("VbLeak"), std::string::npos) << raised.error().Text();
  }
  auto raised = rig.handler->DdlExecute({Script("CALL outcome.sig('VbLeakS4')")});
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error().Text().find("VbLeak"), std::string::npos) << raised.error().Text();
  // Under a number of its own choosing, too.
  raised = rig.handler->DmlExecute(
      {Script("SET @pw = 'VbLeakS5'; SIGNAL SQLSTATE '45000' SET MYSQL_ERRNO = 1234, "
              "MESSAGE_TEXT = @pw"),
       true});
  ASSERT_FALSE(raised);
  EXPECT_NE(raised.error().Text().find("Error 1234 (45000): ***"), std::string::npos)
      << raised.error().Text();
  EXPECT_EQ(raised.error().Text().find("VbLeak"), std::string::npos) << raised.error().Text();
  // A bit number is a literal too.
  ASSERT_TRUE(rig.handler->DmlExecute({Script("SET @pw = 0b0101011001100010"), true}));
  bool any_sql = false;
  for (const std::string& line : log.Messages()) {
    any_sql |= line.find("[SQL]: SET @pw = '***'") != std::string::npos;
    EXPECT_EQ(line.find("VbLeak"), std::string::npos) << line;
    EXPECT_EQ(line.find("0101011001100010"), std::string::npos) << line;
  }
  EXPECT_TRUE(any_sql);
  RunOnOff("DROP USER r5m@'%'");
  RunOnOff("DROP USER `vb\\`@'%'");
}

// The rollback after a failure that cannot undo everything: changes to a
// table without transactions stand, and a transaction left prepared (XA)
// is not rolled back at all. The reply says so, never a plain failure.
TEST_F(StatementOutcomeTest, WhatTheRollbackCouldNotUndoIsNamed) {
  RunOnOff("DROP TABLE IF EXISTS outcome.m");
  RunOnOff("CREATE TABLE outcome.m (x INT) ENGINE=MyISAM");
  OutcomeRig rig;
  auto kept = rig.handler->DmlExecute(
      {Script("INSERT INTO outcome.m VALUES (1); INSERT INTO outcome.nosuch VALUES (1)"), true});
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().Text().rfind("dml sql [ INSERT INTO outcome.nosuch VALUES ('***')] "
                                      "execute failed; changes to non-transactional tables stand: "
                                      "the rollback could not undo them, cause: Error 1146",
                                      0),
            0u)
      << kept.error().Text();
  EXPECT_EQ(Seen("SELECT COUNT(*) FROM outcome.m"), "1");
  // The same where the caller's own ROLLBACK could not undo them.
  auto kept_by_piece = rig.handler->DmlExecute(
      {Script("INSERT INTO outcome.m VALUES (5); ROLLBACK; INSERT INTO outcome.nosuch VALUES (1)"),
       true});
  ASSERT_FALSE(kept_by_piece);
  EXPECT_EQ(kept_by_piece.error().Text().rfind(
                "dml sql [ INSERT INTO outcome.nosuch VALUES ('***')] execute failed; [ ROLLBACK] "
                "had rolled back the transaction: the pieces before it do not stand, and those "
                "after it ran outside it; changes to non-transactional tables stand: the rollback "
                "could not undo them, cause: Error 1146",
                0),
            0u)
      << kept_by_piece.error().Text();
  EXPECT_EQ(Seen("SELECT COUNT(*) FROM outcome.m"), "2");

  const std::string script =
      "INSERT INTO outcome.ledger VALUES (90, 1); COMMIT; XA START 'bx'; "
      "INSERT INTO outcome.ledger VALUES (91, 1); XA END 'bx'; XA PREPARE 'bx'";
  auto prepared = rig.handler->DmlExecute({Script(script), true});
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().Text().rfind(
                "dml sql [INSERT INTO outcome.ledger VALUES ('***', '***'); COMMIT; XA START "
                "'***'; INSERT INTO outcome.ledger VALUES ('***', '***'); XA END '***'; XA PREPARE "
                "'***'] execute failed; [ XA PREPARE '***'] may have ended the transaction: the "
                "pieces before it may stand committed or be rolled back, and those after it are "
                "not rolled back: the rollback failed (Error 1399",
                0),
            0u)
      << prepared.error().Text();
  EXPECT_NE(prepared.error().Text().find("PREPARED state"), std::string::npos)
      << prepared.error().Text();
  // The branch is still there, holding its row, until it is ended.
  EXPECT_EQ(Seen("SELECT COUNT(*) FROM outcome.ledger WHERE id IN (90, 91)"), "1");
  RunOnOff("XA ROLLBACK 'bx'");
  EXPECT_EQ(Seen("SELECT COUNT(*) FROM outcome.ledger WHERE id IN (90, 91)"), "1");
  // The pool hands out no connection left in it.
  EXPECT_TRUE(rig.handler->DmlExecute({Script("INSERT INTO outcome.ledger VALUES (92, 1)"), true}));
  // A branch not prepared is rolled back when its connection closes.
  auto active = rig.handler->DmlExecute(
      {Script("INSERT INTO outcome.ledger VALUES (93, 1); COMMIT; XA START 'by'; "
              "INSERT INTO outcome.ledger VALUES (94, 1)"),
       true});
  ASSERT_FALSE(active);
  EXPECT_NE(active.error().Text().find("; the rollback was refused (Error 1399"), std::string::npos)
      << active.error().Text();
  EXPECT_NE(active.error().Text().find("): its connection is closed, which rolls the transaction "
                                       "back, cause: "),
            std::string::npos)
      << active.error().Text();
  EXPECT_EQ(active.error().Text().find("not rolled back"), std::string::npos)
      << active.error().Text();
  EXPECT_EQ(Seen("SELECT GROUP_CONCAT(id ORDER BY id) FROM outcome.ledger WHERE id IN (93, 94)"),
            "93");
}

// A deadlock rolls the whole transaction back: the reply never says that
// what ran in it stands committed, and pieces after a BEGIN or COMMIT AND
// CHAIN ran in the transaction it undid. A piece that commits first and
// then times out waiting for a lock has committed what came before.
TEST_F(StatementOutcomeTest, LockFailuresSayWhatStands) {
  RunOnOff("INSERT INTO outcome.ledger VALUES (50, 1), (51, 1)");
  OutcomeRig rig;
  struct Case {
    const char* script;
    std::string text, seen;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO outcome.ledger VALUES (52, 1); UPDATE outcome.ledger SET amount = amount + 1 "
       "WHERE id = 50; UPDATE outcome.ledger SET amount = amount + 2 /* outcome-deadlock */ WHERE "
       "id = 51",
       "dml sql [ UPDATE outcome.ledger SET amount = amount + '***' /* outcome-deadlock */ WHERE "
       "id = '***'] execute failed, cause: Error 1213",
       ""},
      {"INSERT INTO outcome.ledger VALUES (53, 1); COMMIT AND CHAIN; INSERT INTO outcome.ledger "
       "VALUES (54, 1); UPDATE outcome.ledger SET amount = amount + 1 WHERE id = 50; UPDATE "
       "outcome.ledger SET amount = amount + 2 /* outcome-deadlock */ WHERE id = 51",
       "dml sql [ UPDATE outcome.ledger SET amount = amount + '***' /* outcome-deadlock */ WHERE "
       "id = '***'] execute failed; [ COMMIT AND CHAIN] had ended the transaction: the pieces "
       "before it stand committed, and those after it ran in a new transaction that is rolled "
       "back, cause: Error 1213",
       "53"},
  };
  const std::string ids =
      "SELECT IFNULL(GROUP_CONCAT(id ORDER BY id), '') FROM outcome.ledger WHERE id BETWEEN 52 AND "
      "54";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // The other session holds row 51 and has changed more rows, so the
    // request's transaction is the one the server gives up.
    auto other = mysql::Conn::Open(OffOptions());
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE((*other)->Exec("START TRANSACTION"));
    ASSERT_TRUE((*other)->Exec("UPDATE outcome.ledger SET amount = amount + 1 WHERE id = 51"));
    for (int id = 60; id < 70; ++id) {
      ASSERT_TRUE(
          (*other)->Exec("INSERT INTO outcome.ledger VALUES (" + std::to_string(id) + ", 1)"));
    }
    auto reply = std::async(std::launch::async,
                            [&] { return rig.handler->DmlExecute({Script(c.script), true}); });
    bool waiting = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!waiting && std::chrono::steady_clock::now() < deadline) {
      waiting = !Seen("SELECT id FROM information_schema.processlist WHERE info LIKE "
                      "'%outcome-deadlock%' AND info NOT LIKE '%processlist%'")
                     .empty();
      if (!waiting) std::this_thread::yield();
    }
    ASSERT_TRUE(waiting) << "the request's last piece never waited";
    // Closes the cycle: the server rolls the request's transaction back.
    ASSERT_TRUE((*other)->Exec("UPDATE outcome.ledger SET amount = amount + 1 WHERE id = 50"));
    auto r = reply.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "700047");
    EXPECT_EQ(r.error().Text().rfind(c.text, 0), 0u) << r.error().Text();
    ASSERT_TRUE((*other)->Exec("ROLLBACK"));
    EXPECT_EQ(Seen(ids), c.seen);
  }

  // Another session holds the table's metadata lock: the ALTER commits
  // what came before it, then gives up waiting.
  RunOnOff("DROP TABLE IF EXISTS outcome.l");
  RunOnOff("CREATE TABLE outcome.l (x INT) ENGINE=InnoDB");
  auto holder = mysql::Conn::Open(OffOptions());
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE((*holder)->Exec("START TRANSACTION"));
  ASSERT_TRUE((*holder)->Query("SELECT * FROM outcome.l"));
  auto r = rig.handler->DmlExecute(
      {Script("INSERT INTO outcome.ledger VALUES (17, 1); SET STATEMENT lock_wait_timeout=1 FOR "
              "ALTER TABLE outcome.l ADD COLUMN c INT"),
       true});
  ASSERT_TRUE((*holder)->Exec("ROLLBACK"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind(
                "dml sql [ SET STATEMENT lock_wait_timeout='***' FOR ALTER TABLE outcome.l ADD "
                "COLUMN c INT] execute failed; [ SET STATEMENT lock_wait_timeout='***' FOR ALTER "
                "TABLE outcome.l ADD COLUMN c INT] had ended the transaction: the pieces before it "
                "stand committed, cause: Error 1205",
                0),
            0u)
      << r.error().Text();
  EXPECT_EQ(Seen("SELECT COUNT(*) FROM outcome.ledger WHERE id = 17"), "1");
}

}  // namespace
}  // namespace velko::handlers
