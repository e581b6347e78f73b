#include "kit/common/base64.h"

#include <array>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

namespace kit {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> MakeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = MakeTable();

Error CorruptInput(std::size_t offset) {
  return PlainErrorf("illegal base64 data at input byte %d", offset);
}

Error Corrupt(std::size_t offset, std::size_t* bad_offset) {
  if (bad_offset != nullptr) *bad_offset = offset;
  return CorruptInput(offset);
}

// The two alphabet characters of each 12-bit value: one look-up per half of
// a three-byte group.
struct CharPairs {
  char pair[4096][2] = {};
  constexpr CharPairs() {
    for (int v = 0; v < 4096; ++v) {
      pair[v][0] = kAlphabet[v >> 6];
      pair[v][1] = kAlphabet[v & 63];
    }
  }
};
constexpr CharPairs kCharPairs;

#if defined(__x86_64__)
// Twelve bytes to sixteen characters per step, with byte shuffles where the
// processor has them (checked once). Encodes the whole steps of `n` bytes
// that leave sixteen bytes readable at each load; the number encoded.
__attribute__((target("ssse3"))) std::size_t EncodeBlocksSsse3(const unsigned char* p,
                                                               std::size_t n, char* d) {
  // Each group of three bytes a b c into the 32-bit lane b a c b, from which
  // multiplies by powers of two pull the four six-bit values into the lane's
  // four bytes.
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Per value range, what to add to a six-bit value to get its character:
  // 0..25 'A', 26..51 'a', 52..61 '0', 62 '+', 63 '/'.
  const __m128i shift =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 12) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    in = _mm_shuffle_epi8(in, spread);
    const __m128i hi =
        _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i lo =
        _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i values = _mm_or_si128(hi, lo);
    // 52..63 to 1..12, 26..51 to 0, 0..25 to 13: the index of the shift.
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    range = _mm_or_si128(
        range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
    const __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(shift, range), values);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), chars);
    d += 16;
  }
  return i;
}

bool HasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

#endif

// Appends the base64 of `in` to `out`.
void EncodeTo(std::string_view in, std::string& out) {
  const std::size_t o = out.size();
  const std::size_t size = o + Base64EncodedSize(in.size());
  // The size is the one asked for: the toolchain's library may pass the
  // capacity instead.
  out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    // Written through a pointer of its own: stores through the text's own
    // pointer would make the compiler load it again after each one.
    char* d = buf + o;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
#if defined(__x86_64__)
    if (n >= 16 && HasSsse3()) {
      i = EncodeBlocksSsse3(p, n, d);
      d += i / 3 * 4;
    }
#endif
    for (; i + 3 <= n; i += 3) {
      const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
      std::memcpy(d, kCharPairs.pair[v >> 12], 2);
      std::memcpy(d + 2, kCharPairs.pair[v & 0xFFF], 2);
      d += 4;
    }
    if (i < n) {
      std::uint32_t v = p[i] << 16;
      if (i + 1 < n) v |= p[i + 1] << 8;
      d[0] = kAlphabet[v >> 18];
      d[1] = kAlphabet[(v >> 12) & 63];
      d[2] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
      d[3] = '=';
    }
    return size;
  });
}

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  EncodeTo(in, out);
  return out;
}

namespace {

// Decodes `in` into `out`, which has room for in.size() / 4 * 3 bytes; the
// number written. `out` may be in.data() itself: each quantum is read before
// its three bytes are written, and those never pass the input still unread.
Result<std::size_t> DecodeInto(std::string_view in, char* out, std::size_t* bad_offset = nullptr) {
  if (in.size() % 4 != 0) {
    // Report the first offset where a whole quantum cannot be formed.
    std::size_t bad = in.size() - in.size() % 4;
    for (std::size_t k = 0; k < bad; ++k) {
      if (in[k] != '=' && kTable[static_cast<unsigned char>(in[k])] < 0)
        return Fail(Corrupt(k, bad_offset));
    }
    return Fail(Corrupt(bad, bad_offset));
  }
  if (in.empty()) return std::size_t{0};
  char* o = out;
  const std::size_t last = in.size() - 4;
  // Every quantum but the last holds four alphabet characters.
  for (std::size_t i = 0; i < last; i += 4) {
    const int a = kTable[static_cast<unsigned char>(in[i])];
    const int b = kTable[static_cast<unsigned char>(in[i + 1])];
    const int c = kTable[static_cast<unsigned char>(in[i + 2])];
    const int d = kTable[static_cast<unsigned char>(in[i + 3])];
    if ((a | b | c | d) < 0) {
      for (int k = 0; k < 4; ++k) {
        if (kTable[static_cast<unsigned char>(in[i + k])] < 0)
          return Fail(Corrupt(i + k, bad_offset));
      }
    }
    const std::uint32_t w = (static_cast<std::uint32_t>(a) << 18) |
                            (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    *o++ = static_cast<char>(w >> 16);
    *o++ = static_cast<char>((w >> 8) & 0xFF);
    *o++ = static_cast<char>(w & 0xFF);
  }
  // The last quantum may end in one or two '='.
  int v[4];
  int pad = 0;
  for (int k = 0; k < 4; ++k) {
    unsigned char c = static_cast<unsigned char>(in[last + k]);
    if (c == '=') {
      if (k < 2) return Fail(Corrupt(last + k, bad_offset));
      v[k] = 0;
      ++pad;
      continue;
    }
    if (pad > 0 || kTable[c] < 0) return Fail(Corrupt(last + k, bad_offset));
    v[k] = kTable[c];
  }
  std::uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
  *o++ = static_cast<char>(w >> 16);
  if (pad < 2) *o++ = static_cast<char>((w >> 8) & 0xFF);
  if (pad < 1) *o++ = static_cast<char>(w & 0xFF);
  return static_cast<std::size_t>(o - out);
}

}  // namespace

namespace {

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// Two memchr scans: far quicker than a per-byte test on long bodies.
bool HasLineBreak(std::string_view in) {
  return std::memchr(in.data(), '\n', in.size()) != nullptr ||
         std::memchr(in.data(), '\r', in.size()) != nullptr;
}

// Removes carriage returns and line feeds from `text` in place and returns
// where they stood, in ascending order.
std::vector<std::size_t> DropLineBreaks(std::string& text) {
  std::vector<std::size_t> dropped;
  std::size_t o = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsLineBreak(text[i])) {
      dropped.push_back(i);
    } else {
      text[o++] = text[i];
    }
  }
  text.resize(o);
  return dropped;
}

// An error about offset `k` of the text without its line breaks, restated
// for the text as it was given.
Error RestateOffset(std::size_t k, const std::vector<std::size_t>& dropped) {
  std::size_t at = k;
  for (std::size_t d : dropped) {
    if (d > at) break;
    ++at;
  }
  return CorruptInput(at);
}

// Decodes `text` (line breaks already dropped) in place; the error names an
// offset of the original text.
Result<void> DecodeWithout(std::string& text, const std::vector<std::size_t>& dropped) {
  std::size_t bad = 0;
  auto n = DecodeInto(text, text.data(), &bad);
  if (!n) return Fail(RestateOffset(bad, dropped));
  text.resize(*n);
  return {};
}

}  // namespace

Result<std::string> Base64Decode(std::string_view in) {
  if (HasLineBreak(in)) {
    std::string text(in);
    const std::vector<std::size_t> dropped = DropLineBreaks(text);
    if (auto r = DecodeWithout(text, dropped); !r) return Fail(std::move(r).error());
    return text;
  }
  std::string out;
  out.resize(in.size() / 4 * 3);
  auto n = DecodeInto(in, out.data());
  if (!n) return Fail(std::move(n).error());
  out.resize(*n);
  return out;
}

Result<void> Base64DecodeInPlace(std::string& text) {
  if (HasLineBreak(text)) {
    const std::vector<std::size_t> dropped = DropLineBreaks(text);
    return DecodeWithout(text, dropped);
  }
  auto n = DecodeInto(text, text.data());
  if (!n) return Fail(std::move(n).error());
  text.resize(*n);
  return {};
}

std::size_t Base64EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }

void Base64Encoder::Add(std::string_view bytes) {
  while (!bytes.empty()) {
    if (held_ > 0 || bytes.size() < 3) {
      carry_[held_++] = bytes.front();
      bytes.remove_prefix(1);
      if (held_ == 3) {
        EncodeTo(std::string_view(carry_, 3), out_);
        held_ = 0;
      }
      continue;
    }
    std::size_t whole = bytes.size() / 3 * 3;
    EncodeTo(bytes.substr(0, whole), out_);
    bytes.remove_prefix(whole);
  }
}

void Base64Encoder::Finish() {
  if (held_ > 0) EncodeTo(std::string_view(carry_, held_), out_);
  held_ = 0;
}

}  // namespace kit
