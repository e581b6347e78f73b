// JSON: the one writer and reader of the system's JSON texts.
//
// Writing (Marshal, ToValue, Dump) follows the system's rules: no white space;
// strings with the standard escapes, HTML-safe (<, >, & as \u003c, \u003e,
// \u0026; U+2028 and U+2029 escaped; invalid UTF-8 as U+FFFD); map keys in
// ascending byte order; records (KIT_RECORD) as objects in declared field
// order under their JSON keys, with kOmitEmpty leaving out empty values (0,
// false, empty text, list or map, absent optional or pointer), kNoJson fields
// skipped and kAsString numbers written as strings; absent optionals and null
// pointers as null; byte vectors (std::vector<uint8_t>) as base64 strings;
// floats in their shortest round-trip form (exponent form below 1e-6 and from
// 1e21 on: 1e-7, 1e+21). NaN and infinities cannot be written ("json:
// unsupported value: NaN"). A list that may be absent is written as
// std::optional<std::vector<T>>: nullopt gives null, an empty list [].
//
// Reading (Parse, Unmarshal, FromValue): record keys match a field's JSON key
// exactly, else without regard to case; unknown keys are ignored; null resets
// an optional, a pointer, a list or a map and leaves anything else unchanged;
// a value of the wrong kind, or a number that is fractional or out of range
// for an integer target, is an error naming the JSON kind, the field path and
// the target type ("json: cannot unmarshal string into field Queue.size of
// type int"); decoding goes on after such an error and the first one is
// returned. Syntax errors carry the parser's message. Nesting deeper than
// 10000 levels is refused.
//
// A type may take over its own form with ADL hooks beside it:
//   void KitToJson(kit::json::Value& out, const T& v);
//   kit::Result<void> KitFromJson(const kit::json::Value& in, T& v);
//
// Thread-safe: pure functions of their arguments.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/common/format.h"
#include "kit/common/record.h"
#include "kit/common/result.h"
#include "kit/common/text.h"

namespace kit::json {

// Any JSON value; objects keep their members in insertion order.
using Value = nlohmann::ordered_json;

// The JSON string literal of s, quote marks included (HTML-safe escapes).
std::string Quote(std::string_view s);

// The inside of a JSON string literal (no quote marks) with its escapes
// decoded into out (replacing it): a surrogate pair becomes one character, a
// lone surrogate U+FFFD; an escape that is not one is kept as written.
void UnescapeText(std::string_view inside, std::string& out);

// Parses one JSON text (nothing but white space may follow it).
Result<Value> Parse(std::string_view text);

// The text of a value with the rules above. Objects keep their member order.
// A NaN or infinite number is written as null; use Marshal to have it refused.
std::string Dump(const Value& v);

namespace detail {

template <class T>
inline constexpr bool kIsBasicJson = nlohmann::detail::is_basic_json<std::remove_cvref_t<T>>::value;

template <class T>
concept HasToHook = requires(Value& j, const T& v) {
  KitToJson(j, v);
};
template <class T>
concept HasFromHook = requires(const Value& j, T& v) {
  { KitFromJson(j, v) } -> std::same_as<Result<void>>;
};

template <class T>
inline constexpr bool kIsBytes = std::is_same_v<std::remove_cvref_t<T>, std::vector<std::uint8_t>>;

template <class T>
struct IsUniquePtr : std::false_type {};
template <class T, class D>
struct IsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
concept Resizable = requires(T& v, std::size_t n) {
  v.resize(n);
  v[n];
  typename T::value_type;
};

template <class T>
struct Pointee {
  using type = typename T::element_type;
};
template <class T>
struct Pointee<std::optional<T>> {
  using type = T;
};

std::string Base64Text(const std::vector<std::uint8_t>& b);

// Appends the shortest round-trip text of a float in the system's JSON form.
void AppendFloat(std::string& out, double v, int bits);
// The refusal of a NaN or infinite number.
Error UnsupportedFloat(double v, int bits);
// Writes a nlohmann value with the rules above; a non-finite number sets
// `error` (when given) and is written as null.
void AppendJson(std::string& out, const Value& v, std::optional<Error>* error);
void AppendJson(std::string& out, const nlohmann::json& v, std::optional<Error>* error);

// Writes into text.
class TextSink {
 public:
  explicit TextSink(std::string& out) : out_(out) {}

  void Null() {
    quote_ = false;
    out_ += "null";
  }
  void Bool(bool b) { Scalar(b ? "true" : "false"); }
  void Int(std::int64_t v) { Scalar(std::to_string(v)); }
  void Uint(std::uint64_t v) { Scalar(std::to_string(v)); }
  void Float(double v, int bits);
  void String(std::string_view s);
  void Json(const Value& v) { AppendJson(out_, v, &error); }
  void Json(const nlohmann::json& v) { AppendJson(out_, v, &error); }
  void BeginObject() { out_ += '{'; }
  void Key(std::string_view k, bool first);
  void EndObject() { out_ += '}'; }
  void BeginArray() { out_ += '['; }
  void Element(bool first) {
    if (!first) out_ += ',';
  }
  void EndArray() { out_ += ']'; }
  // The next number or boolean is written inside a JSON string.
  void QuoteNext() { quote_ = true; }

  std::optional<Error> error;

 private:
  void Scalar(std::string_view text);
  std::string& out_;
  bool quote_ = false;
};

// Builds a Value.
class ValueSink {
 public:
  explicit ValueSink(Value& root) : root_(root) {}

  void Null() {
    quote_ = false;
    *Slot() = nullptr;
  }
  void Bool(bool b);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Float(double v, int bits);
  void String(std::string_view s) { *Slot() = std::string(s); }
  void Json(const Value& v) { *Slot() = v; }
  void Json(const nlohmann::json& v) { *Slot() = Value(v); }
  void BeginObject();
  void Key(std::string_view k, bool first);
  void EndObject() { stack_.pop_back(); }
  void BeginArray();
  void Element(bool) {}
  void EndArray() { stack_.pop_back(); }
  void QuoteNext() { quote_ = true; }

 private:
  Value* Slot();
  Value& root_;
  std::vector<Value*> stack_;
  Value* key_slot_ = nullptr;
  bool quote_ = false;
};

template <class T>
bool IsEmpty(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (kIsBasicJson<U>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<U, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<U>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<U>) {
    return static_cast<std::underlying_type_t<U>>(v) == 0;
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return v == nullptr || *v == 0;
  } else if constexpr (fmt_detail::StringLike<U>) {
    return std::string_view(v).empty();
  } else if constexpr (fmt_detail::IsOptional<U>::value) {
    // An optional list or map stands for one that may be nil: nil and empty
    // are both empty. An optional scalar stands for a pointer: only nil is.
    using Inner = typename U::value_type;
    if constexpr (!fmt_detail::StringLike<Inner> && requires(const Inner& x) { x.empty(); }) {
      return !v || v->empty();
    } else {
      return !v;
    }
  } else if constexpr (fmt_detail::IsSmartPtr<U>::value || std::is_pointer_v<U>) {
    return !v;
  } else if constexpr (Record<U>) {
    return false;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class Sink, class T>
void Put(Sink& s, const T& v);

template <class Sink, class T>
void PutQuoted(Sink& s, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (fmt_detail::IsOptional<U>::value || fmt_detail::IsSmartPtr<U>::value) {
    if (!v) {
      s.Null();
    } else {
      PutQuoted(s, *v);
    }
  } else {
    if constexpr (std::is_arithmetic_v<U> && !HasToHook<U>) s.QuoteNext();
    Put(s, v);
  }
}

template <class Sink, class T>
void PutRecord(Sink& s, const T& v) {
  s.BeginObject();
  bool first = true;
  ForEachField<T>([&](const auto& f) {
    if (f.flags & kNoJson) return;
    const auto& fv = v.*(f.member);
    if ((f.flags & kOmitEmpty) && IsEmpty(fv)) return;
    s.Key(f.key, first);
    first = false;
    if (f.flags & kAsString) {
      PutQuoted(s, fv);
    } else {
      Put(s, fv);
    }
  });
  s.EndObject();
}

template <class Sink, class M>
void PutMap(Sink& s, const M& m) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  static_assert(fmt_detail::StringLike<K> || std::is_integral_v<K>,
                "JSON object keys must be texts or integers");
  std::vector<std::pair<std::string, const V*>> items;
  items.reserve(m.size());
  for (const auto& [k, val] : m) {
    if constexpr (fmt_detail::StringLike<K>) {
      items.emplace_back(std::string(std::string_view(k)), &val);
    } else {
      items.emplace_back(std::to_string(k), &val);
    }
  }
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  s.BeginObject();
  bool first = true;
  for (const auto& [k, val] : items) {
    s.Key(k, first);
    first = false;
    Put(s, *val);
  }
  s.EndObject();
}

template <class Sink, class T>
void Put(Sink& s, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasToHook<U>) {
    Value j;
    KitToJson(j, v);
    s.Json(j);
  } else if constexpr (kIsBasicJson<U>) {
    if constexpr (std::is_same_v<U, Value> || std::is_same_v<U, nlohmann::json>) {
      s.Json(v);
    } else {
      s.Json(Value(v));
    }
  } else if constexpr (std::is_same_v<U, bool>) {
    s.Bool(v);
  } else if constexpr (std::is_enum_v<U>) {
    Put(s, static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    s.Int(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    s.Uint(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    s.Float(static_cast<double>(v), sizeof(U) == 4 ? 32 : 64);
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::monostate> ||
                       std::is_same_v<U, std::nullopt_t>) {
    s.Null();
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (v == nullptr) {
      s.Null();
    } else {
      s.String(std::string_view(v));
    }
  } else if constexpr (fmt_detail::StringLike<U>) {
    s.String(std::string_view(v));
  } else if constexpr (kIsBytes<U>) {
    std::string b64 = Base64Text(v);
    s.String(b64);
  } else if constexpr (fmt_detail::IsOptional<U>::value || fmt_detail::IsSmartPtr<U>::value ||
                       std::is_pointer_v<U>) {
    if (!v) {
      s.Null();
    } else {
      Put(s, *v);
    }
  } else if constexpr (Record<U>) {
    PutRecord(s, v);
  } else if constexpr (fmt_detail::MapLike<U>) {
    PutMap(s, v);
  } else if constexpr (fmt_detail::RangeLike<U>) {
    s.BeginArray();
    bool first = true;
    for (const auto& e : v) {
      s.Element(first);
      first = false;
      Put(s, e);
    }
    s.EndArray();
  } else {
    static_assert(sizeof(U) == 0, "no JSON rule for this type: add KIT_RECORD or KitToJson");
  }
}

// ---- Reading ----

// Where a value being read sits, for error texts.
struct DecodeContext {
  std::optional<Error> saved;
  std::vector<std::string_view> path;  // JSON keys of fields and map entries
  std::string_view record;             // the innermost record being read

  void Save(Error e) {
    if (!saved) saved = std::move(e);
  }
  // "json: cannot unmarshal <what> into ... of type <type>".
  void TypeError(std::string_view what, const std::string& type);
};

// "string", "number", "bool", "array", "object", "null".
std::string_view KindName(const Value& j);
// "number 1.5" for a number's refusal.
std::string NumberText(const Value& j);
// "json: invalid use of ,string struct tag, trying to unmarshal ... into <type>".
Error InvalidQuotedUse(const std::string* literal, const std::string& type);
// Base64 text of a JSON string into bytes.
Result<std::vector<std::uint8_t>> Base64Bytes(std::string_view text);
// True when every byte sequence of s is valid UTF-8.
bool IsValidUtf8Text(std::string_view s);
// Checks that an integer literal fits the range [lo, hi].
bool IntInRange(const Value& j, std::int64_t lo, std::uint64_t hi);

template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (Record<U>) {
    return std::string(RecordName<U>());
  } else if constexpr (std::is_same_v<U, Value> || kIsBasicJson<U>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_enum_v<U>) {
    return TypeName<std::underlying_type_t<U>>();
  } else if constexpr (std::is_integral_v<U>) {
    constexpr const char* kSigned[] = {"int8", "int16", "int", "int64"};
    constexpr const char* kUnsigned[] = {"uint8", "uint16", "uint", "uint64"};
    constexpr int idx = sizeof(U) == 1 ? 0 : sizeof(U) == 2 ? 1 : sizeof(U) == 4 ? 2 : 3;
    return std::is_signed_v<U> ? kSigned[idx] : kUnsigned[idx];
  } else if constexpr (std::is_floating_point_v<U>) {
    return sizeof(U) == 4 ? "float32" : "float64";
  } else if constexpr (fmt_detail::StringLike<U>) {
    return "string";
  } else if constexpr (kIsBytes<U>) {
    return "[]uint8";
  } else if constexpr (fmt_detail::IsOptional<U>::value || fmt_detail::IsSmartPtr<U>::value) {
    // Appended rather than concatenated: GCC 12 misreads "*" + text as an
    // overlapping copy (-Wrestrict).
    std::string out = "*";
    out += TypeName<typename Pointee<U>::type>();
    return out;
  } else if constexpr (fmt_detail::MapLike<U>) {
    return "map[" + TypeName<typename U::key_type>() + "]" + TypeName<typename U::mapped_type>();
  } else if constexpr (requires { typename U::value_type; }) {
    return "[]" + TypeName<typename U::value_type>();
  } else {
    return "value";
  }
}

template <class T>
void Get(DecodeContext& c, const Value& j, T& out);
template <class T>
void GetQuoted(DecodeContext& c, const Value& j, T& out);

template <class T>
void GetInt(DecodeContext& c, const Value& j, T& out) {
  if (!j.is_number()) {
    c.TypeError(KindName(j), TypeName<T>());
    return;
  }
  if (j.is_number_float() ||
      !IntInRange(j, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                  static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
    c.TypeError(NumberText(j), TypeName<T>());
    return;
  }
  if (j.is_number_unsigned()) {
    out = static_cast<T>(j.get<std::uint64_t>());
  } else {
    out = static_cast<T>(j.get<std::int64_t>());
  }
}

template <class T>
void GetFloat(DecodeContext& c, const Value& j, T& out) {
  if (!j.is_number()) {
    c.TypeError(KindName(j), TypeName<T>());
    return;
  }
  double d = j.get<double>();
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max())) {
    c.TypeError(NumberText(j), TypeName<T>());
    return;
  }
  out = static_cast<T>(d);
}

// Calls read(field) for the field of T that `key` names (an exact key first,
// else one equal without regard to case), with the field on the error path;
// false when no field does.
template <class T, class F>
bool ReadField(DecodeContext& c, std::string_view key, F&& read) {
  bool done = false;
  auto visit = [&](const auto& f, bool exact) {
    if (done || (f.flags & kNoJson)) return;
    if (exact ? f.key != key : !EqualFold(f.key, key)) return;
    done = true;
    c.path.push_back(f.key);
    read(f);
    c.path.pop_back();
  };
  ForEachField<T>([&](const auto& f) { visit(f, true); });
  if (!done) ForEachField<T>([&](const auto& f) { visit(f, false); });
  return done;
}

// The value an optional or pointer holds, made first when there is none.
template <class U>
auto& Held(U& out) {
  if (!out) {
    if constexpr (fmt_detail::IsOptional<U>::value) {
      out.emplace();
    } else if constexpr (IsSharedPtr<U>::value) {
      out = std::make_shared<typename U::element_type>();
    } else {
      out = std::make_unique<typename U::element_type>();
    }
  }
  return *out;
}

template <class T>
void GetRecord(DecodeContext& c, const Value& j, T& out) {
  if (!j.is_object()) {
    c.TypeError(KindName(j), TypeName<T>());
    return;
  }
  std::string_view outer = c.record;
  c.record = RecordName<T>();
  for (const auto& [key, val] : j.get_ref<const Value::object_t&>()) {
    ReadField<T>(c, key, [&](const auto& f) {
      auto& target = out.*(f.member);
      if (f.flags & kAsString) {
        GetQuoted(c, val, target);
      } else {
        Get(c, val, target);
      }
    });
  }
  c.record = outer;
}

template <class M>
void GetMap(DecodeContext& c, const Value& j, M& out) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  if (!j.is_object()) {
    c.TypeError(KindName(j), TypeName<M>());
    return;
  }
  for (const auto& [key, val] : j.get_ref<const Value::object_t&>()) {
    K k{};
    if constexpr (std::is_same_v<K, std::string>) {
      k = key;
    } else if constexpr (std::is_integral_v<K>) {
      Value n = Value::parse(key, nullptr, false);
      if (!n.is_number_integer() ||
          !IntInRange(n, static_cast<std::int64_t>(std::numeric_limits<K>::min()),
                      static_cast<std::uint64_t>(std::numeric_limits<K>::max()))) {
        c.TypeError("number " + key, TypeName<K>());
        continue;
      }
      k = static_cast<K>(n.is_number_unsigned() ? n.get<std::uint64_t>() : n.get<std::int64_t>());
    } else {
      static_assert(sizeof(K) == 0, "JSON object keys must be texts or integers");
    }
    V elem{};
    c.path.push_back(key);
    Get(c, val, elem);
    c.path.pop_back();
    out[std::move(k)] = std::move(elem);
  }
}

template <class L>
void GetList(DecodeContext& c, const Value& j, L& out) {
  if (!j.is_array()) {
    c.TypeError(KindName(j), TypeName<L>());
    return;
  }
  const auto& arr = j.get_ref<const Value::array_t&>();
  out.resize(arr.size());
  for (std::size_t i = 0; i < arr.size(); ++i) {
    if constexpr (std::is_same_v<L, std::vector<bool>>) {
      bool b = out[i];
      Get(c, arr[i], b);
      out[i] = b;
    } else {
      Get(c, arr[i], out[i]);
    }
  }
}

// A kAsString field: a JSON string holding the number (or boolean) literal.
template <class T>
void GetQuoted(DecodeContext& c, const Value& j, T& out) {
  using U = std::remove_cvref_t<T>;
  if constexpr (fmt_detail::IsOptional<U>::value || IsSharedPtr<U>::value ||
                IsUniquePtr<U>::value) {
    if (j.is_null()) {
      out.reset();
    } else if (!j.is_string()) {
      c.Save(InvalidQuotedUse(nullptr, TypeName<U>()));
    } else {
      GetQuoted(c, j, Held(out));
    }
  } else if constexpr (!(std::is_arithmetic_v<U> || std::is_enum_v<U>) || HasFromHook<U>) {
    Get(c, j, out);
  } else {
    if (j.is_null()) return;
    if (!j.is_string()) {
      c.Save(InvalidQuotedUse(nullptr, TypeName<U>()));
      return;
    }
    const std::string& text = j.get_ref<const std::string&>();
    Value lit =
        text.empty() ? Value(Value::value_t::discarded) : Value::parse(text, nullptr, false);
    bool fits = lit.is_null() || (std::is_same_v<U, bool> ? lit.is_boolean() : lit.is_number());
    if (!fits) {
      c.Save(InvalidQuotedUse(&text, TypeName<U>()));
      return;
    }
    Get(c, lit, out);
  }
}

template <class T>
void Get(DecodeContext& c, const Value& j, T& out) {
  using U = T;
  if constexpr (HasFromHook<U>) {
    if (auto r = KitFromJson(j, out); !r) c.Save(std::move(r).error());
  } else if constexpr (std::is_same_v<U, Value>) {
    out = j;
  } else if constexpr (kIsBasicJson<U>) {
    out = U(j);
  } else if constexpr (fmt_detail::IsOptional<U>::value || IsSharedPtr<U>::value ||
                       IsUniquePtr<U>::value) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    Get(c, j, Held(out));
  } else if constexpr (std::is_same_v<U, bool>) {
    if (j.is_null()) return;
    if (!j.is_boolean()) {
      c.TypeError(KindName(j), "bool");
      return;
    }
    out = j.get<bool>();
  } else if constexpr (std::is_enum_v<U>) {
    if (j.is_null()) return;
    auto n = static_cast<std::underlying_type_t<U>>(out);
    GetInt(c, j, n);
    out = static_cast<U>(n);
  } else if constexpr (std::is_integral_v<U>) {
    if (j.is_null()) return;
    GetInt(c, j, out);
  } else if constexpr (std::is_floating_point_v<U>) {
    if (j.is_null()) return;
    GetFloat(c, j, out);
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (j.is_null()) return;
    if (!j.is_string()) {
      c.TypeError(KindName(j), "string");
      return;
    }
    out = j.get_ref<const std::string&>();
  } else if constexpr (kIsBytes<U>) {
    if (j.is_null()) {
      out.clear();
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
    out = std::move(*b);
  } else if constexpr (Record<U>) {
    if (j.is_null()) return;
    GetRecord(c, j, out);
  } else if constexpr (fmt_detail::MapLike<U>) {
    if (j.is_null()) {
      out.clear();
      return;
    }
    GetMap(c, j, out);
  } else if constexpr (Resizable<U>) {
    if (j.is_null()) {
      out.clear();
      return;
    }
    GetList(c, j, out);
  } else {
    static_assert(sizeof(U) == 0,
                  "no JSON reading rule for this type: add KIT_RECORD or KitFromJson");
  }
}

// ---- Reading straight from the text ----
//
// Unmarshal reads records, lists, texts and scalars straight from the text,
// without building a Value first. The whole text is checked first (CheckText
// follows the grammar and limits of Parse), so the reader meets no syntax
// errors and a text Parse refuses changes nothing. A text the check refuses
// is handed to Parse, whose refusal (or reading) stands; so is a text with an
// object that gives a key twice (the parser keeps the last value) or has more
// than kMaxReadableMembers members (too many to look for repeats cheaply).
// Maps, JSON values, byte strings, quoted numbers and types with their own
// hooks are read from a Value parsed from their part of the text. The results
// and error texts are those of FromValue on the parsed text.

inline constexpr std::size_t kMaxReadableMembers = 128;

enum class TextCheck {
  kRefused,    // not one JSON value by the rules of Parse
  kReadable,   // read straight from the text
  kParseOnly,  // valid, but read through Parse (see above)
};
// Checks `text` (valid UTF-8): one JSON value with nothing but white space
// around it and no deeper nesting than Parse allows.
TextCheck CheckText(std::string_view text);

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

template <class T>
void GetText(DecodeContext& c, TextReader& r, T& out);

template <class T>
void GetViaValue(DecodeContext& c, TextReader& r, T& out, bool quoted) {
  std::string_view part = r.Skip();
  Value v = Value::parse(part.begin(), part.end(), nullptr, false);
  if (quoted) {
    GetQuoted(c, v, out);
  } else {
    Get(c, v, out);
  }
}

template <class T>
void GetRecordText(DecodeContext& c, TextReader& r, T& out) {
  std::string_view outer = c.record;
  c.record = RecordName<T>();
  if (r.Enter()) {
    std::string scratch;
    do {
      const bool read = ReadField<T>(c, r.Key(scratch), [&](const auto& f) {
        auto& target = out.*(f.member);
        if (f.flags & kAsString) {
          GetViaValue(c, r, target, true);
        } else {
          GetText(c, r, target);
        }
      });
      if (!read) r.Skip();
    } while (r.Next());
  }
  c.record = outer;
}

template <class L>
void GetListText(DecodeContext& c, TextReader& r, L& out) {
  std::size_t n = 0;
  if (r.Enter()) {
    do {
      if (n >= out.size()) {
        if constexpr (requires { out.reserve(n); }) {
          if (n == out.capacity()) out.reserve(std::max<std::size_t>(8, 2 * n));
        }
        out.resize(n + 1);
      }
      if constexpr (std::is_same_v<L, std::vector<bool>>) {
        bool b = out[n];
        GetText(c, r, b);
        out[n] = b;
      } else {
        GetText(c, r, out[n]);
      }
      ++n;
    } while (r.Next());
  }
  out.resize(n);
}

// The type reads through a Value (see above).
template <class T>
inline constexpr bool kReadsViaValue =
    HasFromHook<T> || kIsBasicJson<T> || kIsBytes<T> || fmt_detail::MapLike<T>;

template <class T>
void GetText(DecodeContext& c, TextReader& r, T& out) {
  using U = T;
  if constexpr (kReadsViaValue<U>) {
    GetViaValue(c, r, out, false);
  } else if constexpr (fmt_detail::IsOptional<U>::value || IsSharedPtr<U>::value ||
                       IsUniquePtr<U>::value) {
    if (r.TakeNull()) {
      out.reset();
      return;
    }
    GetText(c, r, Held(out));
  } else if constexpr (std::is_same_v<U, bool> || std::is_enum_v<U> || std::is_arithmetic_v<U>) {
    char k = r.Peek();
    if (k == '"' || k == '{' || k == '[') {
      c.TypeError(r.Kind(), TypeName<U>());
      r.Skip();
      return;
    }
    if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool>) {
      bool negative = false;
      std::int64_t s = 0;
      std::uint64_t u = 0;
      if (r.ReadInteger(negative, s, u)) {
        if (negative ? s >= static_cast<std::int64_t>(std::numeric_limits<U>::min())
                     : u <= static_cast<std::uint64_t>(std::numeric_limits<U>::max())) {
          out = negative ? static_cast<U>(s) : static_cast<U>(u);
        } else {
          Get(c, negative ? Value(s) : Value(u), out);  // the refusal's text
        }
        return;
      }
    }
    Get(c, r.ReadScalar(), out);
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (r.TakeNull()) return;
    if (r.Peek() != '"') {
      c.TypeError(r.Kind(), "string");
      r.Skip();
      return;
    }
    r.ReadString(out);
  } else if constexpr (Record<U>) {
    if (r.TakeNull()) return;
    if (r.Peek() != '{') {
      c.TypeError(r.Kind(), TypeName<U>());
      r.Skip();
      return;
    }
    GetRecordText(c, r, out);
  } else if constexpr (Resizable<U>) {
    if (r.TakeNull()) {
      out.clear();
      return;
    }
    if (r.Peek() != '[') {
      c.TypeError(r.Kind(), TypeName<U>());
      r.Skip();
      return;
    }
    GetListText(c, r, out);
  } else {
    static_assert(sizeof(U) == 0,
                  "no JSON reading rule for this type: add KIT_RECORD or KitFromJson");
  }
}

// Reads `text` into out; false (nothing read) when the text must go to Parse.
template <class T>
Result<bool> ReadText(std::string_view text, T& out) {
  // Invalid UTF-8 inside strings reads as U+FFFD, as Parse reads it.
  std::string fixed;
  if (!IsValidUtf8Text(text)) {
    fixed = ValidUtf8(text);
    text = fixed;
  }
  if (CheckText(text) != TextCheck::kReadable) return false;
  DecodeContext c;
  TextReader r(text);
  GetText(c, r, out);
  if (c.saved) return Fail(std::move(*c.saved));
  return true;
}

}  // namespace detail

// Appends the JSON text of v to out.
template <class T>
Result<void> AppendTo(std::string& out, const T& v) {
  detail::TextSink s(out);
  detail::Put(s, v);
  if (s.error) return Fail(std::move(*s.error));
  return {};
}

// The JSON text of v.
template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  KIT_TRY(AppendTo(out, v));
  return out;
}

// The JSON value of v (numbers that cannot be written are kept as they are;
// Marshal of the result refuses them).
template <class T>
Value ToValue(const T& v) {
  Value root;
  detail::ValueSink s(root);
  detail::Put(s, v);
  return root;
}

// Reads a value into out.
template <class T>
Result<void> FromValue(const Value& v, T& out) {
  detail::DecodeContext c;
  detail::Get(c, v, out);
  if (c.saved) return Fail(std::move(*c.saved));
  return {};
}

// Parses text and reads it into out. A syntax error leaves out unchanged.
template <class T>
Result<void> Unmarshal(std::string_view text, T& out) {
  if constexpr (!detail::kReadsViaValue<T>) {
    auto read = detail::ReadText(text, out);
    if (!read) return Fail(std::move(read).error());
    if (*read) return {};
  }
  auto v = Parse(text);
  if (!v) return Fail(std::move(v).error());
  return FromValue(*v, out);
}

}  // namespace kit::json

// Values print like the generic values they hold: objects as map[k:v] with
// keys in order, arrays as [a b], numbers as floats, null as <nil>.
NLOHMANN_JSON_NAMESPACE_BEGIN
void KitFormat(kit::FormatState& st, const ::nlohmann::ordered_json& v);
void KitFormat(kit::FormatState& st, const ::nlohmann::json& v);
NLOHMANN_JSON_NAMESPACE_END
