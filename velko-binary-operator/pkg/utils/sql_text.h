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
// statement for a log line with the password literals replaced, and
// MaskSqlErrorText the server's error text about a statement likewise.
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

// `sql` with every password literal shown as '***': the literal after
// IDENTIFIED ... BY, AS or USING, after a word ending in PASSWORD (with or
// without "=" between, or inside its parentheses), after REPLACE (the
// current password of ALTER USER and SET PASSWORD), after "=" in SET
// PASSWORD, and after BY in an account statement (one that holds the word
// USER or begins with GRANT, so that a misspelt IDENTIFIED hides nothing).
// Literals written right after a masked one (the server joins them into
// one) are masked too, and so is one after a character set introducer or
// N, X or B standing at such a place; a hex number (0x...) at such a place
// counts as a literal.
// A literal at such a place that is never closed is masked to the end.
std::string MaskSqlPasswords(std::string_view sql);
// The server's error text `error` about `statement`, with what
// MaskSqlPasswords hides in the statement hidden in it too: the statement's
// text the server quotes back ("near '...' at line 1"), also where the quote
// is cut inside a password, shows the masked form, and the text of every
// masked literal is shown as *** wherever else it stands. A quoted piece that
// is not found in a statement holding passwords is shown as *** whole.
std::string MaskSqlErrorText(std::string_view error, std::string_view statement);
// False when no word of `sql` can make a literal a password: without
// "IDENTIFIED", "PASSWORD", "REPLACE", or "BY" with "USER" or "GRANT" (any
// case) there is nothing to mask, and most logged statements are copied as
// they are.
bool MayHoldPassword(std::string_view sql);
// The same text appended to `out`.
void AppendMaskedSql(std::string& out, std::string_view sql);

}  // namespace velko::utils
