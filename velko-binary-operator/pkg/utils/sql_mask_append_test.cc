// The masked statement appended to a line reads as MaskSqlPasswords gives it.
#include <gtest/gtest.h>

#include <string>

#include "velko-binary-operator/pkg/utils/sql_text.h"

namespace velko::utils {
namespace {

TEST(AppendMaskedSqlTest, SameAsTheMaskedCopy) {
  const std::string statements[] = {
      "",
      "SELECT CATALOG_NAME, SCHEMA_NAME FROM information_schema.SCHEMATA",
      "CREATE USER 'u'@'%' IDENTIFIED BY 'secret'",
      "create user u identified with mysql_native_password as 'hash'",
      "ALTER USER u IDENTIFIED BY PASSWORD 'x'; select 'keep'",
      "SET PASSWORD FOR u = 'p'",
      "select password('p'), 'plain'",
      "update t set master_password = 'p' where id = 1",
      "select 'password' from t",
      "CREATE USER u IDENTIFIED BY 'never closed",
      "select 1 -- identified by 'x'\n",
  };
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    for (const std::string prefix : {"", "[trace] [SQL]: "}) {
      std::string line = prefix;
      AppendMaskedSql(line, sql);
      EXPECT_EQ(line, prefix + MaskSqlPasswords(sql));
    }
  }
}

}  // namespace
}  // namespace velko::utils
