/*
 * Builds serial numbers from a process-wide atomic counter and formats the framework's time text.
 * It also writes and reads the 4-byte big-endian length prefix that frames JSON parameter blocks.
 * SplitEncoded and DeSerialParams both read lengths through BytesToInt and check each one against
 * the bytes left before slicing, so no read goes past the input.
 */
#include "kit/common/util.h"

#include <atomic>
#include <chrono>

#include "kit/common/error.h"
#include "kit/common/json_value.h"

namespace kit {

namespace {

constexpr int kSerialMax = 999999;

// Counts every number handed out; the serial is 1..kSerialMax, round.
std::atomic<std::uint64_t> g_serial{0};

int NextSerial() {
  const std::uint64_t n = g_serial.fetch_add(1, std::memory_order_relaxed);
  // fetch_add returns the count from before this call. Counts 0 to 999998 give 1 to 999999, and
  // count 999999 gives 1 again.
  return static_cast<int>(n % kSerialMax) + 1;
}

}  // namespace

std::string GenerateSerialNo(std::string_view org, std::string_view wks, std::string_view env,
                             std::string_view su, std::string_view instance_id,
                             std::string_view type) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return GenerateSerialNo(org, wks, env, su, instance_id, type, secs);
}

std::string GenerateSerialNo(std::string_view org, std::string_view wks, std::string_view env,
                             std::string_view su, std::string_view instance_id,
                             std::string_view type, std::int64_t unix_seconds) {
  std::string counter = std::to_string(NextSerial());
  std::string out;
  // The extra 26 covers the decimal seconds (at most 20 characters for an int64 with its sign)
  // plus the six counter digits.
  out.reserve(type.size() + org.size() + wks.size() + env.size() + su.size() + instance_id.size() +
              26);
  out += type;
  out += org;
  out += wks;
  out += env;
  out += su;
  out += instance_id;
  out += std::to_string(unix_seconds);
  // The counter never has more than six digits, so this only pads with leading zeros: 42 becomes
  // "000042".
  out.append(6 - counter.size(), '0');
  out += counter;
  return out;
}

void SetSerialCounterForTesting(int value) {
  g_serial.store(static_cast<std::uint64_t>(value), std::memory_order_relaxed);
}

std::string FormatTime(SystemTime t, bool utc) { return FormatTimeText(t, utc); }

std::string CurrentTime() {
  return FormatTime(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string IntToBytes(std::int64_t v) {
  // Only the low 32 bits survive, written big-endian: 258 gives bytes 0,0,1,2 and -2 gives
  // 255,255,255,254.
  auto u = static_cast<std::uint32_t>(v);
  std::string out(4, '\0');
  out[0] = static_cast<char>(u >> 24);
  out[1] = static_cast<char>(u >> 16);
  out[2] = static_cast<char>(u >> 8);
  out[3] = static_cast<char>(u);
  return out;
}

Result<std::int32_t> BytesToInt(std::string_view b) {
  if (b.empty()) return Fail(Error("EOF"));
  if (b.size() < 4) return Fail(Error("unexpected EOF"));
  std::uint32_t u = 0;
  // Only the first four bytes are read. The unsigned value is cast back to signed, so 0xFFFFFFFE
  // reads as -2.
  for (int i = 0; i < 4; ++i) u = (u << 8) | static_cast<unsigned char>(b[i]);
  return static_cast<std::int32_t>(u);
}

void AppendParam(std::string& out, std::string_view json_text) {
  out += IntToBytes(static_cast<std::int64_t>(json_text.size()));
  out += json_text;
}

Result<std::string_view> SplitEncoded(std::string_view bytes) {
  auto n = BytesToInt(bytes);
  if (!n) return Fail(std::move(n).error());
  // BytesToInt has already failed for fewer than 4 bytes, so size() - 4 cannot wrap around.
  if (*n < 0 || static_cast<std::size_t>(*n) > bytes.size() - 4) {
    return Fail(
        PlainErrorf("decode: length %d does not fit the %d bytes after it", *n, bytes.size() - 4));
  }
  // The view points into bytes, so it stays valid only while the caller's input does.
  return bytes.substr(4, static_cast<std::size_t>(*n));
}

Result<std::string> SerialParams(const std::vector<json::Value>& values) {
  std::string out;
  for (const auto& v : values) {
    auto text = json::Marshal(v);
    if (!text) return Fail(std::move(text).error());
    AppendParam(out, *text);
  }
  return out;
}

Result<std::vector<std::string>> DeSerialParams(std::string_view data,
                                                std::vector<std::string>* read) {
  std::vector<std::string> params;
  // Every fault first hands the texts read so far to read, then returns the coded internal error.
  auto fail = [&](std::string fault) {
    if (read != nullptr) *read = std::move(params);
    return Fail(Errorf(code::kSystemInternalError, "deserialization Panic err:%v", fault));
  };
  if (data.empty()) return fail("empty input");
  std::size_t offset = 0;
  while (offset < data.size()) {
    std::size_t left = data.size() - offset;
    if (left < 4) {
      return fail(Sprintf("%d bytes left for a 4-byte length at offset %d", left, offset));
    }
    // value() cannot fail here because exactly four bytes are passed.
    std::int32_t n = BytesToInt(data.substr(offset, 4)).value();
    if (n < 0) return fail(Sprintf("negative length %d at offset %d", n, offset));
    if (static_cast<std::size_t>(n) > left - 4) {
      return fail(
          Sprintf("length %d at offset %d runs past the end of %d bytes", n, offset, data.size()));
    }
    // A zero length yields an empty text, so the bytes 0,0,0,0 decode to one empty parameter.
    params.emplace_back(data.substr(offset + 4, static_cast<std::size_t>(n)));
    offset += 4 + static_cast<std::size_t>(n);
  }
  if (read != nullptr) *read = params;
  return params;
}

}  // namespace kit
