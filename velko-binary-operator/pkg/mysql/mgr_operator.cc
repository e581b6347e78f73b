/*
 * Reads a server's Group Replication membership, member counts, GTID backlogs and replica-channel
 * status, and issues restart and binary-log purge statements. Each query method sends SQL through
 * the inherited query or exec, scans the rows with RowScan and maps them into DTOs. The GTID
 * methods pass the set text the server computes to calcGtidGap for counting. Guard wraps the read
 * paths so that an exception becomes a logged, fixed error. RestartGroupReplication needs its
 * three statements in order and stops at the first failure.
 */
#include "velko-binary-operator/pkg/mysql/mgr_operator.h"

#include <exception>

#include "kit/common/error.h"
#include "kit/log/log.h"

namespace velko::mysql {
namespace {

// Reads this server's own row, picked by @@server_uuid. `primary` is YES only when the ONLINE
// member named by the group_replication_primary_member status is this server. master_ip is that
// primary's host; both are NULL when no ONLINE member matches.
constexpr std::string_view kMemberSql =
    "SELECT m.member_host, m.member_port, m.member_state,(SELECT IF(a.member_id = @@server_uuid, 'YES', "
    "'NO') FROM `performance_schema`.`replication_group_members` a, `performance_schema`.`global_status` "
    "b WHERE b.VARIABLE_NAME = 'group_replication_primary_member'AND b.VARIABLE_VALUE = a.MEMBER_ID AND "
    "a.MEMBER_STATE = 'ONLINE') AS `primary`, (SELECT MEMBER_HOST FROM "
    "`performance_schema`.`replication_group_members` a, `performance_schema`.`global_status` b WHERE "
    "b.VARIABLE_NAME = 'group_replication_primary_member' AND b.VARIABLE_VALUE = a.MEMBER_ID and "
    "a.MEMBER_STATE = 'ONLINE') as master_ip FROM `performance_schema`.`replication_group_members` m "
    "WHERE m.member_id = @@server_uuid";
constexpr std::string_view kNormalCountSql =
    "select count(*) as normalMemberCount from `performance_schema`.`replication_group_members` where "
    "member_state in ('ONLINE', 'RECOVERING')";
// The LIKE pattern matches the seeds variable as a substring; ValueColumn reads only the first
// row's value.
constexpr std::string_view kSeedsSql = "show variables like '%group_replication_group_seeds%'";
// Gives the transactions received on the group applier channel that are not yet in the executed
// set.
constexpr std::string_view kGtidGapSql =
    "SELECT GTID_SUBTRACT((SELECT RECEIVED_TRANSACTION_SET FROM "
    "`performance_schema`.replication_connection_status WHERE CHANNEL_NAME = "
    "'group_replication_applier'), (SELECT @@GLOBAL.GTID_EXECUTED)) as gitIdGap from dual";
// Does the same subtraction for a standby, with the received and executed sets bound as arguments
// in that order.
constexpr std::string_view kStandbyGapSql = "SELECT GTID_SUBTRACT(?, ?) as gitIdGap from dual";

// Rethrows the captured exception only to read its message; exceptions not derived from
// std::exception become "unknown fault".
std::string FaultText(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

// Runs `fn`; a fault raised inside is logged with `log_format` and returned
// as `error_text`.
template <class Fn>
auto Guard(std::string_view log_format, std::string_view error_text, Fn fn) -> decltype(fn()) {
  try {
    // The return type follows fn, so fn must return a kit::Result that kit::Fail converts to.
    return fn();
  } catch (...) {
    kit::Error fault(FaultText(std::current_exception()));
    kit::log::Errorsf(log_format, fault);
    // The caller sees only the fixed error_text; the fault's own message goes only to the log.
    return kit::Fail(kit::Error(std::string(error_text)));
  }
}

// Each row's single column overwrites text, so the last row wins. No rows gives an empty text,
// which counts as 0. A scan error on any row is returned instead of a count.
kit::Result<std::int64_t> GapOf(const kit::Result<Rows>& rows) {
  if (!rows) return kit::Fail(rows.error());
  std::string text;
  for (const Row& row : rows->Data) {
    RowScan scan(row);
    if (!scan.NullText(text).ok()) return kit::Fail(kit::Error(scan.error()));
  }
  return calcGtidGap(text);
}

// Returns the second column of the first row, since SHOW VARIABLES rows are name then value. No
// rows gives an empty string, not an error.
kit::Result<std::string> ValueColumn(const kit::Result<Rows>& rows) {
  if (!rows) return kit::Fail(rows.error());
  std::string name, value;
  if (!rows->Data.empty()) {
    RowScan scan(rows->Data.front());
    if (!scan.Text(name).Text(value).ok()) return kit::Fail(kit::Error(scan.error()));
  }
  return value;
}

}  // namespace

kit::Result<std::optional<MgrMemberDTO>> MgrOperator::QueryMember() const {
  return Guard("Query MGR state failed, err=%++v", "query mgr state failed",
               [&]() -> kit::Result<std::optional<MgrMemberDTO>> {
                 auto rows = query(kMemberSql);
                 if (!rows) {
                   kit::log::Errorsf("Execute sql %s failed, err=%v", kMemberSql, rows.error());
                   return kit::Fail(rows.error());
                 }
                 // No row for @@server_uuid means the server is in no group, which is reported as
                 // an empty optional rather than an error.
                 if (rows->Data.empty()) return std::optional<MgrMemberDTO>();
                 MgrMemberDTO m;
                 RowScan scan(rows->Data.front());
                 scan.NullText(m.MemberHost)
                     .NullText(m.MemberPort)
                     .NullText(m.MemberState)
                     .NullText(m.Primary)
                     .NullText(m.MasterIp);
                 if (!scan.ok()) return kit::Fail(kit::Error(scan.error()));
                 return std::optional<MgrMemberDTO>(std::move(m));
               });
}

kit::Result<MemberCount> MgrOperator::QueryMemberCount(MemberCount* partial) const {
  MemberCount c;
  // c is captured by reference, so a normal count read before a later failure is still in c after
  // Guard returns.
  auto r = Guard("[Panic] Query member count failed, err=%++v", "query member count failed",
                 [&]() -> kit::Result<MemberCount> {
                   auto rows = query(kNormalCountSql);
                   if (!rows) {
                     kit::log::Errorsf("Execute sql %s failed, err=%v", kNormalCountSql, rows.error());
                     return kit::Fail(rows.error());
                   }
                   if (!rows->Data.empty()) {
                     RowScan scan(rows->Data.front());
                     if (!scan.Int(c.normal_member_count).ok()) {
                       return kit::Fail(kit::Error(scan.error()));
                     }
                   }
                   auto seeds = ValueColumn(query(kSeedsSql));
                   if (!seeds) return kit::Fail(seeds.error());
                   // One member per seed: "h1:33061,h2:33061,h3:33061" has two commas and gives 3.
                   // An empty seeds value still gives 1.
                   c.member_count = 1;
                   for (char ch : *seeds) c.member_count += ch == ',';
                   return c;
                 });
  // Failure means the seeds were not counted, so partial gets member_count 0 and whatever normal
  // count had been read; that count is 0 if the first query failed.
  if (!r && partial) *partial = MemberCount{0, c.normal_member_count};
  return r;
}

kit::Result<std::int64_t> MgrOperator::QueryGtidGap() const {
  return Guard("[Panic] Query gtid gap failed, err=%++v", "query gtid gap failed",
               [&] { return GapOf(query(kGtidGapSql)); });
}

kit::Result<std::int64_t> MgrOperator::QueryGtidGapOfStandby(const std::string& retrieved,
                                                             const std::string& executed) const {
  return Guard("[Panic] Query gtid gap failed, err=%++v", "query gtid gap failed",
               [&] { return GapOf(query(kStandbyGapSql, {retrieved, executed})); });
}

// Splits the set at commas into one UUID part each, then at colons. Each "a-b" interval adds b-a,
// and a single number adds nothing. For example, "uuid:1-5:11-20" gives 4 + 9 = 13, and an empty
// set gives 0.
std::int64_t calcGtidGap(std::string_view gtid_set) {
  std::int64_t sum = 0;
  try {
    std::size_t start = 0;
    while (start <= gtid_set.size()) {
      std::size_t end = gtid_set.find(',', start);
      if (end == std::string_view::npos) end = gtid_set.size();
      std::string_view piece = gtid_set.substr(start, end - start);
      std::size_t colon = piece.find(':');
      while (colon != std::string_view::npos) {
        std::size_t next = piece.find(':', colon + 1);
        std::string_view part =
            piece.substr(colon + 1, next == std::string_view::npos ? std::string_view::npos : next - colon - 1);
        std::size_t dash = part.find('-');
        // Parts with no dash or more than one dash are skipped, as are bounds that do not parse.
        if (dash != std::string_view::npos && part.find('-', dash + 1) == std::string_view::npos) {
          auto a = ParseInt64(part.substr(0, dash));
          auto b = ParseInt64(part.substr(dash + 1));
          if (a && b) sum += *b - *a;
        }
        colon = next;
      }
      // Moves past the comma. After the last piece start exceeds size() and the loop ends. A
      // trailing comma yields one more empty piece, which adds nothing.
      start = end + 1;
    }
  } catch (...) {
    kit::Error fault(FaultText(std::current_exception()));
    kit::log::Errorsf("[Panic] Calc gtid gap failed, err=%++v", fault);
  }
  return sum;
}

kit::Result<void> MgrOperator::RestartGroupReplication() const {
  // Copies this operator with the admin statement time limits, which all three statements share.
  const BaseOperator op = WithTimeouts(kAdminStatementTimeouts);
  KIT_TRY(op.exec("stop group_replication"));
  // A setting left ON by a bootstrap start would make this start a second
  // group of the same name beside the real one.
  if (auto off = MgrOperator(op).SwitchBootstrapOff(); !off) return off;
  // Not reached when stopping or switching off failed, so a failed switch-off leaves Group
  // Replication stopped.
  auto r = op.exec("start group_replication");
  if (!r) return kit::Fail(r.error());
  return {};
}

kit::Result<void> MgrOperator::SwitchBootstrapOff() const {
  auto r = exec("set global group_replication_bootstrap_group = OFF");
  if (!r) {
    return kit::Fail(kit::PlainErrorf("switch off group_replication_bootstrap_group failed, err=%v",
                                      r.error()));
  }
  return {};
}

kit::Result<std::string> MgrOperator::QueryAuditLogFilePath() const {
  return ValueColumn(query("show variables like 'audit_json_log_file'"));
}

kit::Result<std::string> MgrOperator::QuerySlowLogFilePath() const {
  return ValueColumn(query("show variables like 'slow_query_log_file'"));
}

// Pairs each column name with the first row's value, up to the shorter of the two lengths. NULL
// reads as "", an empty result gives an empty map, and a repeated column name keeps its last
// value.
kit::Result<std::map<std::string, std::string>> ScanMap(const Rows& rows) {
  std::map<std::string, std::string> out;
  if (rows.Data.empty()) return out;
  const Row& row = rows.Data.front();
  for (std::size_t i = 0; i < rows.Columns.size() && i < row.size(); ++i) {
    out[rows.Columns[i]] = row[i].value_or("");
  }
  return out;
}

kit::Result<StandbyMemberDTO> MgrOperator::QueryStandbyMember() const {
  auto rows = query("show slave status");
  if (!rows) return kit::Fail(rows.error());
  auto m = ScanMap(*rows);
  if (!m) return kit::Fail(m.error());
  // Columns missing from the server's answer read as empty strings.
  auto get = [&](const char* column) {
    auto it = m->find(column);
    return it == m->end() ? std::string() : it->second;
  };
  StandbyMemberDTO s;
  // Pairs a StandbyMemberDTO string member with its column name, so the loop below fills every
  // member the same way.
  struct Field {
    std::string StandbyMemberDTO::*field;
    const char* column;
  };
  static const Field kFields[] = {
      {&StandbyMemberDTO::MasterHost, "Master_Host"},
      {&StandbyMemberDTO::MasterUser, "Master_User"},
      {&StandbyMemberDTO::MasterPort, "Master_Port"},
      {&StandbyMemberDTO::ConnectRetry, "Connect_Retry"},
      {&StandbyMemberDTO::MasterLogFile, "Master_Log_File"},
      {&StandbyMemberDTO::ReadMasterLogPos, "Read_Master_Log_Pos"},
      {&StandbyMemberDTO::RelayLogFile, "Relay_Log_File"},
      {&StandbyMemberDTO::RelayLogPos, "Relay_Log_Pos"},
      {&StandbyMemberDTO::RelayMasterLogFile, "Relay_Master_Log_File"},
      {&StandbyMemberDTO::SlaveIORunning, "Slave_IO_Running"},
      {&StandbyMemberDTO::SlaveSQLRunning, "Slave_SQL_Running"},
      {&StandbyMemberDTO::ReplicateDoDB, "Replicate_Do_DB"},
      {&StandbyMemberDTO::ReplicateIgnoreDB, "Replicate_Ignore_DB"},
      {&StandbyMemberDTO::ReplicateDoTable, "Replicate_Do_Table"},
      {&StandbyMemberDTO::ReplicateIgnoreTable, "Replicate_Ignore_Table"},
      {&StandbyMemberDTO::ReplicateWildDoTable, "Replicate_Wild_Do_Table"},
      {&StandbyMemberDTO::ReplicateWildIgnoreTable, "Replicate_Wild_Ignore_Table"},
      {&StandbyMemberDTO::LastErrno, "Last_Errno"},
      {&StandbyMemberDTO::LastError, "Last_Error"},
      {&StandbyMemberDTO::SkipCounter, "Skip_Counter"},
      {&StandbyMemberDTO::ExecMasterLogPos, "Exec_Master_Log_Pos"},
      {&StandbyMemberDTO::RelayLogSpace, "Relay_Log_Space"},
      {&StandbyMemberDTO::UntilCondition, "Until_Condition"},
      {&StandbyMemberDTO::UntilLogFile, "Until_Log_File"},
      {&StandbyMemberDTO::UntilLogPos, "Until_Log_Pos"},
      {&StandbyMemberDTO::MasterSSLAllowed, "Master_SSL_Allowed"},
      {&StandbyMemberDTO::MasterSSLCAFile, "Master_SSL_CA_File"},
      {&StandbyMemberDTO::MasterSSLCAPath, "Master_SSL_CA_Path"},
      {&StandbyMemberDTO::MasterSSLCert, "Master_SSL_Cert"},
      {&StandbyMemberDTO::MasterSSLCipher, "Master_SSL_Cipher"},
      {&StandbyMemberDTO::MasterSSLKey, "Master_SSL_Key"},
      {&StandbyMemberDTO::SecondsBehindMaster, "Seconds_Behind_Master"},
      {&StandbyMemberDTO::MasterSSLVerifyServerCert, "Master_SSL_Verify_Server_Cert"},
      {&StandbyMemberDTO::LastIOErrno, "Last_IO_Errno"},
      {&StandbyMemberDTO::LastIOError, "Last_IO_Error"},
      {&StandbyMemberDTO::LastSQLErrno, "Last_SQL_Errno"},
      {&StandbyMemberDTO::LastSQLError, "Last_SQL_Error"},
      {&StandbyMemberDTO::ReplicateIgnoreServerIds, "Replicate_Ignore_Server_Ids"},
      {&StandbyMemberDTO::MasterServerId, "Master_Server_Id"},
      {&StandbyMemberDTO::MasterUUID, "Master_UUID"},
      {&StandbyMemberDTO::MasterInfoFile, "Master_Info_File"},
      {&StandbyMemberDTO::SQLDelay, "SQL_Delay"},
      {&StandbyMemberDTO::SQLRemainingDelay, "SQL_Remaining_Delay"},
      {&StandbyMemberDTO::SlaveSQLRunningState, "Slave_SQL_Running_State"},
      {&StandbyMemberDTO::MasterRetryCount, "Master_Retry_Count"},
      {&StandbyMemberDTO::MasterBind, "Master_Bind"},
      {&StandbyMemberDTO::LastIOErrorTimestamp, "Last_IO_Error_Timestamp"},
      {&StandbyMemberDTO::LastSQLErrorTimestamp, "Last_SQL_Error_Timestamp"},
      {&StandbyMemberDTO::MasterSSLCrl, "Master_SSL_Crl"},
      {&StandbyMemberDTO::MasterSSLCrlpath, "Master_SSL_Crlpath"},
      {&StandbyMemberDTO::RetrievedGtidSet, "Retrieved_Gtid_Set"},
      {&StandbyMemberDTO::ExecutedGtidSet, "Executed_Gtid_Set"},
      {&StandbyMemberDTO::AutoPosition, "Auto_Position"},
      {&StandbyMemberDTO::ReplicateRewriteDB, "Replicate_Rewrite_DB"},
      {&StandbyMemberDTO::ChannelName, "Channel_Name"},
      {&StandbyMemberDTO::MasterTLSVersion, "Master_TLS_Version"},
      {&StandbyMemberDTO::Masterpublickeypath, "Master_public_key_path"},
      {&StandbyMemberDTO::Getmasterpublickey, "Get_master_public_key"},
      {&StandbyMemberDTO::NetworkNamespace, "Network_Namespace"},
  };
  // Copies each listed column through its member pointer; returned columns that are not listed are
  // ignored.
  for (const Field& f : kFields) s.*(f.field) = get(f.column);
  return s;
}

kit::Result<void> MgrOperator::CleanBinlog(const std::string& binlog) const {
  // The binlog name is bound as an argument, not spliced into the statement text, and the admin
  // time limits apply.
  auto r = WithTimeouts(kAdminStatementTimeouts).exec("purge master logs to ?", {binlog});
  if (!r) return kit::Fail(r.error());
  return {};
}

}  // namespace velko::mysql
