// Rule texts and the built-in checks.
#include "kit/validation/rules.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "kit/common/format.h"
#include "kit/common/text.h"
#include "kit/validation/text_checks.h"

namespace kit::validation::detail {
namespace {

// ---- rule texts ---------------------------------------------------------------

std::string Unescape(std::string_view param) {
  std::string out;
  for (std::size_t i = 0; i < param.size();) {
    if (param.substr(i, 4) == "0x2C") {
      out += ',';
      i += 4;
    } else if (param.substr(i, 4) == "0x7C") {
      out += '|';
      i += 4;
    } else {
      out += param[i++];
    }
  }
  return out;
}

int BuiltinIndex(std::string_view tag);

std::shared_ptr<RuleSet> ParseTokens(const std::vector<std::string_view>& tokens,
                                     std::size_t from) {
  auto rs = std::make_shared<RuleSet>();
  for (std::size_t i = from; i < tokens.size(); ++i) {
    std::string_view tok = tokens[i];
    if (tok.empty()) continue;
    if (tok == "-") {
      rs->skip = true;
      continue;
    }
    if (tok == "omitempty") {
      rs->steps.push_back(Step{Step::kOmitEmpty, {}, std::string(tok)});
      continue;
    }
    if (tok == "dive") {
      rs->steps.push_back(Step{Step::kDive, {}, std::string(tok)});
      rs->element = ParseTokens(tokens, i + 1);
      return rs;
    }
    Step step;
    step.type = Step::kChecks;
    std::size_t start = 0;
    while (start <= tok.size()) {
      std::size_t bar = tok.find('|', start);
      std::string_view alt = tok.substr(start, bar == std::string_view::npos ? bar : bar - start);
      Check c;
      std::size_t eq = alt.find('=');
      c.tag = std::string(alt.substr(0, eq));
      if (eq != std::string_view::npos) c.param = Unescape(alt.substr(eq + 1));
      c.builtin = BuiltinIndex(c.tag);
      step.any.push_back(std::move(c));
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    if (step.any.size() == 1) {
      step.tag = step.any[0].tag;
    } else {
      // Alternatives are reported as "a|b=1": every tag with its parameter.
      for (const Check& c : step.any) {
        if (!step.tag.empty()) step.tag += '|';
        step.tag += c.tag;
        if (!c.param.empty()) {
          step.tag += '=';
          step.tag += c.param;
        }
      }
    }
    rs->steps.push_back(std::move(step));
  }
  return rs;
}

// ---- helpers ------------------------------------------------------------------------

[[noreturn]] void BadType(const CheckArgs& a) {
  throw std::invalid_argument(Sprintf("validation: tag '%s' cannot be used on a field of type %s",
                                      a.tag, a.value.type_name));
}

[[noreturn]] void BadParam(const CheckArgs& a) {
  throw std::invalid_argument(
      Sprintf("validation: bad parameter %q for tag '%s' on a field of type %s", a.param, a.tag,
              a.value.type_name));
}

std::int64_t ParamInt(const CheckArgs& a) {
  auto r = ParseInt(a.param);
  if (!r) BadParam(a);
  return *r;
}

std::uint64_t ParamUint(const CheckArgs& a) {
  std::uint64_t v = 0;
  const char* end = a.param.data() + a.param.size();
  auto [p, ec] = std::from_chars(a.param.data(), end, v);
  if (a.param.empty() || ec != std::errc() || p != end) BadParam(a);
  return v;
}

double ParamFloat(const CheckArgs& a) {
  auto r = ParseFloat(a.param);
  if (!r) BadParam(a);
  return *r;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    char32_t cp;
    i += static_cast<std::size_t>(DecodeRune(s, i, cp));
  }
  return n;
}

bool ContainsRune(std::string_view s, char32_t r) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    i += static_cast<std::size_t>(DecodeRune(s, i, cp));
    if (cp == r) return true;
  }
  return false;
}

bool ContainsAny(std::string_view s, std::string_view chars) {
  for (std::size_t i = 0; i < chars.size();) {
    char32_t cp;
    i += static_cast<std::size_t>(DecodeRune(chars, i, cp));
    if (ContainsRune(s, cp)) return true;
  }
  return false;
}

// ---- sizes and values ---------------------------------------------------------------

enum class Cmp { kEq, kNe, kLt, kLe, kGt, kGe };

template <class T>
bool Compare(T a, T b, Cmp c) {
  switch (c) {
    case Cmp::kEq:
      return a == b;
    case Cmp::kNe:
      return a != b;
    case Cmp::kLt:
      return a < b;
    case Cmp::kLe:
      return a <= b;
    case Cmp::kGt:
      return a > b;
    case Cmp::kGe:
      return a >= b;
  }
  return false;
}

// len, min, max, eq, ne, lt, lte, gt, gte.
bool CheckSize(const CheckArgs& a, Cmp c) {
  const FieldValue& v = a.value;
  const bool equality = a.tag == "eq" || a.tag == "ne";
  switch (v.kind) {
    case ValueKind::kText:
      if (equality) return Compare(std::string_view(v.text), std::string_view(a.param), c);
      return Compare(static_cast<std::int64_t>(RuneCount(v.text)), ParamInt(a), c);
    case ValueKind::kList:
    case ValueKind::kMap:
      return Compare(static_cast<std::int64_t>(v.size), ParamInt(a), c);
    case ValueKind::kInt:
      return Compare(v.int_value, ParamInt(a), c);
    case ValueKind::kUint:
      return Compare(v.uint_value, ParamUint(a), c);
    case ValueKind::kFloat:
      return Compare(v.float_value, ParamFloat(a), c);
    case ValueKind::kBool: {
      if (!equality) BadType(a);
      auto b = ParseBoolText(a.param);
      if (!b) BadParam(a);
      return Compare(v.bool_value, *b, c);
    }
    case ValueKind::kTime:
      // lt, lte, gt, gte compare with the current time.
      if (c == Cmp::kEq || c == Cmp::kNe || a.tag == "min" || a.tag == "max") BadType(a);
      return Compare(v.time, SystemTime(std::chrono::system_clock::now()), c);
    default:
      BadType(a);
  }
}

// ---- field comparisons ----------------------------------------------------------------

// The value at a dotted path of declared names below a record.
std::optional<FieldValue> Lookup(const void* obj, const RecordInfo* info, std::string_view path) {
  while (obj != nullptr && info != nullptr) {
    std::size_t dot = path.find('.');
    std::string_view name = path.substr(0, dot);
    const FieldRef* ref = nullptr;
    for (const FieldRef& f : info->fields) {
      if (f.name == name) {
        ref = &f;
        break;
      }
    }
    if (ref == nullptr) return std::nullopt;
    const TypeOps* ops = &ref->ops();
    const void* p = Resolve(ref->get(obj), ops);
    if (p == nullptr) return std::nullopt;
    if (dot == std::string_view::npos) return ops->view(p);
    path = path.substr(dot + 1);
    obj = p;
    info = ops->record != nullptr ? ops->record() : nullptr;
  }
  return std::nullopt;
}

// eqfield and its kin; `cross` looks the path up from the top record.
bool CheckField(const CheckArgs& a, Cmp c, bool cross) {
  auto other =
      cross ? Lookup(a.top, a.top_info, a.param) : Lookup(a.parent, a.parent_info, a.param);
  const FieldValue& v = a.value;
  if (!other || other->kind != v.kind) return c == Cmp::kNe;
  switch (v.kind) {
    case ValueKind::kText:
      if (c == Cmp::kEq || c == Cmp::kNe) return Compare(v.text, other->text, c);
      return Compare(v.text.size(), other->text.size(), c);
    case ValueKind::kList:
    case ValueKind::kMap:
      return Compare(v.size, other->size, c);
    case ValueKind::kInt:
      return Compare(v.int_value, other->int_value, c);
    case ValueKind::kUint:
      return Compare(v.uint_value, other->uint_value, c);
    case ValueKind::kFloat:
      return Compare(v.float_value, other->float_value, c);
    case ValueKind::kTime:
      return Compare(v.time, other->time, c);
    case ValueKind::kBool:
      if (c == Cmp::kEq || c == Cmp::kNe) return Compare(v.bool_value, other->bool_value, c);
      BadType(a);
    default:
      BadType(a);
  }
}

// ---- colours --------------------------------------------------------------------------

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  void SkipSpace() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                            s[i] == '\f' || s[i] == '\v')) {
      ++i;
    }
  }
  bool Eat(std::string_view lit) {
    if (s.substr(i, lit.size()) != lit) return false;
    i += lit.size();
    return true;
  }
  // A whole number without leading zeros, at most `max`.
  bool Number(int max) {
    std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    std::string_view d = s.substr(start, i - start);
    if (d.empty() || d.size() > 3 || (d.size() > 1 && d[0] == '0')) return false;
    return std::stoi(std::string(d)) <= max;
  }
  // An opacity: 0, 1, 1.0..., 0.d..., .d...
  bool Alpha() {
    std::size_t start = i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '.')) ++i;
    std::string_view d = s.substr(start, i - start);
    if (d == "0" || d == "1") return true;
    std::size_t dot = d.find('.');
    if (dot == std::string_view::npos || d.find('.', dot + 1) != std::string_view::npos)
      return false;
    std::string_view ip = d.substr(0, dot), fp = d.substr(dot + 1);
    if (fp.empty() || !AllDigits(fp)) return false;
    if (ip.empty() || ip == "0") return true;
    return ip == "1" && AllOf(fp, [](char ch) { return ch == '0'; });
  }
  bool Done() const { return i == s.size(); }
};

// name(c1, c2, c3[, alpha]) with each component checked by `comp(index)`.
template <class Comp>
bool ColorFunction(std::string_view s, std::string_view name, int components, Comp comp) {
  Cursor cur{s};
  if (!cur.Eat(name) || !cur.Eat("(")) return false;
  for (int k = 0; k < components; ++k) {
    cur.SkipSpace();
    if (!comp(cur, k)) return false;
    cur.SkipSpace();
    if (k + 1 < components && !cur.Eat(",")) return false;
  }
  return cur.Eat(")") && cur.Done();
}

bool IsHexColor(std::string_view s) {
  if (s.empty() || s[0] != '#') return false;
  std::string_view h = s.substr(1);
  return (h.size() == 3 || h.size() == 4 || h.size() == 6 || h.size() == 8) && AllOf(h, IsHexChar);
}

bool IsRgb(std::string_view s, bool alpha) {
  for (bool percent : {false, true}) {
    bool ok = ColorFunction(s, alpha ? "rgba" : "rgb", alpha ? 4 : 3, [&](Cursor& c, int k) {
      if (k == 3) return c.Alpha();
      return percent ? c.Number(100) && c.Eat("%") : c.Number(255);
    });
    if (ok) return true;
  }
  return false;
}

bool IsHsl(std::string_view s, bool alpha) {
  return ColorFunction(s, alpha ? "hsla" : "hsl", alpha ? 4 : 3, [&](Cursor& c, int k) {
    if (k == 0) return c.Number(360);
    if (k == 3) return c.Alpha();
    return c.Number(100) && c.Eat("%");
  });
}

bool IsColor(std::string_view s) {
  return IsHexColor(s) || IsRgb(s, false) || IsRgb(s, true) || IsHsl(s, false) || IsHsl(s, true);
}

// ---- texts ------------------------------------------------------------------------------

bool IsNumericText(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return AllDigits(rest);
  return AllDigits(rest.substr(0, dot)) && AllDigits(rest.substr(dot + 1));
}

bool IsHexadecimal(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  return !s.empty() && AllOf(s, IsHexChar);
}

bool IsBase64Char(char c) { return IsAlnumChar(c) || c == '+' || c == '/'; }

bool IsBase64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (s.back() == '=') pad = s[s.size() - 2] == '=' ? 2 : 1;
  return AllOf(s.substr(0, s.size() - pad), IsBase64Char);
}

bool IsDataUri(std::string_view s) {
  std::size_t comma = s.find(',');
  if (comma == std::string_view::npos || s.substr(0, 5) != "data:") return false;
  std::string_view head = s.substr(5, comma - 5);
  if (head.size() >= 7 && head.substr(head.size() - 7) == ";base64") head.remove_suffix(7);
  auto word = [](char c) { return IsAlnumChar(c) || c == '_'; };
  if (!head.empty()) {
    std::size_t slash = head.find('/');
    if (slash == std::string_view::npos) {
      if (!AllOf(head, [&](char c) { return word(c) || c == '-'; })) return false;
    } else if (slash == 0 || !AllOf(head.substr(0, slash), word) || slash + 1 >= head.size()) {
      return false;
    }
  }
  return IsBase64(s.substr(comma + 1));
}

std::string StripSeparators(std::string_view s, int max) {
  std::string out(s);
  for (char sep : {'-', ' '}) {
    int removed = 0;
    for (std::size_t i = 0; i < out.size() && removed < max;) {
      if (out[i] == sep) {
        out.erase(i, 1);
        ++removed;
      } else {
        ++i;
      }
    }
  }
  return out;
}

bool IsIsbn10(std::string_view in) {
  std::string s = StripSeparators(in, 4);
  if (s.size() != 10 || !AllDigits(std::string_view(s).substr(0, 9))) return false;
  if (!IsDigit(s[9]) && s[9] != 'X') return false;
  unsigned sum = 0;
  for (int i = 0; i < 9; ++i)
    sum += static_cast<unsigned>(i + 1) * static_cast<unsigned>(s[i] - '0');
  sum += s[9] == 'X' ? 100 : 10 * static_cast<unsigned>(s[9] - '0');
  return sum % 11 == 0;
}

bool IsIsbn13(std::string_view in) {
  std::string s = StripSeparators(in, 5);
  if (s.size() != 13 || !AllDigits(s) || s[0] != '9' || s[1] != '7' ||
      (s[2] != '8' && s[2] != '9')) {
    return false;
  }
  unsigned sum = 0;
  for (int i = 0; i < 12; ++i) sum += (i % 2 == 0 ? 1u : 3u) * static_cast<unsigned>(s[i] - '0');
  return static_cast<unsigned>(s[12] - '0') == (10 - sum % 10) % 10;
}

// Lower-case 8-4-4-4-12; `version` 0 for any.
bool IsUuid(std::string_view s, char version) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!IsLowerHex(s[i])) {
      return false;
    }
  }
  if (version == 0) return true;
  if (s[14] != version) return false;
  if (version == '3') return true;
  return s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b';
}

// The coordinate as text: numbers in their shortest plain form.
std::optional<std::string> CoordinateText(const CheckArgs& a) {
  const FieldValue& v = a.value;
  switch (v.kind) {
    case ValueKind::kText:
      return std::string(v.text);
    case ValueKind::kInt:
      return std::to_string(v.int_value);
    case ValueKind::kUint:
      return std::to_string(v.uint_value);
    case ValueKind::kFloat: {
      char buf[400];
      auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), v.float_value, std::chars_format::fixed);
      if (ec != std::errc()) return std::nullopt;
      return std::string(buf, p);
    }
    default:
      BadType(a);
  }
}

bool IsCoordinate(std::string_view s, bool latitude) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  std::size_t dot = s.find('.');
  std::string_view ip = s.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (!AllDigits(ip) || (dot != std::string_view::npos && !AllDigits(fp))) return false;
  const bool zero_fraction = AllOf(fp, [](char c) { return c == '0'; });
  if (latitude) {
    if (ip == "90") return zero_fraction;
    return ip.size() == 1 || (ip.size() == 2 && ip[0] >= '1' && ip[0] <= '8');
  }
  if (ip == "180") return zero_fraction;
  return ip.size() == 1 || (ip.size() == 2 && ip[0] != '0') ||
         (ip.size() == 3 && ip[0] == '1' && ip[1] >= '0' && ip[1] <= '7');
}

bool IsSsn(std::string_view s) {
  if (s.size() != 11) return false;
  auto digits = [&](std::size_t from, std::size_t n) { return AllDigits(s.substr(from, n)); };
  auto sep = [&](std::size_t i) { return s[i] == ' ' || s[i] == '-'; };
  return digits(0, 3) && sep(3) && digits(4, 2) && s.substr(4, 2) != "00" && sep(6) &&
         digits(7, 4) && s.substr(7, 4) != "0000";
}

bool IsMac(std::string_view s) {
  auto valid_count = [](std::size_t n) { return n == 6 || n == 8 || n == 20; };
  if (s.size() < 14) return false;
  if (s[2] == ':' || s[2] == '-') {
    if ((s.size() + 1) % 3 != 0 || !valid_count((s.size() + 1) / 3)) return false;
    for (std::size_t i = 0; i < s.size(); i += 3) {
      if (!IsHexChar(s[i]) || !IsHexChar(s[i + 1])) return false;
      if (i + 2 < s.size() && s[i + 2] != s[2]) return false;
    }
    return true;
  }
  if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0 || !valid_count(2 * (s.size() + 1) / 5)) return false;
    for (std::size_t i = 0; i < s.size(); i += 5) {
      if (!AllOf(s.substr(i, 4), IsHexChar)) return false;
      if (i + 4 < s.size() && s[i + 4] != '.') return false;
    }
    return true;
  }
  return false;
}

// The values of a oneof parameter: blank-separated, 'quoted' values may hold blanks.
std::vector<std::string> OneOfValues(std::string_view p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < p.size()) {
    if (space(p[i])) {
      ++i;
      continue;
    }
    std::size_t end;
    if (p[i] == '\'' && p.find('\'', i + 1) != std::string_view::npos) {
      end = p.find('\'', i + 1) + 1;
    } else {
      end = i;
      while (end < p.size() && !space(p[end])) ++end;
    }
    std::string v;
    for (char c : p.substr(i, end - i)) {
      if (c != '\'') v += c;
    }
    out.push_back(std::move(v));
    i = end;
  }
  return out;
}

bool IsOneOf(const CheckArgs& a) {
  std::string v;
  switch (a.value.kind) {
    case ValueKind::kText:
      v = std::string(a.value.text);
      break;
    case ValueKind::kInt:
      v = std::to_string(a.value.int_value);
      break;
    case ValueKind::kUint:
      v = std::to_string(a.value.uint_value);
      break;
    default:
      BadType(a);
  }
  for (const std::string& o : OneOfValues(a.param)) {
    if (o == v) return true;
  }
  return false;
}

bool IsJson(std::string_view s) { return nlohmann::json::accept(s); }

// ---- datetime layouts ------------------------------------------------------------------
//
// Layouts are written with the reference time Mon Jan 2 15:04:05 MST 2006:
// 2006 06 / January Jan 1 01 / Monday Mon / 2 02 _2 / 002 __2 / 15 3 03 /
// 4 04 / 5 05 / PM pm / MST / -0700 -07:00 -07 -070000 -07:00:00 and the
// Z forms / .000 .999 ,000 fractions. Everything else must match literally.

enum Std {
  kNoStd,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9
};

struct Chunk {
  std::string_view prefix;
  Std std = kNoStd;
  int frac_digits = 0;
  std::string_view suffix;
};

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

Chunk NextChunk(std::string_view l) {
  auto at = [&](std::size_t i, std::string_view lit) { return l.substr(i, lit.size()) == lit; };
  for (std::size_t i = 0; i < l.size(); ++i) {
    auto ret = [&](Std s, std::size_t len) {
      return Chunk{l.substr(0, i), s, 0, l.substr(i + len)};
    };
    switch (l[i]) {
      case 'J':
        if (at(i, "January")) return ret(kLongMonth, 7);
        if (at(i, "Jan") && !StartsWithLower(l.substr(i + 3))) return ret(kMonth, 3);
        break;
      case 'M':
        if (at(i, "Monday")) return ret(kLongWeekDay, 6);
        if (at(i, "Mon") && !StartsWithLower(l.substr(i + 3))) return ret(kWeekDay, 3);
        if (at(i, "MST")) return ret(kTZ, 3);
        break;
      case '0':
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static constexpr Std kZero[] = {kZeroMonth,  kZeroDay,    kZeroHour12,
                                          kZeroMinute, kZeroSecond, kYear};
          return ret(kZero[l[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return ret(kZeroYearDay, 3);
        break;
      case '1':
        if (at(i, "15")) return ret(kHour, 2);
        return ret(kNumMonth, 1);
      case '2':
        if (at(i, "2006")) return ret(kLongYear, 4);
        return ret(kDay, 1);
      case '_':
        if (at(i, "_2")) {
          if (at(i, "_2006")) return Chunk{l.substr(0, i + 1), kLongYear, 0, l.substr(i + 5)};
          return ret(kUnderDay, 2);
        }
        if (at(i, "__2")) return ret(kUnderYearDay, 3);
        break;
      case '3':
        return ret(kHour12, 1);
      case '4':
        return ret(kMinute, 1);
      case '5':
        return ret(kSecond, 1);
      case 'P':
        if (at(i, "PM")) return ret(kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return ret(kpm, 2);
        break;
      case '-':
        if (at(i, "-070000")) return ret(kNumSecondsTz, 7);
        if (at(i, "-07:00:00")) return ret(kNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return ret(kNumTZ, 5);
        if (at(i, "-07:00")) return ret(kNumColonTZ, 6);
        if (at(i, "-07")) return ret(kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return ret(kISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return ret(kISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return ret(kISO8601TZ, 5);
        if (at(i, "Z07:00")) return ret(kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return ret(kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char ch = l[i + 1];
          std::size_t j = i + 1;
          while (j < l.size() && l[j] == ch) ++j;
          if (j >= l.size() || !IsDigit(l[j])) {
            Chunk c{l.substr(0, i), ch == '0' ? kFracSecond0 : kFracSecond9,
                    static_cast<int>(j - (i + 1)), l.substr(j)};
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  return Chunk{l, kNoStd, 0, {}};
}

bool DigitAt(std::string_view s, std::size_t i) { return i < s.size() && IsDigit(s[i]); }

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!DigitAt(s, 0)) return false;
  if (!DigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool GetNum3(std::string_view& s, bool fixed, int& out) {
  int n = 0;
  std::size_t i = 0;
  for (; i < 3 && DigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(i);
  return true;
}

// A signed decimal made only of digits after its sign.
bool Atoi(std::string_view s, long long& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!AllDigits(s) || s.size() > 18) return false;
  out = std::stoll(std::string(s));
  if (neg) out = -out;
  return true;
}

bool LookupName(const std::array<std::string_view, 12>& tab, std::size_t n, std::string_view& s,
                int& index) {
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view name = tab[i];
    if (s.size() >= name.size() && EqualFold(s.substr(0, name.size()), name)) {
      index = static_cast<int>(i);
      s.remove_prefix(name.size());
      return true;
    }
  }
  return false;
}

constexpr std::array<std::string_view, 12> kShortMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 12> kLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 12> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kLongDays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Consumes the literal `prefix`; a run of blanks matches a run of blanks.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

bool LeadingInt(std::string_view s, long long& x, std::size_t& used) {
  x = 0;
  used = 0;
  while (used < s.size() && IsDigit(s[used])) {
    if (x > (1LL << 62) / 10) return false;
    x = x * 10 + (s[used] - '0');
    ++used;
  }
  return true;
}

std::size_t SignedOffset(std::string_view v) {
  if (v.empty() || (v[0] != '-' && v[0] != '+')) return 0;
  long long x;
  std::size_t used;
  if (!LeadingInt(v.substr(1), x, used) || used == 0 || x > 23) return 0;
  return 1 + used;
}

std::size_t TimeZoneLength(std::string_view v) {
  if (v.size() < 3) return 0;
  if (v.substr(0, 4) == "ChST" || v.substr(0, 4) == "MeST") return 4;
  if (v.substr(0, 3) == "GMT") return v.size() == 3 ? 3 : 3 + SignedOffset(v.substr(3));
  if (v[0] == '+' || v[0] == '-') return SignedOffset(v);
  std::size_t upper = 0;
  while (upper < 6 && upper < v.size() && v[upper] >= 'A' && v[upper] <= 'Z') ++upper;
  switch (upper) {
    case 5:
      return v[4] == 'T' ? 5 : 0;
    case 4:
      return v[3] == 'T' || v.substr(0, 4) == "WITA" ? 4 : 0;
    case 3:
      return 3;
    default:
      return 0;
  }
}

bool Fraction(std::string_view value, std::size_t n) {
  if (value.empty() || (value[0] != '.' && value[0] != ',')) return false;
  if (n > 10) n = 10;
  long long ns;
  return Atoi(value.substr(1, n - 1), ns) && ns >= 0;
}

bool IsLeap(long long y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, long long year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// ---- the built-in table ------------------------------------------------------------------

using BuiltinFn = bool (*)(const CheckArgs&);

template <bool (*Fn)(std::string_view)>
bool TextRule(const CheckArgs& a) {
  return a.value.kind == ValueKind::kText && Fn(a.value.text);
}

bool Required(const CheckArgs& a) { return HasValue(a.value, a.via_reference); }

bool Alpha(std::string_view s) { return !s.empty() && AllOf(s, IsAlphaChar); }
bool Alphanum(std::string_view s) { return !s.empty() && AllOf(s, IsAlnumChar); }
bool Number(std::string_view s) { return AllDigits(s); }
bool Ascii(std::string_view s) {
  return AllOf(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
bool PrintAscii(std::string_view s) {
  return AllOf(s, [](char c) { return c >= 0x20 && c <= 0x7e; });
}
bool Multibyte(std::string_view s) { return s.empty() || !Ascii(s); }
bool Isbn(std::string_view s) { return IsIsbn10(s) || IsIsbn13(s); }
bool Lowercase(std::string_view s) { return !s.empty() && ToLower(s) == s; }
bool Uppercase(std::string_view s) { return !s.empty() && ToUpper(s) == s; }
bool UnixAddr(std::string_view) { return true; }

bool Numeric(const CheckArgs& a) {
  switch (a.value.kind) {
    case ValueKind::kInt:
    case ValueKind::kUint:
    case ValueKind::kFloat:
      return true;
    case ValueKind::kText:
      return IsNumericText(a.value.text);
    default:
      return false;
  }
}

bool NumberRule(const CheckArgs& a) {
  switch (a.value.kind) {
    case ValueKind::kInt:
    case ValueKind::kUint:
    case ValueKind::kFloat:
      return true;
    case ValueKind::kText:
      return Number(a.value.text);
    default:
      return false;
  }
}

bool Contains(const CheckArgs& a) {
  return a.value.kind == ValueKind::kText && a.value.text.find(a.param) != std::string_view::npos;
}
bool ContainsAnyRule(const CheckArgs& a) {
  return a.value.kind == ValueKind::kText && ContainsAny(a.value.text, a.param);
}
bool Excludes(const CheckArgs& a) {
  return a.value.kind != ValueKind::kText || a.value.text.find(a.param) == std::string_view::npos;
}
bool ExcludesAll(const CheckArgs& a) {
  return a.value.kind != ValueKind::kText || !ContainsAny(a.value.text, a.param);
}
bool ExcludesRune(const CheckArgs& a) {
  if (a.value.kind != ValueKind::kText) return true;
  char32_t r = 0xFFFD;
  if (!a.param.empty()) DecodeRune(a.param, 0, r);
  return !ContainsRune(a.value.text, r);
}

bool Latitude(const CheckArgs& a) {
  auto t = CoordinateText(a);
  return t && IsCoordinate(*t, true);
}
bool Longitude(const CheckArgs& a) {
  auto t = CoordinateText(a);
  return t && IsCoordinate(*t, false);
}

bool Datetime(const CheckArgs& a) {
  if (a.value.kind != ValueKind::kText) BadType(a);
  return IsDatetime(a.value.text, a.param);
}

struct Builtin {
  std::string_view tag;
  BuiltinFn fn;
};

#define KIT_SIZE_RULE(c) [](const CheckArgs& a) { return CheckSize(a, c); }
#define KIT_FIELD_RULE(c, cross) [](const CheckArgs& a) { return CheckField(a, c, cross); }
#define KIT_TEXT_RULE(expr) \
  [](const CheckArgs& a) { return a.value.kind == ValueKind::kText && (expr); }

const Builtin kBuiltins[] = {
    {"required", Required},
    {"len", KIT_SIZE_RULE(Cmp::kEq)},
    {"min", KIT_SIZE_RULE(Cmp::kGe)},
    {"max", KIT_SIZE_RULE(Cmp::kLe)},
    {"eq", KIT_SIZE_RULE(Cmp::kEq)},
    {"ne", KIT_SIZE_RULE(Cmp::kNe)},
    {"lt", KIT_SIZE_RULE(Cmp::kLt)},
    {"lte", KIT_SIZE_RULE(Cmp::kLe)},
    {"gt", KIT_SIZE_RULE(Cmp::kGt)},
    {"gte", KIT_SIZE_RULE(Cmp::kGe)},
    {"eqfield", KIT_FIELD_RULE(Cmp::kEq, false)},
    {"eqcsfield", KIT_FIELD_RULE(Cmp::kEq, true)},
    {"necsfield", KIT_FIELD_RULE(Cmp::kNe, true)},
    {"gtcsfield", KIT_FIELD_RULE(Cmp::kGt, true)},
    {"gtecsfield", KIT_FIELD_RULE(Cmp::kGe, true)},
    {"ltcsfield", KIT_FIELD_RULE(Cmp::kLt, true)},
    {"ltecsfield", KIT_FIELD_RULE(Cmp::kLe, true)},
    {"nefield", KIT_FIELD_RULE(Cmp::kNe, false)},
    {"gtfield", KIT_FIELD_RULE(Cmp::kGt, false)},
    {"gtefield", KIT_FIELD_RULE(Cmp::kGe, false)},
    {"ltfield", KIT_FIELD_RULE(Cmp::kLt, false)},
    {"ltefield", KIT_FIELD_RULE(Cmp::kLe, false)},
    {"alpha", TextRule<Alpha>},
    {"alphanum", TextRule<Alphanum>},
    {"numeric", Numeric},
    {"number", NumberRule},
    {"hexadecimal", TextRule<IsHexadecimal>},
    {"hexcolor", TextRule<IsHexColor>},
    {"rgb", KIT_TEXT_RULE(IsRgb(a.value.text, false))},
    {"rgba", KIT_TEXT_RULE(IsRgb(a.value.text, true))},
    {"hsl", KIT_TEXT_RULE(IsHsl(a.value.text, false))},
    {"hsla", KIT_TEXT_RULE(IsHsl(a.value.text, true))},
    {"email", TextRule<IsEmail>},
    {"url", TextRule<IsUrl>},
    {"uri", TextRule<IsUri>},
    {"base64", TextRule<IsBase64>},
    {"contains", Contains},
    {"containsany", ContainsAnyRule},
    {"excludes", Excludes},
    {"excludesall", ExcludesAll},
    {"excludesrune", ExcludesRune},
    {"isbn", TextRule<Isbn>},
    {"isbn10", TextRule<IsIsbn10>},
    {"isbn13", TextRule<IsIsbn13>},
    {"uuid", KIT_TEXT_RULE(IsUuid(a.value.text, 0))},
    {"uuid3", KIT_TEXT_RULE(IsUuid(a.value.text, '3'))},
    {"uuid4", KIT_TEXT_RULE(IsUuid(a.value.text, '4'))},
    {"uuid5", KIT_TEXT_RULE(IsUuid(a.value.text, '5'))},
    {"ascii", TextRule<Ascii>},
    {"printascii", TextRule<PrintAscii>},
    {"multibyte", TextRule<Multibyte>},
    {"datauri", TextRule<IsDataUri>},
    {"latitude", Latitude},
    {"longitude", Longitude},
    {"ssn", TextRule<IsSsn>},
    {"ipv4", TextRule<IsIpv4>},
    {"ipv6", TextRule<IsIpv6>},
    {"ip", TextRule<IsIp>},
    {"cidr", KIT_TEXT_RULE(IsCidr(a.value.text, Family::kAny))},
    {"cidrv4", KIT_TEXT_RULE(IsCidr(a.value.text, Family::kV4))},
    {"cidrv6", KIT_TEXT_RULE(IsCidr(a.value.text, Family::kV6))},
    {"tcp_addr", KIT_TEXT_RULE(IsHostPort(a.value.text, Family::kAny))},
    {"tcp4_addr", KIT_TEXT_RULE(IsHostPort(a.value.text, Family::kV4))},
    {"tcp6_addr", KIT_TEXT_RULE(IsHostPort(a.value.text, Family::kV6))},
    {"udp_addr", KIT_TEXT_RULE(IsHostPort(a.value.text, Family::kAny))},
    {"udp4_addr", KIT_TEXT_RULE(IsHostPort(a.value.text, Family::kV4))},
    {"udp6_addr", KIT_TEXT_RULE(IsHostPort(a.value.text, Family::kV6))},
    {"ip_addr", TextRule<IsIp>},
    {"ip4_addr", TextRule<IsIpv4Text>},
    {"ip6_addr", TextRule<IsIpv6>},
    {"unix_addr", TextRule<UnixAddr>},
    {"mac", TextRule<IsMac>},
    {"iscolor", TextRule<IsColor>},
    {"oneof", IsOneOf},
    {"json", TextRule<IsJson>},
    {"lowercase", TextRule<Lowercase>},
    {"uppercase", TextRule<Uppercase>},
    {"datetime", Datetime},
};

#undef KIT_SIZE_RULE
#undef KIT_FIELD_RULE
#undef KIT_TEXT_RULE

int BuiltinIndex(std::string_view tag) {
  static const std::unordered_map<std::string_view, int> index = [] {
    std::unordered_map<std::string_view, int> m;
    for (std::size_t i = 0; i < std::size(kBuiltins); ++i)
      m.emplace(kBuiltins[i].tag, static_cast<int>(i));
    return m;
  }();
  auto it = index.find(tag);
  return it == index.end() ? -1 : it->second;
}

}  // namespace

std::shared_ptr<const RuleSet> ParseRules(std::string_view tags) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  while (start <= tags.size()) {
    std::size_t comma = tags.find(',', start);
    tokens.push_back(tags.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return ParseTokens(tokens, 0);
}

bool RunBuiltin(int index, const CheckArgs& args) { return kBuiltins[index].fn(args); }

bool HasValue(const FieldValue& v, bool via_reference) {
  switch (v.kind) {
    case ValueKind::kAbsent:
      return false;
    case ValueKind::kRecord:
      return true;
    default:
      break;
  }
  if (via_reference) return true;
  switch (v.kind) {
    case ValueKind::kText:
      return !v.text.empty();
    case ValueKind::kInt:
      return v.int_value != 0;
    case ValueKind::kUint:
      return v.uint_value != 0;
    case ValueKind::kFloat:
      return v.float_value != 0;
    case ValueKind::kBool:
      return v.bool_value;
    case ValueKind::kTime:
      return v.time.time_since_epoch().count() != 0;
    case ValueKind::kList:
    case ValueKind::kMap:
      return v.size != 0;
    default:
      return true;
  }
}

const void* Resolve(const void* p, const TypeOps*& ops, bool* via_reference) {
  while (ops->deref != nullptr) {
    if (via_reference != nullptr) *via_reference = true;
    p = ops->deref(p);
    ops = &ops->target();
    if (p == nullptr) return nullptr;
  }
  return p;
}

bool IsEmail(std::string_view s) {
  std::size_t at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= s.size()) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  auto non_ascii = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
  if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
    std::string_view q = local.substr(1, local.size() - 2);
    for (std::size_t i = 0; i < q.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(q[i]);
      if (c == '\\') {
        if (++i >= q.size()) return false;
      } else if (c == '"' || c < 0x20 || c == 0x7f) {
        return false;
      }
    }
  } else {
    auto atext = [&](char c) {
      return IsAlnumChar(c) || non_ascii(c) || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
    };
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
      return false;
    }
    if (!AllOf(local, [&](char c) { return c == '.' || atext(c); })) return false;
  }
  if (domain.back() == '.') domain.remove_suffix(1);
  std::size_t last_dot = domain.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  auto letter = [&](char c) { return IsAlphaChar(c) || non_ascii(c); };
  auto alnum = [&](char c) { return IsAlnumChar(c) || non_ascii(c); };
  std::string_view labels = domain.substr(0, last_dot), tld = domain.substr(last_dot + 1);
  if (tld.empty() || !letter(tld.front()) || !letter(tld.back()) ||
      !AllOf(tld, [&](char c) { return alnum(c) || c == '-' || c == '_' || c == '~'; })) {
    return false;
  }
  std::size_t start = 0;
  while (start <= labels.size()) {
    std::size_t dot = labels.find('.', start);
    std::string_view label =
        labels.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || !alnum(label.front()) || !alnum(label.back()) ||
        !AllOf(label, [&](char c) { return alnum(c) || c == '-' || c == '~'; })) {
      return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool IsUrl(std::string_view in) {
  std::string s = ToLower(in);
  if (s.empty()) return false;
  if (s.starts_with("file://") && s.size() > 7 && s[7] == '/') return true;
  auto u = ParseUrl(s, false);
  if (!u || u->scheme.empty()) return false;
  return !(u->host.empty() && u->fragment.empty() && u->opaque.empty());
}

bool IsUri(std::string_view s) {
  std::size_t hash = s.find('#');
  if (hash != std::string_view::npos) s = s.substr(0, hash);
  if (s.empty()) return false;
  return ParseUrl(s, true).has_value();
}

bool IsDatetime(std::string_view value, std::string_view layout) {
  long long year = 0;
  int month = -1, day = -1, yday = -1, hour = 0;
  bool pm = false, am = false;
  for (;;) {
    Chunk c = NextChunk(layout);
    if (!Skip(value, c.prefix)) return false;
    if (c.std == kNoStd) {
      if (!value.empty()) return false;
      break;
    }
    layout = c.suffix;
    int n = 0;
    bool ok = true;
    switch (c.std) {
      case kYear: {
        long long y;
        if (value.size() < 2 || !Atoi(value.substr(0, 2), y)) return false;
        value.remove_prefix(2);
        year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case kLongYear:
        if (value.size() < 4 || !IsDigit(value[0]) || !Atoi(value.substr(0, 4), year)) return false;
        value.remove_prefix(4);
        break;
      case kMonth:
        ok = LookupName(kShortMonths, 12, value, month);
        ++month;
        break;
      case kLongMonth:
        ok = LookupName(kLongMonths, 12, value, month);
        ++month;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, c.std == kZeroMonth, month) && month >= 1 && month <= 12;
        break;
      case kWeekDay:
        ok = LookupName(kShortDays, 7, value, n);
        break;
      case kLongWeekDay:
        ok = LookupName(kLongDays, 7, value, n);
        break;
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (c.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(value, c.std == kZeroDay, day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        for (int i = 0; i < 2; ++i) {
          if (c.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = GetNum3(value, c.std == kZeroYearDay, yday);
        break;
      case kHour:
        ok = GetNum(value, false, hour) && hour < 24;
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(value, c.std == kZeroHour12, hour) && hour <= 12;
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum(value, c.std == kZeroMinute, n) && n < 60;
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum(value, c.std == kZeroSecond, n) && n < 60;
        // A fraction in the value that the layout does not name is taken.
        if (ok && value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigit(value[1])) {
          Std next = NextChunk(layout).std;
          if (next != kFracSecond0 && next != kFracSecond9) {
            std::size_t k = 2;
            while (k < value.size() && IsDigit(value[k])) ++k;
            ok = Fraction(value, k);
            value.remove_prefix(k);
          }
        }
        break;
      }
      case kPM:
      case kpm: {
        if (value.size() < 2) return false;
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        const bool upper = c.std == kPM;
        if (p == (upper ? "PM" : "pm"))
          pm = true;
        else if (p == (upper ? "AM" : "am"))
          am = true;
        else
          return false;
        break;
      }
      case kISO8601TZ:
      case kISO8601ShortTZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ColonSecondsTZ:
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          break;
        }
        [[fallthrough]];
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumColonSecondsTZ: {
        std::string_view hh, mm = "00", ss = "00";
        std::size_t used;
        if (c.std == kISO8601ColonTZ || c.std == kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') return false;
          hh = value.substr(1, 2), mm = value.substr(4, 2), used = 6;
        } else if (c.std == kNumShortTZ || c.std == kISO8601ShortTZ) {
          if (value.size() < 3) return false;
          hh = value.substr(1, 2), used = 3;
        } else if (c.std == kISO8601ColonSecondsTZ || c.std == kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') return false;
          hh = value.substr(1, 2), mm = value.substr(4, 2), ss = value.substr(7, 2), used = 9;
        } else if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTz) {
          if (value.size() < 7) return false;
          hh = value.substr(1, 2), mm = value.substr(3, 2), ss = value.substr(5, 2), used = 7;
        } else {
          if (value.size() < 5) return false;
          hh = value.substr(1, 2), mm = value.substr(3, 2), used = 5;
        }
        int h, m, s;
        if (!GetNum(hh, true, h) || !GetNum(mm, true, m) || !GetNum(ss, true, s)) return false;
        if (h > 24 || m > 60 || s > 60) return false;
        if (value[0] != '+' && value[0] != '-') return false;
        value.remove_prefix(used);
        break;
      }
      case kTZ: {
        if (value.substr(0, 3) == "UTC") {
          value.remove_prefix(3);
          break;
        }
        std::size_t len = TimeZoneLength(value);
        if (len == 0) return false;
        value.remove_prefix(len);
        break;
      }
      case kFracSecond0: {
        std::size_t digits = 1 + static_cast<std::size_t>(c.frac_digits);
        if (value.size() < digits || !Fraction(value, digits)) return false;
        value.remove_prefix(digits);
        break;
      }
      case kFracSecond9: {
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigit(value[1])) break;
        std::size_t i = 0;
        while (i + 1 < value.size() && IsDigit(value[i + 1])) ++i;
        ok = Fraction(value, 1 + i);
        value.remove_prefix(1 + i);
        break;
      }
      case kNoStd:
        break;
    }
    if (!ok) return false;
  }
  (void)pm;
  (void)am;
  (void)hour;
  if (yday >= 0) {
    int d = 0, m = 0;
    if (IsLeap(year)) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    if (yday < 1 || yday > 365) return false;
    if (m == 0) {
      static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
      m = (yday - 1) / 31 + 1;
      if (kBefore[m] < yday) ++m;
      d = yday - kBefore[m - 1];
    }
    if ((month >= 0 && month != m) || (day >= 0 && day != d)) return false;
    month = m;
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  return day >= 1 && day <= DaysIn(month, year);
}

}  // namespace kit::validation::detail
