// Schema, account and index statements on the test MariaDB.
#include "velko-binary-operator/pkg/mysql/api_operator.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kit/common/json.h"
#include "testing/log_capture.h"
#include "velko-binary-operator/pkg/mysql/mysql_fixture.h"

namespace velko::mysql {
namespace {

using testing::MariaConf;
using testing::MariaSlot;

bool Logged(const kit::testing::LogCapture& log, std::string_view text) {
  auto m = log.Messages();
  return std::any_of(m.begin(), m.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

class ApiOperatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slot_ = MariaSlot();
    conf_ = MariaConf();
    admin_ = std::make_unique<ApiOperator>("admin", slot_.get(), conf_.get());
  }
  ApiOperator Op(std::string trace = "trace") const { return ApiOperator(trace, slot_.get(), conf_.get()); }
  void Sql(const std::string& sql) const {
    auto r = admin_->Exec(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Text();
  }
  std::string One(const std::string& sql, std::initializer_list<Arg> args = {}) const {
    auto r = admin_->Query(sql, args);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().Text());
    if (!r || r->Data.empty()) return "<none>";
    return r->Data[0][0].value_or("<null>");
  }
  std::unique_ptr<PoolSlot> slot_;
  std::unique_ptr<config::Store> conf_;
  std::unique_ptr<ApiOperator> admin_;
};

TEST_F(ApiOperatorTest, CreateDatabaseDefaultsCharsetAndSkipsAnExistingSchema) {
  ApiOperator op = Op();
  Sql("DROP DATABASE IF EXISTS `odd``name`");
  ASSERT_TRUE(op.CreateDatabase("odd`name", "", "latin1_swedish_ci", false).has_value());
  EXPECT_EQ(One("select concat(DEFAULT_CHARACTER_SET_NAME, ' ', DEFAULT_COLLATION_NAME) from "
                "information_schema.SCHEMATA where SCHEMA_NAME = ?",
                {"odd`name"}),
            "utf8mb4 utf8mb4_general_ci");
  EXPECT_EQ(op.ExistsDatabase("odd`name"), true);
  EXPECT_EQ(op.ExistsDatabase("odd"), false);

  kit::testing::LogCapture log;
  ASSERT_TRUE(op.CreateDatabase("odd`name", "latin1", "latin1_bin", false).has_value());
  EXPECT_TRUE(Logged(log, "[trace] database odd`name is exists, return success"));
  EXPECT_FALSE(Logged(log, "CREATE DATABASE"));
  // With isDrop the schema is made again with the given settings.
  ASSERT_TRUE(op.CreateDatabase("odd`name", "latin1", "latin1_bin", true).has_value());
  EXPECT_EQ(One("select DEFAULT_COLLATION_NAME from information_schema.SCHEMATA where SCHEMA_NAME = ?",
                {"odd`name"}),
            "latin1_bin");

  auto dbs = op.QueryDataBases();
  ASSERT_TRUE(dbs.has_value());
  EXPECT_TRUE(std::any_of(dbs->begin(), dbs->end(), [](const DatabaseDTO& d) {
    return d.Name == "odd`name" && d.CharacterSetName == "latin1" && d.CollationName == "latin1_bin";
  }));
  ASSERT_TRUE(op.DropDatabase("odd`name").has_value());

  // Refusals: an unknown collation from the server, a keyword with other characters before any statement.
  auto unknown = op.CreateDatabase("cdb_x", "utf8mb4", "no_such_collation", false);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(ErrorNumber(unknown.error()), 1273);
  auto injected = op.CreateDatabase("cdb_x", "utf8mb4; DROP DATABASE mysql", "", false);
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(ErrorNumber(injected.error()), 0);
}

TEST_F(ApiOperatorTest, QueryTablesReadsViewsWithNullColumnsAndNoTablesAsNoList) {
  Sql("CREATE OR REPLACE DATABASE qt");
  ApiOperator op = Op();
  auto none = op.QueryTables("qt");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  Sql("CREATE TABLE qt.`t``1` (id INT AUTO_INCREMENT PRIMARY KEY) COMMENT 'c'");
  Sql("CREATE VIEW qt.v AS SELECT 1 AS one");
  auto tables = op.QueryTables("qt");
  ASSERT_TRUE(tables.has_value() && tables->has_value());
  ASSERT_EQ((*tables)->size(), 2u);
  for (const TableDTO& t : **tables) {
    if (t.TableName == "v") {
      EXPECT_EQ(t.TableType, "VIEW");
      EXPECT_EQ(t.Engine, "");
      EXPECT_EQ(t.AutoIncrement, "0");
      EXPECT_EQ(t.DataLength, "0");
      EXPECT_EQ(t.CreateTime, "");
    } else {
      EXPECT_EQ(t.TableName, "t`1");
      EXPECT_EQ(t.Engine, "InnoDB");
      EXPECT_EQ(t.AutoIncrement, "1");
      EXPECT_EQ(t.TableComment, "c");
      EXPECT_EQ(t.TableSchema, "qt");
      EXPECT_EQ(t.CreateTime.size(), 19u);
    }
  }
  std::string json = kit::json::Marshal((**tables)[0]).value_or("");
  EXPECT_EQ(json.rfind("{\"autoIncrement\":", 0), 0u) << json;
  Sql("DROP DATABASE qt");
}

TEST_F(ApiOperatorTest, AccountsAreCreatedGrantedListedAndDropped) {
  const std::string name = "app'o`user";
  Sql("DROP USER IF EXISTS 'app\\'o`user'@'%', 'app\\'o`user'@'localhost'");
  Sql("CREATE OR REPLACE DATABASE acc");
  Sql("CREATE TABLE acc.t (v INT)");
  ApiOperator op = Op();
  kit::testing::LogCapture log;

  // Exists only at %: only localhost is made. This server has no audit white list.
  ASSERT_TRUE(op.CreateUser(name, "s3cret'pw", {"%"}, false, "").has_value());
  ASSERT_TRUE(op.CreateUser(name, "s3cret'pw", {"%", "localhost"}, true, "X509").has_value());
  EXPECT_TRUE(Logged(log, "[trace] user app'o`user@% is exists, ignore"));
  EXPECT_TRUE(Logged(log, "CREATE USER `app'o``user`@`localhost` IDENTIFIED BY '***' require X509"));
  EXPECT_FALSE(Logged(log, "s3cret"));
  auto users = op.QueryUsers(name, "");
  ASSERT_TRUE(users.has_value());
  ASSERT_EQ(users->size(), 2u);
  EXPECT_FALSE(users->at(0).AuthenticationString.empty());
  auto at_local = op.QueryUsers(name, "localhost");
  ASSERT_EQ(at_local->size(), 1u);
  EXPECT_EQ(at_local->at(0).Host, "localhost");

  // The password works (over TCP the % account answers).
  ConnectOptions o;
  SplitHostPort(testing::MariaHost(), o.Host, o.Port);
  o.User = name;
  o.Password = "s3cret'pw";
  EXPECT_TRUE(Conn::Open(o).has_value());

  ASSERT_TRUE(op.GrantUser({"SELECT", "INSERT"}, "acc", "*", name, {"%"}).has_value());
  ASSERT_TRUE(op.GrantUser({}, "*", "", name, {"localhost"}).has_value());
  auto grants = op.QueryPrivileges(name, "%");
  ASSERT_TRUE(grants.has_value());
  std::string all;
  for (const auto& g : *grants) all += g + "\n";
  EXPECT_NE(all.find("GRANT SELECT, INSERT ON `acc`.* TO `app'o``user`@`%`"), std::string::npos) << all;
  auto local_grants = op.QueryPrivileges(name, "localhost");
  EXPECT_NE(local_grants->at(0).find("GRANT ALL PRIVILEGES ON *.*"), std::string::npos);

  ASSERT_TRUE(op.RevokeUser({"INSERT"}, "acc", "*", name, {"%"}).has_value());
  grants = op.QueryPrivileges(name, "%");
  all.clear();
  for (const auto& g : *grants) all += g + "\n";
  EXPECT_NE(all.find("GRANT SELECT ON `acc`.*"), std::string::npos) << all;

  auto apps = op.QueryAppUsers();
  ASSERT_TRUE(apps.has_value());
  EXPECT_TRUE(std::any_of(apps->begin(), apps->end(), [&](const UserDTO& u) { return u.User == name; }));
  EXPECT_FALSE(std::any_of(apps->begin(), apps->end(), [](const UserDTO& u) { return u.User == "root"; }));

  ASSERT_TRUE(op.DropUser(name, {"%", "localhost"}).has_value());
  auto missing = op.DropUser(name, {"%"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Logged(log, "[trace] drop user app'o`user@% failed, err="));
  EXPECT_FALSE(op.QueryPrivileges("no_such_user", "%").has_value());
  Sql("DROP DATABASE acc");
}

// What SHOW CREATE USER and SHOW GRANTS say of an account, one a line.
std::string AccountText(const ApiOperator& op, const std::string& account) {
  std::string text;
  for (const char* show : {"SHOW CREATE USER ", "SHOW GRANTS FOR "}) {
    auto rows = op.Query(show + account);
    if (!rows) return "<" + rows.error().Text() + ">";
    for (const Row& row : rows->Data) text += row[0].value_or("<null>") + "\n";
  }
  return text;
}

// A put-back gives each account back as it stood: its password, lock,
// expiry and limits, its password's age (past its lifetime here), its role
// and default role, and every grant but one on a table that is gone, which
// the server refuses and the error names.
TEST_F(ApiOperatorTest, PutBackRunsEveryGrantAndKeepsTheAccountsOptions) {
  Sql("DROP USER IF EXISTS pb_user@'%', pb_user@'localhost'");
  Sql("DROP ROLE IF EXISTS pb_role");
  Sql("CREATE OR REPLACE DATABASE pb_db");
  Sql("CREATE TABLE pb_db.t1 (v INT)");
  Sql("CREATE TABLE pb_db.t2 (v INT)");
  Sql("CREATE ROLE pb_role");
  Sql("CREATE USER pb_user@'%' IDENTIFIED BY 'Pb-pw-1' WITH MAX_QUERIES_PER_HOUR 7 "
      "PASSWORD EXPIRE INTERVAL 30 DAY");
  Sql("GRANT SELECT ON pb_db.t2 TO pb_user@'%'");
  Sql("GRANT INSERT ON pb_db.* TO pb_user@'%'");
  Sql("GRANT pb_role TO pb_user@'%'");
  Sql("SET DEFAULT ROLE pb_role FOR pb_user@'%'");
  Sql("DROP TABLE pb_db.t2");  // the server keeps the grant on it
  Sql("CREATE USER pb_user@'localhost' IDENTIFIED BY 'Pb-pw-2' ACCOUNT LOCK PASSWORD EXPIRE");
  Sql("GRANT SELECT ON pb_db.t1 TO pb_user@'localhost'");
  const std::string age_sql =
      "SELECT JSON_VALUE(Priv, '$.password_last_changed') FROM mysql.global_priv "
      "WHERE User = 'pb_user' AND Host = '%'";
  Sql("UPDATE mysql.global_priv SET Priv = JSON_SET(Priv, '$.password_last_changed', "
      "UNIX_TIMESTAMP() - 40 * 86400) WHERE User = 'pb_user' AND Host = '%'");
  Sql("FLUSH PRIVILEGES");
  const std::string age_before = One(age_sql);
  const std::string at_any = "pb_user@'%'", at_local = "pb_user@'localhost'";
  const std::string any_before = AccountText(*admin_, at_any);
  const std::string local_before = AccountText(*admin_, at_local);
  ASSERT_NE(any_before.find("`pb_db`.`t2`"), std::string::npos) << any_before;
  ASSERT_NE(any_before.find("SET DEFAULT ROLE"), std::string::npos) << any_before;
  ASSERT_NE(local_before.find("ACCOUNT LOCK PASSWORD EXPIRE"), std::string::npos) << local_before;

  ApiOperator op = Op();
  kit::testing::LogCapture log;
  auto copies = op.CopyAccounts("pb_user", {"%", "localhost"});
  ASSERT_TRUE(copies.has_value()) << copies.error().Text();
  ASSERT_TRUE(op.DropUser("pb_user", {"%", "localhost"}).has_value());
  auto back = op.RestoreAccounts("pb_user", *copies);
  ASSERT_FALSE(back.has_value());
  // Only the grant on the dropped table is missing, and only it is named.
  EXPECT_EQ(back.error().Text().rfind("grant [GRANT SELECT ON `pb_db`.`t2` TO `pb_user`@`%`] of "
                                      "user pb_user@% not put back, err=Error 1146",
                                      0),
            0u)
      << back.error().Text();
  EXPECT_EQ(back.error().Text().find("; "), std::string::npos) << back.error().Text();
  std::string expected = any_before;
  expected.erase(expected.find("GRANT SELECT ON `pb_db`.`t2`"));
  expected += any_before.substr(any_before.find('\n', any_before.find("`pb_db`.`t2`")) + 1);
  EXPECT_EQ(AccountText(*admin_, at_any), expected);
  EXPECT_EQ(AccountText(*admin_, at_local), local_before);
  EXPECT_EQ(One(age_sql), age_before);
  EXPECT_TRUE(Logged(log, "[trace] put back grant [GRANT SELECT ON `pb_db`.`t2` TO `pb_user`@`%`] "
                          "of user pb_user@% failed, err=Error 1146"));
  EXPECT_FALSE(Logged(log, "Pb-pw"));

  // A definition the server refuses: nothing more runs for that account,
  // the other one still comes back.
  auto broken = *copies;
  broken[0].create = {"CREATE USER pb_user@'%' IDENTIFIED BY PASSWORD 'not-a-hash'"};
  auto half = op.RestoreAccounts("pb_user", broken);
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().Text().rfind("user pb_user@% not put back, err=Error ", 0), 0u)
      << half.error().Text();
  EXPECT_EQ(op.QueryUsers("pb_user", "%")->size(), 0u);
  EXPECT_EQ(AccountText(*admin_, at_local), local_before);

  // The age cannot be written back (MariaDB's mysql.user is a view): the
  // password, past its lifetime, is marked expired and the error says so.
  auto ageless = *copies;
  ageless[0].age_store = PasswordAgeStore::kUserTable;
  auto aged = op.RestoreAccounts("pb_user", ageless);
  ASSERT_FALSE(aged.has_value());
  EXPECT_NE(aged.error().Text().find("password age of user pb_user@% not put back (its password "
                                     "is marked expired), err=Error "),
            std::string::npos)
      << aged.error().Text();
  EXPECT_NE(AccountText(*admin_, at_any).find(" PASSWORD EXPIRE\n"), std::string::npos);
  EXPECT_TRUE(Logged(log, "[trace] put back password age of user pb_user@% failed, err="));

  // The age is written back but the server is not made to read it (an
  // operator account without RELOAD): the time stays in the table for the
  // next reload, and the error says so rather than that the age starts anew.
  Sql("DROP USER IF EXISTS pb_noreload@'%'");
  Sql("CREATE USER pb_noreload@'%' IDENTIFIED BY 'Pb-pw-3'");
  Sql("GRANT CREATE USER ON *.* TO pb_noreload@'%'");
  Sql("GRANT SELECT, UPDATE ON mysql.global_priv TO pb_noreload@'%'");
  PoolSlot noreload_slot;
  ConnectOptions noreload;
  SplitHostPort(testing::MariaHost(), noreload.Host, noreload.Port);
  noreload.User = "pb_noreload";
  noreload.Password = "Pb-pw-3";
  auto noreload_pool = Pool::Create(noreload);
  ASSERT_TRUE(noreload_pool.has_value());
  noreload_slot.Set(std::move(*noreload_pool));
  auto unread = std::vector<AccountCopy>{(*copies)[0]};
  unread[0].grants.clear();
  unread[0].expired_by_age = false;
  unread[0].password_changed = std::stoll(One("SELECT UNIX_TIMESTAMP() - 5 * 86400"));
  auto unflushed = ApiOperator("trace", &noreload_slot, conf_.get()).RestoreAccounts("pb_user", unread);
  ASSERT_FALSE(unflushed.has_value());
  EXPECT_EQ(unflushed.error().Text().rfind(
                "password age of user pb_user@% not put back (its age is written back but takes "
                "effect at the server's next privilege reload), err=Error 1227",
                0),
            0u)
      << unflushed.error().Text();
  EXPECT_EQ(One(age_sql), std::to_string(*unread[0].password_changed));
  Sql("DROP USER pb_noreload@'%'");

  Sql("DROP USER IF EXISTS pb_user@'%', pb_user@'localhost'");
  Sql("DROP ROLE pb_role");
  Sql("DROP DATABASE pb_db");
}

// Sets the server's global sql_mode for the life of the value (the tests
// of one server run one at a time), then sets back the one it found.
class GlobalSqlMode {
 public:
  GlobalSqlMode(const ApiOperator& admin, const std::string& mode) : admin_(admin) {
    auto rows = admin_.Query("SELECT @@GLOBAL.sql_mode");
    EXPECT_TRUE(rows.has_value());
    if (rows && !rows->Data.empty()) before_ = rows->Data[0][0].value_or("");
    EXPECT_TRUE(admin_.Exec("SET GLOBAL sql_mode = ?", {mode}).has_value());
  }
  ~GlobalSqlMode() { EXPECT_TRUE(admin_.Exec("SET GLOBAL sql_mode = ?", {before_}).has_value()); }

 private:
  const ApiOperator& admin_;
  std::string before_;
};

// The copy and the put-back read and run the server's texts under one
// sql_mode, whatever the global one: a subject holding a backslash comes
// back as it was under modes that read quotes or backslashes otherwise.
TEST_F(ApiOperatorTest, PutBackKeepsTheAccountsTextsUnderAnyGlobalSqlMode) {
  const std::string account = "pb_subj@'%'";
  const std::string subject_sql =
      "SELECT JSON_VALUE(Priv, '$.x509_subject') FROM mysql.global_priv WHERE User = 'pb_subj'";
  for (const std::string mode : {"NO_BACKSLASH_ESCAPES", "ANSI_QUOTES"}) {
    SCOPED_TRACE(mode);
    Sql("DROP USER IF EXISTS " + account);
    Sql("CREATE USER " + account + " REQUIRE SUBJECT '/CN=Ops\\\\, Team'");
    Sql("GRANT SELECT ON mysql.db TO " + account);
    ASSERT_EQ(One(subject_sql), "/CN=Ops\\, Team");
    const std::string before = AccountText(*admin_, account);
    {
      GlobalSqlMode global(*admin_, mode);
      // A pool made now: its connections start with the global mode.
      auto slot = MariaSlot();
      ApiOperator op("trace", slot.get(), conf_.get());
      auto copies = op.CopyAccounts("pb_subj", {"%"});
      ASSERT_TRUE(copies.has_value()) << copies.error().Text();
      ASSERT_TRUE(op.DropUser("pb_subj", {"%"}).has_value());
      auto back = op.RestoreAccounts("pb_subj", *copies);
      ASSERT_TRUE(back.has_value()) << back.error().Text();
    }
    EXPECT_EQ(One(subject_sql), "/CN=Ops\\, Team");
    EXPECT_EQ(AccountText(*admin_, account), before);
  }
  Sql("DROP USER " + account);
}

// Under a global sql_mode that lets a GRANT make an account, an account
// dropped by another session during its put-back is not made again without
// a password, and the error says it is gone. The other session's drop is
// stood in for by a statement of the copy's definition, which runs on the
// put-back's session right before the statement that meets the gap.
TEST_F(ApiOperatorTest, PutBackNamesAnAccountDroppedMeanwhile) {
  Sql("DROP USER IF EXISTS pb_gone@'%'");
  Sql("CREATE USER pb_gone@'%' IDENTIFIED BY 'Pb-gone-1'");
  Sql("GRANT SELECT ON mysql.db TO pb_gone@'%'");
  ApiOperator op = Op();
  auto copies = op.CopyAccounts("pb_gone", {"%"});
  ASSERT_TRUE(copies.has_value()) << copies.error().Text();
  Sql("DROP USER pb_gone@'%'");
  struct Case {
    const char* name;
    bool age;  // the copy writes its password's age back
    std::string found;
  };
  const Case cases[] = {
      {"grant", false, "user pb_gone@% is gone: another session dropped it meanwhile (grant [GRANT "},
      {"password age", true,
       "user pb_gone@% is gone: another session dropped it meanwhile (the update of its password "
       "age found no such account)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = *copies;
    copy[0].create.push_back("DROP USER pb_gone@'%'");
    if (!c.age) copy[0].age_store = PasswordAgeStore::kNone;
    ASSERT_EQ(c.age, copy[0].password_changed.has_value() &&
                         copy[0].age_store == PasswordAgeStore::kGlobalPriv);
    bool gone = false;
    kit::Result<void> back;
    {
      GlobalSqlMode global(*admin_, "");
      auto slot = MariaSlot();
      back = ApiOperator("trace", slot.get(), conf_.get()).RestoreAccounts("pb_gone", copy, &gone);
    }
    ASSERT_FALSE(back.has_value());
    EXPECT_TRUE(gone);
    EXPECT_EQ(back.error().Text().rfind(c.found, 0), 0u) << back.error().Text();
    EXPECT_EQ(back.error().Text().find("put back"), std::string::npos) << back.error().Text();
    EXPECT_EQ(One("SELECT COUNT(*) FROM mysql.user WHERE User = 'pb_gone'"), "0");
  }
}

// A GRANT makes no account, also where the server's sql_mode would let it
// make one without a password.
TEST_F(ApiOperatorTest, GrantMakesNoAccountWhateverTheServersSqlMode) {
  Sql("DROP USER IF EXISTS gn_user@'%'");
  const std::string mode = One("SELECT @@GLOBAL.sql_mode");
  Sql("SET GLOBAL sql_mode = REPLACE(@@GLOBAL.sql_mode, 'NO_AUTO_CREATE_USER', '')");
  ApiOperator op = Op();
  auto r = op.GrantUser({"SELECT"}, "*", "", "gn_user", {"%"});
  Sql("SET GLOBAL sql_mode = '" + mode + "'");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrorNumber(r.error()), 1133) << r.error().Text();
  EXPECT_EQ(op.QueryUsers("gn_user", "")->size(), 0u);
}

// The application users with ONLY_FULL_GROUP_BY in sql_mode (part of MySQL's
// default since 5.7): the same rows the permissive grouping gave, one per
// user name. MariaDB does not apply the mode through a view, and its
// mysql.user is one, so the statement the operator ran is also run against
// the view's base table (same Host and User key), where the mode bites.
TEST_F(ApiOperatorTest, AppUsersUnderOnlyFullGroupByGiveThePermissiveRows) {
  // One connection, so the session's sql_mode holds for every statement.
  auto slot = testing::MariaSlot(1, 1);
  ApiOperator op("trace", slot.get(), conf_.get());
  const char* const accounts[] = {"'gb_app'@'%'", "'gb_app'@'localhost'", "'gb_app'@'10.1.2.3'",
                                  "'gb_other'@'localhost'"};
  for (const char* account : accounts) {
    Sql(std::string("CREATE USER IF NOT EXISTS ") + account + " IDENTIFIED BY 'pw'");
  }
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto pairs = [](const Rows& rows) {
    Pairs out;
    for (const Row& r : rows.Data) out.emplace_back(r[0].value_or(""), r[1].value_or(""));
    return out;
  };
  constexpr char kUngrouped[] =
      "select u.user, u.host from mysql.user u where u.user not in ('root', 'admin', 'repl', "
      "'monexporter', 'mysql.sys', 'mysql.session') group by u.user";
  auto OnBaseTable = [](std::string sql) {
    const std::string view = "mysql.user ";
    const std::size_t at = sql.find(view);
    if (at != std::string::npos) sql.replace(at, view.size(), "mysql.global_priv ");
    return sql;
  };
  auto mode = op.Query("select @@SESSION.sql_mode");
  ASSERT_TRUE(mode.has_value());
  const std::string permissive = mode->Data.at(0).at(0).value_or("");
  ASSERT_EQ(permissive.find("ONLY_FULL_GROUP_BY"), std::string::npos) << permissive;
  auto before = op.Query(kUngrouped);
  ASSERT_TRUE(before.has_value()) << before.error().Text();

  ASSERT_TRUE(
      op.Exec("SET SESSION sql_mode = ?",
              {permissive.empty() ? "ONLY_FULL_GROUP_BY" : permissive + ",ONLY_FULL_GROUP_BY"})
          .has_value());
  auto refused = op.Query(OnBaseTable(kUngrouped));  // the mode bites on a table
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(ErrorNumber(refused.error()), 1055) << refused.error().Text();

  {
    auto users = op.QueryAppUsers();
    ASSERT_TRUE(users.has_value()) << users.error().Text();
    Pairs got;
    for (const UserDTO& u : *users) got.emplace_back(u.User, u.Host);
    EXPECT_EQ(got, pairs(*before));
    EXPECT_EQ(
        std::count_if(got.begin(), got.end(), [](const auto& p) { return p.first == "gb_app"; }),
        1);
    EXPECT_NE(std::find(got.begin(), got.end(), Pairs::value_type("gb_app", "%")), got.end());
  }
  const std::string ran(ApiOperator::kAppUsersSql);
  auto on_table = op.Query(OnBaseTable(ran));
  ASSERT_TRUE(on_table.has_value()) << ran << ": " << on_table.error().Text();
  auto permissive_on_table = [&] {
    EXPECT_TRUE(op.Exec("SET SESSION sql_mode = ?", {permissive}).has_value());
    return op.Query(OnBaseTable(kUngrouped));
  }();
  ASSERT_TRUE(permissive_on_table.has_value());
  EXPECT_EQ(pairs(*on_table), pairs(*permissive_on_table));

  for (const char* account : accounts) Sql(std::string("DROP USER ") + account);
}

TEST_F(ApiOperatorTest, CreateAndGrantMakesAccountWithItsGrantAndRefusesBadInput) {
  Sql("DROP USER IF EXISTS 'cg_user'@'%'");
  ApiOperator op = Op();
  ASSERT_TRUE(op.CreateAndGrantUser("cg_user", "pw", {"%"}, {"SELECT"}, "*", "", false, "").has_value());
  auto grants = op.QueryPrivileges("cg_user", "%");
  ASSERT_TRUE(grants.has_value());
  EXPECT_NE(grants->at(0).find("GRANT SELECT ON *.* TO `cg_user`@`%`"), std::string::npos)
      << grants->at(0);

  const struct {
    std::string name;
    std::vector<std::string> privileges;
    std::string ssl_value;
    std::string password = "pw";
  } refused[] = {
      {"a,b", {"SELECT"}, "X509"},                   // a comma would add accounts to the white list
      {"cg_user2", {"SELECT ON *.* TO x"}, "X509"},  // a privilege with other characters
      {"cg_user2", {"SELECT"}, "SUBJECT '/CN=x'"},   // a require clause with a literal
      {"cg_user2", {"SELECT"}, "NONE WITH GRANT OPTION"},  // keywords that add to the statement
      {"cg_user2", {"SELECT WITH GRANT OPTION"}, "SSL"},
      {"", {"SELECT"}, "SSL"},              // the anonymous account
      {"cg_user2", {"SELECT"}, "SSL", ""},  // no password
  };
  for (const auto& c : refused) {
    auto r =
        op.CreateAndGrantUser(c.name, c.password, {"%"}, c.privileges, "*", "", true, c.ssl_value);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(ErrorNumber(r.error()), 0) << r.error().Text();
  }
  EXPECT_TRUE(op.QueryUsers("cg_user2", "")->empty());
  EXPECT_TRUE(op.QueryUsers("a,b", "")->empty());
  EXPECT_TRUE(op.QueryUsers("", "")->empty());
  // Names of several words are privileges too.
  ASSERT_TRUE(op.GrantUser({"lock tables", "SHOW VIEW"}, "*", "", "cg_user", {"%"}).has_value());
  EXPECT_FALSE(op.GrantUser({"SELECT"}, "*", "", "", {"%"}).has_value());
  ASSERT_TRUE(op.DropUser("cg_user", {"%"}).has_value());
}

TEST_F(ApiOperatorTest, IndexesAreListedGroupedCreatedChangedAndDropped) {
  Sql("CREATE OR REPLACE DATABASE ix");
  Sql("CREATE TABLE ix.`t``x` (a INT, `b``c` INT, body TEXT, PRIMARY KEY (a, `b``c`), KEY k1 (body(10)) "
      "COMMENT 'one', FULLTEXT KEY ft (body))");
  ApiOperator op = Op();
  auto list = op.QueryIndexes("ix", "t`x");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  std::map<std::string, IndexesDTO> by_name;
  for (const auto& i : *list) by_name[i.Name] = i;
  EXPECT_EQ(by_name["PRIMARY"].IndexType, "UNIQUE");
  EXPECT_EQ(by_name["PRIMARY"].Columns, (std::vector<std::string>{"a", "b`c"}));
  EXPECT_EQ(by_name["PRIMARY"].IndexMethod, "BTREE");
  EXPECT_EQ(by_name["k1"].IndexType, "NORMAL");
  EXPECT_EQ(by_name["k1"].Comment, "one");
  // FULLTEXT has a NULL Collation: the row stays, the fields from there on are empty.
  EXPECT_EQ(by_name["ft"].Columns, (std::vector<std::string>{"body"}));
  EXPECT_EQ(by_name["ft"].IndexMethod, "");

  EXPECT_FALSE(op.QueryIndex("ix", "t`x", "nope")->has_value());
  ASSERT_TRUE(op.CreateIndex("ix", "t`x", "k`2", "it's", {"b`c", "a"}, "NORMAL", "BTREE").has_value());
  auto k2 = op.QueryIndex("ix", "t`x", "k`2");
  ASSERT_TRUE(k2.has_value() && k2->has_value());
  EXPECT_EQ((*k2)->Columns, (std::vector<std::string>{"b`c", "a"}));
  EXPECT_EQ((*k2)->IndexType, "NORMAL");
  EXPECT_EQ((*k2)->Comment, "it's");

  ASSERT_TRUE(op.ModifyIndex("ix", "t`x", "k`2", "", {"a"}, "UNIQUE", "HASH").has_value());
  k2 = op.QueryIndex("ix", "t`x", "k`2");
  EXPECT_EQ((*k2)->IndexType, "UNIQUE");
  EXPECT_EQ((*k2)->Columns, (std::vector<std::string>{"a"}));

  kit::testing::LogCapture log;
  EXPECT_FALSE(op.ModifyIndex("ix", "t`x", "k`2", "", {"missing"}, "", "BTREE").has_value());
  EXPECT_TRUE(Logged(log, "[trace] edit index k`2 in ix.t`x failed, err="));
  EXPECT_TRUE(op.QueryIndex("ix", "t`x", "k`2")->has_value());  // both parts or neither
  EXPECT_FALSE(op.CreateIndex("ix", "t`x", "k3", "", {"a"}, "UNIQUE", "BTREE) DROP x").has_value());
  EXPECT_TRUE(Logged(log, "[trace] create index([a]) k3 in ix.t`x by UNIQUE BTREE) DROP x failed, err="));

  ASSERT_TRUE(op.DropIndex("ix", "t`x", "k`2").has_value());
  EXPECT_FALSE(op.QueryIndex("ix", "t`x", "k`2")->has_value());
  EXPECT_FALSE(op.DropIndex("ix", "t`x", "k`2").has_value());
  EXPECT_FALSE(op.QueryIndexes("ix", "nope").has_value());
  EXPECT_TRUE(Logged(log, "query indexes of ix.nope failed, err="));
  Sql("DROP DATABASE ix");
}

TEST_F(ApiOperatorTest, InnodbDiagnostics) {
  ApiOperator op = Op();
  auto locked = op.QueryLockedTables();
  ASSERT_TRUE(locked.has_value());
  EXPECT_TRUE(locked->empty());
  auto status = op.QueryInnodbEngine();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("TRANSACTIONS"), std::string::npos);
  auto locks = op.QueryInnodbLocks();
  ASSERT_TRUE(locks.has_value()) << locks.error().Text();
  EXPECT_TRUE(op.QueryInnodbLockWait().has_value());

  // A lock wait between two transactions of the pool.
  Sql("CREATE OR REPLACE DATABASE inno");
  Sql("CREATE TABLE inno.t (id INT PRIMARY KEY) ENGINE=InnoDB");
  Sql("INSERT INTO inno.t VALUES (1)");
  auto holder = slot_->get()->Begin();
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE((*holder)->Exec("SELECT * FROM inno.t WHERE id = 1 FOR UPDATE").has_value());
  auto waiter = slot_->get()->Begin();
  ASSERT_TRUE(waiter.has_value());
  ASSERT_TRUE((*waiter)->Exec("SET innodb_lock_wait_timeout = 30").has_value());
  std::thread blocked([&] { (void)(*waiter)->Exec("SELECT * FROM inno.t WHERE id = 1 FOR UPDATE"); });
  std::vector<LockWaitDTO> waits;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waits.empty() && std::chrono::steady_clock::now() < deadline) {
    // The server refreshes these views only when they were not read for
    // 100 ms, so they are polled no faster than that.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    waits = op.QueryInnodbLockWait().value_or(std::vector<LockWaitDTO>{});
  }
  std::vector<LockDTO> lock_rows = op.QueryInnodbLocks().value_or(std::vector<LockDTO>{});
  (void)(*holder)->Rollback();
  blocked.join();
  (void)(*waiter)->Rollback();
  ASSERT_FALSE(waits.empty());
  EXPECT_FALSE(waits[0].BlockingTrxId.empty());
  ASSERT_FALSE(lock_rows.empty());
  EXPECT_EQ(lock_rows[0].LockTable, "`inno`.`t`");
  Sql("DROP DATABASE inno");
}

TEST_F(ApiOperatorTest, VariablesAreReadOnTheirOwnConnectionAndSetOneAtATime) {
  ApiOperator op = Op();
  auto pool_vars = op.ShowVariableLike("buffer_pool");
  ASSERT_TRUE(pool_vars.has_value());
  ASSERT_FALSE(pool_vars->empty());
  for (const auto& v : *pool_vars) {
    EXPECT_NE(v.Name.find("buffer_pool"), std::string::npos);
    EXPECT_EQ(v.IsString, 0);
  }
  auto quoted = op.ShowVariableLike("x' or '1'='1");
  ASSERT_TRUE(quoted.has_value());
  EXPECT_TRUE(quoted->empty());
  EXPECT_GT(op.ShowVariables()->size(), 100u);

  std::string before = One("select @@global.max_connections");
  ASSERT_TRUE(op.SetVariable("max_connections", "500", 0).has_value());
  EXPECT_EQ(One("select @@global.max_connections"), "500");
  ASSERT_TRUE(op.SetVariable("max_connections", before, 0).has_value());
  ASSERT_TRUE(op.SetVariable("init_connect", "set @x='a;b'", 1).has_value());
  EXPECT_EQ(One("select @@global.init_connect"), "set @x='a;b'");
  ASSERT_TRUE(op.SetVariable("init_connect", "", 1).has_value());

  kit::testing::LogCapture log;
  const std::pair<std::string, std::string> refused[] = {
      {"max_connections=1, global init_connect", "1"}, {"max_connections", "1, global init_connect='x'"}};
  for (const auto& [name, value] : refused) {
    auto r = op.SetVariable(name, value, 0);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(ErrorNumber(r.error()), 0);
  }
  EXPECT_TRUE(Logged(log, "[trace] set global max_connections='***' faile, err="));
  EXPECT_FALSE(Logged(log, "init_connect='x'"));
  EXPECT_EQ(One("select @@global.max_connections"), before);

  // The operator's own connection uses the pool's TLS settings when they are on.
  auto x509 = std::make_unique<config::Store>();
  x509->Set("mysql.host", testing::MariaHost());
  x509->Set("mysql.username", testing::MariaValue("MARIADB_X509_USER"));
  x509->Set("mysql.password", testing::MariaValue("MARIADB_X509_PASSWORD"));
  x509->Set("mysql.ssl", "true");
  x509->Set("mysql.ssl_ca", testing::MariaValue("MARIADB_CA"));
  x509->Set("mysql.ssl_cert", testing::MariaValue("MARIADB_CLIENT_CERT"));
  x509->Set("mysql.ssl_key", testing::MariaValue("MARIADB_CLIENT_KEY"));
  auto tls = ApiOperator("t", slot_.get(), x509.get()).QueryVariables("show status like 'Ssl_version'");
  ASSERT_TRUE(tls.has_value()) << tls.error().Text();
  ASSERT_EQ(tls->size(), 1u);
  EXPECT_FALSE(tls->at(0).Value.empty());
}

TEST_F(ApiOperatorTest, ProcessListAndKill) {
  auto other = MariaSlot();
  BaseOperator victim("v", other.get());
  auto id_rows = victim.Query("select connection_id()");
  ASSERT_TRUE(id_rows.has_value());
  std::int64_t id = *ParseInt64(*id_rows->Data[0][0]);

  ApiOperator op = Op();
  auto list = op.ShowProcesslist();
  ASSERT_TRUE(list.has_value());
  auto it = std::find_if(list->begin(), list->end(), [&](const ProcessDTO& p) { return p.Id == id; });
  ASSERT_NE(it, list->end());
  EXPECT_EQ(it->User, testing::MariaValue("MARIADB_ROOT_USER"));
  EXPECT_EQ(it->Command, "Sleep");
  EXPECT_EQ(it->Db, "");
  for (const auto& p : *list) EXPECT_NE(p.User, "system user");

  ASSERT_TRUE(op.KillProcess(id).has_value());
  auto unknown = op.KillProcess(id + 1000000);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "the process " + std::to_string(id + 1000000) + " is not exists");
}

}  // namespace
}  // namespace velko::mysql
