// The database operator's index, InnoDB, statement and SSL requests end to
// end: the real program, its sidecar played by trusk-sim, against the test
// MariaDB. The SSL requests edit the option file of a MariaDB server of this
// test's own, which the test restarts to see TLS logins refused and then
// accepted.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/common/base64.h"
#include "testing/process.h"
#include "velko-binary-operator/e2e/operator_harness.h"
#include "velko-binary-operator/pkg/mysql/db.h"

namespace {

using namespace std::chrono_literals;
using kit::testing::ChildProcess;
using kit::testing::ReadFile;
using velko::e2e::Json;
using velko::e2e::Maria;
using velko::e2e::Reply;

constexpr const char* kSignatureKey = "e2e-signature-k2";  // 16 characters
constexpr const char* kDdlPassword = "Ddl-Secret-91x";
constexpr const char* kDmlPassword = "Dml-Secret-47q";

std::unique_ptr<velko::mysql::Conn> Connect(unsigned port, const std::string& tls = "",
                                            const std::string& password = "") {
  velko::mysql::ConnectOptions o;
  o.Port = port;
  o.User = Maria("MARIADB_ROOT_USER");
  o.Password = password.empty() ? Maria("MARIADB_ROOT_PASSWORD") : password;
  o.TlsConfig = tls;
  auto c = velko::mysql::Conn::Open(o);
  return c ? std::move(*c) : nullptr;
}

unsigned MariaPort() { return static_cast<unsigned>(std::stoi(Maria("MARIADB_PORT"))); }

// The rows of `sql` on the test server, each row's columns joined by ",".
std::vector<std::string> Rows(const std::string& sql) {
  auto c = Connect(MariaPort());
  if (!c) return {"<no connection>"};
  auto rows = c->Query(sql);
  if (!rows) return {"<" + rows.error().Text() + ">"};
  std::vector<std::string> out;
  for (const auto& r : rows->Data) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) line += (i ? "," : "") + r[i].value_or("NULL");
    out.push_back(line);
  }
  return out;
}

class StatementsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/velko-st-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string sim_addr;
    sim_ = velko::e2e::StartSim(dir_, sim_addr).release();
    ASSERT_FALSE(sim_addr.empty()) << ReadFile(dir_ + "/sim.err");
    callback_port_ = kit::testing::FreePort();
    ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/role.toml", "role = \"master\"\n"));
    ASSERT_TRUE(kit::testing::WriteFile(dir_ + "/certs/.keep", ""));
    // The SSL requests work on the data folder and option file of the
    // test's own server (started by the SSL test).
    const std::string conf = dir_ + "/app.toml";
    ASSERT_TRUE(kit::testing::WriteFile(
        conf, velko::e2e::OperatorToml(dir_, sim_addr, callback_port_, kSignatureKey,
                                       "data_dir = \"" + dir_ + "/certs\"\nmysql_config_path = \"" +
                                           dir_ + "/own/my.cnf\"\n")));
    op_ = velko::e2e::StartOperator(dir_, conf).release();
    ASSERT_NE(op_, nullptr);
    auto c = Connect(MariaPort());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Exec("drop database if exists e2e_st"));
    ASSERT_TRUE(c->Exec("create database e2e_st"));
  }
  static void TearDownTestSuite() {
    delete op_;
    delete sim_;
    if (auto c = Connect(MariaPort())) (void)c->Exec("drop database if exists e2e_st");
    (void)kit::testing::RunToEnd({"/bin/rm", "-rf", dir_}, "/tmp");
  }

  // A signed platform request for this member.
  static Reply Api(const std::string& action, const std::string& body = "{}") {
    return velko::e2e::Send(
        dir_, callback_port_, action, body,
        velko::e2e::Signed({"operateType=Api", "action=" + action, "executorChoiceType=ip",
                            "executorIp=127.0.0.1", "traceId=st-" + action},
                           kSignatureKey));
  }
  static Reply Ddl(const std::string& sql) {
    return Api("DDL_EXECUTE", Json{{"sql", kit::Base64Encode(sql)}}.dump());
  }
  static Reply Dml(const std::string& sql, bool single) {
    return Api("DML_EXECUTE",
               Json{{"sql", kit::Base64Encode(sql)}, {"singleTransaction", single}}.dump());
  }
  static std::string Log() { return ReadFile(dir_ + "/log/e2e/operator.log") + op_->Output(); }

  static std::string dir_;
  static int callback_port_;
  static ChildProcess *sim_, *op_;
};

std::string StatementsE2E::dir_;
int StatementsE2E::callback_port_ = 0;
ChildProcess *StatementsE2E::sim_ = nullptr, *StatementsE2E::op_ = nullptr;

TEST_F(StatementsE2E, Indexes) {
  ASSERT_EQ(Ddl("create table e2e_st.ix (a int, b int, c varchar(20))").Code(), "0");
  Reply none = Api("INDEXES_QUERY", R"({"databaseName":"e2e_st","tableName":"ix"})");
  EXPECT_EQ(none.Code(), "0") << none.raw;
  EXPECT_EQ(none.Response(), Json::array()) << none.raw;

  Reply plain = Api("INDEX_CREATE", R"({"databaseName":"e2e_st","tableName":"ix","name":"i_a",
      "columns":["a"],"indexType":"NORMAL","indexMethod":"BTREE","comment":"it's a"})");
  EXPECT_EQ(plain.Code(), "0") << plain.raw;
  EXPECT_TRUE(plain.Response().is_null());
  Reply unique = Api("INDEX_CREATE", R"({"databaseName":"e2e_st","tableName":"ix","name":"u_b",
      "columns":["b","c"],"indexType":"UNIQUE","indexMethod":"BTREE","comment":""})");
  EXPECT_EQ(unique.Code(), "0") << unique.raw;
  EXPECT_EQ(Rows("select index_name, non_unique, group_concat(column_name order by seq_in_index) "
                 "from information_schema.statistics where table_schema='e2e_st' and "
                 "table_name='ix' group by index_name, non_unique order by index_name"),
            (std::vector<std::string>{"i_a,1,a", "u_b,0,b,c"}));

  Reply all = Api("INDEXES_QUERY", R"({"databaseName":"e2e_st","tableName":"ix"})");
  ASSERT_EQ(all.Code(), "0") << all.raw;
  EXPECT_EQ(all.Response().size(), 2u) << all.raw;
  Reply one = Api("INDEX_QUERY", R"({"databaseName":"e2e_st","tableName":"ix","name":"i_a"})");
  ASSERT_EQ(one.Code(), "0") << one.raw;
  EXPECT_EQ(one.Response()["name"], "i_a") << one.raw;
  EXPECT_EQ(one.Response()["columns"], Json::array({"a"})) << one.raw;
  EXPECT_EQ(one.Response()["comment"], "it's a") << one.raw;
  Reply missing = Api("INDEX_QUERY", R"({"databaseName":"e2e_st","tableName":"ix","name":"nope"})");
  EXPECT_EQ(missing.Code(), "0") << missing.raw;
  EXPECT_TRUE(missing.body.contains("response") && missing.Response().is_null()) << missing.raw;

  Reply changed = Api("INDEX_MODIFY", R"({"databaseName":"e2e_st","tableName":"ix","name":"i_a",
      "columns":["a","b"],"indexType":"NORMAL","indexMethod":"BTREE","comment":""})");
  EXPECT_EQ(changed.Code(), "0") << changed.raw;
  Reply refused = Api("INDEX_MODIFY", R"({"databaseName":"e2e_st","tableName":"ix","name":"i_a",
      "columns":["zz"],"indexType":"NORMAL","indexMethod":"BTREE","comment":""})");
  EXPECT_EQ(refused.Code(), "700011") << refused.raw;
  EXPECT_NE(refused.Msg().find("modify index i_a of e2e_st.ix failed, cause: "), std::string::npos);
  EXPECT_EQ(Rows("select group_concat(column_name order by seq_in_index) from "
                 "information_schema.statistics where table_schema='e2e_st' and table_name='ix' "
                 "and index_name='i_a'"),
            std::vector<std::string>{"a,b"});

  Reply dropped = Api("INDEX_DROP", R"({"databaseName":"e2e_st","tableName":"ix","name":"u_b"})");
  EXPECT_EQ(dropped.Code(), "0") << dropped.raw;
  Reply gone = Api("INDEX_DROP", R"({"databaseName":"e2e_st","tableName":"ix","name":"u_b"})");
  EXPECT_EQ(gone.Code(), "700012") << gone.raw;
  EXPECT_NE(gone.Msg().find("drop index u_b of e2e_st.ix failed, cause: "), std::string::npos);

  Reply no_table = Api("INDEXES_QUERY", R"({"databaseName":"e2e_st","tableName":"nope"})");
  EXPECT_EQ(no_table.Code(), "700008") << no_table.raw;
  EXPECT_EQ(no_table.Msg(), "query indexes of e2e_st.nope failed");
}

// A real lock wait: one connection holds a row, another waits for it while
// the views are read.
TEST_F(StatementsE2E, InnodbViewsDuringALockWait) {
  ASSERT_EQ(Ddl("create table e2e_st.lk (id int primary key, v int) engine=innodb").Code(), "0");
  ASSERT_EQ(Dml("insert into e2e_st.lk values (1, 0)", false).Code(), "0");
  auto holder = Connect(MariaPort());
  auto waiter = Connect(MariaPort());
  ASSERT_TRUE(holder && waiter);
  ASSERT_TRUE(holder->Exec("start transaction"));
  ASSERT_TRUE(holder->Exec("update e2e_st.lk set v = 1 where id = 1"));
  ASSERT_TRUE(waiter->Exec("set session innodb_lock_wait_timeout = 30"));
  auto waiting = std::async(
      std::launch::async, [&] { return waiter->Exec("update e2e_st.lk set v = 2 where id = 1"); });

  Reply waits;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline;) {
    waits = Api("INNODBLOCKWAITS_QUERY");
    if (waits.Code() != "0" || !waits.Response().empty()) break;
  }
  ASSERT_EQ(waits.Code(), "0") << waits.raw;
  ASSERT_EQ(waits.Response().size(), 1u) << waits.raw;
  const Json w = waits.Response()[0];

  Reply trx = Api("EXECUTINGTRANSACTION_QUERY");
  ASSERT_EQ(trx.Code(), "0") << trx.raw;
  bool saw_wait = false;
  for (const auto& t : trx.Response()) {
    if (t["trxId"] == w["requestingTrxId"]) {
      saw_wait = true;
      EXPECT_EQ(t["trxState"], "LOCK WAIT") << t;
      EXPECT_EQ(t["trxRequestedLockId"], w["requestedLockId"]) << t;
    }
  }
  EXPECT_TRUE(saw_wait) << trx.raw;

  Reply locks = Api("INNODBLOCKS_QUERY");
  ASSERT_EQ(locks.Code(), "0") << locks.raw;
  std::vector<std::string> ids;
  for (const auto& l : locks.Response()) ids.push_back(l["lockId"]);
  EXPECT_NE(std::find(ids.begin(), ids.end(), w["requestedLockId"]), ids.end()) << locks.raw;
  EXPECT_NE(std::find(ids.begin(), ids.end(), w["blockingLockId"]), ids.end()) << locks.raw;

  Reply tables = Api("LOCKEDTABLES_QUERY");
  ASSERT_EQ(tables.Code(), "0") << tables.raw;
  bool saw_table = false;
  for (const auto& t : tables.Response()) {
    saw_table |= t["database"] == "e2e_st" && t["table"] == "lk" && t["inUse"] > 0;
  }
  EXPECT_TRUE(saw_table) << tables.raw;

  Reply status = Api("INNODBENGINE_STATUS_QUERY");
  ASSERT_EQ(status.Code(), "0") << status.raw;
  EXPECT_NE(status.Response()["status"].get<std::string>().find("TRANSACTIONS"), std::string::npos);

  ASSERT_TRUE(holder->Exec("rollback"));
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().has_value());
}

TEST_F(StatementsE2E, DdlStatements) {
  Reply bad = Api("DDL_EXECUTE", R"({"sql":"not base64!"})");
  EXPECT_EQ(bad.Code(), "700034") << bad.raw;
  EXPECT_EQ(bad.Msg().rfind("ddl sql [<11 bytes not shown>] execute failed, cause: ", 0), 0u)
      << bad.Msg();

  // Two statements in one call are refused: connections never take several.
  Reply two = Ddl("create table e2e_st.d1 (a int); create table e2e_st.d2 (a int)");
  EXPECT_EQ(two.Code(), "700034") << two.raw;
  EXPECT_EQ(Rows("select count(*) from information_schema.tables where table_schema='e2e_st' "
                 "and table_name in ('d1','d2')"),
            std::vector<std::string>{"0"});

  // A failing statement that carries a password: masked in the reply and
  // in every log line.
  const std::string create = std::string("create user 'st_u'@'127.0.0.1' identified by '") +
                             kDdlPassword + "' password expire nonsense";
  Reply user = Ddl(create);
  EXPECT_EQ(user.Code(), "700034") << user.raw;
  EXPECT_NE(user.Msg().find("identified by '***'"), std::string::npos) << user.Msg();
  EXPECT_TRUE(op_->WaitLine("[st-DDL_EXECUTE] execute ddl sql [create user", 5s).size());
  EXPECT_EQ(Log().find(kDdlPassword), std::string::npos);
  // The request line keeps the statement in base64, with the password masked.
  EXPECT_EQ(Log().find(kit::Base64Encode(create)), std::string::npos);
  EXPECT_NE(Log().find(kit::Base64Encode(
                "create user '***'@'***' identified by '***' password expire nonsense")),
            std::string::npos);

  // Passwords the server quotes back in its error, written without "=",
  // after a misspelt IDENTIFIED, or as the current one after REPLACE (which
  // this server does not know), nested in a literal, after SET STATEMENT,
  // in a literal that the two readings of a backslash end apart, or in
  // parentheses: in neither the reply nor the log. A statement holding a
  // password word shows every literal masked.
  const struct {
    std::string password, statement, shown;
  } forms[] = {
      {"Ddl-Near-55k", "create user st_v@% identified by 'Ddl-Near-55k'",
       "create user st_v@% identified by '***'"},
      {"Ddl-Typo-20m", "create user st_v@'%' identifed by 'Ddl-Typo-20m'",
       "create user st_v@'***' identifed by '***'"},
      {"Ddl-Srv-63p",
       "create server st_s foreign data wrapper mysql options (password 'Ddl-Srv-63p', port 'x')",
       "create server st_s foreign data wrapper mysql options (password '***', port '***')"},
      {"Ddl-Old-88r", "alter user st_nobody identified by 'Ddl-New-12s' replace 'Ddl-Old-88r'",
       "alter user st_nobody identified by '***' replace '***'"},
      {"Ddl-Exec-31q",
       "execute immediate 'create usr st_w@''%'' identified by ''Ddl-Exec-31q'''",
       "execute immediate '***'"},
      {"Ddl-SetSt-41t",
       "set statement max_statement_time=10 for set password for st_nobody@'%' = 'Ddl-SetSt-41t' x",
       "set statement max_statement_time='***' for set password for st_nobody@'***' = '***' x"},
      {"Ddl-Nbe-52u",
       R"(create user st_x@h identified by 'x\' , st_y@h identified by 'Ddl-Nbe-52u' nonsense)",
       "create user st_x@h identified by '***'"},
      {"Ddl-Par-63v", "create user st_v@h identified by (('Ddl-Par-63v')) nonsense",
       "create user st_v@h identified by (('***')) nonsense"},
  };
  for (const auto& f : forms) {
    Reply r = Ddl(f.statement);
    EXPECT_EQ(r.Code(), "700034") << r.raw;
    EXPECT_EQ(r.Msg().rfind("ddl sql [" + f.shown + "] execute failed, cause: ", 0), 0u) << r.Msg();
    EXPECT_NE(r.Msg().find("Error 1064"), std::string::npos) << r.Msg();
    EXPECT_EQ(r.raw.find(f.password), std::string::npos) << r.raw;
    EXPECT_TRUE(op_->WaitLine("execute ddl sql [" + f.shown + "] failed", 5s).size());
    EXPECT_NE(Log().find(kit::Base64Encode(f.shown)), std::string::npos) << f.shown;
  }
  for (const auto& f : forms) EXPECT_EQ(Log().find(f.password), std::string::npos) << f.password;
  EXPECT_EQ(Log().find("Ddl-New-12s"), std::string::npos);
}

TEST_F(StatementsE2E, DmlScripts) {
  ASSERT_EQ(Ddl("create table e2e_st.dm (id int primary key, t varchar(40))").Code(), "0");
  Reply bad = Api("DML_EXECUTE", R"({"sql":"%%%","singleTransaction":true})");
  EXPECT_EQ(bad.Code(), "700047") << bad.raw;
  EXPECT_EQ(bad.Msg().rfind("dml sql [<3 bytes not shown>] execute failed, cause: ", 0), 0u)
      << bad.Msg();

  Reply empty = Dml("", true);
  EXPECT_EQ(empty.Code(), "0") << empty.raw;

  // Quotes, comments and written escapes; a piece that is only a written
  // "\n", and the line break after the last ";", are not sent.
  Reply script =
      Dml("insert into e2e_st.dm values (1, 'a;b');\\ninsert into e2e_st.dm values (2, \"c\\\";\")"
          ";\n-- no; cut\ninsert into e2e_st.dm values (3, 'x') /* ; */;\\n;\n",
          false);
  EXPECT_EQ(script.Code(), "0") << script.raw;
  EXPECT_EQ(Rows("select id, t from e2e_st.dm order by id"),
            (std::vector<std::string>{"1,a;b", "2,c\";", "3,x"}));

  const std::string failing =
      "insert into e2e_st.dm values (4, 'four'); insert into e2e_st.dm values (1, 'dup')";
  Reply rolled = Dml(failing, true);
  EXPECT_EQ(rolled.Code(), "700047") << rolled.raw;
  // The caller's literals are masked, password or not.
  EXPECT_EQ(
      rolled.Msg().rfind(
          "dml sql [ insert into e2e_st.dm values ('***', '***')] execute failed, cause: ", 0),
      0u)
      << rolled.Msg();
  EXPECT_EQ(Rows("select count(*) from e2e_st.dm where id = 4"), std::vector<std::string>{"0"});
  Reply kept = Dml(failing, false);
  EXPECT_EQ(kept.Code(), "700047") << kept.raw;
  EXPECT_EQ(kept.Msg(), rolled.Msg());
  EXPECT_EQ(Rows("select count(*) from e2e_st.dm where id = 4"), std::vector<std::string>{"1"});

  // The server runs what an executable comment holds: such a piece is no
  // blank, inside a transaction or not.
  const struct {
    std::string script;
    bool single;
    int id;
    std::string rows;  // rows of that id afterwards
  } code[] = {
      {"/*! insert into e2e_st.dm values (10, 'ex') */", false, 10, "1"},
      {"insert into e2e_st.dm values (11, 'v');\n/*!40101 delete from e2e_st.dm where id = 11 "
       "*/;\n",
       true, 11, "0"},
      {"/*M!100100 insert into e2e_st.dm values (12, 'm') */;", true, 12, "1"},
  };
  for (const auto& c : code) {
    Reply r = Dml(c.script, c.single);
    EXPECT_EQ(r.Code(), "0") << r.raw;
    EXPECT_EQ(Rows("select count(*) from e2e_st.dm where id = " + std::to_string(c.id)),
              std::vector<std::string>{c.rows})
        << c.script;
  }

  Reply unclosed = Dml("insert into e2e_st.dm values (5, 'x);", true);
  EXPECT_EQ(unclosed.Code(), "700047") << unclosed.raw;
  EXPECT_NE(unclosed.Msg().find("unclosed quoted string at offset 33"), std::string::npos)
      << unclosed.Msg();

  const std::string set = std::string("set password for 'st_nobody'@'%' = password('") + kDmlPassword + "')";
  Reply secret = Dml(set, true);
  EXPECT_EQ(secret.Code(), "700047") << secret.raw;
  EXPECT_NE(secret.Msg().find("password('***')"), std::string::npos) << secret.Msg();
  EXPECT_TRUE(op_->WaitLine("[st-DML_EXECUTE] execute sql [set password", 5s).size());
  EXPECT_EQ(Log().find(kDmlPassword), std::string::npos);
  EXPECT_EQ(Log().find(kit::Base64Encode(set)), std::string::npos);
}

// A "sql" that is not base64 (padding left off, the URL-safe alphabet, a
// blank before it) is shown as its length alone, and a password written as
// a plain number is hidden like a string: neither reaches a reply or a log
// line, as text or as base64.
TEST_F(StatementsE2E, UndecodedScriptsAndNumbers) {
  const std::string sql = "ALTER USER st_b64@'%' IDENTIFIED BY 'S3cretPw' -- ~~";
  const std::string b64 = kit::Base64Encode(sql);
  // (Its base64 has padding and a byte outside the URL-safe alphabet.)
  ASSERT_TRUE(b64.ends_with("==") && b64.find('+') != std::string::npos) << b64;
  const std::string body = b64.substr(0, b64.size() - 2);
  std::string url_safe = b64;
  std::replace(url_safe.begin(), url_safe.end(), '+', '-');
  const struct {
    const char* name;
    std::string text;
    std::string offset;  // of the byte the decoder names; empty: not checked
  } forms[] = {
      {"no padding", body, ""},
      {"URL-safe alphabet", url_safe, std::to_string(b64.find('+'))},
      {"leading blank", " " + b64, "0"},
  };
  const struct {
    std::string action, code, lead;
  } actions[] = {{"DDL_EXECUTE", "700034", "ddl"}, {"DML_EXECUTE", "700047", "dml"}};
  std::vector<std::string> leaks = {"S3cretPw", body};
  for (const auto& f : forms) {
    leaks.push_back(f.text);
    for (const auto& a : actions) {
      SCOPED_TRACE(std::string(f.name) + " " + a.action);
      Reply r = Api(a.action, Json{{"sql", f.text}, {"singleTransaction", true}}.dump());
      EXPECT_EQ(r.Code(), a.code) << r.raw;
      const std::string shown = "[<" + std::to_string(f.text.size()) + " bytes not shown>]";
      const std::string cause = "illegal base64 data at input byte " + f.offset;
      EXPECT_EQ(r.Msg().rfind(a.lead + " sql " + shown + " execute failed, cause: " + cause, 0), 0u)
          << r.Msg();
      for (const std::string& leak : leaks) EXPECT_EQ(r.raw.find(leak), std::string::npos) << leak;
      EXPECT_TRUE(op_->WaitLine("decode sql " + shown + " failed, err=" + cause, 5s).size());
    }
  }

  // A password as a plain number: set in a user variable by one statement
  // and used by the next, or given straight, which the server quotes back.
  const struct {
    std::string number, sql, shown, error;
  } numbers[] = {
      {"912345678901",
       "SET @pw = 912345678901; EXECUTE IMMEDIATE CONCAT('ALTER USER st_b64@''%'' IDENTIFIED BY "
       "''', @pw, '''')",
       "SET @pw = '***'; EXECUTE IMMEDIATE CONCAT('***', @pw, '***')", ""},
      {"812345678901", "ALTER USER st_b64@'%' IDENTIFIED BY 812345678901",
       "ALTER USER st_b64@'***' IDENTIFIED BY '***'", "near ''***'' at line 1"},
  };
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.sql);
    leaks.push_back(n.number);
    leaks.push_back(kit::Base64Encode(n.sql));
    // As one statement (the server refuses a script of two).
    Reply ddl = Ddl(n.sql);
    EXPECT_EQ(ddl.Code(), "700034") << ddl.raw;
    EXPECT_EQ(
        ddl.Msg().rfind("ddl sql [" + n.shown + "] execute failed, cause: Error 1064 (42000): ", 0),
        0u)
        << ddl.Msg();
    EXPECT_NE(ddl.Msg().find(n.error), std::string::npos) << ddl.Msg();
    EXPECT_TRUE(op_->WaitLine("[SQL]: " + n.shown + ", [Time]: ", 5s).size());
    // As pieces of one transaction, the variable carried from one to the
    // next; the account is not there.
    Reply dml = Dml(n.sql, true);
    EXPECT_EQ(dml.Code(), "700047") << dml.raw;
    for (const Reply* r : {&ddl, &dml}) {
      EXPECT_EQ(r->raw.find(n.number), std::string::npos) << r->raw;
    }
    EXPECT_TRUE(op_->WaitLine("[st-DML_EXECUTE] execute sql [", 5s).size());
    EXPECT_NE(Log().find(kit::Base64Encode(n.shown)), std::string::npos) << n.shown;
  }
  EXPECT_NE(Log().find("[SQL]: SET @pw = '***', [Time]: "), std::string::npos);
  const std::string log = Log();
  for (const std::string& leak : leaks) EXPECT_EQ(log.find(leak), std::string::npos) << leak;
}

// The test's own MariaDB: started by the service script under `dir`, then
// restarted by the test with its option file.
class OwnServer {
 public:
  explicit OwnServer(std::string dir) : dir_(std::move(dir)) {}
  ~OwnServer() {
    server_.reset();
    (void)kit::testing::RunToEnd({MARIADB_SCRIPT, "stop", dir_}, "/tmp");
  }
  bool Start() {
    auto r = kit::testing::RunToEnd({MARIADB_SCRIPT, "start", dir_}, "/tmp");
    if (r.status != 0) {
      ADD_FAILURE() << r.out << r.err;
      return false;
    }
    const std::string env = ReadFile(dir_ + "/env");
    auto value = [&](const std::string& key) {
      auto at = env.find(key + "=");
      return env.substr(at + key.size() + 1, env.find('\n', at) - at - key.size() - 1);
    };
    port_ = static_cast<unsigned>(std::stoi(value("MARIADB_PORT")));
    password_ = value("MARIADB_ROOT_PASSWORD");
    script_pid_ = std::stoi(value("MARIADB_PID"));
    return true;
  }
  // Stops the server and starts it again from its option file; true once
  // it answers.
  bool Restart() {
    if (server_) {
      server_->Stop(SIGTERM);
    } else if (script_pid_ > 0) {
      // Not our child: it is gone once it no longer exists or is a zombie
      // waiting for a parent that may never reap it.
      auto gone = [pid = script_pid_] {
        if (::kill(pid, 0) != 0) return true;
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
      };
      ::kill(script_pid_, SIGTERM);
      for (auto deadline = std::chrono::steady_clock::now() + 60s;
           !gone() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);  // polling the end of a process not ours
      }
      script_pid_ = -1;
    }
    const std::string mariadbd =
        kit::testing::RunToEnd({"/bin/sh", "-c", "command -v mariadbd | tr -d '\\n'"}, "/tmp").out;
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{mariadbd, "--defaults-file=" + dir_ + "/my.cnf", "--user=root"},
        dir_ + "/restart.err");
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      if (Connect(port_, "", password_)) {
        // The script's stop ends the server named by its pid file.
        return kit::testing::WriteFile(dir_ + "/mysqld.pid", std::to_string(server_->pid()));
      }
    }
    ADD_FAILURE() << "the restarted server does not answer: " << ReadFile(dir_ + "/restart.err")
                  << ReadFile(dir_ + "/mysqld.err");
    return false;
  }
  unsigned port() const { return port_; }
  const std::string& password() const { return password_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  unsigned port_ = 0;
  std::string password_;
  int script_pid_ = -1;
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(StatementsE2E, SslFilesAndOptionFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "hands files to mysql:mysql";
  OwnServer own(dir_ + "/own");
  ASSERT_TRUE(own.Start());
  const std::string cnf = own.dir() + "/my.cnf";
  velko::mysql::RegisterTlsConfig(
      "st-e2e", {Maria("MARIADB_CA"), Maria("MARIADB_CLIENT_CERT"), Maria("MARIADB_CLIENT_KEY")});

  // Without the ssl lines the restarted server takes no TLS login.
  Reply removed = Api("REMOVE_SSL");
  EXPECT_EQ(removed.Code(), "0") << removed.raw;
  EXPECT_EQ(ReadFile(cnf).find("ssl-"), std::string::npos) << ReadFile(cnf);
  ASSERT_TRUE(own.Restart());
  EXPECT_EQ(Connect(own.port(), "st-e2e", own.password()), nullptr);

  const std::string certs = dir_ + "/certs";
  const std::string body = Json{{"ca", ReadFile(Maria("MARIADB_CA"))},
                                {"cert", ReadFile(Maria("MARIADB_SERVER_CERT"))},
                                {"key", ReadFile(Maria("MARIADB_SERVER_KEY"))}}
                               .dump();
  Reply added = Api("ADD_SSL", body);
  ASSERT_EQ(added.Code(), "0") << added.raw;
  struct stat st {};
  ASSERT_EQ(::stat((certs + "/server.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((certs + "/ca.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(
      kit::testing::RunToEnd({"/usr/bin/stat", "-c", "%U:%G", certs + "/server.crt"}, dir_).out,
      "mysql:mysql\n");
  EXPECT_EQ(ReadFile(certs + "/server.pem"), ReadFile(Maria("MARIADB_SERVER_KEY")));
  const std::string edited = ReadFile(cnf);
  for (const std::string& line :
       {"ssl-ca=" + certs + "/ca.pem", "ssl-cert=" + certs + "/server.crt",
        "ssl-key=" + certs + "/server.pem"}) {
    EXPECT_NE(edited.find("\n" + line), std::string::npos) << edited;
  }
  // A second ADD_SSL leaves the option lines as they are.
  EXPECT_EQ(Api("ADD_SSL", body).Code(), "0");
  EXPECT_EQ(ReadFile(cnf), edited);

  ASSERT_TRUE(own.Restart());
  auto tls = Connect(own.port(), "st-e2e", own.password());
  ASSERT_NE(tls, nullptr);
  auto cipher = tls->Query("show status like 'Ssl_cipher'");
  ASSERT_TRUE(cipher) << cipher.error().Text();
  ASSERT_EQ(cipher->Data.size(), 1u);
  EXPECT_FALSE(cipher->Data[0][1].value_or("").empty());
}

}  // namespace
