/*
 * Renders values as text under printf-like verbs and runs the format loop that picks the verbs
 * out. VFormatTo scans the format, parses flags, width and precision into a FormatSpec, takes the
 * next FormatArg and calls its PrintTo with a FormatState that pairs the output string with that
 * spec. The Print functions here append to st.out and then pad the span they appended, measured
 * from the start offset they saved on entry. Integers and floats are padded by PadNumber, which
 * counts bytes and can put zeros after a sign; other values are padded by Pad, which counts UTF-8
 * characters.
 */
#include "kit/common/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "kit/common/error.h"
#include "kit/common/text.h"

namespace kit {
namespace fmt_detail {
namespace {

bool IsNumericVerb(char v) {
  return v == 'd' || v == 'x' || v == 'X' || v == 'o' || v == 'b' || v == 'f' || v == 'F' ||
         v == 'e' || v == 'E' || v == 'g' || v == 'G' || v == 'v';
}

// Number padding: with width 6 and the '0' flag, "-42" becomes "-00042" because the zeros go after
// the sign; with '-' it becomes "-42   ". Zeros are used only for numeric verbs, so %05s of a
// number still pads with blanks.
void PadNumber(FormatState& st, std::size_t start) {
  if (st.fs.width < 0) return;
  std::size_t len = st.out.size() - start;
  if (len >= static_cast<std::size_t>(st.fs.width)) return;
  std::size_t fill = st.fs.width - len;
  if (st.fs.minus) {
    st.out.append(fill, ' ');
  } else if (st.fs.zero && IsNumericVerb(st.fs.verb)) {
    std::size_t at = start;
    // Skips one leading sign character so the zeros land between the sign and the digits.
    if (at < st.out.size() && (st.out[at] == '-' || st.out[at] == '+' || st.out[at] == ' ')) ++at;
    st.out.insert(at, fill, '0');
  } else {
    st.out.insert(start, fill, ' ');
  }
}

void AppendUint(std::string& out, std::uint64_t v, int base, bool upper) {
  char buf[72];
  // The 72-byte buffer holds a 64-bit value in base 2 (64 digits), the longest case; to_chars
  // writes lower-case letters, which are raised to upper case below for %X.
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  if (upper) {
    for (char* p = buf; p != r.ptr; ++p) {
      if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
    }
  }
  out.append(buf, r.ptr);
}

void PrintInteger(FormatState& st, bool negative, std::uint64_t mag) {
  std::size_t start = st.out.size();
  char verb = st.fs.verb;
  // %c and %q treat the magnitude as a code point and are padded as text, not as a number.
  if (verb == 'c') {
    AppendRune(st.out, static_cast<char32_t>(mag));
    Pad(st, start);
    return;
  }
  if (verb == 'q') {
    std::string one;
    AppendRune(one, static_cast<char32_t>(mag));
    st.out += '\'';
    // Quote wraps its text in double quotes; they are cut off and replaced with single quotes, so
    // 'a' prints as 'a' while escapes inside are kept.
    std::string q = Quote(one);
    st.out += q.substr(1, q.size() - 2);
    st.out += '\'';
    Pad(st, start);
    return;
  }
  // Float verbs on an integer go through PrintFloat, which does its own padding, so this path
  // returns without PadNumber.
  if (verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E' || verb == 'g' || verb == 'G') {
    double d = negative ? -static_cast<double>(mag) : static_cast<double>(mag);
    PrintFloat(st, d, 64);
    return;
  }
  if (negative) {
    st.out += '-';
  } else if (st.fs.plus) {
    st.out += '+';
  } else if (st.fs.space) {
    st.out += ' ';
  }
  int base = 10;
  bool upper = false;
  if (verb == 'x') base = 16;
  if (verb == 'X') base = 16, upper = true;
  if (verb == 'o') base = 8;
  if (verb == 'b') base = 2;
  // The # prefix goes before the digits, so the precision zeros below go after it: %#.4x of 255
  // gives "0x00ff".
  if (st.fs.sharp && base == 16) st.out += upper ? "0X" : "0x";
  if (st.fs.sharp && base == 8) st.out += '0';
  std::size_t digits_at = st.out.size();
  AppendUint(st.out, mag, base, upper);
  // Precision is a minimum digit count: %.5d of 42 gives "00042"; the digits alone are counted,
  // not the sign or prefix.
  if (st.fs.precision >= 0) {
    std::size_t nd = st.out.size() - digits_at;
    if (nd < static_cast<std::size_t>(st.fs.precision)) {
      st.out.insert(digits_at, st.fs.precision - nd, '0');
    }
  }
  PadNumber(st, start);
}

// Shortest decimal digits and exponent of a finite non-negative value.
void ShortestDigits(double v, int bits, std::string& digits, int& exp10) {
  char buf[64];
  std::to_chars_result r;
  if (bits == 32) {
    // For 32-bit values, rounding to float first gives the shortest digits of the float, such as
    // "0.1" rather than the double's longer expansion.
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  std::string_view s(buf, r.ptr - buf);
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits.clear();
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

void AppendExp(std::string& out, int exp10, char e) {
  out += e;
  // The exponent always has a sign and at least two digits: 3 gives "e+03", -12 gives "e-12".
  out += exp10 < 0 ? '-' : '+';
  int a = exp10 < 0 ? -exp10 : exp10;
  if (a < 10) out += '0';
  out += std::to_string(a);
}

// %v and shortest %g: exponent form when the exponent is below -4 or at
// least `eprec`.
void AppendShortest(std::string& out, double v, int bits, int eprec, char e) {
  std::string digits;
  int exp10 = 0;
  ShortestDigits(v, bits, digits, exp10);
  // 1e6 gives digits "1" and exp10 6, so it prints "1e+06"; 0.00012 has exp10 -4 and stays in
  // plain form.
  if (exp10 < -4 || exp10 >= eprec) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    AppendExp(out, exp10, e);
    return;
  }
  if (exp10 < 0) {
    // A negative exponent needs -exp10-1 zeros after the point: 0.00012 gives "0." then three
    // zeros then "12".
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
    return;
  }
  std::size_t int_len = static_cast<std::size_t>(exp10) + 1;
  // Digits run out before the decimal point: digits "12" with exp10 3 gives "1200". Otherwise the
  // point splits the digits: "12345" with int_len 4 gives "1234.5".
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
}

}  // namespace

void Pad(FormatState& st, std::size_t start) {
  if (st.fs.width < 0) return;
  std::size_t len = st.out.size() - start;
  // Width counts characters, not bytes.
  std::size_t chars = 0;
  for (std::size_t i = start; i < st.out.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "é" (two bytes)
    // counts as one character.
    if ((static_cast<unsigned char>(st.out[i]) & 0xC0) != 0x80) ++chars;
  }
  (void)len;
  if (chars >= static_cast<std::size_t>(st.fs.width)) return;
  std::size_t fill = st.fs.width - chars;
  if (st.fs.minus) {
    st.out.append(fill, ' ');
  } else {
    // Unlike PadNumber, zeros here go in front of the whole text, with no special place for a
    // sign.
    st.out.insert(start, fill, st.fs.zero ? '0' : ' ');
  }
}

void PrintString(FormatState& st, std::string_view s) {
  std::size_t start = st.out.size();
  switch (st.fs.verb) {
    case 'q':
      st.out += Quote(s);
      break;
    case 'x':
    case 'X': {
      static const char* lower = "0123456789abcdef";
      static const char* upper = "0123456789ABCDEF";
      const char* digits = st.fs.verb == 'x' ? lower : upper;
      for (unsigned char c : s) {
        // Each byte becomes two hex digits, high nibble first: "hi" gives "6869".
        st.out += digits[c >> 4];
        st.out += digits[c & 15];
      }
      break;
    }
    case 'v':
      // %#v quotes the text, as %q does; plain %v falls through to %s.
      if (st.fs.sharp) {
        st.out += Quote(s);
        break;
      }
      [[fallthrough]];
    default:
      if (st.fs.precision >= 0) {
        // Precision cuts to that many characters.
        std::size_t i = 0;
        int n = 0;
        // Counts code points, not bytes: %.2s of "héllo" copies "hé", which is three bytes.
        while (i < s.size() && n < st.fs.precision) {
          char32_t cp;
          i += DecodeRune(s, i, cp);
          ++n;
        }
        st.out.append(s.substr(0, i));
      } else {
        st.out.append(s);
      }
  }
  Pad(st, start);
}

void PrintBytes(FormatState& st, std::span<const std::uint8_t> b) {
  // These verbs print the bytes as one text; any other verb prints them as a list of numbers, such
  // as [104 105].
  if (st.fs.verb == 's' || st.fs.verb == 'q' || st.fs.verb == 'x' || st.fs.verb == 'X') {
    PrintString(st, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    return;
  }
  PrintRange(st, b);
}

void PrintBool(FormatState& st, bool b) {
  std::size_t start = st.out.size();
  st.out += b ? "true" : "false";
  Pad(st, start);
}

void PrintInt(FormatState& st, std::int64_t v) {
  bool neg = v < 0;
  // Subtracts in unsigned arithmetic, so INT64_MIN gives a magnitude of 2^63 without negating a
  // signed value.
  std::uint64_t mag = neg ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v)
                          : static_cast<std::uint64_t>(v);
  PrintInteger(st, neg, mag);
}

void PrintUint(FormatState& st, std::uint64_t v) { PrintInteger(st, false, v); }

void PrintChar(FormatState& st, char32_t c) {
  if (st.fs.verb == 'v' || st.fs.verb == 'd') {
    PrintInteger(st, false, c);
    return;
  }
  PrintInteger(st, false, c);
}

void PrintFloat(FormatState& st, double v, int bits) {
  std::size_t start = st.out.size();
  char verb = st.fs.verb;
  // Verbs that have no float meaning fall back to the shortest %v form rather than giving an error
  // text.
  if (verb == 'd' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X' || verb == 'o' ||
      verb == 'b' || verb == 'c') {
    verb = 'v';
  }
  // NaN prints with no sign, even with the + flag.
  if (std::isnan(v)) {
    st.out += "NaN";
    Pad(st, start);
    return;
  }
  if (std::signbit(v)) {
    st.out += '-';
  } else if (st.fs.plus) {
    st.out += '+';
  } else if (st.fs.space) {
    st.out += ' ';
  }
  double a = std::fabs(v);
  if (std::isinf(a)) {
    // Infinity always carries a sign: with no flag, +Inf still prints as "+Inf".
    if (st.out.size() == start) st.out += '+';
    st.out += "Inf";
    Pad(st, start);
    return;
  }
  char buf[512];
  switch (verb) {
    case 'f':
    case 'F': {
      int prec = st.fs.precision < 0 ? 6 : st.fs.precision;
      auto r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(a),
                                          std::chars_format::fixed, prec)
                          : std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, prec);
      // Falls back to snprintf when to_chars reports an error, such as digits that do not fit in
      // buf.
      if (r.ec != std::errc()) {
        std::snprintf(buf, sizeof buf, "%.*f", prec, a);
        st.out += buf;
      } else {
        st.out.append(buf, r.ptr);
      }
      break;
    }
    case 'e':
    case 'E': {
      int prec = st.fs.precision < 0 ? 6 : st.fs.precision;
      // to_chars in scientific form with a precision writes at least two exponent digits, so 1.5
      // with the default precision gives "1.500000e+00".
      auto r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(a),
                                          std::chars_format::scientific, prec)
                          : std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific,
                                          prec);
      std::string s(buf, r.ptr);
      if (verb == 'E') {
        for (char& c : s) {
          if (c == 'e') c = 'E';
        }
      }
      st.out += s;
      break;
    }
    case 'g':
    case 'G':
      if (st.fs.precision < 0) {
        AppendShortest(st.out, a, bits, 6, verb == 'G' ? 'E' : 'e');
      } else {
        // With an explicit precision %g follows C's rules; without one the shortest-digit form
        // above is used, with the same exponent threshold of 6 as %v.
        std::snprintf(buf, sizeof buf, verb == 'G' ? "%.*G" : "%.*g", st.fs.precision, a);
        st.out += buf;
      }
      break;
    default:
      AppendShortest(st.out, a, bits, 6, 'e');
  }
  PadNumber(st, start);
}

void PrintNil(FormatState& st) {
  std::size_t start = st.out.size();
  st.out += "<nil>";
  Pad(st, start);
}

void PrintError(FormatState& st, const Error& e) {
  std::size_t start = st.out.size();
  std::string text = e.Text();
  if (st.fs.verb == 'q') {
    st.out += Quote(text);
  } else {
    st.out += text;
  }
  if (st.fs.plusplus) {
    // The causes the text does not already show.
    for (const Error* c = e.cause(); c != nullptr; c = c->cause()) {
      std::string ct = c->Text();
      if (!ct.empty() && text.find(ct) == std::string::npos) {
        st.out += ": ";
        st.out += ct;
        text += ct;
      }
    }
  }
  Pad(st, start);
}

void PrintDuration(FormatState& st, std::chrono::nanoseconds d) {
  // %d of a duration prints its nanosecond count; other verbs print FormatDuration's text.
  if (st.fs.verb == 'd') {
    PrintInt(st, d.count());
    return;
  }
  std::size_t start = st.out.size();
  st.out += FormatDuration(d);
  Pad(st, start);
}

void PrintPointer(FormatState& st, const void* p) {
  std::size_t start = st.out.size();
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
  st.out += buf;
  Pad(st, start);
}

}  // namespace fmt_detail

std::string VFormat(std::string_view format, std::span<const FormatArg> args,
                    std::vector<const Error*>* wrapped) {
  std::string out;
  VFormatTo(out, format, args, wrapped);
  return out;
}

void VFormatTo(std::string& out, std::string_view format, std::span<const FormatArg> args,
               std::vector<const Error*>* wrapped) {
  // Reserves the format length plus 16 bytes per argument, to reduce reallocation while appending.
  out.reserve(out.size() + format.size() + 16 * args.size());
  // Index of the next argument to take; '*' widths and precisions take arguments from this index
  // too.
  std::size_t next = 0;
  std::size_t i = 0;
  const std::size_t n = format.size();
  while (i < n) {
    std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    FormatSpec fs;
    // Flags.
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '+') {
        // A second '+' marks %++v; the first sets only plus.
        if (fs.plus) fs.plusplus = true;
        fs.plus = true;
      } else if (c == '-') {
        fs.minus = true;
      } else if (c == '#') {
        fs.sharp = true;
      } else if (c == '0') {
        // A '0' after '-' is ignored; in the order "0-" both flags are set, and the padding code
        // checks minus first, so '-' still wins.
        fs.zero = !fs.minus;
      } else if (c == ' ') {
        fs.space = true;
      } else {
        break;
      }
    }
    // A '*' takes the width or precision from the next argument, which must be an integer. A
    // negative width turns into left alignment; a negative precision is kept as it is. Written
    // numbers stop growing at 1000000.
    auto read_num = [&](int& target) {
      if (i < n && format[i] == '*') {
        ++i;
        if (next < args.size() && args[next].as_int()) {
          target = static_cast<int>(*args[next].as_int());
          if (target < 0 && &target == &fs.width) {
            fs.minus = true;
            target = -target;
          }
        } else {
          out += "%!(BADWIDTH)";
        }
        ++next;
        return;
      }
      if (i < n && format[i] >= '0' && format[i] <= '9') {
        target = 0;
        while (i < n && format[i] >= '0' && format[i] <= '9') {
          target = target * 10 + (format[i] - '0');
          if (target > 1000000) target = 1000000;
          ++i;
        }
      }
    };
    read_num(fs.width);
    if (i < n && format[i] == '.') {
      ++i;
      fs.precision = 0;
      read_num(fs.precision);
    }
    // A format that ends after flags or a width, such as "%5", has no verb and stops the scan
    // here.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one character (one UTF-8 sequence).
    char32_t verb_cp;
    int verb_len = DecodeRune(format, i, verb_cp);
    std::string_view verb_text = format.substr(i, verb_len);
    i += verb_len;
    // "%%" takes no argument, even when flags or a width came before it.
    if (verb_cp == '%') {
      out += '%';
      continue;
    }
    // A verb with no argument left prints, for example, "%!d(MISSING)"; scanning goes on, so later
    // verbs report the same.
    if (next >= args.size()) {
      out += "%!";
      out += verb_text;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    // Non-ASCII verbs become '?', which kVerbs does not contain, so they are reported with their
    // original text, such as "%!é(int=5)".
    char verb = verb_cp < 128 ? static_cast<char>(verb_cp) : '?';
    if (verb == 'w') {
      // %w reports its error to the caller through `wrapped`, then prints as %v.
      if (wrapped != nullptr && arg.error() != nullptr) wrapped->push_back(arg.error());
      verb = 'v';
    }
    static const std::string_view kVerbs = "vsqdxXobtfFeEgGcTpU";
    if (kVerbs.find(verb) == std::string_view::npos) {
      out += "%!";
      out += verb_text;
      out += '(';
      out += arg.type_name();
      out += '=';
      FormatState st{out, FormatSpec{}};
      arg.PrintTo(st);
      out += ')';
      continue;
    }
    // %T prints only the type name and still takes up the argument.
    if (verb == 'T') {
      out += arg.type_name();
      continue;
    }
    fs.verb = verb;
    if (verb == 'v') {
      // For %v the plus flag asks for field names, not signs.
      fs.plusv = fs.plus;
      fs.plus = false;
    }
    FormatState st{out, fs};
    arg.PrintTo(st);
  }
  // Arguments never taken by a verb are listed after the output, such as "%!(EXTRA int=1,
  // string=x)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].type_name();
      out += '=';
      FormatState st{out, FormatSpec{}};
      args[k].PrintTo(st);
    }
    out += ')';
  }
}

std::string VPrint(std::span<const FormatArg> args) {
  std::string out;
  // Starting as true means no blank is added before the first operand; Sprint(1, 2, "a", 3) gives
  // "1 2a3".
  bool prev_string = true;
  for (std::size_t k = 0; k < args.size(); ++k) {
    bool is_string = std::string_view(args[k].type_name()) == "string";
    if (k > 0 && !is_string && !prev_string) out += ' ';
    FormatState st{out, FormatSpec{}};
    args[k].PrintTo(st);
    prev_string = is_string;
  }
  return out;
}

bool FormatValue::operator==(const FormatValue& o) const {
  if (v_.index() != o.v_.index()) return false;
  // Printed values compare by both stored forms; the variant index was checked first, so get
  // cannot throw.
  if (auto* p = std::get_if<Printed>(&v_)) {
    const auto& q = std::get<Printed>(o.v_);
    return p->plain == q.plain && p->detailed == q.detailed;
  }
  return std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        // Printed has no operator==, so this branch lets the visit compile; the check above
        // already handled Printed.
        if constexpr (std::is_same_v<A, Printed>) {
          return false;
        } else {
          return a == std::get<A>(o.v_);
        }
      },
      v_);
}

void KitFormat(FormatState& st, const FormatValue& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, FormatValue::Printed>) {
          std::size_t start = st.out.size();
          // An owned value keeps only two forms: %+v, %++v and %#v all print the field-named form,
          // and every other verb prints the plain one.
          st.out += (st.fs.plusv || st.fs.plusplus || st.fs.sharp) ? x.detailed : x.plain;
          fmt_detail::Pad(st, start);
        } else {
          fmt_detail::Print(st, x);
        }
      },
      v.storage());
}

}  // namespace kit
