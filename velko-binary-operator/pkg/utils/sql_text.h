// Reading SQL text the way the server's lexer sees it: quoted strings ('...'
// and "..." with backslash escapes and doubled quotes), quoted names (`...`
// with doubled backticks), and comments ("-- " to the end of the line, "#"
// to the end of the line, "/* ... */").
//
// SplitSql cuts a script into statements at every ";" outside those; the
// pieces are views into the script, without the ";" and untrimmed, so that
// joining them with ";" gives the script back. MaskSqlPasswords writes a
// statement for a log line with the password literals replaced.
//
// Thread-safe: no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"

namespace velko::utils {

// One lexical piece of SQL text. A quoted string, quoted name or "/*"
// comment that is never closed is kUnclosed and runs to the end.
enum class SqlTokenKind { kSpace, kComment, kString, kName, kWord, kPunct, kUnclosed };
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

// True when `sql` holds only blanks and comments: nothing the server would
// run ("Query was empty").
bool IsBlankSql(std::string_view sql);

// `sql` with every password literal shown as '***': the literal after
// IDENTIFIED ... BY, BY PASSWORD, AS or USING, inside PASSWORD(...), and
// after "=" when the name before it ends in PASSWORD or the statement is SET
// PASSWORD.
// A literal at such a place that is never closed is masked to the end.
std::string MaskSqlPasswords(std::string_view sql);
// False when no word of `sql` can make a literal a password: without
// "IDENTIFIED" and "PASSWORD" (any case) there is nothing to mask, and most
// logged statements are copied as they are.
bool MayHoldPassword(std::string_view sql);
// The same text appended to `out`.
void AppendMaskedSql(std::string& out, std::string_view sql);

}  // namespace velko::utils
