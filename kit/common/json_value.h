// JSON values: parsing into, building and reading a Value, and writing one
// with the rules of kit/common/json.h. Include this header only where a Value
// is held, built or read (or a KitToJson/KitFromJson hook is written): it
// brings in the whole nlohmann library, which json.h leaves out.
//
// Thread-safe: pure functions of their arguments.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kit/common/format.h"
#include "kit/common/json.h"
#include "kit/common/result.h"

namespace kit::json {

// Parses one JSON text (nothing but white space may follow it).
Result<Value> Parse(std::string_view text);

// The text of a value with the rules above. Objects keep their member order.
// A NaN or infinite number is written as null; use Marshal to have it refused.
std::string Dump(const Value& v);

// The JSON value of v (numbers that cannot be written are kept as they are;
// Marshal of the result refuses them).
template <class T>
Value ToValue(const T& v) {
  Value root;
  detail::WriteValue(root, detail::DescOf<std::remove_cvref_t<T>>(), &v);
  return root;
}

// Reads a value into out.
template <class T>
Result<void> FromValue(const Value& v, T& out) {
  static_assert(detail::kReadable<T>,
                "no JSON reading rule for this type: add KIT_RECORD or KitFromJson");
  return detail::ReadValue(v, detail::DescOf<T>(), &out);
}

}  // namespace kit::json

// Values print like the generic values they hold: objects as map[k:v] with
// keys in order, arrays as [a b], numbers as floats, null as <nil>.
NLOHMANN_JSON_NAMESPACE_BEGIN
void KitFormat(kit::FormatState& st, const ::nlohmann::ordered_json& v);
void KitFormat(kit::FormatState& st, const ::nlohmann::json& v);
NLOHMANN_JSON_NAMESPACE_END
