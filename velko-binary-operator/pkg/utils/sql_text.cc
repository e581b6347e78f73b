#include "velko-binary-operator/pkg/utils/sql_text.h"

#include "kit/common/text.h"

#include <cstddef>

#include "kit/common/error.h"

namespace velko::utils {
namespace {

using Kind = SqlTokenKind;
using Token = SqlToken;

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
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
    auto e = s.find("*/", i + 2);
    if (e == std::string_view::npos) return {Kind::kUnclosed, n};
    return {Kind::kComment, e + 2};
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

}  // namespace

bool MayHoldPassword(std::string_view sql) {
  // Both words hold a D: PASSWORD ends in one and IDENTIFIED has one second,
  // so only the places of a D are looked at.
  for (const char d : {'D', 'd'}) {
    for (std::size_t j = sql.find(d); j != std::string_view::npos; j = sql.find(d, j + 1)) {
      if (j >= 7 && kit::AsciiEqualFold(sql.substr(j - 7, 8), "PASSWORD")) return true;
      if (j >= 1 && kit::AsciiEqualFold(sql.substr(j - 1, 10), "IDENTIFIED")) return true;
    }
  }
  return false;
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

std::string MaskSqlPasswords(std::string_view sql) {
  if (!MayHoldPassword(sql)) return std::string(sql);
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
  // The statement's state: its significant tokens so far (the last two
  // kept), whether IDENTIFIED was among them, and whether it began with
  // SET PASSWORD.
  std::string_view prev, prev2;
  int words = 0;
  bool identified = false, set_password = false, first_set = false;
  std::size_t i = 0;
  while (i < sql.size()) {
    Token t = NextSqlToken(sql, i);
    std::string_view text = sql.substr(i, t.end - i);
    const bool literal =
        t.kind == Kind::kString || (t.kind == Kind::kUnclosed && (sql[i] == '\'' || sql[i] == '"'));
    if (literal) {
      const bool mask =
          (identified &&
           (kit::AsciiEqualFold(prev, "BY") || kit::AsciiEqualFold(prev, "AS") || kit::AsciiEqualFold(prev, "USING") ||
            (kit::AsciiEqualFold(prev, "PASSWORD") && kit::AsciiEqualFold(prev2, "BY")))) ||
          (prev == "(" && EndsWithPassword(prev2)) ||
          (prev == "=" && (EndsWithPassword(prev2) || set_password));
      out += mask ? std::string_view("'***'") : text;
    } else {
      out += text;
    }
    if (t.kind != Kind::kSpace && t.kind != Kind::kComment) {
      if (t.kind == Kind::kPunct && text == ";") {
        prev = prev2 = {};
        words = 0;
        identified = set_password = first_set = false;
      } else {
        if (t.kind == Kind::kWord) {
          if (kit::AsciiEqualFold(text, "IDENTIFIED")) identified = true;
          if (words == 0) first_set = kit::AsciiEqualFold(text, "SET");
          if (words == 1 && first_set && kit::AsciiEqualFold(text, "PASSWORD")) set_password = true;
        }
        ++words;
        prev2 = prev;
        prev = text;
      }
    }
    i = t.end;
  }
}

}  // namespace velko::utils
