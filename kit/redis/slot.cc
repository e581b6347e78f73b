// Key hash slots and the settings' text form.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/redis/redis.h"

namespace kit::redis {
namespace {

// CRC16, polynomial 0x1021, initial value 0, no reflection (XMODEM).
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
  std::array<std::uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    // Each entry is the CRC of byte i alone, pushed through eight shifts of the polynomial: i = 1
    // starts as 0x0100, reaches 0x8000 after seven shifts, and the eighth gives 0x1021.
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
    }
    t[i] = crc;
  }
  return t;
}

constexpr std::array<std::uint16_t, 256> kCrcTable = MakeCrcTable();

std::uint16_t Crc16(std::string_view s) {
  std::uint16_t crc = 0;
  for (unsigned char c : s) {
    // The input byte XORed with the CRC's high byte picks the entry, which is folded into the low
    // byte moved up.
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ c) & 0xff]);
  }
  return crc;
}

}  // namespace

std::uint16_t KeySlot(std::string_view key) {
  if (auto open = key.find('{'); open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    // A tag needs at least one byte between the first '{' and the next '}': "foo{}{bar}" hashes
    // whole.
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return static_cast<std::uint16_t>(Crc16(key) % kSlotCount);
}

std::string Settings::String() const {
  std::string s =
      "{pool_size:" + std::to_string(pool_size) + " read_only:" + (read_only ? "true" : "false");
  if (!password.empty()) s += " password:******";
  return s + "}";
}

}  // namespace kit::redis
