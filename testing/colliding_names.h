// Distinct 16-byte names that all have one value under the standard
// library's string hash (libstdc++'s std::hash<std::string_view>, a 64-bit
// multiply-and-mix hash with a fixed seed). They show what a hash container
// keyed by a caller's text costs when the caller picks the text: every name
// falls into one chain. Each name holds only characters that stand in a JSON
// string unescaped (printable ASCII without '"' and '\').
//
// The hash mixes each 8-byte block into the state by an invertible step, so
// for any first block the second block that brings the state to a chosen
// value can be computed; about one first block in 3300 gives a second block
// of printable characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kit::testing {

namespace colliding_names_detail {

inline constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
inline constexpr std::uint64_t kSeed = 0xc70f6907ULL;

constexpr std::uint64_t Inverse(std::uint64_t a) {
  std::uint64_t x = a;  // correct to 3 bits for odd a; each step doubles them
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}
inline constexpr std::uint64_t kMulInv = Inverse(kMul);
static_assert(kMul * kMulInv == 1);

constexpr std::uint64_t ShiftMix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse
constexpr std::uint64_t Block(std::uint64_t v) { return ShiftMix(v * kMul) * kMul; }
constexpr std::uint64_t UnBlock(std::uint64_t v) { return ShiftMix(v * kMulInv) * kMulInv; }

constexpr bool Plain(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }

}  // namespace colliding_names_detail

// `count` distinct names of 16 bytes whose standard hash is the same. When
// the library's string hash is not the one above, the names are still
// distinct but do not collide: CollideUnderStdHash tells.
inline std::vector<std::string> CollidingNames(std::size_t count) {
  namespace d = colliding_names_detail;
  constexpr std::size_t kLen = 16;
  const std::uint64_t start = d::kSeed ^ (kLen * d::kMul);
  const std::uint64_t target = 0x0123456789abcdefULL;  // any state will do
  const std::uint64_t before_last = target * d::kMulInv;
  std::vector<std::string> out;
  out.reserve(count);
  // First blocks: the counter written in base 64 over plain characters.
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::uint64_t n = 0; out.size() < count; ++n) {
    char name[kLen];
    std::uint64_t v = n;
    for (std::size_t i = 0; i < 8; ++i, v >>= 6) name[i] = kDigits[v & 63];
    std::uint64_t first;
    std::memcpy(&first, name, 8);
    const std::uint64_t state = (start ^ d::Block(first)) * d::kMul;
    const std::uint64_t second = d::UnBlock(before_last ^ state);
    std::memcpy(name + 8, &second, 8);
    bool plain = true;
    for (std::size_t i = 8; i < kLen && plain; ++i) {
      plain = d::Plain(static_cast<unsigned char>(name[i]));
    }
    if (plain) out.emplace_back(name, kLen);
  }
  return out;
}

// True when every name of `names` has the first one's standard hash.
inline bool CollideUnderStdHash(const std::vector<std::string>& names) {
  if (names.empty()) return true;
  const std::size_t h = std::hash<std::string_view>()(names.front());
  for (const std::string& n : names) {
    if (std::hash<std::string_view>()(n) != h) return false;
  }
  return true;
}

}  // namespace kit::testing
