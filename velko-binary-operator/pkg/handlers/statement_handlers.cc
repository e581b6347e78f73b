// SchemaApiHandler: indexes, the InnoDB views and the caller's statements.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/common/base64.h"
#include "kit/common/error.h"
#include "kit/common/format.h"
#include "kit/common/text.h"
#include "kit/log/log.h"
#include "orvix-common/errcode/error_code.h"
#include "velko-binary-operator/pkg/handlers/handlers.h"
#include "velko-binary-operator/pkg/mysql/api_operator.h"
#include "velko-binary-operator/pkg/utils/sql_text.h"

namespace velko::handlers {

namespace ec = orvix::errcode;
using kit::log::Errorf;
using kit::log::Infof;

namespace {

// A piece with the written escapes "\n", "\t" and "\n\t" taken off its start,
// each test once and in that order.
std::string_view TrimWrittenEscapes(std::string_view piece) {
  for (std::string_view prefix : {"\\n", "\\t", "\\n\\t"}) {
    if (piece.starts_with(prefix)) piece.remove_prefix(prefix.size());
  }
  return piece;
}

// What a failure shows of a "sql" that is not base64: its length only. The
// text is the script (a password in it too) one decoding away, whatever
// slip kept it from decoding (padding left off, the URL-safe alphabet, a
// blank before it); the decoder's error names the offset of the bad byte.
std::string Undecoded(std::string_view text) {
  return kit::Sprintf("<%d bytes not shown>", text.size());
}

// What a failed change reply says happened: a connection lost once the
// statement (or the COMMIT) was sent leaves the change possibly applied, and
// the caller must look before it sends it again; else `failed`.
std::string_view Outcome(const kit::Error& err, std::string_view failed = "failed") {
  return mysql::IsOutcomeUnknown(err) ? "outcome unknown: the connection was lost after it was sent"
                                      : failed;
}

// The first `n` words of `piece` (upper case), past blanks and comments; a
// piece that starts with anything else (an executable comment, a
// parenthesis) has none.
std::vector<std::string> LeadingWords(std::string_view piece, std::size_t n) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < piece.size() && words.size() < n;) {
    const utils::SqlToken t = utils::NextSqlToken(piece, i);
    if (t.kind == utils::SqlTokenKind::kWord) {
      words.push_back(kit::ToUpper(piece.substr(i, t.end - i)));
    } else if (t.kind != utils::SqlTokenKind::kSpace && t.kind != utils::SqlTokenKind::kComment) {
      break;
    }
    i = t.end;
  }
  return words;
}

// The statement `piece` runs: past "SET STATEMENT ... FOR", the one after
// it; else the piece itself.
std::string_view RunStatement(std::string_view piece) {
  const std::vector<std::string> w = LeadingWords(piece, 2);
  if (w.size() < 2 || w[0] != "SET" || w[1] != "STATEMENT") return piece;
  int depth = 0;
  for (std::size_t i = 0; i < piece.size();) {
    const utils::SqlToken t = utils::NextSqlToken(piece, i);
    if (t.kind == utils::SqlTokenKind::kPunct) {
      depth += piece[i] == '(' ? 1 : piece[i] == ')' ? -1 : 0;
    } else if (t.kind == utils::SqlTokenKind::kWord && depth == 0 &&
               kit::AsciiEqualFold(piece.substr(i, t.end - i), "FOR")) {
      return piece.substr(t.end);
    }
    i = t.end;
  }
  return piece;
}

// What a piece of a single-transaction request may do to the transaction
// that ran before it.
enum class PieceEffect {
  kNone,       // a plain data statement: it neither commits nor rolls back
  kCommits,    // it commits what came before (COMMIT, BEGIN, START TRANSACTION)
  kRollsBack,  // it rolls back what came before (ROLLBACK, not TO SAVEPOINT)
  kMay,        // anything else: it may have committed or rolled back what came before
};

PieceEffect EffectOf(std::string_view piece) {
  std::vector<std::string> w = LeadingWords(piece, 3);
  if (w.empty()) return PieceEffect::kMay;
  if (w[0] == "SELECT" || w[0] == "INSERT" || w[0] == "UPDATE" || w[0] == "DELETE" ||
      w[0] == "REPLACE") {
    return PieceEffect::kNone;
  }
  // (Past SET STATEMENT ... FOR the statement is the one after it, but only
  // its ending kinds count: the plain data statements are those above.)
  w = LeadingWords(RunStatement(piece), 3);
  if (w.empty()) return PieceEffect::kMay;
  const std::string& first = w[0];
  // (START TRANSACTION only: START SLAVE and the like are no commit of it.)
  if (first == "COMMIT" || (first == "START" && w.size() > 1 && w[1] == "TRANSACTION")) {
    return PieceEffect::kCommits;
  }
  // (BEGIN NOT ATOMIC opens a block that may hold anything.)
  if (first == "BEGIN")
    return w.size() > 1 && w[1] == "NOT" ? PieceEffect::kMay : PieceEffect::kCommits;
  if (first == "ROLLBACK") {
    const std::size_t next = w.size() > 1 && w[1] == "WORK" ? 2 : 1;
    return w.size() > next && w[next] == "TO" ? PieceEffect::kMay : PieceEffect::kRollsBack;
  }
  return PieceEffect::kMay;
}

// True for a statement the server runs only after committing the open
// transaction: DDL (but for temporary tables), account statements, LOCK and
// UNLOCK TABLES, the table maintenance and replication statements, and
// switching autocommit on. Its failure and its connection's loss aside,
// such a piece that leaves no transaction open has committed what came
// before it; any other piece may as well have rolled it back (a procedure,
// a statement run from text, XA).
bool CommitsImplicitly(std::string_view piece) {
  const std::string_view run = RunStatement(piece);
  const std::vector<std::string> w = LeadingWords(run, 4);
  if (w.empty()) return false;
  const std::string& first = w[0];
  if (first == "CREATE" || first == "DROP") {
    return std::find(w.begin(), w.end(), "TEMPORARY") == w.end();
  }
  if (first == "ALTER" || first == "RENAME" || first == "TRUNCATE" || first == "GRANT" ||
      first == "REVOKE" || first == "LOCK" || first == "UNLOCK" || first == "ANALYZE" ||
      first == "CHECK" || first == "OPTIMIZE" || first == "REPAIR" || first == "FLUSH" ||
      first == "CACHE" || first == "RESET" || first == "STOP" || first == "CHANGE") {
    return true;
  }
  if (first == "LOAD") return w.size() > 1 && w[1] == "INDEX";
  if (first != "SET") return false;
  if (w.size() > 1 && w[1] == "PASSWORD") return true;
  // SET [SESSION | LOCAL | @@[SESSION. | LOCAL.]]autocommit = 1 | ON | TRUE,
  // as the piece's first setting.
  std::string text;
  bool past_set = false;
  for (std::size_t i = 0; i < run.size();) {
    const utils::SqlToken t = utils::NextSqlToken(run, i);
    const std::size_t at = i;
    i = t.end;
    if (t.kind == utils::SqlTokenKind::kSpace || t.kind == utils::SqlTokenKind::kComment) continue;
    if (!past_set) {
      past_set = true;  // the word SET
      continue;
    }
    if (t.kind == utils::SqlTokenKind::kPunct && (run[at] == ',' || run[at] == ';')) break;
    text += kit::ToUpper(run.substr(at, t.end - at));
  }
  for (std::string_view scope : {"@@SESSION.", "@@LOCAL.", "@@", "SESSION", "LOCAL"}) {
    if (text.rfind(scope, 0) == 0) {
      text.erase(0, scope.size());
      break;
    }
  }
  for (std::string_view on : {"AUTOCOMMIT=1", "AUTOCOMMIT=ON", "AUTOCOMMIT=TRUE", "AUTOCOMMIT='ON'",
                              "AUTOCOMMIT:=1", "AUTOCOMMIT:=ON", "AUTOCOMMIT:=TRUE"}) {
    if (text == on) return true;
  }
  return false;
}

// A statement of any kind inside a piece (CALL, EXECUTE, a block, XA): it
// may have ended the transaction by a rollback as well as by a commit, and
// opened another.
bool Opaque(std::string_view piece) {
  const std::vector<std::string> w = LeadingWords(RunStatement(piece), 2);
  return w.empty() || w[0] == "CALL" || w[0] == "EXECUTE" || w[0] == "PREPARE" ||
         (w[0] == "BEGIN" && w.size() > 1 && w[1] == "NOT") || w[0] == "IF" || w[0] == "CASE" ||
         w[0] == "LOOP" || w[0] == "REPEAT" || w[0] == "WHILE" || w[0] == "FOR" || w[0] == "XA";
}

// True for COMMIT or ROLLBACK with RELEASE (not NO RELEASE): the server
// closes the connection once it has run.
bool Releases(std::string_view piece) {
  const std::vector<std::string> w = LeadingWords(RunStatement(piece), 7);
  if (w.empty() || (w[0] != "COMMIT" && w[0] != "ROLLBACK")) return false;
  const auto at = std::find(w.begin(), w.end(), "RELEASE");
  return at != w.end() && (at == w.begin() || *(at - 1) != "NO");
}

}  // namespace

// ---- Indexes ----

kit::Result<std::vector<mysql::IndexesDTO>> SchemaApiHandler::QueryIndexes(
    const QueryIndexesDTO& req) {
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] query indexes", trace);
  auto res = mysql::ApiOperator(trace, Pool()).QueryIndexes(req.DatabaseName, req.TableName);
  if (!res) {
    Errorf(Ctx, "[%s] query indexes failed, err=%++v", trace, res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_QUERY_INDEXES_FAILED,
                                 "query indexes of %s.%s failed", req.DatabaseName, req.TableName));
  }
  Infof(Ctx, "[%s] query indexes success", trace);
  return res;
}

kit::Result<std::shared_ptr<mysql::IndexesDTO>> SchemaApiHandler::QueryIndex(
    const QueryIndexDTO& req) {
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] query index", trace);
  auto res =
      mysql::ApiOperator(trace, Pool()).QueryIndex(req.DatabaseName, req.TableName, req.Name);
  if (!res) {
    Errorf(Ctx, "[%s] query index failed, err=%++v", trace, res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_QUERY_INDEX_FAILED,
                                 "query index %s of %s.%s failed, cause: %++v", req.Name,
                                 req.DatabaseName, req.TableName, res.error()));
  }
  Infof(Ctx, "[%s] query index success", trace);
  if (!res->has_value()) return std::shared_ptr<mysql::IndexesDTO>();
  return std::make_shared<mysql::IndexesDTO>(std::move(**res));
}

kit::Result<void> SchemaApiHandler::CreateIndex(const CreateIndexDTO& req) {
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] create index %s in %s.%s", trace, req.Name, req.DatabaseName, req.TableName);
  auto res = mysql::ApiOperator(trace, Pool())
                 .CreateIndex(req.DatabaseName, req.TableName, req.Name, req.Comment, req.Columns,
                              req.IndexType, req.IndexMethod);
  if (!res) {
    Errorf(Ctx, "[%s] create index %s in %s.%s failed, err=%++v", trace, req.Name, req.DatabaseName,
           req.TableName, res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_CREATE_INDEX_FAILED,
                                 "create index %s of %s.%s %s, cause: %++v", req.Name,
                                 req.DatabaseName, req.TableName, Outcome(res.error()),
                                 res.error()));
  }
  Infof(Ctx, "[%s] create index %s in %s.%s success", trace, req.Name, req.DatabaseName,
        req.TableName);
  return {};
}

kit::Result<void> SchemaApiHandler::ModifyIndex(const ModifyIndexDTO& req) {
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] modify index %s in %s.%s", trace, req.Name, req.DatabaseName, req.TableName);
  auto res = mysql::ApiOperator(trace, Pool())
                 .ModifyIndex(req.DatabaseName, req.TableName, req.Name, req.Comment, req.Columns,
                              req.IndexType, req.IndexMethod);
  if (!res) {
    Errorf(Ctx, "[%s] modify index %s in %s.%s failed, err=%++v", trace, req.Name, req.DatabaseName,
           req.TableName, res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_MODIFY_INDEX_FAILED,
                                 "modify index %s of %s.%s %s, cause: %++v", req.Name,
                                 req.DatabaseName, req.TableName, Outcome(res.error()),
                                 res.error()));
  }
  Infof(Ctx, "[%s] modify index %s in %s.%s success", trace, req.Name, req.DatabaseName,
        req.TableName);
  return {};
}

kit::Result<void> SchemaApiHandler::DropIndex(const DropIndexDTO& req) {
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] drop index %s in %s.%s", trace, req.Name, req.DatabaseName, req.TableName);
  auto res = mysql::ApiOperator(trace, Pool()).DropIndex(req.DatabaseName, req.TableName, req.Name);
  if (!res) {
    Errorf(Ctx, "[%s] drop index %s in %s.%s failed, err=%++v", trace, req.Name, req.DatabaseName,
           req.TableName, res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_DROP_INDEX_FAILED,
                                 "drop index %s of %s.%s %s, cause: %++v", req.Name,
                                 req.DatabaseName, req.TableName, Outcome(res.error()),
                                 res.error()));
  }
  Infof(Ctx, "[%s] drop index %s in %s.%s success", trace, req.Name, req.DatabaseName,
        req.TableName);
  return {};
}

// ---- InnoDB ----

kit::Result<std::vector<mysql::TransactionDTO>> SchemaApiHandler::QueryExecutingTransactions() {
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] query executing transactions", trace);
  auto res = mysql::ApiOperator(trace, Pool()).QueryExecutingTrasactions();
  if (!res) {
    Errorf(Ctx, "[%s] query executing transactions failed, err=%++v", trace, res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_QUERY_EXECUTING_TRANSACTIONS_FAILED,
                                 "query executing transactions failed, cause: %++v", res.error()));
  }
  Infof(Ctx, "[%s] query executing transactions success", trace);
  return res;
}

kit::Result<std::vector<mysql::LockDTO>> SchemaApiHandler::QueryInnodbLocks() {
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] query innodb locks", trace);
  auto res = mysql::ApiOperator(trace, Pool()).QueryInnodbLocks();
  if (!res) {
    Errorf(Ctx, "[%s] query innodb locks failed, err=%++v", trace, res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_QUERY_LOCKS_FAILED,
                                 "query innodb locks failed, cause: %++v", res.error()));
  }
  Infof(Ctx, "[%s] query innodb lock success", trace);
  return res;
}

kit::Result<std::vector<mysql::LockWaitDTO>> SchemaApiHandler::QueryInnodbLockWaits() {
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] query innodb lock waits", trace);
  auto res = mysql::ApiOperator(trace, Pool()).QueryInnodbLockWait();
  if (!res) {
    Errorf(Ctx, "[%s] query innodb lock waits failed, err=%++v", trace, res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_QUERY_LOCKS_WAIT_FAILED,
                                 "query innodb lock waits failed, cause: %++v", res.error()));
  }
  Infof(Ctx, "[%s] query innodb lock waits success", trace);
  return res;
}

kit::Result<std::vector<mysql::LockedTableDTO>> SchemaApiHandler::QueryLockedTables() {
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] query locked tables", trace);
  auto res = mysql::ApiOperator(trace, Pool()).QueryLockedTables();
  if (!res) {
    Errorf(Ctx, "[%s] query locked tables, err=%++v", trace, res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_QUERY_LOCKED_TABLES_FAILED,
                                 "query lock tables failed, cause: %++v", res.error()));
  }
  Infof(Ctx, "[%s] query locked tables success", trace);
  return res;
}

kit::Result<InnodbEngineStatusDTO> SchemaApiHandler::QueryInnodbEngineStatus() {
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] query innodb engine status", trace);
  auto res = mysql::ApiOperator(trace, Pool()).QueryInnodbEngine();
  if (!res) {
    Errorf(Ctx, "[%s] query innodb engine status failed, err=%++v", trace, res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_QUERY_INNODB_ENGINE_STATUS_FAILED,
                                 "query innodb engine status failed"));
  }
  Infof(Ctx, "[%s] query innodb engine status success", trace);
  return InnodbEngineStatusDTO{std::move(*res)};
}

// ---- The caller's statements ----

kit::Result<void> SchemaApiHandler::DdlExecute(const DdlSql& req) {
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] execute ddl", trace);
  auto sql = kit::Base64Decode(req.Sql);
  if (!sql) {
    const std::string shown = Undecoded(req.Sql);
    Errorf(Ctx, "[%s] decode sql [%s] failed, err=%++v", trace, shown, sql.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_DDL_EXECUTE_FAILED,
                                 "ddl sql [%s] execute failed, cause: %++v", shown, sql.error()));
  }
  // The caller's statement may rightly run long: the long limits.
  const mysql::BaseOperator op = mysql::BaseOperator(trace, Pool())
                                     .WithTimeouts(mysql::kLongStatementTimeouts)
                                     .WithCallerText();
  if (auto res = op.Exec(*sql); !res) {
    const std::string shown = utils::MaskSqlLiterals(*sql);
    Errorf(Ctx, "[%s] execute ddl sql [%s] failed, err=%++v", trace, shown, res.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_DDL_EXECUTE_FAILED, "ddl sql [%s] %s, cause: %++v",
                                 shown, Outcome(res.error(), "execute failed"), res.error()));
  }
  Infof(Ctx, "[%s] execute ddl success", trace);
  return {};
}

kit::Result<void> SchemaApiHandler::DmlExecute(const DmlSql& req) {
  const std::string trace = TraceId();
  Infof(Ctx, "[%s] execute dml", trace);
  auto decoded = kit::Base64Decode(req.Sql);
  if (!decoded) {
    const std::string shown = Undecoded(req.Sql);
    Errorf(Ctx, "[%s] decode sql [%s] failed, err=%++v", trace, shown, decoded.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_DML_EXECUTE_FAILED,
                                 "dml sql [%s] execute failed, cause: %++v", shown,
                                 decoded.error()));
  }
  const std::string& script = *decoded;
  // A piece without a transaction, or the COMMIT, whose connection was lost
  // once it was sent may stand applied: its reply says so.
  auto fail = [&](std::string_view sql, const kit::Error& cause,
                  std::string_view what = "execute failed") {
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_DML_EXECUTE_FAILED, "dml sql [%s] %s, cause: %++v",
                                 utils::MaskSqlLiterals(sql), what, cause));
  };
  auto pieces = utils::SplitSql(script);
  if (!pieces) {
    Errorf(Ctx, "[%s] split sql [%s] failed, err=%++v", trace, utils::MaskSqlLiterals(script),
           pieces.error());
    return fail(script, pieces.error());
  }

  // The caller's statements may rightly run long: the long limits, also for
  // the transaction's connection.
  const mysql::BaseOperator op = mysql::BaseOperator(trace, Pool())
                                     .WithTimeouts(mysql::kLongStatementTimeouts)
                                     .WithCallerText();
  std::unique_ptr<mysql::Tx> tx;
  if (req.SingleTransaction) {
    mysql::Pool* pool = op.pool();
    auto begun = pool ? pool->Begin(mysql::kLongStatementTimeouts)
                      : kit::Result<std::unique_ptr<mysql::Tx>>(
                            kit::Fail(kit::Error(std::string(mysql::kPoolNotInit))));
    if (!begun) {
      Errorf(Ctx, "[%s] create session failed, err=%++v", trace, begun.error());
      return fail(script, begun.error());
    }
    tx = std::move(*begun);
  }

  // What the pieces did to the transaction, for a failure's reply: the last
  // piece that may have ended it (committed or rolled back what came
  // before), and the last before that one that may have committed, when the
  // last one did not commit for certain.
  struct Boundary {
    std::string piece;
    PieceEffect effect = PieceEffect::kNone;
  };
  Boundary last, earlier;
  auto mark = [&](std::string_view piece, PieceEffect effect) {
    if (last.effect == PieceEffect::kCommits || last.effect == PieceEffect::kMay) earlier = last;
    last = {std::string(piece), effect};
  };
  auto state = [](PieceEffect e) {
    return e == PieceEffect::kCommits ? "stand committed"
           : e == PieceEffect::kMay   ? "may stand committed or be rolled back"
                                      : "do not stand";
  };
  // What the transaction held when the request failed, and what the
  // rollback after the failure left of it.
  struct Ending {
    bool open = false;       // a transaction was open
    std::string not_undone;  // the server refused the rollback: why
    std::string closed;      // refused, but closing its connection rolls it back: why
    bool lost = false;       // the rollback's connection was lost: its outcome is not known
    bool kept = false;       // changes to tables without transactions stand
  };
  // `was_open`: the failure itself ended a transaction that was open
  // before it by rolling it back (a deadlock): what ran in it is undone as
  // the rollback here would have undone it.
  // A caller's COMMIT or ROLLBACK with RELEASE ran: the server closed the
  // connection after it, so no later piece ran.
  bool released = false;
  // `lost_before`: the failure was its connection's loss, which rolled the
  // transaction back.
  auto roll_back = [&](bool was_open = false, bool lost_before = false) {
    Ending end;
    end.open = was_open || tx->Open();
    auto rolled = tx->Rollback();
    if (rolled) {
      end.kept = *rolled;
    } else if (mysql::IsNetworkError(rolled.error())) {
      // Lost at the rollback itself, the server rolls back what it can,
      // but what it could not undo (non-transactional changes, a prepared
      // XA branch) is not known.
      Errorf(Ctx, "[%s] rollback transaction failed, err=%++v", trace, rolled.error());
      end.lost = !lost_before && !released;
    } else if (end.open) {
      // Refused: the connection is closed, which rolls back all but a
      // prepared XA branch (the server's text names the branch's state).
      Errorf(Ctx, "[%s] rollback transaction failed, err=%++v", trace, rolled.error());
      std::string text = rolled.error().Text();
      (text.find("PREPARED") != std::string::npos ? end.not_undone : end.closed) = std::move(text);
    }
    return end;
  };
  // A caller's ROLLBACK that could not undo changes to tables without
  // transactions (its warning 1196).
  bool kept_by_piece = false;
  // `what` with what became of the pieces; `failing` when the piece that
  // failed is itself the last of them.
  auto after_end = [&](std::string_view what, bool failing, const Ending& end) {
    std::string out(what);
    if (last.effect != PieceEffect::kNone) {
      out += kit::Sprintf("; [%s] %s: the pieces before it %s", utils::MaskSqlLiterals(last.piece),
                          last.effect == PieceEffect::kCommits ? "had ended the transaction"
                          : last.effect == PieceEffect::kMay   ? "may have ended the transaction"
                                                               : "had rolled back the transaction",
                          state(last.effect));
      if (last.effect != PieceEffect::kCommits && earlier.effect != PieceEffect::kNone &&
          !(last.effect == PieceEffect::kMay && earlier.effect == PieceEffect::kMay)) {
        out += kit::Sprintf(", except those before [%s], which %s",
                            utils::MaskSqlLiterals(earlier.piece), state(earlier.effect));
      }
      if (!failing) {
        out +=
            released    ? ", and those after it did not run: a RELEASE closed the connection"
            : !end.open ? ", and those after it ran outside it"
            : end.lost  ? ", and those after it are not known to be rolled back"
            : !end.not_undone.empty()
                ? kit::Sprintf(", and those after it are not rolled back: the rollback failed (%s)",
                               end.not_undone)
            : last.effect == PieceEffect::kMay
                ? ", and those after it are rolled back"
                : ", and those after it ran in a new transaction that is rolled back";
      }
    }
    if ((last.effect == PieceEffect::kNone || failing) && !end.not_undone.empty()) {
      out += kit::Sprintf("; the transaction is not rolled back: the rollback failed (%s)",
                          end.not_undone);
    }
    if (!end.closed.empty()) {
      out += kit::Sprintf(
          "; the rollback was refused (%s): its connection is closed, which rolls the transaction "
          "back",
          end.closed);
    }
    if (end.lost) out += "; the rollback's outcome is not known: its connection was lost";
    if (end.kept || kept_by_piece) {
      out += "; changes to non-transactional tables stand: the rollback could not undo them";
    }
    return out;
  };
  for (std::string_view piece : *pieces) {
    piece = TrimWrittenEscapes(piece);
    // Blanks and ordinary comments alone (the line break after the last
    // ";", say) would be refused by the server as an empty query; an
    // executable comment is run.
    if (utils::IsBlankSql(piece)) continue;
    if (tx) {
      // A piece that is no plain data statement may commit what came
      // before, also while the transaction stays open (BEGIN, COMMIT AND
      // CHAIN, a procedure): its reply says so. With no transaction open
      // before it, it has none to end.
      PieceEffect effect = EffectOf(piece);
      const bool open_before = tx->Open();
      if (auto res = op.ExecBySession(tx.get(), piece, {}, effect != PieceEffect::kNone); !res) {
        Errorf(Ctx, "[%s] execute sql [%s] failed, err=%++v", trace, utils::MaskSqlLiterals(piece),
               res.error());
        // A piece that may commit by itself may have done so even as it
        // failed (DDL commits first): asked before the rollback. Whether it
        // did is known only where the connection tells that the transaction
        // ended, for a statement known to commit first; a lost connection
        // tells nothing. A deadlock, or a lock wait time-out where the
        // server is set to roll back on it, ends the transaction too, but
        // by rolling all of it back: nothing of it stands.
        // A piece that commits first has committed what came before it
        // once the transaction is gone, whatever error it then met (a
        // lock wait time-out of an ALTER TABLE): the deadlock rule covers
        // only pieces that do not commit first.
        const int number = mysql::ErrorNumber(res.error());
        const bool commits_first = open_before && CommitsImplicitly(piece);
        const bool rolled_back = (number == 1213 || number == 1205) && !commits_first;
        // What a deadlock (or a lock wait time-out set to roll back) undid
        // was a transaction open before the piece: the pieces run in it
        // after a BEGIN or a COMMIT AND CHAIN are rolled back.
        const bool server_rolled_back =
            open_before && rolled_back && (number == 1213 || !tx->Open());
        bool failing = false;
        if (mysql::IsOutcomeUnknown(res.error()) && effect != PieceEffect::kNone) {
          failing = true;
          mark(piece,
               effect == PieceEffect::kRollsBack ? PieceEffect::kRollsBack : PieceEffect::kMay);
        } else if (effect != PieceEffect::kNone && !rolled_back && !tx->Open()) {
          if (open_before) {
            failing = true;
            mark(piece, effect == PieceEffect::kRollsBack ? PieceEffect::kRollsBack
                        : effect == PieceEffect::kCommits || CommitsImplicitly(piece)
                            ? PieceEffect::kCommits
                            : PieceEffect::kMay);
          }
        } else if (effect != PieceEffect::kNone && Opaque(piece)) {
          failing = true;
          mark(piece, PieceEffect::kMay);
        }
        const Ending end = roll_back(server_rolled_back, mysql::IsNetworkError(res.error()));
        // (After a RELEASE the piece was never sent to a session.)
        return fail(piece, res.error(),
                    after_end(released ? "execute failed" : Outcome(res.error(), "execute failed"),
                              failing, end));
      }
      if (effect == PieceEffect::kNone) continue;
      released = Releases(piece);
      if (!open_before) {
        // A rollback with no transaction open undoes nothing; a BEGIN with
        // none open commits nothing: what came before it stands committed
        // only where the last piece named committed it.
        if (effect == PieceEffect::kRollsBack) continue;
        if (effect == PieceEffect::kCommits && last.effect != PieceEffect::kCommits) {
          effect = PieceEffect::kMay;
        }
      }
      // One known to commit first that leaves no transaction open ended it
      // by a commit (DDL, SET autocommit = 1); any other may have rolled it
      // back (a procedure, a statement run from text).
      if (effect == PieceEffect::kMay && open_before && !tx->Open() && CommitsImplicitly(piece)) {
        effect = PieceEffect::kCommits;
      }
      if (effect == PieceEffect::kRollsBack && tx->KeptNonTransactional()) kept_by_piece = true;
      mark(piece, effect);
    } else if (auto res = op.Exec(piece); !res) {
      Errorf(Ctx, "[%s] execute dml sql [%s] failed, err=%++v", trace,
             utils::MaskSqlLiterals(piece), res.error());
      return fail(piece, res.error(), Outcome(res.error(), "execute failed"));
    }
  }
  // The work counts only once committed: a failed commit is the request's
  // failure, and the success line comes after it. One the server refused
  // leaves the transaction open, to be rolled back here.
  // (After a RELEASE, the last piece ended the transaction as the caller
  // asked: there is none left to commit.)
  if (tx && !released) {
    if (auto res = tx->Commit(); !res) {
      Errorf(Ctx, "[%s] commit transaction failed, err=%++v", trace, res.error());
      if (mysql::IsOutcomeUnknown(res.error())) {
        return fail(script, res.error(),
                    "outcome unknown: the connection was lost after the commit was sent");
      }
      const Ending end = roll_back(false, mysql::IsNetworkError(res.error()));
      return fail(script, res.error(), after_end("execute failed", false, end));
    }
  }
  Infof(Ctx, "[%s] execute dml success", trace);
  return {};
}

}  // namespace velko::handlers
