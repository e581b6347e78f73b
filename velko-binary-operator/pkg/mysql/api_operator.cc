// Schemas, tables, accounts and indexes.
#include "velko-binary-operator/pkg/mysql/api_operator.h"

#include <charconv>
#include <initializer_list>
#include <map>
#include <mutex>
#include <thread>

#include "kit/common/text.h"
#include "kit/log/log.h"
#include "velko-binary-operator/pkg/config/config.h"
#include "velko-binary-operator/pkg/utils/sql_text.h"

namespace velko::mysql {
namespace {

// Account creation reads, extends and sets the audit white list as one step.
std::mutex& WhiteListMutex() {
  // Created on first use and never deleted, so the one mutex stays valid for the rest of the
  // process and is shared by every ApiOperator in it.
  static auto* mu = new std::mutex();
  return *mu;
}

// CreateAccounts sets the white list only while its joined text is shorter than this many
// characters. A list of 949 characters is set; one of 950 or more turns the audit JSON file off
// instead.
constexpr std::size_t kWhiteListLimit = 950;

// Builds the text "invalid <what> '<value>': <expected>". For example, KeywordError("index
// method", "X", "...") gives "invalid index method 'X': ...".
kit::Error KeywordError(std::string_view what, std::string_view value, std::string_view expected) {
  return kit::PlainErrorf("invalid %s '%s': %s", std::string(what), std::string(value),
                          std::string(expected));
}

// Matches ASCII letters without regard to case, so "btree" matches "BTREE". An empty list never
// matches.
bool IsOneOf(std::string_view value, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (kit::AsciiEqualFold(value, w)) return true;
  }
  return false;
}

// The privileges whose names are several words, written with one blank
// between them; every other privilege (the dynamic ones too) is one word.
bool IsPrivilegeName(std::string_view p) {
  // Any non-empty single word of letters, digits and underscores passes without a lookup. Only
  // names with blanks must match this list, apart from case, with exactly one blank between words,
  // so "LOCK  TABLES" with two blanks is refused.
  if (!p.empty() && IsKeywordText(p)) return true;
  return IsOneOf(p, {"ALL PRIVILEGES",
                     "ALTER ROUTINE",
                     "BINLOG ADMIN",
                     "BINLOG MONITOR",
                     "BINLOG REPLAY",
                     "CONNECTION ADMIN",
                     "CREATE ROLE",
                     "CREATE ROUTINE",
                     "CREATE TABLESPACE",
                     "CREATE TEMPORARY TABLES",
                     "CREATE USER",
                     "CREATE VIEW",
                     "DELETE HISTORY",
                     "DROP ROLE",
                     "FEDERATED ADMIN",
                     "GRANT OPTION",
                     "LOCK TABLES",
                     "READ ONLY ADMIN",
                     "REPLICA MONITOR",
                     "REPLICATION CLIENT",
                     "REPLICATION MASTER ADMIN",
                     "REPLICATION REPLICA",
                     "REPLICATION SLAVE",
                     "REPLICATION SLAVE ADMIN",
                     "SET USER",
                     "SHOW CREATE ROUTINE",
                     "SHOW DATABASES",
                     "SHOW VIEW",
                     "SLAVE MONITOR"});
}

// "*" for an empty or "*" name, else the quoted name.
std::string GrantTarget(const std::string& name) {
  // Used for GRANT, where an empty database or table means every one. A database "app" with an
  // empty table gives the quoted app followed by ".*".
  if (name.empty() || name == "*") return "*";
  return QuoteIdent(name);
}

// "*" bare, any other value (the empty one too) quoted.
std::string RevokeTarget(const std::string& name) { return name == "*" ? "*" : QuoteIdent(name); }

// Only the exact upper-case "NORMAL" becomes the empty kind, which AddIndexClause leaves out to
// give a plain "ADD INDEX". "normal" passes through unchanged and is then refused by the
// UNIQUE/FULLTEXT/SPATIAL check.
std::string IndexKind(const std::string& index_type) {
  return index_type == "NORMAL" ? std::string() : index_type;
}

// ADD <kind> INDEX `name`(`c1`,`c2`) USING <method> COMMENT ?
kit::Result<std::string> AddIndexClause(const std::string& index_name,
                                        const std::vector<std::string>& columns,
                                        const std::string& index_type,
                                        const std::string& index_method) {
  // The kind and the method are spliced into the statement as text, so these keyword checks are
  // all that keeps them to known words. Their letter case is kept as given.
  std::string kind = IndexKind(index_type);
  if (!kind.empty() && !IsOneOf(kind, {"UNIQUE", "FULLTEXT", "SPATIAL"})) {
    return kit::Fail(KeywordError("index type", kind,
                                  "one of NORMAL, UNIQUE, FULLTEXT and SPATIAL is expected"));
  }
  // An empty method is left to the server, which refuses it.
  if (!index_method.empty() && !IsOneOf(index_method, {"BTREE", "HASH", "RTREE"})) {
    return kit::Fail(
        KeywordError("index method", index_method, "one of BTREE, HASH and RTREE is expected"));
  }
  // Each column is quoted and the columns are joined with commas and no blanks. An empty column
  // list gives "()".
  std::string cols;
  for (const auto& c : columns) {
    if (!cols.empty()) cols += ",";
    cols += QuoteIdent(c);
  }
  // Example: index idx on columns {a, b}, type UNIQUE, method BTREE gives "ADD UNIQUE INDEX"
  // followed by the quoted idx and "(a,b)" quoted, then "USING BTREE COMMENT ?". The caller binds
  // the ? to the index comment.
  std::string out = "ADD ";
  if (!kind.empty()) out += kind + " ";
  out += "INDEX " + QuoteIdent(index_name) + "(" + cols + ") USING " + index_method + " COMMENT ?";
  return out;
}

// Rows of SHOW INDEX as Tmp records; a column that cannot be read leaves it
// and the later ones empty.
std::vector<Tmp> ReadIndexRows(const Rows& rows) {
  // One record per row, so the size is known in advance.
  std::vector<Tmp> out;
  out.reserve(rows.Data.size());
  for (const Row& row : rows.Data) {
    // The scan calls must follow the column order of SHOW INDEX: Table, Non_unique, Key_name,
    // Seq_in_index, Column_name, Collation, Cardinality, Sub_part, Packed, Null, Index_type,
    // Comment, Index_comment. Only the Tmp fields are kept. The twelfth column goes to a local,
    // and the thirteenth (the index's own comment) becomes t.Comment.
    std::string table, collation, sub_part, packed, null, comment;
    std::int64_t seq = 0, cardinality = 0;
    Tmp t;
    RowScan(row)
        .Text(table)
        .Int(t.Nonunique)
        .Text(t.Name)
        .Int(seq)
        .Text(t.Column)
        .Text(collation)
        .Int(cardinality)
        .NullText(sub_part)
        .NullText(packed)
        .Text(null)
        .Text(t.IndexMethod)
        .Text(comment)
        .Text(t.Comment);
    // A record is pushed even when the scan stopped early, so a bad row still yields a partly
    // empty entry rather than an error.
    out.push_back(std::move(t));
  }
  return out;
}

// The group must not be empty, since front() on an empty vector is undefined. QueryIndexes only
// builds groups with at least one record, and QueryIndex checks for emptiness first. The type
// comes from the first row: Non_unique 0 gives "UNIQUE" and anything else "NORMAL". Columns keep
// the row order the server returned.
IndexesDTO IndexOf(const std::vector<Tmp>& group) {
  IndexesDTO d;
  const Tmp& first = group.front();
  d.Name = first.Name;
  d.IndexType = first.Nonunique != 0 ? "NORMAL" : "UNIQUE";
  d.IndexMethod = first.IndexMethod;
  d.Comment = first.Comment;
  for (const Tmp& t : group) d.Columns.push_back(t.Column);
  return d;
}

// The Sleeper the constructor uses when it is given none; it blocks the calling thread.
void RealSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// A GRANT line of SHOW GRANTS without its password clause ("IDENTIFIED BY
// PASSWORD '...'", "IDENTIFIED VIA plugin USING '...' OR ...", "IDENTIFIED
// WITH plugin AS '...'"), which runs to the REQUIRE or WITH that follows it
// or to the end. Run again, that clause would set the password anew, which
// lifts a forced expiry and restarts the password's age; the account's
// definition has set it already.
std::string WithoutPasswordClause(std::string_view grant) {
  using utils::SqlTokenKind;
  // `from` is where the IDENTIFIED clause starts (npos until one is found). `to` is where the kept
  // tail begins, the end of the text by default. `first` marks that the next real token is the
  // first one. `after_identified` is true only for the token right after IDENTIFIED.
  std::size_t from = std::string_view::npos, to = grant.size();
  bool first = true, after_identified = false;
  for (std::size_t i = 0; i < grant.size();) {
    const utils::SqlToken t = utils::NextSqlToken(grant, i);
    if (t.kind == SqlTokenKind::kSpace || t.kind == SqlTokenKind::kComment) {
      i = t.end;
      continue;
    }
    const std::string_view text = grant.substr(i, t.end - i);
    const bool word = t.kind == SqlTokenKind::kWord;
    if (first) {
      // Any line whose first token is not the word GRANT comes back unchanged.
      if (!word || !kit::AsciiEqualFold(text, "GRANT")) return std::string(grant);
      first = false;
    } else if (from == std::string_view::npos) {
      // Only the first IDENTIFIED starts the cut; later ones fall inside the removed clause.
      if (word && kit::AsciiEqualFold(text, "IDENTIFIED")) {
        from = i;
        after_identified = true;
        i = t.end;
        continue;
      }
    } else if (!after_identified && word &&
               (kit::AsciiEqualFold(text, "REQUIRE") || kit::AsciiEqualFold(text, "WITH"))) {
      // (A WITH right after IDENTIFIED names the plugin.)
      to = i;
      // Example: "GRANT USAGE ON *.* TO u@h IDENTIFIED WITH plugin AS '...' REQUIRE SSL". The WITH
      // after IDENTIFIED is skipped, and the cut ends at REQUIRE.
      break;
    }
    // Any other token clears the flag, so only the single token right after IDENTIFIED is exempt
    // from ending the clause.
    after_identified = false;
    i = t.end;
  }
  // A GRANT without IDENTIFIED is returned as it was.
  if (from == std::string_view::npos) return std::string(grant);
  while (from > 0 && (grant[from - 1] == ' ' || grant[from - 1] == '\t')) --from;
  // Blanks before IDENTIFIED were trimmed just above. One blank then joins the head to the tail,
  // giving "GRANT USAGE ON *.* TO u@h REQUIRE SSL" for the example.
  std::string out(grant.substr(0, from));
  // When the clause runs to the end, nothing is appended, so no trailing blank is left.
  if (to < grant.size()) {
    out += ' ';
    out += grant.substr(to);
  }
  return out;
}

}  // namespace

// The empty string passes, so callers that need a value check for emptiness themselves, as
// IsPrivilegeName does. CreateDatabase lets an empty collation through this way. Only ASCII
// letters, digits and underscores count.
bool IsKeywordText(std::string_view value) {
  for (char c : value) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// An empty list means every privilege. Otherwise each name is checked and the names are joined
// with commas, keeping their case. For example, {"SELECT", "insert"} gives "SELECT,insert", and
// {"SELECT;"} fails.
kit::Result<std::string> PrivilegeText(const std::vector<std::string>& privileges) {
  if (privileges.empty()) return std::string("all privileges");
  std::string out;
  for (const auto& p : privileges) {
    if (!IsPrivilegeName(p))
      return kit::Fail(KeywordError("privilege", p, "one privilege name is expected"));
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

// Only emptiness and commas are refused. Callers put the name into statements through QuoteIdent.
kit::Result<void> CheckUserName(std::string_view name) {
  if (name.empty())
    return kit::Fail(kit::PlainErrorf("invalid user name '': it must not be empty"));
  // A comma would add other accounts to the comma-separated white list.
  if (name.find(',') != std::string_view::npos) {
    return kit::Fail(
        kit::PlainErrorf("invalid user name '%s': it must not hold a ','", std::string(name)));
  }
  return {};
}

// Checked in order: user name, password, then the require value. ssl_value is looked at only when
// ssl is true, and it is then spliced after "require" as text, so this list keeps it to a keyword.
// "x509" passes because case is ignored.
kit::Result<void> CheckNewAccount(std::string_view name, std::string_view password, bool ssl,
                                  std::string_view ssl_value) {
  KIT_TRY(CheckUserName(name));
  if (password.empty())
    return kit::Fail(kit::PlainErrorf("invalid password: it must not be empty"));
  if (ssl && !IsOneOf(ssl_value, {"NONE", "SSL", "X509"})) {
    return kit::Fail(
        KeywordError("require clause", ssl_value, "one of NONE, SSL and X509 is expected"));
  }
  return {};
}

// A null conf falls back to the process-wide config::Conf(), and an empty sleeper falls back to
// RealSleep.
ApiOperator::ApiOperator(std::string trace_id, PoolSlot* slot, const config::Store* conf,
                         Sleeper sleeper)
    : BaseOperator(std::move(trace_id), slot),
      conf_(conf ? conf : &config::Conf()),
      sleeper_(sleeper ? std::move(sleeper) : Sleeper(RealSleep)) {}

// ---- Schemas ---------------------------------------------------------------

kit::Result<void> ApiOperator::CreateDatabase(const std::string& name,
                                              const std::string& character_set,
                                              const std::string& collation, bool is_drop) const {
  // An empty character set replaces both names, dropping any collation given. For example, ("",
  // "latin1_bin") becomes utf8mb4 with utf8mb4_general_ci. A non-empty set with an empty collation
  // keeps the empty one.
  std::string cs = character_set, coll = collation;
  if (cs.empty()) {
    cs = "utf8mb4";
    coll = "utf8mb4_general_ci";
  }
  // An empty collation is left to the server, which refuses it.
  if (!IsKeywordText(cs)) {
    return kit::Fail(KeywordError("character set", cs,
                                  "one name of letters, digits and underscores is expected"));
  }
  if (!IsKeywordText(coll)) {
    return kit::Fail(
        KeywordError("collation", coll, "one name of letters, digits and underscores is expected"));
  }
  // When the database exists and is_drop is false, the call succeeds without comparing its
  // character set or collation to the ones asked for.
  auto exists = ExistsDatabase(name);
  if (!exists) return kit::Fail(exists.error());
  if (*exists) {
    if (!is_drop) {
      kit::log::Infosf("[%s] database %s is exists, return success", traceId, name);
      return {};
    }
    // With is_drop, an existing database and all its tables are dropped before it is made again.
    KIT_TRY(DropDatabase(name));
  }
  // The database name is quoted, while the character set and collation go in as bare words, which
  // is why both must pass IsKeywordText above.
  auto r = Exec("CREATE DATABASE " + QuoteIdent(name) + " CHARACTER SET " + cs + " COLLATE " + coll);
  if (!r) {
    kit::log::Errorsf("[%s] create database %s use characterSet=%s and collation=%s failed, err=%++v",
                      traceId, name, cs, coll, r.error());
    return kit::Fail(r.error());
  }
  return {};
}

// Only a count of exactly 1 means the database exists. With no row at all, the count stays 0 and
// the result is false.
kit::Result<bool> ApiOperator::ExistsDatabase(const std::string& name) const {
  auto rows = Query("SELECT count(*) AS 'count' FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?",
                    {name});
  std::int64_t count = 0;
  if (rows && !rows->Data.empty()) {
    RowScan scan(rows->Data.front());
    // A scan failure replaces the query result, so the logging and return below handle both kinds
    // of error the same way.
    if (!scan.Int(count).ok()) rows = kit::Fail(kit::Error(scan.error()));
  }
  if (!rows) {
    kit::log::Errorsf("[%s] query database schema of %s failed, err=%++v", traceId, name, rows.error());
    return kit::Fail(rows.error());
  }
  return count == 1;
}

kit::Result<void> ApiOperator::DropDatabase(const std::string& name) const {
  auto r = Exec("DROP DATABASE IF EXISTS " + QuoteIdent(name));
  if (!r) {
    kit::log::Errorsf("[%s] drop database %s failed, err=%++v", traceId, name, r.error());
    return kit::Fail(r.error());
  }
  return {};
}

// The catalog and SQL_PATH columns are read only so the scan reaches the columns kept. A row that
// fails to scan fails the whole call, and the rows already read are dropped.
kit::Result<std::vector<DatabaseDTO>> ApiOperator::QueryDataBases() const {
  auto rows = Query(
      "SELECT CATALOG_NAME, DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME, SCHEMA_NAME, SQL_PATH "
      "FROM information_schema.SCHEMATA");
  if (!rows) return kit::Fail(rows.error());
  std::vector<DatabaseDTO> out;
  out.reserve(rows->Data.size());
  for (Row& row : rows->Data) {
    DatabaseDTO d;
    std::string catalog, sql_path;
    RowScan scan = RowScan::Consuming(row);
    scan.Text(catalog).Text(d.CharacterSetName).Text(d.CollationName).Text(d.Name).NullText(sql_path);
    if (!scan.ok()) return kit::Fail(kit::Error(scan.error()));
    out.push_back(std::move(d));
  }
  return out;
}

// No rows, whether there are no tables or no such schema, gives an empty optional rather than an
// empty list. Only a query or scan failure is an error.
kit::Result<std::optional<std::vector<TableDTO>>> ApiOperator::QueryTables(
    const std::string& database) const {
  auto rows = Query(
      "SELECT AUTO_INCREMENT, AVG_ROW_LENGTH, CHECK_TIME, CHECKSUM, CREATE_OPTIONS, CREATE_TIME, "
      "DATA_FREE, DATA_LENGTH, ENGINE, INDEX_LENGTH, MAX_DATA_LENGTH, ROW_FORMAT, TABLE_CATALOG, "
      "TABLE_COLLATION, TABLE_COMMENT, TABLE_NAME, TABLE_ROWS, TABLE_SCHEMA, TABLE_TYPE, UPDATE_TIME, "
      "VERSION FROM information_schema.`TABLES` WHERE TABLE_SCHEMA = ?",
      {database});
  if (!rows) return kit::Fail(rows.error());
  if (rows->Data.empty()) return std::optional<std::vector<TableDTO>>();
  std::vector<TableDTO> out;
  for (const Row& row : rows->Data) {
    TableDTO t;
    // The nine numeric columns in scan order: AUTO_INCREMENT, AVG_ROW_LENGTH, CHECKSUM, DATA_FREE,
    // DATA_LENGTH, INDEX_LENGTH, MAX_DATA_LENGTH, TABLE_ROWS, VERSION. They start at zero, so any
    // value the scan leaves unset comes out as "0".
    std::int64_t n[9] = {};
    RowScan scan(row);
    scan.NullInt(n[0])
        .NullInt(n[1])
        .NullText(t.CheckTime)
        .NullInt(n[2])
        .NullText(t.CreateOptions)
        .NullText(t.CreateTime)
        .NullInt(n[3])
        .NullInt(n[4])
        .NullText(t.Engine)
        .NullInt(n[5])
        .NullInt(n[6])
        .NullText(t.RowFormat)
        .NullText(t.TableCatalog)
        .NullText(t.TableCollation)
        .NullText(t.TableComment)
        .NullText(t.TableName)
        .NullInt(n[7])
        .NullText(t.TableSchema)
        .NullText(t.TableType)
        .NullText(t.UpdateTime)
        .NullInt(n[8]);
    if (!scan.ok()) return kit::Fail(kit::Error(scan.error()));
    // The numbers are turned back into decimal text for the DTO, with each n index mapped to its
    // field as listed above.
    t.AutoIncrement = std::to_string(n[0]);
    t.AvgRowLength = std::to_string(n[1]);
    t.Checksum = std::to_string(n[2]);
    t.DataFree = std::to_string(n[3]);
    t.DataLength = std::to_string(n[4]);
    t.IndexLength = std::to_string(n[5]);
    t.MaxDataLength = std::to_string(n[6]);
    t.TableRows = std::to_string(n[7]);
    t.Version = std::to_string(n[8]);
    out.push_back(std::move(t));
  }
  return std::optional<std::vector<TableDTO>>(std::move(out));
}

// ---- Accounts --------------------------------------------------------------

kit::Result<std::vector<UserBO>> ApiOperator::QueryUsers(const std::string& user_name,
                                                         const std::string& host) const {
  // An empty host lists the user on every host; otherwise only the exact user and host pair is
  // returned.
  auto rows = host.empty()
                  ? Query("select user,authentication_string,host from mysql.user where user = ?",
                          {user_name})
                  : Query("select user,authentication_string,host from mysql.user where user = ? and "
                          "host = ?",
                          {user_name, host});
  if (!rows) return kit::Fail(rows.error());
  std::vector<UserBO> out;
  for (const Row& row : rows->Data) {
    UserBO u;
    RowScan scan(row);
    scan.Text(u.User).Text(u.AuthenticationString).Text(u.Host);
    if (!scan.ok()) return kit::Fail(kit::Error(scan.error()));
    out.push_back(std::move(u));
  }
  return out;
}

// Tries up to three times, waiting one second through sleeper_ after each failure, the last one
// included. It then only logs. The caller never learns of the failure, and failure_format must
// take the trace id and the error in that order.
void ApiOperator::SetWithRetry(const std::string& name, const std::string& value,
                               std::string_view failure_format) const {
  kit::Result<void> r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = SetVariable(name, value, 1);
    if (r) return;
    sleeper_(std::chrono::seconds(1));
  }
  kit::log::Errorsf(failure_format, traceId, r.error());
}

// With grant null, each missing host gets "CREATE USER ... IDENTIFIED BY ?". Otherwise it gets
// "GRANT <grant> TO ... IDENTIFIED BY ?", so the account is made by the grant. Hosts that already
// have the account are skipped.
kit::Result<void> ApiOperator::CreateAccounts(const std::string& name, const std::string& password,
                                              const std::vector<std::string>& hosts, bool ssl,
                                              const std::string& ssl_value,
                                              const std::string* grant) const {
  // The input is checked before the lock, so bad input never waits on other callers.
  if (auto bad = CheckNewAccount(name, password, ssl, ssl_value); !bad) {
    kit::log::Errorsf("[%s] create user %s failed, err=%++v", traceId, name, bad.error());
    return bad;
  }

  // Held until return, across every statement below, so callers in this process take turns
  // reading, extending and setting the white list.
  std::lock_guard lock(WhiteListMutex());
  // Existing hosts are read once, before any account is made.
  auto users = QueryUsers(name, "");
  if (!users) {
    kit::log::Errorsf("[%s] query user list by user '%s' failed, err=%++v", traceId, name,
                      users.error());
    return kit::Fail(users.error());
  }
  auto white = ShowVariableLike("audit_whitelist_users");
  if (!white) {
    kit::log::Errorsf("[%s] query audit_whitelist_users failed, err=%++v", traceId, white.error());
    return kit::Fail(white.error());
  }
  // The name is appended once, however many hosts are made, even when all of them existed. For
  // example, a list "a,b" with name c gives "a,b,c". An empty current value gives just "c".
  std::string list = name;
  if (!white->empty() && !white->front().Value.empty()) list = white->front().Value + "," + name;

  for (const std::string& host : hosts) {
    bool exists = false;
    // The host match is exact and case-sensitive.
    for (const UserBO& u : *users) exists |= u.Host == host;
    if (exists) {
      kit::log::Infosf("[%s] user %s@%s is exists, ignore", traceId, name, host);
      continue;
    }
    std::string sql = grant ? "GRANT " + *grant + " TO " : std::string("CREATE USER ");
    sql += QuoteIdent(name) + "@" + QuoteIdent(host) + " IDENTIFIED BY ?";
    if (ssl) sql += " require " + ssl_value;
    // The password is bound as a parameter, not spliced into the text. Only ssl_value, checked in
    // CheckNewAccount, is spliced.
    auto r = Exec(sql, {Arg::Secret(password)});
    if (!r) {
      kit::log::Errorsf("[%s] create user %s@%s failed, err=%++v", traceId, name, host, r.error());
      // Returning here leaves the accounts on earlier hosts in place and the white list unchanged.
      return kit::Fail(r.error());
    }
  }

  // The audit settings are touched only when the server reports audit_whitelist_users at all.
  // Failures there are only logged, and the call still succeeds.
  if (!white->empty()) {
    if (list.size() < kWhiteListLimit) {
      SetWithRetry("audit_whitelist_users", list, "[%s] set audit whitelist users failed, err=%++v");
    } else {
      SetWithRetry("audit_json_file", "OFF", "[%s] stop audit plugin failed, err=%++v");
    }
  }
  return {};
}

kit::Result<void> ApiOperator::CreateUser(const std::string& name, const std::string& password,
                                          const std::vector<std::string>& hosts, bool ssl,
                                          const std::string& ssl_value) const {
  return CreateAccounts(name, password, hosts, ssl, ssl_value, nullptr);
}

// Example: no privileges with an empty database and table gives "all privileges ON *.*".
kit::Result<void> ApiOperator::CreateAndGrantUser(const std::string& name, const std::string& password,
                                                  const std::vector<std::string>& hosts,
                                                  const std::vector<std::string>& privileges,
                                                  const std::string& database,
                                                  const std::string& table_name, bool ssl,
                                                  const std::string& ssl_value) const {
  auto priv = PrivilegeText(privileges);
  if (!priv) return kit::Fail(priv.error());
  std::string grant = *priv + " ON " + GrantTarget(database) + "." + GrantTarget(table_name);
  return CreateAccounts(name, password, hosts, ssl, ssl_value, &grant);
}

// The name and privileges are checked before the hosts, so bad input fails even with an empty host
// list.
kit::Result<void> ApiOperator::GrantUser(const std::vector<std::string>& privileges,
                                         const std::string& database, const std::string& table_name,
                                         const std::string& user_name,
                                         const std::vector<std::string>& hosts) const {
  KIT_TRY(CheckUserName(user_name));
  auto priv = PrivilegeText(privileges);
  if (!priv) return kit::Fail(priv.error());
  std::string db = GrantTarget(database), table = GrantTarget(table_name);
  // With no hosts, nothing is opened and the call succeeds.
  if (hosts.empty()) return {};
  // A session of its own (its connection is closed afterwards, so its
  // sql_mode goes with it) in which a GRANT to an account that does not
  // exist is refused instead of making the account without a password.
  Pool* p = pool();
  // Without a pool, the failure is carried into mode and then into the first host's result, so it
  // is logged and returned as that grant's failure.
  auto session = p ? p->Begin(kDefaultTimeouts)
                   : kit::Result<std::unique_ptr<Tx>>(
                         kit::Fail(kit::Error(std::string(kPoolNotInit))));
  // NULLIF and CONCAT_WS skip an empty current mode, so "" becomes "NO_AUTO_CREATE_USER" and
  // "STRICT_TRANS_TABLES" becomes "STRICT_TRANS_TABLES,NO_AUTO_CREATE_USER", with no stray comma.
  kit::Result<ExecResult> mode =
      session ? ExecBySession(session->get(),
                              "SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), "
                              "'NO_AUTO_CREATE_USER')")
              : kit::Result<ExecResult>(kit::Fail(session.error()));
  // 1231 (a value the variable cannot take): a server without that mode,
  // whose GRANT never makes an account.
  if (!mode && ErrorNumber(mode.error()) == 1231) mode = ExecResult{};
  // Each grant runs in the session, and the first failure ends the loop. Grants to earlier hosts
  // stay in place.
  for (const std::string& host : hosts) {
    auto r = mode ? ExecBySession(session->get(), "GRANT " + *priv + " ON " + db + "." + table +
                                                      " TO " + QuoteIdent(user_name) + "@" +
                                                      QuoteIdent(host))
                  : kit::Result<ExecResult>(kit::Fail(mode.error()));
    if (!r) {
      kit::log::Errorsf("[%s] grant %s on %s.%s to user %s@%s failed, err=%++v", traceId, *priv, db,
                        table, user_name, host, r.error());
      return kit::Fail(r.error());
    }
  }
  return {};
}

// Unlike GrantUser, this goes through Exec without a session of its own or a sql_mode change, and
// does not check the user name. An empty host list does nothing.
kit::Result<void> ApiOperator::RevokeUser(const std::vector<std::string>& privileges,
                                          const std::string& database, const std::string& table_name,
                                          const std::string& user_name,
                                          const std::vector<std::string>& hosts) const {
  auto priv = PrivilegeText(privileges);
  if (!priv) return kit::Fail(priv.error());
  std::string db = RevokeTarget(database), table = RevokeTarget(table_name);
  for (const std::string& host : hosts) {
    auto r = Exec("REVOKE " + *priv + " ON " + db + "." + table + " FROM " + QuoteIdent(user_name) +
                  "@" + QuoteIdent(host));
    if (!r) {
      kit::log::Errorsf("[%s] revoke %s on %s.%s from user %s@%s failed, err=%++v", traceId, *priv, db,
                        table, user_name, host, r.error());
      return kit::Fail(r.error());
    }
  }
  return {};
}

// The first failure stops the loop, and earlier hosts stay dropped. Without IF EXISTS, a missing
// account is a failure.
kit::Result<void> ApiOperator::DropUser(const std::string& name,
                                        const std::vector<std::string>& hosts) const {
  for (const std::string& host : hosts) {
    auto r = Exec("DROP USER " + QuoteIdent(name) + "@" + QuoteIdent(host));
    if (!r) {
      kit::log::Errorsf("[%s] drop user %s@%s failed, err=%++v", traceId, name, host, r.error());
      return kit::Fail(r.error());
    }
  }
  return {};
}

namespace {

// The sql_mode of the account copy and put-back: the server's default one,
// whatever the global mode says, so that SHOW CREATE USER and SHOW GRANTS
// print their texts (quotes, backslashes) as they are read back, and a
// GRANT to an account that is gone is refused instead of making it without
// a password. A server that does not know NO_AUTO_CREATE_USER never makes
// an account by GRANT and takes the mode without it.
constexpr std::string_view kAccountSqlMode =
    "SET SESSION sql_mode = "
    "'STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION'";
// The same mode without NO_AUTO_CREATE_USER, for a server that refuses that name with 1231.
constexpr std::string_view kAccountSqlModeWithoutAutoCreate =
    "SET SESSION sql_mode = "
    "'STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'";

// The server's refusals of a statement about an account that does not
// exist: "Can't find any matching row in the user table" (a GRANT where it
// makes no account), a GRANT where the server never makes one, and a failed
// account operation (ALTER USER).
bool AccountMissing(const kit::Error& err) {
  // Only these three error numbers count. Callers treat any other error as an ordinary failure.
  const int n = ErrorNumber(err);
  return n == 1133 || n == 1410 || n == 1396;
}

}  // namespace

// Opens a session and sets the fixed mode, trying the shorter mode only on error 1231. The caller
// owns the returned session, and every later statement of a copy or put-back must run on it to see
// the mode.
kit::Result<std::unique_ptr<Tx>> ApiOperator::AccountSession() const {
  Pool* p = pool();
  if (!p) return kit::Fail(kit::Error(std::string(kPoolNotInit)));
  auto session = p->Begin(kDefaultTimeouts);
  if (!session) return session;
  auto mode = ExecBySession(session->get(), kAccountSqlMode);
  // 1231 (a value the variable cannot take): a server without that mode.
  if (!mode && ErrorNumber(mode.error()) == 1231) {
    mode = ExecBySession(session->get(), kAccountSqlModeWithoutAutoCreate);
  }
  if (!mode) return kit::Fail(mode.error());
  return session;
}

// Host names are compared without case. A count that cannot be read leaves n at 0, which reads as
// no account.
kit::Result<bool> ApiOperator::AccountExists(Tx* session, const std::string& name,
                                             const std::string& host) const {
  auto rows = QueryBySession(
      session, "SELECT COUNT(*) FROM mysql.user WHERE User = ? AND LOWER(Host) = LOWER(?)",
      {name, host});
  if (!rows) return kit::Fail(rows.error());
  std::int64_t n = 0;
  if (!rows->Data.empty()) RowScan(rows->Data.front()).Int(n);
  return n > 0;
}

// Per host it reads SHOW CREATE USER, then SHOW GRANTS with each password clause removed, then the
// password's age. The first failure on any host discards all copies and fails the call, so a
// caller gets either every host or none.
kit::Result<std::vector<AccountCopy>> ApiOperator::CopyAccounts(
    const std::string& name, const std::vector<std::string>& hosts) const {
  // One session for all, with the fixed sql_mode: a server that can show an
  // account's hash as hex (a caching_sha2_password hash holds any byte,
  // which the plain form does not quote back as a literal that reads the
  // same) is asked to. The session is a connection of its own, closed
  // afterwards, so its settings never go back to the pool.
  auto session = AccountSession();
  // hex stays a success when the server lacks print_identified_with_as_hex, so the plain form is
  // read.
  kit::Result<void> hex;
  if (session) {
    auto has_hex =
        QueryBySession(session->get(), "SHOW VARIABLES LIKE 'print_identified_with_as_hex'");
    if (!has_hex) {
      hex = kit::Fail(has_hex.error());
    } else if (!has_hex->Data.empty()) {
      if (auto r = ExecBySession(session->get(), "SET SESSION print_identified_with_as_hex = ON");
          !r) {
        hex = kit::Fail(r.error());
      }
    }
  }
  std::vector<AccountCopy> copies;
  copies.reserve(hosts.size());
  for (const std::string& host : hosts) {
    const std::string account = QuoteIdent(name) + "@" + QuoteIdent(host);
    AccountCopy copy{host, {}, {}};
    // SHOW CREATE USER fails for an account that does not exist.
    kit::Result<Rows> made = !session ? kit::Result<Rows>(kit::Fail(session.error()))
                             : !hex   ? kit::Result<Rows>(kit::Fail(hex.error()))
                                    : QueryBySession(session->get(), "SHOW CREATE USER " + account);
    // Each step runs only when the one before it succeeded and otherwise carries that earlier
    // error. A session or hex failure therefore shows up on the first host.
    kit::Result<Rows> grants = made ? QueryBySession(session->get(), "SHOW GRANTS FOR " + account)
                                    : kit::Result<Rows>(kit::Fail(made.error()));
    if (grants) {
      // Only the first column of each row is kept, and NULL cells are skipped.
      for (const Row& row : made->Data) {
        if (!row.empty() && row.front()) copy.create.push_back(*row.front());
      }
      for (const Row& row : grants->Data) {
        if (!row.empty() && row.front()) copy.grants.push_back(WithoutPasswordClause(*row.front()));
      }
    }
    // The age is read only when there is a definition, since without one the copy fails anyway.
    kit::Result<void> age = !grants || copy.create.empty()
                                ? kit::Result<void>()
                                : CopyPasswordAge(session->get(), name, host, copy);
    // A definition with no rows counts as a failure even though SHOW CREATE USER succeeded.
    if (!grants || copy.create.empty() || !age) {
      kit::Error err = !grants              ? grants.error()
                       : copy.create.empty() ? kit::PlainErrorf("user %s@%s has no definition", name, host)
                                             : age.error();
      kit::log::Errorsf("[%s] copy user %s@%s failed, err=%++v", traceId, name, host, err);
      return kit::Fail(err);
    }
    copies.push_back(std::move(copy));
  }
  return copies;
}

namespace {

// The whole text must be a decimal integer that fits in 64 bits. NULL, "", "12abc", "1.5" and an
// overflowing number all give nullopt, and std::from_chars refuses a leading '+'.
std::optional<std::int64_t> ReadInt(const std::optional<std::string>& text) {
  std::int64_t v = 0;
  if (!text) return std::nullopt;
  const char* end = text->data() + text->size();
  auto [at, ec] = std::from_chars(text->data(), end, v);
  if (ec != std::errc() || at != end) return std::nullopt;
  return v;
}

}  // namespace

kit::Result<void> ApiOperator::CopyPasswordAge(Tx* session, const std::string& name,
                                               const std::string& host, AccountCopy& copy) const {
  // The time the password was set, its lifetime in days (the server's
  // default where the account names none; 0 for none) and the server's now.
  // The server keeps host names in lower case.
  auto rows = QueryBySession(
      session,
      "SELECT JSON_UNQUOTE(JSON_EXTRACT(Priv, '$.password_last_changed')), "
      "IFNULL(NULLIF(JSON_EXTRACT(Priv, '$.password_lifetime'), -1), "
      "@@default_password_lifetime), UNIX_TIMESTAMP() "
      "FROM mysql.global_priv WHERE User = ? AND LOWER(Host) = LOWER(?)",
      {name, host});
  // Set before the result is known, and overwritten only on the fallbacks below.
  copy.age_store = PasswordAgeStore::kGlobalPriv;
  // 1146: no such table, a server that keeps its accounts in mysql.user.
  if (!rows && ErrorNumber(rows.error()) == 1146) {
    rows = QueryBySession(session,
                          "SELECT UNIX_TIMESTAMP(password_last_changed), "
                          "IFNULL(password_lifetime, @@default_password_lifetime), UNIX_TIMESTAMP() "
                          "FROM mysql.user WHERE User = ? AND LOWER(Host) = LOWER(?)",
                          {name, host});
    copy.age_store = PasswordAgeStore::kUserTable;
    // 1054: no such column, a server without password lifetimes.
    if (!rows && ErrorNumber(rows.error()) == 1054) {
      copy.age_store = PasswordAgeStore::kNone;
      return {};
    }
  }
  if (!rows) return kit::Fail(rows.error());
  // Exactly one row of three cells is needed. An account missing from the chosen table is an
  // error, not an absent age.
  if (rows->Data.size() != 1 || rows->Data[0].size() != 3) {
    return kit::Fail(kit::PlainErrorf("user %s@%s has no password age", name, host));
  }
  const Row& row = rows->Data[0];
  // password_changed is nullopt when the cell is NULL or not an integer. An unreadable lifetime or
  // now reads as 0, which means no expiry.
  copy.password_changed = ReadInt(row[0]);
  const std::int64_t lifetime = ReadInt(row[1]).value_or(0);
  const std::int64_t now = ReadInt(row[2]).value_or(0);
  // A time of 0 is a forced expiry, which the definition carries.
  copy.expired_by_age = copy.password_changed && *copy.password_changed > 0 && lifetime > 0 &&
                        *copy.password_changed + lifetime * 86400 <= now;
  return {};
}

// Both outputs are cleared first, so they reflect only this call. With no age store or no known
// time, it does nothing and succeeds with written false.
kit::Result<void> ApiOperator::RestorePasswordAge(Tx* session, const std::string& name,
                                                  const AccountCopy& copy, bool& written,
                                                  bool& gone) const {
  written = false;
  gone = false;
  if (copy.age_store == PasswordAgeStore::kNone || !copy.password_changed) return {};
  const std::int64_t changed = *copy.password_changed;
  // The same Unix seconds are written either way: as a JSON number in global_priv, or through
  // FROM_UNIXTIME into the mysql.user column.
  kit::Result<ExecResult> r =
      copy.age_store == PasswordAgeStore::kGlobalPriv
          ? ExecBySession(session,
                          "UPDATE mysql.global_priv SET Priv = JSON_SET(Priv, "
                          "'$.password_last_changed', ?) WHERE User = ? AND LOWER(Host) = LOWER(?)",
                          {changed, name, copy.host})
          : ExecBySession(session,
                          "UPDATE mysql.user SET password_last_changed = FROM_UNIXTIME(?) "
                          "WHERE User = ? AND LOWER(Host) = LOWER(?)",
                          {changed, name, copy.host});
  // No row changed: the account is gone, or its time was the same already
  // (copied within the second it was made).
  if (r && r->RowsAffected == 0) {
    // When the account still stands, the unchanged row counts as written and the flush still runs.
    auto exists = AccountExists(session, name, copy.host);
    if (!exists) return kit::Fail(exists.error());
    if (!*exists) {
      gone = true;
      return kit::Fail(kit::PlainErrorf("it changed no row, and no such account stands"));
    }
  }
  // The server reads the changed table only when told to.
  if (r) {
    // written is set before the flush, so a failed flush returns an error with written true. The
    // caller reports that age as taking effect at the next privilege reload.
    written = true;
    r = ExecBySession(session, "FLUSH PRIVILEGES");
  }
  if (!r) return kit::Fail(r.error());
  return {};
}

// One session for all copies. For each one it drops any current account, replays the definition,
// puts back the password age and replays the grants. Every failure is added to one message and the
// next copy is still tried. *gone, when given, tells whether an account vanished midway.
kit::Result<void> ApiOperator::RestoreAccounts(const std::string& name,
                                               const std::vector<AccountCopy>& copies,
                                               bool* gone) const {
  if (gone) *gone = false;
  // What did not come back, for the reply.
  std::string missing;
  // Entries are joined with "; " into the single error returned at the end.
  auto add = [&missing](std::string what) {
    if (!missing.empty()) missing += "; ";
    missing += what;
  };
  // Another session dropped the account after it was made again here.
  auto dropped = [&](const AccountCopy& copy, std::string_view statement, const kit::Error& err) {
    // *gone is set only when the caller asked for it.
    if (gone) *gone = true;
    kit::log::Errorsf("[%s] user %s@%s is gone: %s found no such account, err=%++v", traceId, name,
                      copy.host, std::string(statement), err);
    add(kit::Sprintf(
        "user %s@%s is gone: another session dropped it meanwhile (%s found no such account), "
        "err=%++v",
        name, copy.host, std::string(statement), err));
  };
  // Without a session nothing runs, and every copy is listed as not put back.
  auto session = AccountSession();
  if (!session) {
    kit::log::Errorsf("[%s] put back user %s failed, err=%++v", traceId, name, session.error());
    for (const AccountCopy& copy : copies) {
      add(kit::Sprintf("user %s@%s not put back, err=%++v", name, copy.host, session.error()));
    }
    return kit::Fail(kit::PlainErrorf("%s", missing));
  }
  Tx* s = session->get();
  for (const AccountCopy& copy : copies) {
    const std::string account = QuoteIdent(name) + "@" + QuoteIdent(copy.host);
    // The drop comes first, so a current account on this host is replaced by the copy. Definition
    // statements run in order and stop at the first failure, which can leave the account dropped.
    kit::Result<ExecResult> r = ExecBySession(s, "DROP USER IF EXISTS " + account);
    for (std::size_t i = 0; r && i < copy.create.size(); ++i) r = ExecBySession(s, copy.create[i]);
    if (!r) {
      kit::log::Errorsf("[%s] put back user %s@%s failed, err=%++v", traceId, name, copy.host,
                        r.error());
      add(kit::Sprintf("user %s@%s not put back, err=%++v", name, copy.host, r.error()));
      // The other accounts are still put back.
      continue;
    }
    // A refusal that reads as a missing account, and no such account
    // stands.
    auto gone_now = [&](const kit::Error& err) {
      // A failed existence check counts as not gone, so the refusal is reported as an ordinary
      // failure.
      if (!AccountMissing(err)) return false;
      auto exists = AccountExists(s, name, copy.host);
      return exists && !*exists;
    };
    bool age_written = false, age_gone = false;
    // A failed age restore is reported, and the grants are still replayed unless the account
    // turned out to be gone.
    if (auto age = RestorePasswordAge(s, name, copy, age_written, age_gone); !age) {
      if (age_gone) {
        dropped(copy, "the update of its password age", age.error());
        continue;
      }
      kit::log::Errorsf("[%s] put back password age of user %s@%s failed, err=%++v", traceId, name,
                        copy.host, age.error());
      // Its password got a new age: one that was past its lifetime is
      // marked expired, as the server would have found it.
      kit::Result<ExecResult> expire;
      // expired_by_age was worked out in CopyPasswordAge from the copied time, the lifetime and
      // the server's time then.
      if (copy.expired_by_age) {
        expire = ExecBySession(s, "ALTER USER " + account + " PASSWORD EXPIRE");
        if (!expire && gone_now(expire.error())) {
          dropped(copy, "ALTER USER", expire.error());
          continue;
        }
      }
      // (A time written but not read by the server stays in the table: the
      // grants below leave it there, and the next reload reads it.)
      add(kit::Sprintf("password age of user %s@%s not put back (%s), err=%++v", name, copy.host,
                       copy.expired_by_age ? (expire ? "its password is marked expired"
                                                     : "its password could not be marked expired")
                       : age_written       ? "its age is written back but takes effect at the "
                                             "server's next privilege reload"
                                           : "it starts anew",
                       age.error()));
    }
    // A grant on an object that is gone (the server keeps a table's grants
    // after the table is dropped, but refuses to grant on it) does not keep
    // the account's other grants, roles and default role from coming back.
    // A grant that finds the account itself gone ends its put-back.
    for (const std::string& grant : copy.grants) {
      // Grants are replayed in the order SHOW GRANTS gave them, and each failure is handled alone.
      auto g = ExecBySession(s, grant);
      if (g) continue;
      // The masked text is what goes into logs and the reply, never the grant as run.
      const std::string shown = utils::MaskSqlPasswords(grant);
      if (gone_now(g.error())) {
        dropped(copy, "grant [" + shown + "]", g.error());
        // The rest of this account's grants are skipped, and the loop moves on to the next copy.
        break;
      }
      kit::log::Errorsf("[%s] put back grant [%s] of user %s@%s failed, err=%++v", traceId, shown,
                        name, copy.host, g.error());
      add(kit::Sprintf("grant [%s] of user %s@%s not put back, err=%++v", shown, name, copy.host,
                       g.error()));
    }
  }
  // Success only when every copy came back in full.
  if (missing.empty()) return {};
  return kit::Fail(kit::PlainErrorf("%s", missing));
}

// ---- Indexes ---------------------------------------------------------------

kit::Result<std::vector<IndexesDTO>> ApiOperator::QueryIndexes(const std::string& database,
                                                               const std::string& table_name) const {
  // Both names are quoted. This log line carries no trace id.
  auto rows = Query("SHOW INDEX FROM " + QuoteIdent(database) + "." + QuoteIdent(table_name));
  if (!rows) {
    kit::log::Errorsf("query indexes of %s.%s failed, err=%++v", database, table_name, rows.error());
    return kit::Fail(rows.error());
  }
  // A std::map keyed by index name, so the indexes come back sorted by name in byte order, while
  // each index keeps the server's row order for its columns.
  std::map<std::string, std::vector<Tmp>> groups;
  for (Tmp& t : ReadIndexRows(*rows)) groups[t.Name].push_back(std::move(t));
  std::vector<IndexesDTO> out;
  for (const auto& [name, group] : groups) out.push_back(IndexOf(group));
  return out;
}

kit::Result<std::optional<IndexesDTO>> ApiOperator::QueryIndex(const std::string& database,
                                                               const std::string& table_name,
                                                               const std::string& index_name) const {
  // The index name is bound as a parameter to the WHERE filter.
  auto rows = Query("SHOW INDEX FROM " + QuoteIdent(database) + "." + QuoteIdent(table_name) +
                        " WHERE key_name = ?",
                    {index_name});
  if (!rows) {
    kit::log::Errorsf("query indexes of %s.%s failed, err=%++v", database, table_name, rows.error());
    return kit::Fail(rows.error());
  }
  std::vector<Tmp> tmp = ReadIndexRows(*rows);
  // No rows, meaning no such index, gives an empty optional.
  if (tmp.empty()) return std::optional<IndexesDTO>();
  return std::optional<IndexesDTO>(IndexOf(tmp));
}

kit::Result<void> ApiOperator::CreateIndex(const std::string& database, const std::string& table_name,
                                           const std::string& index_name, const std::string& comment,
                                           const std::vector<std::string>& columns,
                                           const std::string& index_type,
                                           const std::string& index_method) const {
  auto add = AddIndexClause(index_name, columns, index_type, index_method);
  // A validation failure is carried into r, so it is logged and returned the same way as a failure
  // of the statement. The statement runs with kLongStatementTimeouts.
  kit::Result<ExecResult> r = add ? WithTimeouts(kLongStatementTimeouts)
                                        .Exec("ALTER TABLE " + QuoteIdent(database) + "." +
                                                  QuoteIdent(table_name) + " " + *add,
                                              {comment})
                                  : kit::Result<ExecResult>(kit::Fail(add.error()));
  if (!r) {
    kit::log::Errorsf("[%s] create index(%v) %s in %s.%s by %s %s failed, err=%++v", traceId, columns,
                      index_name, database, table_name, IndexKind(index_type), index_method,
                      r.error());
    return kit::Fail(r.error());
  }
  return {};
}

// The index is dropped and added again under the same name in one ALTER TABLE statement, so it
// cannot be renamed here. Validation failures follow the same path as in CreateIndex.
kit::Result<void> ApiOperator::ModifyIndex(const std::string& database, const std::string& table_name,
                                           const std::string& index_name, const std::string& comment,
                                           const std::vector<std::string>& columns,
                                           const std::string& index_type,
                                           const std::string& index_method) const {
  auto add = AddIndexClause(index_name, columns, index_type, index_method);
  kit::Result<ExecResult> r =
      add ? WithTimeouts(kLongStatementTimeouts)
                .Exec("ALTER TABLE " + QuoteIdent(database) + "." + QuoteIdent(table_name) +
                          " DROP INDEX " + QuoteIdent(index_name) + ", " + *add,
                      {comment})
          : kit::Result<ExecResult>(kit::Fail(add.error()));
  if (!r) {
    kit::log::Errorsf("[%s] edit index %s in %s.%s failed, err=%++v", traceId, index_name, database,
                      table_name, r.error());
    return kit::Fail(r.error());
  }
  return {};
}

kit::Result<void> ApiOperator::DropIndex(const std::string& database, const std::string& table_name,
                                         const std::string& index_name) const {
  // Uses the long timeouts like CreateIndex. A missing index comes back from the server as a
  // failure.
  auto r = WithTimeouts(kLongStatementTimeouts)
               .Exec("ALTER TABLE " + QuoteIdent(database) + "." + QuoteIdent(table_name) +
                     " DROP INDEX " + QuoteIdent(index_name));
  if (!r) {
    kit::log::Errorsf("[%s] drop index %s in %s.%s failed, err=%++v", traceId, index_name, database,
                      table_name, r.error());
    return kit::Fail(r.error());
  }
  return {};
}

}  // namespace velko::mysql
