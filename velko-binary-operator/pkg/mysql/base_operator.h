// The database operator's access to its MySQL server: the process-wide pool
// `DB`, its opening at start-up with retries, the watchdog that probes the
// server every second, and `BaseOperator`, the base of every SQL operator
// value (ApiOperator, MgrOperator, ...).
//
// The pool handle goes from absent to set once and is never closed; it is
// published atomically, so a reader sees no pool or the finished one.
// Without a pool every statement fails with "mysql connect pool is not init".
//
// Every statement through Exec, exec, ExecBySession, Query and QueryBySession
// writes one info line "[<trace ID>] [SQL]: <statement>, [Time]: <ms>ms", also
// when it fails; bound values show as "?", secret ones (Arg::Secret) as '***',
// and password literals written in the statement's own text as '***' too (the
// server's error text about a statement is masked alike). query writes
// none.
//
// Time limits: statements run on the pool's connections and their limits
// (kDefaultTimeouts of db.h), short enough that a server which stops
// answering fails a request well within its time budget and a schedule's
// tick or the watchdog's probe within seconds. A statement that may rightly
// run longer goes through an operator value made by WithTimeouts with one of
// the longer limits below.
//
// Thread-safe: operator values are cheap and hold no connection; the pool is
// shared. A Connector's counters belong to the thread running its loops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "kit/common/result.h"
#include "velko-binary-operator/pkg/config/store.h"
#include "velko-binary-operator/pkg/mysql/db.h"

namespace velko::mysql {

inline constexpr std::string_view kPoolNotInit = "mysql connect pool is not init";
// The name of the TLS setting the pool connects with.
inline constexpr std::string_view kTlsConfigName = "custom";

// Restarting Group Replication and purging binary logs: the server may take
// minutes (a stop waits for the group's components to end).
inline constexpr Timeouts kAdminStatementTimeouts{std::chrono::seconds(5),
                                                  std::chrono::minutes(10),
                                                  std::chrono::minutes(10)};
// The caller's DDL and DML and index changes: a table copy or a lock wait
// may take as long as the data asks.
inline constexpr Timeouts kLongStatementTimeouts{std::chrono::seconds(5), std::chrono::hours(1),
                                                 std::chrono::hours(1)};

// Where a pool handle is published.
class PoolSlot {
 public:
  Pool* get() const { return pool_.load(std::memory_order_acquire); }
  // Publishes `pool` once; later calls keep the first.
  Pool* Set(std::unique_ptr<Pool> pool);

 private:
  std::atomic<Pool*> pool_{nullptr};
  std::unique_ptr<Pool> owned_;
};

// The process's pool slot (`DB`): set by the start-up, never cleared.
PoolSlot& DB();

class BaseOperator {
 public:
  explicit BaseOperator(std::string trace_id, PoolSlot* slot = &DB())
      : traceId(std::move(trace_id)), slot_(slot) {}

  kit::Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Arg> args = {}) const;
  kit::Result<ExecResult> exec(std::string_view sql, std::initializer_list<Arg> args = {}) const {
    return Exec(sql, args);
  }
  // As Exec for a statement with a value written into its own text, where
  // the server reads a number or a word that no bound value can stand for:
  // its SQL line shows `shown`, the same statement with that value as a "?"
  // bound to `shown_args` (Arg::Secret to show it as '***').
  kit::Result<ExecResult> ExecShownAs(std::string_view sql, std::string_view shown,
                                      std::initializer_list<Arg> shown_args) const;
  // `may_commit` as for Tx::Exec.
  kit::Result<ExecResult> ExecBySession(Tx* tx, std::string_view sql,
                                        std::initializer_list<Arg> args = {},
                                        bool may_commit = false) const;
  kit::Result<Rows> Query(std::string_view sql, std::initializer_list<Arg> args = {}) const;
  kit::Result<Rows> QueryBySession(Tx* tx, std::string_view sql,
                                   std::initializer_list<Arg> args = {}) const;
  // As Query without the SQL log line.
  kit::Result<Rows> query(std::string_view sql, std::initializer_list<Arg> args = {}) const;
  // One probe of the server (see Connector::doDetect).
  kit::Result<void> Ping() const;

  // A copy whose Exec, exec, Query and query each run on a connection made
  // for the statement with `limits` (see Pool).
  BaseOperator WithTimeouts(const Timeouts& limits) const {
    BaseOperator op(*this);
    op.limits_ = limits;
    return op;
  }

  // A copy for statements a caller wrote: its Exec and ExecBySession show
  // every literal of the statement as '***' in the SQL line and in the
  // server's error text, whether the statement holds a password word or not.
  BaseOperator WithCallerText() const {
    BaseOperator op(*this);
    op.caller_text_ = true;
    return op;
  }

  const std::string& trace_id() const { return traceId; }
  Pool* pool() const { return slot_->get(); }
  PoolSlot* slot() const { return slot_; }

  std::string traceId;

 private:
  Masking masking() const { return caller_text_ ? Masking::kAllLiterals : Masking::kPasswords; }
  PoolSlot* slot_;
  std::optional<Timeouts> limits_;
  bool caller_text_ = false;
};

// Writes the SQL log line of a statement run on behalf of `trace_id`.
void LogSqlLine(const std::string& trace_id, std::string_view sql, Args args, std::int64_t ms,
                Masking masking = Masking::kPasswords);

// The nine mysql keys of app.toml.
struct MysqlSettings {
  std::string Host;  // "host" or "host:port"
  std::string Username;
  std::string Password;
  int MaxIdleConns = 0;
  int MaxOpenConns = 0;
  bool Ssl = false;
  std::string SslCA;
  std::string SslCert;
  std::string SslKey;
};
MysqlSettings ReadMysqlSettings(const config::Store& conf);

// Whether three PEM texts make a set a server can start with, read as the
// server reads its files: the CA text holds a certificate ("Failed to
// append CA certificate PEM data." when not) and every block in it loads;
// the certificate loads, and so does every block after it (its chain); the
// key loads (an encrypted one does not) and is the certificate's ("tls:
// private key does not match public key" when not). The texts are never
// quoted in the error.
kit::Result<void> CheckTlsSet(std::string_view ca_pem, std::string_view cert_pem,
                              std::string_view key_pem);

// Checks the three PEM files and registers them as the TLS setting "custom".
// "Failed to append CA certificate PEM data." when the CA file holds no
// certificate; a file that cannot be read, or a certificate and key that do
// not load, is returned as it came.
kit::Result<void> loadCert(std::string_view ca, std::string_view cert, std::string_view key);

// Opens the pool, keeps it under watch. The sleeper is how every wait is
// made, so tests can run the loops without waiting; `limits` are the time
// limits of the pool's connections (tests pass short ones). The Connector that
// opens the process's pool (DB) runs its watchdog on a detached thread and
// must live until the process ends; any other stops its watchdog when it
// goes.
class Connector {
 public:
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  explicit Connector(PoolSlot* slot = &DB(), Sleeper sleeper = {},
                     Timeouts limits = kDefaultTimeouts);
  ~Connector();  // stops the watchdog of a Connector other than the process's

  // Start-up: nothing on role "proxy"; a port in mysql.host that does not
  // parse fails at once; otherwise initConnect until it succeeds (1 s apart;
  // 5 s for a network failure once more than 30 have failed in a row), one
  // probe that must succeed, then the watchdog thread.
  kit::Result<void> InitConnect(const config::Store& conf, const config::Store& role_conf);
  // Creates the pool when there is none, then pings it. Each failure is
  // logged at error level with its cause.
  kit::Result<void> initConnect(const MysqlSettings& s);
  // The probe loop: doDetect every second; with `stop_after_success` it
  // returns at the first success, else when `stop` is requested.
  void DetectMySQL(bool stop_after_success, std::stop_token stop = {});
  kit::Result<void> doDetect();

  std::int64_t reconnect_counter() const { return reconnectCounter; }
  std::int64_t redetect_count() const { return redetectCount.load(); }

 private:
  void Sleep(std::chrono::milliseconds d);
  PoolSlot* slot_;
  Sleeper sleeper_;
  Timeouts limits_;
  std::int64_t reconnectCounter = 0;
  std::atomic<std::int64_t> redetectCount{0};
  std::jthread watchdog_;
};

}  // namespace velko::mysql
