/*
 * Tests the validation library at three levels: single rule tags checked through `Passes`,
 * localized failure messages in four languages, and whole-record validation through
 * `ValidateValue`, including nesting, lists, custom rules and the named cache. The records in
 * namespace `vt` declare their rules with `KIT_VALIDATE`, where each entry pairs a member with a
 * label and a rule text. `Check` runs the full path with one cache entry per language and returns
 * the translated text. `Passes` calls a bare `Validator` on a one-field table, so it sees no
 * translator and no custom rules. The cache is process-wide, so a test that registers custom rules
 * uses a cache name of its own; a reused name keeps the rules it was first built with.
 */
#include "kit/validation/validation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/common/error.h"
#include "kit/log/log.h"
#include "kit/validation/messages.h"
#include "kit/validation/rules.h"
#include "kit/validation/validator.h"

namespace vt {

// Element type of `CreateQueueRequest::Subs`, so its rules only run when the list rule dives.
struct Sub {
  std::string Topic;
  int Qos = 0;
};
// The `oneof` values are separated by spaces, so "0 1" admits exactly 0 and 1.
KIT_VALIDATE(Sub, KIT_V(Topic, "topic", "required,max=5"), KIT_V(Qos, "qos", "oneof=0 1"));

struct CreateQueueRequest {
  std::string QueueName;
  int MaxMsgSize = 0;
  std::vector<Sub> Subs;
};
// "required" tests the list itself, which fails when empty, and "dive" then walks each `Sub`
// through its own table; the failure namespace gains "[i]" per element.
KIT_VALIDATE(CreateQueueRequest, KIT_V(QueueName, "queue name", "required,max=200"),
             KIT_V(MaxMsgSize, "max message size", "gte=0"),
             KIT_V(Subs, "subscriptions", "required,dive"));

// Two rules that fail on an empty record, one of them unlabelled.
struct Pair {
  std::string Name;
  std::vector<std::string> Items;
};
// `Name` has an empty label, so its message shows the declared name "Name"; an empty `Items` fails
// min=1 with the singular "item".
KIT_VALIDATE(Pair, KIT_V(Name, "", "required"), KIT_V(Items, "items", "min=1"));

struct Credential {
  std::string Username;
  std::string Password;
};
KIT_VALIDATE(Credential, KIT_V(Username, "username", "required"),
             KIT_V(Password, "password", "required"));

struct Bridge {
  Credential Remote;                   // nested record: checked without dive
  std::shared_ptr<Credential> Local;   // absent fails required
  std::vector<std::string> Addresses;  // each element checked after dive
  std::optional<std::string> Span;
};
// `Remote` has an empty rule text yet is still walked as a nested record. In the `Addresses` rule,
// "required" applies to the list and the part after "dive" to each string. `Span` passes when the
// optional is empty.
KIT_VALIDATE(Bridge, KIT_V(Remote, "remote credential", ""),
             KIT_V(Local, "local credential", "required"),
             KIT_V(Addresses, "addresses", "required,dive,required,ipv4"),
             KIT_V(Span, "span", "omitempty,oneof=internal external"));

struct Probe {  // one field per size family, for the message tables
  std::string Name;
  std::vector<int> Items;
  int Count = 0;
  double Ratio = 0;
  std::string Color;
  std::string Kind;
  kit::SystemTime At{};
};
// Every field except `Ratio` carries omitempty, and a default `Ratio` of 0 passes max=2.50, so a
// default `Probe` passes and each message case below changes exactly one field to get one message.
KIT_VALIDATE(Probe, KIT_V(Name, "Name", "omitempty,min=3"),
             KIT_V(Items, "Items", "omitempty,len=5"), KIT_V(Count, "Count", "omitempty,len=5"),
             KIT_V(Ratio, "Ratio", "max=2.50"), KIT_V(Color, "Color", "omitempty,oneof=red green"),
             KIT_V(Kind, "Kind", "omitempty,eq=x"), KIT_V(At, "At", "omitempty,gt"));

struct Short {
  std::string Name;
  int Size = 0;
};
// `Size` exercises number formatting: 5000 against max=1000 prints the parameter as "1,000".
KIT_VALIDATE(Short, KIT_V(Name, "name", "omitempty,max=1"), KIT_V(Size, "size", "max=1000"));

struct Even {
  int N = 0;
  int Limit = 0;
  std::optional<int> Maybe;
};
// "even" and "present_ok" are not built in; they resolve only in cache entries that registered
// them, and elsewhere validation throws. `Limit` has no rule.
KIT_VALIDATE(Even, KIT_V(N, "n", "even"), KIT_V(Maybe, "maybe", "present_ok"));

struct Override {
  std::string Name;
  Credential Cred;
};
// "len=abc" and "gt" on a record only make sense once custom rules replace `len` and `gt`; the
// Thai translations of those tags then cannot format the parameters.
KIT_VALIDATE(Override, KIT_V(Name, "Name", "len=abc"), KIT_V(Cred, "Cred", "gt"));

struct Compare {
  std::string Password;
  std::string Confirm;
  int Lo = 0;
  int Hi = 0;
  Credential Inner;
  std::string Other;
};
// The compared fields come from the record's field table.
KIT_RECORD(Compare, KIT_F(Password), KIT_F(Confirm), KIT_F(Lo), KIT_F(Hi), KIT_F(Inner),
           KIT_F(Other));
// Field-comparison parameters name declared fields from the `KIT_RECORD` table, not labels;
// "Inner.Username" reaches into a nested member starting from the top record.
KIT_VALIDATE(Compare, KIT_V(Confirm, "confirm", "eqfield=Password"), KIT_V(Hi, "hi", "gtfield=Lo"),
             KIT_V(Other, "other", "nefield=Password,necsfield=Inner.Username"));

struct BadRule {
  std::string Name;
};
// A non-numeric `min` parameter makes validation throw `std::invalid_argument` rather than report
// a field error.
KIT_VALIDATE(BadRule, KIT_V(Name, "name", "min=abc"));

// A record with no validation table, used by `Passes` to wrap one value and by `OtherValues` as a
// record that validates to nothing.
template <class T>
struct Holder {
  T V;
};

}  // namespace vt

namespace kit::validation {
namespace {

using namespace std::chrono_literals;

// The failure text of one validation, "" when it passes.
template <class P>
std::string Check(const P& value, const std::string& lang, bool combine = false,
                  std::string cache = "") {
  ValidationSettings s;
  s.lang = lang;
  s.combine_errors = combine;
  // With no cache name given, every call for one language shares the entry "svc" plus the
  // language, which carries no custom rules.
  s.cache_name = cache.empty() ? "svc" + lang : cache;
  auto r = ValidateValue(value, s);
  if (r) return "";
  // Every failed validation is expected to carry this one validation code, whatever the language.
  EXPECT_EQ(r.error().code(), "SY99999983");
  return r.error().Text();
}

// Whether a value passes one rule text, checked directly against a one-field table.
template <class T>
bool Passes(std::string_view rule, const T& value) {
  vt::Holder<T> h{value};
  // The field gets the name "V" and label "v"; the rule text is parsed here, so unknown tags and
  // unusable parameters throw out of this helper.
  auto info = detail::BuildRecordInfo<vt::Holder<T>>(
      "Holder", detail::MakeFieldRule("V", "v", rule, &vt::Holder<T>::V));
  // A default-constructed `Validator` has no custom rules, so only built-in tags apply; any field
  // error means the value fails.
  return Validator().Fields(&h, info).empty();
}

struct Case {
  std::string rule;
  std::string value;
  bool ok;
};

// Each failing case reports its rule and value, so one run shows every mismatch rather than
// stopping at the first.
void ExpectTextCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Passes(c.rule, c.value), c.ok) << c.rule << " on \"" << c.value << "\"";
  }
}

TEST(RulesTest, Texts) {
  // Lengths count characters, not bytes; "0x2C" in a parameter stands for a comma, since commas
  // separate tags; '|' makes a step pass when any alternative passes.
  ExpectTextCases({
      {"required", "", false},
      {"required", "x", true},
      {"len=3", "abc", true},
      {"len=3", "héé", true},  // characters, not bytes
      {"len=3", "ab", false},
      {"min=2", "a", false},
      {"max=3", "ไทย", true},
      {"max=2", "ไทย", false},
      {"eq=abc", "abc", true},
      {"eq=abc", "abd", false},
      {"ne=abc", "abc", false},
      {"lt=3", "ab", true},
      {"lt=3", "abc", false},
      {"gte=2", "ab", true},
      {"gt=2", "ab", false},
      {"lte=2", "abc", false},
      {"alpha", "abC", true},
      {"alpha", "ab1", false},
      {"alpha", "", false},
      {"alphanum", "ab1", true},
      {"alphanum", "a-1", false},
      {"numeric", "-1.5", true},
      {"numeric", "1.", false},
      {"number", "042", true},
      {"number", "-4", false},
      {"hexadecimal", "0x1F", true},
      {"hexadecimal", "0xg", false},
      {"contains=ab", "xaby", true},
      {"contains=ab", "xay", false},
      {"containsany=xyz", "ay", true},
      {"containsany=xyz", "ab", false},
      {"excludes=ab", "xaby", false},
      {"excludesall=xyz", "ay", false},
      {"excludesall=xyz", "ab", true},
      {"excludesrune=é", "café", false},
      {"lowercase", "abc1", true},
      {"lowercase", "aBc", false},
      {"lowercase", "", false},
      {"uppercase", "ABC", true},
      {"ascii", "a~", true},
      {"ascii", "é", false},
      {"printascii", "a\tb", false},
      {"multibyte", "aé", true},
      {"multibyte", "ab", false},
      {"oneof=red green", "green", true},
      {"oneof=red green", "blue", false},
      {"oneof='dark red' green", "dark red", true},
      {"omitempty,min=3", "", true},
      {"omitempty,min=3", "ab", false},
      {"contains=0x2C", "a,b", true},
      {"alpha|number", "12", true},
      {"alpha|number", "a1", false},
  });
}

TEST(RulesTest, Numbers) {
  EXPECT_TRUE(Passes("min=1", 1));
  EXPECT_FALSE(Passes("min=1", 0));
  EXPECT_FALSE(Passes("max=10", 11));
  EXPECT_TRUE(Passes("gt=0", 1));
  EXPECT_FALSE(Passes("gt=0", 0));
  EXPECT_TRUE(Passes("gte=0", 0));
  EXPECT_FALSE(Passes("lt=-1", -1));
  EXPECT_TRUE(Passes("lte=-1", -1));
  EXPECT_TRUE(Passes("eq=5", 5));
  EXPECT_FALSE(Passes("ne=5", 5));
  EXPECT_FALSE(Passes("len=5", 4));
  EXPECT_FALSE(Passes("required", 0));
  EXPECT_TRUE(Passes("oneof=0 1", 1));
  EXPECT_FALSE(Passes("oneof=0 1", 2));
  // The largest `uint64` must parse and compare exactly, without going through a double.
  EXPECT_TRUE(Passes("max=18446744073709551615", std::uint64_t{18446744073709551615u}));
  EXPECT_FALSE(Passes("min=0.5", 0.25));
  EXPECT_TRUE(Passes("max=2.5", 2.5));
  EXPECT_TRUE(Passes("numeric", 3.5));
  // `required` on a bool fails for false, its zero value.
  EXPECT_FALSE(Passes("required", false));
  EXPECT_TRUE(Passes("eq=true", true));
  // A present optional counts as given even when it holds zero.
  EXPECT_TRUE(Passes("required", std::optional<int>(0)));
  EXPECT_FALSE(Passes("required", std::optional<int>()));
  EXPECT_TRUE(Passes("omitempty,min=3", std::optional<int>()));
  EXPECT_FALSE(Passes("min=3", std::optional<int>()));
  // omitempty skips only an absent optional; a present 0 still runs min=3 and fails.
  EXPECT_FALSE(Passes("omitempty,min=3", std::optional<int>(0)));
}

TEST(RulesTest, ListsAndMaps) {
  using V = std::vector<std::string>;
  EXPECT_FALSE(Passes("required", V{}));
  // `required` on a list looks at the list, not its elements, so one empty string is enough.
  EXPECT_TRUE(Passes("required", V{""}));
  EXPECT_FALSE(Passes("min=1", V{}));
  EXPECT_TRUE(Passes("max=2", V{"a", "b"}));
  EXPECT_FALSE(Passes("max=2", V{"a", "b", "c"}));
  EXPECT_TRUE(Passes("len=2", V{"a", "b"}));
  EXPECT_FALSE(Passes("dive,required", V{"a", ""}));
  EXPECT_TRUE(Passes("dive,required", V{}));
  EXPECT_FALSE(Passes("dive,ipv4", V{"1.2.3.4", "1.2.3"}));
  // A size rule on a map compares its entry count: one entry fails gt=1.
  EXPECT_FALSE(Passes("gt=1", std::map<std::string, int>{{"a", 1}}));
  // Diving into a map checks each value: 1 fails min=2.
  EXPECT_FALSE(Passes("dive,min=2", std::map<std::string, int>{{"a", 1}}));
  // A list that may be absent: required tells absent from empty.
  using O = std::optional<V>;
  EXPECT_FALSE(Passes("required", O()));
  EXPECT_TRUE(Passes("required", O(V{})));
  // An empty but present list satisfies required and then fails min=1.
  EXPECT_FALSE(Passes("required,min=1", O(V{})));
}

TEST(RulesTest, Formats) {
  // The `datetime` parameter is a layout written with a fixed reference date: 2006 for year, 01
  // for month, 02 for day, 15 for a 24-hour hour, 3 and PM for a 12-hour clock, and _2 for a
  // space-padded day.
  ExpectTextCases({
      {"email", "a.b+c@example.com", true},
      {"email", "a@b", false},
      {"email", "a..b@example.com", false},
      {"email", "@example.com", false},
      {"email", "a@-x.com", false},
      {"email", "\"a b\"@example.org", true},
      {"url", "https://host:8080/p?q=1", true},
      {"url", "mailto:a@b.c", true},
      {"url", "http://", false},
      {"url", "example.com", false},
      {"url", "http://a b.com", false},
      {"url", "http://host:80x", false},
      {"uri", "/a/b", true},
      {"uri", "a/b", false},
      {"uri", "tcp://host:55555", true},
      {"ipv4", "10.0.0.1", true},
      {"ipv4", "10.0.0.256", false},
      {"ipv4", "01.2.3.4", false},
      {"ipv4", "::1", false},
      {"ipv6", "fe80::1", true},
      {"ipv6", "1.2.3.4", false},
      {"ip", "::1", true},
      {"ip", "host", false},
      {"cidr", "10.0.0.0/8", true},
      {"cidr", "10.0.0.0/33", false},
      {"cidrv4", "10.0.0.0/8", true},
      {"cidrv4", "fd00::/8", false},
      {"cidrv6", "fd00::/8", true},
      {"tcp_addr", "1.2.3.4:55555", true},
      {"tcp_addr", "[::1]:80", true},
      {"tcp_addr", "1.2.3.4", false},
      {"tcp_addr", "host:80", false},
      {"tcp4_addr", "[::1]:80", false},
      {"tcp6_addr", "[::1]:80", true},
      {"udp_addr", "1.2.3.4:70000", false},
      {"ip4_addr", "1.2.3.4", true},
      {"mac", "00:1a:2B:3c:4d:5e", true},
      {"mac", "00-1a-2b-3c-4d", false},
      {"mac", "001a.2b3c.4d5e", true},
      {"mac", "00:1a-2b:3c:4d:5e", false},
      {"uuid", "a987fbc9-4bed-3078-cf07-9141ba07c9f3", true},
      {"uuid", "A987FBC9-4BED-3078-CF07-9141BA07C9F3", false},
      {"uuid4", "57b73598-8764-4ad0-a76a-679bb6640eb1", true},
      {"uuid4", "a987fbc9-4bed-3078-cf07-9141ba07c9f3", false},
      {"isbn10", "3836221195", true},
      {"isbn10", "3-8362-2119-5", true},
      {"isbn10", "3836221196", false},
      {"isbn13", "978-3-16-148410-0", true},
      {"isbn13", "978-3-16-148410-1", false},
      {"isbn", "3836221195", true},
      {"base64", "dGVzdA==", true},
      {"base64", "dGVzdA=", false},
      {"base64", "", false},
      {"datauri", "data:text/plain;base64,dGVzdA==", true},
      {"datauri", "data:text/plain,hello!", false},
      {"hexcolor", "#fFf", true},
      {"hexcolor", "#ffff0", false},
      {"rgb", "rgb(0, 255, 10)", true},
      {"rgb", "rgb(256,0,0)", false},
      {"rgb", "rgb(10%,20%,100%)", true},
      {"rgba", "rgba(0,0,0,0.5)", true},
      {"rgba", "rgba(0,0,0,2)", false},
      {"hsl", "hsl(360,100%,50%)", true},
      {"hsl", "hsl(361,100%,50%)", false},
      {"hsla", "hsla(0,0%,0%,1)", true},
      {"iscolor", "hsl(10,10%,10%)", true},
      {"iscolor", "red", false},
      {"latitude", "-90.0", true},
      {"latitude", "90.1", false},
      {"longitude", "179.99", true},
      {"longitude", "180.5", false},
      {"ssn", "123-45-6789", true},
      {"ssn", "123-00-6789", false},
      {"json", "{\"a\":[1,2]}", true},
      {"json", "{a:1}", false},
      {"unix_addr", "/tmp/x.sock", true},
      {"datetime=2006-01-02", "2024-02-29", true},
      {"datetime=2006-01-02", "2023-02-29", false},
      {"datetime=2006-01-02", "2024-13-01", false},
      {"datetime=2006-01-02", "2024-1-02", false},
      {"datetime=2006-01-02", "2024-01-02x", false},
      {"datetime=15:04:05", "23:59:59", true},
      {"datetime=15:04:05", "24:00:00", false},
      {"datetime=2006-01-02T15:04:05Z07:00", "2024-01-31T09:05:00+07:00", true},
      {"datetime=2006-01-02T15:04:05Z07:00", "2024-01-31T09:05:00.123Z", true},
      {"datetime=2006-01-02T15:04:05Z07:00", "2024-01-31 09:05:00Z", false},
      {"datetime=Jan 20x2C 2006", "Feb 29, 2024", true},  // 0x2C: a comma
      {"datetime=Mon Jan _2 15:04:05 2006", "Wed Jan  3 10:00:00 2024", true},
      {"datetime=3:04PM", "12:30PM", true},
      {"datetime=3:04PM", "13:30PM", false},
      {"datetime=02 Jan 06 15:04 MST", "31 Dec 99 23:59 CEST", true},
  });
  // Coordinate rules also accept numbers: 45.5 is a valid latitude, -181 is outside the longitude
  // range.
  EXPECT_TRUE(Passes("latitude", 45.5));
  EXPECT_FALSE(Passes("longitude", -181));
}

TEST(RulesTest, TimePointsCompareWithNow) {
  auto now = std::chrono::system_clock::now();
  // Without a parameter, `gt` and `lte` on a time point compare it with the current time.
  EXPECT_TRUE(Passes("gt", now + 1h));
  EXPECT_FALSE(Passes("gt", now - 1h));
  EXPECT_TRUE(Passes("lte", now - 1h));
}

TEST(RulesTest, FieldComparisons) {
  // Password equals Confirm and Hi (2) is greater than Lo (1), so the record passes; each step
  // below breaks one comparison.
  vt::Compare c{"secret", "secret", 1, 2, {"bob", "x"}, "other"};
  EXPECT_EQ(Check(c, "en-US"), "");
  c.Confirm = "secreT";
  EXPECT_EQ(Check(c, "en-US"), "confirm must be equal to Password");
  c.Confirm = "secret";
  c.Hi = 1;
  EXPECT_EQ(Check(c, "en-US"), "hi must be greater than Lo");
  c.Hi = 2;
  c.Other = "bob";  // equal to Inner.Username, found from the top record
  EXPECT_EQ(Check(c, "en-US"), "other cannot be equal to Inner.Username");
}

TEST(RulesTest, RuleMistakesThrow) {
  // An unknown tag throws here, while the table for the one-field record is being built.
  EXPECT_THROW(Passes("nosuchtag", std::string("x")), std::invalid_argument);
  EXPECT_THROW(Check(vt::BadRule{"x"}, "en-US"), std::invalid_argument);
  // A size rule on a bool and a dive into an int are rule mistakes, reported by exception rather
  // than as field errors.
  EXPECT_THROW(Passes("min=1", true), std::invalid_argument);
  EXPECT_THROW(Passes("dive,required", 3), std::invalid_argument);
}

// ---- messages ---------------------------------------------------------------------------

TEST(MessagesTest, EveryLanguageHasEveryTag) {
  // Builds or reuses the shared pair of each supported language and asks its translator for every
  // known tag.
  for (const char* lang : {"zh-CN", "en-US", "zh-TW", "th-TH"}) {
    const Tup2& pair = NewValidator(lang);
    for (std::string_view tag : messages::kTags) {
      static const std::set<std::string_view> kFamilies = {"len", "min", "max", "lt",
                                                           "lte", "gt",  "gte"};
      // The size families are skipped here; their messages depend on counts and are checked in
      // `SizeFamiliesAndParameters`.
      if (kFamilies.contains(tag)) continue;
      // "F" fills placeholder {0} and "P" fills {1}, so a text that names the field must contain
      // 'F'.
      auto text = pair.Trans->T(tag, {"F", "P"});
      ASSERT_TRUE(text.has_value()) << lang << " " << tag;
      EXPECT_NE(text->find('F'), std::string::npos) << lang << " " << tag << ": " << *text;
    }
  }
}

struct MessageCase {
  std::string lang;
  vt::Probe probe;
  std::string want;
};

// A default `Probe`, which passes, with one field changed by the given callable.
vt::Probe ProbeWith(auto change) {
  vt::Probe p;
  change(p);
  return p;
}

TEST(MessagesTest, SizeFamiliesAndParameters) {
  auto past = std::chrono::system_clock::now() - 1h;
  // The expected texts keep each language's own spacing, including the Thai texts that put no
  // space after the field name; `Items` is counted in items and `Count` as a plain number.
  const std::vector<MessageCase> cases = {
      {"th-TH", ProbeWith([](auto& p) { p.Name = "ab"; }), "Name ต้องมีความยาวอย่างน้อย 3 อักขระ"},
      {"th-TH", ProbeWith([](auto& p) { p.Items = {1}; }), "Itemsต้องเท่ากับ5สิ่งของ"},
      {"th-TH", ProbeWith([](auto& p) { p.Count = 4; }), "Countต้องเท่ากับ5"},
      {"th-TH", ProbeWith([](auto& p) { p.Ratio = 3; }), "Ratio ต้องน้อยกว่าหรือเท่ากับ 2.50"},
      {"th-TH", ProbeWith([](auto& p) { p.Color = "blue"; }), "Color ต้องเป็นหนึ่งใน [red green]"},
      {"th-TH", ProbeWith([](auto& p) { p.Kind = "y"; }), "Kind ไม่เท่ากับ x"},
      {"th-TH", ProbeWith([&](auto& p) { p.At = past; }), "At ต้องมากกว่าวันที่และเวลาปัจจุบัน"},
      {"en-US", ProbeWith([](auto& p) { p.Name = "ab"; }),
       "Name must be at least 3 characters in length"},
      {"en-US", ProbeWith([](auto& p) { p.Items = {1}; }), "Items must contain 5 items"},
      {"en-US", ProbeWith([](auto& p) { p.Ratio = 3; }), "Ratio must be 2.50 or less"},
      {"en-US", ProbeWith([&](auto& p) { p.At = past; }),
       "At must be greater than the current Date & Time"},
      {"zh-CN", ProbeWith([](auto& p) { p.Name = "ab"; }), "Name长度必须至少为3个字符"},
      {"zh-CN", ProbeWith([](auto& p) { p.Color = "blue"; }), "Color必须是[red green]中的一个"},
      {"zh-TW", ProbeWith([](auto& p) { p.Items = {1}; }), "Items必須包含5項"},
      {"zh-TW", ProbeWith([](auto& p) { p.Count = 4; }), "Count必須等於5"},
  };
  for (const MessageCase& c : cases) EXPECT_EQ(Check(c.probe, c.lang), c.want) << c.lang;
}

TEST(MessagesTest, LabelsAndLanguages) {
  vt::CreateQueueRequest req;  // no queue name
  req.Subs = {{"a", 0}};
  // The request has one valid subscription, so only the empty queue name fails, in each language's
  // wording around the label.
  EXPECT_EQ(Check(req, "en-US"), "queue name is a required field");
  EXPECT_EQ(Check(req, "zh-CN"), "queue name为必填字段");
  EXPECT_EQ(Check(req, "zh-TW"), "queue name為必填欄位");
  EXPECT_EQ(Check(req, "th-TH"), "queue nameเป็นฟิลด์บังคับ");
  // Without a label the declared name shows.
  EXPECT_EQ(Check(vt::Pair{"", {"x"}}, "en-US"), "Name is a required field");
  // A count of one takes the singular in English and the one form in the others.
  EXPECT_EQ(Check(vt::Short{"ab", 0}, "en-US"), "name must be a maximum of 1 character in length");
  EXPECT_EQ(Check(vt::Short{"ab", 0}, "th-TH"), "name ความยาวต้องไม่เกิน 1 อักขระ");
  EXPECT_EQ(Check(vt::Short{"ab", 0}, "zh-TW"), "name長度不能超過1個字元");
  // 1000 prints with a thousands separator in English.
  EXPECT_EQ(Check(vt::Short{"", 5000}, "en-US"), "size must be 1,000 or less");
}

TEST(MessagesTest, UnknownLanguageFallsBackToEnglish) {
  // Language lookup is exact and case-sensitive, so "zh-cn" falls back as well as "fr-FR".
  for (const char* lang : {"fr-FR", "zh-cn"}) {
    // Resets the logging state so the warning reaches the captured stderr.
    log::detail::ResetForTest();
    ::testing::internal::CaptureStderr();
    std::string msg = Check(vt::CreateQueueRequest{}, lang);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(msg, "queue name is a required field") << lang;
    EXPECT_NE(err.find(std::string("cannot found validator with language = ") + lang +
                       " using default language[en-US] validator"),
              std::string::npos)
        << err;
    // The fallback is logged at warning level.
    EXPECT_NE(err.find("WARN"), std::string::npos) << err;
  }
}

TEST(MessagesTest, ThaiFailurePaths) {
  // A custom rule that replaces "len" and "gt" and always fails: their Thai
  // translations cannot read "abc" as a number, nor compare a record.
  ValidationSettings s;
  s.lang = "th-TH";
  s.cache_name = "override-th-TH";
  auto never = [](const FieldLevel&) { return false; };
  // Both overrides always fail, so their messages go through the Thai translations, which cannot
  // use the parameters; those texts fall back to the untranslated "Key: ..." form.
  s.custom = {{"len", never, false}, {"gt", never, false}};
  s.combine_errors = true;
  ::testing::internal::CaptureStdout();
  auto r = ValidateValue(vt::Override{"x", {}}, s);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "Key: 'Override.Name' Error:Field validation for 'Name' failed on the 'len' tag, "
            "Key: 'Override.Cred' Error:Field validation for 'Cred' failed on the 'gt' tag");
  // The translation warnings go to stdout in Thai, one per failing field, with no newline between
  // them.
  EXPECT_EQ(out,
            "คำเตือน: ช่องแปลผิด: ParseFloat: parsing \"abc\": invalid syntax"
            "คำเตือน: ช่องการแปลผิด: tag 'gt'ไม่สามารถใช้สำหรับstructชนิดของ");
}

// ---- ValidateValue: records, lists, nesting ------------------------------------------

TEST(ValidateValueTest, StructFirstOrCombined) {
  EXPECT_EQ(Check(vt::Pair{}, "en-US"), "Name is a required field");
  // combine=true joins every field's message with ", " in declaration order; otherwise only the
  // first is returned.
  EXPECT_EQ(Check(vt::Pair{}, "en-US", true),
            "Name is a required field, items must contain at least 1 item");
  EXPECT_EQ(Check(vt::Pair{"n", {"x"}}, "en-US", true), "");
}

TEST(ValidateValueTest, ListsOfRecords) {
  const vt::Pair bad{}, good{"n", {"x"}};
  const std::string a = "Name is a required field", b = "items must contain at least 1 item";
  // When the failing element is not the last, " | " still follows its text even though the later
  // element passes.
  EXPECT_EQ(Check(std::vector<vt::Pair>{bad, good}, "en-US"), a + " (slice index:0) | ");
  // Without combining, each failing element replaces the text of the one before, so only index 1
  // shows.
  EXPECT_EQ(Check(std::vector<vt::Pair>{bad, bad}, "en-US"), a + " (slice index:1)");
  EXPECT_EQ(Check(std::vector<vt::Pair>{bad, bad}, "en-US", true),
            a + ", " + b + " (slice index:0) | " + a + ", " + b + " (slice index:1)");
  EXPECT_EQ(Check(std::vector<vt::Pair>{good, bad}, "en-US", true),
            a + ", " + b + " (slice index:1)");
  EXPECT_EQ(Check(std::vector<vt::Pair>{good, good}, "en-US"), "");
  EXPECT_EQ(Check(std::vector<vt::Pair>{}, "en-US"), "");
  // Pointers to records are validated as the record; an absent element passes.
  std::vector<std::shared_ptr<vt::Pair>> ptrs = {nullptr, std::make_shared<vt::Pair>()};
  // The null pointer at index 0 passes; the empty `Pair` behind index 1 fails.
  EXPECT_EQ(Check(ptrs, "en-US"), a + " (slice index:1)");
}

TEST(ValidateValueTest, OtherValues) {
  EXPECT_EQ(Check(std::make_shared<vt::Pair>(), "en-US"), "Name is a required field");
  // A null `shared_ptr` or raw pointer to a record validates to success, as do plain values with
  // no table.
  EXPECT_EQ(Check(std::shared_ptr<vt::Pair>(), "en-US"), "");
  EXPECT_EQ(Check(std::optional<vt::Pair>(vt::Pair{}), "en-US"), "Name is a required field");
  const vt::Pair* none = nullptr;
  EXPECT_EQ(Check(none, "en-US"), "");
  EXPECT_EQ(Check(42, "en-US"), "");
  EXPECT_EQ(Check(std::string(), "en-US"), "");
  EXPECT_EQ(Check(vt::Holder<std::string>{}, "en-US"), "");  // a record without a table
}

TEST(ValidateValueTest, NestedRecords) {
  vt::CreateQueueRequest req{"q", 0, {{"ok", 0}, {"toolong", 0}}};
  EXPECT_EQ(Check(req, "en-US"), "topic must be a maximum of 5 characters in length");
  // Calls the validator directly to see the raw `FieldError`, before translation.
  std::vector<FieldError> errs =
      NewValidator("en-US").Validate->Struct(&req, detail::OpsOf<vt::CreateQueueRequest>());
  ASSERT_EQ(errs.size(), 1u);
  // `Namespace` is built from labels and `StructNamespace` from declared names, both with the
  // element index.
  EXPECT_EQ(errs[0].Namespace, "CreateQueueRequest.subscriptions[1].topic");
  EXPECT_EQ(errs[0].StructNamespace, "CreateQueueRequest.Subs[1].Topic");

  vt::Bridge b;
  b.Local = std::make_shared<vt::Credential>(vt::Credential{"u", "p"});
  b.Addresses = {"10.0.0.1", ""};
  // `Remote` is empty and is walked even with no rule text; its two failures come before the
  // address at index 1.
  EXPECT_EQ(Check(b, "en-US", true),
            "username is a required field, password is a required field, "
            "addresses[1] is a required field");
  // `Local` is absent and fails required, "x" fails ipv4, and "lexical" is not in the span list.
  b = vt::Bridge{{"u", "p"}, nullptr, {"10.0.0.1", "x"}, std::string("lexical")};
  EXPECT_EQ(Check(b, "en-US", true),
            "local credential is a required field, addresses[1] must be a valid IPv4 address, "
            "span must be one of [internal external]");
  b.Local = std::make_shared<vt::Credential>();
  b.Addresses = {"10.0.0.1"};
  b.Span.reset();
  // Only the empty credential behind `Local` fails now, reported with the Thai wording.
  EXPECT_EQ(Check(b, "th-TH", true), "usernameเป็นฟิลด์บังคับ, passwordเป็นฟิลด์บังคับ");
}

// ---- custom rules and the cache ----------------------------------------------------------

TEST(CustomRulesTest, RegisteredPerCacheEntry) {
  std::atomic<int> absent_calls{0};
  ValidationSettings s;
  s.lang = "en-US";
  s.cache_name = "svc-even-en-US";
  s.custom = {
      {"even",
       [](const FieldLevel& fl) {
         // `Parent()` gives the enclosing record and `As<vt::Even>()` its typed pointer; the rule
         // passes only for field N with an even value.
         const auto* parent = fl.Parent().As<vt::Even>();
         return parent != nullptr && fl.FieldName() == "N" && fl.Field().int_value % 2 == 0;
       },
       false},
      {"present_ok",
       [&](const FieldLevel& fl) {
         // Registered with call-even-if-null, so this rule also runs for the absent `Maybe` and
         // counts those calls.
         if (fl.Field().kind == ValueKind::kAbsent) ++absent_calls;
         return true;
       },
       true},
  };
  EXPECT_TRUE(ValidateValue(vt::Even{2, 0, std::nullopt}, s));
  // One validation with an absent `Maybe` makes exactly one absent call.
  EXPECT_EQ(absent_calls.load(), 1);
  auto r = ValidateValue(vt::Even{3, 0, 1}, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "Key: 'Even.n' Error:Field validation for 'n' failed on the 'even' tag");
  // The entry keeps its first registration; another entry never sees it.
  ValidationSettings other = s;
  other.custom.clear();
  // Same cache name, so the entry keeps "even" from its first registration even though `custom` is
  // now empty.
  EXPECT_TRUE(ValidateValue(vt::Even{2, 0, 1}, other));
  other.cache_name = "svc-plain-en-US";
  // A fresh cache name without the custom rules makes "even" an undefined tag, which throws.
  EXPECT_THROW((void)ValidateValue(vt::Even{2, 0, 1}, other), std::invalid_argument);
  // Overriding a built-in tag in one entry leaves the shared language validator alone.
  ValidationSettings loose;
  loose.lang = "en-US";
  loose.cache_name = "svc-loose-en-US";
  loose.custom = {{"max", [](const FieldLevel&) { return true; }, false}};
  EXPECT_TRUE(ValidateValue(vt::Short{"long", 0}, loose));
  // "svc-strict" gets the shared en-US validator, where the built-in `max` still rejects "long"
  // against max=1.
  EXPECT_FALSE(
      ValidateValue(vt::Short{"long", 0}, ValidationSettings{"en-US", false, {}, "svc-strict"}));
}

TEST(CustomRulesTest, AbsentValueFailsWithoutEvenIfNull) {
  ValidationSettings s;
  s.lang = "en-US";
  s.cache_name = "svc-present-strict";
  s.custom = {{"even", [](const FieldLevel&) { return true; }, false},
              {"present_ok", [](const FieldLevel&) { return true; }, false}};
  auto r = ValidateValue(vt::Even{2, 0, std::nullopt}, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "Key: 'Even.maybe' Error:Field validation for 'maybe' failed on the 'present_ok' tag");
}

TEST(CacheTest, ConcurrentUseOfOneEntry) {
  std::atomic<int> calls{0};
  ValidationSettings s;
  s.lang = "th-TH";
  s.cache_name = "svc-concurrent-th-TH";
  s.custom = {{"even",
               [&](const FieldLevel&) {
                 ++calls;
                 return false;
               },
               false},
              {"present_ok", [](const FieldLevel&) { return true; }, true}};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // 8 threads each validate 50 times against one entry; N=1 reaches the always-failing "even" once
  // per call.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (!ValidateValue(vt::Even{1, 0, std::nullopt}, s)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 × 50 = 400 failures, and 400 calls show that no call was skipped or counted twice.
  EXPECT_EQ(failures.load(), 400);
  EXPECT_EQ(calls.load(), 400);
  auto first = ProcessValidationCache().Get("svc-concurrent-th-TH");
  ASSERT_TRUE(first.has_value());
  // The entry holds its own validator, since custom rules are set on a copy, but shares the
  // language's translator.
  EXPECT_NE(first->Validate, NewValidator("th-TH").Validate);
  EXPECT_EQ(first->Trans, NewValidator("th-TH").Trans);
}

}  // namespace
}  // namespace kit::validation
