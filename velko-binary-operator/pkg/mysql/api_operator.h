// ApiOperator: the statements of the management requests: schemas, tables,
// accounts and indexes; InnoDB transactions, locks and the engine report;
// server variables, the process list and the standby's replica channel.
//
// Request values reach statements only as bound values or escaped string
// literals, names only as quoted identifiers (backticks doubled); values that
// stand where the server expects a keyword are accepted only as one word the
// server takes there, else refused before any statement runs: a privilege
// name (one word, or one of the names of several words), a character set or
// collation name (letters, digits, underscores), an index kind (UNIQUE,
// FULLTEXT, SPATIAL), an index method (BTREE, HASH, RTREE) and a require
// clause (NONE, SSL, X509). An account is never made without a name or a
// password. A password never reaches a log line.
//
// Errors are returned as the pool or the server gave them (a variable's set
// hides its value in them); the handlers add their codes. Each method's
// failure line is written as its comment says.
//
// Thread-safe: values are made per request; account creation is serialised
// process-wide (the audit white list is read, extended and set by one
// creation at a time).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velko-binary-operator/pkg/config/store.h"
#include "velko-binary-operator/pkg/mysql/base_operator.h"
#include "velko-binary-operator/pkg/mysql/records.h"

namespace velko::mysql {

// What the server says of its binary logs.
struct BinlogsBO {
  bool LogBin = false;
  std::string Basename;            // folder and base name, without number; "" when off
  std::vector<std::string> Files;  // file names, oldest first
};

// How a variable's value shows in the log lines and errors of a set: as the
// SQL line shows a literal.
inline constexpr std::string_view kShownVariableValue = "'***'";

class ApiOperator : public BaseOperator {
 public:
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  // `conf` holds the mysql keys QueryVariables connects with; `sleeper`
  // makes the pauses between white-list attempts.
  explicit ApiOperator(std::string trace_id, PoolSlot* slot = &DB(),
                       const config::Store* conf = nullptr, Sleeper sleeper = {});

  // ---- Schemas, tables, accounts, indexes ----
  kit::Result<void> CreateDatabase(const std::string& name, const std::string& character_set,
                                   const std::string& collation, bool is_drop) const;
  kit::Result<std::vector<DatabaseDTO>> QueryDataBases() const;
  kit::Result<bool> ExistsDatabase(const std::string& name) const;
  kit::Result<void> DropDatabase(const std::string& name) const;
  // nullopt when the schema has no tables.
  kit::Result<std::optional<std::vector<TableDTO>>> QueryTables(const std::string& database) const;
  kit::Result<std::vector<UserBO>> QueryUsers(const std::string& user_name,
                                              const std::string& host) const;
  kit::Result<void> CreateUser(const std::string& name, const std::string& password,
                               const std::vector<std::string>& hosts, bool ssl,
                               const std::string& ssl_value) const;
  kit::Result<void> CreateAndGrantUser(const std::string& name, const std::string& password,
                                       const std::vector<std::string>& hosts,
                                       const std::vector<std::string>& privileges,
                                       const std::string& database, const std::string& table_name,
                                       bool ssl, const std::string& ssl_value) const;
  // Runs its GRANTs on a session of its own whose sql_mode holds
  // NO_AUTO_CREATE_USER where the server knows that mode (one that does not
  // never makes an account by GRANT), so a grant never makes an account.
  kit::Result<void> GrantUser(const std::vector<std::string>& privileges, const std::string& database,
                              const std::string& table_name, const std::string& user_name,
                              const std::vector<std::string>& hosts) const;
  kit::Result<void> RevokeUser(const std::vector<std::string>& privileges,
                               const std::string& database, const std::string& table_name,
                               const std::string& user_name,
                               const std::vector<std::string>& hosts) const;
  kit::Result<void> DropUser(const std::string& name, const std::vector<std::string>& hosts) const;
  // The account `name` at each host, copied before it is replaced; fails
  // (logged "[%s] copy user %s@%s failed, err=%++v") when one does not exist.
  kit::Result<std::vector<AccountCopy>> CopyAccounts(const std::string& name,
                                                     const std::vector<std::string>& hosts) const;
  // Puts copied accounts back: whatever stands at each host now is dropped
  // (DROP USER IF EXISTS) and the copy's definition runs; when either fails
  // nothing more runs for that account (logged "[%s] put back user %s@%s
  // failed, err=%++v"). The time its password was set is written back (and
  // the privileges reloaded), so that its lifetime runs on from where it
  // was; when that fails (logged "[%s] put back password age of user %s@%s
  // failed, err=%++v") a password that was past its lifetime is marked
  // expired. Then every copied grant runs, one the server
  // refuses (on an object that is gone) logged "[%s] put back grant [%s] of
  // user %s@%s failed, err=%++v" and the rest still run. Every copy is
  // tried; an error naming each account and grant that did not come back
  // (or whose password age did not) is returned when anything did not.
  // The copy and the put-back each run on a session of their own with one
  // fixed sql_mode (kAccountSqlMode), whatever the server's global one, so
  // that the texts the server printed read back as they were meant. Where a
  // statement of the put-back finds the account gone (another session
  // dropped it meanwhile: a grant refused for a missing account, a password
  // age that changes no row), nothing more runs for it, the error names
  // that, and `gone` (when given) is set.
  kit::Result<void> RestoreAccounts(const std::string& name, const std::vector<AccountCopy>& copies,
                                    bool* gone = nullptr) const;
  kit::Result<std::vector<IndexesDTO>> QueryIndexes(const std::string& database,
                                                    const std::string& table_name) const;
  kit::Result<std::optional<IndexesDTO>> QueryIndex(const std::string& database,
                                                    const std::string& table_name,
                                                    const std::string& index_name) const;
  kit::Result<void> CreateIndex(const std::string& database, const std::string& table_name,
                                const std::string& index_name, const std::string& comment,
                                const std::vector<std::string>& columns,
                                const std::string& index_type,
                                const std::string& index_method) const;
  kit::Result<void> ModifyIndex(const std::string& database, const std::string& table_name,
                                const std::string& index_name, const std::string& comment,
                                const std::vector<std::string>& columns,
                                const std::string& index_type,
                                const std::string& index_method) const;
  kit::Result<void> DropIndex(const std::string& database, const std::string& table_name,
                              const std::string& index_name) const;

  // ---- InnoDB ----
  kit::Result<std::vector<TransactionDTO>> QueryExecutingTrasactions() const;
  kit::Result<std::vector<LockDTO>> QueryInnodbLocks() const;
  kit::Result<std::vector<LockWaitDTO>> QueryInnodbLockWait() const;
  kit::Result<std::vector<LockedTableDTO>> QueryLockedTables() const;
  kit::Result<std::string> QueryInnodbEngine() const;

  // ---- Variables, processes, replication ----
  // Runs `statement` on a connection of its own (the pool's TLS settings).
  kit::Result<std::vector<VariableDTO>> QueryVariables(std::string_view statement,
                                                       std::initializer_list<Arg> args = {}) const;
  kit::Result<std::vector<VariableDTO>> ShowVariables() const;
  kit::Result<std::vector<VariableDTO>> ShowVariableLike(const std::string& fragment) const;
  // SET GLOBAL `name` (one word): with `is_string` the value is bound as a
  // text, else written into the statement, which takes only a number or one
  // word. The value may be a credential, so no line or error of it shows it:
  // the SQL line shows it as '***' (or "?" when bound), the failure line and
  // the error as kShownVariableValue, and the server's error has every value
  // it quotes hidden as '***' (its own words and the name stay, "Unknown
  // system variable 'x'" among them).
  kit::Result<void> SetVariable(const std::string& name, const std::string& value,
                                std::int64_t is_string) const;
  kit::Result<void> AppendVariable(const std::string& name, const std::string& value,
                                   const std::string& delimiter) const;
  kit::Result<std::vector<ProcessDTO>> ShowProcesslist() const;
  // Where the server writes its binary logs and which ones it keeps:
  // @@log_bin, @@log_bin_basename as the server reports it, and the file
  // names of SHOW BINARY LOGS (asked only while binary logging is on).
  kit::Result<BinlogsBO> QueryBinlogs() const;
  kit::Result<void> KillProcess(std::int64_t id) const;
  kit::Result<void> StopSlave() const;
  kit::Result<void> StartSlave(const std::string& channel) const;
  kit::Result<void> StopSqlBin() const;
  kit::Result<void> StartSqlBin() const;
  kit::Result<void> ChangeMasterInStandby(const std::string& master_ip, const std::string& repl_user,
                                          const std::string& repl_password,
                                          const std::string& channel, std::int64_t connect_retry,
                                          std::int64_t retry_count,
                                          std::int64_t master_port) const;
  kit::Result<void> ConfigAutoFailover(const std::string& channel,
                                       const std::vector<Member>& sources) const;
  kit::Result<std::int64_t> QueryAutoFailoverStatus(const std::string& channel) const;
  kit::Result<std::vector<UserDTO>> QueryAppUsers() const;
  // The statement QueryAppUsers runs (its log line shows the literals
  // masked: it holds BY and USER).
  static const std::string_view kAppUsersSql;
  kit::Result<std::vector<std::string>> QueryPrivileges(const std::string& user,
                                                        const std::string& host) const;

 private:
  kit::Result<void> CreateAccounts(const std::string& name, const std::string& password,
                                   const std::vector<std::string>& hosts, bool ssl,
                                   const std::string& ssl_value, const std::string* grant) const;
  // The time the password of `name`@`host` was set and whether it was past
  // its lifetime then, into `copy`.
  kit::Result<void> CopyPasswordAge(Tx* session, const std::string& name, const std::string& host,
                                    AccountCopy& copy) const;
  // Writes the copied time back and has the server read it; an error when
  // it could not, with `written` set when the time is in the table all the
  // same (the server then reads it only at its next privilege reload).
  // `gone` is set (and the result an error) when the update found no row
  // of the account.
  kit::Result<void> RestorePasswordAge(Tx* session, const std::string& name,
                                       const AccountCopy& copy, bool& written, bool& gone) const;
  // A session of its own (its connection is closed when it ends) with the
  // fixed sql_mode of the account copy and put-back.
  kit::Result<std::unique_ptr<Tx>> AccountSession() const;
  // Whether `name`@`host` stands on the server, asked on `session`.
  kit::Result<bool> AccountExists(Tx* session, const std::string& name,
                                  const std::string& host) const;
  void SetWithRetry(const std::string& name, const std::string& value,
                    std::string_view failure_format) const;
  const config::Store* conf_;
  Sleeper sleeper_;
};

// True when `value` is made only of letters, digits and underscores.
bool IsKeywordText(std::string_view value);

// The checks of an account request that need no statement, run before any
// (a replace's drop included). A user name is not empty and holds no ','.
kit::Result<void> CheckUserName(std::string_view name);
// A new account's name and password (not empty), and its require clause
// when `ssl` is set.
kit::Result<void> CheckNewAccount(std::string_view name, std::string_view password, bool ssl,
                                  std::string_view ssl_value);
// The privilege list of GRANT and REVOKE: "all privileges" for none, else
// the names joined by ","; an entry that is not one privilege name is
// refused.
kit::Result<std::string> PrivilegeText(const std::vector<std::string>& privileges);

}  // namespace velko::mysql
