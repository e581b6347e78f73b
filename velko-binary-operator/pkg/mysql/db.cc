#include "velko-binary-operator/pkg/mysql/db.h"

#include <errmsg.h>
#include <fcntl.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "kit/common/format.h"
#include "kit/common/text.h"
#include "velko-binary-operator/pkg/utils/sql_text.h"

namespace velko::mysql {
namespace {

// The type names that errors of this client carry.
constexpr std::string_view kServerErrorType = "*mysql.MySQLError";
constexpr std::string_view kNetErrorType = "*net.OpError";
// A network failure met after a statement (or a COMMIT) was sent on a
// connection that runs it on its own: the server may have applied it.
constexpr std::string_view kOutcomeUnknownType = "*mysql.outcomeUnknown";

bool IsNetworkNumber(unsigned n) {
  switch (n) {
    case CR_SOCKET_CREATE_ERROR:    // 2001
    case CR_CONNECTION_ERROR:       // 2002
    case CR_CONN_HOST_ERROR:        // 2003
    case CR_IPSOCK_ERROR:           // 2004
    case CR_UNKNOWN_HOST:           // 2005
    case CR_SERVER_GONE_ERROR:      // 2006
    case CR_SERVER_HANDSHAKE_ERR:   // 2012
    case CR_SERVER_LOST:            // 2013
    case CR_SERVER_LOST_EXTENDED:   // 2055
      return true;
    default:
      return false;
  }
}

kit::Error ErrorOf(unsigned number, std::string_view state, std::string_view message) {
  std::string text = kit::Sprintf("Error %d (%s): %s", number, std::string(state), std::string(message));
  return kit::PlainWrapping(std::move(text),
                            std::string(IsNetworkNumber(number) ? kNetErrorType : kServerErrorType),
                            std::nullopt);
}

kit::Error ErrorOf(MYSQL* m) { return ErrorOf(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }

// The connection was lost while the server had, or may have had, the whole
// statement: 2006 when sending failed part-way, 2013 and 2055 while waiting
// for the answer.
bool LostWhileRunning(unsigned n) {
  return n == CR_SERVER_GONE_ERROR || n == CR_SERVER_LOST || n == CR_SERVER_LOST_EXTENDED;
}

// The server's error about `statement`: the text it quotes back from the
// statement (a syntax error's "near '...'") carries the statement's
// passwords, so it is masked as the statement's log line is.
// A caller's statement may raise an error of its own (SIGNAL, RESIGNAL:
// the server's number 1644, or any number it sets) whose whole text it
// chose, from a user variable or a routine's argument as well: shown as ***.
bool MayRaiseItsOwnError(std::string_view statement) {
  static constexpr std::string_view kWord = "signal";  // RESIGNAL too
  if (statement.size() < kWord.size()) return false;
  for (std::size_t i = 0; i + kWord.size() <= statement.size(); ++i) {
    if (kit::AsciiEqualFold(statement.substr(i, kWord.size()), kWord)) return true;
  }
  return false;
}

kit::Error ErrorOf(MYSQL* m, std::string_view statement, Masking masking) {
  if (masking == Masking::kAllLiterals &&
      (mysql_errno(m) == ER_SIGNAL_EXCEPTION || MayRaiseItsOwnError(statement))) {
    return ErrorOf(mysql_errno(m), mysql_sqlstate(m), "***");
  }
  return ErrorOf(
      mysql_errno(m), mysql_sqlstate(m),
      utils::MaskSqlErrorText(mysql_error(m), statement, masking == Masking::kAllLiterals));
}

// As above for a statement that was sent on its own (autocommit) or for a
// COMMIT: a lost connection leaves its outcome unknown, and says so.
kit::Error SentErrorOf(MYSQL* m, std::string_view statement, Masking masking) {
  const unsigned n = mysql_errno(m);
  if (!LostWhileRunning(n)) return ErrorOf(m, statement, masking);
  std::string text = kit::Sprintf("Error %d (%s): %s (sent before the loss: it may have been applied)",
                                  n, std::string(mysql_sqlstate(m)), std::string(mysql_error(m)));
  return kit::PlainWrapping(std::move(text), std::string(kOutcomeUnknownType), std::nullopt);
}

unsigned ServerStatus(MYSQL* m) {
  unsigned status = 0;
  if (mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return 0;
  return status;
}

void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

std::mutex g_tls_mu;
std::map<std::string, TlsFiles, std::less<>>& TlsRegistry() {
  static auto* r = new std::map<std::string, TlsFiles, std::less<>>();
  return *r;
}

// Calls fn(text) for each piece of `sql` outside placeholders and fn2(index)
// for each "?" that stands outside quotes and comments; false when the count
// of "?"s differs from `count`.
template <class Piece, class Mark>
bool WalkPlaceholders(std::string_view sql, std::size_t count, Piece piece, Mark mark) {
  std::size_t n = 0, start = 0, i = 0;
  while (i < sql.size()) {
    const utils::SqlToken t = utils::NextSqlToken(sql, i);
    if (t.kind == utils::SqlTokenKind::kPunct && sql[i] == '?') {
      piece(sql.substr(start, i - start));
      if (n < count) mark(n);
      ++n;
      start = i + 1;
    }
    i = t.end;
  }
  piece(sql.substr(start));
  return n == count;
}

kit::Error ArgCountError(std::string_view sql, std::size_t given) {
  std::size_t n = 0;
  WalkPlaceholders(
      sql, ~std::size_t{0}, [](std::string_view) {}, [&](std::size_t) { ++n; });
  return kit::PlainErrorf("sql: expected %d arguments, got %d", n, given);
}

// The statement for the server: every "?" replaced by its value, texts
// escaped on `m`.
kit::Result<std::string> Interpolate(MYSQL* m, std::string_view sql, Args args) {
  if (args.empty() && sql.find('?') == std::string_view::npos) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + 16 * args.size());
  std::string buf;
  bool ok = WalkPlaceholders(
      sql, args.size(), [&](std::string_view p) { out += p; },
      [&](std::size_t i) {
        const Arg& a = args[i];
        switch (a.kind()) {
          case Arg::Kind::kNull:
            out += "NULL";
            break;
          case Arg::Kind::kInt:
            out += std::to_string(a.int_value());
            break;
          case Arg::Kind::kText:
            buf.resize(a.text().size() * 2 + 1);
            // Escapes for a literal in single quotes, following the
            // connection's character set and SQL mode.
            unsigned long n =
                mysql_real_escape_string(m, buf.data(), a.text().data(), a.text().size());
            out += '\'';
            out.append(buf.data(), n);
            out += '\'';
            break;
        }
      });
  if (!ok) return kit::Fail(ArgCountError(sql, args.size()));
  return out;
}

// One open connection.
struct Link {
  MYSQL* m = nullptr;
  bool broken = false;
  bool own_limits = false;  // made for one caller's limits: closed when handed back
  // The last statement failed: an error reply carries no session state, so
  // what the statement changed of it (a transaction begun, autocommit off)
  // is not known.
  bool failed = false;
  std::chrono::steady_clock::time_point idle_since;
  ~Link() {
    if (m) mysql_close(m);
  }
};

void SetLimit(MYSQL* m, mysql_option option, std::chrono::seconds limit) {
  if (limit.count() <= 0) return;
  unsigned seconds = static_cast<unsigned>(limit.count());
  mysql_optionsv(m, option, &seconds);
}

kit::Result<std::unique_ptr<Link>> Connect(const ConnectOptions& o, const Timeouts& limits) {
  LibraryInit();
  auto link = std::make_unique<Link>();
  link->m = mysql_init(nullptr);
  if (!link->m) return kit::Fail(kit::Error("mysql_init: out of memory"));
  MYSQL* m = link->m;
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  SetLimit(m, MYSQL_OPT_CONNECT_TIMEOUT, limits.Connect);
  SetLimit(m, MYSQL_OPT_READ_TIMEOUT, limits.Read);
  SetLimit(m, MYSQL_OPT_WRITE_TIMEOUT, limits.Write);
  if (!o.TlsConfig.empty()) {
    TlsFiles files;
    {
      std::lock_guard lock(g_tls_mu);
      auto it = TlsRegistry().find(o.TlsConfig);
      if (it == TlsRegistry().end()) {
        return kit::Fail(kit::PlainErrorf("invalid value / unknown config name: %s", o.TlsConfig));
      }
      files = it->second;
    }
    my_bool on = 1;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    mysql_optionsv(m, MYSQL_OPT_SSL_CA, files.CA.c_str());
    mysql_optionsv(m, MYSQL_OPT_SSL_CERT, files.Cert.c_str());
    mysql_optionsv(m, MYSQL_OPT_SSL_KEY, files.Key.c_str());
  }
  if (!mysql_real_connect(m, o.Host.c_str(), o.User.c_str(), o.Password.c_str(),
                          o.Database.empty() ? nullptr : o.Database.c_str(), o.Port, nullptr,
                          0)) {
    return kit::Fail(ErrorOf(m));
  }
  // The library opens its socket inheritable; marked at once (the processes
  // this program starts get no descriptor above 2 in any case).
  if (const auto fd = mysql_get_socket(m); fd != MARIADB_INVALID_SOCKET) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  // Every statement outside an explicit transaction commits by itself,
  // whatever the server's global default: a session that starts with
  // autocommit off is switched on before its first use.
  if ((ServerStatus(m) & SERVER_STATUS_AUTOCOMMIT) == 0 && mysql_autocommit(m, 1) != 0) {
    return kit::Fail(ErrorOf(m));
  }
  return link;
}

// True while the server has not closed the idle connection: an idle
// connection has nothing to read, so anything readable (an end of stream, an
// error packet of KILL) means it is gone.
bool StillOpen(Link& link) {
  pollfd p{};
  p.fd = static_cast<int>(mysql_get_socket(link.m));
  p.events = POLLIN;
  if (p.fd < 0) return false;
  int r = ::poll(&p, 1, 0);
  return r == 0;
}

// After a failed statement the client's record of the session (autocommit,
// transaction open) may be stale: an error reply carries none. A statement
// that changes nothing brings it up to date; false when it cannot.
bool RefreshStatus(Link& link) {
  if (link.broken) return false;
  constexpr std::string_view kNothing = "DO 0";
  if (mysql_real_query(link.m, kNothing.data(), kNothing.size()) != 0) {
    if (IsNetworkNumber(mysql_errno(link.m))) link.broken = true;
    return false;
  }
  link.failed = false;
  return true;
}

void MarkIfBroken(Link& link) {
  if (IsNetworkNumber(mysql_errno(link.m))) link.broken = true;
}

// How a lost connection reads when it meets a statement once sent.
enum class OnLoss {
  kFailed,   // inside a transaction, or a read: nothing of it stands
  kUnknown,  // on its own, or a COMMIT: it may have been applied
};

// Runs one statement on `link`; `rows` receives the result set when asked.
kit::Result<ExecResult> Run(Link& link, std::string_view sql, Args args, Rows* rows,
                            OnLoss on_loss = OnLoss::kFailed,
                            Masking masking = Masking::kPasswords) {
  MYSQL* m = link.m;
  // A statement without values goes as it is, without a copy.
  std::string_view statement = sql;
  kit::Result<std::string> text;
  if (!args.empty() || sql.find('?') != std::string_view::npos) {
    text = Interpolate(m, sql, args);
    if (!text) return kit::Fail(text.error());
    statement = *text;
  }
  link.failed = false;
  auto failed = [&] {
    MarkIfBroken(link);
    link.failed = true;
    return kit::Fail(on_loss == OnLoss::kUnknown ? SentErrorOf(m, statement, masking)
                                                 : ErrorOf(m, statement, masking));
  };
  if (mysql_real_query(m, statement.data(), statement.size()) != 0) return failed();
  ExecResult r;
  bool first = true;
  for (;;) {
    MYSQL_RES* res = mysql_store_result(m);
    if (res) {
      if (first && rows) {
        unsigned n = mysql_num_fields(res);
        MYSQL_FIELD* fields = mysql_fetch_fields(res);
        rows->Columns.reserve(n);
        for (unsigned i = 0; i < n; ++i) rows->Columns.emplace_back(fields[i].name);
        rows->Data.reserve(mysql_num_rows(res));
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
          unsigned long* lengths = mysql_fetch_lengths(res);
          Row& out = rows->Data.emplace_back();
          out.reserve(n);
          for (unsigned i = 0; i < n; ++i) {
            if (row[i]) {
              out.emplace_back(std::in_place, row[i], lengths[i]);
            } else {
              out.emplace_back(std::nullopt);
            }
          }
        }
      }
      mysql_free_result(res);
    } else if (mysql_field_count(m) != 0) {
      return failed();
    } else if (first) {
      r.RowsAffected = static_cast<std::int64_t>(mysql_affected_rows(m));
      r.LastInsertId = static_cast<std::int64_t>(mysql_insert_id(m));
    }
    first = false;
    int more = mysql_next_result(m);
    if (more == -1) break;
    if (more > 0) return failed();
  }
  return r;
}

}  // namespace

// ---- Rows ------------------------------------------------------------------

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  std::int64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

const std::optional<std::string>* RowScan::Next() {
  if (!ok_) return nullptr;
  if (next_ >= row_.size()) {
    ok_ = false;
    error_ = kit::Sprintf("sql: expected at least %d columns, got %d", next_ + 1, row_.size());
    return nullptr;
  }
  return &row_[next_++];
}

RowScan& RowScan::Text(std::string& out) {
  if (auto* c = Next()) {
    if (!c->has_value()) {
      ok_ = false;
      error_ = kit::Sprintf("sql: Scan error on column index %d: converting NULL to string is unsupported",
                            next_ - 1);
    } else {
      Take(out);
    }
  }
  return *this;
}

RowScan& RowScan::NullText(std::string& out) {
  if (auto* c = Next()) {
    if (c->has_value()) {
      Take(out);
    } else {
      out = std::string();
    }
  }
  return *this;
}

void RowScan::Take(std::string& out) {
  if (consume_ != nullptr) {
    out = std::move(*(*consume_)[next_ - 1]);
  } else {
    out = *row_[next_ - 1];
  }
}

RowScan& RowScan::Int(std::int64_t& out) {
  if (auto* c = Next()) {
    std::optional<std::int64_t> v;
    if (c->has_value()) v = ParseInt64(**c);
    if (!v) {
      ok_ = false;
      error_ = kit::Sprintf("sql: Scan error on column index %d: converting %s to int64 is unsupported",
                            next_ - 1, c->has_value() ? **c : std::string("NULL"));
    } else {
      out = *v;
    }
  }
  return *this;
}

RowScan& RowScan::NullInt(std::int64_t& out) {
  if (auto* c = Next()) {
    if (!c->has_value()) {
      out = 0;
      return *this;
    }
    auto v = ParseInt64(**c);
    if (!v) {
      ok_ = false;
      error_ = kit::Sprintf("sql: Scan error on column index %d: converting %s to int64 is unsupported",
                            next_ - 1, **c);
    } else {
      out = *v;
    }
  }
  return *this;
}

RowScan& RowScan::Skip() {
  Next();
  return *this;
}

// ---- Texts -----------------------------------------------------------------

std::string QuoteIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::string LogText(std::string_view sql, Args args) {
  bool any_secret = false;
  for (const Arg& a : args) any_secret |= a.secret();
  if (!any_secret) return std::string(sql);
  std::string out;
  WalkPlaceholders(
      sql, args.size(), [&](std::string_view p) { out += p; },
      [&](std::size_t i) { out += args[i].secret() ? "'***'" : "?"; });
  return out;
}

bool IsNetworkError(const kit::Error& err) {
  for (const kit::Error* e = &err; e; e = e->cause()) {
    if (e->TypeName() == kNetErrorType || e->TypeName() == kOutcomeUnknownType) return true;
  }
  return false;
}

bool IsOutcomeUnknown(const kit::Error& err) {
  for (const kit::Error* e = &err; e; e = e->cause()) {
    if (e->TypeName() == kOutcomeUnknownType) return true;
  }
  return false;
}

int ErrorNumber(const kit::Error& err) {
  for (const kit::Error* e = &err; e; e = e->cause()) {
    if (e->TypeName() != kNetErrorType && e->TypeName() != kServerErrorType &&
        e->TypeName() != kOutcomeUnknownType) {
      continue;
    }
    std::string t = e->Text();
    auto p = t.find("Error ");
    if (p == std::string::npos) continue;
    auto sp = t.find(' ', p + 6);
    if (auto n = ParseInt64(std::string_view(t).substr(p + 6, sp - p - 6))) return static_cast<int>(*n);
  }
  return 0;
}

void RegisterTlsConfig(std::string_view name, TlsFiles files) {
  std::lock_guard lock(g_tls_mu);
  TlsRegistry()[std::string(name)] = std::move(files);
}

namespace {

// The host and the port text of "host", "host:port", "[v6]" or "[v6]:port";
// nullopt for the port text when none is given. An address of several
// colons outside brackets is an IPv6 address without a port. False when
// something other than ":port" follows "[v6]".
bool CutHostPort(std::string_view address, std::string& host,
                 std::optional<std::string_view>& port_text) {
  port_text.reset();
  std::string_view h = address;
  if (!h.empty() && h.front() == '[') {
    auto e = h.find(']');
    if (e != std::string_view::npos) {
      host = std::string(h.substr(1, e - 1));
      if (e + 1 < h.size()) {
        if (h[e + 1] != ':') return false;
        port_text = h.substr(e + 2);
      }
      return true;
    }
  }
  auto c = h.rfind(':');
  if (c != std::string_view::npos && h.find(':') == c) {
    port_text = h.substr(c + 1);
    h = h.substr(0, c);
  }
  host = std::string(h);
  return true;
}

std::optional<unsigned> PortOf(std::string_view text) {
  auto p = ParseInt64(text);
  if (!p || *p < 1 || *p > 65535) return std::nullopt;
  return static_cast<unsigned>(*p);
}

}  // namespace

void SplitHostPort(std::string_view address, std::string& host, unsigned& port) {
  std::optional<std::string_view> port_text;
  CutHostPort(address, host, port_text);
  port = 3306;
  if (port_text) {
    if (auto p = ParseInt64(*port_text)) port = static_cast<unsigned>(*p);
  }
}

kit::Result<void> ParseHostPort(std::string_view address, std::string& host, unsigned& port) {
  std::optional<std::string_view> port_text;
  if (!CutHostPort(address, host, port_text)) {
    return kit::Fail(kit::PlainErrorf("invalid address '%s': a port must follow ']' as ':port'",
                                      std::string(address)));
  }
  port = 3306;
  if (!port_text) return {};
  auto p = PortOf(*port_text);
  if (!p) {
    return kit::Fail(kit::PlainErrorf("invalid port '%s' in address '%s'", std::string(*port_text),
                                      std::string(address)));
  }
  port = *p;
  return {};
}

// ---- Pool ------------------------------------------------------------------

// Idle connections sit in shards, each with its own lock; a thread keeps to
// one shard, so under load it mostly gets back the connection it handed in
// and threads seldom meet on a lock. The counts are atomics; a thread that
// waits for the open limit waits on `mu`.
struct Pool::State {
  static constexpr int kShards = 16;
  struct Shard {
    std::mutex mu;
    std::vector<std::unique_ptr<Link>> idle;
  };

  ConnectOptions options;
  Shard shards[kShards];
  std::atomic<int> open{0};
  std::atomic<int> idle_count{0};
  std::atomic<int> max_open{0};
  std::atomic<int> max_idle{0};
  std::atomic<int> waiters{0};
  std::mutex mu;
  std::condition_variable freed;

  static int HomeShard() {
    static std::atomic<unsigned> next{0};
    thread_local unsigned home = next++;
    return static_cast<int>(home % kShards);
  }

  int EffectiveIdle() const {
    int idle = max_idle.load(), limit = max_open.load();
    if (idle <= 0) return 0;
    if (limit > 0 && idle > limit) return limit;
    return idle;
  }

  // An idle connection from the thread's own shard, else from any other.
  std::unique_ptr<Link> PopIdle() {
    int home = HomeShard();
    for (int i = 0; i < kShards && idle_count.load(std::memory_order_relaxed) > 0; ++i) {
      Shard& sh = shards[(home + i) % kShards];
      std::lock_guard lock(sh.mu);
      if (sh.idle.empty()) continue;
      std::unique_ptr<Link> l = std::move(sh.idle.back());
      sh.idle.pop_back();
      idle_count.fetch_sub(1);
      return l;
    }
    return nullptr;
  }

  void Notify() {
    if (waiters.load() == 0) return;
    std::lock_guard lock(mu);
    freed.notify_all();
  }

  void Close(std::unique_ptr<Link> l) {
    l.reset();
    open.fetch_sub(1);
    Notify();
  }

  // A connection for one statement: an idle one the server still holds, or
  // a new one while the open limit allows. With `own` limits, always a new
  // one made with them; an idle connection gives way when the open limit is
  // reached.
  kit::Result<std::unique_ptr<Link>> Take(const Timeouts* own = nullptr) {
    for (;;) {
      while (std::unique_ptr<Link> l = own ? nullptr : PopIdle()) {
        // The check is a system call, skipped for a connection handed back a
        // moment ago (under load, most are).
        if (std::chrono::steady_clock::now() - l->idle_since < kIdleCheckAfter || StillOpen(*l)) return l;
        Close(std::move(l));
      }
      int limit = max_open.load();
      int now = open.fetch_add(1);
      if (limit <= 0 || now < limit) break;
      open.fetch_sub(1);
      if (own) {
        if (std::unique_ptr<Link> l = PopIdle()) {
          Close(std::move(l));
          continue;
        }
      }
      std::unique_lock lock(mu);
      waiters.fetch_add(1);
      freed.wait(lock, [&] {
        int lim = max_open.load();
        return idle_count.load() > 0 || lim <= 0 || open.load() < lim;
      });
      waiters.fetch_sub(1);
    }
    auto l = Connect(options, own ? *own : options.Limits);
    if (!l) {
      open.fetch_sub(1);
      Notify();
    } else {
      (*l)->own_limits = own != nullptr;
    }
    return l;
  }

  // A connection goes back only as it was made: autocommit on and no
  // transaction open (a statement may have switched either); otherwise the
  // next user would run in a transaction it never began. After a failed
  // statement the session's state is asked for again first (an error reply
  // carries none); a connection that cannot tell is closed.
  void Give(std::unique_ptr<Link> l) {
    if (l->failed && !l->own_limits) RefreshStatus(*l);
    const unsigned status = l->broken || l->failed ? 0 : ServerStatus(l->m);
    if (l->broken || l->failed || l->own_limits || (status & SERVER_STATUS_AUTOCOMMIT) == 0 ||
        (status & SERVER_STATUS_IN_TRANS) != 0) {
      Close(std::move(l));
      return;
    }
    if (idle_count.fetch_add(1) >= EffectiveIdle()) {
      idle_count.fetch_sub(1);
      Close(std::move(l));
      return;
    }
    l->idle_since = std::chrono::steady_clock::now();
    {
      Shard& sh = shards[HomeShard()];
      std::lock_guard lock(sh.mu);
      sh.idle.push_back(std::move(l));
    }
    Notify();
  }

  void TrimIdle() {
    std::vector<std::unique_ptr<Link>> drop;
    for (Shard& sh : shards) {
      std::lock_guard lock(sh.mu);
      while (!sh.idle.empty() && idle_count.load() > EffectiveIdle()) {
        drop.push_back(std::move(sh.idle.back()));
        sh.idle.pop_back();
        idle_count.fetch_sub(1);
      }
    }
    for (auto& l : drop) Close(std::move(l));
    Notify();
  }
};

kit::Result<std::unique_ptr<Pool>> Pool::Create(ConnectOptions options) {
  LibraryInit();
  if (!options.TlsConfig.empty()) {
    std::lock_guard lock(g_tls_mu);
    if (!TlsRegistry().contains(options.TlsConfig)) {
      return kit::Fail(kit::PlainErrorf("invalid value / unknown config name: %s", options.TlsConfig));
    }
  }
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  return std::unique_ptr<Pool>(new Pool(std::move(state)));
}

Pool::~Pool() = default;

void Pool::SetMaxIdleConns(int n) {
  int limit = state_->max_open.load();
  state_->max_idle = (n > 0 && limit > 0 && n > limit) ? limit : n;
  state_->TrimIdle();
}

void Pool::SetMaxOpenConns(int n) {
  state_->max_open = n;
  if (n > 0 && state_->max_idle.load() > n) state_->max_idle = n;
  state_->TrimIdle();
}

int Pool::OpenConnections() const { return state_->open.load(); }

int Pool::IdleConnections() const { return state_->idle_count.load(); }

kit::Result<void> Pool::Ping() {
  auto l = state_->Take();
  if (!l) return kit::Fail(l.error());
  kit::Result<void> r;
  if (mysql_ping((*l)->m) != 0) {
    MarkIfBroken(**l);
    r = kit::Fail(ErrorOf((*l)->m));
  }
  state_->Give(std::move(*l));
  return r;
}

namespace {

kit::Result<ExecResult> ExecOn(Pool::State& state, std::string_view sql, Args args,
                               const Timeouts* own, Masking masking = Masking::kPasswords) {
  auto l = state.Take(own);
  if (!l) return kit::Fail(l.error());
  auto r = Run(**l, sql, args, nullptr, OnLoss::kUnknown, masking);
  // A statement run on its own commits what it does, unless it left a
  // transaction open (BEGIN, a procedure that starts one): that work is
  // rolled back when the connection closes, so it is no success.
  if (r && (ServerStatus((*l)->m) & SERVER_STATUS_IN_TRANS) != 0) {
    r = kit::Fail(kit::PlainErrorf(
        "the statement left a transaction open: nothing it did is committed, and it is rolled back"));
  }
  state.Give(std::move(*l));
  return r;
}

kit::Result<Rows> QueryOn(Pool::State& state, std::string_view sql, Args args,
                          const Timeouts* own) {
  auto l = state.Take(own);
  if (!l) return kit::Fail(l.error());
  Rows rows;
  auto r = Run(**l, sql, args, &rows);
  state.Give(std::move(*l));
  if (!r) return kit::Fail(r.error());
  return rows;
}

}  // namespace

kit::Result<ExecResult> Pool::Exec(std::string_view sql, Args args, Masking masking) {
  return ExecOn(*state_, sql, args, nullptr, masking);
}

kit::Result<Rows> Pool::Query(std::string_view sql, Args args) {
  return QueryOn(*state_, sql, args, nullptr);
}

kit::Result<ExecResult> Pool::Exec(std::string_view sql, Args args, const Timeouts& limits,
                                   Masking masking) {
  return ExecOn(*state_, sql, args, &limits, masking);
}

kit::Result<Rows> Pool::Query(std::string_view sql, Args args, const Timeouts& limits) {
  return QueryOn(*state_, sql, args, &limits);
}

// ---- Tx --------------------------------------------------------------------

struct Tx::Rep {
  std::shared_ptr<Pool::State> pool;
  std::unique_ptr<Link> link;
  bool done = false;

  // True when the statement just run warned that changes to tables without
  // transactions could not be rolled back.
  bool KeptNonTransactional() {
    if (mysql_warning_count(link->m) == 0) return false;
    Rows rows;
    if (!Run(*link, "SHOW WARNINGS", {}, &rows)) return false;
    return std::any_of(rows.Data.begin(), rows.Data.end(), [](const Row& row) {
      return row.size() > 1 && row[1] && *row[1] == "1196";
    });
  }
};

Tx::Tx(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}

Tx::~Tx() {
  if (rep_ && !rep_->done) (void)Rollback();
}

kit::Result<std::unique_ptr<Tx>> Pool::Begin() { return BeginOn(nullptr); }

kit::Result<std::unique_ptr<Tx>> Pool::Begin(const Timeouts& limits) { return BeginOn(&limits); }

kit::Result<std::unique_ptr<Tx>> Pool::BeginOn(const Timeouts* own) {
  auto l = state_->Take(own);
  if (!l) return kit::Fail(l.error());
  if (auto r = Run(**l, "START TRANSACTION", {}, nullptr); !r) {
    state_->Give(std::move(*l));
    return kit::Fail(r.error());
  }
  auto rep = std::make_unique<Tx::Rep>();
  rep->pool = state_;
  rep->link = std::move(*l);
  return std::make_unique<Tx>(std::move(rep));
}

kit::Result<ExecResult> Tx::Exec(std::string_view sql, Args args, Masking masking,
                                 bool may_commit) {
  if (rep_->done) return kit::Fail(kit::Error("sql: transaction has already been committed or rolled back"));
  // Once a statement ended the transaction (COMMIT, or one that commits by
  // itself), what follows runs on its own and commits as it goes: a loss
  // after sending leaves its outcome unknown; so does one after a statement
  // that may commit by itself.
  return Run(*rep_->link, sql, args, nullptr,
             may_commit || !Open() ? OnLoss::kUnknown : OnLoss::kFailed, masking);
}

bool Tx::KeptNonTransactional() {
  return !rep_->done && !rep_->link->failed && rep_->KeptNonTransactional();
}

bool Tx::Open() const {
  if (rep_->done) return false;
  // A failed statement may have ended the transaction (DDL commits before it
  // runs, whether it then succeeds or not): asked for again. When the
  // connection cannot tell, the transaction counts as open, so a loss reads
  // as before.
  if (rep_->link->failed && !RefreshStatus(*rep_->link)) return true;
  return (ServerStatus(rep_->link->m) & SERVER_STATUS_IN_TRANS) != 0;
}

kit::Result<Rows> Tx::Query(std::string_view sql, Args args) {
  if (rep_->done) return kit::Fail(kit::Error("sql: transaction has already been committed or rolled back"));
  Rows rows;
  auto r = Run(*rep_->link, sql, args, &rows);
  if (!r) return kit::Fail(r.error());
  return rows;
}

kit::Result<void> Tx::Commit() {
  if (rep_->done)
    return kit::Fail(kit::Error("sql: transaction has already been committed or rolled back"));
  auto r = Run(*rep_->link, "COMMIT", {}, nullptr, OnLoss::kUnknown);
  // Refused, the transaction is still the caller's to roll back.
  if (!r && !rep_->link->broken) return kit::Fail(r.error());
  rep_->done = true;
  rep_->pool->Give(std::move(rep_->link));
  if (!r) return kit::Fail(r.error());
  return {};
}

kit::Result<bool> Tx::Rollback() {
  if (rep_->done)
    return kit::Fail(kit::Error("sql: transaction has already been committed or rolled back"));
  rep_->done = true;
  auto r = Run(*rep_->link, "ROLLBACK", {}, nullptr, OnLoss::kFailed);
  const bool kept = r && rep_->KeptNonTransactional();
  // A refused rollback (an XA branch left in it) leaves the session as it
  // was: its connection is closed, never handed out again.
  if (!r) {
    rep_->pool->Close(std::move(rep_->link));
  } else {
    rep_->pool->Give(std::move(rep_->link));
  }
  if (!r) return kit::Fail(r.error());
  return kept;
}

// ---- Conn ------------------------------------------------------------------

struct Conn::Rep {
  std::unique_ptr<Link> link;
};

Conn::Conn(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
Conn::~Conn() = default;

kit::Result<std::unique_ptr<Conn>> Conn::Open(const ConnectOptions& options) {
  auto l = Connect(options, options.Limits);
  if (!l) return kit::Fail(l.error());
  auto rep = std::make_unique<Rep>();
  rep->link = std::move(*l);
  return std::make_unique<Conn>(std::move(rep));
}

kit::Result<ExecResult> Conn::Exec(std::string_view sql, Args args) {
  return Run(*rep_->link, sql, args, nullptr);
}

kit::Result<Rows> Conn::Query(std::string_view sql, Args args) {
  Rows rows;
  auto r = Run(*rep_->link, sql, args, &rows);
  if (!r) return kit::Fail(r.error());
  return rows;
}

}  // namespace velko::mysql
