/*
 * Text utilities built on one UTF-8 decoder. DecodeRune and AppendRune underlie quoting,
 * unquoting, validation, case folding and JSON escaping, and each treats a byte that starts no
 * valid character as U+FFFD. Number and boolean parsers return Results whose errors name the
 * function and quote the input. Durations and times are formatted by hand, and the RFC 3339 form
 * keeps its per-second part per thread. JSON escaping has a run-by-run path, an SSE2 table path
 * that writes long texts straight into the output, and size functions that predict each form's
 * escaped length.
 */
#include "kit/common/text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

#include "kit/common/case_folding.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kit {

// Decodes the character that starts at s[i]; the caller must keep i below s.size(). Returns its
// byte length and sets cp. A byte that starts no valid sequence gives length 1 and U+FFFD: a stray
// continuation byte, C0, C1, F5 and up, a cut-off or overlong form, or a surrogate. Callers
// therefore tell a bad byte from an encoded U+FFFD by n == 1. Example: E2 82 AC gives 0x20AC and
// 3.
int DecodeRune(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  // Bytes past the end count as no continuation, so a sequence cut off at the end of s decodes as
  // one bad byte.
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  cp = 0xFFFD;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(i + 1)) return 1;
    cp = ((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 1;
    unsigned char c1 = b(i + 1);
    if (c0 == 0xE0 && c1 < 0xA0) return 1;  // overlong
    if (c0 == 0xED && c1 > 0x9F) return 1;  // surrogates
    cp = ((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(i + 2) & 0x3F);
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 1;
    unsigned char c1 = b(i + 1);
    // F0 with a second byte below 90 would be an overlong form, and F4 above 8F would go past
    // U+10FFFF.
    if (c0 == 0xF0 && c1 < 0x90) return 1;
    if (c0 == 0xF4 && c1 > 0x8F) return 1;
    cp = ((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    return 4;
  }
  return 1;
}

// Encodes cp as one to four UTF-8 bytes. Values above U+10FFFF and surrogates are written as
// U+FFFD instead.
void AppendRune(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Quote uses this to choose which characters it writes as they are. Controls, invisible spaces and
// format marks, surrogates, private use, non-characters and the planes from U+F0000 on count as
// not printable and get escaped.
bool IsPrintableRune(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp >= 0x80 && cp <= 0xA0) return false;  // C1 controls and no-break space
  if (cp == 0xAD) return false;                 // soft hyphen
  if (cp >= 0x2000 && cp <= 0x200F) return false;  // spaces and format marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;  // separators and embeddings
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0x1680) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Masks every plane's last two code points onto 0xFFFE. Example: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (cp >= 0xF0000) return false;
  if (cp >= 0xE0000 && cp <= 0xE0FFF) return false;  // tags and variation selectors
  return cp <= 0x10FFFF;
}

// Replaces each byte that begins no valid character with the three bytes of U+FFFD. A valid U+FFFD
// already in s decodes with n == 3 and is copied as it is.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    int n = DecodeRune(s, i, cp);
    if (cp == 0xFFFD && n == 1) {
      AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    int n = DecodeRune(s, i, cp);
    if (n == 1 && cp == 0xFFFD) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          out += hex[cp >> 4];
          out += hex[cp & 15];
        } else if (IsPrintableRune(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x10000) {
          out += "\\u";
          for (int k = 12; k >= 0; k -= 4) out += hex[(cp >> k) & 15];
        } else {
          out += "\\U";
          for (int k = 28; k >= 0; k -= 4) out += hex[(cp >> k) & 15];
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

Error SyntaxError(std::string_view fn, std::string_view s) {
  return PlainErrorf("%s: parsing %s: invalid syntax", fn, Quote(s));
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One escape after a backslash at s[i] (i at the backslash). Appends to out.
bool UnescapeOne(std::string_view s, std::size_t& i, char quote, std::string& out) {
  // A backslash as the last byte has no escape to read.
  if (i + 1 >= s.size()) return false;
  char c = s[i + 1];
  // i moves past the backslash and its letter before the switch, so the hex and octal cases read
  // their digits from i.
  i += 2;
  switch (c) {
    case 'a': out += '\a'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'v': out += '\v'; return true;
    case '\\': out += '\\'; return true;
    case '\'':
    case '"':
      // A quote may be escaped only inside its own kind of literal, so \' inside double quotes
      // fails.
      if (c != quote) return false;
      out += c;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      int len = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (i + len > s.size()) return false;
      std::uint32_t v = 0;
      for (int k = 0; k < len; ++k) {
        int h = HexVal(s[i + k]);
        if (h < 0) return false;
        v = v * 16 + h;
      }
      i += len;
      if (c == 'x') {
        out += static_cast<char>(v);
      } else {
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        AppendRune(out, v);
      }
      return true;
    }
    default:
      // Octal needs exactly three digits, so \101 gives 'A'. Three digits can reach 511 (\777),
      // which is why values over 255 fail.
      if (c >= '0' && c <= '7') {
        if (i + 2 > s.size()) return false;
        int v = c - '0';
        for (int k = 0; k < 2; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return false;
          v = v * 8 + (d - '0');
        }
        if (v > 255) return false;
        i += 2;
        out += static_cast<char>(v);
        return true;
      }
      return false;
  }
}

}  // namespace

// Accepts three literal forms. A backquoted one is raw text: no escapes, carriage returns dropped,
// and no backquote inside. A double- or single-quoted one takes backslash escapes and may not hold
// its own quote unescaped or a newline. A single-quoted one must also hold exactly one character
// or escape: 'a' and '\n' pass, 'ab' fails. Bytes that start no valid character are copied as they
// are.
Result<std::string> Unquote(std::string_view s) {
  auto fail = [&] { return Fail(Error("invalid syntax")); };
  if (s.size() < 2) return fail();
  char q = s.front();
  if (q != s.back()) return fail();
  std::string_view in = s.substr(1, s.size() - 2);
  if (q == '`') {
    if (in.find('`') != std::string_view::npos) return fail();
    std::string out;
    for (char c : in) {
      if (c != '\r') out += c;
    }
    return out;
  }
  if (q != '"' && q != '\'') return fail();
  std::string out;
  std::size_t i = 0;
  int count = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c == q || c == '\n') return fail();
    if (c == '\\') {
      if (!UnescapeOne(in, i, q, out)) return fail();
    } else {
      char32_t cp;
      int n = DecodeRune(in, i, cp);
      out.append(in.substr(i, n));
      i += n;
    }
    // Counts characters and escapes, not bytes, so 'é' counts as one for the single-quote rule.
    ++count;
  }
  if (q == '\'' && count != 1) return fail();
  return out;
}

// Parses an optional sign followed by decimal digits into an int64. Spaces, a lone sign, an empty
// string and other bases are syntax errors. The digits accumulate in a uint64 so that the
// magnitude of the negative limit still fits.
Result<std::int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail(SyntaxError("ParseInt", s));
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(SyntaxError("ParseInt", s));
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Stops before v * 10 + d would wrap the uint64. A value that fits a uint64 but not an int64
    // is caught below.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return Fail(PlainErrorf("ParseInt: parsing %s: value out of range", Quote(s)));
    }
    v = v * 10 + d;
  }
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one further: "-9223372036854775808" gives kMaxPos + 1, and 0 - v in
  // unsigned arithmetic then casts to INT64_MIN.
  if ((!neg && v > kMaxPos) || (neg && v > kMaxPos + 1)) {
    return Fail(PlainErrorf("ParseInt: parsing %s: value out of range", Quote(s)));
  }
  if (neg) return static_cast<std::int64_t>(0 - v);
  return static_cast<std::int64_t>(v);
}

// Parses a decimal float or a hex one such as "0x1p-2". With bits 32 the value is rounded to float
// and then widened. The body is lowered first, so "NaN", "INF" and "0X1P3" pass. nan takes no
// sign, while inf and infinity take either.
Result<double> ParseFloat(std::string_view s, int bits) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return Fail(SyntaxError("ParseFloat", s));
  std::string low = ToLower(body);
  if (low == "nan") {
    // A sign makes s longer than body, so "-nan" and "+nan" fail.
    if (s.size() != body.size()) return Fail(SyntaxError("ParseFloat", s));
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (low == "inf" || low == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  bool hex = low.size() > 2 && low[0] == '0' && low[1] == 'x';
  // from_chars does not take the 0x prefix, so it is cut off, and parsing runs on the lowered
  // copy.
  std::string_view num = hex ? std::string_view(low).substr(2) : std::string_view(low);
  if (num.empty()) return Fail(SyntaxError("ParseFloat", s));
  // Only digits, one point and an exponent are allowed.
  for (char c : num) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' ||
              (hex ? ((c >= 'a' && c <= 'f') || c == 'p') : c == 'e');
    if (!ok) return Fail(SyntaxError("ParseFloat", s));
  }
  // A hex value here must carry its 'p' exponent: "0x1" fails and "0x1p0" is 1.
  if (hex && num.find('p') == std::string_view::npos) return Fail(SyntaxError("ParseFloat", s));
  auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  double result = 0;
  const char* end = num.data() + num.size();
  std::from_chars_result r;
  if (bits == 32) {
    float f = 0;
    r = std::from_chars(num.data(), end, f, fmt);
    result = f;
  } else {
    r = std::from_chars(num.data(), end, result, fmt);
  }
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow gives an infinity with the range error; underflow rounds to 0.
    bool tiny = low.find("e-") != std::string::npos || low.find("p-") != std::string::npos;
    // Only a negative exponent counts as too small. Where from_chars reports a range error,
    // "1e-400" gives 0 (or -0 with a sign) and "1e400" is a range error.
    if (tiny) return neg ? -0.0 : 0.0;
    return Fail(PlainErrorf("ParseFloat: parsing %s: value out of range", Quote(s)));
  }
  // The whole text must be used up. "1e" and "1..2" pass the character check but stop early, so
  // they fail here.
  if (r.ec != std::errc() || r.ptr != end) return Fail(SyntaxError("ParseFloat", s));
  return neg ? -result : result;
}

// Only these twelve spellings are accepted; forms such as "tRUE" or "yes" give nullopt.
std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros dropped.
void AppendFrac(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t pow = 1;
  for (int k = 0; k < prec; ++k) pow *= 10;
  out += std::to_string(v / pow);
  std::uint64_t frac = v % pow;
  if (frac == 0) return;
  std::string f = std::to_string(frac);
  // Leading zeros are put back so the fraction keeps its place: v 1005 with prec 3 gives "005", so
  // the output is "1.005".
  f.insert(0, prec - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

}  // namespace

// Below one second the unit is ns, µs or ms; from one second on the output is hours, minutes and
// seconds, with the fraction on the seconds. Examples: 1500ns gives "1.5µs", 90s gives "1m30s" and
// 3600s gives "1h0m0s". The magnitude is taken in unsigned arithmetic so the most negative count
// does not overflow.
std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (neg) out += '-';
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1000000ULL) {
      AppendFrac(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      AppendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  std::uint64_t secs_total = u / 1000000000ULL;
  std::uint64_t nanos = u % 1000000000ULL;
  std::uint64_t h = secs_total / 3600;
  std::uint64_t m = (secs_total / 60) % 60;
  std::uint64_t s = secs_total % 60;
  if (h > 0) {
    out += std::to_string(h);
    out += 'h';
  }
  if (h > 0 || m > 0) {
    out += std::to_string(m);
    out += 'm';
  }
  AppendFrac(out, s * 1000000000ULL + nanos, 9);
  out += 's';
  return out;
}

namespace {

// A broken-down time plus the fraction and the UTC offset that a plain std::tm use does not carry
// here.
struct Broken {
  std::tm tm{};
  long nanos = 0;
  long offset = 0;  // seconds east of UTC
};

// Floors to whole seconds so nanos stays in [0, 1e9): -1ns gives second -1 and nanos 999999999.
// The offset is filled in only for local time, from tm_gmtoff.
Broken Break(SystemTime t, bool utc) {
  auto ns = t.time_since_epoch().count();
  std::int64_t secs = ns / 1000000000;
  long nanos = static_cast<long>(ns % 1000000000);
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  Broken b;
  b.nanos = nanos;
  if (utc) {
    gmtime_r(&tt, &b.tm);
  } else {
    localtime_r(&tt, &b.tm);
    b.offset = b.tm.tm_gmtoff;
  }
  return b;
}

void Pad(std::string& out, long v, int width) {
  // Digits written backwards into a local buffer: no string of its own per
  // field (every log line formats its time with seven of these).
  unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  char buf[24];
  char* const end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) out += '-';
  const auto len = static_cast<std::size_t>(end - p);
  // Width counts digits only and the sign comes first: Pad(-5, 3) writes "-005", and Pad(2024, 2)
  // writes "2024" unchanged.
  if (static_cast<int>(len) < width) out.append(width - len, '0');
  out.append(p, len);
}

// "2006-01-02<sep>15:04:05" of the broken-down time.
void AppendDateTime(std::string& out, const Broken& b, char sep) {
  // std::tm counts years from 1900 and months from 0.
  Pad(out, b.tm.tm_year + 1900L, 4);
  out += '-';
  Pad(out, b.tm.tm_mon + 1, 2);
  out += '-';
  Pad(out, b.tm.tm_mday, 2);
  out += sep;
  Pad(out, b.tm.tm_hour, 2);
  out += ':';
  Pad(out, b.tm.tm_min, 2);
  out += ':';
  Pad(out, b.tm.tm_sec, 2);
}

// The part of an RFC 3339 time that stays the same within one second: the
// date and time of day, and the zone. Kept per thread and per form (local,
// UTC) for the last second formatted; the local form is made again when the
// zone in force changed (tzset with another TZ).
struct SecondText {
  bool valid = false;
  std::int64_t secs = 0;
  const char* zone_name = nullptr;
  long zone_offset = 0;
  char date_time[24] = {};  // "2006-01-02T15:04:05"
  std::size_t date_time_len = 0;
  char zone[8] = {};  // "Z" or "+07:00"
  std::size_t zone_len = 0;
};

// Rebuilds the cached second only when the second changes or, for local time, the zone changes. It
// then appends the cached date and time, up to nine fraction digits and the cached zone. Example:
// 500ms past a whole UTC second ends in ".5Z".
void AppendRFC3339(std::string& out, SystemTime t, bool utc) {
  thread_local SecondText cache[2];
  SecondText& c = cache[utc ? 1 : 0];
  const auto ns = t.time_since_epoch().count();
  std::int64_t secs = ns / 1000000000;
  long nanos = static_cast<long>(ns % 1000000000);
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  if (!c.valid || c.secs != secs ||
      (!utc && (c.zone_name != tzname[0] || c.zone_offset != timezone))) {
    const Broken b = Break(t, utc);
    std::string text;
    AppendDateTime(text, b, 'T');
    // Both copies are clamped to their fixed buffers, so an unusually long text is cut rather than
    // overflowing them.
    c.date_time_len = std::min(text.size(), sizeof c.date_time);
    std::memcpy(c.date_time, text.data(), c.date_time_len);
    text.clear();
    if (b.offset == 0) {
      text += 'Z';
    } else {
      // The offset in seconds becomes ±HH:MM and any leftover seconds are dropped: -25200 gives
      // "-07:00".
      long off = b.offset;
      text += off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      Pad(text, off / 3600, 2);
      text += ':';
      Pad(text, (off / 60) % 60, 2);
    }
    c.zone_len = std::min(text.size(), sizeof c.zone);
    std::memcpy(c.zone, text.data(), c.zone_len);
    c.secs = secs;
    // Read after the conversion, which sets the zone up on first use.
    c.zone_name = tzname[0];
    c.zone_offset = timezone;
    c.valid = true;
  }
  out.append(c.date_time, c.date_time_len);
  if (nanos != 0) {
    // Nine digits, trailing zeros dropped.
    char f[10];
    f[0] = '.';
    // Digits are written from the right so that leading zeros stay: 5000 ns becomes ".000005" once
    // the trailing zeros go.
    for (int k = 9; k >= 1; --k) {
      f[k] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
    std::size_t len = 10;
    while (f[len - 1] == '0') --len;
    out.append(f, len);
  }
  out.append(c.zone, c.zone_len);
}

std::string RFC3339(SystemTime t, bool utc) {
  std::string out;
  out.reserve(40);  // the longest form, 2006-01-02T15:04:05.999999999-07:00, in one piece
  AppendRFC3339(out, t, utc);
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(SystemTime t) { return RFC3339(t, false); }
std::string FormatRFC3339NanoUTC(SystemTime t) { return RFC3339(t, true); }
void AppendRFC3339Nano(std::string& out, SystemTime t) { AppendRFC3339(out, t, false); }

// Gives the space-separated form with all nine fraction digits and no zone.
std::string FormatTimeText(SystemTime t, bool utc) {
  Broken b = Break(t, utc);
  std::string out;
  AppendDateTime(out, b, ' ');
  out += '.';
  Pad(out, b.nanos, 9);
  return out;
}

// Works on ASCII only; bytes from 0x80 on, and so every UTF-8 sequence, pass unchanged.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Gives c's simple case fold. ASCII letters are lowered directly. Other characters below
// kCaseFoldLimit go through a two-level table: c >> 7 picks a row of 128 deltas and c & 127 the
// delta added to c. Everything else is returned unchanged.
char32_t SimpleFoldRune(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  if (c >= detail::kCaseFoldLimit) return c;
  const std::size_t row = detail::kCaseFoldBlocks[c >> 7];
  return static_cast<char32_t>(static_cast<std::int32_t>(c) +
                               detail::kCaseFoldDeltas[row * 128 + (c & 127)]);
}

// The unsigned difference x - 'A' wraps for bytes below 'A', so one compare keeps only A to Z, and
// adding 32 lowers them. Non-ASCII bytes must match exactly.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (static_cast<unsigned>(x - 'A') < 26u) x = static_cast<unsigned char>(x + 32);
    if (static_cast<unsigned>(y - 'A') < 26u) y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Byte lengths may differ and still fold equal ("K" and the Kelvin sign):
  // compare character by character.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[j]);
    // When both bytes are ASCII a byte fold is enough. Otherwise both sides are decoded, even if
    // one of them is ASCII, so an ASCII letter can meet a multibyte character that folds to it.
    if ((x | y) < 0x80) {
      if (x != y && SimpleFoldRune(x) != SimpleFoldRune(y)) return false;
      ++i;
      ++j;
      continue;
    }
    char32_t ca, cb;
    i += DecodeRune(a, i, ca);
    j += DecodeRune(b, j, cb);
    if (ca != cb && SimpleFoldRune(ca) != SimpleFoldRune(cb)) return false;
  }
  // Both texts must end together; a prefix that folds equal is not enough.
  return i == a.size() && j == b.size();
}

// Folds s one character at a time. When from is given, it receives for each output byte the input
// offset of the character that byte came from, then s.size() at the end, so a span in the folded
// text maps back to input bytes. Example: "\xFF" becomes the three bytes of U+FFFD, and from
// becomes {0, 0, 0, 1}.
std::string FoldCase(std::string_view s, std::vector<std::size_t>* from) {
  std::string out;
  out.reserve(s.size());
  if (from != nullptr) {
    from->clear();
    from->reserve(s.size() + 1);
  }
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    const int n = DecodeRune(s, i, c);
    const std::size_t before = out.size();
    AppendRune(out, SimpleFoldRune(c));
    if (from != nullptr) from->insert(from->end(), out.size() - before, i);
    i += n;
  }
  if (from != nullptr) from->push_back(s.size());
  return out;
}

}  // namespace kit

namespace kit {

namespace {

// Characters copied as they are: printable ASCII other than '"' and '\'
// (and, in the HTML-safe table, other than <, > and &).
struct PlainJsonChars {
  bool plain[256] = {};
  bool html_plain[256] = {};
  constexpr PlainJsonChars() {
    for (int c = 0x20; c < 0x80; ++c) {
      plain[c] = c != '"' && c != '\\';
      html_plain[c] = plain[c] && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr PlainJsonChars kPlainJson;

#if defined(__SSE2__)
// Marks the bytes of sixteen that are not copied as they are: control
// characters and bytes from 0x80 on (both below 0x20 as signed bytes), the
// quote and the backslash, and with `html_safe` <, > and &.
unsigned EscapedBytes(__m128i x, bool html_safe) {
  __m128i m = _mm_or_si128(
      _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
  if (html_safe) {
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')),
                                                  _mm_cmpeq_epi8(x, _mm_set1_epi8('&')))));
  }
  // Gives one bit per byte, the lowest bit for the first byte, which is the order the callers'
  // countr_zero relies on.
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

// From this length on a text is escaped straight into the output; shorter
// ones (names, identifiers) are quicker run by run.
constexpr std::size_t kDirectFrom = 32;

// True when no byte of `s` (shorter than kDirectFrom) is escaped: its first
// and last sixteen, eight or four bytes (which may overlap) checked at once,
// every load within the text; the few bytes of a shorter one one by one.
bool ShortTextIsPlain(std::string_view s, bool html_safe) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 16) {
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    return (EscapedBytes(head, html_safe) | EscapedBytes(tail, html_safe)) == 0;
  }
  if (n >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
    // _mm_set_epi64x takes the high half first, so head lands in the low eight bytes.
    return EscapedBytes(_mm_set_epi64x(static_cast<long long>(tail), static_cast<long long>(head)),
                        html_safe) == 0;
  }
  if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    // The other eight bytes are plain letters.
    return EscapedBytes(_mm_set_epi32(0x61616161, 0x61616161, static_cast<int>(tail),
                                      static_cast<int>(head)),
                        html_safe) == 0;
  }
  const bool* plain = html_safe ? kPlainJson.html_plain : kPlainJson.plain;
  for (std::size_t i = 0; i < n; ++i) {
    if (!plain[static_cast<unsigned char>(p[i])]) return false;
  }
  return true;
}

#endif  // __SSE2__

// Long texts (a logged request, a body) are escaped straight into the
// output in one of three forms: the inside of a JSON string without and
// with the HTML escapes, and the HTML-safe form escaped once more (a JSON
// text carried inside a JSON log line's message), the last written in one
// pass rather than escaped twice. Runs of bytes that stay as they are go
// sixteen at a time.
enum JsonForm { kJsonOnce, kJsonHtml, kJsonTwice };

// What an ASCII byte becomes in each form: itself or its escape.
struct AsciiEscape {
  // size is the escape's length, from 1 to 7. text has room for a whole 8-byte copy, which the
  // direct writer uses.
  char text[8] = {};
  unsigned char size = 0;
};

struct AsciiEscapeTables {
  AsciiEscape form[3][128];
  constexpr AsciiEscapeTables() {
    constexpr char kHex[] = "0123456789abcdef";
    for (int c = 0; c < 128; ++c) {
      for (int f : {kJsonOnce, kJsonHtml}) {
        AsciiEscape& e = form[f][c];
        auto put = [&e](std::string_view t) {
          for (const char ch : t) e.text[e.size++] = ch;
        };
        const char letter = c == '"'    ? '"'
                            : c == '\\' ? '\\'
                            : c == '\n' ? 'n'
                            : c == '\r' ? 'r'
                            : c == '\t' ? 't'
                                        : 0;
        if (letter != 0) {
          put("\\");
          put(std::string_view(&letter, 1));
        } else if (c < 0x20 || (f == kJsonHtml && (c == '<' || c == '>' || c == '&'))) {
          put("\\u00");
          put(std::string_view(&kHex[c >> 4], 1));
          put(std::string_view(&kHex[c & 15], 1));
        } else {
          const char ch = static_cast<char>(c);
          put(std::string_view(&ch, 1));
        }
      }
      // The HTML-safe text is printable ASCII: escaped again, only its
      // quotes and backslashes change.
      const AsciiEscape& once = form[kJsonHtml][c];
      AsciiEscape& twice = form[kJsonTwice][c];
      for (int i = 0; i < once.size; ++i) {
        if (once.text[i] == '"' || once.text[i] == '\\') twice.text[twice.size++] = '\\';
        twice.text[twice.size++] = once.text[i];
      }
    }
  }
};
constexpr AsciiEscapeTables kAsciiEscapes;

// A byte that begins no valid character: U+FFFD.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// U+2028 and U+2029 in the HTML-safe form, and escaped once more.
constexpr std::string_view kLineSeparators[2][2] = {{"\\u2028", "\\u2029"},
                                                    {"\\\\u2028", "\\\\u2029"}};
// The longest text one input byte (or one character) becomes: \\u00XX.
constexpr std::size_t kLongestEscape = 7;

// Appends `s` in form F. Each round writes into the room it asked for and
// ends only when the next character's text does not fit. The first round
// takes the room the string already has, so a caller that reserved for the
// whole text gets it written in place; once that runs out, a round asks for
// room for the rest as it mostly comes out (a few escapes), and at least
// twice the capacity. The size used is the one asked for: the toolchain's
// library may pass the capacity instead.
template <JsonForm F>
void AppendEscapedDirect(std::string& out, std::string_view s) {
  // Every form but kJsonOnce also escapes <, > and & and the two line separators.
  constexpr bool kHtml = F != kJsonOnce;
  const AsciiEscape* const ascii = kAsciiEscapes.form[F];
  const char* p = s.data();
  const char* const end = p + s.size();
  bool ran_out = false;
  while (p < end) {
    const std::size_t used = out.size();
    const auto rest = static_cast<std::size_t>(end - p);
    std::size_t want = out.capacity();
    // A larger round is needed when the last one stopped for lack of room or when there is no
    // spare capacity. Example: used 100, capacity 100 and rest 80 give max(100 + 80 + 10 + 7, 200)
    // = 200.
    if (ran_out || want == used) {
      want = std::max(used + rest + rest / 8 + kLongestEscape, 2 * out.capacity());
    }
    ran_out = false;
    // The length the lambda returns becomes the string's size, so bytes written past d and room
    // left unused are dropped.
    out.resize_and_overwrite(want, [&](char* buf, std::size_t) {
      char* d = buf + used;
      char* const limit = buf + want;
      while (p < end) {
#if defined(__SSE2__)
        // Stores all sixteen bytes first and keeps only the plain prefix. The first marked byte,
        // an escape or a byte from 0x80 on, is handled below. The limit - d >= 16 test keeps the
        // store inside the buffer.
        if (end - p >= 16 && limit - d >= 16) {
          const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
          const unsigned marks = EscapedBytes(x, kHtml);
          if (marks == 0) {
            p += 16;
            d += 16;
            continue;
          }
          const int plain = std::countr_zero(marks);  // copied above
          p += plain;
          d += plain;
        }
#endif
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
          const AsciiEscape& e = ascii[c];
          // With eight bytes of room the whole entry is copied at once and only e.size bytes
          // count. The bytes past them are overwritten next or cut off by the returned size.
          if (limit - d >= 8) {
            std::memcpy(d, e.text, 8);
          } else if (limit - d >= e.size) {
            std::memcpy(d, e.text, e.size);
          } else {
            ran_out = true;
            break;
          }
          d += e.size;
          ++p;
          continue;
        }
        char32_t cp;
        // The offset is taken against s, so DecodeRune sees the text's real end.
        const int n = DecodeRune(s, static_cast<std::size_t>(p - s.data()), cp);
        std::string_view text(p, static_cast<std::size_t>(n));
        if (n == 1) {
          text = kReplacement;
        } else if (kHtml && (cp == 0x2028 || cp == 0x2029)) {
          // cp & 1 picks U+2028 (0) or U+2029 (1), and the row picks the once or the twice form.
          text = kLineSeparators[F == kJsonTwice][cp & 1];
        }
        if (static_cast<std::size_t>(limit - d) < text.size()) {
          ran_out = true;
          break;
        }
        std::memcpy(d, text.data(), text.size());
        d += text.size();
        p += n;
      }
      return static_cast<std::size_t>(d - buf);
    });
  }
}

// The size of `s` in form F: the bytes that stay as they are skipped
// sixteen at a time, the escaped ASCII bytes of sixteen counted together.
template <JsonForm F>
std::size_t EscapedSize(std::string_view s) {
  constexpr bool kHtml = F != kJsonOnce;
  const AsciiEscape* const ascii = kAsciiEscapes.form[F];
  const char* p = s.data();
  const char* const end = p + s.size();
  // Starts from the input length and adds each change. An escape of k bytes adds k - 1, a bad byte
  // adds 2 (U+FFFD takes three bytes), and a line separator adds 3 once or 4 twice.
  std::size_t size = s.size();
  while (p < end) {
#if defined(__SSE2__)
    if (end - p >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const unsigned marks = EscapedBytes(x, kHtml);
      if (marks == 0) {
        p += 16;
        continue;
      }
      // The ASCII bytes before the first byte from 0x80 on.
      const auto high = static_cast<unsigned>(_mm_movemask_epi8(x));
      // run is the number of ASCII bytes before the first byte from 0x80 on, or all sixteen; only
      // marks inside that run are ASCII escapes. Example: high 0b1000 gives run 3 and the mask
      // 0b111.
      const int run = high == 0 ? 16 : std::countr_zero(high);
      for (unsigned m = marks & ((1u << run) - 1); m != 0; m &= m - 1) {
        size += ascii[static_cast<unsigned char>(p[std::countr_zero(m)])].size - 1u;
      }
      p += run;
      // Otherwise p now sits on a byte from 0x80 on, which is decoded below.
      if (high == 0) continue;
    }
#endif
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      size += ascii[c].size - 1u;
      ++p;
      continue;
    }
    char32_t cp;
    const int n = DecodeRune(s, static_cast<std::size_t>(p - s.data()), cp);
    if (n == 1) {
      size += kReplacement.size() - 1;
    } else if (kHtml && (cp == 0x2028 || cp == 0x2029)) {
      size += kLineSeparators[F == kJsonTwice][0].size() - 3;
    }
    p += n;
  }
  return size;
}

}  // namespace

// With SSE2, a long text goes the table path, and a short one is copied whole when nothing in it
// needs escaping. Any other text, and every text without SSE2, goes run by run below, with the
// same escapes as the tables.
void AppendJsonEscaped(std::string& out, std::string_view s, bool html_safe) {
#if defined(__SSE2__)
  if (s.size() >= kDirectFrom) {
    if (html_safe) return AppendEscapedDirect<kJsonHtml>(out, s);
    return AppendEscapedDirect<kJsonOnce>(out, s);
  }
  // Most short texts (names, identifiers, times) are copied as they are.
  if (ShortTextIsPlain(s, html_safe)) {
    out.append(s);
    return;
  }
#endif
  static const char* hex = "0123456789abcdef";
  const bool* plain = html_safe ? kPlainJson.html_plain : kPlainJson.plain;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t run = i;
    while (run < s.size() && plain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (html_safe && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    int n = DecodeRune(s, i, cp);
    // Only a lone bad byte is replaced; a valid encoded U+FFFD has n == 3 and is copied.
    if (n == 1 && cp == 0xFFFD) {
      out += "\xEF\xBF\xBD";
    } else if (html_safe && (cp == 0x2028 || cp == 0x2029)) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

// Predicts the length of what AppendJsonEscaped writes for the same flag.
std::size_t JsonEscapedSize(std::string_view s, bool html_safe) {
  return html_safe ? EscapedSize<kJsonHtml>(s) : EscapedSize<kJsonOnce>(s);
}

// Writes the HTML-safe form escaped once more, in one pass and at any length; JsonEscapedTwiceSize
// gives its length.
void AppendJsonEscapedTwice(std::string& out, std::string_view s) {
  AppendEscapedDirect<kJsonTwice>(out, s);
}

std::size_t JsonEscapedTwiceSize(std::string_view s) { return EscapedSize<kJsonTwice>(s); }

// Checks whole sixteen-byte blocks while at least 32 bytes remain, then hands the last 16 to 31
// bytes, or a shorter text, to ShortTextIsPlain. Example: with 40 bytes, bytes 0 to 15 are checked
// here and bytes 16 to 39 there as head and tail.
bool IsPlainJsonText(std::string_view s, bool html_safe) {
#if defined(__SSE2__)
  std::size_t at = 0;
  for (; s.size() - at >= kDirectFrom; at += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
    if (EscapedBytes(x, html_safe) != 0) return false;
  }
  return ShortTextIsPlain(s.substr(at), html_safe);
#else
  const bool* plain = html_safe ? kPlainJson.html_plain : kPlainJson.plain;
  for (const char c : s) {
    if (!plain[static_cast<unsigned char>(c)]) return false;
  }
  return true;
#endif
}

std::string JsonEscape(std::string_view s, bool html_safe) {
  std::string out;
  out.reserve(s.size() + 8);
  AppendJsonEscaped(out, s, html_safe);
  return out;
}

// Keeps letters, digits and - _ . ~. Any other byte becomes %XX in upper-case hex, except a blank,
// which becomes + when blank_as_plus is set. Example: "a b/" gives "a%20b%2F", or "a+b%2F" with
// the flag.
std::string PercentEscape(std::string_view s, bool blank_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && blank_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes %XX with hex digits of either case and, with plus_as_blank, turns + into a blank. A %
// not followed by two hex digits is kept as it is: "%41%zz" gives "A%zz".
std::string PercentUnescape(std::string_view s, bool plus_as_blank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_as_blank) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 &&
               HexDigitValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// True only when some % is followed by two hex digits, the same test PercentUnescape uses to
// decode.
bool HasPercentEscape(std::string_view s) {
  for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    if (i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
      return true;
    }
  }
  return false;
}

// A lone "." or ".." would be read as a dot segment, and escaping its dots keeps it a plain name.
// PercentEscape leaves dots as they are, so these two cases are handled first.
std::string PathSegmentEscape(std::string_view s) {
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return PercentEscape(s, false);
}

// Writes two digits per byte, high nibble first: bytes 0F A0 give "0fa0".
std::string HexEncode(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out(2 * bytes.size(), '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 15];
  }
  return out;
}

}  // namespace kit
