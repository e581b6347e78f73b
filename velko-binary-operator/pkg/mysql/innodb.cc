// InnoDB transactions, locks, lock waits, tables in use and the engine report.
#include <cstdio>
#include <ctime>

#include "kit/common/format.h"
#include "kit/common/json_value.h"
#include "velko-binary-operator/pkg/mysql/api_operator.h"

namespace velko::mysql {

// Reads "year-month-day hour:minute:second" with an optional fraction of up to nine digits, and
// returns an unset DbTime for anything else. The result is taken as UTC, because the fields are
// added to the epoch day with no zone applied.
DbTime DbTime::Parse(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  std::string t(text);
  // %n is not counted in sscanf's return value, so 6 means all six fields were read and `used`
  // holds where the seconds ended. Seconds up to 60 pass this check; a 60 is then added as a full
  // minute.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 ||
      mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
    return {};
  }
  std::int64_t nanos = 0;
  std::size_t i = static_cast<std::size_t>(used);
  // Text after the seconds must be a '.' fraction. A zone suffix such as "+02:00" or a trailing
  // space makes the whole value unset.
  if (i < t.size()) {
    if (t[i] != '.') return {};
    int digits = 0;
    for (++i; i < t.size(); ++i, ++digits) {
      // A tenth digit or a non-digit makes the whole value unset; the fraction is not cut short.
      if (t[i] < '0' || t[i] > '9' || digits >= 9) return {};
      nanos = nanos * 10 + (t[i] - '0');
    }
    // Pads the fraction to nanoseconds: ".123" reads as 123, and six more multiplications by 10
    // give 123000000 ns. A lone '.' gives 0.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Catches dates the range check let through, such as day 31 of a 30-day month or 29 February of
  // a common year.
  if (!ymd.ok()) return {};
  DbTime out;
  out.value = kit::SystemTime(std::chrono::sys_days(ymd).time_since_epoch() + std::chrono::hours(h) +
                              std::chrono::minutes(mi) + std::chrono::seconds(s) +
                              std::chrono::nanoseconds(nanos));
  out.set = true;
  return out;
}

std::string DbTime::String() const {
  // An unset time prints as the year-1 zero time, not as a formatted value.
  return set ? kit::FormatRFC3339NanoUTC(value) : std::string("0001-01-01T00:00:00Z");
}

void KitToJson(kit::json::Value& out, const DbTime& v) { out = v.String(); }

void KitFormat(kit::FormatState& st, const DbTime& v) { kit::fmt_detail::PrintString(st, v.String()); }

// Accepts the RFC 3339 text that String() writes: the 'T' at index 10 becomes a space and one
// trailing 'Z' is dropped, so Parse can read it. Non-strings, texts shorter than 19 characters and
// unparsable texts all leave v unset and still return success.
kit::Result<void> KitFromJson(const kit::json::Value& in, DbTime& v) {
  v = DbTime();
  if (!in.is_string()) return {};
  std::string s = in.get<std::string>();
  if (s.size() >= 19) {
    s[10] = ' ';
    if (s.back() == 'Z') s.pop_back();
    v = DbTime::Parse(s);
  }
  return {};
}

kit::Result<std::vector<TransactionDTO>> ApiOperator::QueryExecutingTrasactions() const {
  constexpr std::string_view kHead =
      "select trx_id, trx_state, trx_started, trx_requested_lock_id, trx_wait_started, trx_weight, "
      "trx_mysql_thread_id, trx_query, trx_operation_state, trx_tables_in_use, trx_tables_locked, "
      "trx_lock_structs, trx_lock_memory_bytes, trx_rows_locked, trx_rows_modified, "
      "trx_concurrency_tickets, trx_isolation_level, trx_unique_checks, trx_foreign_key_checks, "
      "trx_last_foreign_key_error, ";
  constexpr std::string_view kTail =
      "trx_is_read_only, trx_autocommit_non_locking from `information_schema`.INNODB_TRX";
  auto rows = Query(std::string(kHead) +
                    "trx_adaptive_hash_latched, trx_adaptive_hash_timeout, " + std::string(kTail));
  // Servers without the adaptive-hash columns (MariaDB from 10.6 on) answer
  // "unknown column" (1054); they read as 0 there.
  if (!rows && ErrorNumber(rows.error()) == 1054) {
    // The literal zeros keep the column count and order unchanged, so the scan below reads both
    // answers the same way.
    rows = Query(std::string(kHead) + "0, 0, " + std::string(kTail));
  }
  // When the first query failed with 1054, the error returned here is the retry's.
  if (!rows) return kit::Fail(rows.error());
  std::vector<TransactionDTO> out;
  out.reserve(rows->Data.size());
  for (const Row& row : rows->Data) {
    TransactionDTO t;
    std::string started, wait_started;
    RowScan scan(row);
    scan.Text(t.TrxId).Text(t.TrxState).Text(started);
    // Parsed only while every column so far was read, so a failed scan leaves TrxStarted unset.
    if (scan.ok()) t.TrxStarted = DbTime::Parse(started);
    scan.NullText(t.TrxRequestedLockId).NullText(wait_started);
    // trx_wait_started can be NULL; empty text leaves TrxWaitStarted unset.
    if (scan.ok() && !wait_started.empty()) t.TrxWaitStarted = DbTime::Parse(wait_started);
    scan.Int(t.TrxWeight)
        .Int(t.TrxMysqlThreadId)
        .NullText(t.TrxQuery)
        .NullText(t.TrxOperationState)
        .Int(t.TrxTablesInUse)
        .Int(t.TrxTablesLocked)
        .Int(t.TrxLockStructs)
        .Int(t.TrxLockMemoryBytes)
        .Int(t.TrxRowsLocked)
        .Int(t.TrxRowsModified)
        .Int(t.TrxConcurrencyTickets)
        .Text(t.TrxIsolationLevel)
        .Int(t.TrxUniqueChecks)
        .Int(t.TrxForeignKeyChecks)
        .NullText(t.TrxLastForeignKeyError)
        .Int(t.TrxAdaptiveHashLatched)
        .Int(t.TrxAdaptiveHashTimeout)
        .Int(t.TrxIsReadOnly)
        .Int(t.TrxAutocommitNonLocking);
    out.push_back(std::move(t));
  }
  return out;
}

kit::Result<std::vector<LockDTO>> ApiOperator::QueryInnodbLocks() const {
  auto rows = Query(
      "SELECT lock_id, lock_trx_id, lock_mode, lock_type, lock_table, lock_index string, lock_space, "
      "lock_page, lock_rec, lock_data FROM `information_schema`.INNODB_LOCKS");
  if (!rows) return kit::Fail(rows.error());
  std::vector<LockDTO> out;
  for (const Row& row : rows->Data) {
    LockDTO l;
    RowScan(row)
        .Text(l.LockId)
        .Text(l.LockTrxId)
        .Text(l.LockMod)
        .Text(l.LockType)
        .Text(l.LockTable)
        .NullText(l.LockIndex)
        .NullInt(l.LockSpace)
        .NullInt(l.LockPage)
        .NullInt(l.LockRec)
        .Text(l.LockData);
    out.push_back(std::move(l));
  }
  return out;
}

kit::Result<std::vector<LockWaitDTO>> ApiOperator::QueryInnodbLockWait() const {
  auto rows = Query(
      "SELECT requesting_trx_id, requested_lock_id, blocking_trx_id, blocking_lock_id FROM "
      "`information_schema`.INNODB_LOCK_WAITS");
  if (!rows) return kit::Fail(rows.error());
  std::vector<LockWaitDTO> out;
  for (const Row& row : rows->Data) {
    LockWaitDTO w;
    RowScan(row).Text(w.RequestingTrxId).Text(w.RequestedLockId).Text(w.BlockingTrxId).Text(w.BlockingLockId);
    out.push_back(std::move(w));
  }
  return out;
}

kit::Result<std::vector<LockedTableDTO>> ApiOperator::QueryLockedTables() const {
  // Only tables with at least one user are listed. Each row's four columns are Database, Table,
  // In_use and Name_locked, in that order.
  auto rows = Query("SHOW OPEN TABLES WHERE In_use > 0");
  if (!rows) return kit::Fail(rows.error());
  std::vector<LockedTableDTO> out;
  for (const Row& row : rows->Data) {
    LockedTableDTO t;
    RowScan(row).Text(t.Database).Text(t.Table).Int(t.InUse).Int(t.NameLocked);
    out.push_back(std::move(t));
  }
  return out;
}

kit::Result<std::string> ApiOperator::QueryInnodbEngine() const {
  auto rows = Query("SHOW ENGINE INNODB STATUS");
  if (!rows) return kit::Fail(rows.error());
  std::string type, name, status;
  // The report comes back as a row of type, name and status, and only the third column is
  // returned. An empty result gives an empty string.
  if (!rows->Data.empty()) RowScan(rows->Data.front()).Text(type).Text(name).Text(status);
  return status;
}

}  // namespace velko::mysql
