/*
 * Gives SQL operators a shared MySQL pool, logs each statement they run, checks TLS PEM material,
 * and opens and watches the pool. Connector::InitConnect reads the settings and repeats
 * initConnect until a pool is created and published into a PoolSlot. When TLS is on, loadCert
 * checks and registers the files before the pool is created. After one blocking probe, a watchdog
 * thread repeats doDetect. Each BaseOperator call reads the pool from its slot, fails with
 * kPoolNotInit when none is set, and otherwise runs through Logged, which times the statement and
 * writes LogSqlLine. The PEM checks clear OpenSSL's per-thread error queue before and after, so
 * one check never reads another's errors.
 */
#include "velko-binary-operator/pkg/mysql/base_operator.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kit/log/log.h"
#include "velko-binary-operator/pkg/utils/sql_text.h"

namespace velko::mysql {
namespace {

// doDetect expects this statement to return a first row whose first column is 1.
constexpr std::string_view kProbeSql = "select 1 as result";

kit::Error NotInit() { return kit::Error(std::string(kPoolNotInit)); }

std::int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Runs one statement (`run`) and writes its SQL line, also when it fails.
template <class Run>
auto Logged(const std::string& trace_id, std::string_view sql, Args args, Run run,
            Masking masking = Masking::kPasswords) {
  const auto start = std::chrono::steady_clock::now();
  auto r = run();
  // The time covers only `run`, not the logging; the result is returned unchanged whether it
  // succeeded or failed.
  LogSqlLine(trace_id, sql, args, ElapsedMs(start), masking);
  return r;
}

kit::Result<std::string> ReadWhole(std::string_view path) {
  // Binary mode keeps the PEM bytes as written; an open failure reports the path and the errno
  // text.
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) {
    return kit::Fail(kit::PlainErrorf("open %s: %s", std::string(path), std::strerror(errno)));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string OpenSslText() {
  unsigned long e = ERR_get_error();
  // Takes the earliest queued error, then drops the rest, so a later check does not see stale
  // entries.
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  // Writes at most 255 characters plus the terminator into buf.
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

void RealSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

void LogSqlLine(const std::string& trace_id, std::string_view sql, Args args, std::int64_t ms,
                Masking masking) {
  // Returns before any masking work when info lines would be dropped anyway.
  if (!kit::log::IsEnable(kit::log::kInfoLevel)) return;
  // Caller-given statements (DDL and DML requests) may carry passwords in
  // their own text, not as bound values.
  // "[%s] [SQL]: %s, [Time]: %dms", put together without the formatter.
  bool any_secret = false;
  // A single secret argument is enough to switch the logged text from the raw statement to
  // LogText's rendering.
  for (const Arg& a : args) any_secret |= a.secret();
  // The thread's line buffer keeps its room from one statement to the next.
  thread_local std::string buffer;
  std::string& line = buffer;
  line.clear();
  // 48 covers the fixed brackets, labels and time digits.
  line.reserve(48 + trace_id.size() + sql.size());
  line += '[';
  line += trace_id;
  line += "] [SQL]: ";
  // Without secret values the log text is the statement itself.
  const std::string with_values = any_secret ? LogText(sql, args) : std::string();
  const std::string_view shown = any_secret ? std::string_view(with_values) : sql;
  // kAllLiterals masks every literal of the text; otherwise AppendMaskedSql applies the password
  // masking.
  if (masking == Masking::kAllLiterals) {
    utils::AppendSqlLiteralsMasked(line, shown);
  } else {
    utils::AppendMaskedSql(line, shown);
  }
  line += ", [Time]: ";
  line += std::to_string(ms);
  line += "ms";
  kit::log::Infosf(std::string_view(line));
  // Keeps the buffer's room for ordinary statements, but frees it after one over 64 KiB, e.g. a
  // 100 KB statement, so the thread does not hold that memory.
  if (line.capacity() > 64 * 1024) std::string().swap(line);  // a very long statement
}

Pool* PoolSlot::Set(std::unique_ptr<Pool> pool) {
  Pool* expected = nullptr;
  Pool* raw = pool.get();
  // The first Set wins. On a lost race, `expected` holds the published pool, and `pool` is
  // destroyed on return. owned_ is written only by the winner, after publishing; readers use only
  // the atomic pointer.
  if (pool_.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) {
    owned_ = std::move(pool);
    return raw;
  }
  return expected;
}

PoolSlot& DB() {
  // Allocated and never deleted, so static destruction never removes it while the detached
  // watchdog may still read it.
  static auto* slot = new PoolSlot();
  return *slot;
}

// ---- BaseOperator ----------------------------------------------------------

kit::Result<ExecResult> BaseOperator::Exec(std::string_view sql,
                                           std::initializer_list<Arg> args) const {
  // The pool is read on every call, so an operator made before start-up works once the pool is
  // published.
  Pool* p = pool();
  if (!p) return kit::Fail(NotInit());
  const Args bound(args.begin(), args.size());
  return Logged(
      traceId, sql, bound,
      [&] {
        // limits_ is set only by WithTimeouts; it picks the Pool overload that takes explicit
        // limits.
        return limits_ ? p->Exec(sql, bound, *limits_, masking()) : p->Exec(sql, bound, masking());
      },
      masking());
}

kit::Result<ExecResult> BaseOperator::ExecShownAs(std::string_view sql, std::string_view shown,
                                                  std::initializer_list<Arg> shown_args) const {
  Pool* p = pool();
  if (!p) return kit::Fail(NotInit());
  const Args as_shown(shown_args.begin(), shown_args.size());
  // The statement runs with no bound values, while the log line shows `shown` with `shown_args`,
  // so the literal in `sql` never reaches the log.
  return Logged(
      traceId, shown, as_shown,
      [&] { return limits_ ? p->Exec(sql, {}, *limits_, masking()) : p->Exec(sql, {}, masking()); },
      masking());
}

kit::Result<ExecResult> BaseOperator::ExecBySession(Tx* tx, std::string_view sql,
                                                    std::initializer_list<Arg> args,
                                                    bool may_commit) const {
  // A null session fails with the pool-not-init error before anything is logged.
  if (!tx) return kit::Fail(NotInit());
  const Args bound(args.begin(), args.size());
  return Logged(
      traceId, sql, bound, [&] { return tx->Exec(sql, bound, masking(), may_commit); }, masking());
}

kit::Result<Rows> BaseOperator::QueryBySession(Tx* tx, std::string_view sql,
                                               std::initializer_list<Arg> args) const {
  if (!tx) return kit::Fail(NotInit());
  const Args bound(args.begin(), args.size());
  // Passes no masking, so this line always uses kPasswords, even on a WithCallerText copy.
  return Logged(traceId, sql, bound, [&] { return tx->Query(sql, bound); });
}

kit::Result<Rows> BaseOperator::Query(std::string_view sql, std::initializer_list<Arg> args) const {
  Pool* p = pool();
  if (!p) return kit::Fail(NotInit());
  const Args bound(args.begin(), args.size());
  // Logged here with its default kPasswords masking, whatever caller_text_ says.
  return Logged(traceId, sql, bound,
                [&] { return limits_ ? p->Query(sql, bound, *limits_) : p->Query(sql, bound); });
}

kit::Result<Rows> BaseOperator::query(std::string_view sql, std::initializer_list<Arg> args) const {
  Pool* p = pool();
  if (!p) return kit::Fail(NotInit());
  const Args bound(args.begin(), args.size());
  // Bypasses Logged, so no SQL line is written.
  return limits_ ? p->Query(sql, bound, *limits_) : p->Query(sql, bound);
}

// A temporary Connector on this operator's slot runs one probe. Its watchdog is never started, so
// its destructor joins nothing.
kit::Result<void> BaseOperator::Ping() const { return Connector(slot_).doDetect(); }

// ---- Settings and TLS ------------------------------------------------------

MysqlSettings ReadMysqlSettings(const config::Store& conf) {
  MysqlSettings s;
  s.Host = conf.GetString("mysql.host");
  s.Username = conf.GetString("mysql.username");
  s.Password = conf.GetString("mysql.password");
  s.MaxIdleConns = conf.GetInt("mysql.max_idleconns");
  s.MaxOpenConns = conf.GetInt("mysql.max_openconns");
  s.Ssl = conf.GetBool("mysql.ssl");
  s.SslCA = conf.GetString("mysql.ssl_ca");
  s.SslCert = conf.GetString("mysql.ssl_cert");
  s.SslKey = conf.GetString("mysql.ssl_key");
  return s;
}

namespace {

// No password for an encrypted key: such a key does not load (the server
// could not use it either), and nothing asks on a terminal.
int NoPassword(char*, int, int, void*) { return 0; }

// Whether the PEM reads so far stopped at the text's normal end (no
// further block), not at a block that does not load. Looks at the last
// error queued since the reads began.
bool ReadToTheEnd() {
  // Once a read finds no further BEGIN line, the last queued reason is PEM_R_NO_START_LINE. Any
  // other reason means a block failed to load.
  const unsigned long e = ERR_peek_last_error();
  return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
}

// The CA text holds at least one certificate. With `whole`, as the server
// reads its CA file: every block of the text loads (a broken block after a
// good certificate makes the server refuse to start).
kit::Result<void> CheckCaPem(std::string_view ca_pem, bool whole) {
  // Starts from an empty queue, so OpenSslText reports only this check's errors.
  ERR_clear_error();
  int roots = 0;
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  kit::Result<void> r;
  if (whole) {
    // Returns null if any block fails. Entries may also be keys or CRLs, which is why only those
    // with a certificate count as roots.
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, NoPassword, nullptr);
    if (infos == nullptr) {
      r = kit::Fail(kit::PlainErrorf("the CA certificate PEM data holds a block that does not load: %s",
                                     OpenSslText()));
    } else {
      for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        if (sk_X509_INFO_value(infos, i)->x509 != nullptr) ++roots;
      }
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
  } else {
    // Stops at the first block that does not load without failing. For example, two good
    // certificates followed by garbage give roots = 2 and the check passes.
    while (X509* x = PEM_read_bio_X509(bio, nullptr, NoPassword, nullptr)) {
      ++roots;
      X509_free(x);
    }
  }
  BIO_free(bio);
  ERR_clear_error();
  if (!r) return r;
  // For example, a CA file holding only a private key loads but leaves roots at 0.
  if (roots == 0) return kit::Fail(kit::Error("Failed to append CA certificate PEM data."));
  return {};
}

// The certificate text's first certificate and the key text's private key
// load, and the key is the certificate's. With `whole`, as the server reads
// its certificate file: every block after the first (the chain) loads too,
// to the text's end.
kit::Result<void> CheckPairPem(std::string_view cert_pem, std::string_view key_pem, bool whole) {
  ERR_clear_error();
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  // The AUX reader also accepts the trusted-certificate PEM form.
  X509* x = whole ? PEM_read_bio_X509_AUX(cb, nullptr, NoPassword, nullptr)
                  : PEM_read_bio_X509(cb, nullptr, NoPassword, nullptr);
  kit::Result<void> r;
  if (!x) {
    r = kit::Fail(kit::PlainErrorf("tls: failed to find any PEM data in certificate input: %s",
                                   OpenSslText()));
  } else if (whole) {
    // Cleared so that, after the loop, the last error comes only from the read that ended it.
    ERR_clear_error();
    while (X509* chain = PEM_read_bio_X509(cb, nullptr, NoPassword, nullptr)) X509_free(chain);
    if (!ReadToTheEnd()) {
      r = kit::Fail(kit::PlainErrorf(
          "tls: the certificate input holds a PEM block that does not load: %s", OpenSslText()));
    }
  }
  BIO_free(cb);
  ERR_clear_error();
  EVP_PKEY* pk = nullptr;
  // The key is read only when the certificate loaded, so x is non-null below.
  if (r) {
    BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    pk = PEM_read_bio_PrivateKey(kb, nullptr, NoPassword, nullptr);
    BIO_free(kb);
    if (!pk) {
      r = kit::Fail(
          kit::PlainErrorf("tls: failed to find any PEM data in key input: %s", OpenSslText()));
    } else if (X509_check_private_key(x, pk) != 1) {
      r = kit::Fail(kit::Error("tls: private key does not match public key"));
    }
  }
  // Both free calls accept null. Clearing the queue leaves later OpenSSL callers on this thread a
  // clean start.
  ERR_clear_error();
  X509_free(x);
  EVP_PKEY_free(pk);
  return r;
}

}  // namespace

kit::Result<void> CheckTlsSet(std::string_view ca_pem, std::string_view cert_pem,
                              std::string_view key_pem) {
  // The certificate and key are not checked when the CA text fails.
  KIT_TRY(CheckCaPem(ca_pem, /*whole=*/true));
  return CheckPairPem(cert_pem, key_pem, /*whole=*/true);
}

kit::Result<void> loadCert(std::string_view ca, std::string_view cert, std::string_view key) {
  auto ca_pem = ReadWhole(ca);
  if (!ca_pem) return kit::Fail(ca_pem.error());
  // Here the reads stop quietly at a broken block (whole=false), unlike CheckTlsSet. The CA is
  // checked before the other two files are read.
  KIT_TRY(CheckCaPem(*ca_pem, /*whole=*/false));
  auto cert_pem = ReadWhole(cert);
  if (!cert_pem) return kit::Fail(cert_pem.error());
  auto key_pem = ReadWhole(key);
  if (!key_pem) return kit::Fail(key_pem.error());
  KIT_TRY(CheckPairPem(*cert_pem, *key_pem, /*whole=*/false));
  // The file paths are registered, not their contents, and only after every check passed.
  RegisterTlsConfig(kTlsConfigName, TlsFiles{std::string(ca), std::string(cert), std::string(key)});
  return {};
}

// ---- Connector -------------------------------------------------------------

Connector::Connector(PoolSlot* slot, Sleeper sleeper, Timeouts limits)
    : slot_(slot), sleeper_(sleeper ? std::move(sleeper) : Sleeper(RealSleep)), limits_(limits) {}

Connector::~Connector() {
  // The process pool's watchdog was detached and is not joinable. For any other, the stop takes
  // effect only after the running probe or sleep returns, since the sleeper does not watch the
  // token.
  if (watchdog_.joinable()) {
    watchdog_.request_stop();
    watchdog_.join();
  }
}

void Connector::Sleep(std::chrono::milliseconds d) { sleeper_(d); }

kit::Result<void> Connector::initConnect(const MysqlSettings& s) {
  // The pool is created once. Later retries skip to the ping below.
  if (!slot_->get()) {
    kit::log::Infosf("Database information: ");
    kit::log::Infosf("  > Host=%s", s.Host);
    kit::log::Infosf("  > User=%s", s.Username);
    kit::log::Infosf("  > PassWord=***");
    ConnectOptions o;
    if (auto r = ParseHostPort(s.Host, o.Host, o.Port); !r) {
      kit::log::Errorsf("connect mysql %s failed, err=%++v", s.Host, r.error());
      return r;
    }
    o.User = s.Username;
    o.Password = s.Password;
    o.Limits = limits_;
    if (s.Ssl) {
      kit::log::Infosf("load cert for MySQL");
      // A file that cannot be read keeps the start-up retrying: each attempt
      // says why.
      if (auto r = loadCert(s.SslCA, s.SslCert, s.SslKey); !r) {
        kit::log::Errorsf("load cert for MySQL failed, err=%++v", r.error());
        return r;
      }
      o.TlsConfig = std::string(kTlsConfigName);
    }
    auto pool = Pool::Create(std::move(o));
    if (!pool) {
      kit::log::Errorsf("connect mysql %s failed, err=%++v", s.Host, pool.error());
      return kit::Fail(pool.error());
    }
    (*pool)->SetMaxIdleConns(s.MaxIdleConns);
    (*pool)->SetMaxOpenConns(s.MaxOpenConns);
    // If another thread published first, this pool is discarded and the ping below uses the
    // published one.
    slot_->Set(std::move(*pool));
  }
  if (auto r = slot_->get()->Ping(); !r) {
    kit::log::Errorsf("connect mysql %s failed, err=%++v", s.Host, r.error());
    return r;
  }
  return {};
}

kit::Result<void> Connector::InitConnect(const config::Store& conf, const config::Store& role_conf) {
  // Succeeds with no pool, so every operator on this slot fails with kPoolNotInit.
  if (role_conf.GetString("role") == "proxy") return {};
  MysqlSettings s = ReadMysqlSettings(conf);
  // A mistake in the address is not cured by waiting.
  std::string host;
  unsigned port = 0;
  // Parsed only to reject a bad address; the values are not used.
  if (auto r = ParseHostPort(s.Host, host, port); !r) {
    return kit::Fail(kit::PlainErrorf("invalid mysql.host in configuration, err=%++v", r.error()));
  }
  for (;;) {
    auto r = initConnect(s);
    if (r) break;
    // The counter is 31 at the 32nd failure in a row. From then on, network errors wait 4 + 1 = 5
    // s, while other errors always wait 1 s.
    if (IsNetworkError(r.error()) && reconnectCounter > 30) Sleep(std::chrono::seconds(4));
    Sleep(std::chrono::seconds(1));
    ++reconnectCounter;
  }
  reconnectCounter = 0;
  // Blocks until one probe succeeds; the default stop token is never requested.
  DetectMySQL(true);
  // The thread captures `this`, so the Connector must outlive it.
  watchdog_ = std::jthread([this](std::stop_token st) { DetectMySQL(false, st); });
  if (slot_ == &DB()) watchdog_.detach();
  return {};
}

kit::Result<void> Connector::doDetect() {
  Pool* p = slot_->get();
  if (!p) {
    kit::log::Errorsf("%s", kPoolNotInit);
    return kit::Fail(NotInit());
  }
  if (auto r = p->Ping(); !r) {
    kit::log::Errorsf("detect mysql failed, err=%++v", r.error());
    return r;
  }
  // Runs without Logged, so probes write no SQL lines.
  auto rows = p->Query(kProbeSql);
  if (!rows) {
    kit::log::Errorsf("execute '%s' failed, err=%++v", kProbeSql, rows.error());
    return kit::Fail(rows.error());
  }
  std::int64_t value = 0;
  // An empty result leaves value at 0, which fails the check.
  if (!rows->Data.empty()) RowScan(rows->Data.front()).Int(value);
  if (value != 1) {
    kit::log::Errorsf("execute '%s', result=%d", kProbeSql, value);
    return kit::Fail(kit::Error("unknown error result is not 1"));
  }
  return {};
}

void Connector::DetectMySQL(bool stop_after_success, std::stop_token stop) {
  // With the default token, the loop ends only through the return on success.
  while (!stop.stop_requested()) {
    auto r = doDetect();
    if (r) {
      // The counter is reset on success and incremented on every pass, so it counts passes since
      // the last success. The 4 s wait starts once it exceeds 30 on a network error.
      redetectCount = 0;
      if (stop_after_success) return;
    } else if (redetectCount > 30 && (IsNetworkError(r.error()))) {
      Sleep(std::chrono::seconds(4));
    }
    // Checked again so a stop requested during the probe does not wait another second.
    if (stop.stop_requested()) return;
    Sleep(std::chrono::seconds(1));
    ++redetectCount;
  }
}

}  // namespace velko::mysql
