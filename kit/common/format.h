// Value printing with the system's format verbs.
//
// The system's messages are written with printf-like formats whose verbs print
// values in one distinctive way; this header is the one place that does it:
//
//   %v   a value plainly: texts as they are, numbers in their shortest form
//        (exponent form from an exponent of 6 on), lists as [a b], maps as
//        map[k:v] in key order, records as {a b}, errors as their text,
//        absent values as <nil>
//   %+v  the same with field names: {Name:a Size:b}
//   %++v the detailed form: as %+v; an error prints its text followed by the
//        causes it carries that its text does not already show
//   %#v  field by field, with the record's name: Queue{Name:"a", Size:1}
//   %s %q %d %x %X %o %b %t %f %e %g %c %%   as usual; widths, precisions and
//        the flags - + 0 # and blank apply
//   %w   as %v; kit::Errorf keeps the error reachable as the cause
//
// A missing argument prints "%!v(MISSING)"; surplus arguments are appended as
// "%!(EXTRA type=value, ...)". Types print through an ADL hook
//   void KitFormat(kit::FormatState&, const T&);
// or, for records, through their KIT_RECORD field table.
//
// Thread-safe: everything here is a pure function of its arguments.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kit/common/record.h"

namespace kit {

class Error;

struct FormatSpec {
  char verb = 'v';
  bool plus = false;       // '+' (sign of numbers)
  bool plusv = false;      // "%+v": field names
  bool plusplus = false;   // "%++v": detailed form
  bool sharp = false;      // '#'
  bool minus = false;      // '-'
  bool zero = false;       // '0'
  bool space = false;      // ' '
  int width = -1;
  int precision = -1;
};

// Where a value is printed to, with the verb in force.
struct FormatState {
  std::string& out;
  FormatSpec fs;
};

namespace fmt_detail {

void PrintString(FormatState& st, std::string_view s);
void PrintBytes(FormatState& st, std::span<const std::uint8_t> b);
void PrintBool(FormatState& st, bool b);
void PrintInt(FormatState& st, std::int64_t v);
void PrintUint(FormatState& st, std::uint64_t v);
void PrintFloat(FormatState& st, double v, int bits);
void PrintChar(FormatState& st, char32_t c);
void PrintNil(FormatState& st);
void PrintError(FormatState& st, const Error& e);
void PrintDuration(FormatState& st, std::chrono::nanoseconds d);
void PrintPointer(FormatState& st, const void* p);
// Applies width and the '-' flag to text already produced from `start` on.
void Pad(FormatState& st, std::size_t start);

template <class T>
concept HasHook = requires(FormatState& st, const T& v) { KitFormat(st, v); };

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view> &&
                     !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>;

template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin()->first;
};

template <class T>
concept SelfNested = requires { typename T::value_type; } &&
                     std::is_same_v<typename T::value_type, T>;

// A JSON value is a range of itself; it prints through its own rule.
template <class T>
concept RangeLike = requires(const T& r) {
  r.begin();
  r.end();
} && !StringLike<T> && !MapLike<T> && !SelfNested<T>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <class T>
void Print(FormatState& st, const T& v);

// Lists print as [a b c], maps as map[k:v k2:v2] with keys in order.
template <class R>
void PrintRange(FormatState& st, const R& r) {
  std::size_t start = st.out.size();
  FormatSpec saved = st.fs;
  st.fs.width = -1;
  st.out += '[';
  bool first = true;
  for (const auto& e : r) {
    if (!first) st.out += ' ';
    first = false;
    Print(st, e);
  }
  st.out += ']';
  st.fs = saved;
  Pad(st, start);
}

template <class K, class V>
void PrintPairs(FormatState& st, std::vector<std::pair<const K*, const V*>>& items) {
  std::size_t start = st.out.size();
  FormatSpec saved = st.fs;
  st.fs.width = -1;
  st.out += "map[";
  bool first = true;
  for (const auto& [k, v] : items) {
    if (!first) st.out += ' ';
    first = false;
    Print(st, *k);
    st.out += ':';
    Print(st, *v);
  }
  st.out += ']';
  st.fs = saved;
  Pad(st, start);
}

template <class M>
void PrintMap(FormatState& st, const M& m) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  std::vector<std::pair<const K*, const V*>> items;
  items.reserve(m.size());
  for (const auto& [k, v] : m) items.emplace_back(&k, &v);
  if constexpr (requires(const K& a, const K& b) { a < b; }) {
    if constexpr (!std::is_same_v<M, std::map<K, V>>) {
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
  }
  PrintPairs(st, items);
}

template <class T>
void PrintRecord(FormatState& st, const T& v) {
  std::size_t start = st.out.size();
  FormatSpec saved = st.fs;
  st.fs.width = -1;
  if (saved.sharp) st.out += RecordName<T>();
  st.out += '{';
  bool first = true;
  ForEachField<T>([&](const auto& f) {
    if (!first) st.out += saved.sharp ? ", " : " ";
    first = false;
    if (saved.plusv || saved.plusplus || saved.sharp) {
      st.out += f.name;
      st.out += ':';
    }
    Print(st, v.*(f.member));
  });
  st.out += '}';
  st.fs = saved;
  Pad(st, start);
}

template <class T>
void Print(FormatState& st, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasHook<U>) {
    KitFormat(st, v);
  } else if constexpr (std::is_same_v<U, Error>) {
    PrintError(st, v);
  } else if constexpr (std::is_same_v<U, bool>) {
    PrintBool(st, v);
  } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, char32_t>) {
    PrintChar(st, static_cast<char32_t>(static_cast<unsigned char>(v)));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    PrintInt(st, static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    PrintUint(st, static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_enum_v<U>) {
    Print(st, static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    PrintFloat(st, static_cast<double>(v), sizeof(U) == 4 ? 32 : 64);
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::monostate> ||
                       std::is_same_v<U, std::nullopt_t>) {
    PrintNil(st);
  } else if constexpr (StringLike<U>) {
    PrintString(st, std::string_view(v));
  } else if constexpr (std::is_same_v<U, std::vector<std::uint8_t>>) {
    PrintBytes(st, std::span<const std::uint8_t>(v));
  } else if constexpr (IsDuration<U>::value) {
    PrintDuration(st, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (IsOptional<U>::value || IsSmartPtr<U>::value) {
    if (!v) {
      PrintNil(st);
    } else {
      Print(st, *v);
    }
  } else if constexpr (std::is_pointer_v<U>) {
    if (v == nullptr) {
      PrintNil(st);
    } else if constexpr (Record<std::remove_pointer_t<U>>) {
      st.out += '&';
      Print(st, *v);
    } else {
      PrintPointer(st, static_cast<const void*>(v));
    }
  } else if constexpr (IsVariant<U>::value) {
    std::visit([&](const auto& x) { Print(st, x); }, v);
  } else if constexpr (Record<U>) {
    PrintRecord(st, v);
  } else if constexpr (MapLike<U>) {
    PrintMap(st, v);
  } else if constexpr (RangeLike<U>) {
    PrintRange(st, v);
  } else if constexpr (requires { std::tuple_size<U>::value; }) {
    std::size_t start = st.out.size();
    st.out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... xs) {
          ((st.out += (first ? "" : " "), first = false, Print(st, xs)), ...);
        },
        v);
    st.out += '}';
    Pad(st, start);
  } else {
    static_assert(sizeof(U) == 0, "no printing rule for this type: add KitFormat or KIT_RECORD");
  }
}

template <class T>
const char* TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) return "int";
  else if constexpr (std::is_integral_v<U>) return "uint";
  else if constexpr (std::is_floating_point_v<U>) return "float";
  else if constexpr (StringLike<U>) return "string";
  else if constexpr (std::is_same_v<U, Error>) return "error";
  else return "value";
}

}  // namespace fmt_detail

// A type-erased reference to one argument of a format call.
class FormatArg {
 public:
  template <class T>
  FormatArg(const T& v)  // NOLINT: implicit by design
      : p_(static_cast<const void*>(&v)),
        fn_([](FormatState& st, const void* p) { fmt_detail::Print(st, *static_cast<const T*>(p)); }),
        type_(fmt_detail::TypeName<T>()),
        error_(std::is_same_v<std::remove_cvref_t<T>, Error> ? static_cast<const Error*>(
                                                                   static_cast<const void*>(&v))
                                                             : nullptr),
        int_(IntOf(v)) {}

  // String literals and C strings bind here rather than as arrays.
  FormatArg(const char* s)  // NOLINT
      : p_(s),
        fn_([](FormatState& st, const void* p) {
          fmt_detail::PrintString(st, p ? std::string_view(static_cast<const char*>(p))
                                        : std::string_view());
        }),
        type_("string"),
        error_(nullptr) {}

  void PrintTo(FormatState& st) const { fn_(st, p_); }
  const char* type_name() const { return type_; }
  const Error* error() const { return error_; }  // set when the argument is an Error
  std::optional<std::int64_t> as_int() const { return int_; }  // for '*' widths

 private:
  template <class T>
  static std::optional<std::int64_t> IntOf(const T& v) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      return static_cast<std::int64_t>(v);
    } else {
      return std::nullopt;
    }
  }

  const void* p_;
  void (*fn_)(FormatState&, const void*);
  const char* type_;
  const Error* error_;
  std::optional<std::int64_t> int_;
};

// Formats with the verbs above. Errors made with %w are reported through
// `wrapped` when given.
std::string VFormat(std::string_view format, std::span<const FormatArg> args,
                    std::vector<const Error*>* wrapped = nullptr);
// The same text appended to `out`.
void VFormatTo(std::string& out, std::string_view format, std::span<const FormatArg> args,
               std::vector<const Error*>* wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FormatArg a[] = {FormatArg(args)..., FormatArg(0)};
  return VFormat(format, std::span<const FormatArg>(a, sizeof...(Args)));
}

// Prints the operands with %v, adding a blank between two operands when
// neither of them is a text.
std::string VPrint(std::span<const FormatArg> args);
template <class... Args>
std::string Sprint(const Args&... args) {
  const FormatArg a[] = {FormatArg(args)..., FormatArg(0)};
  return VPrint(std::span<const FormatArg>(a, sizeof...(Args)));
}

// The value printed with one verb, e.g. ToString(v, "%+v").
template <class T>
std::string ToString(const T& v, std::string_view verb = "%v") {
  return Sprintf(verb, v);
}

// An owned copy of a format argument, for errors that keep their arguments
// to format them again later (translated messages). Scalars and texts keep
// their type; any other value keeps its plain and field-named print forms.
class FormatValue {
 public:
  struct Printed {
    std::string plain;     // %v
    std::string detailed;  // %+v
  };
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
                               std::string, Printed>;

  FormatValue() = default;
  template <class T>
  static FormatValue Of(const T& v) {
    using U = std::remove_cvref_t<T>;
    FormatValue r;
    if constexpr (std::is_same_v<U, bool>) r.v_ = v;
    else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) r.v_ = std::int64_t{v};
    else if constexpr (std::is_integral_v<U>) r.v_ = std::uint64_t{v};
    else if constexpr (std::is_floating_point_v<U>) r.v_ = double{v};
    else if constexpr (fmt_detail::StringLike<U>) r.v_ = std::string(std::string_view(v));
    else r.v_ = Printed{Sprintf("%v", v), Sprintf("%+v", v)};
    return r;
  }
  const Storage& storage() const { return v_; }
  bool operator==(const FormatValue& o) const;

 private:
  Storage v_;
};

void KitFormat(FormatState& st, const FormatValue& v);

}  // namespace kit
