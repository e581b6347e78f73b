#include "velko-binary-operator/pkg/utils/sql_text.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "kit/common/error.h"
#include "kit/common/text.h"

namespace velko::utils {
namespace {

using Kind = SqlTokenKind;
using Token = SqlToken;

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

// The quoted text that starts at `i` (s[i] is the quote): backslash escapes
// apply in strings, never in quoted names; a doubled quote stands for one.
Token Quoted(std::string_view s, std::size_t i) {
  const char q = s[i];
  const bool escapes = q != '`';
  std::size_t j = i + 1;
  while (j < s.size()) {
    if (escapes && s[j] == '\\') {
      j += 2;
      continue;
    }
    if (s[j] == q) {
      if (j + 1 < s.size() && s[j + 1] == q) {
        j += 2;
        continue;
      }
      return {q == '`' ? Kind::kName : Kind::kString, j + 1};
    }
    ++j;
  }
  return {Kind::kUnclosed, s.size()};
}

std::size_t LineEnd(std::string_view s, std::size_t i) {
  auto e = s.find('\n', i);
  return e == std::string_view::npos ? s.size() : e;
}

}  // namespace

Token NextSqlToken(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  const std::size_t n = s.size();
  if (c == '\'' || c == '"' || c == '`') return Quoted(s, i);
  if (c == '#') return {Kind::kComment, LineEnd(s, i)};
  // "--" starts a comment only before a blank or control character (or the
  // end of the text); "a--1" is a subtraction.
  if (c == '-' && i + 1 < n && s[i + 1] == '-' &&
      (i + 2 == n || IsSpace(static_cast<unsigned char>(s[i + 2])) ||
       static_cast<unsigned char>(s[i + 2]) < 0x20)) {
    return {Kind::kComment, LineEnd(s, i)};
  }
  if (c == '/' && i + 1 < n && s[i + 1] == '*') {
    // "/*!" and "/*M!" open an executable comment, its version (at most six
    // digits) read with the mark; what follows is SQL to the server.
    std::size_t mark = i + 2;
    if (mark < n && s[mark] == '!') {
      mark += 1;
    } else if (mark + 1 < n && s[mark] == 'M' && s[mark + 1] == '!') {
      mark += 2;
    } else {
      mark = 0;
    }
    if (mark != 0) {
      for (std::size_t end = std::min(n, mark + 6); mark < end && IsDigit(s[mark]);) ++mark;
      return {Kind::kCodeMark, mark};
    }
    auto e = s.find("*/", i + 2);
    if (e == std::string_view::npos) return {Kind::kUnclosed, n};
    return {i + 2 < n && s[i + 2] == '+' ? Kind::kHint : Kind::kComment, e + 2};
  }
  std::size_t j = i + 1;
  if (IsSpace(c)) {
    while (j < n && IsSpace(static_cast<unsigned char>(s[j]))) ++j;
    return {Kind::kSpace, j};
  }
  if (IsWordByte(c)) {
    while (j < n && IsWordByte(static_cast<unsigned char>(s[j]))) ++j;
    return {Kind::kWord, j};
  }
  return {Kind::kPunct, j};
}

namespace {

const char* UnclosedName(char c) {
  switch (c) {
    case '`':
      return "quoted name";
    case '/':
      return "comment";
    default:
      return "quoted string";
  }
}

bool EndsWithPassword(std::string_view word) {
  constexpr std::string_view kPassword = "PASSWORD";
  return word.size() >= kPassword.size() &&
         kit::AsciiEqualFold(word.substr(word.size() - kPassword.size()), kPassword);
}

// True when `word` stands in `text`, any case. Only the places of its
// letter at `anchor` (one that SQL text seldom holds) are looked at.
bool HasWordFold(std::string_view text, std::string_view word, std::size_t anchor) {
  const char letter = word[anchor];
  for (const char c : {static_cast<char>(letter | 0x20), static_cast<char>(letter & ~0x20)}) {
    for (std::size_t j = text.find(c, anchor); j != std::string_view::npos;
         j = text.find(c, j + 1)) {
      if (kit::AsciiEqualFold(text.substr(j - anchor, word.size()), word)) return true;
    }
  }
  return false;
}

}  // namespace

bool MayHoldPassword(std::string_view sql) {
  // PASSWORD and IDENTIFIED both hold a D: PASSWORD ends in one and
  // IDENTIFIED has one second, so only the places of a D are looked at.
  for (const char d : {'D', 'd'}) {
    for (std::size_t j = sql.find(d); j != std::string_view::npos; j = sql.find(d, j + 1)) {
      if (j >= 7 && kit::AsciiEqualFold(sql.substr(j - 7, 8), "PASSWORD")) return true;
      if (j >= 1 && kit::AsciiEqualFold(sql.substr(j - 1, 10), "IDENTIFIED")) return true;
    }
  }
  return HasWordFold(sql, "REPLACE", 2) ||
         (HasWordFold(sql, "BY", 1) &&
          (HasWordFold(sql, "USER", 0) || HasWordFold(sql, "GRANT", 0)));
}

kit::Result<std::vector<std::string_view>> SplitSql(std::string_view script) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, i = 0;
  while (i < script.size()) {
    Token t = NextSqlToken(script, i);
    if (t.kind == Kind::kUnclosed) {
      return kit::Fail(kit::PlainErrorf("unclosed %s at offset %d", UnclosedName(script[i]), i));
    }
    if (t.kind == Kind::kPunct && script[i] == ';') {
      pieces.push_back(script.substr(start, i - start));
      start = i + 1;
    }
    i = t.end;
  }
  pieces.push_back(script.substr(start));
  return pieces;
}

bool IsBlankSql(std::string_view sql) {
  for (std::size_t i = 0; i < sql.size();) {
    Token t = NextSqlToken(sql, i);
    if (t.kind != Kind::kSpace && t.kind != Kind::kComment) return false;
    i = t.end;
  }
  return true;
}

namespace {

// A character set introducer (_utf8mb4) or the N, X or B before a literal.
bool IsIntroducer(std::string_view word) {
  if (word.size() > 1) return word[0] == '_';
  return word.size() == 1 && (word[0] == 'N' || word[0] == 'n' || word[0] == 'X' ||
                              word[0] == 'x' || word[0] == 'B' || word[0] == 'b');
}

// The places [begin, end) of the password literals of `sql`, in order.
std::vector<std::pair<std::size_t, std::size_t>> SecretSpans(std::string_view sql) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  // The statement's state: its significant tokens so far (the last two
  // kept), whether IDENTIFIED was among them, whether it is an account
  // statement, whether it began with SET PASSWORD, and whether a literal
  // that comes next continues a masked one (or follows an introducer at a
  // masked place).
  std::string_view prev, prev2;
  int words = 0;
  bool identified = false, account = false, set_password = false, first_set = false;
  bool mask_next = false;
  auto is = [](std::string_view token, std::string_view word) {
    return kit::AsciiEqualFold(token, word);
  };
  for (std::size_t i = 0; i < sql.size();) {
    const Token t = NextSqlToken(sql, i);
    const std::string_view text = sql.substr(i, t.end - i);
    // An executable comment's opening mark stands for nothing in the
    // statement it holds: "/*!80000 SET PASSWORD ..." begins with SET.
    if (t.kind == Kind::kSpace || t.kind == Kind::kComment || t.kind == Kind::kCodeMark) {
      i = t.end;
      continue;
    }
    if (t.kind == Kind::kPunct && text == ";") {
      prev = prev2 = {};
      words = 0;
      identified = account = set_password = first_set = mask_next = false;
      i = t.end;
      continue;
    }
    // Whether a literal standing here is a password.
    const bool place =
        mask_next || (identified && (is(prev, "BY") || is(prev, "AS") || is(prev, "USING"))) ||
        (account && is(prev, "BY")) || EndsWithPassword(prev) || is(prev, "REPLACE") ||
        ((prev == "(" || prev == "=") && EndsWithPassword(prev2)) || (prev == "=" && set_password);
    // A hex number (0x...) is a literal too: a password hash shown as hex.
    const bool literal = t.kind == Kind::kString ||
                         (t.kind == Kind::kUnclosed && (sql[i] == '\'' || sql[i] == '"')) ||
                         (t.kind == Kind::kWord && text.size() > 2 && text[0] == '0' &&
                          (text[1] == 'x' || text[1] == 'X'));
    if (literal && place) spans.emplace_back(i, t.end);
    mask_next = place && (literal || (t.kind == Kind::kWord && IsIntroducer(text)));
    if (t.kind == Kind::kWord) {
      if (is(text, "IDENTIFIED")) identified = true;
      if (is(text, "USER") || (words == 0 && is(text, "GRANT"))) account = true;
      if (words == 0) first_set = is(text, "SET");
      if (words == 1 && first_set && is(text, "PASSWORD")) set_password = true;
    }
    ++words;
    prev2 = prev;
    prev = text;
    i = t.end;
  }
  return spans;
}

// `text` with each span shown as '***'; `base` is where `text` starts in the
// text the spans were found in.
void AppendWithSpansMasked(std::string& out, std::string_view text, std::size_t base,
                           const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  std::size_t at = 0;
  for (const auto& [b, e] : spans) {
    if (e <= base + at) continue;
    if (b >= base + text.size()) break;
    const std::size_t from = b > base ? b - base : 0;
    out += text.substr(at, from - at);
    out += "'***'";
    at = std::min(text.size(), e - base);
  }
  out += text.substr(at);
}

// Where the statement holds `quoted` (not empty), the server's quote of it:
// of several places, the first that crosses a password; npos when nowhere.
std::size_t QuotedPlace(std::string_view statement, std::string_view quoted,
                        const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  const std::size_t first = statement.find(quoted);
  for (std::size_t at = first; at != std::string_view::npos; at = statement.find(quoted, at + 1)) {
    for (const auto& [b, e] : spans) {
      if (b < at + quoted.size() && e > at) return at;
    }
  }
  return first;
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string MaskSqlPasswords(std::string_view sql) {
  std::string out;
  AppendMaskedSql(out, sql);
  return out;
}

void AppendMaskedSql(std::string& out, std::string_view sql) {
  if (!MayHoldPassword(sql)) {
    out += sql;
    return;
  }
  out.reserve(out.size() + sql.size());
  AppendWithSpansMasked(out, sql, 0, SecretSpans(sql));
}

std::string MaskSqlErrorText(std::string_view error, std::string_view statement) {
  if (!MayHoldPassword(statement)) return std::string(error);
  const auto spans = SecretSpans(statement);
  if (spans.empty()) return std::string(error);
  std::string out;
  // The statement's text from where the server stopped reading, cut after
  // a number of characters: near '...' at line N.
  constexpr std::string_view kNear = "near '";
  const std::size_t near = error.find(kNear);
  std::size_t rest = 0;
  if (near != std::string_view::npos) {
    const std::size_t from = near + kNear.size();
    std::size_t to = error.rfind("' at line");
    if (to == std::string_view::npos || to < from) to = error.size();
    const std::string_view quoted = error.substr(from, to - from);
    out += error.substr(0, from);
    if (!quoted.empty()) {
      const std::size_t place = QuotedPlace(statement, quoted, spans);
      if (place == std::string_view::npos) {
        out += "***";
      } else {
        AppendWithSpansMasked(out, quoted, place, spans);
      }
    }
    rest = to;
  }
  out += error.substr(rest);
  // A password's text anywhere else in the error (a value the server names).
  for (const auto& [b, e] : spans) {
    std::string_view literal = statement.substr(b, e - b);
    const std::size_t open = literal.find_first_of("'\"");
    if (open == std::string_view::npos) continue;
    literal.remove_prefix(open + 1);
    if (!literal.empty() && (literal.back() == '\'' || literal.back() == '"')) {
      literal.remove_suffix(1);
    }
    ReplaceAll(out, literal, "***");
  }
  return out;
}

}  // namespace velko::utils
