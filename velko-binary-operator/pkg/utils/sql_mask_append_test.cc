// The masked statement appended to a line reads as MaskSqlPasswords gives it.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kit/common/text.h"
#include "velko-binary-operator/pkg/utils/sql_text.h"

namespace velko::utils {
namespace {

// Each statement is appended both to an empty line and to a line already holding text, and must
// come out as that text followed by exactly what MaskSqlPasswords returns.
TEST(AppendMaskedSqlTest, SameAsTheMaskedCopy) {
  // Some statements hold neither IDENTIFIED nor PASSWORD and should pass through unchanged, beside
  // an unclosed quote and a comment ending in a line feed.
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

// The scan MayHoldPassword replaced: every place of a P or an I.
bool MayHoldPasswordByLetters(std::string_view sql) {
  // Looks at every P or I, while MayHoldPassword looks only at each D; the two must agree.
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if ((c == 'p' || c == 'P') && kit::AsciiEqualFold(sql.substr(i, 8), "PASSWORD")) return true;
    if ((c == 'i' || c == 'I') && kit::AsciiEqualFold(sql.substr(i, 10), "IDENTIFIED")) return true;
  }
  return false;
}

TEST(AppendMaskedSqlTest, PasswordWordsFoundAsByTheLetterScan) {
  const std::string table[] = {
      "", "d", "D", "password", "PASSWORD", "PassWorD", "xpassword", "passwor", "asswordd",
      "identified", "IDENTIFIED", "IdEnTiFiEd", "identifie", "dentified", "identifiedpassword",
      "select * from t", "pASSWORDd", "Identified by", "wordpass", "DDDDDDDD",
  };
  for (const std::string& sql : table) {
    // In "d", the D at place 0 has fewer than 7 bytes before it for PASSWORD and fewer than 1 for
    // IDENTIFIED, so MayHoldPassword compares neither word.
    EXPECT_EQ(MayHoldPassword(sql), MayHoldPasswordByLetters(sql)) << sql;
  }
  // Texts made of the words' letters, where near misses are many.
  std::mt19937 rng(7);
  // B, Y, U, G and L are not among these letters, so BY, USER, GRANT and REPLACE cannot form, and
  // only PASSWORD and IDENTIFIED decide both results.
  const std::string letters = "passwordPASSWORDidentifiedIDENTIFIED _";
  for (int n = 0; n < 5000; ++n) {
    std::string sql(rng() % 40, ' ');
    for (char& c : sql) c = letters[rng() % letters.size()];
    // Every third text gets one whole word inserted at a random place, alternating between the two
    // words, so those texts surely hold a match.
    if (n % 3 == 0) sql.insert(rng() % (sql.size() + 1), n % 2 ? "PassworD" : "idEntified");
    ASSERT_EQ(MayHoldPassword(sql), MayHoldPasswordByLetters(sql)) << sql;
  }
}

}  // namespace
}  // namespace velko::utils
