// Reading SQL text the way the server's lexer sees it: quoted strings ('...'
// and "..." with backslash escapes and doubled quotes), quoted names (`...`
// with doubled backticks), and comments ("-- " to the end of the line, "#"
// to the end of the line, "/* ... */"). The server runs what an executable
// comment holds ("/*!", "/*!40101", "/*M!100100" ... "*/"), so only its
// opening mark is read apart and what follows is read as SQL; an optimizer
// hint ("/*+ ... */") is one piece of a statement too. Neither is a comment.
//
// SplitSql cuts a script into statements at every ";" outside those; the
// pieces are views into the script, without the ";" and untrimmed, so that
// joining them with ";" gives the script back. MaskSqlPasswords writes a
// statement that may hold a password for a log line with its literals
// replaced, and MaskSqlErrorText the server's error text about it likewise.
//
// Thread-safe: no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"

namespace velko::utils {

// One lexical piece of SQL text. A quoted string, quoted name, "/*" comment
// or hint that is never closed is kUnclosed and runs to the end. kCodeMark is
// the opening mark of an executable comment with its version digits (its
// closing "*/" reads as two kPunct); kHint a whole optimizer hint.
enum class SqlTokenKind {
  kSpace,
  kComment,
  kString,
  kName,
  kWord,
  kPunct,
  kCodeMark,
  kHint,
  kUnclosed
};
struct SqlToken {
  SqlTokenKind kind;
  std::size_t end;  // one past the token's last byte
};
// The token of `sql` that starts at `i` (< sql.size()); a kPunct token is
// one byte.
SqlToken NextSqlToken(std::string_view sql, std::size_t i);

// The statements of `script`. A script without a ";" is one piece; the
// empty script is one empty piece. A quoted string, quoted name or "/*"
// comment that is never closed is an error naming where it began.
kit::Result<std::vector<std::string_view>> SplitSql(std::string_view script);

// True when `sql` holds only blanks and ordinary comments: nothing the
// server would run ("Query was empty"). An executable comment or a hint is
// not blank.
bool IsBlankSql(std::string_view sql);

// `sql` for a log line or a reply. When its text holds a password word
// anywhere (MayHoldPassword, inside literals and comments too), every
// literal of it is shown as '***': each quoted string (an introducer or the
// N, X or B before it stays) and each hex or bit number (0x..., 0b...),
// read in each of the ways the server's sql_mode may read quotes (backslash
// escapes in both quote kinds; escapes in neither, NO_BACKSLASH_ESCAPES;
// '...' with escapes and "..." a name, ANSI_QUOTES), where the readings'
// literals overlap as one, and what any reading leaves open to the end. A
// comment that only some servers run ("/*!" with a version, "/*M!"), which
// a server may skip while the literals are read here as if it ran it, is
// hidden from its opening mark to the end. So a password stays hidden
// whatever statement holds it: one nested in a literal (EXECUTE IMMEDIATE,
// PREPARE ... FROM), in a routine body or after SET STATEMENT ... FOR.
// Other text is copied as it is.
std::string MaskSqlPasswords(std::string_view sql);
// The server's error text `error` about `statement`, with what
// MaskSqlPasswords hides in the statement hidden in it too: the statement's
// text the server quotes back ("near '...' at line 1", cut anywhere, its
// quotes unpaired) is found in the statement and shown as the statement's
// masked text there, or as *** whole where it is not found (the text of a
// statement run from a literal). Elsewhere in the text each single-quoted
// piece that is not a name of the statement's code (or names joined by
// ".", the first of them maybe the current schema's right before " doesn't
// exist") is a value the server names, whose quotes need not pair: it is
// shown as *** up to the last quote followed by the server's own words
// after a value (" for key '...'", " for column", " at row", " doesn't
// exist", " to database '...'"; a user up to the first "'@'", the host
// after it being a value too), else up to the text's last single quote that
// is no apostrophe between two letters. A key or database name counts as
// the server's only where the text ends after it (or another of those
// words follows) and no string value of the statement holds it with the
// words before it; else the value runs to the end.
// A piece in double quotes or backticks is shown as *** when it is the
// text of a literal.
// With `all_literals`, the literals are hidden as MaskSqlLiterals hides them
// (its numbers included, in the statement's text the server quotes back),
// whether the statement holds a password word or not, and every value the
// server quotes is hidden also where the statement holds no literal (a
// value it got from a user variable or a statement run from one). Numbers
// the server writes unquoted (a line or row number) stay, as does what the
// error carries apart from this text (its number and SQLSTATE).
std::string MaskSqlErrorText(std::string_view error, std::string_view statement,
                             bool all_literals = false);
// True when `sql` holds, in any case and anywhere in its text, "IDENTIFIED",
// "PASSWORD", "REPLACE", or "BY" together with "USER" or "GRANT": only then
// is anything masked, and most logged statements are copied as they are.
bool MayHoldPassword(std::string_view sql);
// The same text appended to `out`.
void AppendMaskedSql(std::string& out, std::string_view sql);
// `sql` with every literal shown as '***' as MaskSqlPasswords shows them,
// whether it holds a password word or not, and every number too: each word
// that starts with a digit (1, 912345678901, 1e5; a name that starts with
// one as well), and an exponent right after a point ("1.e5"); a number's
// point and signs stay ("'***'.'***'", "-'***'"). For statements a caller
// wrote, whose values may carry a password that no word of the statement
// names (a user variable set by one statement and used by another), as a
// string or as a plain number.
std::string MaskSqlLiterals(std::string_view sql);
void AppendSqlLiteralsMasked(std::string& out, std::string_view sql);

}  // namespace velko::utils
