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
// This header is light: it names Value without defining it. Marshal, AppendTo
// and Unmarshal need nothing more; code that holds, builds or reads a Value
// (Parse, Dump, ToValue, FromValue, the hooks' bodies, printing a Value)
// includes kit/common/json_value.h. Every type is described once by a
// constant table (DescOf); the walking, matching and error texts are compiled
// once, in json.cc.
//
// Thread-safe: pure functions of their arguments.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/common/format.h"
#include "kit/common/record.h"
#include "kit/common/result.h"
#include "kit/common/text.h"

namespace kit::json {

// Any JSON value; objects keep their members in insertion order. Complete in
// kit/common/json_value.h.
using Value = nlohmann::ordered_json;

// The JSON string literal of s, quote marks included (HTML-safe escapes).
std::string Quote(std::string_view s);

// The inside of a JSON string literal (no quote marks) with its escapes
// decoded into out (replacing it): a surrogate pair becomes one character, a
// lone surrogate U+FFFD; an escape that is not one is kept as written.
void UnescapeText(std::string_view inside, std::string& out);

// The index after the string literal (its opening quote at s[i]) or the
// number that starts at s[i], as Parse reads it; npos where Parse refuses
// it (a control byte, a bad escape, an unpaired surrogate; a number that
// does not fit).
std::size_t StringLiteralEnd(std::string_view s, std::size_t i);
std::size_t NumberLiteralEnd(std::string_view s, std::size_t i);

namespace detail {

template <class T>
concept HasToHook = requires(Value& j, const T& v) {
  KitToJson(j, v);
};
template <class T>
concept HasFromHook = requires(const Value& j, T& v) {
  { KitFromJson(j, v) } -> std::same_as<Result<void>>;
};

template <class T>
inline constexpr bool kIsValue =
    std::is_same_v<std::remove_cvref_t<T>, Value> || std::is_same_v<std::remove_cvref_t<T>, nlohmann::json>;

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

// Elements one after another, reachable from data().
template <class T>
concept Contiguous = requires(const T& x) {
  { std::data(x) } -> std::same_as<const typename T::value_type*>;
  std::size(x);
};

template <class T>
struct Pointee {
  using type = typename T::element_type;
};
template <class T>
struct Pointee<std::optional<T>> {
  using type = T;
};

template <class T>
concept Resizable = requires(T& v, std::size_t n) {
  v.resize(n);
  v[n];
  typename T::value_type;
};

// ---- Type descriptions ----
//
// What the reader and writer in json.cc need to know of a C++ type: its
// kind, and for containers and references the few operations that depend on
// the exact type. One constant description per type, made by DescOf<T>().

enum class Kind : std::uint8_t {
  kOther,       // no rule of its own: written and read through its hooks
  kNull,        // nullptr_t, monostate, nullopt_t: null (written only)
  kBool,
  kInt,         // signed integers and enums over them (`size` bytes)
  kUint,        // unsigned integers and enums over them (`size` bytes)
  kFloat,       // float, double, long double (`size` bytes)
  kString,      // std::string
  kText,        // any other text: string_view, char pointers (written only)
  kBytes,       // std::vector<std::uint8_t>: base64
  kValue,       // Value
  kPlainValue,  // nlohmann::json
  kNullable,    // optional, shared_ptr, unique_ptr, raw pointer
  kRecord,      // KIT_RECORD
  kMap,         // texts or integers to values
  kList,        // any other range
};

// How a type's name is made for error texts.
enum class NameForm : std::uint8_t {
  kPlain,    // `name`
  kPointer,  // "*" and the name of `inner`
  kSlice,    // "[]" and the name of `inner`
  kMap,      // "map[key]value"
};

struct Desc;
using DescFn = const Desc& (*)();

struct FieldDesc {
  std::string_view name;  // declared
  std::string_view key;   // JSON
  std::uint32_t flags;
  std::size_t offset;  // of the member in the record
  const Desc* type;
};

struct RecordDesc {
  std::string_view name;
  const FieldDesc* fields;
  std::size_t count;
};

// Called for each element of a list (write side).
using EachFn = void (*)(void* ctx, const void* element);
// Called for each entry of a map with its key as text (write side).
using EntryFn = void (*)(void* ctx, std::string_view key, const void* value);
// Reads a fresh map value in place.
using FillFn = void (*)(void* ctx, void* value);

struct Desc {
  Kind kind = Kind::kOther;
  std::uint8_t size = 0;  // kInt, kUint, kFloat
  bool is_enum = false;
  bool optional = false;     // kNullable: a std::optional
  bool raw_pointer = false;  // kNullable: a raw pointer (cannot be read into)
  NameForm name_form = NameForm::kPlain;
  std::string_view name;  // kPlain
  DescFn inner = nullptr;  // kNullable: what it holds; kList: element; kMap: value
  DescFn key = nullptr;    // kMap

  // Hooks (any kind).
  void (*to_json)(const void*, Value&) = nullptr;
  Result<void> (*from_json)(const Value&, void*) = nullptr;
  // empty() of a type that has one and is not a text.
  bool (*empty)(const void*) = nullptr;

  // kText: false for a null character pointer.
  bool (*text)(const void*, std::string_view&) = nullptr;

  // kNullable: what it holds (null when absent); made first when absent
  // (null for raw pointers); made absent.
  const void* (*deref)(const void*) = nullptr;
  void* (*hold)(void*) = nullptr;
  void (*reset)(void*) = nullptr;

  // kRecord.
  const RecordDesc& (*record)() = nullptr;

  // kList: every element in order (for contiguous lists also their start,
  // count and the distance between two); then, for lists that can be read into,
  // resizing, element i, and element n after growing to at least n + 1
  // elements (capacity doubled, from 8). Lists of bool have no element
  // addresses: get_bit and set_bit stand for `at`.
  void (*each)(const void*, EachFn, void*) = nullptr;
  // Lists whose elements lie one after another: the first and the count.
  const void* (*data)(const void*) = nullptr;
  std::size_t (*count)(const void*) = nullptr;
  std::size_t stride = 0;
  void (*resize)(void*, std::size_t) = nullptr;
  void* (*at)(void*, std::size_t) = nullptr;
  void* (*grow)(void*, std::size_t) = nullptr;
  bool (*get_bit)(const void*, std::size_t) = nullptr;
  void (*set_bit)(void*, std::size_t, bool) = nullptr;

  // kMap: every entry (keys as text); emptying; inserting under a text key,
  // or an integer one (as its 64 bits), a value filled by `fill`.
  void (*each_entry)(const void*, EntryFn, void*) = nullptr;
  void (*clear)(void*) = nullptr;
  void (*insert)(void*, std::string_view, std::uint64_t, FillFn, void*) = nullptr;
};

template <class T>
const Desc& DescOf();

// empty() of a Value and of a nlohmann::json (json.cc).
bool ValueEmpty(const void* v);
bool PlainValueEmpty(const void* v);

// The small functions a description points at.
template <class T>
struct Ops {
  static void ToJson(const void* p, Value& j) { KitToJson(j, *static_cast<const T*>(p)); }
  static Result<void> FromJson(const Value& j, void* p) {
    return KitFromJson(j, *static_cast<T*>(p));
  }
  static bool Empty(const void* p) { return static_cast<const T*>(p)->empty(); }
  static bool Text(const void* p, std::string_view& out) {
    const T& v = *static_cast<const T*>(p);
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return false;
    }
    out = std::string_view(v);
    return true;
  }
  static const void* Deref(const void* p) {
    const T& v = *static_cast<const T*>(p);
    return v ? static_cast<const void*>(&*v) : nullptr;
  }
  static void* Hold(void* p) {
    T& v = *static_cast<T*>(p);
    if (!v) {
      if constexpr (fmt_detail::IsOptional<T>::value) {
        v.emplace();
      } else if constexpr (IsSharedPtr<T>::value) {
        v = std::make_shared<typename T::element_type>();
      } else {
        v = std::make_unique<typename T::element_type>();
      }
    }
    return &*v;
  }
  static void Reset(void* p) { static_cast<T*>(p)->reset(); }
  static void Each(const void* p, EachFn fn, void* ctx) {
    for (const auto& e : *static_cast<const T*>(p)) {
      if constexpr (std::is_same_v<T, std::vector<bool>>) {
        const bool b = e;
        fn(ctx, &b);
      } else {
        fn(ctx, &e);
      }
    }
  }
  static const void* Data(const void* p) { return std::data(*static_cast<const T*>(p)); }
  static std::size_t Count(const void* p) { return std::size(*static_cast<const T*>(p)); }
  static void Resize(void* p, std::size_t n) { static_cast<T*>(p)->resize(n); }
  static void* At(void* p, std::size_t i) { return &(*static_cast<T*>(p))[i]; }
  static void* Grow(void* p, std::size_t n) {
    T& v = *static_cast<T*>(p);
    if (n >= v.size()) {
      if constexpr (requires { v.reserve(n); }) {
        if (n == v.capacity()) v.reserve(n < 4 ? 8 : 2 * n);
      }
      v.resize(n + 1);
    }
    if constexpr (std::is_same_v<T, std::vector<bool>>) {
      return nullptr;
    } else {
      return &v[n];
    }
  }
  static bool GetBit(const void* p, std::size_t i) { return (*static_cast<const T*>(p))[i]; }
  static void SetBit(void* p, std::size_t i, bool b) { (*static_cast<T*>(p))[i] = b; }
  static void EachEntry(const void* p, EntryFn fn, void* ctx) {
    using K = typename T::key_type;
    for (const auto& [k, val] : *static_cast<const T*>(p)) {
      if constexpr (fmt_detail::StringLike<K>) {
        fn(ctx, std::string_view(k), &val);
      } else {
        fn(ctx, std::to_string(k), &val);
      }
    }
  }
  static void Clear(void* p) { static_cast<T*>(p)->clear(); }
  static void Insert(void* p, std::string_view text_key, std::uint64_t int_key, FillFn fill,
                     void* ctx) {
    using K = typename T::key_type;
    typename T::mapped_type elem{};
    fill(ctx, &elem);
    if constexpr (std::is_integral_v<K>) {
      (*static_cast<T*>(p))[static_cast<K>(int_key)] = std::move(elem);
    } else {
      (*static_cast<T*>(p))[K(text_key)] = std::move(elem);
    }
  }
};

// The offset of a member in R (a data member pointer holds it in this ABI).
template <class R, class M, class B>
std::size_t MemberOffset(M B::*member) {
  const M R::*in_record = member;
  static_assert(sizeof(in_record) == sizeof(std::ptrdiff_t));
  return static_cast<std::size_t>(std::bit_cast<std::ptrdiff_t>(in_record));
}

template <class R, class Tuple, std::size_t... I>
const RecordDesc& MakeRecordDesc(const Tuple& fields, std::index_sequence<I...>) {
  static const FieldDesc table[sizeof...(I) + 1] = {
      FieldDesc{std::get<I>(fields).name, std::get<I>(fields).key, std::get<I>(fields).flags,
                MemberOffset<R>(std::get<I>(fields).member),
                &DescOf<std::remove_cv_t<typename std::tuple_element_t<I, Tuple>::Type>>()}...,
      FieldDesc{}};
  static const RecordDesc desc{RecordName<R>(), table, sizeof...(I)};
  return desc;
}

template <class R>
const RecordDesc& RecordOf() {
  using Tuple = decltype(KitFields(static_cast<const R*>(nullptr)));
  return MakeRecordDesc<R>(KitFields(static_cast<const R*>(nullptr)),
                           std::make_index_sequence<std::tuple_size_v<Tuple>>());
}

template <class T>
constexpr const char* IntName() {
  constexpr const char* kSigned[] = {"int8", "int16", "int", "int64"};
  constexpr const char* kUnsigned[] = {"uint8", "uint16", "uint", "uint64"};
  constexpr int idx = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
  return std::is_signed_v<T> ? kSigned[idx] : kUnsigned[idx];
}

// The kind and operations of T, in the order the writer tries its rules.
template <class T>
constexpr Desc MakeDesc() {
  using U = T;
  Desc d;
  if constexpr (HasToHook<U>) d.to_json = &Ops<U>::ToJson;
  if constexpr (HasFromHook<U>) d.from_json = &Ops<U>::FromJson;
  if constexpr (std::is_same_v<U, Value>) {
    d.empty = &ValueEmpty;
  } else if constexpr (std::is_same_v<U, nlohmann::json>) {
    d.empty = &PlainValueEmpty;
  } else if constexpr (!fmt_detail::StringLike<U> && requires(const U& x) { x.empty(); }) {
    d.empty = &Ops<U>::Empty;
  }
  d.name = "value";
  if constexpr (Record<U>) {
    d.kind = Kind::kRecord;
    d.name = RecordName<U>();
    d.record = &RecordOf<U>;
  } else if constexpr (kIsValue<U>) {
    d.kind = std::is_same_v<U, Value> ? Kind::kValue : Kind::kPlainValue;
    d.name = "interface {}";
  } else if constexpr (std::is_same_v<U, bool>) {
    d.kind = Kind::kBool;
    d.size = 1;
    d.name = "bool";
  } else if constexpr (std::is_enum_v<U> || std::is_integral_v<U>) {
    using I = typename std::conditional_t<std::is_enum_v<U>, std::underlying_type<U>,
                                          std::type_identity<U>>::type;
    d.kind = std::is_signed_v<I> ? Kind::kInt : Kind::kUint;
    d.size = sizeof(I);
    d.is_enum = std::is_enum_v<U>;
    d.name = IntName<I>();
  } else if constexpr (std::is_floating_point_v<U>) {
    d.kind = Kind::kFloat;
    d.size = sizeof(U);
    d.name = sizeof(U) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::monostate> ||
                       std::is_same_v<U, std::nullopt_t>) {
    d.kind = Kind::kNull;
  } else if constexpr (std::is_same_v<U, std::string>) {
    d.kind = Kind::kString;
    d.name = "string";
  } else if constexpr (fmt_detail::StringLike<U>) {
    d.kind = Kind::kText;
    d.name = "string";
    d.text = &Ops<U>::Text;
  } else if constexpr (kIsBytes<U>) {
    d.kind = Kind::kBytes;
    d.name = "[]uint8";
  } else if constexpr (fmt_detail::IsOptional<U>::value || fmt_detail::IsSmartPtr<U>::value) {
    using Held = typename Pointee<U>::type;
    d.kind = Kind::kNullable;
    d.optional = fmt_detail::IsOptional<U>::value;
    d.name_form = NameForm::kPointer;
    d.inner = &DescOf<std::remove_cv_t<Held>>;
    d.deref = &Ops<U>::Deref;
    if constexpr (!std::is_const_v<Held>) {
      d.hold = &Ops<U>::Hold;
      d.reset = &Ops<U>::Reset;
    }
  } else if constexpr (std::is_pointer_v<U>) {
    d.kind = Kind::kNullable;
    d.raw_pointer = true;
    d.inner = &DescOf<std::remove_cv_t<std::remove_pointer_t<U>>>;
    d.deref = &Ops<U>::Deref;
  } else if constexpr (fmt_detail::MapLike<U>) {
    using K = typename U::key_type;
    static_assert(fmt_detail::StringLike<K> || std::is_integral_v<K>,
                  "JSON object keys must be texts or integers");
    d.kind = Kind::kMap;
    d.name_form = NameForm::kMap;
    d.key = &DescOf<std::remove_cv_t<K>>;
    d.inner = &DescOf<std::remove_cv_t<typename U::mapped_type>>;
    d.each_entry = &Ops<U>::EachEntry;
    d.clear = &Ops<U>::Clear;
    if constexpr (std::is_same_v<K, std::string> || std::is_integral_v<K>) {
      d.insert = &Ops<U>::Insert;
    }
  } else if constexpr (fmt_detail::RangeLike<U>) {
    using E = std::remove_cvref_t<decltype(*std::declval<const U&>().begin())>;
    d.kind = Kind::kList;
    if constexpr (requires { typename U::value_type; }) {
      d.name_form = NameForm::kSlice;
      d.inner = &DescOf<std::remove_cv_t<typename U::value_type>>;
    } else {
      d.inner = &DescOf<E>;
    }
    d.each = &Ops<U>::Each;
    if constexpr (Contiguous<U>) {
      d.data = &Ops<U>::Data;
      d.count = &Ops<U>::Count;
      d.stride = sizeof(E);
    }
    if constexpr (Resizable<U>) {
      d.resize = &Ops<U>::Resize;
      d.grow = &Ops<U>::Grow;
      if constexpr (std::is_same_v<U, std::vector<bool>>) {
        d.get_bit = &Ops<U>::GetBit;
        d.set_bit = &Ops<U>::SetBit;
      } else {
        d.at = &Ops<U>::At;
      }
    }
  } else {
    static_assert(HasToHook<U> || HasFromHook<U>,
                  "no JSON rule for this type: add KIT_RECORD or KitToJson/KitFromJson");
  }
  return d;
}

template <class T>
const Desc& DescOf() {
  static constexpr Desc kDesc = MakeDesc<T>();
  return kDesc;
}

// True when T, at the top, is a type Unmarshal and FromValue can fill.
template <class T>
inline constexpr bool kReadable =
    HasFromHook<T> || Record<T> || kIsValue<T> || std::is_arithmetic_v<T> || std::is_enum_v<T> ||
    std::is_same_v<T, std::string> || kIsBytes<T> || fmt_detail::IsOptional<T>::value ||
    fmt_detail::IsSmartPtr<T>::value || fmt_detail::MapLike<T> || Resizable<T>;

// The walkers (json.cc).
Result<void> Write(std::string& out, const Desc& d, const void* v);
Result<void> Read(std::string_view text, const Desc& d, void* out);
void WriteValue(Value& out, const Desc& d, const void* v);
Result<void> ReadValue(const Value& in, const Desc& d, void* out);
bool IsEmpty(const Desc& d, const void* v);
std::string TypeName(const Desc& d);
// The text of a value made by a KitToJson hook (a non-finite number as null).
std::string HookText(const Desc& d, const void* v);

// True when v counts as empty for kOmitEmpty.
template <class T>
bool IsEmpty(const T& v) {
  return IsEmpty(DescOf<std::remove_cvref_t<T>>(), &v);
}

// The type's name in error texts ("int", "[]string", "*Queue").
template <class T>
std::string TypeName() {
  return TypeName(DescOf<std::remove_cvref_t<T>>());
}

// ---- Reading straight from the text ----
//
// Unmarshal reads records, lists, texts and scalars straight from the text,
// without building a Value first. The whole text is checked first (CheckText
// follows the grammar and limits of Parse), so the reader meets no syntax
// errors and a text Parse refuses changes nothing. A text the check refuses
// is handed to Parse, whose refusal (or reading) stands; so is a text with an
// object that gives a key twice (the parser keeps the last value). Repeats
// are looked for among an object's keys, or, past kMaxReadableMembers
// members, in a hash set of them, so that each member is looked at a
// bounded number of times.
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

}  // namespace detail

// Appends the JSON text of v to out.
template <class T>
Result<void> AppendTo(std::string& out, const T& v) {
  return detail::Write(out, detail::DescOf<std::remove_cvref_t<T>>(), &v);
}

// The JSON text of v.
template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  KIT_TRY(AppendTo(out, v));
  return out;
}

// Parses text and reads it into out. A syntax error leaves out unchanged.
template <class T>
Result<void> Unmarshal(std::string_view text, T& out) {
  static_assert(detail::kReadable<T>,
                "no JSON reading rule for this type: add KIT_RECORD or KitFromJson");
  return detail::Read(text, detail::DescOf<T>(), &out);
}

}  // namespace kit::json
