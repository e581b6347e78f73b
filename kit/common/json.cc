#include "kit/common/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <forward_list>
#include <vector>

#include "kit/common/base64.h"
#include "kit/common/text.h"

namespace kit::json {

namespace {

// Deeper documents are refused before parsing, so that reading and writing
// them can recurse safely.
constexpr int kMaxDepth = 10000;

std::optional<Error> CheckDepth(std::string_view s) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return Error("exceeded max depth");
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[i..i+4) as a code unit; -1 when they are not.
int HexUnit(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    int d = HexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that may stand in a string literal as they are.
struct PlainStringBytes {
  bool plain[256] = {};
  constexpr PlainStringBytes() {
    for (int c = 0x20; c < 256; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainStringBytes kPlainString;

// True when one of the eight bytes of `w` may need a look: a control byte,
// '"' or '\\' (bytes from 0x80 up may give false alarms).
inline bool MayNeedLook(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t slash = w ^ (kOnes * '\\');
  return (((w - kOnes * 0x20) | (quote - kOnes) | (slash - kOnes)) & kHigh) != 0;
}

// The end of the string literal whose opening quote is at s[i]; npos when it
// is not a valid literal (control bytes, bad escapes, unpaired surrogates).
std::size_t StringEnd(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      if (MayNeedLook(w)) break;
    }
    while (i < s.size() && kPlainString.plain[static_cast<unsigned char>(s[i])]) ++i;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c != '\\') continue;
    if (++i >= s.size()) return std::string_view::npos;
    switch (s[i]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        int u = HexUnit(s, i + 1);
        if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return std::string_view::npos;
        i += 4;
        if (u >= 0xD800 && u <= 0xDBFF) {
          if (i + 2 >= s.size() || s[i + 1] != '\\' || s[i + 2] != 'u') {
            return std::string_view::npos;
          }
          int low = HexUnit(s, i + 3);
          if (low < 0xDC00 || low > 0xDFFF) return std::string_view::npos;
          i += 6;
        }
        break;
      }
      default:
        return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// True when a number literal has no fraction and no exponent.
bool IsIntegerLiteral(std::string_view lit) {
  for (char c : lit) {
    if (c == '.' || c == 'e' || c == 'E') return false;
  }
  return true;
}

// The number literal as the parser reads it: a 64-bit integer, or a float,
// which must be finite (the parser refuses a number that overflows).
bool NumberFits(std::string_view lit) {
  const bool integer = IsIntegerLiteral(lit);
  if (integer && lit.size() <= 18) return true;
  if (integer) {
    std::int64_t v = 0;
    std::uint64_t u = 0;
    const char* end = lit.data() + lit.size();
    if (lit[0] == '-' ? std::from_chars(lit.data(), end, v).ec == std::errc()
                      : std::from_chars(lit.data(), end, u).ec == std::errc()) {
      return true;
    }
  }
  const std::string text(lit);
  return std::isfinite(std::strtod(text.c_str(), nullptr));
}

// The end of the number starting at s[i]; npos when it is not one.
std::size_t NumberEnd(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n || !IsDigit(s[i])) return std::string_view::npos;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(s[i])) return std::string_view::npos;
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return std::string_view::npos;
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i;
}

template <class J>
void AppendJsonT(std::string& out, const J& v, std::optional<Error>* error) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case T::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case T::number_float: {
      double d = v.template get<double>();
      if (!std::isfinite(d)) {
        if (error != nullptr && !*error) *error = detail::UnsupportedFloat(d, 64);
        out += "null";
      } else {
        detail::AppendFloat(out, d, 64);
      }
      return;
    }
    case T::string:
      out += '"';
      AppendJsonEscaped(out, v.template get_ref<const std::string&>(), true);
      out += '"';
      return;
    case T::binary: {
      const auto& b = v.get_binary();
      out += '"';
      out += Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      out += '"';
      return;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.template get_ref<const typename J::array_t&>()) {
        if (!first) out += ',';
        first = false;
        AppendJsonT(out, e, error);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.template get_ref<const typename J::object_t&>()) {
        if (!first) out += ',';
        first = false;
        out += '"';
        AppendJsonEscaped(out, k, true);
        out += "\":";
        AppendJsonT(out, e, error);
      }
      out += '}';
      return;
    }
  }
}

template <class J>
void PrintJson(FormatState& st, const J& v) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      fmt_detail::PrintNil(st);
      return;
    case T::boolean:
      fmt_detail::PrintBool(st, v.template get<bool>());
      return;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      fmt_detail::PrintFloat(st, v.template get<double>(), 64);
      return;
    case T::string:
      fmt_detail::PrintString(st, v.template get_ref<const std::string&>());
      return;
    case T::binary: {
      const auto& b = v.get_binary();
      fmt_detail::PrintBytes(st, std::span<const std::uint8_t>(b.data(), b.size()));
      return;
    }
    case T::array:
    case T::object:
      break;
  }
  std::size_t start = st.out.size();
  FormatSpec saved = st.fs;
  st.fs.width = -1;
  bool first = true;
  if (v.is_array()) {
    st.out += '[';
    for (const auto& e : v.template get_ref<const typename J::array_t&>()) {
      if (!first) st.out += ' ';
      first = false;
      PrintJson(st, e);
    }
    st.out += ']';
  } else {
    std::vector<std::pair<std::string_view, const J*>> items;
    for (const auto& [k, e] : v.template get_ref<const typename J::object_t&>()) {
      items.emplace_back(k, &e);
    }
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    st.out += "map[";
    for (const auto& [k, e] : items) {
      if (!first) st.out += ' ';
      first = false;
      fmt_detail::PrintString(st, k);
      st.out += ':';
      PrintJson(st, *e);
    }
    st.out += ']';
  }
  st.fs = saved;
  fmt_detail::Pad(st, start);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendJsonEscaped(out, s, true);
  out += '"';
  return out;
}

Result<Value> Parse(std::string_view text) {
  if (auto e = CheckDepth(text)) return Fail(std::move(*e));
  // Invalid UTF-8 inside strings reads as U+FFFD, as the writer writes it.
  std::string fixed;
  if (!detail::IsValidUtf8Text(text)) {
    fixed = ValidUtf8(text);
    text = fixed;
  }
  try {
    return Value::parse(text.data(), text.data() + text.size());
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

std::string Dump(const Value& v) {
  std::string out;
  detail::AppendJson(out, v, nullptr);
  return out;
}

namespace detail {

void AppendFloat(std::string& out, double v, int bits) {
  char buf[64];
  std::to_chars_result r;
  bool exp = false;
  if (bits == 32) {
    float f = static_cast<float>(v);
    float a = std::fabs(f);
    exp = a != 0 && (a < 1e-6f || a >= 1e21f);
    r = std::to_chars(buf, buf + sizeof buf, f,
                      exp ? std::chars_format::scientific : std::chars_format::fixed);
  } else {
    double a = std::fabs(v);
    exp = a != 0 && (a < 1e-6 || a >= 1e21);
    r = std::to_chars(buf, buf + sizeof buf, v,
                      exp ? std::chars_format::scientific : std::chars_format::fixed);
  }
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // A two-digit negative exponent loses its leading zero: 1e-07 -> 1e-7.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

Error UnsupportedFloat(double v, int /*bits*/) {
  const char* text = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
  return Error(std::string("json: unsupported value: ") + text);
}

void AppendJson(std::string& out, const Value& v, std::optional<Error>* error) {
  AppendJsonT(out, v, error);
}

void AppendJson(std::string& out, const nlohmann::json& v, std::optional<Error>* error) {
  AppendJsonT(out, v, error);
}

std::string Base64Text(const std::vector<std::uint8_t>& b) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

Result<std::vector<std::uint8_t>> Base64Bytes(std::string_view text) {
  auto raw = Base64Decode(text);
  if (!raw) return Fail(std::move(raw).error());
  return std::vector<std::uint8_t>(raw->begin(), raw->end());
}

// ---- TextSink ----

void TextSink::Scalar(std::string_view text) {
  if (quote_) {
    out_ += '"';
    out_ += text;
    out_ += '"';
    quote_ = false;
  } else {
    out_ += text;
  }
}

void TextSink::Float(double v, int bits) {
  if (!std::isfinite(v)) {
    if (!error) error = UnsupportedFloat(v, bits);
    quote_ = false;
    out_ += "null";
    return;
  }
  std::string text;
  AppendFloat(text, v, bits);
  Scalar(text);
}

void TextSink::String(std::string_view s) {
  quote_ = false;
  out_ += '"';
  AppendJsonEscaped(out_, s, true);
  out_ += '"';
}

void TextSink::Key(std::string_view k, bool first) {
  if (!first) out_ += ',';
  out_ += '"';
  AppendJsonEscaped(out_, k, true);
  out_ += "\":";
}

// ---- ValueSink ----

Value* ValueSink::Slot() {
  if (stack_.empty()) return &root_;
  Value* top = stack_.back();
  if (top->is_array()) {
    top->push_back(nullptr);
    return &top->back();
  }
  return key_slot_;
}

void ValueSink::Bool(bool b) {
  if (quote_) {
    quote_ = false;
    *Slot() = b ? "true" : "false";
  } else {
    *Slot() = b;
  }
}

void ValueSink::Int(std::int64_t v) {
  if (quote_) {
    quote_ = false;
    *Slot() = std::to_string(v);
  } else {
    *Slot() = v;
  }
}

void ValueSink::Uint(std::uint64_t v) {
  if (quote_) {
    quote_ = false;
    *Slot() = std::to_string(v);
  } else {
    *Slot() = v;
  }
}

void ValueSink::Float(double v, int bits) {
  if (quote_ && std::isfinite(v)) {
    quote_ = false;
    std::string text;
    AppendFloat(text, v, bits);
    *Slot() = text;
    return;
  }
  quote_ = false;
  *Slot() = bits == 32 ? static_cast<double>(static_cast<float>(v)) : v;
}

void ValueSink::BeginObject() {
  Value* s = Slot();
  *s = Value::object();
  stack_.push_back(s);
}

void ValueSink::BeginArray() {
  Value* s = Slot();
  *s = Value::array();
  stack_.push_back(s);
}

void ValueSink::Key(std::string_view k, bool /*first*/) {
  key_slot_ = &(*stack_.back())[std::string(k)];
}

// ---- Reading ----

void DecodeContext::TypeError(std::string_view what, const std::string& type) {
  if (saved) return;
  std::string text = "json: cannot unmarshal ";
  text += what;
  if (record.empty()) {
    text += " into value";
  } else {
    text += " into field ";
    text += record;
    for (std::string_view p : path) {
      text += '.';
      text += p;
    }
  }
  text += " of type ";
  text += type;
  saved = Error(std::move(text));
}

std::string_view KindName(const Value& j) {
  switch (j.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::string:
    case Value::value_t::binary:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::discarded:
      break;
  }
  return "value";
}

std::string NumberText(const Value& j) {
  std::string out = "number ";
  if (j.is_number_unsigned()) {
    out += std::to_string(j.get<std::uint64_t>());
  } else if (j.is_number_integer()) {
    out += std::to_string(j.get<std::int64_t>());
  } else {
    double d = j.get<double>();
    if (std::isfinite(d)) {
      AppendFloat(out, d, 64);
    } else {
      out += std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf";
    }
  }
  return out;
}

Error InvalidQuotedUse(const std::string* literal, const std::string& type) {
  std::string text = "json: invalid use of ,string struct tag, trying to unmarshal ";
  text += literal != nullptr ? kit::Quote(*literal) : std::string("unquoted value");
  text += " into ";
  text += type;
  return Error(std::move(text));
}

bool IntInRange(const Value& j, std::int64_t lo, std::uint64_t hi) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>() <= hi;
  if (j.is_number_integer()) {
    std::int64_t v = j.get<std::int64_t>();
    return v >= lo && (v < 0 || static_cast<std::uint64_t>(v) <= hi);
  }
  return false;
}

bool IsValidUtf8Text(std::string_view s) {
  // ASCII text, eight bytes at a time.
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  for (; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    int n = DecodeRune(s, i, cp);
    if (n == 1) return false;  // U+FFFD itself takes three bytes
    i += n;
  }
  return true;
}

// ---- Reading straight from the text ----

TextCheck CheckText(std::string_view s) {
  constexpr auto kRefused = TextCheck::kRefused;
  const std::size_t n = s.size();
  std::size_t i = 0;
  bool readable = true;
  // The open containers, innermost last: '{' or '['; the keys of the open
  // objects (innermost last) and where each object's keys start. The lists
  // are kept per thread so that a check allocates nothing once warm; keys
  // with escapes are kept unescaped in `unescaped`.
  thread_local std::string open;
  thread_local std::vector<std::string_view> keys;
  thread_local std::vector<std::size_t> key_start;
  open.clear();
  keys.clear();
  key_start.clear();
  std::forward_list<std::string> unescaped;
  auto space = [&] {
    while (i < n && IsSpace(s[i])) ++i;
  };
  auto literal = [&](std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  // Notes the key s[from..i) of the innermost object: a key given twice, or
  // an object too large to look for one cheaply, makes the text parse-only.
  auto note_key = [&](std::size_t from) {
    if (!readable) return;
    std::string_view key = s.substr(from + 1, i - from - 2);
    if (key.find('\\') != std::string_view::npos) {
      UnescapeText(key, unescaped.emplace_front());
      key = unescaped.front();
    }
    const std::size_t first = key_start.back();
    if (keys.size() - first >= kMaxReadableMembers) {
      readable = false;
      return;
    }
    for (std::size_t k = first; k < keys.size(); ++k) {
      if (keys[k] == key) {
        readable = false;
        return;
      }
    }
    keys.push_back(key);
  };
  enum class Want { kValue, kKey, kAfter } want = Want::kValue;
  space();
  for (;;) {
    switch (want) {
      case Want::kValue: {
        if (i >= n) return kRefused;
        const char c = s[i];
        want = Want::kAfter;
        if (c == '{' || c == '[') {
          // An empty container counts as a level too, as Parse counts it.
          if (open.size() >= static_cast<std::size_t>(kMaxDepth)) return kRefused;
          ++i;
          space();
          if (i < n && s[i] == (c == '{' ? '}' : ']')) {
            ++i;
            break;
          }
          open += c;
          if (c == '{') key_start.push_back(keys.size());
          want = c == '{' ? Want::kKey : Want::kValue;
          continue;
        }
        if (c == '"') {
          i = StringEnd(s, i);
        } else if (c == 't') {
          if (!literal("true")) return kRefused;
        } else if (c == 'f') {
          if (!literal("false")) return kRefused;
        } else if (c == 'n') {
          if (!literal("null")) return kRefused;
        } else {
          const std::size_t from = i;
          i = NumberEnd(s, i);
          if (i == std::string_view::npos || !NumberFits(s.substr(from, i - from))) {
            return kRefused;
          }
        }
        if (i == std::string_view::npos) return kRefused;
        break;
      }
      case Want::kKey: {
        if (i >= n || s[i] != '"') return kRefused;
        const std::size_t from = i;
        i = StringEnd(s, i);
        if (i == std::string_view::npos) return kRefused;
        note_key(from);
        space();
        if (i >= n || s[i] != ':') return kRefused;
        ++i;
        space();
        want = Want::kValue;
        continue;
      }
      case Want::kAfter:
        break;
    }
    // After a value.
    space();
    if (open.empty()) {
      if (i != n) return kRefused;
      return readable ? TextCheck::kReadable : TextCheck::kParseOnly;
    }
    if (i >= n) return kRefused;
    const char close = open.back() == '{' ? '}' : ']';
    if (s[i] == ',') {
      ++i;
      space();
      want = open.back() == '{' ? Want::kKey : Want::kValue;
    } else if (s[i] == close) {
      ++i;
      if (close == '}') {
        keys.resize(key_start.back());
        key_start.pop_back();
      }
      open.pop_back();
      want = Want::kAfter;
    } else {
      return kRefused;
    }
  }
}

}  // namespace detail

void UnescapeText(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t bs = s.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(s.data() + i, s.size() - i);
      break;
    }
    out.append(s.data() + i, bs - i);
    if (bs + 1 >= s.size()) {
      out += '\\';
      break;
    }
    const char e = s[bs + 1];
    i = bs + 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        int cp = HexUnit(s, i);
        if (cp < 0) {
          out += "\\u";
          break;
        }
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          const int low = HexUnit(s, i + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
        AppendRune(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        out += '\\';
        out += e;
        break;
    }
  }
}

namespace detail {

std::string_view TextReader::Kind() {
  switch (Peek()) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

bool TextReader::TakeNull() {
  if (Peek() != 'n') return false;
  i_ += 4;
  return true;
}

Value TextReader::ReadScalar() {
  switch (Peek()) {
    case 'n':
      i_ += 4;
      return Value();
    case 't':
      i_ += 4;
      return Value(true);
    case 'f':
      i_ += 5;
      return Value(false);
    default:
      break;
  }
  // The parser's number kinds: an integer literal is unsigned unless it has
  // a sign, and a float when it fits no 64-bit integer.
  bool negative = false;
  std::int64_t s = 0;
  std::uint64_t u = 0;
  if (ReadInteger(negative, s, u)) return negative ? Value(s) : Value(u);
  const std::size_t start = i_;
  i_ = NumberEnd(s_, i_);
  const std::string text(s_.substr(start, i_ - start));
  return Value(std::strtod(text.c_str(), nullptr));
}

bool TextReader::ReadInteger(bool& negative, std::int64_t& s, std::uint64_t& u) {
  const char k = Peek();
  if (k != '-' && (k < '0' || k > '9')) return false;
  const std::size_t end = NumberEnd(s_, i_);
  const std::string_view lit = s_.substr(i_, end - i_);
  if (!IsIntegerLiteral(lit)) return false;
  negative = k == '-';
  const char* last = lit.data() + lit.size();
  const auto r =
      negative ? std::from_chars(lit.data(), last, s) : std::from_chars(lit.data(), last, u);
  if (r.ec != std::errc()) return false;  // read as a float
  i_ = end;
  return true;
}

std::string_view TextReader::RawString() {
  // The text is valid: the literal ends at the first quote mark preceded by
  // an even number of backslashes.
  const std::size_t start = i_ + 1;
  std::size_t q = start;
  for (;;) {
    q = s_.find('"', q);
    std::size_t b = q;
    while (b > start && s_[b - 1] == '\\') --b;
    if ((q - b) % 2 == 0) break;
    ++q;
  }
  i_ = q + 1;
  return s_.substr(start, q - start);
}

void TextReader::ReadString(std::string& out) {
  SkipSpace();
  std::string_view raw = RawString();
  if (raw.find('\\') == std::string_view::npos) {
    out.assign(raw);
  } else {
    UnescapeText(raw, out);
  }
}

bool TextReader::Enter() {
  SkipSpace();
  const char close = s_[i_++] == '{' ? '}' : ']';
  SkipSpace();
  if (s_[i_] == close) {
    ++i_;
    return false;
  }
  return true;
}

std::string_view TextReader::Key(std::string& scratch) {
  SkipSpace();
  std::string_view raw = RawString();
  SkipSpace();
  ++i_;  // ':'
  if (raw.find('\\') == std::string_view::npos) return raw;
  UnescapeText(raw, scratch);
  return scratch;
}

bool TextReader::Next() {
  SkipSpace();
  return s_[i_++] == ',';
}

std::string_view TextReader::Skip() {
  const std::size_t start = (SkipSpace(), i_);
  int depth = 0;
  do {
    const char c = s_[i_];
    if (c == '"') {
      i_ = StringEnd(s_, i_);
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i_;
    } else if (c == '}' || c == ']') {
      --depth;
      ++i_;
    } else if (c == ',' || c == ':' || IsSpace(c)) {
      ++i_;
    } else if (c == 't' || c == 'n') {
      i_ += 4;
    } else if (c == 'f') {
      i_ += 5;
    } else {
      i_ = NumberEnd(s_, i_);
    }
  } while (depth > 0);
  return s_.substr(start, i_ - start);
}

}  // namespace detail
}  // namespace kit::json

NLOHMANN_JSON_NAMESPACE_BEGIN
void KitFormat(kit::FormatState& st, const ::nlohmann::ordered_json& v) {
  kit::json::PrintJson(st, v);
}
void KitFormat(kit::FormatState& st, const ::nlohmann::json& v) { kit::json::PrintJson(st, v); }
NLOHMANN_JSON_NAMESPACE_END
