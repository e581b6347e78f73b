// Text forms shared by the whole system: quoting, number parsing, durations
// and time texts, UTF-8 checks.
//
// Thread-safe: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"

namespace kit {

// A double-quoted literal: '"' and '\' escaped, \a \b \f \n \r \t \v, other
// control bytes and bytes that begin no valid UTF-8 character as \xhh,
// non-printable characters as \uhhhh or \Uhhhhhhhh, all else unchanged.
std::string Quote(std::string_view s);

// Reverses Quote; also takes a back-quoted raw literal (carriage returns
// dropped) and a single-quoted literal of exactly one character. Anything
// else is the plain error "invalid syntax".
Result<std::string> Unquote(std::string_view s);

// A signed 64-bit decimal: optional sign, digits only. Errors are plain
// (uncoded) errors naming the text and "invalid syntax" or "value out of range".
Result<std::int64_t> ParseInt(std::string_view s);
// Decimal or hexadecimal floating point, NaN, Inf and Infinity in any case,
// with an optional sign; rounded to `bits` (32 or 64) of precision.
Result<double> ParseFloat(std::string_view s, int bits = 64);
// "1", "t", "T", "TRUE", "true", "True" and the false forms; nullopt otherwise.
std::optional<bool> ParseBoolText(std::string_view s);

// "1.503ms", "2.25s", "1h2m3.5s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the
// zone offset of the local zone ("Z" for UTC), e.g. 2024-01-31T09:05:00.123+07:00.
std::string FormatRFC3339Nano(SystemTime t);
// Appends the same text to `out`.
void AppendRFC3339Nano(std::string& out, SystemTime t);
// Same in UTC.
std::string FormatRFC3339NanoUTC(SystemTime t);
// "2024-01-01 00:00:00.000000001": local time with nine nanosecond digits.
std::string FormatTimeText(SystemTime t, bool utc = false);

// UTF-8: decodes one character at s[i]; returns its length (1 for an invalid
// byte, with `cp` set to U+FFFD).
int DecodeRune(std::string_view s, std::size_t i, char32_t& cp);
void AppendRune(std::string& out, char32_t cp);
bool IsPrintableRune(char32_t cp);
// Every invalid byte replaced by U+FFFD.
std::string ValidUtf8(std::string_view s);

// The inside of a JSON string literal (no quote marks): '"' and '\' escaped,
// \n \r \t, other control characters as \u00XX, invalid UTF-8 as U+FFFD;
// with `html_safe` also <, >, & as \u003c, \u003e, \u0026 and U+2028, U+2029
// as \u2028, \u2029.
std::string JsonEscape(std::string_view s, bool html_safe = true);
// AppendJsonEscaped and AppendJsonEscapedTwice reallocate `out` only when
// what they append does not fit in its capacity.
void AppendJsonEscaped(std::string& out, std::string_view s, bool html_safe = true);
// The number of bytes AppendJsonEscaped(out, s, html_safe) appends; equal
// to s.size() exactly when it appends `s` unchanged.
std::size_t JsonEscapedSize(std::string_view s, bool html_safe = true);
// The HTML-safe escape of `s` escaped once more (without the HTML escapes),
// as a JSON text carried inside a JSON string holds it: what
// AppendJsonEscaped(out, JsonEscape(s, true), false) appends, written in one
// pass without the once-escaped copy.
void AppendJsonEscapedTwice(std::string& out, std::string_view s);
// The number of bytes AppendJsonEscapedTwice(out, s) appends; equal to
// s.size() exactly when it appends `s` unchanged.
std::size_t JsonEscapedTwiceSize(std::string_view s);
// True when every byte of `s` is printable ASCII that AppendJsonEscaped
// copies as it is (it then appends `s` unchanged); false for any other byte.
bool IsPlainJsonText(std::string_view s, bool html_safe = true);
// Appends `,"key":"text"` (without the comma when `first`) in one step when
// neither needs an escape, and returns true; appends nothing and returns
// false otherwise. `quote` stands for each quotation mark: `\"` writes the
// member as it reads once escaped again as a JSON text.
inline bool AppendPlainJsonMember(std::string& out, std::string_view key, std::string_view text,
                                  bool first, bool html_safe = true,
                                  std::string_view quote = "\"") {
  if (!IsPlainJsonText(key, html_safe) || !IsPlainJsonText(text, html_safe)) return false;
  const std::size_t at = out.size();
  const std::size_t size = at + (first ? 0 : 1) + 4 * quote.size() + 1 + key.size() + text.size();
  out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    char* d = buf + at;
    auto put = [&d](std::string_view s) {
      if (!s.empty()) std::memcpy(d, s.data(), s.size());
      d += s.size();
    };
    if (!first) *d++ = ',';
    put(quote);
    put(key);
    put(quote);
    *d++ = ':';
    put(quote);
    put(text);
    put(quote);
    return size;
  });
  return true;
}

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
// `s` with every character replaced by the one it folds to (SimpleFoldRune)
// and every invalid byte by U+FFFD, so that EqualFold(a, b) is exactly
// FoldCase(a) == FoldCase(b): the Kelvin sign reads "k", the long s "s".
// With `from`, also the offset in `s` of the character each byte of the
// result comes from, and s.size() after the last.
std::string FoldCase(std::string_view s, std::vector<std::size_t>* from = nullptr);
// Letter case of ASCII letters only: for protocol tokens such as HTTP header
// names, where "\u017F" (long s) or the Kelvin sign must not stand for "s"
// or "k".
bool AsciiEqualFold(std::string_view a, std::string_view b);

// URL escapes. PercentEscape: letters, digits and "-._~" kept, every other
// byte as %XX (upper-case hex), a blank as "+" when `blank_as_plus`.
// QueryEscape: a query component (blank as "+"). PathSegmentEscape: one path
// segment; a segment "." or ".." as "%2E" or "%2E%2E" so it cannot step out.
std::string PercentEscape(std::string_view s, bool blank_as_plus);
inline std::string QueryEscape(std::string_view s) { return PercentEscape(s, true); }
std::string PathSegmentEscape(std::string_view s);
// The reverse: every %XX decoded (a broken escape is kept as it is), a "+"
// as a blank when `plus_as_blank` (query components).
std::string PercentUnescape(std::string_view s, bool plus_as_blank);
// Whether `s` holds an escape that PercentUnescape decodes: "%" and two hex
// digits.
bool HasPercentEscape(std::string_view s);

// The hexadecimal text of bytes, lower-case unless `upper`.
std::string HexEncode(std::string_view bytes, bool upper = false);

}  // namespace kit
