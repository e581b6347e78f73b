// The records the SQL operators fill, with the JSON keys the request
// handlers reply with. Texts are UTF-8; a NULL column reads as the empty text
// or 0 unless a record says otherwise.
//
// Thread-safe: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/common/format.h"
#include "kit/common/json.h"
#include "kit/common/record.h"
#include "kit/common/text.h"

namespace velko::mysql {

// A point in time read from the server; written in JSON as RFC 3339 in UTC,
// the zero time (unset) as 0001-01-01T00:00:00Z.
struct DbTime {
  kit::SystemTime value{};
  bool set = false;

  // "2024-05-01 10:00:00" (optionally with a fraction) taken as UTC; any
  // other text gives the zero time.
  static DbTime Parse(std::string_view text);
  std::string String() const;
  bool operator==(const DbTime&) const = default;
};
void KitToJson(kit::json::Value& out, const DbTime& v);
kit::Result<void> KitFromJson(const kit::json::Value& in, DbTime& v);
// Printed (in log lines of replies) as its JSON text.
void KitFormat(kit::FormatState& st, const DbTime& v);

struct DatabaseDTO {
  std::string Name;
  std::string CharacterSetName;
  std::string CollationName;
};
KIT_RECORD(DatabaseDTO, KIT_F(Name, "name"), KIT_F(CharacterSetName, "characterSetName"),
           KIT_F(CollationName, "collationName"));

// One table of information_schema.TABLES; numbers in decimal text.
struct TableDTO {
  std::string AutoIncrement, AvgRowLength, CheckTime, Checksum, CreateOptions, CreateTime, DataFree,
      DataLength, Engine, IndexLength, MaxDataLength, RowFormat, TableCatalog, TableCollation,
      TableComment, TableName, TableRows, TableSchema, TableType, UpdateTime, Version;
};
KIT_RECORD(TableDTO, KIT_F(AutoIncrement, "autoIncrement"), KIT_F(AvgRowLength, "avgRowLength"),
           KIT_F(CheckTime, "checkTime"), KIT_F(Checksum, "checksum"),
           KIT_F(CreateOptions, "createOptions"), KIT_F(CreateTime, "createTime"),
           KIT_F(DataFree, "dataFree"), KIT_F(DataLength, "dataLength"), KIT_F(Engine, "engine"),
           KIT_F(IndexLength, "indexLength"), KIT_F(MaxDataLength, "maxDataLength"),
           KIT_F(RowFormat, "rowFormat"), KIT_F(TableCatalog, "tableCatalog"),
           KIT_F(TableCollation, "tableCollation"), KIT_F(TableComment, "tableComment"),
           KIT_F(TableName, "tableName"), KIT_F(TableRows, "tableRows"),
           KIT_F(TableSchema, "tableSchema"), KIT_F(TableType, "tableType"),
           KIT_F(UpdateTime, "updateTime"), KIT_F(Version, "version"));

// One row of the account table; never sent.
struct UserBO {
  std::string User;
  std::string AuthenticationString;
  std::string Host;
};
KIT_RECORD(UserBO, KIT_F(User, "user"), KIT_F(AuthenticationString, "authenticationString"),
           KIT_F(Host, "host"));

// Where a server keeps the time an account's password was last set, which
// its CREATE USER sets to now: MariaDB in the JSON of mysql.global_priv,
// MySQL in mysql.user; nowhere on a server without password lifetimes.
enum class PasswordAgeStore { kNone, kGlobalPriv, kUserTable };

// One account at one host as it stands: its definition (SHOW CREATE USER:
// password, require clause, limits, lock, expiry) and its grants (SHOW
// GRANTS, without a password clause, which would set the password again
// and lift an expiry), the statements that make it again as it was, and
// the time its password was set, written back after them; never sent nor
// logged (the definition holds the password's hash).
struct AccountCopy {
  std::string host;
  std::vector<std::string> create;
  std::vector<std::string> grants;
  PasswordAgeStore age_store = PasswordAgeStore::kNone;
  // Seconds since the epoch; none when the server keeps no time for it.
  std::optional<std::int64_t> password_changed;
  // Its password was past its lifetime when copied.
  bool expired_by_age = false;
};

// An index: in replies IndexType is "NORMAL" or "UNIQUE"; in requests the
// kind to create.
struct IndexesDTO {
  std::string Name;
  std::vector<std::string> Columns;
  std::string IndexType;
  std::string IndexMethod;
  std::string Comment;
};
KIT_RECORD(IndexesDTO, KIT_F(Name, "name"), KIT_F(Columns, "columns"), KIT_F(IndexType, "indexType"),
           KIT_F(IndexMethod, "indexMethod"), KIT_F(Comment, "comment"));

// One row of SHOW INDEX as index listing groups it.
struct Tmp {
  std::string Name;
  std::string Column;
  std::int64_t Nonunique = 0;
  std::string IndexMethod;
  std::string Comment;
};

struct TransactionDTO {
  std::string TrxId;
  std::string TrxState;
  DbTime TrxStarted;
  std::string TrxRequestedLockId;
  DbTime TrxWaitStarted;
  std::int64_t TrxWeight = 0;
  std::int64_t TrxMysqlThreadId = 0;
  std::string TrxQuery;
  std::string TrxOperationState;
  std::int64_t TrxTablesInUse = 0;
  std::int64_t TrxTablesLocked = 0;
  std::int64_t TrxLockStructs = 0;
  std::int64_t TrxLockMemoryBytes = 0;
  std::int64_t TrxRowsLocked = 0;
  std::int64_t TrxRowsModified = 0;
  std::int64_t TrxConcurrencyTickets = 0;
  std::string TrxIsolationLevel;
  std::int64_t TrxUniqueChecks = 0;
  std::int64_t TrxForeignKeyChecks = 0;
  std::string TrxLastForeignKeyError;
  std::int64_t TrxAdaptiveHashLatched = 0;
  std::int64_t TrxAdaptiveHashTimeout = 0;
  std::int64_t TrxIsReadOnly = 0;
  std::int64_t TrxAutocommitNonLocking = 0;
};
KIT_RECORD(TransactionDTO, KIT_F(TrxId, "trxId"), KIT_F(TrxState, "trxState"),
           KIT_F(TrxStarted, "trxStarted"), KIT_F(TrxRequestedLockId, "trxRequestedLockId"),
           KIT_F(TrxWaitStarted, "trxWaitStarted"), KIT_F(TrxWeight, "trxWeight"),
           KIT_F(TrxMysqlThreadId, "trxMysqlThreadId"), KIT_F(TrxQuery, "trxQuery"),
           KIT_F(TrxOperationState, "trxOperationState"), KIT_F(TrxTablesInUse, "trxTablesInUse"),
           KIT_F(TrxTablesLocked, "trxTablesLocked"), KIT_F(TrxLockStructs, "trxLockStructs"),
           KIT_F(TrxLockMemoryBytes, "trxLockMemoryBytes"), KIT_F(TrxRowsLocked, "trxRowsLocked"),
           KIT_F(TrxRowsModified, "trxRowsModified"),
           KIT_F(TrxConcurrencyTickets, "trxConcurrencyTickets"),
           KIT_F(TrxIsolationLevel, "trxIsolationLevel"), KIT_F(TrxUniqueChecks, "trxUniqueChecks"),
           KIT_F(TrxForeignKeyChecks, "trxForeignKeyChecks"),
           KIT_F(TrxLastForeignKeyError, "trxLastForeignKeyError"),
           KIT_F(TrxAdaptiveHashLatched, "trxAdaptiveHashLatched"),
           KIT_F(TrxAdaptiveHashTimeout, "trxAdaptiveHashTimeout"),
           KIT_F(TrxIsReadOnly, "trxIsReadOnly"),
           KIT_F(TrxAutocommitNonLocking, "trxAutocommitNonLocking"));

struct LockDTO {
  std::string LockId;
  std::string LockTrxId;
  std::string LockMod;
  std::string LockType;
  std::string LockTable;
  std::string LockIndex;
  std::int64_t LockSpace = 0;
  std::int64_t LockPage = 0;
  std::int64_t LockRec = 0;
  std::string LockData;
};
KIT_RECORD(LockDTO, KIT_F(LockId, "lockId"), KIT_F(LockTrxId, "lockTrxId"), KIT_F(LockMod, "lockMod"),
           KIT_F(LockType, "lockType"), KIT_F(LockTable, "lockTable"), KIT_F(LockIndex, "lockIndex"),
           KIT_F(LockSpace, "lockSpace"), KIT_F(LockPage, "lockPage"), KIT_F(LockRec, "lockRec"),
           KIT_F(LockData, "lockData"));

struct LockWaitDTO {
  std::string RequestingTrxId;
  std::string RequestedLockId;
  std::string BlockingTrxId;
  std::string BlockingLockId;
};
KIT_RECORD(LockWaitDTO, KIT_F(RequestingTrxId, "requestingTrxId"),
           KIT_F(RequestedLockId, "requestedLockId"), KIT_F(BlockingTrxId, "blockingTrxId"),
           KIT_F(BlockingLockId, "blockingLockId"));

struct LockedTableDTO {
  std::string Database;
  std::string Table;
  std::int64_t InUse = 0;
  std::int64_t NameLocked = 0;
};
KIT_RECORD(LockedTableDTO, KIT_F(Database, "database"), KIT_F(Table, "table"), KIT_F(InUse, "inUse"),
           KIT_F(NameLocked, "nameLocked"));

struct VariableDTO {
  std::string Name;
  std::string Value;
  std::int64_t IsString = 0;  // requests: non-zero writes the value as quoted text
};
KIT_RECORD(VariableDTO, KIT_F(Name, "name"), KIT_F(Value, "value"), KIT_F(IsString, "isString"));

struct ProcessDTO {
  std::int64_t Id = 0;
  std::int64_t Time = 0;
  std::string User;
  std::string Host;
  std::string Db;
  std::string Command;
  std::string State;
  std::string Info;
};
KIT_RECORD(ProcessDTO, KIT_F(Id, "id"), KIT_F(Time, "time"), KIT_F(User, "user"), KIT_F(Host, "host"),
           KIT_F(Db, "db"), KIT_F(Command, "command"), KIT_F(State, "state"), KIT_F(Info, "info"));

// A failover source of a standby's replica channel.
struct Member {
  std::string MemberIp;
  std::int64_t MemberPort = 0;
  std::int64_t Weight = 0;
};

// An application user.
struct UserDTO {
  std::string User;
  std::string Host;
};
KIT_RECORD(UserDTO, KIT_F(User, "user"), KIT_F(Host, "host"));

// The own Group Replication member.
struct MgrMemberDTO {
  std::string MemberHost;
  std::string MemberPort;
  std::string MemberState;
  std::string Primary;   // "YES", "NO" or "" (no ONLINE primary known)
  std::string MasterIp;  // host of the ONLINE primary
};

// One row of the replica status, by column name; NULL or missing gives "".
struct StandbyMemberDTO {
  std::string MasterHost, MasterUser, MasterPort, ConnectRetry, MasterLogFile, ReadMasterLogPos,
      RelayLogFile, RelayLogPos, RelayMasterLogFile, SlaveIORunning, SlaveSQLRunning, ReplicateDoDB,
      ReplicateIgnoreDB, ReplicateDoTable, ReplicateIgnoreTable, ReplicateWildDoTable,
      ReplicateWildIgnoreTable, LastErrno, LastError, SkipCounter, ExecMasterLogPos, RelayLogSpace,
      UntilCondition, UntilLogFile, UntilLogPos, MasterSSLAllowed, MasterSSLCAFile, MasterSSLCAPath,
      MasterSSLCert, MasterSSLCipher, MasterSSLKey, SecondsBehindMaster, MasterSSLVerifyServerCert,
      LastIOErrno, LastIOError, LastSQLErrno, LastSQLError, ReplicateIgnoreServerIds,
      MasterServerId, MasterUUID, MasterInfoFile, SQLDelay, SQLRemainingDelay,
      SlaveSQLRunningState, MasterRetryCount, MasterBind, LastIOErrorTimestamp,
      LastSQLErrorTimestamp, MasterSSLCrl, MasterSSLCrlpath, RetrievedGtidSet, ExecutedGtidSet,
      AutoPosition, ReplicateRewriteDB, ChannelName, MasterTLSVersion, Masterpublickeypath,
      Getmasterpublickey, NetworkNamespace;
};

}  // namespace velko::mysql
