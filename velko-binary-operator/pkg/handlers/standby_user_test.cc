// Copying the application accounts to the HAProxy host, on the test MariaDB.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "velko-binary-operator/pkg/handlers/handlers.h"
#include "velko-binary-operator/pkg/mysql/mysql_fixture.h"

namespace velko::handlers {
namespace {

// This is the host the accounts are copied to.
constexpr const char* kCopyHost = "127.0.0.2";

class StandbyUserTest : public ::testing::Test {
 protected:
  // Accounts already at the copy host are recorded so that TearDown drops only the ones the test
  // made. No member cache is passed.
  void SetUp() override {
    slot_ = mysql::testing::MariaSlot();
    conf_ = mysql::testing::MariaConf();
    services_ = std::make_shared<Services>(Services{nullptr, conf_.get(), slot_.get()});
    before_ = AccountsAt(kCopyHost);
  }
  void TearDown() override {
    // Every account the handler made at the copy host, and the source.
    for (const std::string& user : AccountsAt(kCopyHost)) {
      // The user name is quoted with QuoteIdent because it comes from the server's user table.
      if (!before_.contains(user)) Run("drop user " + mysql::QuoteIdent(user) + "@'127.0.0.2'");
    }
    Run("drop user if exists 'sbu_app'@'127.0.0.1'");
  }

  void Run(const std::string& sql) { ASSERT_TRUE(Op().Exec(sql)) << sql; }
  mysql::BaseOperator Op() const { return mysql::BaseOperator("t", slot_.get()); }

  // Only the first column of each row is kept, and a NULL becomes "".
  std::vector<std::string> Column(const std::string& sql, std::initializer_list<mysql::Arg> args) {
    std::vector<std::string> out;
    auto rows = Op().Query(sql, args);
    EXPECT_TRUE(rows) << sql;
    if (!rows) return out;
    for (const auto& row : rows->Data) out.push_back(row.at(0).value_or(""));
    return out;
  }
  std::set<std::string> AccountsAt(const std::string& host) {
    auto users = Column("select user from mysql.user where host = ?", {host});
    return {users.begin(), users.end()};
  }
  std::set<std::string> Grants(const std::string& account) {
    auto lines = Column("show grants for " + account, {});
    return {lines.begin(), lines.end()};
  }
  // The hash comes from the server's own password() function, so it compares equal with what the
  // server stores.
  std::string Hash(const std::string& password) {
    auto v = Column("select password(?)", {password});
    return v.empty() ? "" : v.front();
  }

  kit::Result<void> Copy(const std::string& host, const std::string& password) {
    SchemaApiHandler h(services_);
    h.SetRequestHeader(std::make_shared<kit::StringMap>(kit::StringMap{{"traceId", "sb-1"}}));
    return h.AdditionalStandbyUser(StandyUserDTO{host, password});
  }
  std::string LogText() const {
    std::ifstream in(log_.file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  kit::testing::LogCapture log_;
  std::unique_ptr<mysql::PoolSlot> slot_;
  std::unique_ptr<config::Store> conf_;
  ServicesPtr services_;
  std::set<std::string> before_;
};

// The copy gets the request's password and the source's grants; a schema
// whose name holds the host text keeps its name. A second call finds the copy
// and leaves its password alone.
TEST_F(StandbyUserTest, CopiesAccountWithGrants) {
  // The second grant's schema name contains the source host text. The copy must keep that name,
  // since only the account part of a grant line is renamed.
  Run("create user 'sbu_app'@'127.0.0.1' identified by 'source-pw'");
  Run("grant select, insert on `sbu_db`.* to 'sbu_app'@'127.0.0.1'");
  Run("grant update on `sbu_127.0.0.1`.* to 'sbu_app'@'127.0.0.1'");

  auto first = Copy(kCopyHost, "copy-pw-1");
  ASSERT_TRUE(first) << first.error().Text();
  // The USAGE line carries the hash of the request's password. That shows the copy was created
  // with copy-pw-1 and that the source's password clause was left out of the copied grants.
  const std::string hash = Hash("copy-pw-1");
  EXPECT_EQ(Grants("'sbu_app'@'127.0.0.2'"),
            (std::set<std::string>{
                "GRANT USAGE ON *.* TO `sbu_app`@`127.0.0.2` IDENTIFIED BY PASSWORD '" + hash + "'",
                "GRANT SELECT, INSERT ON `sbu_db`.* TO `sbu_app`@`127.0.0.2`",
                "GRANT UPDATE ON `sbu_127.0.0.1`.* TO `sbu_app`@`127.0.0.2`",
            }));
  // The source is untouched.
  EXPECT_EQ(Column("select authentication_string from mysql.user where user = 'sbu_app' and "
                   "host = '127.0.0.1'",
                   {}),
            std::vector<std::string>{Hash("source-pw")});
  // Every other application account of the server was copied as well.
  EXPECT_TRUE(AccountsAt(kCopyHost).contains(mysql::testing::MariaValue("MARIADB_ROOT_USER")));

  // The second call finds the account already exists, so it creates nothing. Its grant lines carry
  // no password clause, so the stored hash stays the one for copy-pw-1.
  auto again = Copy(kCopyHost, "copy-pw-2");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Column("select authentication_string from mysql.user where user = 'sbu_app' and "
                   "host = '127.0.0.2'",
                   {}),
            std::vector<std::string>{hash});

  const std::string log = LogText();
  // Neither the passwords nor their hashes may appear anywhere in the log file.
  for (const std::string& secret :
       {std::string("copy-pw-1"), std::string("copy-pw-2"), hash, Hash("source-pw")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// A host that is not a host name or address pattern ends the request before
// any statement.
TEST_F(StandbyUserTest, RefusesHostBeforeAnyStatement) {
  // Each host contains a character outside letters, digits and . : - _ %, or is empty. Any of
  // these must be refused with code 700055.
  for (const std::string host :
       {"1.2.3.4' OR '1", "", "h`x", "10.0.0.1 ", "a;drop user x", "host\nname", "127.0.0.1'@'%"}) {
    SCOPED_TRACE(host);
    auto r = Copy(host, "pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "700055");
    EXPECT_EQ(
        r.error().Text().rfind("additional standby user failed, cause: invalid haproxy host ", 0),
        0u)
        << r.error().Text();
  }
  // No SQL line was logged for this trace and the copy host's accounts are unchanged, so the
  // refusal came before any statement ran.
  EXPECT_EQ(LogText().find("[sb-1] [SQL]"), std::string::npos);
  EXPECT_EQ(AccountsAt(kCopyHost), before_);
}

}  // namespace
}  // namespace velko::handlers
