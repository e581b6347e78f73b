// Server variables, the process list, the standby's replica channel and the
// application users.
#include <algorithm>
#include <array>

#include "kit/log/log.h"
#include "velko-binary-operator/pkg/mysql/api_operator.h"
#include "velko-binary-operator/pkg/utils/sql_text.h"

namespace velko::mysql {
namespace {

constexpr std::array<std::string_view, 3> kHiddenUsers = {"admin", "system user", "event_scheduler"};

bool IsHidden(const std::string& user) {
  return std::find(kHiddenUsers.begin(), kHiddenUsers.end(), user) != kHiddenUsers.end();
}

bool IsIdentifier(std::string_view s) { return !s.empty() && IsKeywordText(s); }

// One number (optionally signed, with a fraction) or one word.
bool IsBareValue(std::string_view s) {
  if (IsIdentifier(s)) return true;
  std::string_view d = s;
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) d.remove_prefix(1);
  bool digit = false, point = false;
  for (char c : d) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

// The server's error about setting `name` to `value`, with every value it
// quotes hidden as the SQL line hides a literal: the value it refused
// ("can't be set to the value of '***'", "Unknown or incorrect time zone:
// '***'") and the statement's text it quotes back ("near '***'"). The
// variable's name and the server's own words stay ("Unknown system variable
// 'x'"). The text is read against the statement with the value as a quoted
// literal, whether it was bound or written in as a number or a word.
kit::Error WithoutValue(const kit::Error& err, std::string_view name, std::string_view value) {
  std::string statement = "set global ";
  statement += name;
  statement += "='";
  for (char c : value) {
    if (c == '\'') {
      statement += "''";
    } else if (c == '\\') {
      statement += "\\\\";
    } else {
      statement += c;
    }
  }
  statement += '\'';
  const std::string text = err.Text();
  std::string masked = utils::MaskSqlErrorText(text, statement, /*all_literals=*/true);
  // A value that the server's quoting makes ambiguous (a quotation mark in
  // it, the variable's name at its start) may still stand in the text: every
  // place it stands is masked. A value of one or two characters without a
  // quotation mark is one the quoting above finds.
  const bool quoted_apart =
      value.size() >= 3 || value.find_first_of("'\\\"") != std::string_view::npos;
  if (!value.empty() && quoted_apart) {
    for (std::size_t at = masked.find(value); at != std::string::npos;
         at = masked.find(value, at + kShownVariableValue.size())) {
      masked.replace(at, value.size(), kShownVariableValue);
    }
  }
  if (masked == text) return err;
  return kit::PlainWrapping(std::move(masked), err.TypeName(), std::nullopt);
}

}  // namespace

kit::Result<std::vector<VariableDTO>> ApiOperator::QueryVariables(
    std::string_view statement, std::initializer_list<Arg> args) const {
  MysqlSettings s = ReadMysqlSettings(*conf_);
  ConnectOptions o;
  SplitHostPort(s.Host, o.Host, o.Port);
  o.User = s.Username;
  o.Password = s.Password;
  // The operator's password must not cross the network in clear, and an
  // account that requires TLS must work here too: the pool's TLS settings.
  kit::Result<void> tls;
  if (s.Ssl) {
    tls = loadCert(s.SslCA, s.SslCert, s.SslKey);
    o.TlsConfig = std::string(kTlsConfigName);
  }
  auto conn = tls ? Conn::Open(o) : kit::Result<std::unique_ptr<Conn>>(kit::Fail(tls.error()));
  if (!conn) {
    kit::log::Errorsf("connect mysql %s failed, err=%++v", s.Host, conn.error());
    return kit::Fail(conn.error());
  }
  Args bound(args.begin(), args.size());
  auto start = std::chrono::steady_clock::now();
  auto rows = (*conn)->Query(statement, bound);
  LogSqlLine(traceId, statement, bound,
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                   start)
                 .count());
  if (!rows) return kit::Fail(rows.error());
  std::vector<VariableDTO> out;
  out.reserve(rows->Data.size());
  for (const Row& row : rows->Data) {
    VariableDTO v;
    RowScan scan(row);
    scan.Text(v.Name).Text(v.Value);
    if (!scan.ok()) return kit::Fail(kit::Error(scan.error()));
    out.push_back(std::move(v));
  }
  return out;
}

kit::Result<std::vector<VariableDTO>> ApiOperator::ShowVariables() const {
  return QueryVariables("show variables;");
}

kit::Result<std::vector<VariableDTO>> ApiOperator::ShowVariableLike(const std::string& fragment) const {
  return QueryVariables("show variables like ?", {"%" + fragment + "%"});
}

kit::Result<void> ApiOperator::SetVariable(const std::string& name, const std::string& value,
                                           std::int64_t is_string) const {
  kit::Result<ExecResult> r;
  if (!IsIdentifier(name)) {
    r = kit::Fail(kit::PlainErrorf("invalid variable name '%s'", name));
  } else if (!is_string && !IsBareValue(value)) {
    r = kit::Fail(kit::PlainErrorf("invalid variable value %s: a number or one word is expected",
                                   kShownVariableValue));
  } else {
    r = is_string ? Exec("set global " + name + "=?", {value})
                  : ExecShownAs("set global " + name + "=" + value, "set global " + name + "=?",
                                {Arg::Secret(value)});
    if (!r) r = kit::Fail(WithoutValue(r.error(), name, value));
  }
  if (!r) {
    kit::log::Errorsf("[%s] set global %s=%s faile, err=%++v", traceId, name, kShownVariableValue,
                      r.error());
    return kit::Fail(r.error());
  }
  return {};
}

kit::Result<void> ApiOperator::AppendVariable(const std::string& name, const std::string& value,
                                              const std::string& delimiter) const {
  auto current = QueryVariables("show variables like ?", {name});
  if (!current) return kit::Fail(current.error());
  std::string now = current->empty() ? std::string() : current->front().Value;
  return SetVariable(name, now + delimiter + value, 1);
}

kit::Result<std::vector<ProcessDTO>> ApiOperator::ShowProcesslist() const {
  auto rows = Query("show full processlist;");
  if (!rows) return kit::Fail(rows.error());
  std::vector<ProcessDTO> out;
  for (const Row& row : rows->Data) {
    ProcessDTO p;
    // A NULL State stops the reading there: State and Info stay empty.
    RowScan(row)
        .Int(p.Id)
        .Text(p.User)
        .Text(p.Host)
        .NullText(p.Db)
        .Text(p.Command)
        .Int(p.Time)
        .Text(p.State)
        .NullText(p.Info);
    if (IsHidden(p.User)) continue;
    out.push_back(std::move(p));
  }
  return out;
}

kit::Result<BinlogsBO> ApiOperator::QueryBinlogs() const {
  auto vars = Query("select @@global.log_bin, @@global.log_bin_basename");
  if (!vars) return kit::Fail(vars.error());
  BinlogsBO out;
  std::string on;
  if (vars->Data.empty() || !RowScan(vars->Data.front()).NullText(on).NullText(out.Basename).ok()) {
    return kit::Fail(kit::Error("the server did not report log_bin and log_bin_basename"));
  }
  out.LogBin = on == "1" || on == "ON";
  if (!out.LogBin) return out;
  auto logs = Query("show binary logs");
  if (!logs) return kit::Fail(logs.error());
  for (const Row& row : logs->Data) {
    std::string name;
    if (!RowScan(row).Text(name).ok()) {
      return kit::Fail(kit::Error("the server's list of binary logs holds no name"));
    }
    out.Files.push_back(std::move(name));
  }
  return out;
}

kit::Result<void> ApiOperator::KillProcess(std::int64_t id) const {
  auto list = ShowProcesslist();
  if (!list) return kit::Fail(kit::Error("query process list failed"));
  bool found = std::any_of(list->begin(), list->end(), [&](const ProcessDTO& p) { return p.Id == id; });
  if (!found) return kit::Fail(kit::PlainErrorf("the process %d is not exists", id));
  if (!Exec("kill ?", {id})) return kit::Fail(kit::PlainErrorf("kill process %d failed", id));
  return {};
}

kit::Result<void> ApiOperator::StopSlave() const {
  if (!Exec("STOP SLAVE")) return kit::Fail(kit::Error("stop slave failed"));
  return {};
}

kit::Result<void> ApiOperator::StartSlave(const std::string& channel) const {
  auto r = Exec("START SLAVE FOR CHANNEL ?", {channel});
  if (!r) return kit::Fail(r.error());
  return {};
}

kit::Result<void> ApiOperator::StopSqlBin() const {
  auto r = Exec("SET sql_log_bin = 0");
  if (!r) return kit::Fail(r.error());
  return {};
}

kit::Result<void> ApiOperator::StartSqlBin() const {
  auto r = Exec("SET sql_log_bin = 1");
  if (!r) return kit::Fail(r.error());
  return {};
}

kit::Result<void> ApiOperator::ChangeMasterInStandby(const std::string& master_ip,
                                                     const std::string& repl_user,
                                                     const std::string& repl_password,
                                                     const std::string& channel,
                                                     std::int64_t connect_retry,
                                                     std::int64_t retry_count,
                                                     std::int64_t master_port) const {
  auto r = exec(
      "CHANGE MASTER TO master_host=?, master_port=?, master_user=?, master_password=?, "
      "source_connection_auto_failover=1, master_auto_position=1, master_retry_count=?, "
      "master_connect_retry=? for channel ?",
      {master_ip, master_port, repl_user, Arg::Secret(repl_password), retry_count, connect_retry,
       channel});
  if (!r) return kit::Fail(r.error());
  return {};
}

kit::Result<void> ApiOperator::ConfigAutoFailover(const std::string& channel,
                                                  const std::vector<Member>& sources) const {
  for (const Member& m : sources) {
    auto r = exec("SELECT asynchronous_connection_failover_add_source(?, ?, ?, NULL, ?)",
                  {channel, m.MemberIp, m.MemberPort, m.Weight});
    if (!r) return kit::Fail(r.error());
  }
  return {};
}

kit::Result<std::int64_t> ApiOperator::QueryAutoFailoverStatus(const std::string& channel) const {
  auto rows = Query(
      "SELECT SOURCE_CONNECTION_AUTO_FAILOVER as autoFailover FROM "
      "performance_schema.replication_connection_configuration WHERE CHANNEL_NAME = ?",
      {channel});
  if (!rows) return kit::Fail(rows.error());
  std::int64_t v = 0;
  if (!rows->Data.empty()) {
    RowScan scan(rows->Data.front());
    if (!scan.Int(v).ok()) return kit::Fail(kit::Error(scan.error()));
  }
  return v;
}

// One row per user name. The host is the one a scan of the account table
// meets first (its key leads with the host), named by an aggregate so the
// statement stays valid under ONLY_FULL_GROUP_BY; rows come in user-name
// order, as servers that sort their groups gave them.
const std::string_view ApiOperator::kAppUsersSql =
    "select u.user, min(u.host) as host from mysql.user u where u.user not in ('root', "
    "'admin', 'repl', 'monexporter', 'mysql.sys', 'mysql.session') group by u.user order by "
    "u.user";

kit::Result<std::vector<UserDTO>> ApiOperator::QueryAppUsers() const {
  auto rows = Query(kAppUsersSql);
  if (!rows) return kit::Fail(rows.error());
  std::vector<UserDTO> out;
  for (const Row& row : rows->Data) {
    UserDTO u;
    RowScan scan(row);
    scan.Text(u.User).Text(u.Host);
    if (!scan.ok()) return kit::Fail(kit::Error(scan.error()));
    out.push_back(std::move(u));
  }
  return out;
}

kit::Result<std::vector<std::string>> ApiOperator::QueryPrivileges(const std::string& user,
                                                                   const std::string& host) const {
  auto rows = Query("show grants for " + QuoteIdent(user) + "@" + QuoteIdent(host));
  if (!rows) return kit::Fail(rows.error());
  std::vector<std::string> out;
  for (const Row& row : rows->Data) {
    std::string g;
    RowScan scan(row);
    if (!scan.Text(g).ok()) return kit::Fail(kit::Error(scan.error()));
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace velko::mysql
