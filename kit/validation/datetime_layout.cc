// The datetime rule: a text checked against a layout written with the
// reference time.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "kit/validation/rules.h"
#include "kit/validation/text_checks.h"

namespace kit::validation::detail {
namespace {

// ---- datetime layouts ------------------------------------------------------------------
//
// Layouts are written with the reference time Mon Jan 2 15:04:05 MST 2006:
// 2006 06 / January Jan 1 01 / Monday Mon / 2 02 _2 / 002 __2 / 15 3 03 /
// 4 04 / 5 05 / PM pm / MST / -0700 -07:00 -07 -070000 -07:00:00 and the
// Z forms / .000 .999 ,000 fractions. Everything else must match literally.

enum Std {
  // Kinds of layout element NextChunk can find; kNoStd means the rest of the layout holds none and
  // is matched literally.
  kNoStd,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9
};

// One split of a layout: the literal text before the element, the element itself, the count of 0s
// or 9s for a fraction element, and the layout after it.
struct Chunk {
  std::string_view prefix;
  Std std = kNoStd;
  int frac_digits = 0;
  std::string_view suffix;
};

// Keeps "Jan" and "Mon" from being taken inside longer words: in "Month", "Mon" is followed by
// 't', so it is not a weekday, and the 'M' stays literal because "MST" does not match either.
bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// Scans from the left and splits at the first element found, so an element earlier in the layout
// always wins over a later one.
Chunk NextChunk(std::string_view l) {
  auto at = [&](std::size_t i, std::string_view lit) { return l.substr(i, lit.size()) == lit; };
  for (std::size_t i = 0; i < l.size(); ++i) {
    auto ret = [&](Std s, std::size_t len) {
      return Chunk{l.substr(0, i), s, 0, l.substr(i + len)};
    };
    switch (l[i]) {
      case 'J':
        if (at(i, "January")) return ret(kLongMonth, 7);
        if (at(i, "Jan") && !StartsWithLower(l.substr(i + 3))) return ret(kMonth, 3);
        break;
      case 'M':
        if (at(i, "Monday")) return ret(kLongWeekDay, 6);
        if (at(i, "Mon") && !StartsWithLower(l.substr(i + 3))) return ret(kWeekDay, 3);
        if (at(i, "MST")) return ret(kTZ, 3);
        break;
      case '0':
        // "01" to "06" index the table by the second digit: "04" gives index 3, kZeroMinute, and
        // "06" gives kYear, the two-digit year.
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static constexpr Std kZero[] = {kZeroMonth,  kZeroDay,    kZeroHour12,
                                          kZeroMinute, kZeroSecond, kYear};
          return ret(kZero[l[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return ret(kZeroYearDay, 3);
        break;
      case '1':
        if (at(i, "15")) return ret(kHour, 2);
        // Every '1' not starting "15" is a month number. "10" therefore becomes kNumMonth followed
        // by a literal "0".
        return ret(kNumMonth, 1);
      case '2':
        if (at(i, "2006")) return ret(kLongYear, 4);
        return ret(kDay, 1);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a long year whose '_' stays in the literal prefix; it is tested before "_2"
          // so the year is not read as a padded day.
          if (at(i, "_2006")) return Chunk{l.substr(0, i + 1), kLongYear, 0, l.substr(i + 5)};
          return ret(kUnderDay, 2);
        }
        if (at(i, "__2")) return ret(kUnderYearDay, 3);
        break;
      case '3':
        return ret(kHour12, 1);
      case '4':
        return ret(kMinute, 1);
      case '5':
        return ret(kSecond, 1);
      case 'P':
        if (at(i, "PM")) return ret(kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return ret(kpm, 2);
        break;
      case '-':
        // Longer forms come first because "-0700" is a prefix of "-070000" and "-07" a prefix of
        // every form; in the other order "-070000" would parse as "-0700" plus a literal "00".
        if (at(i, "-070000")) return ret(kNumSecondsTz, 7);
        if (at(i, "-07:00:00")) return ret(kNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return ret(kNumTZ, 5);
        if (at(i, "-07:00")) return ret(kNumColonTZ, 6);
        if (at(i, "-07")) return ret(kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return ret(kISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return ret(kISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return ret(kISO8601TZ, 5);
        if (at(i, "Z07:00")) return ret(kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return ret(kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char ch = l[i + 1];
          std::size_t j = i + 1;
          while (j < l.size() && l[j] == ch) ++j;
          // A run of 0s or 9s followed by another digit is no fraction. In ".0001" the '.' stays
          // literal, and scanning goes on until the "01" is found as a zero-padded month.
          if (j >= l.size() || !IsDigit(l[j])) {
            Chunk c{l.substr(0, i), ch == '0' ? kFracSecond0 : kFracSecond9,
                    static_cast<int>(j - (i + 1)), l.substr(j)};
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // The whole remaining layout is literal.
  return Chunk{l, kNoStd, 0, {}};
}

bool DigitAt(std::string_view s, std::size_t i) { return i < s.size() && IsDigit(s[i]); }

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // Takes two digits whenever two are present: "7:" gives 7, while "123" gives 12 and leaves "3"
  // in the value for the next step.
  if (!DigitAt(s, 0)) return false;
  if (!DigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool GetNum3(std::string_view& s, bool fixed, int& out) {
  int n = 0;
  std::size_t i = 0;
  // Reads up to three digits; the fixed form (from "002") needs all three, so "7" passes only for
  // "__2".
  for (; i < 3 && DigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(i);
  return true;
}

// A signed decimal made only of digits after its sign.
bool Atoi(std::string_view s, long long& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // At most 18 digits keep stoll within long long, since 10^18 is below its maximum of about
  // 9.2·10^18.
  if (!AllDigits(s) || s.size() > 18) return false;
  out = std::stoll(std::string(s));
  if (neg) out = -out;
  return true;
}

// The first entry matching the start of the value wins and is consumed. n bounds the search
// because the day tables fill only 7 of their 12 slots, and an empty name in a later slot would
// match any value.
bool LookupName(const std::array<std::string_view, 12>& tab, std::size_t n, std::string_view& s,
                int& index) {
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view name = tab[i];
    if (s.size() >= name.size() && EqualFold(s.substr(0, name.size()), name)) {
      index = static_cast<int>(i);
      s.remove_prefix(name.size());
      return true;
    }
  }
  return false;
}

constexpr std::array<std::string_view, 12> kShortMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 12> kLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 12> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kLongDays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Consumes the literal `prefix`; a run of blanks matches a run of blanks.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

bool LeadingInt(std::string_view s, long long& x, std::size_t& used) {
  x = 0;
  used = 0;
  while (used < s.size() && IsDigit(s[used])) {
    // Stops before x·10 can pass 2^62, so the accumulator never overflows; such an offset is then
    // refused by its caller.
    if (x > (1LL << 62) / 10) return false;
    x = x * 10 + (s[used] - '0');
    ++used;
  }
  return true;
}

std::size_t SignedOffset(std::string_view v) {
  if (v.empty() || (v[0] != '-' && v[0] != '+')) return 0;
  long long x;
  std::size_t used;
  // Offsets are hours 0 to 23 right after the sign, so "+5" is 2 characters long and "+24" gives
  // 0.
  if (!LeadingInt(v.substr(1), x, used) || used == 0 || x > 23) return 0;
  return 1 + used;
}

// The length of a time-zone abbreviation at the start of v, or 0. Examples: "GMT+3" gives 3+2 = 5,
// "PST" gives 3, "CEST" gives 4 because its fourth letter is 'T', and "ABCD" gives 0.
std::size_t TimeZoneLength(std::string_view v) {
  if (v.size() < 3) return 0;
  if (v.substr(0, 4) == "ChST" || v.substr(0, 4) == "MeST") return 4;
  if (v.substr(0, 3) == "GMT") return v.size() == 3 ? 3 : 3 + SignedOffset(v.substr(3));
  if (v[0] == '+' || v[0] == '-') return SignedOffset(v);
  std::size_t upper = 0;
  while (upper < 6 && upper < v.size() && v[upper] >= 'A' && v[upper] <= 'Z') ++upper;
  switch (upper) {
    case 5:
      return v[4] == 'T' ? 5 : 0;
    case 4:
      return v[3] == 'T' || v.substr(0, 4) == "WITA" ? 4 : 0;
    case 3:
      return 3;
    default:
      return 0;
  }
}

// n counts the separator too, capped at 10 so at most 9 digits are checked: for ".1234567890123"
// with n 14, only ".123456789" is examined.
bool Fraction(std::string_view value, std::size_t n) {
  if (value.empty() || (value[0] != '.' && value[0] != ',')) return false;
  if (n > 10) n = 10;
  long long ns;
  return Atoi(value.substr(1, n - 1), ns) && ns >= 0;
}

bool IsLeap(long long y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1 to 12: it indexes the table directly.
int DaysIn(int month, long long year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

}  // namespace

bool IsDatetime(std::string_view value, std::string_view layout) {
  long long year = 0;
  int month = -1, day = -1, yday = -1, hour = 0;
  bool pm = false, am = false;
  for (;;) {
    Chunk c = NextChunk(layout);
    if (!Skip(value, c.prefix)) return false;
    if (c.std == kNoStd) {
      if (!value.empty()) return false;
      break;
    }
    layout = c.suffix;
    int n = 0;
    bool ok = true;
    switch (c.std) {
      case kYear: {
        long long y;
        if (value.size() < 2 || !Atoi(value.substr(0, 2), y)) return false;
        value.remove_prefix(2);
        // Two-digit years pivot at 69: "69" to "99" give 1969 to 1999, and "00" to "68" give 2000
        // to 2068.
        year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case kLongYear:
        // The first character must be a digit because Atoi would also take a sign, as in "-123".
        if (value.size() < 4 || !IsDigit(value[0]) || !Atoi(value.substr(0, 4), year)) return false;
        value.remove_prefix(4);
        break;
      case kMonth:
        ok = LookupName(kShortMonths, 12, value, month);
        // LookupName gives a 0-based index, so 1 is added to get January as 1; on failure ok is
        // false and the shifted value is never used.
        ++month;
        break;
      case kLongMonth:
        ok = LookupName(kLongMonths, 12, value, month);
        ++month;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, c.std == kZeroMonth, month) && month >= 1 && month <= 12;
        break;
      case kWeekDay:
        ok = LookupName(kShortDays, 7, value, n);
        break;
      case kLongWeekDay:
        ok = LookupName(kLongDays, 7, value, n);
        break;
      case kDay:
      case kUnderDay:
      case kZeroDay:
        // "_2" allows one padding blank before a one-digit day, as in " 7".
        if (c.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(value, c.std == kZeroDay, day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        // "__2" allows up to two padding blanks, so " 42" and "  7" both reach GetNum3.
        for (int i = 0; i < 2; ++i) {
          if (c.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = GetNum3(value, c.std == kZeroYearDay, yday);
        break;
      case kHour:
        ok = GetNum(value, false, hour) && hour < 24;
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(value, c.std == kZeroHour12, hour) && hour <= 12;
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum(value, c.std == kZeroMinute, n) && n < 60;
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum(value, c.std == kZeroSecond, n) && n < 60;
        // A fraction in the value that the layout does not name is taken.
        if (ok && value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigit(value[1])) {
          // The fraction is taken here only when the next layout element is not itself a fraction,
          // which is then left to consume it.
          Std next = NextChunk(layout).std;
          if (next != kFracSecond0 && next != kFracSecond9) {
            std::size_t k = 2;
            while (k < value.size() && IsDigit(value[k])) ++k;
            // k includes the separator, matching Fraction's count: for ".25" k is 3.
            ok = Fraction(value, k);
            value.remove_prefix(k);
          }
        }
        break;
      }
      case kPM:
      case kpm: {
        if (value.size() < 2) return false;
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        const bool upper = c.std == kPM;
        // Case must match the layout: a "PM" layout takes "AM" or "PM" but refuses "pm".
        if (p == (upper ? "PM" : "pm"))
          pm = true;
        else if (p == (upper ? "AM" : "am"))
          am = true;
        else
          return false;
        break;
      }
      case kISO8601TZ:
      case kISO8601ShortTZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ColonSecondsTZ:
        // The ISO forms also take a bare "Z" for UTC instead of a numeric offset.
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          break;
        }
        [[fallthrough]];
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumColonSecondsTZ: {
        std::string_view hh, mm = "00", ss = "00";
        std::size_t used;
        // Fields are read at fixed positions after the sign. With the "-07:00" form, "+05:30"
        // gives hh "05", mm "30" and consumes 6 characters.
        if (c.std == kISO8601ColonTZ || c.std == kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') return false;
          hh = value.substr(1, 2), mm = value.substr(4, 2), used = 6;
        } else if (c.std == kNumShortTZ || c.std == kISO8601ShortTZ) {
          if (value.size() < 3) return false;
          hh = value.substr(1, 2), used = 3;
        } else if (c.std == kISO8601ColonSecondsTZ || c.std == kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') return false;
          hh = value.substr(1, 2), mm = value.substr(4, 2), ss = value.substr(7, 2), used = 9;
        } else if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTz) {
          if (value.size() < 7) return false;
          hh = value.substr(1, 2), mm = value.substr(3, 2), ss = value.substr(5, 2), used = 7;
        } else {
          if (value.size() < 5) return false;
          hh = value.substr(1, 2), mm = value.substr(3, 2), used = 5;
        }
        int h, m, s;
        // Parts the form lacks stay "00". Each part needs two digits, so "+5:30" fails the colon
        // form.
        if (!GetNum(hh, true, h) || !GetNum(mm, true, m) || !GetNum(ss, true, s)) return false;
        if (h > 24 || m > 60 || s > 60) return false;
        // The sign is tested only after the sizes were checked, so value[0] exists here.
        if (value[0] != '+' && value[0] != '-') return false;
        value.remove_prefix(used);
        break;
      }
      case kTZ: {
        if (value.substr(0, 3) == "UTC") {
          value.remove_prefix(3);
          break;
        }
        std::size_t len = TimeZoneLength(value);
        if (len == 0) return false;
        value.remove_prefix(len);
        break;
      }
      case kFracSecond0: {
        // The layout's count of 0s plus the separator: ".000" needs a separator and exactly three
        // digits, and any further digits remain for the rest of the layout.
        std::size_t digits = 1 + static_cast<std::size_t>(c.frac_digits);
        if (value.size() < digits || !Fraction(value, digits)) return false;
        value.remove_prefix(digits);
        break;
      }
      case kFracSecond9: {
        // The 9 form is optional: with no separator and digit at this point, nothing is consumed
        // and parsing goes on.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigit(value[1])) break;
        std::size_t i = 0;
        while (i + 1 < value.size() && IsDigit(value[i + 1])) ++i;
        ok = Fraction(value, 1 + i);
        value.remove_prefix(1 + i);
        break;
      }
      case kNoStd:
        break;
    }
    if (!ok) return false;
  }
  (void)pm;
  (void)am;
  (void)hour;
  // A day of year sets both the month and the day, and must agree with any month or day the value
  // also gave.
  if (yday >= 0) {
    int d = 0, m = 0;
    if (IsLeap(year)) {
      // In a leap year, day 60 is February 29. Later days are moved down by one so the common-year
      // table applies: day 61 becomes 60, which is March 1.
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    if (yday < 1 || yday > 365) return false;
    if (m == 0) {
      static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
      // Dividing by 31 can fall one month short, and the single bump corrects it. For yday 60,
      // (59)/31+1 = 2, but kBefore[2] = 59 < 60, so m = 3 and d = 60 - 59 = 1, March 1.
      m = (yday - 1) / 31 + 1;
      if (kBefore[m] < yday) ++m;
      d = yday - kBefore[m - 1];
    }
    if ((month >= 0 && month != m) || (day >= 0 && day != d)) return false;
    month = m;
    day = d;
  } else {
    // A month or day the layout does not name defaults to 1, so a value for the layout "2006"
    // alone passes.
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // The last range check refuses dates such as "2023-02-29", since DaysIn(2, 2023) is 28. With no
  // year in the layout, year stays 0, which IsLeap counts as leap, so February 29 is accepted.
  return day >= 1 && day <= DaysIn(month, year);
}

}  // namespace kit::validation::detail
