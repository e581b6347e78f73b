#include "velko-binary-operator/pkg/utils/sql_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velko::utils {
namespace {

TEST(SplitSqlTest, Scripts) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"empty", "", {""}},
      {"one statement", "select 1", {"select 1"}},
      {"trailing semicolon", "select 1;", {"select 1", ""}},
      {"blanks stay with the next piece", "a;\n b;\n\n", {"a", "\n b", "\n\n"}},
      {"single quotes", "insert into t values ('a;b');x", {"insert into t values ('a;b')", "x"}},
      {"doubled single quote", "select 'it''s;';y", {"select 'it''s;'", "y"}},
      {"backslash escape", R"(select 'a\';b';z)", {R"(select 'a\';b')", "z"}},
      {"escaped backslash ends the string", R"(select 'a\\';b)", {R"(select 'a\\')", "b"}},
      {"double quotes", R"(select "x;\"y";z)", {R"(select "x;\"y")", "z"}},
      {"backticks", "select `a;b``;c`;d", {"select `a;b``;c`", "d"}},
      {"no backslash escape in backticks", "select `a\\`;b", {"select `a\\`", "b"}},
      {"dash comment", "a -- x;y\n;b", {"a -- x;y\n", "b"}},
      {"dash comment at the end", "a --", {"a --"}},
      {"two dashes without a blank", "select 1--1;b", {"select 1--1", "b"}},
      {"hash comment", "a # x;y\n;b", {"a # x;y\n", "b"}},
      {"block comment", "a /* x; 'y */;b", {"a /* x; 'y */", "b"}},
      {"quote inside comment", "a -- it's\n;b", {"a -- it's\n", "b"}},
      {"comment marks inside quotes", "select '-- #' ; '/*';c", {"select '-- #' ", " '/*'", "c"}},
      {"only semicolons", ";;", {"", "", ""}},
      // What an executable comment holds is SQL: its quotes are read and
      // its ";" cuts, as the command-line client does; a hint is one piece.
      {"executable comment", "/*!40101 SET @a='x;*/' */;b", {"/*!40101 SET @a='x;*/' */", "b"}},
      {"cut inside an executable comment", "/*M!100100 a; b */", {"/*M!100100 a", " b */"}},
      {"hint", "select /*+ a;b */ 1;c", {"select /*+ a;b */ 1", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SplitSql(c.script);
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<std::string> pieces(got->begin(), got->end());
    EXPECT_EQ(pieces, c.pieces);
  }
}

TEST(SplitSqlTest, UnclosedIsAnError) {
  struct Case {
    std::string script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"select 'abc;", "unclosed quoted string at offset 7"},
      {"select \"a\\\"", "unclosed quoted string at offset 7"},
      {"a; select 'x\\", "unclosed quoted string at offset 10"},
      {"select `a", "unclosed quoted name at offset 7"},
      {"a /* b;", "unclosed comment at offset 2"},
      {"a /*/", "unclosed comment at offset 2"},
      {"select /*+ b;", "unclosed comment at offset 7"},
  };
  for (const Case& c : cases) {
    auto got = SplitSql(c.script);
    ASSERT_FALSE(got) << c.script;
    EXPECT_EQ(got.error().Text(), c.error) << c.script;
  }
}

TEST(IsBlankSqlTest, BlanksAndCommentsOnly) {
  for (const char* blank : {"", "\n\n", " \t", "-- end", "/* a */ # b\n", "/* ! a */"}) {
    EXPECT_TRUE(IsBlankSql(blank)) << blank;
  }
  // The server runs what an executable comment holds.
  for (const char* sql :
       {"x", " /* a */ select 1", "-- a\nb", "/* open", "/*! insert into t values (1) */",
        "\n/*!40101 SET NAMES utf8 */", "/*M!100100 delete from t */", "/*+ hint */"}) {
    EXPECT_FALSE(IsBlankSql(sql)) << sql;
  }
}

TEST(MaskSqlPasswordsTest, Statements) {
  struct Case {
    std::string sql;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"CREATE USER 'u'@'%' IDENTIFIED BY 'pw1'", "CREATE USER '***'@'***' IDENTIFIED BY '***'"},
      {"create user a identified by \"p;w\", b identified by 'x''y'",
       "create user a identified by '***', b identified by '***'"},
      {"grant all on *.* to u identified /* c */ by 'pw'",
       "grant all on *.* to u identified /* c */ by '***'"},
      {"ALTER USER u IDENTIFIED WITH mysql_native_password AS '*ABC'",
       "ALTER USER u IDENTIFIED WITH mysql_native_password AS '***'"},
      {"alter user u identified via ed25519 using PASSWORD('pw')",
       "alter user u identified via ed25519 using PASSWORD('***')"},
      {"SET PASSWORD FOR 'u'@'h' = PASSWORD('pw')",
       "SET PASSWORD FOR '***'@'***' = PASSWORD('***')"},
      {"GRANT USAGE ON *.* TO `u`@`h` IDENTIFIED BY PASSWORD '*ABC' REQUIRE SSL",
       "GRANT USAGE ON *.* TO `u`@`h` IDENTIFIED BY PASSWORD '***' REQUIRE SSL"},
      {"CHANGE MASTER TO MASTER_USER='r', MASTER_PASSWORD = 'pw'",
       "CHANGE MASTER TO MASTER_USER='***', MASTER_PASSWORD = '***'"},
      {"create user u identified by 'pw", "create user u identified by '***'"},
      // Statements without a password word are copied as they are; with
      // one anywhere (a literal or a later statement too) every literal is
      // hidden.
      {"insert into t values ('by'); select 'x' as y",
       "insert into t values ('by'); select 'x' as y"},
      {"select 'password', 0x41 from t", "select '***', '***' from t"},
      // Bit numbers as the server reads them: 0b with binary digits only
      // (0b012 is a name).
      {"set password = 0b0101, @b = 0B11, @n = 0b012",
       "set password = '***', @b = '***', @n = 0b012"},
      {"create user u identified by 'a'; select 1 as 'b'",
       "create user u identified by '***'; select 1 as '***'"},
      {"select replace(a, 'b', 'c') from t order by 'x'",
       "select replace(a, '***', '***') from t order by '***'"},
      {"ALTER USER u IDENTIFIED BY 'new' REPLACE 'old'",
       "ALTER USER u IDENTIFIED BY '***' REPLACE '***'"},
      {"create user u@'%' identifed by 'pw'", "create user u@'***' identifed by '***'"},
      {"create user u identified by _utf8mb4'pw', v identified by X'7077'",
       "create user u identified by _utf8mb4'***', v identified by X'***'"},
      {"/*! SET PASSWORD FOR u = 'pw' */", "/*! SET PASSWORD FOR u = '***' */"},
      // A server of a lower version (or of the other kind) skips such a
      // comment, and its quote then opens no literal: hidden to the end.
      {"CREATE USER vc@'%' /*!99999 'x */ IDENTIFIED BY 'secret1' -- '",
       "CREATE USER vc@'***' '***'"},
      {"create user u /*M!100100 'x */ identified by 'secret1' -- '", "create user u '***'"},
      {"CREATE USER u IDENTIFIED WITH caching_sha2_password AS 0x2441243030352431",
       "CREATE USER u IDENTIFIED WITH caching_sha2_password AS '***'"},
      {"select 1 -- identified by\n", "select 1 -- identified by\n"},
      // Nested statements, and statements whose password stands elsewhere
      // than a rule on the statement's shape would look.
      {"EXECUTE IMMEDIATE 'CREATE USER u@''%'' IDENTIFIED BY ''secret'''",
       "EXECUTE IMMEDIATE '***'"},
      {"PREPARE s FROM \"SET PASSWORD FOR u = 'secret'\"", "PREPARE s FROM '***'"},
      {"SET STATEMENT max_statement_time=10 FOR SET PASSWORD FOR u@'%' = '*hash'",
       "SET STATEMENT max_statement_time=10 FOR SET PASSWORD FOR u@'***' = '***'"},
      {"BEGIN NOT ATOMIC SET PASSWORD FOR u = 'secret'; END",
       "BEGIN NOT ATOMIC SET PASSWORD FOR u = '***'; END"},
      {"create user u identified by (('secret'))", "create user u identified by (('***'))"},
      // Under NO_BACKSLASH_ESCAPES the first literal ends at the backslash;
      // with escapes it runs on. Either way no password shows.
      {R"(create user u@h IDENTIFIED BY 'x\' , u2@h IDENTIFIED BY 'secret')",
       "create user u@h IDENTIFIED BY '***'"},
      {R"(create user u identified by 'a\'', v identified by 'secret' -- ')",
       "create user u identified by '***'"},
      // Under ANSI_QUOTES "..." is a name without escapes and '...' a
      // string with them: the password is in a string only that reading
      // sees.
      {R"(CREATE USER "vb\"@'%' IDENTIFIED BY '"-- \'VbLeakAQ7')", "CREATE USER '***'"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSqlPasswords(c.sql), c.logged) << c.sql;
  // A caller's statement is shown with every literal hidden, password word
  // or not (a user variable may carry it to a later statement).
  EXPECT_EQ(MaskSqlLiterals("SET @pw = 'VbLeakPWa'"), "SET @pw = '***'");
  EXPECT_EQ(MaskSqlPasswords("SET @pw = 'VbLeakPWa'"), "SET @pw = 'VbLeakPWa'");
  EXPECT_EQ(MaskSqlErrorText("Unknown value 'VbLeakPWa'", "SET @pw = 'VbLeakPWa'", true),
            "Unknown value '***'");
  // A caller's statement without literals of its own: the values the
  // server quotes came from elsewhere (a user variable), and are hidden
  // all the same, but for the statement's names.
  EXPECT_EQ(MaskSqlErrorText("Incorrect integer value: 'VbLeakE1' for column `outcome`.`ledger`."
                             "`id` at row 1",
                             "INSERT INTO outcome.ledger VALUES (@pw, 1)", true),
            "Incorrect integer value: '***' for column `outcome`.`ledger`.`id` at row 1");
  EXPECT_EQ(MaskSqlErrorText("Table 'outcome.nosuch' doesn't exist",
                             "INSERT INTO outcome.nosuch VALUES (1)", true),
            "Table 'outcome.nosuch' doesn't exist");
  EXPECT_EQ(MaskSqlErrorText("You have an error in your SQL syntax; check the manual that "
                             "corresponds to your MariaDB server version for the right syntax to "
                             "use near 'BYY 'VbLeakE2'' at line 1",
                             "EXECUTE IMMEDIATE @s", true),
            "You have an error in your SQL syntax; check the manual that corresponds to your "
            "MariaDB server version for the right syntax to use near '***' at line 1");
}

TEST(MaskSqlLiteralsTest, Numbers) {
  struct Case {
    std::string sql, shown;
  };
  // A caller's statement: every word that starts with a digit is hidden, a
  // digit inside a word starts none; a number's point and signs stay.
  const std::vector<Case> cases = {
      {"SET @pw = 912345678901", "SET @pw = '***'"},
      {"ALTER USER u@'%' IDENTIFIED BY 812345678901", "ALTER USER u@'***' IDENTIFIED BY '***'"},
      {"select t1.col_2, a1b2, $3 from t1 where x = -5 and y=7",
       "select t1.col_2, a1b2, $3 from t1 where x = -'***' and y='***'"},
      {"select 1.5e-3, .25, 1.e7, 2.E, 1E+5, 0x4F, 0b012, 9.e12x",
       "select '***'.'***'-'***', .'***', '***'.'***', '***'.'***', '***'+'***', '***', '***', "
       "'***'.'***'"},
      // Names that start with a digit are hidden too; quoted names stay.
      {"set @1abc = 1; select `1col` from d.2t", "set @'***' = '***'; select `1col` from d.'***'"},
      // A number right after a string is hidden with it.
      {"select e5, x.e5, 'a'7, \"b\"8 from t", "select e5, x.e5, '***', '***' from t"},
      // Comments and hints are not read for literals, nor an executable
      // comment's version.
      {"select /*+ MAX_EXECUTION_TIME(1000) */ 2 -- 3\n",
       "select /*+ MAX_EXECUTION_TIME(1000) */ '***' -- 3\n"},
      {"/*!50700 select 4 */", "'***'"},
      {"/*! select 4 */", "/*! select '***' */"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskSqlLiterals(c.sql), c.shown) << c.sql;
    std::string line = "[SQL]: ";
    AppendSqlLiteralsMasked(line, c.sql);
    EXPECT_EQ(line, "[SQL]: " + c.shown) << c.sql;
  }
  // The operator's own statements keep their plain numbers.
  EXPECT_EQ(MaskSqlPasswords("SET PASSWORD = 123, @a = 0x41"), "SET PASSWORD = 123, @a = '***'");
}

// A server error text about a statement, and how it is shown.
struct ErrorTextCase {
  const char* name;
  std::string statement, error, shown;
};
const std::string kNearSyntax =
    "You have an error in your SQL syntax; check the manual for the right syntax to use near ";

TEST(MaskSqlErrorTextTest, NumbersOfACallersStatement) {
  using Case = ErrorTextCase;
  const std::string near = kNearSyntax;
  // Only the statement's text quoted back is read for numbers; a line or
  // row number, and what the server writes unquoted, stay.
  const std::vector<Case> cases = {
      {"number quoted back", "ALTER USER u@'%' IDENTIFIED BY 812345678901",
       near + "'812345678901' at line 1", near + "''***'' at line 1"},
      {"cut inside the number", "ALTER USER u@'%' IDENTIFIED BY 812345678901 x",
       near + "'BY 8123' at line 1", near + "'BY '***'' at line 1"},
      {"quoted text also inside a name before it",
       "ALTER USER a812345678901@'%' IDENTIFIED BY 'x', b@'%' IDENTIFIED BY 812345678901@'%'",
       near + "'812345678901@'%'' at line 1", near + "''***'@'***'' at line 1"},
      {"line number", "SELECT 1,\n 22 bad 3", near + "'bad 3' at line 2",
       near + "'bad '***'' at line 2"},
      {"row number", "INSERT INTO t (b) VALUES (1), (912345678901)",
       "Out of range value for column 'b' at row 2", "Out of range value for column 'b' at row 2"},
      {"number written unquoted", "CREATE TABLE t (b DECIMAL(912345, 2))",
       "Too big precision 912345 specified for 'b'. Maximum is 65",
       "Too big precision 912345 specified for 'b'. Maximum is 65"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskSqlErrorText(c.error, c.statement, true), c.shown) << c.name;
  }
  // The operator's own statements: numbers stay, in the quote too.
  EXPECT_EQ(MaskSqlErrorText(near + "'912345 x' at line 1", "SET PASSWORD = 912345 x"),
            near + "'912345 x' at line 1");
}

TEST(MaskSqlErrorTextTest, ServerErrors) {
  using Case = ErrorTextCase;
  const std::string near = kNearSyntax;
  const std::vector<Case> cases = {
      {"quoted back", "CREATE USER u@% IDENTIFIED BY 'Pw-1'",
       near + "'% IDENTIFIED BY 'Pw-1'' at line 1", near + "'% IDENTIFIED BY '***'' at line 1"},
      {"cut inside the password", "create user u identifed by 'abcdefgh' x",
       near + "'identifed by 'abcd' at line 1", near + "'identifed by '***'' at line 1"},
      {"quoted text not in the statement", "create user u identified by 'pw' x",
       near + "'zz' at line 1", near + "'***' at line 1"},
      {"named elsewhere", "set password = 'Pw-2'", "Unknown value 'Pw-2', 'Pw-2'",
       "Unknown value '***'"},
      // A value the server names changed (undoubled, unescaped, cut) is
      // hidden to the last quote; the statement's own names stay.
      {"value unescaped", R"(INSERT INTO d.t(password) VALUES ('se\'cret'))",
       "Incorrect integer value: 'se'cret' for column `d`.`t`.`password` at row 1",
       "Incorrect integer value: '***' for column `d`.`t`.`password` at row 1"},
      {"value undoubled and cut", "INSERT INTO d.t(password) VALUES ('se''cret-and-more')",
       "Incorrect integer value: 'se'cret-a...' for column `password`",
       "Incorrect integer value: '***' for column `password`"},
      {"value with a key after it", "INSERT INTO d.t(password) VALUES ('alice-s3cret')",
       "Duplicate entry 'alice-s3cret' for key 'k'", "Duplicate entry '***' for key 'k'"},
      {"key named in the value", "INSERT INTO d.t(password) VALUES ('x'' for key ''Pw-11')",
       "Duplicate entry 'x' for key 'Pw-11' for key 'k'", "Duplicate entry '***' for key 'k'"},
      // The server's common texts keep their shape.
      {"table with the current schema", "SELECT REPLACE(name, 'a', 'b') FROM users",
       "Table 'app.users' doesn't exist", "Table 'app.users' doesn't exist"},
      {"key name", "INSERT INTO users (name, password) VALUES ('alice', 'Pw-12')",
       "Duplicate entry 'alice' for key 'users_name_uk'",
       "Duplicate entry '***' for key 'users_name_uk'"},
      {"user, host and database", "GRANT SELECT ON d.* TO u1@'%' IDENTIFIED BY 'Pw-13'",
       "Access denied for user 'op'@'localhost' to database 'd'",
       "Access denied for user '***'@'***' to database 'd'"},
      {"accounts named", "CREATE USER 'u1'@'%' IDENTIFIED BY 'Pw-14'",
       "Operation CREATE USER failed for 'u1'@'%'", "Operation CREATE USER failed for '***'@'***'"},
      {"host holding a tail", "SET PASSWORD FOR u@'h'' at row ''Pw-15' = 'x'",
       "Operation SET PASSWORD failed for 'u'@'h' at row 'Pw-15'",
       "Operation SET PASSWORD failed for 'u'@'***' at row '***'"},
      {"names shown", "INSERT INTO d.t(password) VALUES ('Pw-8')",
       "Table 'd.t' doesn't exist; Unknown column 'password' in 'field list'",
       "Table 'd.t' doesn't exist; Unknown column 'password' in '***'"},
      // Where the value holds a key or database tail itself, the name
      // after it is the value's unless the statement's values cannot hold
      // it and nothing but another tail follows it.
      {"value holding a key tail",
       "UPDATE users SET id = id + 'x'' for key ''hunter2' WHERE password='a'",
       "Truncated incorrect DOUBLE value: 'x' for key 'hunter2'",
       "Truncated incorrect DOUBLE value: '***'"},
      {"value holding a database tail",
       "SET sql_mode = 'x'' to database ''hunter6', @p = PASSWORD('a')",
       "Variable 'sql_mode' can't be set to the value of 'x' to database 'hunter6'",
       "Variable 'sql_mode' can't be set to the value of '***'"},
      {"host holding a database tail",
       "CREATE USER 'x'@'y'' to database ''hunter7''@''%' IDENTIFIED BY 'a'",
       "Operation CREATE USER failed for 'x'@'y' to database 'hunter7'@'%'",
       "Operation CREATE USER failed for '***'@'***'"},
      {"words after a key name", "INSERT INTO t (password) VALUES (CONCAT('a', 'b'))",
       "Duplicate entry 'a' for key 'hunter8' and more", "Duplicate entry '***"},
      // A first part the statement does not hold is the current schema
      // only before "doesn't exist".
      {"dotted value", "UPDATE users SET id = id + 'hunter4.users' WHERE password='a'",
       "Truncated incorrect DOUBLE value: 'hunter4.users'",
       "Truncated incorrect DOUBLE value: '***'"},
      {"dotted value with a statement name",
       "SELECT 'hunter5.password' + 1 FROM t WHERE password=1",
       "Truncated incorrect DOUBLE value: 'hunter5.password'",
       "Truncated incorrect DOUBLE value: '***'"},
      {"dotted value holding the table tail",
       "SELECT 'hunter9.users'' doesn''t exist' + 1 FROM users WHERE password='a'",
       "Truncated incorrect DOUBLE value: 'hunter9.users' doesn't exist'",
       "Truncated incorrect DOUBLE value: '***' doesn't exist'"},
      {"quote left open", "set password = 'Pw-9'", "Bad value 'Pw-9", "Bad value '***"},
      {"skipped comment quoted back", "CREATE USR vc@'%' /*!99999 'x */ IDENTIFIED BY 'Pw-10' -- '",
       near + "'USR vc@'%' /*!99999 'x */ IDENTIFIED BY 'Pw-10' -- '' at line 1",
       near + "'USR vc@'***' '***'' at line 1"},
      {"no password", "select 'Pw-3' x", near + "'x' at line 1", near + "'x' at line 1"},
      {"statement in a literal", "EXECUTE IMMEDIATE 'CREATE USR u@''%'' IDENTIFIED BY ''Pw-4'''",
       near + "'USR u@'%' IDENTIFIED BY 'Pw-4'' at line 1", near + "'***' at line 1"},
      {"values named after SET STATEMENT",
       "SET STATEMENT max_statement_time=10 FOR SET PASSWORD FOR u@'h%' = 'Pw-5'",
       "Operation SET PASSWORD failed for 'u'@'h%'", "Operation SET PASSWORD failed for 'u'@'***'"},
      {"cut where the readings differ",
       R"(create user u@h identified by 'x\' , u2@h identified by 'Pw-6' z)",
       near + "'Pw-6' z' at line 1", near + "''***'' at line 1"},
      {"in parentheses", "create user u identified by (('Pw-7')) x",
       near + "'(('Pw-7')) x' at line 1", near + "'(('***')) x' at line 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSqlErrorText(c.error, c.statement), c.shown) << c.name;
}

}  // namespace
}  // namespace velko::utils
