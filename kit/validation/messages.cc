// Message registration shared by every language, and the English and Chinese
// tables.
#include "kit/validation/messages.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "kit/common/format.h"
#include "kit/common/text.h"

namespace kit::validation {
namespace messages {

// Tag names in the order that every Language::texts array must follow, because RegisterLanguage
// pairs kTags[i] with lang.texts[i] by index. Moving, adding or removing a tag here means changing
// each language's texts list the same way. The len, min, max, lt, lte, gt and gte slots in those
// lists are empty strings, since those tags take their messages from the family tables instead.
const std::string_view kTags[kTagCount] = {
    "required",  "len",         "min",         "max",         "eq",           "ne",
    "lt",        "lte",         "gt",          "gte",         "eqfield",      "eqcsfield",
    "necsfield", "gtcsfield",   "gtecsfield",  "ltcsfield",   "ltecsfield",   "nefield",
    "gtfield",   "gtefield",    "ltfield",     "ltefield",    "alpha",        "alphanum",
    "numeric",   "number",      "hexadecimal", "hexcolor",    "rgb",          "rgba",
    "hsl",       "hsla",        "email",       "url",         "uri",          "base64",
    "contains",  "containsany", "excludes",    "excludesall", "excludesrune", "isbn",
    "isbn10",    "isbn13",      "uuid",        "uuid3",       "uuid4",        "uuid5",
    "ascii",     "printascii",  "multibyte",   "datauri",     "latitude",     "longitude",
    "ssn",       "ipv4",        "ipv6",        "ip",          "cidr",         "cidrv4",
    "cidrv6",    "tcp_addr",    "tcp4_addr",   "tcp6_addr",   "udp_addr",     "udp4_addr",
    "udp6_addr", "ip_addr",     "ip4_addr",    "ip6_addr",    "unix_addr",    "mac",
    "iscolor",   "oneof",       "json",        "lowercase",   "uppercase",    "datetime",
};

namespace {

// Tells whether a tag's plain message uses a second placeholder {1}. FieldTranslation uses the
// answer to decide whether fe.Param is passed along with the field name. A tag missing from this
// list would leave a literal "{1}" unfilled in its message.
bool IsTwoParam(std::string_view tag) {
  static constexpr std::string_view kTwoParam[] = {
      "eq",           "ne",        "eqfield",    "eqcsfield",   "necsfield", "gtcsfield",
      "gtecsfield",   "ltcsfield", "ltecsfield", "nefield",     "gtfield",   "gtefield",
      "ltfield",      "ltefield",  "contains",   "containsany", "excludes",  "excludesall",
      "excludesrune", "oneof",     "datetime"};
  // Linear scan over a fixed list of 21 entries, run once per tag at registration time.
  for (std::string_view t : kTwoParam) {
    if (t == tag) return true;
  }
  return false;
}

// Maps the seven size and comparison tags to the language's FamilyKey table. Any other tag gets an
// empty span, which RegisterLanguage reads as "register the plain text instead". A language that
// left one of these seven tables empty would fall back to the empty texts[i] slot.
std::span<const FamilyKey> FamilyOf(const Language& lang, std::string_view tag) {
  if (tag == "len") return lang.len;
  if (tag == "min") return lang.min;
  if (tag == "max") return lang.max;
  if (tag == "lt") return lang.lt;
  if (tag == "lte") return lang.lte;
  if (tag == "gt") return lang.gt;
  if (tag == "gte") return lang.gte;
  // Empty span: the tag has no family.
  return {};
}

// Joins a family name and a suffix into a translator key, for example "min" + "-items" gives
// "min-items", which must match a FamilyKey.key in the tables below.
std::string Key(std::string_view family, std::string_view suffix) {
  std::string k(family);
  k += suffix;
  return k;
}

// Digits after the first "." of the parameter.
int Digits(std::string_view param) {
  // Counts the characters after the first dot. "3.50" has its dot at index 1 and size 4, so 4 - 1
  // - 1 = 2. "10" has no dot, so 0. A trailing dot as in "5." gives 0.
  std::size_t dot = param.find('.');
  return dot == std::string_view::npos ? 0 : static_cast<int>(param.size() - dot - 1);
}

// The message of a size family for a list, a text or a number.
Result<std::string> Sized(std::string_view family, const Translator& t, const FieldError& fe) {
  // The fraction digits are taken from the parameter text itself, so the formatted number and the
  // count lookup keep the precision the tag was written with.
  const int digits = Digits(fe.Param);
  auto number = ParseFloat(fe.Param);
  // A parameter that does not parse as a number ends the message here. The caller logs the error
  // and falls back to fe.Error().
  if (!number) return Fail(number.error());
  // The number is formatted once and reused both for the count phrase and for the number-only
  // message.
  const std::string formatted = t.FmtNumber(*number, digits);
  switch (fe.Kind) {
    // Lists and maps share one message shape. The count phrase comes first and is then put into
    // the outer template as {1}.
    case ValueKind::kList:
    case ValueKind::kMap: {
      // Example for min=3 on a list: t.C picks a form of "min-items-item" for 3 with 0 digits,
      // giving "3 items" in English. That text becomes {1} of "min-items", so the message reads
      // "<field> must contain at least 3 items".
      auto count = t.C(Key(family, "-items-item"), *number, digits, formatted);
      // Passes the count lookup error up to the caller unchanged.
      if (!count) return count;
      return t.T(Key(family, "-items"), {fe.Field, *count});
    }
    // For text values the count is of characters. For min=1, English picks the one form "{0}
    // character" if the translator puts 1 in that category, giving "<field> must be at least 1
    // character in length".
    case ValueKind::kText: {
      auto count = t.C(Key(family, "-string-character"), *number, digits, formatted);
      if (!count) return count;
      return t.T(Key(family, "-string"), {fe.Field, *count});
    }
    // Every other kind, numbers included, uses "<family>-number" with the formatted value as {1}
    // and no count phrase.
    default:
      return t.T(Key(family, "-number"), {fe.Field, formatted});
  }
}

// Builds the runtime message function for len, min and max. The lambda keeps the Language pointer,
// so the Language must outlive the validator. The family view points into the kTags literals.
TranslationFunc CountTranslation(const Language* lang, std::string_view family) {
  return [lang, family](const Translator& t, const FieldError& fe) {
    auto msg = Sized(family, t, fe);
    // On any failure, the language's warn_error hook gets the family name and the error. The
    // validator's own fe.Error() text is returned, so validation still yields a message.
    if (!msg) {
      lang->warn_error(family, msg.error());
      return fe.Error();
    }
    return *std::move(msg);
  };
}

// Builds the runtime message function for lt, lte, gt and gte. Unlike CountTranslation, it treats
// record values as an error and gives time values their own "-datetime" message.
TranslationFunc CompareTranslation(const Language* lang, std::string_view family) {
  return [lang, family](const Translator& t, const FieldError& fe) {
    Result<std::string> msg;
    // Record values cannot be compared. The tag is put into the language's struct_type_error
    // format, for example "tag 'gt' cannot be used on a struct type" in English. That text goes
    // only to the warning hook, never to the caller.
    if (fe.Kind == ValueKind::kRecord) {
      msg = Fail(kit::Error(Sprintf(lang->struct_type_error, fe.Tag)));
    } else if (fe.Kind == ValueKind::kTime) {
      // The datetime templates take only the field name, because these messages compare against
      // the current date and time rather than against fe.Param.
      msg = t.T(Key(family, "-datetime"), {fe.Field});
    } else {
      msg = Sized(family, t, fe);
    }
    // Same fallback as CountTranslation: log the problem through warn_error and return the
    // validator's default error text.
    if (!msg) {
      lang->warn_error(family, msg.error());
      return fe.Error();
    }
    return *std::move(msg);
  };
}

// Builds the runtime message function for every tag without a family. The translator key is the
// tag name itself, as registered by TextRegistration.
TranslationFunc FieldTranslation(const Language* lang, bool with_param) {
  return [lang, with_param](const Translator& t, const FieldError& fe) {
    // Tags found by IsTwoParam get {field, param}. All other tags get only {field}, so their
    // templates must not use {1}.
    auto msg = with_param ? t.T(fe.Tag, {fe.Field, fe.Param}) : t.T(fe.Tag, {fe.Field});
    // A failed lookup or fill is reported with the whole FieldError rather than an error value,
    // through warn_field.
    if (!msg) {
      lang->warn_field(fe.Tag, fe);
      return fe.Error();
    }
    return *std::move(msg);
  };
}

// Registration step for a plain tag. It adds the text under the tag name, and with override false
// a key that already exists is not replaced. The text view refers to the static Language tables.
RegisterTranslationsFunc TextRegistration(std::string_view tag, std::string_view text,
                                          bool override) {
  return [tag, text, override](Translator& t) { return t.Add(tag, text, override); };
}

// Registration step for a family. Keys whose count flag is false become plain templates. Count
// keys get their text as the "other" plural form and, when present, `one` as the "one" form.
RegisterTranslationsFunc FamilyRegistration(std::span<const FamilyKey> keys) {
  return [keys](Translator& t) -> Result<void> {
    for (const FamilyKey& k : keys) {
      if (!k.count) {
        // KIT_TRY stops at the first failed Add. Keys already added stay in the translator.
        KIT_TRY(t.Add(k.key, k.text, false));
        continue;
      }
      KIT_TRY(t.AddCardinal(k.key, k.text, PluralCategory::kOther, false));
      // The Chinese tables give no `one` text, so only the "other" form is registered there and
      // every count uses it.
      if (!k.one.empty()) KIT_TRY(t.AddCardinal(k.key, k.one, PluralCategory::kOne, false));
    }
    return {};
  };
}

}  // namespace

// Registers each tag of kTags with the validator in order, pairing a registration step with a
// runtime message function. It stops and returns at the first failed registration, leaving the
// earlier tags registered. The address of lang is captured, so lang must outlive v and trans,
// which holds for the three namespace-scope Language objects here.
Result<void> RegisterLanguage(Validator& v, Translator& trans, const Language& lang) {
  for (int i = 0; i < kTagCount; ++i) {
    const std::string_view tag = kTags[i];
    // A non-empty family table sends the tag down the family path. An empty one sends it to the
    // plain text in lang.texts[i].
    std::span<const FamilyKey> family = FamilyOf(lang, tag);
    if (!family.empty()) {
      // The choice between count and compare messages is made by tag name, not by what the family
      // table contains. So adding a "-datetime" key to a len/min/max table would never be used.
      const bool count = tag == "len" || tag == "min" || tag == "max";
      KIT_TRY(v.RegisterTranslation(
          tag, trans, FamilyRegistration(family),
          count ? CountTranslation(&lang, tag) : CompareTranslation(&lang, tag)));
      continue;
    }
    // lang.texts[i] is read by the same index as kTags[i]. This is why the texts arrays must
    // follow kTags order exactly.
    KIT_TRY(v.RegisterTranslation(tag, trans, TextRegistration(tag, lang.texts[i], false),
                                  FieldTranslation(&lang, IsTwoParam(tag))));
  }
  return {};
}

// Writes one log line to stderr: a local-time prefix in the form YYYY/MM/DD HH:MM:SS, then the
// text. A newline is added if the text lacks one. stderr is flushed on each call.
void PlainLog(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r is the POSIX reentrant variant. It fills the local tm without shared static
  // storage.
  localtime_r(&now, &tm);
  char stamp[32];
  // The prefix "YYYY/MM/DD HH:MM:SS " is 20 characters, which fits the 32-byte buffer. n is the
  // length written, not counting the terminator.
  std::size_t n = std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line += text;
  // Keeps each entry on its own line however the caller ends the text.
  if (line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Writes text to stdout exactly as given, with no timestamp or newline added, and flushes so it
// appears at once.
void PrintOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// ---- English -------------------------------------------------------------------------------

namespace {

// Each FamilyKey holds a key, a count flag, a text and an optional one-form. Non-count keys are
// outer templates where {0} is the field name and {1} is either the count phrase or the number.
// Count keys hold the "other" and "one" forms of that phrase. The len, min and max tables have no
// "-datetime" key because CountTranslation never asks for one.
constexpr FamilyKey kEnLen[] = {
    {"len-string", false, "{0} must be {1} in length"},
    {"len-string-character", true, "{0} characters", "{0} character"},
    {"len-number", false, "{0} must be equal to {1}"},
    {"len-items", false, "{0} must contain {1}"},
    {"len-items-item", true, "{0} items", "{0} item"},
};
constexpr FamilyKey kEnMin[] = {
    {"min-string", false, "{0} must be at least {1} in length"},
    {"min-string-character", true, "{0} characters", "{0} character"},
    {"min-number", false, "{0} must be {1} or greater"},
    {"min-items", false, "{0} must contain at least {1}"},
    {"min-items-item", true, "{0} items", "{0} item"},
};
constexpr FamilyKey kEnMax[] = {
    {"max-string", false, "{0} must be a maximum of {1} in length"},
    {"max-string-character", true, "{0} characters", "{0} character"},
    {"max-number", false, "{0} must be {1} or less"},
    {"max-items", false, "{0} must contain at maximum {1}"},
    {"max-items-item", true, "{0} items", "{0} item"},
};
// The lt, lte, gt and gte tables add a "-datetime" key, used by CompareTranslation for time
// values. It takes only {0}.
constexpr FamilyKey kEnLt[] = {
    {"lt-string", false, "{0} must be less than {1} in length"},
    {"lt-string-character", true, "{0} characters", "{0} character"},
    {"lt-number", false, "{0} must be less than {1}"},
    {"lt-items", false, "{0} must contain less than {1}"},
    {"lt-items-item", true, "{0} items", "{0} item"},
    {"lt-datetime", false, "{0} must be less than the current Date & Time"},
};
constexpr FamilyKey kEnLte[] = {
    {"lte-string", false, "{0} must be at maximum {1} in length"},
    {"lte-string-character", true, "{0} characters", "{0} character"},
    {"lte-number", false, "{0} must be {1} or less"},
    {"lte-items", false, "{0} must contain at maximum {1}"},
    {"lte-items-item", true, "{0} items", "{0} item"},
    {"lte-datetime", false, "{0} must be less than or equal to the current Date & Time"},
};
constexpr FamilyKey kEnGt[] = {
    {"gt-string", false, "{0} must be greater than {1} in length"},
    {"gt-string-character", true, "{0} characters", "{0} character"},
    {"gt-number", false, "{0} must be greater than {1}"},
    {"gt-items", false, "{0} must contain more than {1}"},
    {"gt-items-item", true, "{0} items", "{0} item"},
    {"gt-datetime", false, "{0} must be greater than the current Date & Time"},
};
constexpr FamilyKey kEnGte[] = {
    {"gte-string", false, "{0} must be at least {1} in length"},
    {"gte-string-character", true, "{0} characters", "{0} character"},
    {"gte-number", false, "{0} must be {1} or greater"},
    {"gte-items", false, "{0} must contain at least {1}"},
    {"gte-items-item", true, "{0} items", "{0} item"},
    {"gte-datetime", false, "{0} must be greater than or equal to the current Date & Time"},
};

// English. The first member lists texts in kTags order, with blanks where the family tables apply.
// Then come the seven family tables, the printf-style struct_type_error format whose %s receives
// the tag, and the warn_error and warn_field hooks.
const Language kEnglish = {
    {
        "{0} is a required field",  // required
        "",
        "",
        "",                                // len min max
        "{0} is not equal to {1}",         // eq
        "{0} should not be equal to {1}",  // ne
        "",
        "",
        "",
        "",                                          // lt lte gt gte
        "{0} must be equal to {1}",                  // eqfield
        "{0} must be equal to {1}",                  // eqcsfield
        "{0} cannot be equal to {1}",                // necsfield
        "{0} must be greater than {1}",              // gtcsfield
        "{0} must be greater than or equal to {1}",  // gtecsfield
        "{0} must be less than {1}",                 // ltcsfield
        "{0} must be less than or equal to {1}",     // ltecsfield
        "{0} cannot be equal to {1}",                // nefield
        "{0} must be greater than {1}",              // gtfield
        "{0} must be greater than or equal to {1}",  // gtefield
        "{0} must be less than {1}",                 // ltfield
        "{0} must be less than or equal to {1}",     // ltefield
        "{0} can only contain alphabetic characters",
        "{0} can only contain alphanumeric characters",
        "{0} must be a valid numeric value",
        "{0} must be a valid number",
        "{0} must be a valid hexadecimal",
        "{0} must be a valid HEX color",
        "{0} must be a valid RGB color",
        "{0} must be a valid RGBA color",
        "{0} must be a valid HSL color",
        "{0} must be a valid HSLA color",
        "{0} must be a valid email address",
        "{0} must be a valid URL",
        "{0} must be a valid URI",
        "{0} must be a valid Base64 string",
        "{0} must contain the text '{1}'",
        "{0} must contain at least one of the following characters '{1}'",
        "{0} cannot contain the text '{1}'",
        "{0} cannot contain any of the following characters '{1}'",
        "{0} cannot contain the following '{1}'",
        "{0} must be a valid ISBN number",
        "{0} must be a valid ISBN-10 number",
        "{0} must be a valid ISBN-13 number",
        "{0} must be a valid UUID",
        "{0} must be a valid version 3 UUID",
        "{0} must be a valid version 4 UUID",
        "{0} must be a valid version 5 UUID",
        "{0} must contain only ascii characters",
        "{0} must contain only printable ascii characters",
        "{0} must contain multibyte characters",
        "{0} must contain a valid Data URI",
        "{0} must contain valid latitude coordinates",
        "{0} must contain valid longitude coordinates",
        "{0} must be a valid SSN number",
        "{0} must be a valid IPv4 address",
        "{0} must be a valid IPv6 address",
        "{0} must be a valid IP address",
        "{0} must contain a valid CIDR notation",
        "{0} must contain a valid CIDR notation for an IPv4 address",
        "{0} must contain a valid CIDR notation for an IPv6 address",
        "{0} must be a valid TCP address",
        "{0} must be a valid IPv4 TCP address",
        "{0} must be a valid IPv6 TCP address",
        "{0} must be a valid UDP address",
        "{0} must be a valid IPv4 UDP address",
        "{0} must be a valid IPv6 UDP address",
        "{0} must be a resolvable IP address",
        "{0} must be a resolvable IPv4 address",
        "{0} must be a resolvable IPv6 address",
        "{0} must be a resolvable UNIX address",
        "{0} must contain a valid MAC address",
        "{0} must be a valid color",
        "{0} must be one of [{1}]",
        "{0} must be a valid json string",
        "{0} must be a lowercase string",
        "{0} must be an uppercase string",
        "{0} does not match the {1} format",
    },
    kEnLen,
    kEnMin,
    kEnMax,
    kEnLt,
    kEnLte,
    kEnGt,
    kEnGte,
    "tag '%s' cannot be used on a struct type",
    [](std::string_view, const kit::Error& err) {
      // The family name argument is ignored. Only the error text is logged.
      PlainLog(Sprintf("warning: error translating FieldError: %s", err));
    },
    [](std::string_view, const FieldError& fe) {
      // The tag argument is ignored, and the FieldError itself is formatted into the log line.
      PlainLog(Sprintf("warning: error translating FieldError: %#v", fe));
    },
};

// ---- Simplified Chinese -----------------------------------------------------------------

constexpr FamilyKey kZhLen[] = {
    {"len-string", false, "{0}长度必须是{1}"}, {"len-string-character", true, "{0}个字符"},
    {"len-number", false, "{0}必须等于{1}"},   {"len-items", false, "{0}必须包含{1}"},
    {"len-items-item", true, "{0}项"},
};
// Simplified Chinese count keys carry only the "other" text, so one form covers every count, for
// example "3个字符".
constexpr FamilyKey kZhMin[] = {
    {"min-string", false, "{0}长度必须至少为{1}"},
    {"min-string-character", true, "{0}个字符"},
    {"min-number", false, "{0}最小只能为{1}"},
    {"min-items", false, "{0}必须至少包含{1}"},
    {"min-items-item", true, "{0}项"},
};
constexpr FamilyKey kZhMax[] = {
    {"max-string", false, "{0}长度不能超过{1}"},
    {"max-string-character", true, "{0}个字符"},
    {"max-number", false, "{0}必须小于或等于{1}"},
    {"max-items", false, "{0}最多只能包含{1}"},
    {"max-items-item", true, "{0}项"},
};
constexpr FamilyKey kZhLt[] = {
    {"lt-string", false, "{0}长度必须小于{1}"}, {"lt-string-character", true, "{0}个字符"},
    {"lt-number", false, "{0}必须小于{1}"},     {"lt-items", false, "{0}必须包含少于{1}"},
    {"lt-items-item", true, "{0}项"},           {"lt-datetime", false, "{0}必须小于当前日期和时间"},
};
constexpr FamilyKey kZhLte[] = {
    {"lte-string", false, "{0}长度不能超过{1}"},
    {"lte-string-character", true, "{0}个字符"},
    {"lte-number", false, "{0}必须小于或等于{1}"},
    {"lte-items", false, "{0}最多只能包含{1}"},
    {"lte-items-item", true, "{0}项"},
    {"lte-datetime", false, "{0}必须小于或等于当前日期和时间"},
};
constexpr FamilyKey kZhGt[] = {
    {"gt-string", false, "{0}长度必须大于{1}"}, {"gt-string-character", true, "{0}个字符"},
    {"gt-number", false, "{0}必须大于{1}"},     {"gt-items", false, "{0}必须包含多于{1}"},
    {"gt-items-item", true, "{0}项"},           {"gt-datetime", false, "{0}必须大于当前日期和时间"},
};
constexpr FamilyKey kZhGte[] = {
    {"gte-string", false, "{0}长度必须至少为{1}"},
    {"gte-string-character", true, "{0}个字符"},
    {"gte-number", false, "{0}必须大于或等于{1}"},
    {"gte-items", false, "{0}必须至少包含{1}"},
    {"gte-items-item", true, "{0}项"},
    {"gte-datetime", false, "{0}必须大于或等于当前日期和时间"},
};

// Simplified Chinese, laid out the same way as kEnglish, with texts in kTags order and blanks at
// the seven family tags.
const Language kSimplifiedChinese = {
    {
        "{0}为必填字段",  // required
        "",
        "",
        "",
        "{0}不等于{1}",    // eq
        "{0}不能等于{1}",  // ne
        "",
        "",
        "",
        "",
        "{0}必须等于{1}",        // eqfield
        "{0}必须等于{1}",        // eqcsfield
        "{0}不能等于{1}",        // necsfield
        "{0}必须大于{1}",        // gtcsfield
        "{0}必须大于或等于{1}",  // gtecsfield
        "{0}必须小于{1}",        // ltcsfield
        "{0}必须小于或等于{1}",  // ltecsfield
        "{0}不能等于{1}",        // nefield
        "{0}必须大于{1}",        // gtfield
        "{0}必须大于或等于{1}",  // gtefield
        "{0}必须小于{1}",        // ltfield
        "{0}必须小于或等于{1}",  // ltefield
        "{0}只能包含字母",
        "{0}只能包含字母和数字",
        "{0}必须是一个有效的数值",
        "{0}必须是一个有效的数字",
        "{0}必须是一个有效的十六进制",
        "{0}必须是一个有效的十六进制颜色",
        "{0}必须是一个有效的RGB颜色",
        "{0}必须是一个有效的RGBA颜色",
        "{0}必须是一个有效的HSL颜色",
        "{0}必须是一个有效的HSLA颜色",
        "{0}必须是一个有效的邮箱",
        "{0}必须是一个有效的URL",
        "{0}必须是一个有效的URI",
        "{0}必须是一个有效的Base64字符串",
        "{0}必须包含文本'{1}'",
        "{0}必须包含至少一个以下字符'{1}'",
        "{0}不能包含文本'{1}'",
        "{0}不能包含以下任何字符'{1}'",
        "{0}不能包含'{1}'",
        "{0}必须是一个有效的ISBN编号",
        "{0}必须是一个有效的ISBN-10编号",
        "{0}必须是一个有效的ISBN-13编号",
        "{0}必须是一个有效的UUID",
        "{0}必须是一个有效的V3 UUID",
        "{0}必须是一个有效的V4 UUID",
        "{0}必须是一个有效的V5 UUID",
        "{0}必须只包含ascii字符",
        "{0}必须只包含可打印的ascii字符",
        "{0}必须包含多字节字符",
        "{0}必须包含有效的数据URI",
        "{0}必须包含有效的纬度坐标",
        "{0}必须包含有效的经度坐标",
        "{0}必须是一个有效的社会安全号码(SSN)",
        "{0}必须是一个有效的IPv4地址",
        "{0}必须是一个有效的IPv6地址",
        "{0}必须是一个有效的IP地址",
        "{0}必须是一个有效的无类别域间路由(CIDR)",
        "{0}必须是一个包含IPv4地址的有效无类别域间路由(CIDR)",
        "{0}必须是一个包含IPv6地址的有效无类别域间路由(CIDR)",
        "{0}必须是一个有效的TCP地址",
        "{0}必须是一个有效的IPv4 TCP地址",
        "{0}必须是一个有效的IPv6 TCP地址",
        "{0}必须是一个有效的UDP地址",
        "{0}必须是一个有效的IPv4 UDP地址",
        "{0}必须是一个有效的IPv6 UDP地址",
        "{0}必须是一个可解析的IP地址",
        "{0}必须是一个可解析的IPv4地址",
        "{0}必须是一个可解析的IPv6地址",
        "{0}必须是一个可解析的UNIX地址",
        "{0}必须是一个有效的MAC地址",
        "{0}必须是一个有效的颜色",
        "{0}必须是[{1}]中的一个",
        "{0}必须是一个JSON字符串",
        "{0}必须是小写字母",
        "{0}必须是大写字母",
        "{0}的格式必须是{1}",
    },
    kZhLen,
    kZhMin,
    kZhMax,
    kZhLt,
    kZhLte,
    kZhGt,
    kZhGte,
    "tag '%s'不能用于struct类型.",
    [](std::string_view, const kit::Error& err) {
      // Same hook as English with a translated prefix. The family name is not logged.
      PlainLog(Sprintf("警告: 翻译字段错误: %s", err));
    },
    [](std::string_view, const FieldError& fe) {
      // The tag argument is ignored here as well.
      PlainLog(Sprintf("警告: 翻译字段错误: %#v", fe));
    },
};

// ---- Traditional Chinese ----------------------------------------------------------------

constexpr FamilyKey kZhTwLen[] = {
    {"len-string", false, "{0}長度必須是{1}"}, {"len-string-character", true, "{0}個字元"},
    {"len-number", false, "{0}必須等於{1}"},   {"len-items", false, "{0}必須包含{1}"},
    {"len-items-item", true, "{0}項"},
};
// Traditional Chinese tables follow the same key set and the single-form count rule as the
// Simplified Chinese ones.
constexpr FamilyKey kZhTwMin[] = {
    {"min-string", false, "{0}長度必須至少為{1}"},
    {"min-string-character", true, "{0}個字元"},
    {"min-number", false, "{0}最小只能為{1}"},
    {"min-items", false, "{0}必須至少包含{1}"},
    {"min-items-item", true, "{0}項"},
};
constexpr FamilyKey kZhTwMax[] = {
    {"max-string", false, "{0}長度不能超過{1}"},
    {"max-string-character", true, "{0}個字元"},
    {"max-number", false, "{0}必須小於或等於{1}"},
    {"max-items", false, "{0}最多只能包含{1}"},
    {"max-items-item", true, "{0}項"},
};
constexpr FamilyKey kZhTwLt[] = {
    {"lt-string", false, "{0}長度必須小於{1}"}, {"lt-string-character", true, "{0}個字元"},
    {"lt-number", false, "{0}必須小於{1}"},     {"lt-items", false, "{0}必須包含少於{1}"},
    {"lt-items-item", true, "{0}項"},           {"lt-datetime", false, "{0}必須小於目前日期和時間"},
};
constexpr FamilyKey kZhTwLte[] = {
    {"lte-string", false, "{0}長度不能超過{1}"},
    {"lte-string-character", true, "{0}個字元"},
    {"lte-number", false, "{0}必須小於或等於{1}"},
    {"lte-items", false, "{0}最多只能包含{1}"},
    {"lte-items-item", true, "{0}項"},
    {"lte-datetime", false, "{0}必須小於或等於目前日期和時間"},
};
constexpr FamilyKey kZhTwGt[] = {
    {"gt-string", false, "{0}長度必須大於{1}"}, {"gt-string-character", true, "{0}個字元"},
    {"gt-number", false, "{0}必須大於{1}"},     {"gt-items", false, "{0}必須包含多於{1}"},
    {"gt-items-item", true, "{0}項"},           {"gt-datetime", false, "{0}必須大於目前日期和時間"},
};
constexpr FamilyKey kZhTwGte[] = {
    {"gte-string", false, "{0}長度必須至少為{1}"},
    {"gte-string-character", true, "{0}個字元"},
    {"gte-number", false, "{0}必須大於或等於{1}"},
    {"gte-items", false, "{0}必須至少包含{1}"},
    {"gte-items-item", true, "{0}項"},
    {"gte-datetime", false, "{0}必須大於或等於目前日期和時間"},
};

// Traditional Chinese, laid out the same way as kEnglish, so the texts must stay in kTags order.
const Language kTraditionalChinese = {
    {
        "{0}為必填欄位",  // required
        "",
        "",
        "",
        "{0}不等於{1}",    // eq
        "{0}不能等於{1}",  // ne
        "",
        "",
        "",
        "",
        "{0}必須等於{1}",        // eqfield
        "{0}必須等於{1}",        // eqcsfield
        "{0}不能等於{1}",        // necsfield
        "{0}必須大於{1}",        // gtcsfield
        "{0}必須大於或等於{1}",  // gtecsfield
        "{0}必須小於{1}",        // ltcsfield
        "{0}必須小於或等於{1}",  // ltecsfield
        "{0}不能等於{1}",        // nefield
        "{0}必須大於{1}",        // gtfield
        "{0}必須大於或等於{1}",  // gtefield
        "{0}必須小於{1}",        // ltfield
        "{0}必須小於或等於{1}",  // ltefield
        "{0}只能包含字母",
        "{0}只能包含字母和數字",
        "{0}必須是一個有效的數值",
        "{0}必須是一個有效的數字",
        "{0}必須是一個有效的十六進制",
        "{0}必須是一個有效的十六進制顏色",
        "{0}必須是一個有效的RGB顏色",
        "{0}必須是一個有效的RGBA顏色",
        "{0}必須是一個有效的HSL顏色",
        "{0}必須是一個有效的HSLA顏色",
        "{0}必須是一個有效的信箱",
        "{0}必須是一個有效的URL",
        "{0}必須是一個有效的URI",
        "{0}必須是一個有效的Base64字串",
        "{0}必須包含文字'{1}'",
        "{0}必須包含至少一個以下字元'{1}'",
        "{0}不能包含文字'{1}'",
        "{0}不能包含以下任何字元'{1}'",
        "{0}不能包含'{1}'",
        "{0}必須是一個有效的ISBN編號",
        "{0}必須是一個有效的ISBN-10編號",
        "{0}必須是一個有效的ISBN-13編號",
        "{0}必須是一個有效的UUID",
        "{0}必須是一個有效的V3 UUID",
        "{0}必須是一個有效的V4 UUID",
        "{0}必須是一個有效的V5 UUID",
        "{0}必須只包含ascii字元",
        "{0}必須只包含可列印的ascii字元",
        "{0}必須包含多位元組字元",
        "{0}必須包含有效的資料URI",
        "{0}必須包含有效的緯度座標",
        "{0}必須包含有效的經度座標",
        "{0}必須是一個有效的社會安全編號(SSN)",
        "{0}必須是一個有效的IPv4地址",
        "{0}必須是一個有效的IPv6地址",
        "{0}必須是一個有效的IP地址",
        "{0}必須是一個有效的無類別域間路由(CIDR)",
        "{0}必須是一個包含IPv4地址的有效無類別域間路由(CIDR)",
        "{0}必須是一個包含IPv6地址的有效無類別域間路由(CIDR)",
        "{0}必須是一個有效的TCP地址",
        "{0}必須是一個有效的IPv4 TCP地址",
        "{0}必須是一個有效的IPv6 TCP地址",
        "{0}必須是一個有效的UDP地址",
        "{0}必須是一個有效的IPv4 UDP地址",
        "{0}必須是一個有效的IPv6 UDP地址",
        "{0}必須是一個可解析的IP地址",
        "{0}必須是一個可解析的IPv4地址",
        "{0}必須是一個可解析的IPv6地址",
        "{0}必須是一個可解析的UNIX地址",
        "{0}必須是一個有效的MAC地址",
        "{0}必須是一個有效的顏色",
        "{0}必須是[{1}]中的一個",
        "{0}必須是一個JSON字串",
        "{0}必須是小寫字母",
        "{0}必須是大寫字母",
        "{0}的格式必須是{1}",
    },
    kZhTwLen,
    kZhTwMin,
    kZhTwMax,
    kZhTwLt,
    kZhTwLte,
    kZhTwGt,
    kZhTwGte,
    "tag '%s'不能用於struct類型.",
    [](std::string_view, const kit::Error& err) {
      // The family name is not logged. Only the error text is.
      PlainLog(Sprintf("警告: 翻譯欄位錯誤: %s", err));
    },
    [](std::string_view, const FieldError& fe) {
      // The FieldError is formatted into the log line, and the tag argument is unused.
      PlainLog(Sprintf("警告: 翻譯欄位錯誤: %#v", fe));
    },
};

}  // namespace
}  // namespace messages

namespace en {
// Registers the English messages into the given validator and translator. The result of the first
// failing registration is passed through unchanged.
Result<void> RegisterDefaultTranslations(Validator& v, Translator& trans) {
  return messages::RegisterLanguage(v, trans, messages::kEnglish);
}
}  // namespace en

namespace zh {
// Registers the Simplified Chinese messages. The error behaviour is the same as for English.
Result<void> RegisterDefaultTranslations(Validator& v, Translator& trans) {
  return messages::RegisterLanguage(v, trans, messages::kSimplifiedChinese);
}
}  // namespace zh

namespace zh_tw {
// Registers the Traditional Chinese messages. The error behaviour is the same as for English.
Result<void> RegisterDefaultTranslations(Validator& v, Translator& trans) {
  return messages::RegisterLanguage(v, trans, messages::kTraditionalChinese);
}
}  // namespace zh_tw

}  // namespace kit::validation
