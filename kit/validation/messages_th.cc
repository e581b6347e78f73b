// The Thai message table.
#include <string_view>

#include "kit/common/format.h"
#include "kit/validation/messages.h"

namespace kit::validation {
namespace messages {
namespace {

// Each entry pairs a registered key with its text; the `true` entries are count texts that give
// only the text for the category other, since `one` keeps its empty default here. Unlike lt, lte,
// gt and gte, this family has no datetime key.
constexpr FamilyKey kThLen[] = {
    {"len-string", false, "{0}ความยาวต้องเป็น{1}"}, {"len-string-character", true, "{0}อักขระ"},
    {"len-number", false, "{0}ต้องเท่ากับ{1}"},      {"len-items", false, "{0}ต้องเท่ากับ{1}"},
    {"len-items-item", true, "{0}สิ่งของ"},
};
// The min family has no datetime key, which matches CheckSize in rules.cc: it throws BadType when
// min or max is used on a time value.
constexpr FamilyKey kThMin[] = {
    {"min-string", false, "{0} ต้องมีความยาวอย่างน้อย {1}"},
    {"min-string-character", true, "{0} อักขระ"},
    {"min-number", false, "{0} ขั้นต่ำสามารถทำได้เพียง {1}"},
    {"min-items", false, "{0} ต้องมีอย่างน้อย {1}"},
    {"min-items-item", true, "{0} รายการ"},
};
// The texts are the same as the lte family's. The max family likewise has no datetime key, because
// CheckSize rejects max on time values.
constexpr FamilyKey kThMax[] = {
    {"max-string", false, "{0} ความยาวต้องไม่เกิน {1}"},
    {"max-string-character", true, "{0} อักขระ"},
    {"max-number", false, "{0} ต้องน้อยกว่าหรือเท่ากับ {1}"},
    {"max-items", false, "{0} สามารถมีได้มากที่สุด {1}"},
    {"max-items-item", true, "{0} รายการ"},
};
// The lt-datetime text uses only {0}. On a time value, CheckSize compares with the current time
// and ignores the parameter, so there is no {1} to fill.
constexpr FamilyKey kThLt[] = {
    {"lt-string", false, "{0} ต้องมีความยาวน้อยกว่า {1}"},
    {"lt-string-character", true, "{0} อักขระ"},
    {"lt-number", false, "{0} ต้องน้อยกว่า {1}"},
    {"lt-items", false, "{0} ต้องมีน้อยกว่า {1}"},
    {"lt-items-item", true, "{0} รายการ"},
    {"lt-datetime", false, "{0} ต้องน้อยกว่าวันที่และเวลาปัจจุบัน"},
};
// The lte texts are the same as the max texts.
constexpr FamilyKey kThLte[] = {
    {"lte-string", false, "{0} ความยาวต้องไม่เกิน {1}"},
    {"lte-string-character", true, "{0} อักขระ"},
    {"lte-number", false, "{0} ต้องน้อยกว่าหรือเท่ากับ {1}"},
    {"lte-items", false, "{0} สามารถมีได้มากที่สุด {1}"},
    {"lte-items-item", true, "{0} รายการ"},
    {"lte-datetime", false, "{0} ต้องน้อยกว่าหรือเท่ากับวันที่และเวลาปัจจุบัน"},
};
// The gt texts, including the datetime text that compares with the current time.
constexpr FamilyKey kThGt[] = {
    {"gt-string", false, "{0} ต้องมากกว่า {1}"},
    {"gt-string-character", true, "{0} อักขระ"},
    {"gt-number", false, "{0} ต้องมากกว่า {1}"},
    {"gt-items", false, "{0} ต้องมากกว่า {1}"},
    {"gt-items-item", true, "{0} รายการ"},
    {"gt-datetime", false, "{0} ต้องมากกว่าวันที่และเวลาปัจจุบัน"},
};
// The gte string and items texts are the same as the min texts.
constexpr FamilyKey kThGte[] = {
    {"gte-string", false, "{0} ต้องมีความยาวอย่างน้อย {1}"},
    {"gte-string-character", true, "{0} อักขระ"},
    {"gte-number", false, "{0} ต้องมากกว่าหรือเท่ากับ {1}"},
    {"gte-items", false, "{0} ต้องมีอย่างน้อย {1}"},
    {"gte-items-item", true, "{0} รายการ"},
    {"gte-datetime", false, "{0} ต้องมากกว่าหรือเท่ากับวันที่และเวลาปัจจุบัน"},
};

// Failed translations of the size and comparison families go to standard
// output, each family with its own wording.
void WarnError(std::string_view tag, const kit::Error& err) {
  // Only the wording varies by family; each format receives the error through its %s directive.
  std::string_view format;
  // len and gte share one wording, gt has its own, and min, max, lt and lte fall through to the
  // third.
  if (tag == "len" || tag == "gte") {
    format = "คำเตือน: ช่องแปลผิด: %s";
  } else if (tag == "gt") {
    format = "คำเตือน: ช่องการแปลผิด: %s";
  } else {  // min, max, lt, lte
    format = "คำเตือน: ข้อผิดพลาดในช่องการแปล:% s";
  }
  // Written with PrintOut rather than PlainLog, so these warnings go to standard output with no
  // time prefix.
  PrintOut(Sprintf(format, err));
}

// eq and ne report on standard output; every other tag through the plain logger.
void WarnField(std::string_view tag, const FieldError& fe) {
  // eq and ne have their own texts in kThai and are not families, so their failures arrive here
  // rather than in WarnError. They alone go to standard output.
  if (tag == "eq" || tag == "ne") {
    PrintOut(Sprintf("คำเตือน: ข้อผิดพลาดในช่องการแปล:% # v", fe));
  } else {
    // Every other non-family tag is logged through PlainLog, which goes to standard error.
    PlainLog(Sprintf("คำเตือน: ช่องแปลผิด: %#v", fe));
  }
}

// The texts must follow kTags order. The trailing tag comments follow the same order as kBuiltins
// in rules.cc, so one entry out of place shifts every later text onto the wrong tag. The seven
// empty strings stand at the positions of len, min, max, lt, lte, gt and gte, whose keys come from
// the spans that follow. The array has kTagCount elements, so a missing entry still compiles and
// leaves the last texts empty. In struct_type_error, %s receives the tag.
const Language kThai = {
    {
        "{0}เป็นฟิลด์บังคับ",  // required
        "",
        "",
        "",                    // len min max
        "{0} ไม่เท่ากับ {1}",     // eq
        "{0} ต้องไม่เท่ากับ {1}",  // ne
        "",
        "",
        "",
        "",                                                                 // lt lte gt gte
        "{0}ต้องเท่ากับ{1}",                                                   // eqfield
        "{0}ต้องเท่ากับ{1}",                                                   // eqcsfield
        "{0}ต้องไม่เท่ากับ{1}",                                                 // necsfield
        "{0}ต้องมากกว่า{1}",                                                  // gtcsfield
        "{0}ต้องมากกว่าหรือเท่ากับ{1}",                                          // gtecsfield
        "{0}ต้องน้อยกว่า{1}",                                                  // ltcsfield
        "{0}ต้องน้อยกว่าหรือเท่ากับ{1}",                                          // ltecsfield
        "{0}ต้องไม่เท่ากับ{1}",                                                 // nefield
        "{0}ต้องมากกว่า{1}",                                                  // gtfield
        "{0}ต้องมากกว่าหรือเท่ากับ{1}",                                          // gtefield
        "{0}ต้องน้อยกว่า{1}",                                                  // ltfield
        "{0}ต้องน้อยกว่าหรือเท่ากับ{1}",                                          // ltefield
        "{0}ต้องมีเฉพาะตัวอักษรเท่านั้น",                                          // alpha
        "{0}ต้องมีเฉพาะตัวอักษรและตัวเลขเท่านั้น",                                  // alphanum
        "{0}ต้องเป็นค่าตัวเลขที่ถูกต้อง",                                           // numeric
        "{0}ต้องเป็นตัวเลขที่ถูกต้อง",                                             // number
        "{0}ต้องเป็นเลขฐานสิบหกที่ถูกต้อง",                                        // hexadecimal
        "{0}ต้องเป็นสีแบบ HEX ที่ถูกต้อง",                                         // hexcolor
        "{0}ต้องเป็นสีแบบ RGB ที่ถูกต้อง",                                         // rgb
        "{0}ต้องเป็นสีแบบ RGBA ที่ถูกต้อง",                                        // rgba
        "{0}ต้องเป็นสีแบบ HSL ที่ถูกต้อง",                                         // hsl
        "{0}ต้องเป็นสีแบบ HSLA ที่ถูกต้อง",                                        // hsla
        "{0}ต้องเป็นกล่องจดหมายที่ถูกต้อง",                                        // email
        "{0}ต้องเป็น URL ที่ถูกต้อง",                                             // url
        "{0}ต้องเป็น URI ที่ถูกต้อง",                                             // uri
        "{0}ต้องเป็นข้อความ Base64 ที่ถูกต้อง",                                    // base64
        "{0}ต้องมีข้อความ'{1}'",                                               // contains
        "{0}ต้องมีอักขระต่อไปนี้อย่างน้อยหนึ่งตัว'{1}'",                               // containsany
        "{0}ต้องไม่มีข้อความ'{1}'",                                             // excludes
        "{0}ต้องไม่มีอักขระใดๆ ต่อไปนี้'{1}'",                                     // excludesall
        "{0}ต้องไม่มี'{1}'",                                                   // excludesrune
        "{0}ต้องเป็นหมายเลข ISBN ที่ถูกต้อง",                                     // isbn
        "{0}ต้องเป็นหมายเลข ISBN-10 ที่ถูกต้อง",                                  // isbn10
        "{0}ต้องเป็นหมายเลข ISBN-13 ที่ถูกต้อง",                                  // isbn13
        "{0}ต้องเป็น UUID ที่ถูกต้อง",                                            // uuid
        "{0}ต้องเป็น UUID เวอร์ชัน 3 ที่ถูกต้อง",                                   // uuid3
        "{0}ต้องเป็น UUID เวอร์ชัน 4 ที่ถูกต้อง",                                   // uuid4
        "{0}ต้องเป็น UUID เวอร์ชัน 5 ที่ถูกต้อง",                                   // uuid5
        "{0}ต้องมีเฉพาะอักขระ ASCII เท่านั้น",                                    // ascii
        "{0}ต้องมีเฉพาะอักขระ ASCII ที่พิมพ์ได้เท่านั้น",                              // printascii
        "{0}ต้องมีอักขระแบบหลายไบต์",                                           // multibyte
        "{0}ต้องเป็น Data URI ที่ถูกต้อง",                                        // datauri
        "{0}ต้องเป็นพิกัดละติจูดที่ถูกต้อง",                                          // latitude
        "{0}ต้องเป็นพิกัดลองจิจูดที่ถูกต้อง",                                         // longitude
        "{0}ต้องเป็นหมายเลขประกันสังคม (SSN) ที่ถูกต้อง",                           // ssn
        "{0}ต้องเป็นที่อยู่ IPv4 ที่ถูกต้อง",                                         // ipv4
        "{0}ต้องเป็นที่อยู่ IPv6 ที่ถูกต้อง",                                         // ipv6
        "{0}ต้องเป็นที่อยู่ IP ที่ถูกต้อง",                                           // ip
        "{0} ต้องเป็นเส้นทางระหว่างโดเมนแบบไม่มีคลาส (CIDR) ที่ถูกต้อง",              // cidr
        "{0} ต้องเป็นเส้นทางระหว่างโดเมนแบบไม่มีคลาส (CIDR) ของที่อยู่ IPv4 ที่ถูกต้อง",  // cidrv4
        "{0} ต้องเป็นเส้นทางระหว่างโดเมนแบบไม่มีคลาส (CIDR) ของที่อยู่ IPv6 ที่ถูกต้อง",  // cidrv6
        "{0}ต้องเป็นที่อยู่ TCP ที่ถูกต้อง",                                          // tcp_addr
        "{0}ต้องเป็นที่อยู่ TCP แบบ IPv4 ที่ถูกต้อง",                                 // tcp4_addr
        "{0}ต้องเป็นที่อยู่ TCP แบบ IPv6 ที่ถูกต้อง",                                 // tcp6_addr
        "{0}ต้องเป็นที่อยู่ UDP ที่ถูกต้อง",                                          // udp_addr
        "{0}ต้องเป็นที่อยู่ UDP แบบ IPv4 ที่ถูกต้อง",                                 // udp4_addr
        "{0}ต้องเป็นที่อยู่ UDP แบบ IPv6 ที่ถูกต้อง",                                 // udp6_addr
        "{0}ต้องเป็นที่อยู่ IP ที่ค้นหาได้",                                          // ip_addr
        "{0}ต้องเป็นที่อยู่ IPv4 ที่ค้นหาได้",                                        // ip4_addr
        "{0}ต้องเป็นที่อยู่ IPv6 ที่ค้นหาได้",                                        // ip6_addr
        "{0}ต้องเป็นที่อยู่ UNIX ที่ค้นหาได้",                                        // unix_addr
        "{0}ต้องเป็นที่อยู่ MAC ที่ถูกต้อง",                                          // mac
        "{0}ต้องเป็นสีที่ถูกต้อง",                                                 // iscolor
        "{0} ต้องเป็นหนึ่งใน [{1}]",                                            // oneof
        "{0}ต้องเป็นข้อความ JSON ที่ถูกต้อง",                                      // json
        "{0}ต้องเป็นตัวพิมพ์เล็ก",                                                // lowercase
        "{0}ต้องเป็นตัวพิมพ์ใหญ่",                                                // uppercase
        "{0} ต้องเป็น {1}",                                                   // datetime
    },
    kThLen,
    kThMin,
    kThMax,
    kThLt,
    kThLte,
    kThGt,
    kThGte,
    "tag '%s'ไม่สามารถใช้สำหรับstructชนิดของ",
    &WarnError,
    &WarnField,
};

}  // namespace
}  // namespace messages

namespace th {
// Registers the whole Thai table on the given validator and translator pair and passes on
// RegisterLanguage's result unchanged.
Result<void> RegisterDefaultTranslations(Validator& v, Translator& trans) {
  return messages::RegisterLanguage(v, trans, messages::kThai);
}
}  // namespace th

}  // namespace kit::validation
