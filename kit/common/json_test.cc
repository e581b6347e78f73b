/*
 * Tests Marshal, Unmarshal, ToValue, FromValue, Parse and Dump against exact expected text, using
 * records described with KIT_RECORD and KIT_F in namespace jt. The encoding tests fix member
 * order, escapes, number forms, base64 bytes and how flags drop or reshape members. The decoding
 * tests fix how keys are matched, what null does to each kind of member, and the exact wording of
 * type and syntax errors. Two more checks must agree with the plain route: Unmarshal, which reads
 * records straight from the text, must match Parse followed by FromValue, and Parse must build
 * what Value::parse builds, even when a key is repeated.
 */
#include "kit/common/json.h"
#include "kit/common/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "testing/colliding_names.h"

namespace jt {

// The keys "name" and "size" differ from the member names only in case, and the decode tests send
// "NAME" and "SiZe" to show that keys match without case.
struct Inner {
  std::string Name;
  int Size = 0;
};
KIT_RECORD(Inner, KIT_F(Name, "name"), KIT_F(Size, "size"));

// The enumerators have a gap, and the tests expect a Color to be written and read as its number,
// so kBlue appears as 2 in the text.
enum class Color { kRed = 0, kBlue = 2 };

// Holds one member of most kinds the writer handles. The tests expect members written in the order
// of the KIT_RECORD list below, not in key order.
struct Outer {
  std::string Title;
  Inner In;
  std::optional<Inner> Opt;
  std::vector<int> List;
  std::optional<std::vector<int>> MaybeList;
  std::map<std::string, int> Counts;
  std::string Secret;
  bool Flag = false;
  std::string Note;
  int Num = 0;
  std::optional<std::int64_t> NumPtr;
  std::vector<std::uint8_t> Bytes;
  double Ratio = 0;
  Color Shade = Color::kRed;
  std::shared_ptr<Inner> Ref;
};
// With kOmitEmpty a member is left out when it holds nullopt, an empty map, false or "" (opt,
// counts, flag, note and numPtr all vanish from an empty record). kNoJson keeps Secret out of both
// writing and reading. kAsString writes Num as quoted text ("0") and asks for quoted text when
// reading. MaybeList has no kOmitEmpty, so an absent value is written as null.
KIT_RECORD(Outer, KIT_F(Title, "title"), KIT_F(In, "in"), KIT_F(Opt, "opt", kit::kOmitEmpty),
           KIT_F(List, "list"), KIT_F(MaybeList, "maybeList"),
           KIT_F(Counts, "counts", kit::kOmitEmpty), KIT_F(Secret, "", kit::kNoJson),
           KIT_F(Flag, "flag", kit::kOmitEmpty), KIT_F(Note, "note", kit::kOmitEmpty),
           KIT_F(Num, "num", kit::kAsString),
           KIT_F(NumPtr, "numPtr", kit::kAsString | kit::kOmitEmpty), KIT_F(Bytes, "bytes"),
           KIT_F(Ratio, "ratio"), KIT_F(Shade, "shade"), KIT_F(Ref, "ref"));

// Two fields whose keys differ only in case.
struct Twins {
  std::string Lower;
  std::string Upper;
};
// The keys "a" and "A" differ only in case; the decode test uses them to show that an exact key
// beats a match without case on an earlier field.
KIT_RECORD(Twins, KIT_F(Lower, "a"), KIT_F(Upper, "A"));

// Members narrower and wider than int. The tests use them to check that a number out of a member's
// range is refused, with the member's type named in the message.
struct Narrow {
  std::int8_t I8 = 0;
  std::uint32_t U32 = 0;
  float F32 = 0;
  std::uint64_t U64 = 0;
};
KIT_RECORD(Narrow, KIT_F(I8, "i8"), KIT_F(U32, "u32"), KIT_F(F32, "f32"), KIT_F(U64, "u64"));

// A type with its own JSON form: "x,y".
struct Point {
  int x = 0, y = 0;
};
// The record writer calls this for At and for each element of Path, so a Point becomes text such
// as "1,2".
void KitToJson(kit::json::Value& j, const Point& p) {
  j = std::to_string(p.x) + "," + std::to_string(p.y);
}
// Refuses anything that is not a string, and a string with no comma; otherwise it splits at the
// first comma. Unmarshal passes this hook's error text on unchanged, as the Errors test expects.
kit::Result<void> KitFromJson(const kit::json::Value& j, Point& p) {
  if (!j.is_string()) return kit::Fail(kit::Error("point: not a string"));
  const auto& s = j.get_ref<const std::string&>();
  auto comma = s.find(',');
  if (comma == std::string::npos) return kit::Fail(kit::Error("point: no comma"));
  p.x = std::stoi(s.substr(0, comma));
  p.y = std::stoi(s.substr(comma + 1));
  return {};
}

struct WithPoint {
  Point At;
  std::vector<Point> Path;
};
KIT_RECORD(WithPoint, KIT_F(At, "at"), KIT_F(Path, "path"));

// Containers and references of the less common shapes.
struct Shapes {
  std::map<int, std::string> ByNum;
  std::map<std::uint8_t, int> Small;
  std::vector<bool> Bits;
  std::deque<std::int16_t> Queue;
  std::unique_ptr<Inner> Owned;
  std::optional<std::map<std::string, int>> MaybeMap;
};
// MaybeMap has kOmitEmpty, so an empty map that is present is still left out. A set but empty
// optional list, by contrast, is written as [].
KIT_RECORD(Shapes, KIT_F(ByNum, "byNum"), KIT_F(Small, "small"), KIT_F(Bits, "bits"),
           KIT_F(Queue, "queue"), KIT_F(Owned, "owned"),
           KIT_F(MaybeMap, "maybeMap", kit::kOmitEmpty));

}  // namespace jt

namespace kit::json {
namespace {

// On failure this records a test failure that shows the error text and returns "<error>", so the
// caller's EXPECT_EQ fails with a readable value too. The ternary calls error() only on a failed
// result.
std::string Ok(const Result<std::string>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r.value_or("<error>");
}

// Each case's run is called only in the loop at the end, so cases that capture full or unordered
// by reference see them fully set up. Every case compares the exact output text.
TEST(JsonEncodeTest, Table) {
  struct Case {
    const char* name;
    std::function<Result<std::string>()> run;
    std::string want;
  };
  // The order given here does not matter. The expected text sorts keys by their bytes: "B" comes
  // before "a" because capitals sort below lower case, and the non-ASCII key comes last because
  // its leading byte is above every ASCII byte.
  std::unordered_map<std::string, int> unordered{
      {"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"z", 5}};
  jt::Outer full;
  full.Title = "t<1>";
  full.In = {"in", 2};
  full.List = {1, 2};
  full.Counts = {{"y", 1}, {"x", 2}};
  // Secret is set but marked kNoJson, so "hidden" must not appear in the expected text.
  full.Secret = "hidden";
  full.Flag = true;
  full.Num = 42;
  // NumPtr has kAsString, so -7 is written in quotes, as "-7".
  full.NumPtr = -7;
  // Byte vectors are written as base64 text: 'h' and 'i' give "aGk=".
  full.Bytes = {'h', 'i'};
  full.Ratio = 0.5;
  full.Shade = jt::Color::kBlue;
  // With Ref set, "ref" is written as a nested object instead of null.
  full.Ref = std::make_shared<jt::Inner>(jt::Inner{"r", 0});

  std::vector<Case> cases = {
      {"escapes",
       [] { return Marshal(std::string("q\"b\\s\n\r\t\x01\x7f<>&\xe2\x80\xa8\xe2\x80\xa9")); },
       "\"q\\\"b\\\\s\\n\\r\\t\\u0001\x7f\\u003c\\u003e\\u0026\\u2028\\u2029\""},
      {"invalid utf8",
       [] {
         // Each bad byte, and each byte of an unfinished sequence, is replaced by U+FFFD. The lone
         // 0xff gives one replacement, and the two leftover bytes at the end give two.
         return Marshal(
             std::string("a\xff"
                         "b\xe2\x82"));
       },
       "\"a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd\""},
      {"non-ascii kept", [] { return Marshal(std::string("\xe0\xb8\x81 \xf0\x9f\x98\x80")); },
       "\"\xe0\xb8\x81 \xf0\x9f\x98\x80\""},
      {"map keys by byte", [&] { return Marshal(unordered); },
       "{\"B\":3,\"a\":2,\"b\":1,\"z\":5,\"\xc3\xa9\":4}"},
      {"integer keys as text",
       [] {
         // Integer keys are written as text and sorted as text, so "10" comes before "9", not
         // after it as in the map's own order.
         return Marshal(std::map<int, std::string>{{10, "x"}, {9, "y"}});
       },
       "{\"10\":\"x\",\"9\":\"y\"}"},
      {"empty record: omitempty, null and []", [] { return Marshal(jt::Outer{}); },
       "{\"title\":\"\",\"in\":{\"name\":\"\",\"size\":0},\"list\":[],\"maybeList\":null,\"num\":"
       "\"0\","
       "\"bytes\":\"\",\"ratio\":0,\"shade\":0,\"ref\":null}"},
      {"full record in declared order", [&] { return Marshal(full); },
       "{\"title\":\"t\\u003c1\\u003e\",\"in\":{\"name\":\"in\",\"size\":2},\"list\":[1,2],"
       "\"maybeList\":null,\"counts\":{\"x\":2,\"y\":1},\"flag\":true,\"num\":\"42\",\"numPtr\":\"-"
       "7\","
       "\"bytes\":\"aGk=\",\"ratio\":0.5,\"shade\":2,\"ref\":{\"name\":\"r\",\"size\":0}}"},
      {"optional empty list",
       [] { return Marshal(std::optional<std::vector<int>>(std::vector<int>{})); }, "[]"},
      {"absent optional and pointer",
       [] {
         // An absent optional inside an array is written as null.
         return Marshal(std::vector<std::optional<int>>{std::nullopt, 3});
       },
       "[null,3]"},
      {"null pointer", [] { return Marshal(std::unique_ptr<jt::Inner>()); }, "null"},
      {"integers",
       [] {
         // The smallest int64 must come out in full, digit for digit.
         return Marshal(std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), -1, 0});
       },
       "[-9223372036854775808,-1,0]"},
      {"uint64 max", [] { return Marshal(std::numeric_limits<std::uint64_t>::max()); },
       "18446744073709551615"},
      {"floats",
       [] {
         // Whole values are written with no fraction or exponent. Plain decimals run up to 1e20
         // and down to 1e-6. Exponent form, with a signed exponent, starts at 1e21 and below 1e-6.
         // -0 keeps its sign, and 0.1 comes out as 0.1, without the extra digits of its binary
         // value.
         return Marshal(std::vector<double>{1.0, 0.1, 2.5, -0.0, 1e20, 1e21, 1e-6, 1e-7, 1.5e-7,
                                            1e-100, 123456789.125});
       },
       "[1,0.1,2.5,-0,100000000000000000000,1e+21,0.000001,1e-7,1.5e-7,1e-100,123456789.125]"},
      {"float32 at its precision",
       [] {
         // Floats are written at float precision: 0.1f is 0.1, not the longer digits it has once
         // widened to double.
         return Marshal(std::vector<float>{0.1f, 16777216.0f, 3.4e38f});
       },
       "[0.1,16777216,3.4e+38]"},
      {"bools",
       [] {
         // The elements of a vector<bool> are written as true and false, not as 1 and 0.
         return Marshal(std::vector<bool>{true, false});
       },
       "[true,false]"},
      {"value passes through with our escapes",
       [] { return Marshal(Parse("{\"b\":\"<\",\"a\":1.0,\"c\":[null,true]}").value()); },
       "{\"b\":\"\\u003c\",\"a\":1,\"c\":[null,true]}"},
      {"hook",
       [] {
         // The hook runs both for a direct member and for each element of a list.
         return Marshal(jt::WithPoint{{1, 2}, {{3, 4}}});
       },
       "{\"at\":\"1,2\",\"path\":[\"3,4\"]}"},
  };
  // A failing case is tagged with c.name. The Value case above shows that a parsed Value keeps its
  // member order but gets this writer's escapes and number form, so 1.0 is written as 1.
  for (const auto& c : cases) {
    EXPECT_EQ(Ok(c.run()), c.want) << c.name;
  }
}

// NaN and the infinities cannot be written. Marshal fails with a message naming the value. ToValue
// still keeps the number in the tree, Marshal of that tree fails too, and Dump writes null
// instead.
TEST(JsonEncodeTest, NonFiniteNumbersAreRefused) {
  struct Case {
    double v;
    const char* want;
  };
  for (const Case& c : {Case{std::nan(""), "json: unsupported value: NaN"},
                        Case{INFINITY, "json: unsupported value: +Inf"},
                        Case{-INFINITY, "json: unsupported value: -Inf"}}) {
    // Ratio is a plain double member, so the refusal must come up from inside a record.
    jt::Outer o;
    o.Ratio = c.v;
    auto r = Marshal(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    // A value built from it keeps the number; writing it is refused too.
    auto v = ToValue(o);
    EXPECT_FALSE(Marshal(v).has_value());
    EXPECT_NE(Dump(v).find("\"ratio\":null"), std::string::npos);
  }
}

// ToValue followed by Dump must equal Marshal byte for byte. The members set here cover escaping
// (&), key sorting, an empty but present optional list, a present optional record, base64 and a
// small exponent.
TEST(JsonEncodeTest, ToValueMatchesMarshal) {
  jt::Outer o;
  o.Title = "a&b";
  o.Counts = {{"b", 1}, {"a", 2}};
  o.Num = 5;
  o.MaybeList = std::vector<int>{};
  o.Opt = jt::Inner{"o", 1};
  o.Bytes = {0, 255};
  o.Ratio = 1e-7;
  Value v = ToValue(o);
  EXPECT_EQ(Dump(v), Ok(Marshal(o)));
  // Num has kAsString, so in the Value it is the string "5", not a number.
  EXPECT_EQ(v["num"], "5");
  EXPECT_EQ(Dump(ToValue(std::string("x"))), "\"x\"");
}

// Quote uses the same escapes as Marshal, the ones for <, > and & included; an empty input gives
// just the two quotes.
TEST(JsonEncodeTest, Quote) {
  EXPECT_EQ(Quote("<a href=\"x\">&"), "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\"");
  EXPECT_EQ(Quote(""), "\"\"");
}

TEST(JsonDecodeTest, Fields) {
  jt::Inner in;
  // Keys match fields without case, and unknown members are skipped however deeply they nest.
  ASSERT_TRUE(Unmarshal(R"({"NAME":"x","SiZe":3,"unknown":{"deep":[1,2]}})", in).has_value());
  EXPECT_EQ(in.Name, "x");
  EXPECT_EQ(in.Size, 3);

  // An exact key wins over an earlier field that matches only without case.
  jt::Twins t;
  // Only the exact key is used for "A": Lower stays empty, even though "a" comes first and matches
  // "A" without case.
  ASSERT_TRUE(Unmarshal(R"({"A":"upper"})", t).has_value());
  EXPECT_EQ(t.Lower, "");
  EXPECT_EQ(t.Upper, "upper");
  // And "a" goes to Lower, so each of the two fields keeps its own key.
  ASSERT_TRUE(Unmarshal(R"({"a":"lower"})", t).has_value());
  EXPECT_EQ(t.Lower, "lower");

  // Null: scalars and records stay, optionals, pointers, lists and maps empty.
  jt::Outer o;
  o.Title = "keep";
  o.In.Size = 9;
  o.Opt = jt::Inner{};
  o.List = {1};
  o.MaybeList = std::vector<int>{1};
  o.Counts = {{"a", 1}};
  o.Ref = std::make_shared<jt::Inner>();
  // Null leaves strings, ints and nested records as they were. It resets optionals, shared
  // pointers, vectors and maps to empty, and it is accepted for the kAsString member num too.
  ASSERT_TRUE(Unmarshal(R"({"title":null,"in":null,"opt":null,"list":null,"maybeList":null,
                            "counts":null,"ref":null,"num":null})",
                        o)
                  .has_value());
  EXPECT_EQ(o.Title, "keep");
  EXPECT_EQ(o.In.Size, 9);
  EXPECT_FALSE(o.Opt.has_value());
  EXPECT_TRUE(o.List.empty());
  EXPECT_FALSE(o.MaybeList.has_value());
  EXPECT_TRUE(o.Counts.empty());
  EXPECT_EQ(o.Ref, nullptr);

  // Maps merge into what is there; optionals and pointers are made on demand.
  o.Counts = {{"a", 1}};
  // Opt and Ref were just reset to empty, so reading them must create new values. "counts" merges,
  // so "a" is kept and "b" is added. "secret" matches Secret without case, but kNoJson keeps it
  // out.
  ASSERT_TRUE(Unmarshal(R"({"counts":{"b":2},"opt":{"size":4},"ref":{"name":"r"},
                            "bytes":"aGk=","shade":2,"num":"17","numPtr":"-3","secret":"no"})",
                        o)
                  .has_value());
  EXPECT_EQ(o.Counts, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  ASSERT_TRUE(o.Opt.has_value());
  EXPECT_EQ(o.Opt->Size, 4);
  ASSERT_NE(o.Ref, nullptr);
  EXPECT_EQ(o.Ref->Name, "r");
  EXPECT_EQ(o.Bytes, (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_EQ(o.Shade, jt::Color::kBlue);
  EXPECT_EQ(o.Num, 17);
  EXPECT_EQ(o.NumPtr, -3);
  EXPECT_EQ(o.Secret, "");

  // Text with invalid UTF-8 reads as U+FFFD.
  std::string s;
  // A bad byte in the input string is replaced by U+FFFD, just as when writing.
  ASSERT_TRUE(Unmarshal("\"a\xff\"", s).has_value());
  EXPECT_EQ(s, "a\xef\xbf\xbd");

  jt::WithPoint wp;
  ASSERT_TRUE(Unmarshal(R"({"at":"5,6","path":["1,1","2,2"]})", wp).has_value());
  EXPECT_EQ(wp.At.y, 6);
  ASSERT_EQ(wp.Path.size(), 2u);
  EXPECT_EQ(wp.Path[1].x, 2);

  // Reading into a Value keeps members in the order written (z before a), unlike the sorted keys
  // written for a map.
  Value any;
  ASSERT_TRUE(Unmarshal(R"({"z":1,"a":[true]})", any).has_value());
  EXPECT_EQ(Dump(any), R"({"z":1,"a":[true]})");
}

TEST(JsonDecodeTest, Errors) {
  struct Case {
    const char* input;
    std::string want;
  };
  // A message names the record type that holds the field, then the path of keys from the top: a
  // nested size error reads Inner.in.size, a top-level one Outer.title. A map element is shown as
  // * and not by its key, and a list element gets no index. Out-of-range and fractional numbers
  // are refused for int, and kAsString has its own two messages, one for unquoted input and one
  // for quoted input.
  const Case record_cases[] = {
      {R"({"in":{"size":"x"}})",
       "json: cannot unmarshal string into field Inner.in.size of type int"},
      {R"({"title":5})", "json: cannot unmarshal number into field Outer.title of type string"},
      {R"({"in":"x"})", "json: cannot unmarshal string into field Outer.in of type Inner"},
      {R"({"list":{}})", "json: cannot unmarshal object into field Outer.list of type []int"},
      {R"({"list":[1,"2"]})", "json: cannot unmarshal string into field Outer.list of type int"},
      // A map key is not quoted back: it is the request's own text.
      {R"({"counts":{"hunter2":true}})",
       "json: cannot unmarshal bool into field Outer.counts.* of type int"},
      {R"({"flag":1})", "json: cannot unmarshal number into field Outer.flag of type bool"},
      {R"({"in":{"size":3000000000}})",
       "json: cannot unmarshal number into field Inner.in.size of type int"},
      {R"({"in":{"size":1.5}})",
       "json: cannot unmarshal number into field Inner.in.size of type int"},
      {R"({"num":12})",
       "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int"},
      {R"({"num":"abc"})",
       "json: invalid use of ,string struct tag, trying to unmarshal quoted value into int"},
      {R"({"bytes":"a"})", ""},  // the base64 reader's own error
  };
  // An empty want checks only that reading fails.
  for (const Case& c : record_cases) {
    jt::Outer o;
    auto r = Unmarshal(c.input, o);
    ASSERT_FALSE(r.has_value()) << c.input;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Text(), c.want) << c.input;
    }
  }

  // The messages name the targets int8, uint and float32; 1e40 is beyond float range, and 300 and
  // -129 are beyond int8.
  const Case narrow_cases[] = {
      {R"({"i8":300})", "json: cannot unmarshal number into field Narrow.i8 of type int8"},
      {R"({"i8":-129})", "json: cannot unmarshal number into field Narrow.i8 of type int8"},
      {R"({"u32":-1})", "json: cannot unmarshal number into field Narrow.u32 of type uint"},
      {R"({"f32":1e40})", "json: cannot unmarshal number into field Narrow.f32 of type float32"},
      {R"({"u64":18446744073709551616})", ""},  // too large for any integer
  };
  for (const Case& c : narrow_cases) {
    jt::Narrow n;
    auto r = Unmarshal(c.input, n);
    ASSERT_FALSE(r.has_value()) << c.input;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Text(), c.want) << c.input;
    }
  }

  // A hook's error comes back unchanged, with no field prefix.
  jt::WithPoint wp;
  auto r = Unmarshal(R"({"at":1})", wp);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "point: not a string");

  // A failed top-level read must leave i at 7.
  int i = 7;
  r = Unmarshal("\"x\"", i);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "json: cannot unmarshal string into value of type int");
  EXPECT_EQ(i, 7);

  // Reading goes on past a type error; the first error is returned.
  jt::Inner in;
  // The error for "size":"x" is the one kept. "name" is still read, and the later error for
  // "Size":true is not reported.
  r = Unmarshal(R"({"size":"x","name":"n","Size":true})", in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "json: cannot unmarshal string into field Inner.size of type int");
  EXPECT_EQ(in.Name, "n");

  // Syntax errors tell where and what, never the text read, and change
  // nothing.
  const std::pair<std::string, std::string> syntax_cases[] = {
      {"",
       "json: syntax error at offset 0 while parsing value - unexpected end of input; expected "
       "'[', '{', or a literal"},
      {"{",
       "json: syntax error at offset 1 while parsing object key - unexpected end of input; "
       "expected string literal"},
      {"{\"name\":}",
       "json: syntax error at offset 8 while parsing value - unexpected '}'; expected '[', '{', or "
       "a literal"},
      {"[1,]",
       "json: syntax error at offset 3 while parsing value - unexpected ']'; expected '[', '{', or "
       "a literal"},
      {"{} x",
       "json: syntax error at offset 3 while parsing value - invalid literal; expected end of "
       "input"},
      {"{'a':1}",
       "json: syntax error at offset 1 while parsing object key - invalid literal; expected string "
       "literal"},
      {"{\"name\":\"hun\tter2\"}",
       "json: syntax error at offset 12 while parsing value - invalid string: control character "
       "U+0009 (HT) must be escaped to \\u0009 or \\t"},
      {"{\"name\":\"hunter2",
       "json: syntax error at offset 16 while parsing value - invalid string: missing closing "
       "quote"},
      {"{\"name\":hunter2}",
       "json: syntax error at offset 8 while parsing value - invalid literal"},
      {"{\"size\":1e999999}", "json: number out of range"},
      {"{\"name\":\"hunter2\" ; expected '}'",
       "json: syntax error at offset 18 while parsing object - invalid literal; expected '}'"},
  };
  // Each bad text must fail with its exact message. The message must not contain "hun" from the
  // input, and keep must still hold "k", so nothing is written. Offsets count bytes from the
  // start: in {"name":} the value is expected at byte 8, where } stands, and in the tab case the
  // tab is byte 12.
  for (const auto& [bad, want] : syntax_cases) {
    jt::Inner keep{"k", 1};
    r = Unmarshal(bad, keep);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), want) << bad;
    EXPECT_EQ(r.error().Text().find("hun"), std::string::npos) << r.error().Text();
    EXPECT_EQ(keep.Name, "k");
  }

  // 10001 opening brackets fail with the depth error rather than with an end-of-input error, while
  // 100 nested arrays parse.
  std::string deep(10001, '[');
  EXPECT_EQ(Parse(deep).error().Text(), "exceeded max depth");
  std::string ok_depth = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(Parse(ok_depth).has_value());
  // Brackets inside strings do not count.
  EXPECT_TRUE(Parse("\"" + deep + "\"").has_value());
}

// Reads `text` into copies of `start` straight from the text and through the
// parsed Value: the same result or the same error text.
template <class T>
void ExpectSameReading(const std::string& text, const T& start, const std::string& shown) {
  // Two copies of the same start: fast is read by Unmarshal, slow by Parse followed by FromValue.
  T fast = start;
  T slow = start;
  auto got = Unmarshal(text, fast);
  std::optional<Error> want;
  // The expected error is Parse's if parsing fails, otherwise FromValue's. Either way, the text of
  // Unmarshal's error must be the same.
  if (auto v = Parse(text); !v) {
    want = v.error();
  } else if (auto r = FromValue(*v, slow); !r) {
    want = r.error();
  }
  ASSERT_EQ(got.has_value(), !want.has_value()) << shown;
  if (want) {
    EXPECT_EQ(got.error().Text(), want->Text()) << shown;
  }
  // The two objects are compared through their Marshal text. This also checks what got written
  // before an error, since reading goes on past type errors.
  EXPECT_EQ(Ok(Marshal(fast)), Ok(Marshal(slow))) << shown;
}

// Unmarshal reads records straight from the text; its results and errors must
// be those of reading the parsed Value.
TEST(JsonDecodeTest, TextReaderAgreesWithParsedValue) {
  // deep_ok nests 10000 arrays and deep_bad nests 10001, one more, the depth that the Errors test
  // shows failing.
  const std::string deep_ok = std::string(9999, '[') + "[]" + std::string(9999, ']');
  const std::string deep_bad = std::string(10000, '[') + "[]" + std::string(10000, ']');
  // 130 distinct keys, k0 to k129, then "title". The last checks below show it is kReadable, and
  // that repeating k3 at its end makes it kParseOnly.
  std::string many_members = "{";
  for (int k = 0; k < 130; ++k)
    many_members += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  many_members += "\"title\":\"last\"}";
  const std::vector<std::string> texts = {
      // Well-formed: escapes, white space, unknown members, nesting, numbers.
      R"({"title":"caf\u00e9 \ud83d\ude00 \/\b\f\n\r\t\"\\","in":{"name":"x","size":-0}})",
      " \t\r\n{ \"n\\u0061me\" : \"escaped key\" , \"size\" : 7 } \n",
      R"({"skip":{"a":[1,{"b":"]}"},[],{}],"c":"x\"y"},"title":"t","more":[true,false,null]})",
      R"({"list":[3,2,1],"maybeList":[],"opt":{"name":"o"},"ref":{"size":2},"flag":true})",
      R"({"ratio":1.5e-3,"shade":2,"num":"42","numPtr":"-7","bytes":"aGk=","counts":{"a":1}})",
      R"({"TITLE":"folded","In":{"NAME":"n"},"Secret":"ignored"})",
      R"({"list":null,"maybeList":null,"opt":null,"ref":null,"title":null,"in":null})",
      R"({"ratio":12345678901234567890123,"in":{"size":2147483647}})",
      // A key given twice: the parser keeps the last value, in the first place.
      R"({"in":{"name":"a"},"in":{"size":2},"title":1,"title":"t"})",
      R"({"list":[1,2],"titl\u0065":"x","list":[3],"title":"y"})",
      R"({"in":{"size":"x","size":1}})",
      many_members,
      // Type errors: the first is returned, reading goes on.
      R"({"in":{"size":1.0}})",
      R"({"in":{"size":1e2}})",
      R"({"in":{"size":-2147483649}})",
      R"({"list":[1,{},3],"title":5})",
      R"({"flag":"yes"})",
      R"({"flag":0})",
      R"({"in":[]})",
      R"({"opt":"x"})",
      R"({"list":"x"})",
      R"({"ratio":"1"})",
      R"({"num":5})",
      R"({"num":"x"})",
      R"({"bytes":1})",
      R"({"counts":[1]})",
      R"({"shade":"blue"})",
      R"({"title":{"a":1}})",
      R"([1,2])",
      R"("text")",
      "null",
      "3",
      // Refused by the grammar: handed to the parser, whose text stands.
      "",
      " ",
      "{",
      "}",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "tru",
      "nul",
      "01",
      "1.",
      "-",
      ".5",
      "1e",
      "+1",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"a\tb\"",
      "{} {}",
      "[1 2]",
      "\"abc",
      "1E908",
      R"({"ratio":-1e400})",
      "1" + std::string(400, '0'),
      deep_ok,
      deep_bad,
      // A byte order mark is taken by the parser alone.
      "\xef\xbb\xbf{\"title\":\"bom\"}",
      // Invalid UTF-8 reads as U+FFFD.
      "{\"title\":\"a\xff\xfe\"}",
  };
  for (const std::string& text : texts) {
    // The deep texts are 20000 bytes long, so failure messages show only their first 80.
    const std::string shown = text.size() > 80 ? text.substr(0, 80) + "..." : text;
    // The grammar check agrees with the parser's own (a leading byte order
    // mark aside).
    if (text.rfind("\xef\xbb\xbf", 0) != 0 && text != deep_bad) {
      // For every text except those that start with a byte order mark, and except deep_bad,
      // CheckText refuses exactly what Value::accept refuses. deep_bad is checked only through
      // ExpectSameReading.
      EXPECT_EQ(detail::CheckText(ValidUtf8(text)) != detail::TextCheck::kRefused,
                Value::accept(ValidUtf8(text)))
          << shown;
    }
    // Title starts as "before", so a member that was read or skipped by mistake shows up in the
    // Marshal comparison.
    jt::Outer start;
    start.Title = "before";
    ExpectSameReading(text, start, shown);
  }
  // Integers at the edges of their targets.
  for (const char* text :
       {R"({"i8":-128,"u32":4294967295})", R"({"i8":-129})", R"({"i8":128})", R"({"u32":-0})",
        R"({"u32":-1})", R"({"u32":4294967296})", R"({"u64":18446744073709551615})",
        R"({"u64":18446744073709551616})", R"({"u64":-9223372036854775808})", R"({"i8":1e1})",
        R"({"i8":-9223372036854775809})", R"({"f32":-0,"u64":0})"}) {
    // Each edge case, inside and outside the range of its target, must give the same result or
    // error by both routes.
    ExpectSameReading(text, jt::Narrow{}, text);
  }
  // Which texts are read straight from the text.
  EXPECT_EQ(detail::CheckText(texts[0]), detail::TextCheck::kReadable);
  // The same key in two different objects is not a repeat; a key written a second time through an
  // escape is, and sends the text to Parse.
  EXPECT_EQ(detail::CheckText(R"({"a":{"b":1},"b":{"b":2}})"), detail::TextCheck::kReadable);
  EXPECT_EQ(detail::CheckText(R"({"a":1,"\u0061":2})"), detail::TextCheck::kParseOnly);
  EXPECT_EQ(detail::CheckText(many_members), detail::TextCheck::kReadable);
  EXPECT_EQ(detail::CheckText(many_members.substr(0, many_members.size() - 1) + R"(,"k3":0})"),
            detail::TextCheck::kParseOnly);
}

// Parse builds what the library's own parser builds, a key given twice
// included (its first place, its last value), in small objects and in large
// ones, where repeated keys are found through an index.
TEST(JsonDecodeTest, ParseKeepsTheParsersRuleForRepeatedKeys) {
  // extra follows a trailing comma, so it must hold at least one member.
  auto object = [](int members, const std::string& extra) {
    std::string t = "{";
    for (int k = 0; k < members; ++k) t += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
    return t + extra + "}";
  };
  // A smaller object (31 members plus extras) and a larger one (200 plus extras). Nested objects
  // repeat keys of their own, and these must be kept apart from the outer keys.
  const std::vector<std::string> texts = {
      R"({"a":1,"b":2,"a":3})",
      R"({"a":1,"\u0061":{"x":[1,{"a":1,"a":2}]}})",
      object(31, R"("k0":"first again","k30":"last again","k5":{"k5":5,"k5":6})"),
      object(200, R"("k0":"a","k199":"b","k100":[],"new":1,"k0":"c","new":2)"),
      "[" + object(100, R"("k3":"x")") + "," + object(40, R"("k39":{"k1":1})") + "]",
  };
  for (const std::string& text : texts) {
    auto got = Parse(text);
    ASSERT_TRUE(got) << text << ": " << got.error().Text();
    // Value::parse is the library's own parser; both the Values and their Dump text must match.
    const Value want = Value::parse(text);
    EXPECT_EQ(*got, want) << text;
    EXPECT_EQ(Dump(*got), Dump(want)) << text;
  }
}

// Names that share one standard-library hash value are still told apart,
// and a repeated one is still found, in the text check and in Parse.
TEST(JsonDecodeTest, NamesOfOneHashValue) {
  const std::vector<std::string> names = kit::testing::CollidingNames(300);
  std::string distinct = "{";
  for (std::size_t k = 0; k < names.size(); ++k) {
    distinct += "\"" + names[k] + "\":" + std::to_string(k) + ",";
  }
  // repeated is built while distinct still ends with a comma, and only then is that comma turned
  // into }. Reversing these two steps would leave "},", which is not valid JSON.
  const std::string repeated = distinct + "\"" + names[150] + "\":\"again\"}";
  distinct.back() = '}';
  // Colliding hashes must not hide a repeat, and must not make distinct names look like one.
  EXPECT_EQ(detail::CheckText(distinct), detail::TextCheck::kReadable);
  EXPECT_EQ(detail::CheckText(repeated), detail::TextCheck::kParseOnly);
  for (const std::string& text : {distinct, repeated, "[" + repeated + "," + distinct + "]"}) {
    auto got = Parse(text);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, Value::parse(text));
  }
  auto got = Parse(repeated);
  ASSERT_TRUE(got);
  // The repeat takes its first place and its last value, so there are still 300 members and
  // names[150] holds "again".
  EXPECT_EQ(got->size(), names.size());
  EXPECT_EQ((*got)[names[150]], "again");
  std::map<std::string, Value> as_map;
  // Reading into a map also keeps all 300 entries, and names[299] keeps its number.
  ASSERT_TRUE(Unmarshal(repeated, as_map));
  EXPECT_EQ(as_map.size(), names.size());
  EXPECT_EQ(as_map[names[299]], 299);
}

TEST(JsonDecodeTest, UnescapeText) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(plain)", "plain"},
      {R"(a\"b\\c\/d\b\f\n\r\t)", "a\"b\\c/d\b\f\n\r\t"},
      {R"(\u00e9\ud83d\ude00)", "\u00e9\U0001F600"},
      // Lone surrogates become U+FFFD; what is no escape stays as written.
      {R"(\ud800x)", "\uFFFDx"},
      {R"(\udc00)", "\uFFFD"},
      {R"(\u12g4)", R"(\u12g4)"},
      {R"(\x)", R"(\x)"},
      {"end\\", "end\\"},
  };
  // out starts non-empty and is reused by every case, so each result shows that UnescapeText
  // replaces out rather than appending to it.
  std::string out = "left over";
  for (const auto& [in, want] : cases) {
    UnescapeText(in, out);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(JsonDecodeTest, IntegerBounds) {
  jt::Narrow n;
  // The exact edges of each range are accepted: -128, the uint32 maximum and the uint64 maximum.
  ASSERT_TRUE(Unmarshal(R"({"i8":-128,"u32":4294967295,"u64":18446744073709551615,"f32":1.5})", n)
                  .has_value());
  EXPECT_EQ(n.I8, -128);
  EXPECT_EQ(n.U32, 4294967295u);
  EXPECT_EQ(n.U64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(n.F32, 1.5f);
}

TEST(JsonTest, RoundTrip) {
  jt::Outer o;
  o.Title = "\xe2\x80\xa8<x>&\"";
  o.In = {"n", -3};
  o.Opt = jt::Inner{"o", 1};
  o.List = {3, 1, 2};
  o.MaybeList = std::vector<int>{};
  o.Counts = {{"b", 2}, {"a", 1}};
  o.Flag = true;
  o.Note = "note";
  o.Num = -12;
  o.NumPtr = 0;
  o.Bytes = {0, 1, 254, 255};
  o.Ratio = 0.1 + 0.2;
  o.Shade = jt::Color::kBlue;
  o.Ref = std::make_shared<jt::Inner>(jt::Inner{"r", 5});
  // Marshal, Unmarshal, Marshal must give the same text. 0.1 + 0.2 must read back exactly equal,
  // and an empty but present MaybeList stays present because it was written as [].
  std::string text = Ok(Marshal(o));
  jt::Outer back;
  ASSERT_TRUE(Unmarshal(text, back).has_value());
  EXPECT_EQ(Ok(Marshal(back)), text);
  EXPECT_EQ(back.Ratio, o.Ratio);
  EXPECT_EQ(back.Title, o.Title);
  EXPECT_TRUE(back.MaybeList.has_value());
}

TEST(JsonTest, LessCommonShapes) {
  jt::Shapes s;
  s.ByNum = {{10, "a"}, {-2, "b"}};
  s.Small = {{255, 1}};
  s.Bits = {true, false, true};
  s.Queue = {1, -1};
  s.Owned = std::make_unique<jt::Inner>(jt::Inner{"o", 1});
  s.MaybeMap = std::map<std::string, int>{};  // empty: left out
  const std::string text = Ok(Marshal(s));
  EXPECT_EQ(text,
            R"({"byNum":{"-2":"b","10":"a"},"small":{"255":1},"bits":[true,false,true],)"
            R"("queue":[1,-1],"owned":{"name":"o","size":1}})");
  jt::Shapes back;
  // back.Bits starts with five elements; reading a three-element array must replace them, not
  // overwrite the first three.
  back.Bits = {false, false, false, false, false};
  ASSERT_TRUE(Unmarshal(text, back).has_value());
  EXPECT_EQ(Ok(Marshal(back)), text);

  // Write-only shapes: sets, texts that are not std::string, null pointers.
  const char* none = nullptr;
  // A set is written as an array in its own sorted order.
  EXPECT_EQ(Ok(Marshal(std::set<std::string>{"b", "a"})), R"(["a","b"])");
  EXPECT_EQ(Ok(Marshal(std::vector<std::string_view>{"x<"})), R"(["x\u003c"])");
  // A null const char* is written as null.
  EXPECT_EQ(Ok(Marshal(none)), "null");

  // The inputs are, in order: a uint8 key above 255, a non-numeric int key, a number in a bool
  // array, a value beyond int16, a null pointer together with a map, and a null vector<bool>.
  for (const char* in :
       {R"({"small":{"256":1}})", R"({"byNum":{"x":"a"}})", R"({"bits":[true,1]})",
        R"({"queue":[70000]})", R"({"owned":null,"maybeMap":{"a":1}})", R"({"bits":null})"}) {
    // As ExpectSameReading (the record holds a unique_ptr: no copies).
    jt::Shapes fast;
    jt::Shapes slow;
    auto got = Unmarshal(in, fast);
    auto want = FromValue(Parse(in).value(), slow);
    ASSERT_EQ(got.has_value(), want.has_value()) << in;
    if (!want) {
      EXPECT_EQ(got.error().Text(), want.error().Text()) << in;
    }
    EXPECT_EQ(Ok(Marshal(fast)), Ok(Marshal(slow))) << in;
  }
  jt::Shapes keys;
  auto r = Unmarshal(R"({"small":{"256":1}})", keys);
  ASSERT_FALSE(r.has_value());
  // A bad map key is reported at the map member itself, with the key type uint8; a bad map value,
  // by contrast, gets .* after the field.
  EXPECT_EQ(r.error().Text(),
            "json: cannot unmarshal number into field Shapes.small of type uint8");
}

TEST(JsonTest, ValuesPrintLikeGenericValues) {
  Value v = Parse(R"({"b":[1,"x",2.5],"a":null,"c":{"t":true}})").value();
  // Keys print sorted (a before b) even though the text gave b first. Numbers print in float form,
  // so 1 stays 1 and 2.5 stays 2.5, and null prints as <nil>.
  EXPECT_EQ(Sprintf("%v", v), "map[a:<nil> b:[1 x 2.5] c:map[t:true]]");
}

}  // namespace
}  // namespace kit::json
