// The built-in checks.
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

// ---- helpers ------------------------------------------------------------------------

[[noreturn]] void BadType(const CheckArgs& a) {
  // Misuse is thrown as an exception rather than returned as a failed check. A tag used on a type
  // it does not support therefore never shows up as an ordinary validation error.
  throw std::invalid_argument(Sprintf("validation: tag '%s' cannot be used on a field of type %s",
                                      a.tag, a.value.type_name));
}

// Raised when a tag's parameter cannot be read as the type of the field it is compared with.
[[noreturn]] void BadParam(const CheckArgs& a) {
  throw std::invalid_argument(
      Sprintf("validation: bad parameter %q for tag '%s' on a field of type %s", a.param, a.tag,
              a.value.type_name));
}

// Throws through BadParam when ParseInt yields no value.
std::int64_t ParamInt(const CheckArgs& a) {
  auto r = ParseInt(a.param);
  if (!r) BadParam(a);
  return *r;
}

std::uint64_t ParamUint(const CheckArgs& a) {
  // from_chars must consume the whole parameter. "12a", an empty text, "-1" and values above the
  // uint64 range are all rejected through BadParam.
  std::uint64_t v = 0;
  const char* end = a.param.data() + a.param.size();
  auto [p, ec] = std::from_chars(a.param.data(), end, v);
  if (a.param.empty() || ec != std::errc() || p != end) BadParam(a);
  return v;
}

// Throws through BadParam when ParseFloat yields no value.
double ParamFloat(const CheckArgs& a) {
  auto r = ParseFloat(a.param);
  if (!r) BadParam(a);
  return *r;
}

// Counts DecodeRune steps rather than bytes. CheckSize therefore measures text length in runes, so
// a character encoded in several bytes counts once.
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

// True when any rune of `chars` appears anywhere in `s`. An empty `chars` or an empty `s` gives
// false.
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
  // For text, only eq and ne compare the text itself with the parameter. Every other tag, len
  // included even though it also maps to kEq, compares the rune count with an integer parameter.
  // For example, max=3 on a five-rune text evaluates 5 <= 3 and fails. Lists and maps compare
  // their element count.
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
    // Booleans accept only eq and ne, with the parameter parsed by ParseBoolText; anything else
    // throws.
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
  // Resolves one dotted segment per pass. It searches the record's declared fields by name, then
  // follows references through Resolve. A missing name, a null reference, or an intermediate value
  // with no record info ends the walk with nullopt. For "Inner.Count", the pass for Inner moves
  // obj and info into the inner record, and the pass for Count returns its view.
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
  // A cross-field tag looks the path up from the top record; the others look it up from the record
  // that holds this field.
  auto other =
      cross ? Lookup(a.top, a.top_info, a.param) : Lookup(a.parent, a.parent_info, a.param);
  const FieldValue& v = a.value;
  // When the other field is missing or has a different kind, only the ne variants pass and every
  // other comparison fails.
  if (!other || other->kind != v.kind) return c == Cmp::kNe;
  switch (v.kind) {
    case ValueKind::kText:
      if (c == Cmp::kEq || c == Cmp::kNe) return Compare(v.text, other->text, c);
      // Orderings on text compare byte lengths. This differs from CheckSize, which counts runes.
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
      // Booleans support only equality; an ordering tag on them throws.
      if (c == Cmp::kEq || c == Cmp::kNe) return Compare(v.bool_value, other->bool_value, c);
      BadType(a);
    default:
      BadType(a);
  }
}

// ---- colours --------------------------------------------------------------------------

struct Cursor {
  // A position in a colour text that the parsing helpers below advance as they consume characters.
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
    // Takes 1 to 3 digits with no leading zero. The 3-digit limit keeps stoi within int range.
    // With max 255, "255" passes, "256" fails, "007" fails and "0" passes.
    std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    std::string_view d = s.substr(start, i - start);
    if (d.empty() || d.size() > 3 || (d.size() > 1 && d[0] == '0')) return false;
    return std::stoi(std::string(d)) <= max;
  }
  // An opacity: 0, 1, 1.0..., 0.d..., .d...
  bool Alpha() {
    // Digits and dots are consumed greedily before the checks. "0", "1", "0.5", ".5", "1.0" and
    // "1.000" pass; "1.5", "2", "0." and "1." fail.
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
  // The name must be followed directly by "(". Blanks are allowed around each component,
  // components are separated by commas, and ")" must end the text. "rgb( 1 ,2,3)" passes, while a
  // blank after ")" makes Done false.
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
  // Accepts '#' followed by 3, 4, 6 or 8 hex digits of either case.
  if (s.empty() || s[0] != '#') return false;
  std::string_view h = s.substr(1);
  return (h.size() == 3 || h.size() == 4 || h.size() == 6 || h.size() == 8) && AllOf(h, IsHexChar);
}

bool IsRgb(std::string_view s, bool alpha) {
  // First tries all plain integers up to 255, then all percentages up to 100. A mix such as
  // "rgb(10%,20,30)" fails both passes. The alpha component is read the same way in both.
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
  // Hue is a plain integer up to 360. Saturation and lightness are percentages up to 100.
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
  // Optional sign, then digits with at most one '.', and digits on both sides of the dot. "+1.5"
  // passes and "1.2.3" fails.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return AllDigits(rest);
  return AllDigits(rest.substr(0, dot)) && AllDigits(rest.substr(dot + 1));
}

bool IsHexadecimal(std::string_view s) {
  // An optional 0x or 0X prefix, then at least one hex digit, so "0x" alone fails.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  return !s.empty() && AllOf(s, IsHexChar);
}

bool IsBase64Char(char c) { return IsAlnumChar(c) || c == '+' || c == '/'; }

bool IsBase64(std::string_view s) {
  // The length must be a multiple of 4, with at most two trailing '=' as padding. For "QQ==", pad
  // is 2 and "QQ" is checked. A '=' anywhere else fails, because IsBase64Char excludes it.
  if (s.empty() || s.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (s.back() == '=') pad = s[s.size() - 2] == '=' ? 2 : 1;
  return AllOf(s.substr(0, s.size() - pad), IsBase64Char);
}

bool IsDataUri(std::string_view s) {
  // Requires the "data:" prefix and uses the first comma to split the header from the payload.
  std::size_t comma = s.find(',');
  if (comma == std::string_view::npos || s.substr(0, 5) != "data:") return false;
  std::string_view head = s.substr(5, comma - 5);
  // An optional ";base64" suffix is dropped from the header. The payload must pass IsBase64
  // whether the suffix is present or not.
  if (head.size() >= 7 && head.substr(head.size() - 7) == ";base64") head.remove_suffix(7);
  auto word = [](char c) { return IsAlnumChar(c) || c == '_'; };
  // An empty header passes. A header without '/' may hold word characters and '-'. With '/', the
  // part before it must be a non-empty run of word characters, and something must follow the
  // slash; those following characters are not checked.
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

// Removes up to `max` hyphens, then up to `max` blanks, each counted separately. With max 4, at
// most four of each can go.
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

// Digits are weighted 1 to 9 and the check digit 10, with 'X' worth 10, hence 100. For
// "0306406152": 0+6+0+24+20+0+42+8+45 = 145, plus 20 for the final 2, gives 165 = 11*15, so it
// passes.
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
  // The text must be 13 digits starting with 978 or 979 once up to five hyphens and up to five
  // blanks are removed.
  std::string s = StripSeparators(in, 5);
  if (s.size() != 13 || !AllDigits(s) || s[0] != '9' || s[1] != '7' ||
      (s[2] != '8' && s[2] != '9')) {
    return false;
  }
  unsigned sum = 0;
  // Weights alternate 1 and 3. For "9780306406157" the sum of the first twelve digits is 93, and
  // (10 - 3) % 10 = 7 matches the last digit.
  for (int i = 0; i < 12; ++i) sum += (i % 2 == 0 ? 1u : 3u) * static_cast<unsigned>(s[i] - '0');
  return static_cast<unsigned>(s[12] - '0') == (10 - sum % 10) % 10;
}

// Lower-case 8-4-4-4-12; `version` 0 for any.
bool IsUuid(std::string_view s, char version) {
  // Lower-case hex only, so "A" anywhere fails.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!IsLowerHex(s[i])) {
      return false;
    }
  }
  if (version == 0) return true;
  // The version digit sits at index 14. Versions 4 and 5 also require the variant character at
  // index 19 to be 8, 9, a or b; version 3 skips that check.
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
  // An optional sign is dropped, and the integer part and the fraction must both be digits.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  std::size_t dot = s.find('.');
  std::string_view ip = s.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (!AllDigits(ip) || (dot != std::string_view::npos && !AllDigits(fp))) return false;
  const bool zero_fraction = AllOf(fp, [](char c) { return c == '0'; });
  // Latitude allows integer parts of one digit or 10 to 89, and 90 only with an all-zero fraction.
  // "90.0" passes, "90.1" fails, and "09" fails because its first digit is 0.
  if (latitude) {
    if (ip == "90") return zero_fraction;
    return ip.size() == 1 || (ip.size() == 2 && ip[0] >= '1' && ip[0] <= '8');
  }
  // Longitude allows integer parts of one digit, 10 to 99, or 100 to 179, and 180 only with an
  // all-zero fraction. "170.5" passes and "180.01" fails.
  if (ip == "180") return zero_fraction;
  return ip.size() == 1 || (ip.size() == 2 && ip[0] != '0') ||
         (ip.size() == 3 && ip[0] == '1' && ip[1] >= '0' && ip[1] <= '7');
}

bool IsSsn(std::string_view s) {
  // Three, two and four digits separated by a blank or a hyphen, and the two separators may
  // differ. The middle group may not be "00" and the last group may not be "0000".
  if (s.size() != 11) return false;
  auto digits = [&](std::size_t from, std::size_t n) { return AllDigits(s.substr(from, n)); };
  auto sep = [&](std::size_t i) { return s[i] == ' ' || s[i] == '-'; };
  return digits(0, 3) && sep(3) && digits(4, 2) && s.substr(4, 2) != "00" && sep(6) &&
         digits(7, 4) && s.substr(7, 4) != "0000";
}

bool IsMac(std::string_view s) {
  auto valid_count = [](std::size_t n) { return n == 6 || n == 8 || n == 20; };
  // At least 14 characters are required, which also keeps the indices 2 and 4 within range.
  if (s.size() < 14) return false;
  // Pairs of hex digits, all joined by the separator found at index 2. "01:23:45:67:89:ab" has 17
  // characters, and (17 + 1) / 3 gives 6 groups.
  if (s[2] == ':' || s[2] == '-') {
    if ((s.size() + 1) % 3 != 0 || !valid_count((s.size() + 1) / 3)) return false;
    for (std::size_t i = 0; i < s.size(); i += 3) {
      if (!IsHexChar(s[i]) || !IsHexChar(s[i + 1])) return false;
      if (i + 2 < s.size() && s[i + 2] != s[2]) return false;
    }
    return true;
  }
  // Groups of four hex digits joined by dots, each group counting as two bytes. "0123.4567.89ab"
  // has 14 characters, giving 3 groups and 2*15/5 = 6 bytes.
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

// Integers are compared in their decimal text form, so oneof=1 2 accepts the int 2. Kinds other
// than text and integers throw.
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

// accept reports whether the text parses as JSON without throwing.
bool IsJson(std::string_view s) { return nlohmann::json::accept(s); }

// ---- the built-in table ------------------------------------------------------------------

using BuiltinFn = bool (*)(const CheckArgs&);

// A non-text value fails the rule instead of throwing.
template <bool (*Fn)(std::string_view)>
bool TextRule(const CheckArgs& a) {
  return a.value.kind == ValueKind::kText && Fn(a.value.text);
}

// Whether a value was reached through a reference is passed on, because HasValue accepts zero
// values behind a reference.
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
// An empty text passes. Otherwise at least one byte must be 0x80 or above.
bool Multibyte(std::string_view s) { return s.empty() || !Ascii(s); }
bool Isbn(std::string_view s) { return IsIsbn10(s) || IsIsbn13(s); }
bool Lowercase(std::string_view s) { return !s.empty() && ToLower(s) == s; }
bool Uppercase(std::string_view s) { return !s.empty() && ToUpper(s) == s; }
// Accepts any text.
bool UnixAddr(std::string_view) { return true; }

// Numeric kinds pass without being inspected. Text must pass IsNumericText, and every other kind
// fails.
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

// Unlike numeric, text here must be digits only, with no sign or dot.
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

// A plain substring search; non-text values fail.
bool Contains(const CheckArgs& a) {
  return a.value.kind == ValueKind::kText && a.value.text.find(a.param) != std::string_view::npos;
}
bool ContainsAnyRule(const CheckArgs& a) {
  return a.value.kind == ValueKind::kText && ContainsAny(a.value.text, a.param);
}
// Non-text values pass the exclusion checks, whereas contains and containsany fail them.
bool Excludes(const CheckArgs& a) {
  return a.value.kind != ValueKind::kText || a.value.text.find(a.param) == std::string_view::npos;
}
bool ExcludesAll(const CheckArgs& a) {
  return a.value.kind != ValueKind::kText || !ContainsAny(a.value.text, a.param);
}
bool ExcludesRune(const CheckArgs& a) {
  if (a.value.kind != ValueKind::kText) return true;
  // Only the first rune of the parameter is used. An empty parameter searches for U+FFFD.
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
  // Only text is accepted, and the parameter is passed to IsDatetime as its second argument.
  if (a.value.kind != ValueKind::kText) BadType(a);
  return IsDatetime(a.value.text, a.param);
}

struct Builtin {
  std::string_view tag;
  BuiltinFn fn;
};

// Captureless lambdas, so each converts to the plain BuiltinFn pointer that the table stores.
#define KIT_SIZE_RULE(c) [](const CheckArgs& a) { return CheckSize(a, c); }
#define KIT_FIELD_RULE(c, cross) [](const CheckArgs& a) { return CheckField(a, c, cross); }
#define KIT_TEXT_RULE(expr) \
  [](const CheckArgs& a) { return a.value.kind == ValueKind::kText && (expr); }

// Positions in this table are the indices returned by BuiltinIndex and used by RunBuiltin. len and
// eq share Cmp::kEq and differ only in CheckSize's text branch. min and gte, and likewise max and
// lte, share a comparison but differ on time values. The tcp and udp variants run the same checks.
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

}  // namespace

int BuiltinIndex(std::string_view tag) {
  // Built once, on the first call, from the table. Should a tag appear twice, emplace keeps its
  // first position.
  static const std::unordered_map<std::string_view, int> index = [] {
    std::unordered_map<std::string_view, int> m;
    for (std::size_t i = 0; i < std::size(kBuiltins); ++i)
      m.emplace(kBuiltins[i].tag, static_cast<int>(i));
    return m;
  }();
  auto it = index.find(tag);
  // An unknown tag yields -1.
  return it == index.end() ? -1 : it->second;
}

// Expects an index returned by BuiltinIndex other than -1; the index is not checked here.
bool RunBuiltin(int index, const CheckArgs& args) { return kBuiltins[index].fn(args); }

// An absent value is never present and a record always is. Any other value reached through a
// reference counts as present even when it is zero. Otherwise zero values, empty texts, empty
// lists and maps, false, and the epoch time count as empty.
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

// Follows deref links until a type has none, moving ops to each target and marking via_reference.
// When a link yields null, it returns nullptr and leaves ops at that link's target type.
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
  // Splits at the last '@', so '@' may appear inside a quoted local part.
  std::size_t at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= s.size()) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  auto non_ascii = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
  // A quoted local part may hold any character except a bare quote and control characters; a
  // backslash escapes the next character and may not end it.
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
    // front and back are defined here because the '@' check above rules out an empty local part.
    // Otherwise the local part is dot-atom text with no leading, trailing or doubled dots.
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
      return false;
    }
    if (!AllOf(local, [&](char c) { return c == '.' || atext(c); })) return false;
  }
  // The domain is non-empty because '@' is not last. After one trailing dot is dropped, a dot must
  // remain, so "a@b." and "user@localhost" fail.
  if (domain.back() == '.') domain.remove_suffix(1);
  std::size_t last_dot = domain.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  auto letter = [&](char c) { return IsAlphaChar(c) || non_ascii(c); };
  auto alnum = [&](char c) { return IsAlnumChar(c) || non_ascii(c); };
  std::string_view labels = domain.substr(0, last_dot), tld = domain.substr(last_dot + 1);
  // The last label must start and end with a letter and may hold '-', '_' and '~' inside. Bytes of
  // 0x80 and above count as letters.
  if (tld.empty() || !letter(tld.front()) || !letter(tld.back()) ||
      !AllOf(tld, [&](char c) { return alnum(c) || c == '-' || c == '_' || c == '~'; })) {
    return false;
  }
  std::size_t start = 0;
  while (start <= labels.size()) {
    std::size_t dot = labels.find('.', start);
    std::string_view label =
        labels.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Every earlier label must be non-empty and start and end with a letter or digit, so
    // "a@x..com" and "a@-x.com" fail.
    if (label.empty() || !alnum(label.front()) || !alnum(label.back()) ||
        !AllOf(label, [&](char c) { return alnum(c) || c == '-' || c == '~'; })) {
      return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace kit::validation::detail
