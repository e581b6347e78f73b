// Field tables for plain records.
//
// A record lists its fields once, next to its declaration, and every generic
// facility (value printing, JSON encoding and decoding, validation) walks that
// table in declared order:
//
//   struct Queue { std::string Name; int Size = 0; };
//   KIT_RECORD(Queue, KIT_F(Name, "name"), KIT_F(Size, "size", kit::kOmitEmpty));
//
// KIT_RECORD must stand in the record's own namespace (it is found by
// argument-dependent lookup). The JSON key defaults to the field name when the
// key is empty. Thread-safe: tables are constant.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace kit {

enum FieldFlags : std::uint32_t {
  kNoFlags = 0,
  kOmitEmpty = 1u << 0,  // leave the key out of JSON when the value is empty
  kNoJson = 1u << 1,     // never written to nor read from JSON
  kAsString = 1u << 2,   // a number written as a JSON string and read from one
};

template <class R, class M>
struct Field {
  std::string_view name;  // declared name, used by "%+v"
  std::string_view key;   // JSON key
  M R::*member;
  std::uint32_t flags;
  using Record = R;
  using Type = M;
};

template <class R, class M>
constexpr Field<R, M> MakeField(std::string_view name, std::string_view key, M R::*member,
                                std::uint32_t flags = kNoFlags) {
  return Field<R, M>{name, key.empty() ? name : key, member, flags};
}

namespace record_detail {
template <class T>
concept HasFields = requires { KitFields(static_cast<const T*>(nullptr)); };
}  // namespace record_detail

template <class T>
concept Record = record_detail::HasFields<std::remove_cvref_t<T>>;

// Calls fn(field) for every field of T in declared order.
template <Record T, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); },
             KitFields(static_cast<const std::remove_cvref_t<T>*>(nullptr)));
}

template <Record T>
constexpr std::string_view RecordName() {
  return KitRecordName(static_cast<const std::remove_cvref_t<T>*>(nullptr));
}

}  // namespace kit

#define KIT_F(name, ...) ::kit::MakeField(#name, KIT_F_KEY_(__VA_ARGS__), &KitSelf_::name KIT_F_FLAGS_(__VA_ARGS__))
#define KIT_F_KEY_(...) KIT_F_FIRST_(__VA_ARGS__ __VA_OPT__(, ) "")
#define KIT_F_FIRST_(a, ...) a
#define KIT_F_FLAGS_(...) __VA_OPT__(KIT_F_REST_(__VA_ARGS__))
#define KIT_F_REST_(a, ...) __VA_OPT__(, __VA_ARGS__)

// KitFields is a template (with T as its only argument) so that a field table
// is built only in the files that walk it, not in every file that includes the
// record's header.
#define KIT_RECORD(T, ...)                                                   \
  [[maybe_unused]] inline constexpr std::string_view KitRecordName(const T*) { \
    return #T;                                                               \
  }                                                                          \
  template <class KitRecord_ = T>                                            \
  [[maybe_unused]] constexpr auto KitFields(const T*) {                      \
    using KitSelf_ = KitRecord_;                                             \
    return std::make_tuple(__VA_ARGS__);                                     \
  }
