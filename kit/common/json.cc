#include "kit/common/json_value.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <forward_list>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "kit/common/base64.h"
#include "kit/common/text.h"

namespace kit::json::detail {

std::string Base64Text(const std::vector<std::uint8_t>& b);
// Appends the shortest round-trip text of a float in the system's JSON form.
void AppendFloat(std::string& out, double v, int bits);
// The refusal of a NaN or infinite number.
Error UnsupportedFloat(double v, int bits);
// Writes a nlohmann value with the rules above; a non-finite number sets
// `error` (when given) and is written as null.
void AppendJson(std::string& out, const Value& v, std::optional<Error>* error);
void AppendJson(std::string& out, const nlohmann::json& v, std::optional<Error>* error);

// What the writer writes into: a text or a Value.
class Writer {
 public:
  virtual void Null() = 0;
  virtual void Bool(bool b) = 0;
  virtual void Int(std::int64_t v) = 0;
  virtual void Uint(std::uint64_t v) = 0;
  virtual void Float(double v, int bits) = 0;
  virtual void String(std::string_view s) = 0;
  virtual void Json(const Value& v) = 0;
  virtual void Json(const nlohmann::json& v) = 0;
  virtual void BeginObject() = 0;
  virtual void Key(std::string_view k, bool first) = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void Element(bool first) = 0;
  virtual void EndArray() = 0;
  // The next number or boolean is written inside a JSON string.
  virtual void QuoteNext() = 0;
  // A value of a type that has no writing rule.
  virtual void Unsupported(const Desc& d) = 0;

 protected:
  ~Writer() = default;
};

// Writes into text.
class TextSink final : public Writer {
 public:
  explicit TextSink(std::string& out) : out_(out) {}

  void Null() override {
    quote_ = false;
    out_ += "null";
  }
  void Bool(bool b) override { Scalar(b ? "true" : "false"); }
  void Int(std::int64_t v) override { Integer(v); }
  void Uint(std::uint64_t v) override { Integer(v); }
  void Float(double v, int bits) override;
  void String(std::string_view s) override;
  void Json(const Value& v) override { AppendJson(out_, v, &error); }
  void Json(const nlohmann::json& v) override { AppendJson(out_, v, &error); }
  void BeginObject() override { out_ += '{'; }
  void Key(std::string_view k, bool first) override;
  // Key(k, first) and String(s) together.
  void Member(std::string_view k, bool first, std::string_view s);
  void EndObject() override { out_ += '}'; }
  void BeginArray() override { out_ += '['; }
  void Element(bool first) override {
    if (!first) out_ += ',';
  }
  void EndArray() override { out_ += ']'; }
  void QuoteNext() override { quote_ = true; }
  void Unsupported(const Desc& d) override {
    if (!error) error = Error("json: unsupported type: " + TypeName(d));
    Null();
  }

  std::optional<Error> error;

 private:
  void Scalar(std::string_view text);
  template <class I>
  void Integer(I v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    Scalar(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  }
  std::string& out_;
  bool quote_ = false;
};

// Builds a Value.
class ValueSink final : public Writer {
 public:
  explicit ValueSink(Value& root) : root_(root) {}

  void Null() override {
    quote_ = false;
    *Slot() = nullptr;
  }
  void Bool(bool b) override;
  void Int(std::int64_t v) override;
  void Uint(std::uint64_t v) override;
  void Float(double v, int bits) override;
  void String(std::string_view s) override { *Slot() = std::string(s); }
  void Json(const Value& v) override { *Slot() = v; }
  void Json(const nlohmann::json& v) override { *Slot() = Value(v); }
  void BeginObject() override;
  void Key(std::string_view k, bool first) override;
  void EndObject() override { stack_.pop_back(); }
  void BeginArray() override;
  void Element(bool) override {}
  void EndArray() override { stack_.pop_back(); }
  void QuoteNext() override { quote_ = true; }
  void Unsupported(const Desc&) override { Null(); }

 private:
  Value* Slot();
  Value& root_;
  std::vector<Value*> stack_;
  Value* key_slot_ = nullptr;
  bool quote_ = false;
};

// Where a value being read sits, for error texts.
struct DecodeContext {
  std::optional<Error> saved;
  std::vector<std::string_view> path;  // JSON keys of fields; "*" for a map entry
  std::string_view record;             // the innermost record being read

  void Save(Error e) {
    if (!saved) saved = std::move(e);
  }
  // "json: cannot unmarshal <what> into ... of type <type>".
  void TypeError(std::string_view what, const std::string& type);
};

// "string", "number", "bool", "array", "object", "null".
std::string_view KindName(const Value& j);
// "json: invalid use of ,string struct tag, trying to unmarshal ... into <type>";
// `quoted` tells whether the value was a JSON string. The value itself is
// never quoted: a request's body must not come back in an error text.
Error InvalidQuotedUse(bool quoted, const std::string& type);
// Base64 text of a JSON string into bytes.
Result<std::vector<std::uint8_t>> Base64Bytes(std::string_view text);
// True when every byte sequence of s is valid UTF-8.
bool IsValidUtf8Text(std::string_view s);
// Checks that an integer literal fits the range [lo, hi].
bool IntInRange(const Value& j, std::int64_t lo, std::uint64_t hi);

// A reader over a text CheckText found readable.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}

  // The first byte of the next value (white space skipped).
  char Peek() {
    SkipSpace();
    return s_[i_];
  }
  // The kind of the next value, as KindName names it.
  std::string_view Kind();
  // Consumes the next value when it is null.
  bool TakeNull();
  // The next value when it is null, a boolean or a number.
  Value ReadScalar();
  // Consumes the next value when it is an integer literal that fits 64 bits:
  // `negative` tells whether it has a sign; the value is in `s` when it has,
  // else in `u`. False, with nothing consumed, for anything else.
  bool ReadInteger(bool& negative, std::int64_t& s, std::uint64_t& u);
  // The next value, a string, unescaped into out.
  void ReadString(std::string& out);
  // Consumes the '{' or '[' that is next; false when the object or array is
  // empty (its closing mark consumed too).
  bool Enter();
  // The next member's key (consumes the key and ':'); the view is into the
  // text or into `scratch`.
  std::string_view Key(std::string& scratch);
  // After a member or element: consumes ',' (true) or the closing mark
  // (false).
  bool Next();
  // Skips the next value and returns its text.
  std::string_view Skip();

 private:
  void SkipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) {
      ++i_;
    }
  }
  // The inside of the string starting at i_ (its quote marks consumed).
  std::string_view RawString();

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace kit::json::detail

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

std::size_t StringLiteralEnd(std::string_view s, std::size_t i) { return StringEnd(s, i); }

std::size_t NumberLiteralEnd(std::string_view s, std::size_t i) {
  const std::size_t end = NumberEnd(s, i);
  if (end == std::string_view::npos || !NumberFits(s.substr(i, end - i))) {
    return std::string_view::npos;
  }
  return end;
}

namespace {

// The parser's refusal, told by where and what went wrong. The parser's own
// text ends with the token it was reading ("last read: '...'"), which may be
// a piece of a password: it is cut off, and of what followed it only the
// expected token's name, one of the parser's fixed names, is kept.
Error ParseRefusal(const nlohmann::json::parse_error& e) {
  static constexpr std::string_view kExpected[] = {
      "true literal",
      "false literal",
      "null literal",
      "string literal",
      "number literal",
      "'['",
      "'{'",
      "']'",
      "'}'",
      "':'",
      "','",
      "end of input",
      "'[', '{', or a literal",
  };
  const std::string_view what = e.what();
  // The parser counts the bytes it read; the offset is that of the last one.
  const std::size_t offset = e.byte > 0 ? e.byte - 1 : 0;
  std::string text = "json: syntax error at offset " + std::to_string(offset);
  const std::size_t at = what.find("syntax error");
  if (at == std::string_view::npos) return Error(std::move(text));
  std::string_view rest = what.substr(at + std::string_view("syntax error").size());
  const std::size_t read = rest.find("; last read: ");
  if (read == std::string_view::npos) {
    text += rest;
    return Error(std::move(text));
  }
  text += rest.substr(0, read);
  for (std::string_view name : kExpected) {
    const std::string tail = "; expected " + std::string(name);
    if (what.ends_with(tail)) {
      text += tail;
      break;
    }
  }
  return Error(std::move(text));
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

namespace {

// Builds a Value from the parser's events as the library's own builder does
// (a key given twice keeps its first place and takes the last value), but
// finds a repeated key of a large object through an index instead of a
// search of all its members, so that an object of n members costs time in
// proportion to n, not n squared.
class ValueBuilder {
 public:
  explicit ValueBuilder(Value& root) : root_(root) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(Value::number_integer_t v) { return Put(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return Put(v); }
  bool number_float(Value::number_float_t v, const Value::string_t&) { return Put(v); }
  bool string(Value::string_t& v) { return Put(std::move(v)); }
  bool binary(Value::binary_t& v) { return Put(Value::binary(std::move(v))); }
  bool start_object(std::size_t) {
    open_.push_back({Put(Value::object()), {}});
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back({Put(Value::array()), {}});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool key(Value::string_t& k) {
    Open& o = open_.back();
    // The object's members as the vector they are, in their order.
    auto& members =
        static_cast<Value::object_t::Container&>(o.value->get_ref<Value::object_t&>());
    std::size_t at = members.size();
    if (o.index.empty() && members.size() < kIndexFrom) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == k) {
          at = i;
          break;
        }
      }
    } else {
      if (o.index.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i) o.index.emplace(members[i].first, i);
      }
      if (auto it = o.index.find(k); it != o.index.end()) at = it->second;
    }
    if (at == members.size()) {
      if (!o.index.empty()) o.index.emplace(k, at);
      members.emplace_back(std::move(k), nullptr);
    }
    slot_ = &members[at].second;
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  // Objects up to this many members are searched; larger ones indexed.
  static constexpr std::size_t kIndexFrom = 32;

  struct Open {
    Value* value;
    // Of a large object's keys. Ordered, not hashed: the caller picks the
    // keys, and names that share one hash value would make every look-up
    // walk them all.
    std::map<std::string, std::size_t, std::less<>> index;
  };

  template <class T>
  Value* Put(T&& v) {
    if (open_.empty()) {
      root_ = Value(std::forward<T>(v));
      return &root_;
    }
    Value& top = *open_.back().value;
    if (top.is_array()) {
      auto& items = top.get_ref<Value::array_t&>();
      items.emplace_back(std::forward<T>(v));
      return &items.back();
    }
    *slot_ = Value(std::forward<T>(v));
    return slot_;
  }

  Value& root_;
  std::vector<Open> open_;
  Value* slot_ = nullptr;  // where the value after the last key goes
};

// `text` read as Value::parse(text, nullptr, false) reads it (a discarded
// value when it is not one JSON value), through ValueBuilder: a part of a
// checked text, or a short literal, read without Parse's checks but in time
// in proportion to its size.
Value ParseOrDiscarded(std::string_view text) {
  Value v;
  ValueBuilder builder(v);
  try {
    if (Value::sax_parse(text.data(), text.data() + text.size(), &builder)) return v;
  } catch (const nlohmann::json::exception&) {
  }
  return Value(Value::value_t::discarded);
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  if (auto e = CheckDepth(text)) return Fail(std::move(*e));
  // Invalid UTF-8 inside strings reads as U+FFFD, as the writer writes it.
  std::string fixed;
  if (!detail::IsValidUtf8Text(text)) {
    fixed = ValidUtf8(text);
    text = fixed;
  }
  try {
    Value v;
    ValueBuilder builder(v);
    Value::sax_parse(text.data(), text.data() + text.size(), &builder);
    return v;
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(ParseRefusal(e));
  } catch (const nlohmann::json::out_of_range&) {
    // A number too large for a double: the parser's text quotes it.
    return Fail(Error("json: number out of range"));
  } catch (const nlohmann::json::exception&) {
    return Fail(Error("json: invalid input"));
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

void TextSink::Member(std::string_view k, bool first, std::string_view s) {
  quote_ = false;
  // ,"k":"s" in one step when neither needs escapes.
  if (AppendPlainJsonMember(out_, k, s, first, true)) return;
  Key(k, first);
  String(s);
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

Error InvalidQuotedUse(bool quoted, const std::string& type) {
  std::string text = "json: invalid use of ,string struct tag, trying to unmarshal ";
  text += quoted ? "quoted value" : "unquoted value";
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
  // The keys of open objects with more than kMaxReadableMembers members, by
  // the object's level (its place in key_start), innermost last: such an
  // object's later keys are looked for here instead of in `keys`. Ordered,
  // not hashed, as the value builder's index is.
  thread_local std::vector<std::pair<std::size_t, std::set<std::string_view>>> large;
  open.clear();
  keys.clear();
  key_start.clear();
  large.clear();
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
    const std::size_t level = key_start.size() - 1;
    if (!large.empty() && large.back().first == level) {
      if (!large.back().second.insert(key).second) readable = false;
      return;
    }
    if (keys.size() - first >= kMaxReadableMembers) {
      auto& seen = large.emplace_back(level, std::set<std::string_view>()).second;
      seen.insert(keys.begin() + static_cast<std::ptrdiff_t>(first), keys.end());
      if (!seen.insert(key).second) readable = false;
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
        if (!large.empty() && large.back().first == key_start.size() - 1) large.pop_back();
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

// ---- Scalars by size ----

namespace {

template <class T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void Store(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

std::uint64_t LoadUint(const void* p, int size) {
  switch (size) {
    case 1:
      return Load<std::uint8_t>(p);
    case 2:
      return Load<std::uint16_t>(p);
    case 4:
      return Load<std::uint32_t>(p);
    default:
      return Load<std::uint64_t>(p);
  }
}

std::int64_t LoadInt(const void* p, int size) {
  const std::uint64_t bits = LoadUint(p, size);
  if (size >= 8) return static_cast<std::int64_t>(bits);
  const int unused = 64 - 8 * size;
  return static_cast<std::int64_t>(bits << unused) >> unused;  // sign extended
}

// Stores the low `size` bytes of v (the value itself when it fits).
void StoreInt(void* p, int size, std::uint64_t v) {
  switch (size) {
    case 1:
      return Store(p, static_cast<std::uint8_t>(v));
    case 2:
      return Store(p, static_cast<std::uint16_t>(v));
    case 4:
      return Store(p, static_cast<std::uint32_t>(v));
    default:
      return Store(p, v);
  }
}

double LoadFloat(const void* p, int size) {
  if (size == sizeof(float)) return *static_cast<const float*>(p);
  if (size == sizeof(double)) return *static_cast<const double*>(p);
  return static_cast<double>(*static_cast<const long double*>(p));
}

void StoreFloat(void* p, int size, double v) {
  if (size == sizeof(float)) {
    *static_cast<float*>(p) = static_cast<float>(v);
  } else if (size == sizeof(double)) {
    *static_cast<double*>(p) = v;
  } else {
    *static_cast<long double*>(p) = v;
  }
}

// The largest finite magnitude of a float target, as a double.
double FloatMax(int size) {
  if (size == sizeof(float)) return FLT_MAX;
  if (size == sizeof(double)) return DBL_MAX;
  return std::numeric_limits<double>::infinity();
}

// The range of an integer (or bool) target.
std::int64_t IntMin(const Desc& d) {
  if (d.kind != Kind::kInt) return 0;
  return d.size >= 8 ? std::numeric_limits<std::int64_t>::min()
                     : -(std::int64_t{1} << (8 * d.size - 1));
}
std::uint64_t IntMax(const Desc& d) {
  if (d.kind == Kind::kBool) return 1;
  if (d.kind == Kind::kInt) return (std::uint64_t{1} << (8 * d.size - 1)) - 1;
  return d.size >= 8 ? std::numeric_limits<std::uint64_t>::max()
                     : (std::uint64_t{1} << (8 * d.size)) - 1;
}

// A bool or a number other than an enum: written inside a string by kAsString.
bool IsPlainNumber(const Desc& d) {
  return !d.is_enum && (d.kind == Kind::kBool || d.kind == Kind::kInt ||
                        d.kind == Kind::kUint || d.kind == Kind::kFloat);
}

// The rules that read the type from a Value even in the text reader.
bool ReadsViaValue(const Desc& d) {
  return d.from_json != nullptr || d.kind == Kind::kValue || d.kind == Kind::kPlainValue ||
         d.kind == Kind::kBytes || d.kind == Kind::kMap;
}

const void* At(const void* record, const FieldDesc& f) {
  return static_cast<const char*>(record) + f.offset;
}
void* At(void* record, const FieldDesc& f) { return static_cast<char*>(record) + f.offset; }

}  // namespace

// ---- Writing ----

bool ValueEmpty(const void* v) { return static_cast<const Value*>(v)->empty(); }
bool PlainValueEmpty(const void* v) { return static_cast<const nlohmann::json*>(v)->empty(); }

bool IsEmpty(const Desc& d, const void* v) {
  switch (d.kind) {
    case Kind::kValue:
      return static_cast<const Value*>(v)->is_null();
    case Kind::kPlainValue:
      return static_cast<const nlohmann::json*>(v)->is_null();
    case Kind::kBool:
      return !*static_cast<const bool*>(v);
    case Kind::kInt:
      return LoadInt(v, d.size) == 0;
    case Kind::kUint:
      return LoadUint(v, d.size) == 0;
    case Kind::kFloat:
      return LoadFloat(v, d.size) == 0;
    case Kind::kString:
      return static_cast<const std::string*>(v)->empty();
    case Kind::kText: {
      std::string_view text;
      return !d.text(v, text) || text.empty();
    }
    case Kind::kNullable: {
      // An optional list or map stands for one that may be nil: nil and
      // empty are both empty. An optional scalar stands for a pointer: only
      // nil is.
      const void* held = d.deref(v);
      if (held == nullptr) return true;
      const Desc& inner = d.inner();
      return d.optional && inner.empty != nullptr && inner.empty(held);
    }
    case Kind::kRecord:
      return false;
    default:
      return d.empty != nullptr && d.empty(v);
  }
}

std::string TypeName(const Desc& d) {
  switch (d.name_form) {
    case NameForm::kPointer: {
      // Appended rather than concatenated: GCC 12 misreads "*" + text as an
      // overlapping copy (-Wrestrict).
      std::string out = "*";
      out += TypeName(d.inner());
      return out;
    }
    case NameForm::kSlice:
      return "[]" + TypeName(d.inner());
    case NameForm::kMap:
      return "map[" + TypeName(d.key()) + "]" + TypeName(d.inner());
    case NameForm::kPlain:
      break;
  }
  return std::string(d.name);
}

namespace {

// The writer's walk, made for each final Writer so that its calls are direct.
template <class W>
void Put(W& w, const Desc& d, const void* v);

template <class W>
void PutQuoted(W& w, const Desc& d, const void* v) {
  if (d.kind == Kind::kNullable && !d.raw_pointer) {
    const void* held = d.deref(v);
    if (held == nullptr) {
      w.Null();
    } else {
      PutQuoted(w, d.inner(), held);
    }
    return;
  }
  if (IsPlainNumber(d) && d.to_json == nullptr) w.QuoteNext();
  Put(w, d, v);
}

template <class W>
void PutRecord(W& w, const Desc& d, const void* v) {
  const RecordDesc& r = d.record();
  w.BeginObject();
  bool first = true;
  for (const FieldDesc* f = r.fields; f != r.fields + r.count; ++f) {
    if (f->flags & kNoJson) continue;
    const void* fv = At(v, *f);
    const Desc& fd = *f->type;
    if ((f->flags & kOmitEmpty) && IsEmpty(fd, fv)) continue;
    if constexpr (std::is_same_v<W, TextSink>) {
      // A text member, the usual kind, written with its key at once.
      if (fd.kind == Kind::kString && fd.to_json == nullptr && !(f->flags & kAsString)) {
        w.Member(f->key, first, *static_cast<const std::string*>(fv));
        first = false;
        continue;
      }
    }
    w.Key(f->key, first);
    first = false;
    if (f->flags & kAsString) {
      PutQuoted(w, fd, fv);
    } else {
      Put(w, fd, fv);
    }
  }
  w.EndObject();
}

using MapItems = std::vector<std::pair<std::string, const void*>>;

template <class W>
void PutMap(W& w, const Desc& d, const void* v) {
  MapItems items;
  d.each_entry(
      v,
      [](void* ctx, std::string_view key, const void* value) {
        static_cast<MapItems*>(ctx)->emplace_back(std::string(key), value);
      },
      &items);
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const Desc& vd = d.inner();
  w.BeginObject();
  bool first = true;
  for (const auto& [key, value] : items) {
    w.Key(key, first);
    first = false;
    Put(w, vd, value);
  }
  w.EndObject();
}

template <class W>
struct ListWriting {
  W& w;
  const Desc& element;
  bool first;
};

template <class W>
void PutList(W& w, const Desc& d, const void* v) {
  if (d.data != nullptr) {
    const Desc& element = d.inner();
    const char* p = static_cast<const char*>(d.data(v));
    const std::size_t n = d.count(v);
    w.BeginArray();
    for (std::size_t i = 0; i < n; ++i, p += d.stride) {
      w.Element(i == 0);
      Put(w, element, p);
    }
    w.EndArray();
    return;
  }
  ListWriting<W> state{w, d.inner(), true};
  w.BeginArray();
  d.each(
      v,
      [](void* ctx, const void* element) {
        auto& s = *static_cast<ListWriting<W>*>(ctx);
        s.w.Element(s.first);
        s.first = false;
        Put(s.w, s.element, element);
      },
      &state);
  w.EndArray();
}

template <class W>
void Put(W& w, const Desc& d, const void* v) {
  if (d.to_json != nullptr) {
    Value j;
    d.to_json(v, j);
    w.Json(j);
    return;
  }
  switch (d.kind) {
    case Kind::kValue:
      w.Json(*static_cast<const Value*>(v));
      return;
    case Kind::kPlainValue:
      w.Json(*static_cast<const nlohmann::json*>(v));
      return;
    case Kind::kBool:
      w.Bool(*static_cast<const bool*>(v));
      return;
    case Kind::kInt:
      w.Int(LoadInt(v, d.size));
      return;
    case Kind::kUint:
      w.Uint(LoadUint(v, d.size));
      return;
    case Kind::kFloat:
      w.Float(LoadFloat(v, d.size), d.size == sizeof(float) ? 32 : 64);
      return;
    case Kind::kNull:
      w.Null();
      return;
    case Kind::kString:
      w.String(*static_cast<const std::string*>(v));
      return;
    case Kind::kText: {
      std::string_view text;
      if (d.text(v, text)) {
        w.String(text);
      } else {
        w.Null();
      }
      return;
    }
    case Kind::kBytes:
      w.String(Base64Text(*static_cast<const std::vector<std::uint8_t>*>(v)));
      return;
    case Kind::kNullable: {
      const void* held = d.deref(v);
      if (held == nullptr) {
        w.Null();
      } else {
        Put(w, d.inner(), held);
      }
      return;
    }
    case Kind::kRecord:
      PutRecord(w, d, v);
      return;
    case Kind::kMap:
      PutMap(w, d, v);
      return;
    case Kind::kList:
      PutList(w, d, v);
      return;
    case Kind::kOther:
      break;
  }
  // A type with a reading hook only.
  w.Unsupported(d);
}

}  // namespace

Result<void> Write(std::string& out, const Desc& d, const void* v) {
  // A list or a record is seldom short: room for a usual one up front
  // instead of growing the text step by step.
  if ((d.kind == Kind::kList || d.kind == Kind::kRecord) && out.capacity() < out.size() + 512) {
    out.reserve(out.size() + 512);
  }
  TextSink s(out);
  Put(s, d, v);
  if (s.error) return Fail(std::move(*s.error));
  return {};
}

void WriteValue(Value& out, const Desc& d, const void* v) {
  ValueSink s(out);
  Put(s, d, v);
}

std::string HookText(const Desc& d, const void* v) {
  Value j;
  d.to_json(v, j);
  return Dump(j);
}

// ---- Reading a Value ----

namespace {

// A type no reading rule fills (a type with a writing hook only).
void Unreadable(DecodeContext& c, const Desc& d) {
  c.Save(Error("json: cannot unmarshal into value of type " + TypeName(d)));
}

// The field of a record that `key` names: an exact key first, else one equal
// without regard to case; null when no field does.
const FieldDesc* FindField(const RecordDesc& r, std::string_view key) {
  const FieldDesc* end = r.fields + r.count;
  for (const FieldDesc* f = r.fields; f != end; ++f) {
    if (!(f->flags & kNoJson) && f->key == key) return f;
  }
  for (const FieldDesc* f = r.fields; f != end; ++f) {
    if (!(f->flags & kNoJson) && EqualFold(f->key, key)) return f;
  }
  return nullptr;
}

void Get(DecodeContext& c, const Value& j, const Desc& d, void* out);

void GetInt(DecodeContext& c, const Value& j, const Desc& d, void* out) {
  if (!j.is_number()) {
    c.TypeError(KindName(j), TypeName(d));
    return;
  }
  if (j.is_number_float() || !IntInRange(j, IntMin(d), IntMax(d))) {
    c.TypeError("number", TypeName(d));
    return;
  }
  StoreInt(out, d.size,
           j.is_number_unsigned() ? j.get<std::uint64_t>()
                                  : static_cast<std::uint64_t>(j.get<std::int64_t>()));
}

void GetFloat(DecodeContext& c, const Value& j, const Desc& d, void* out) {
  if (!j.is_number()) {
    c.TypeError(KindName(j), TypeName(d));
    return;
  }
  const double v = j.get<double>();
  if (!std::isfinite(v) || std::fabs(v) > FloatMax(d.size)) {
    c.TypeError("number", TypeName(d));
    return;
  }
  StoreFloat(out, d.size, v);
}

// A kAsString field: a JSON string holding the number (or boolean) literal.
void GetQuoted(DecodeContext& c, const Value& j, const Desc& d, void* out) {
  if (d.kind == Kind::kNullable && !d.raw_pointer) {
    if (d.hold == nullptr) {
      Unreadable(c, d);
    } else if (j.is_null()) {
      d.reset(out);
    } else if (!j.is_string()) {
      c.Save(InvalidQuotedUse(false, TypeName(d)));
    } else {
      GetQuoted(c, j, d.inner(), d.hold(out));
    }
    return;
  }
  const bool number = d.kind == Kind::kBool || d.kind == Kind::kInt || d.kind == Kind::kUint ||
                      d.kind == Kind::kFloat;
  if (!number || d.from_json != nullptr) {
    Get(c, j, d, out);
    return;
  }
  if (j.is_null()) return;
  if (!j.is_string()) {
    c.Save(InvalidQuotedUse(false, TypeName(d)));
    return;
  }
  const std::string& text = j.get_ref<const std::string&>();
  Value lit = text.empty() ? Value(Value::value_t::discarded) : ParseOrDiscarded(text);
  const bool fits =
      lit.is_null() || (d.kind == Kind::kBool ? lit.is_boolean() : lit.is_number());
  if (!fits) {
    c.Save(InvalidQuotedUse(true, TypeName(d)));
    return;
  }
  Get(c, lit, d, out);
}

void GetRecord(DecodeContext& c, const Value& j, const Desc& d, void* out) {
  if (!j.is_object()) {
    c.TypeError(KindName(j), TypeName(d));
    return;
  }
  const RecordDesc& r = d.record();
  const std::string_view outer = c.record;
  c.record = r.name;
  for (const auto& [key, val] : j.get_ref<const Value::object_t&>()) {
    const FieldDesc* f = FindField(r, key);
    if (f == nullptr) continue;
    c.path.push_back(f->key);
    if (f->flags & kAsString) {
      GetQuoted(c, val, *f->type, At(out, *f));
    } else {
      Get(c, val, *f->type, At(out, *f));
    }
    c.path.pop_back();
  }
  c.record = outer;
}

struct MapEntryReading {
  DecodeContext& c;
  const Value& value;
  const Desc& type;
};

// What an error's field path shows for a map entry, in place of its key.
constexpr std::string_view kMapKeyInPath = "*";

void GetMap(DecodeContext& c, const Value& j, const Desc& d, void* out) {
  if (!j.is_object()) {
    c.TypeError(KindName(j), TypeName(d));
    return;
  }
  const Desc& kd = d.key();
  const Desc& vd = d.inner();
  for (const auto& [key, val] : j.get_ref<const Value::object_t&>()) {
    std::uint64_t int_key = 0;
    if (kd.kind != Kind::kString) {
      Value n = ParseOrDiscarded(key);
      if (!n.is_number_integer() || !IntInRange(n, IntMin(kd), IntMax(kd))) {
        c.TypeError("number", TypeName(kd));
        continue;
      }
      int_key = n.is_number_unsigned() ? n.get<std::uint64_t>()
                                       : static_cast<std::uint64_t>(n.get<std::int64_t>());
    }
    MapEntryReading entry{c, val, vd};
    d.insert(
        out, key, int_key,
        [](void* ctx, void* elem) {
          auto& e = *static_cast<MapEntryReading*>(ctx);
          // A map key is the request's own text (it may be a password);
          // an error names the entry only by a placeholder.
          e.c.path.push_back(kMapKeyInPath);
          Get(e.c, e.value, e.type, elem);
          e.c.path.pop_back();
        },
        &entry);
  }
}

void GetList(DecodeContext& c, const Value& j, const Desc& d, void* out) {
  if (!j.is_array()) {
    c.TypeError(KindName(j), TypeName(d));
    return;
  }
  const auto& arr = j.get_ref<const Value::array_t&>();
  const Desc& ed = d.inner();
  d.resize(out, arr.size());
  for (std::size_t i = 0; i < arr.size(); ++i) {
    if (d.at != nullptr) {
      Get(c, arr[i], ed, d.at(out, i));
    } else {
      bool b = d.get_bit(out, i);
      Get(c, arr[i], ed, &b);
      d.set_bit(out, i, b);
    }
  }
}

void Get(DecodeContext& c, const Value& j, const Desc& d, void* out) {
  if (d.from_json != nullptr) {
    if (auto r = d.from_json(j, out); !r) c.Save(std::move(r).error());
    return;
  }
  switch (d.kind) {
    case Kind::kValue:
      *static_cast<Value*>(out) = j;
      return;
    case Kind::kPlainValue:
      *static_cast<nlohmann::json*>(out) = nlohmann::json(j);
      return;
    case Kind::kNullable:
      if (d.hold == nullptr) break;
      if (j.is_null()) {
        d.reset(out);
        return;
      }
      Get(c, j, d.inner(), d.hold(out));
      return;
    case Kind::kBool:
      if (j.is_null()) return;
      if (!j.is_boolean()) {
        c.TypeError(KindName(j), TypeName(d));
        return;
      }
      *static_cast<bool*>(out) = j.get<bool>();
      return;
    case Kind::kInt:
    case Kind::kUint:
      if (j.is_null()) return;
      GetInt(c, j, d, out);
      return;
    case Kind::kFloat:
      if (j.is_null()) return;
      GetFloat(c, j, d, out);
      return;
    case Kind::kString:
      if (j.is_null()) return;
      if (!j.is_string()) {
        c.TypeError(KindName(j), "string");
        return;
      }
      *static_cast<std::string*>(out) = j.get_ref<const std::string&>();
      return;
    case Kind::kBytes: {
      auto& bytes = *static_cast<std::vector<std::uint8_t>*>(out);
      if (j.is_null()) {
        bytes.clear();
        return;
      }
      if (!j.is_string()) {
        c.TypeError(KindName(j), "[]uint8");
        return;
      }
      auto b = Base64Bytes(j.get_ref<const std::string&>());
      if (!b) {
        c.Save(std::move(b).error());
        return;
      }
      bytes = std::move(*b);
      return;
    }
    case Kind::kRecord:
      if (j.is_null()) return;
      GetRecord(c, j, d, out);
      return;
    case Kind::kMap:
      if (d.insert == nullptr) break;
      if (j.is_null()) {
        d.clear(out);
        return;
      }
      GetMap(c, j, d, out);
      return;
    case Kind::kList:
      if (d.resize == nullptr) break;
      if (j.is_null()) {
        d.resize(out, 0);
        return;
      }
      GetList(c, j, d, out);
      return;
    default:
      break;
  }
  Unreadable(c, d);
}

}  // namespace

Result<void> ReadValue(const Value& in, const Desc& d, void* out) {
  DecodeContext c;
  Get(c, in, d, out);
  if (c.saved) return Fail(std::move(*c.saved));
  return {};
}

// ---- Reading straight from the text ----

namespace {

void GetText(DecodeContext& c, TextReader& r, const Desc& d, void* out);

void GetViaValue(DecodeContext& c, TextReader& r, const Desc& d, void* out, bool quoted) {
  const std::string_view part = r.Skip();
  const Value v = ParseOrDiscarded(part);
  if (quoted) {
    GetQuoted(c, v, d, out);
  } else {
    Get(c, v, d, out);
  }
}

void GetRecordText(DecodeContext& c, TextReader& r, const Desc& d, void* out) {
  const RecordDesc& rec = d.record();
  const std::string_view outer = c.record;
  c.record = rec.name;
  if (r.Enter()) {
    std::string scratch;
    do {
      const FieldDesc* f = FindField(rec, r.Key(scratch));
      if (f == nullptr) {
        r.Skip();
        continue;
      }
      c.path.push_back(f->key);
      if (f->flags & kAsString) {
        GetViaValue(c, r, *f->type, At(out, *f), true);
      } else {
        GetText(c, r, *f->type, At(out, *f));
      }
      c.path.pop_back();
    } while (r.Next());
  }
  c.record = outer;
}

void GetListText(DecodeContext& c, TextReader& r, const Desc& d, void* out) {
  const Desc& ed = d.inner();
  std::size_t n = 0;
  if (r.Enter()) {
    do {
      if (void* slot = d.grow(out, n); slot != nullptr) {
        GetText(c, r, ed, slot);
      } else {
        bool b = d.get_bit(out, n);
        GetText(c, r, ed, &b);
        d.set_bit(out, n, b);
      }
      ++n;
    } while (r.Next());
  }
  d.resize(out, n);
}

void GetText(DecodeContext& c, TextReader& r, const Desc& d, void* out) {
  if (ReadsViaValue(d)) {
    GetViaValue(c, r, d, out, false);
    return;
  }
  switch (d.kind) {
    case Kind::kNullable:
      if (d.hold == nullptr) break;
      if (r.TakeNull()) {
        d.reset(out);
        return;
      }
      GetText(c, r, d.inner(), d.hold(out));
      return;
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat: {
      const char k = r.Peek();
      if (k == '"' || k == '{' || k == '[') {
        c.TypeError(r.Kind(), TypeName(d));
        r.Skip();
        return;
      }
      if (d.kind == Kind::kInt || d.kind == Kind::kUint) {
        bool negative = false;
        std::int64_t s = 0;
        std::uint64_t u = 0;
        if (r.ReadInteger(negative, s, u)) {
          if (negative ? s >= IntMin(d) : u <= IntMax(d)) {
            StoreInt(out, d.size, negative ? static_cast<std::uint64_t>(s) : u);
          } else {
            Get(c, negative ? Value(s) : Value(u), d, out);  // the refusal's text
          }
          return;
        }
      }
      Get(c, r.ReadScalar(), d, out);
      return;
    }
    case Kind::kString:
      if (r.TakeNull()) return;
      if (r.Peek() != '"') {
        c.TypeError(r.Kind(), "string");
        r.Skip();
        return;
      }
      r.ReadString(*static_cast<std::string*>(out));
      return;
    case Kind::kRecord:
      if (r.TakeNull()) return;
      if (r.Peek() != '{') {
        c.TypeError(r.Kind(), TypeName(d));
        r.Skip();
        return;
      }
      GetRecordText(c, r, d, out);
      return;
    case Kind::kList:
      if (d.resize == nullptr) break;
      if (r.TakeNull()) {
        d.resize(out, 0);
        return;
      }
      if (r.Peek() != '[') {
        c.TypeError(r.Kind(), TypeName(d));
        r.Skip();
        return;
      }
      GetListText(c, r, d, out);
      return;
    default:
      break;
  }
  Unreadable(c, d);
  r.Skip();
}

// Reads `text` into out; false (nothing read) when the text must go to Parse.
Result<bool> ReadText(std::string_view text, const Desc& d, void* out) {
  // Invalid UTF-8 inside strings reads as U+FFFD, as Parse reads it.
  std::string fixed;
  if (!IsValidUtf8Text(text)) {
    fixed = ValidUtf8(text);
    text = fixed;
  }
  if (CheckText(text) != TextCheck::kReadable) return false;
  DecodeContext c;
  TextReader r(text);
  GetText(c, r, d, out);
  if (c.saved) return Fail(std::move(*c.saved));
  return true;
}

}  // namespace

Result<void> Read(std::string_view text, const Desc& d, void* out) {
  if (!ReadsViaValue(d)) {
    auto read = ReadText(text, d, out);
    if (!read) return Fail(std::move(read).error());
    if (*read) return {};
  }
  auto v = Parse(text);
  if (!v) return Fail(std::move(v).error());
  return ReadValue(*v, d, out);
}

}  // namespace detail
}  // namespace kit::json


NLOHMANN_JSON_NAMESPACE_BEGIN
void KitFormat(kit::FormatState& st, const ::nlohmann::ordered_json& v) {
  kit::json::PrintJson(st, v);
}
void KitFormat(kit::FormatState& st, const ::nlohmann::json& v) { kit::json::PrintJson(st, v); }
NLOHMANN_JSON_NAMESPACE_END
