// Small utilities shared by several modules: serial numbers for trace and
// span identifiers, the framework's time text, the 4-byte length prefix and the
// length-prefixed JSON blocks that carry a transaction's parameters, and a
// map lookup that tries a key's lower- and upper-case forms.
//
// Thread-safe: GenerateSerialNo guards its process-wide counter with a mutex;
// everything else keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/json.h"
#include "kit/common/result.h"
#include "kit/common/text.h"

namespace kit {

// type + org + wks + env + su + instance ID + the Unix seconds now + the next
// value of the process-wide counter as six digits (1..999999, then 1 again).
std::string GenerateSerialNo(std::string_view org, std::string_view wks, std::string_view env,
                             std::string_view su, std::string_view instance_id,
                             std::string_view type);
// The same at the given Unix seconds.
std::string GenerateSerialNo(std::string_view org, std::string_view wks, std::string_view env,
                             std::string_view su, std::string_view instance_id,
                             std::string_view type, std::int64_t unix_seconds);
// Sets the counter's current value (the next serial number uses value + 1).
void SetSerialCounterForTesting(int value);

// "2024-01-01 00:00:00.000000001": local time, or UTC when asked.
std::string FormatTime(SystemTime t, bool utc = false);
// FormatTime of now, local time.
std::string CurrentTime();

// The low 32 bits of v as a signed 32-bit big-endian number.
std::string IntToBytes(std::int64_t v);
// The first 4 bytes as a signed 32-bit big-endian number; fewer is an error.
Result<std::int32_t> BytesToInt(std::string_view b);

// Appends the length prefix of json_text and the text.
void AppendParam(std::string& out, std::string_view json_text);

// The length prefix of the JSON text of obj, the text, then the trailer.
template <class T>
Result<std::string> Encode(const T& obj, std::string_view trailer) {
  auto text = json::Marshal(obj);
  if (!text) return Fail(std::move(text).error());
  std::string out = IntToBytes(static_cast<std::int64_t>(text->size()));
  out += *text;
  out += trailer;
  return out;
}

// Splits a block made by Encode: its JSON text is read into target; the
// result is the trailer.
Result<std::string_view> SplitEncoded(std::string_view bytes);  // the JSON text
template <class T>
Result<std::string> Decode(std::string_view bytes, T& target) {
  auto text = SplitEncoded(bytes);
  if (!text) return Fail(std::move(text).error());
  KIT_TRY(json::Unmarshal(*text, target));
  return std::string(bytes.substr(4 + text->size()));
}

// Each value's length prefix and JSON text, one after another; no values give
// no bytes. The first value that cannot be written ends the work with that
// error.
Result<std::string> SerialParams(const std::vector<json::Value>& values);
template <class... Args>
Result<std::string> SerialParamsOf(const Args&... args) {
  std::string out;
  Result<void> r;
  [[maybe_unused]] auto one = [&](const auto& v) {
    if (!r) return;
    auto text = json::Marshal(v);
    if (!text) {
      r = Fail(std::move(text).error());
      return;
    }
    AppendParam(out, *text);
  };
  (one(args), ...);
  if (!r) return Fail(std::move(r).error());
  return out;
}

// Splits a parameter block into its JSON texts (not parsed). Any fault, an
// empty input included, is the coded error "deserialization Panic err:..."
// (SY99999999); the texts read before the fault are left in `read`.
Result<std::vector<std::string>> DeSerialParams(std::string_view data,
                                                std::vector<std::string>* read = nullptr);

// The value under key, else under its lower-case form, else under its
// upper-case form, else empty. No map: empty.
template <class Map>
std::string GetMapValueIgnoreCase(const Map* m, std::string_view key) {
  if (m == nullptr) return {};
  for (const std::string& k : {std::string(key), ToLower(key), ToUpper(key)}) {
    auto it = m->find(k);
    if (it != m->end()) return it->second;
  }
  return {};
}
template <class Map>
std::string GetMapValueIgnoreCase(const Map& m, std::string_view key) {
  return GetMapValueIgnoreCase(&m, key);
}

}  // namespace kit
