// The MySQL client: a pool of connections to one server, statements with
// bound values, whole result sets, transactions, and the named TLS settings
// connections are made with.
//
// Bound values travel in the text protocol: each "?" of a statement (outside
// quoted texts, quoted names and comments) is replaced by its value, a text
// escaped by the client library on the connection that runs the statement.
// So statements the server cannot prepare ("show variables like ?") take
// bound values too. The log form of a statement keeps its "?"s, except that a
// secret value (Arg::Secret) shows as '***'.
//
// Pool limits: an open limit (connections in use plus idle; <= 0 means none)
// and an idle limit (connections kept while idle; <= 0 keeps none), the idle
// limit never above a positive open limit. A connection that failed with a
// network error is closed instead of going back; an idle connection that the
// server closed meanwhile (KILL, time-out, restart) is noticed when it is
// taken and replaced by a new one, so the next statement does not fail for
// it. That check costs a system call, so a connection handed back less than
// kIdleCheckAfter ago (a busy pool's usual case) is used unchecked; a server
// that closes it within that moment fails the one statement that meets it,
// as one that closes it between check and use does.
//
// Time limits: every connection is made with a connect limit (the TCP
// connect and the server's greeting), a read limit (each wait for the
// server's answer) and a write limit (each wait to send), fixed when it
// connects; ConnectOptions::Limits gives them, kDefaultTimeouts unless the
// caller says otherwise. A server that accepts and never answers fails the
// call with a network error (2013) once a limit passes, and the connection
// is closed. A statement that may rightly run longer than the pool's limits
// runs through the overloads that take their own limits: a connection made
// for it with those limits, counted against the open limit and closed
// afterwards, never kept idle.
//
// Errors: a server refusal reads "Error <number> (<SQLSTATE>): <message>", a
// client failure the same with the client's number (2002, 2003, 2006, 2013,
// ...). IsNetworkError tells the client's network failures apart.
//
// Thread-safe: a Pool may be used from any number of threads; a Tx belongs to
// one thread and must end (Commit, Rollback or destruction) before its pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"

namespace velko::mysql {

// A value bound to one "?".
class Arg {
 public:
  enum class Kind { kNull, kInt, kText };
  Arg(std::nullptr_t) : kind_(Kind::kNull) {}  // NOLINT: implicit by design
  Arg(std::int64_t v) : kind_(Kind::kInt), int_(v) {}  // NOLINT
  Arg(int v) : kind_(Kind::kInt), int_(v) {}            // NOLINT
  Arg(std::string_view v) : kind_(Kind::kText), text_(v) {}  // NOLINT
  Arg(const std::string& v) : kind_(Kind::kText), text_(v) {}  // NOLINT
  Arg(const char* v) : kind_(Kind::kText), text_(v) {}  // NOLINT
  // A text that the log form of the statement shows as '***'.
  static Arg Secret(std::string_view v) {
    Arg a(v);
    a.secret_ = true;
    return a;
  }

  Kind kind() const { return kind_; }
  std::int64_t int_value() const { return int_; }
  const std::string& text() const { return text_; }
  bool secret() const { return secret_; }

 private:
  Kind kind_;
  std::int64_t int_ = 0;
  std::string text_;
  bool secret_ = false;
};

using Args = std::span<const Arg>;

// How the server's error text about a statement is masked: as the statement
// is logged, its literals hidden when it holds a password word; or every
// literal hidden whatever it holds (a statement a caller wrote).
enum class Masking { kPasswords, kAllLiterals };

inline constexpr std::chrono::microseconds kIdleCheckAfter{200};

struct ExecResult {
  std::int64_t RowsAffected = 0;
  std::int64_t LastInsertId = 0;
};

// One row: each column's text as the server sent it, nullopt for NULL.
using Row = std::vector<std::optional<std::string>>;

// A whole result set, read before the statement's call returns.
struct Rows {
  std::vector<std::string> Columns;
  std::vector<Row> Data;

  bool empty() const { return Data.empty(); }
};

// Reads one row's columns by position, in order. The first column that cannot
// be read as asked (missing, NULL where NULL is not allowed, not a number)
// stops the reading: its target and every later one keep their value, and
// ok() turns false. Columns after the last one read are ignored.
class RowScan {
 public:
  explicit RowScan(const Row& row) : row_(row) {}
  // Reads `row` as the scan above, but Text and NullText move the texts out
  // instead of copying them: the row is used up.
  static RowScan Consuming(Row& row) {
    RowScan scan(row);
    scan.consume_ = &row;
    return scan;
  }
  RowScan& Text(std::string& out);      // NULL fails
  RowScan& NullText(std::string& out);  // NULL gives ""
  RowScan& Int(std::int64_t& out);      // NULL fails
  RowScan& NullInt(std::int64_t& out);  // NULL gives 0
  RowScan& Skip();
  bool ok() const { return ok_; }
  // The text that stopped the reading ("" while ok).
  const std::string& error() const { return error_; }

 private:
  const std::optional<std::string>* Next();
  // The text of the column Next just gave (not NULL), moved out when
  // consuming.
  void Take(std::string& out);
  const Row& row_;
  Row* consume_ = nullptr;  // row_ itself, when its texts may be moved out
  std::size_t next_ = 0;
  bool ok_ = true;
  std::string error_;
};

// A 64-bit decimal integer, the whole text.
std::optional<std::int64_t> ParseInt64(std::string_view text);

// `name` as a quoted identifier: in backticks, each backtick doubled.
std::string QuoteIdent(std::string_view name);

// The statement with "?"s shown for its bound values and '***' for secret
// ones, as it goes to the SQL log line.
std::string LogText(std::string_view sql, Args args);

// True when `err` (or an error it wraps) is a network failure of the client:
// the connection could not be made, or reading or writing it failed.
bool IsNetworkError(const kit::Error& err);
// True when `err` (or an error it wraps) is a connection lost after a
// statement that runs on its own (outside a transaction), one that may
// commit by itself (Tx::Exec's may_commit) or a COMMIT was sent: the server may have applied it, so
// the caller can neither call it done nor failed. Such an error is also a network error.
bool IsOutcomeUnknown(const kit::Error& err);
// The server's or client's error number of `err`, 0 when it has none.
int ErrorNumber(const kit::Error& err);

// Client certificate settings registered under a name.
struct TlsFiles {
  std::string CA;    // trusted roots
  std::string Cert;  // the client's certificate
  std::string Key;   // and its key
};
// Registers (or replaces) the TLS setting `name`.
void RegisterTlsConfig(std::string_view name, TlsFiles files);

// Limits in whole seconds, the client library's unit; 0 means none.
struct Timeouts {
  std::chrono::seconds Connect{0};
  std::chrono::seconds Read{0};
  std::chrono::seconds Write{0};
  bool operator==(const Timeouts&) const = default;
};
inline constexpr Timeouts kDefaultTimeouts{std::chrono::seconds(5), std::chrono::seconds(10),
                                           std::chrono::seconds(10)};

struct ConnectOptions {
  std::string Host = "127.0.0.1";
  unsigned Port = 3306;
  std::string User;
  std::string Password;
  std::string Database;   // default schema; empty: none
  std::string TlsConfig;  // the name of a registered TLS setting; empty: plain
  Timeouts Limits = kDefaultTimeouts;
};

// "host" or "host:port" (port 3306 when absent; "[v6]:port" for IPv6).
void SplitHostPort(std::string_view address, std::string& host, unsigned& port);
// As SplitHostPort, but a port that is given and is not a decimal number
// from 1 to 65535 is an error instead of 3306.
kit::Result<void> ParseHostPort(std::string_view address, std::string& host, unsigned& port);

class Tx;

class Pool {
 public:
  // A pool that connects on first use. Fails only on a TLS setting name that
  // is not registered.
  static kit::Result<std::unique_ptr<Pool>> Create(ConnectOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void SetMaxIdleConns(int n);
  void SetMaxOpenConns(int n);

  kit::Result<void> Ping();
  kit::Result<ExecResult> Exec(std::string_view sql, Args args = {},
                               Masking masking = Masking::kPasswords);
  kit::Result<Rows> Query(std::string_view sql, Args args = {});
  // A transaction on a connection of its own until it ends.
  kit::Result<std::unique_ptr<Tx>> Begin();

  // As above, each on a connection made for it with `limits` in place of
  // the pool's own.
  kit::Result<ExecResult> Exec(std::string_view sql, Args args, const Timeouts& limits,
                               Masking masking = Masking::kPasswords);
  kit::Result<Rows> Query(std::string_view sql, Args args, const Timeouts& limits);
  kit::Result<std::unique_ptr<Tx>> Begin(const Timeouts& limits);

  int OpenConnections() const;
  int IdleConnections() const;

  struct State;

 private:
  explicit Pool(std::shared_ptr<State> state) : state_(std::move(state)) {}
  kit::Result<std::unique_ptr<Tx>> BeginOn(const Timeouts* own);
  std::shared_ptr<State> state_;
};

class Tx {
 public:
  ~Tx();  // rolls back when neither Commit nor Rollback ran
  // With `may_commit`, the statement may commit what ran before it whatever
  // the transaction's state (CALL, BEGIN, COMMIT AND CHAIN, DDL): a
  // connection lost once it was sent leaves its outcome unknown, as one lost
  // after a statement sent outside the transaction does.
  kit::Result<ExecResult> Exec(std::string_view sql, Args args = {},
                               Masking masking = Masking::kPasswords, bool may_commit = false);
  kit::Result<Rows> Query(std::string_view sql, Args args = {});
  // A COMMIT the server refused (its connection not lost) leaves the
  // transaction as it was, to be rolled back (Rollback, or the destructor).
  kit::Result<void> Commit();
  // True when the server could not undo everything: changes to tables
  // without transactions stand (its warning 1196).
  kit::Result<bool> Rollback();
  // Whether the transaction is still open on the server: a statement run in
  // it may have ended it (COMMIT, or one that commits by itself, such as
  // DDL, even when it then fails), and what ran until then is committed.
  // After a failed statement this asks the server (one statement that
  // changes nothing); true when the connection cannot tell.
  bool Open() const;
  // True when the statement just run in it (a ROLLBACK the caller sent)
  // warned that changes to tables without transactions could not be undone
  // (warning 1196). Asks the server only when the statement warned.
  bool KeptNonTransactional();

  struct Rep;
  explicit Tx(std::unique_ptr<Rep> rep);

 private:
  std::unique_ptr<Rep> rep_;
};

// One connection outside any pool, closed when the value goes.
class Conn {
 public:
  static kit::Result<std::unique_ptr<Conn>> Open(const ConnectOptions& options);
  ~Conn();
  kit::Result<ExecResult> Exec(std::string_view sql, Args args = {});
  kit::Result<Rows> Query(std::string_view sql, Args args = {});

  struct Rep;
  explicit Conn(std::unique_ptr<Rep> rep);

 private:
  std::unique_ptr<Rep> rep_;
};

}  // namespace velko::mysql
