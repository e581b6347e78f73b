#include "velko-binary-operator/pkg/utils/sql_text.h"

#include <algorithm>
#include <cstddef>
#include <functional>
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

// The ways the server may read quotes, by its sql_mode: both quote kinds
// strings with backslash escapes (its default); both strings without escapes
// (NO_BACKSLASH_ESCAPES); '...' a string with escapes and "..." a name,
// without (ANSI_QUOTES). ANSI_QUOTES with NO_BACKSLASH_ESCAPES cuts the text
// where kNoEscapes does, its strings a part of that reading's.
enum class Reading { kEscapes, kNoEscapes, kAnsiQuotes };
constexpr Reading kReadings[] = {Reading::kEscapes, Reading::kNoEscapes, Reading::kAnsiQuotes};

// Whether a backslash escapes in text quoted with `q` under `r`.
bool EscapesIn(Reading r, char q) {
  return q != '`' && (r == Reading::kEscapes || (r == Reading::kAnsiQuotes && q == '\''));
}

// The quoted text that starts at `i` (s[i] is the quote), as `r` reads it;
// a doubled quote stands for one.
Token Quoted(std::string_view s, std::size_t i, Reading r) {
  const char q = s[i];
  const bool escapes = EscapesIn(r, q);
  const bool name = q == '`' || (q == '"' && r == Reading::kAnsiQuotes);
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
      return {name ? Kind::kName : Kind::kString, j + 1};
    }
    ++j;
  }
  return {Kind::kUnclosed, s.size()};
}

std::size_t LineEnd(std::string_view s, std::size_t i) {
  auto e = s.find('\n', i);
  return e == std::string_view::npos ? s.size() : e;
}

Token NextToken(std::string_view s, std::size_t i, Reading reading) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  const std::size_t n = s.size();
  if (c == '\'' || c == '"' || c == '`') return Quoted(s, i, reading);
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

}  // namespace

Token NextSqlToken(std::string_view s, std::size_t i) { return NextToken(s, i, Reading::kEscapes); }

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

using Span = std::pair<std::size_t, std::size_t>;

// A hex number (0x...) or a bit number (0b... of binary digits only; with
// any other letter or digit the server reads the word as a name).
bool IsNumberLiteral(std::string_view word) {
  if (word.size() <= 2 || word[0] != '0') return false;
  if (word[1] == 'x' || word[1] == 'X') return true;
  return (word[1] == 'b' || word[1] == 'B') &&
         word.find_first_not_of("01", 2) == std::string_view::npos;
}

// Which words count as literals besides the quoted ones: hex and bit
// numbers only (0x..., 0b...), or every word that starts with a digit, for
// a caller's statement, whose plain numbers may carry a password too.
enum class Numbers { kHexAndBit, kAll };

// An exponent written after a number's point without digits between
// ("1.e5", "1.E"): its word starts with the letter. The word is hidden
// whole, whatever follows the exponent's digits in it ("9.e12x", which the
// server reads as the number 9.e12 and a name).
bool IsExponentAfterPoint(std::string_view word) { return word[0] == 'e' || word[0] == 'E'; }

// The places [begin, end) of the literals of `sql` as one reading sees
// them, in order: quoted strings, the numbers `numbers` names, and
// whatever that reading leaves open, to the end.
void AddLiteralSpans(std::string_view sql, Reading reading, Numbers numbers,
                     std::vector<Span>& spans) {
  // Where the last word that starts with a digit ended (0: none yet). A
  // number's point and sign are words of their own to the scan ("1.5e-3" is
  // "1" "." "5e" "-" "3"), so each part that starts with a digit is hidden
  // by itself; only an exponent right after the point starts otherwise.
  std::size_t number_end = 0;
  for (std::size_t i = 0; i < sql.size();) {
    const Token t = NextToken(sql, i, reading);
    const std::string_view text = sql.substr(i, t.end - i);
    // What a comment that only some servers run holds ("/*!50700 ...",
    // "/*M!..."; a server of a lower version or of the other kind skips it
    // to its "*/") is read one way here and the other way by such a
    // server, which may then see a password where this reading sees none.
    if (t.kind == Kind::kCodeMark && (text[2] == 'M' || text.size() > 3)) {
      spans.emplace_back(i, sql.size());
      return;
    }
    bool number = false;
    if (t.kind == Kind::kWord) {
      if (numbers == Numbers::kHexAndBit) {
        number = IsNumberLiteral(text);
      } else {
        // (A digit inside a word, as in t1 or col_2, starts none: the word
        // is read whole.) A name that starts with a digit is hidden too.
        number = IsDigit(text[0]) || (number_end != 0 && number_end + 1 == i &&
                                      sql[number_end] == '.' && IsExponentAfterPoint(text));
        if (IsDigit(text[0])) number_end = t.end;
      }
    }
    if (t.kind == Kind::kString || t.kind == Kind::kUnclosed || number) {
      spans.emplace_back(i, t.end);
    }
    i = t.end;
  }
}

// `all` in order, joined where they overlap or touch.
std::vector<Span> JoinSpans(std::vector<Span> all) {
  std::sort(all.begin(), all.end());
  std::vector<Span> spans;
  for (const Span& s : all) {
    if (!spans.empty() && s.first <= spans.back().second) {
      spans.back().second = std::max(spans.back().second, s.second);
    } else {
      spans.push_back(s);
    }
  }
  return spans;
}

// The literals of `sql` under every reading of its quotes (the server's
// sql_mode decides which one it uses), joined where they overlap or touch,
// in order.
std::vector<Span> SecretSpans(std::string_view sql, Numbers numbers) {
  std::vector<Span> both;
  for (const Reading r : kReadings) AddLiteralSpans(sql, r, numbers, both);
  return JoinSpans(std::move(both));
}

// `text` with each span shown as '***'; `base` is where `text` starts in the
// text the spans were found in.
void AppendWithSpansMasked(std::string& out, std::string_view text, std::size_t base,
                           const std::vector<Span>& spans) {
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
// of several places, the first that crosses a literal; npos when nowhere.
std::size_t QuotedPlace(std::string_view statement, std::string_view quoted,
                        const std::vector<Span>& spans) {
  const std::size_t first = statement.find(quoted);
  for (std::size_t at = first; at != std::string_view::npos; at = statement.find(quoted, at + 1)) {
    // The spans are in order: only those that end after `at` can cross.
    auto it = std::lower_bound(spans.begin(), spans.end(), at,
                               [](const Span& s, std::size_t v) { return s.second <= v; });
    if (it != spans.end() && it->first < at + quoted.size()) return at;
  }
  return first;
}

bool IsQuote(char c) { return c == '\'' || c == '"' || c == '`'; }

// Texts kept sorted and without repeats, looked up by a binary search: the
// caller chooses them, so no hash of them is kept.
using TextSet = std::vector<std::string_view>;

void SortUnique(TextSet& texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

bool Holds(const TextSet& texts, std::string_view text) {
  return std::binary_search(texts.begin(), texts.end(), text);
}

// The texts between the quotes of the statement's string literals (as each
// reading sees them), which the server may name in its error text.
TextSet LiteralTexts(std::string_view sql) {
  TextSet texts;
  for (const Reading r : kReadings) {
    for (std::size_t i = 0; i < sql.size();) {
      const Token t = NextToken(sql, i, r);
      if (t.kind == Kind::kString && t.end - i > 2)
        texts.push_back(sql.substr(i + 1, t.end - i - 2));
      i = t.end;
    }
  }
  SortUnique(texts);
  return texts;
}

// The values of the statement's quoted strings as the server reads them
// under each reading (escapes undone, doubled quotes single): the text a
// value the server names in its error text is copied from.
std::vector<std::string> LiteralValues(std::string_view sql) {
  std::vector<std::string> values;
  for (const Reading r : kReadings) {
    for (std::size_t i = 0; i < sql.size();) {
      const Token t = NextToken(sql, i, r);
      if (t.kind == Kind::kString && t.end - i > 2) {
        const char q = sql[i];
        const bool escapes = EscapesIn(r, q);
        std::string v;
        for (std::size_t j = i + 1; j + 1 < t.end; ++j) {
          if (escapes && sql[j] == '\\') {
            switch (const char c = sql[++j]) {
              case '0':
                v += '\0';
                break;
              case 'n':
                v += '\n';
                break;
              case 'r':
                v += '\r';
                break;
              case 't':
                v += '\t';
                break;
              case 'b':
                v += '\b';
                break;
              case 'Z':
                v += '\x1a';
                break;
              case '%':
              case '_':
                v += '\\';
                v += c;
                break;
              default:
                v += c;
            }
            continue;
          }
          v += sql[j];
          if (sql[j] == q) ++j;  // a doubled quote
        }
        values.push_back(std::move(v));
      }
      i = t.end;
    }
  }
  return values;
}

// True when `piece` of the error text may be copied from one of the
// statement's values: words the server puts after a value that a value
// holds itself.
bool InValue(std::string_view piece, const std::vector<std::string>& values) {
  return std::any_of(values.begin(), values.end(),
                     [&](const std::string& v) { return v.find(piece) != std::string::npos; });
}

// The names the statement's own code holds (words that do not start with a
// digit, and quoted names without their backticks), outside every literal
// of either reading: what the server may name, quoted, in its error text.
TextSet CodeNames(std::string_view sql, const std::vector<Span>& spans) {
  TextSet names;
  auto span = spans.begin();
  for (std::size_t i = 0; i < sql.size();) {
    const Token t = NextToken(sql, i, Reading::kEscapes);
    while (span != spans.end() && span->second <= i) ++span;
    const bool outside = span == spans.end() || t.end <= span->first;
    if (outside && t.kind == Kind::kWord && !IsDigit(sql[i]))
      names.push_back(sql.substr(i, t.end - i));
    if (outside && t.kind == Kind::kName && t.end - i > 2)
      names.push_back(sql.substr(i + 1, t.end - i - 2));
    i = t.end;
  }
  SortUnique(names);
  return names;
}

// True when `text` is one of `names`, or several joined by "." (a table
// named with its schema), where the first may also be a word the statement
// does not hold when `schema` (the current schema, which the server adds to
// a table that does not exist).
bool IsNameText(std::string_view text, const TextSet& names, bool schema) {
  for (std::size_t from = 0;;) {
    const std::size_t dot = std::min(text.find('.', from), text.size());
    if (dot == from) return false;
    const std::string_view part = text.substr(from, dot - from);
    const bool current = schema && from == 0 && dot < text.size() &&
                         std::all_of(part.begin(), part.end(), [](char c) {
                           return IsWordByte(static_cast<unsigned char>(c));
                         });
    if (!current && !Holds(names, part)) return false;
    if (dot == text.size()) return true;
    from = dot + 1;
  }
}

// The server's own words right after a value it quotes, from the value's
// closing quote on. After kName comes a name of the server's own (a key, a
// database), quoted; after kValue another value (the host after a user).
enum class TailKind { kText, kName, kValue };
struct Tail {
  std::string_view text;
  TailKind kind;
};
constexpr Tail kTails[] = {
    {"' for key '", TailKind::kName},  {"' to database '", TailKind::kName},
    {"' for column", TailKind::kText}, {"' at row", TailKind::kText},
    {"' doesn't exist", TailKind::kText}, {"'@'", TailKind::kValue},
};
constexpr const Tail& kUserHostTail = kTails[5];
constexpr std::string_view kNoTable = "' doesn't exist";

bool StartsWithTail(std::string_view text) {
  return std::any_of(std::begin(kTails), std::end(kTails),
                     [&](const Tail& t) { return text.substr(0, t.text.size()) == t.text; });
}

struct ValueEnd {
  std::size_t at;     // the value's closing quote; the text's size when none
  const Tail* tail;   // the server's words from there, if known
};

// Where the value quoted at `q` ends. The server copies a value cut or with
// its quotes undoubled, so the value may hold any of the tails itself: it
// ends at the last quote of the text that starts one (a user's, at the first
// "'@'", since the host after it is a value again); without one, at the
// last single quote that does not stand between two letters or digits (an
// apostrophe of the server's words: "doesn't"); without one, at the end.
// The name after a key or database tail is the server's only where its
// closing quote ends the text or starts another tail, and where the tail
// and name are not a statement value's text; else the value holds them and
// runs to the end.
ValueEnd EndOfValue(std::string_view text, std::size_t q, const std::vector<std::string>& values) {
  ValueEnd end{std::string_view::npos, nullptr};
  for (const Tail& t : kTails) {
    if (t.kind == TailKind::kValue) continue;
    const std::size_t at = text.rfind(t.text);
    if (at != std::string_view::npos && at > q && (end.tail == nullptr || at > end.at)) {
      end = {at, &t};
    }
  }
  const std::size_t user = text.find(kUserHostTail.text, q + 1);
  if (user != std::string_view::npos && (end.tail == nullptr || user < end.at)) {
    end = {user, &kUserHostTail};
  }
  if (end.tail != nullptr && end.tail->kind == TailKind::kName) {
    const std::size_t close = text.find('\'', end.at + end.tail->text.size());
    if (close == std::string_view::npos ||
        (close + 1 < text.size() && !StartsWithTail(text.substr(close))) ||
        InValue(text.substr(end.at, close - end.at), values)) {
      const bool quoted = text.back() == '\'' && text.size() - 1 > q;
      return {quoted ? text.size() - 1 : text.size(), nullptr};
    }
  }
  if (end.tail != nullptr) return end;
  for (std::size_t at = text.size() - 1; at > q; --at) {
    if (text[at] == '\'' && !(at + 1 < text.size() &&
                              IsWordByte(static_cast<unsigned char>(text[at - 1])) &&
                              IsWordByte(static_cast<unsigned char>(text[at + 1])))) {
      return {at, nullptr};
    }
  }
  return {text.size(), nullptr};
}

// `text` (a piece of the server's error text) appended to `out` with the
// values it quotes hidden. A single-quoted piece that is not one of the
// statement's names is a value the server copied in, shown as *** to where
// EndOfValue finds its end; a quote right after a letter or digit opens
// none. A piece in double quotes or backticks is shown as *** when it is the
// text of one of `literals`.
void AppendWithQuotedValuesMasked(std::string& out, std::string_view text, const TextSet& names,
                                  const TextSet& literals, const std::vector<std::size_t>& lengths,
                                  const std::vector<std::string>& values) {
  std::size_t at = 0;  // what comes before it is in `out`
  // Hides the value quoted at `q` (and the host after a user); returns the
  // last place looked at, from where the search goes on.
  auto mask_value = [&](std::size_t q) {
    for (;;) {
      out += text.substr(at, q + 1 - at);
      out += "***";
      const ValueEnd end = EndOfValue(text, q, values);
      at = end.at;
      if (end.at >= text.size()) return text.size();
      if (end.tail == nullptr || end.tail->kind == TailKind::kText) return end.at;
      const std::size_t next = end.at + end.tail->text.size();  // past the tail's quote
      if (end.tail->kind == TailKind::kValue) {
        q = next - 1;
        continue;
      }
      const std::size_t close = text.find('\'', next);
      return close == std::string_view::npos ? text.size() : close;
    }
  };
  for (std::size_t q = 0; q < text.size(); ++q) {
    // (A quote after a letter is an apostrophe of the server's own words:
    // "doesn't".)
    if (text[q] == '\'' && (q == 0 || !IsWordByte(static_cast<unsigned char>(text[q - 1])))) {
      const std::size_t close = text.find('\'', q + 1);
      if (close != std::string_view::npos &&
          (close + 1 == text.size() || !IsWordByte(static_cast<unsigned char>(text[close + 1]))) &&
          IsNameText(text.substr(q + 1, close - q - 1), names,
                     text.substr(close, kNoTable.size()) == kNoTable &&
                         !InValue(text.substr(q + 1, close + kNoTable.size() - q - 1), values))) {
        q = close;
        continue;
      }
      q = mask_value(q);
      continue;
    }
    if (!IsQuote(text[q])) continue;
    for (const std::size_t n : lengths) {
      const std::size_t close = q + 1 + n;
      if (close < text.size() && IsQuote(text[close]) && Holds(literals, text.substr(q + 1, n))) {
        out += text.substr(at, q + 1 - at);
        out += "***";
        at = close;
        q = close - 1;
        break;
      }
    }
  }
  if (at < text.size()) out += text.substr(at);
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
  AppendWithSpansMasked(out, sql, 0, SecretSpans(sql, Numbers::kHexAndBit));
}

std::string MaskSqlLiterals(std::string_view sql) {
  std::string out;
  AppendSqlLiteralsMasked(out, sql);
  return out;
}

void AppendSqlLiteralsMasked(std::string& out, std::string_view sql) {
  out.reserve(out.size() + sql.size());
  AppendWithSpansMasked(out, sql, 0, SecretSpans(sql, Numbers::kAll));
}

std::string MaskSqlErrorText(std::string_view error, std::string_view statement,
                             bool all_literals) {
  if (!all_literals && !MayHoldPassword(statement)) return std::string(error);
  const auto spans = SecretSpans(statement, all_literals ? Numbers::kAll : Numbers::kHexAndBit);
  // A statement without literals may still have the server quote a value
  // it got elsewhere (a user variable, a statement run from one): with
  // `all_literals`, each such value is hidden too.
  if (spans.empty() && !all_literals) return std::string(error);
  const TextSet literals = LiteralTexts(statement);
  std::vector<std::size_t> lengths;
  for (std::string_view l : literals) lengths.push_back(l.size());
  // The longest first, so that a value is masked whole.
  std::sort(lengths.begin(), lengths.end(), std::greater<>());
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());

  const auto names = CodeNames(statement, spans);
  const auto values = LiteralValues(statement);
  auto append = [&](std::string& out, std::string_view text) {
    AppendWithQuotedValuesMasked(out, text, names, literals, lengths, values);
  };

  std::string out;
  // The statement's text from where the server stopped reading, cut after
  // a number of characters, its quotes unpaired where the cut falls inside
  // a literal: near '...' at line N.
  constexpr std::string_view kNear = "near '";
  const std::size_t near = error.find(kNear);
  if (near == std::string_view::npos) {
    append(out, error);
    return out;
  }
  const std::size_t from = near + kNear.size();
  std::size_t to = error.rfind("' at line");
  if (to == std::string_view::npos || to < from) to = error.size();
  const std::string_view quoted = error.substr(from, to - from);
  append(out, error.substr(0, from - 1));
  out += '\'';
  if (!quoted.empty()) {
    // Shown as the statement's masked text where it is found there, else
    // whole as *** (the text of a statement run from a literal, which
    // the server reads with its quotes undoubled).
    const std::size_t place = QuotedPlace(statement, quoted, spans);
    if (place == std::string_view::npos) {
      out += "***";
    } else if (!all_literals) {
      AppendWithSpansMasked(out, quoted, place, spans);
    } else {
      // The quote is also read by itself, from its start, which the server
      // sets where a word begins: where its text stands in the statement
      // more than once, the place found may be another than the server's
      // (a name "a812345678901" before the number 812345678901), and its
      // numbers and strings stay hidden all the same.
      std::vector<Span> in_quote = SecretSpans(quoted, Numbers::kAll);
      for (const auto& [b, e] : spans) {
        if (e <= place || b >= place + quoted.size()) continue;
        in_quote.emplace_back(b > place ? b - place : 0, std::min(e - place, quoted.size()));
      }
      AppendWithSpansMasked(out, quoted, 0, JoinSpans(std::move(in_quote)));
    }
  }
  if (to < error.size()) {
    out += '\'';
    append(out, error.substr(to + 1));
  }
  return out;
}

}  // namespace velko::utils
