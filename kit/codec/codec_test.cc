/*
 * Tests the codecs by the exact bytes they write and the exact error texts they return. Each case
 * wraps a value with ValueOf, Ref, ByValue or Absent, then encodes or decodes it. Failures are
 * checked for both their code and their message. The auto coder is covered by tables, with and
 * without a complex-object coder; the raw text and JSON coders are tested alone; and a last test
 * checks what the builders and default codecs hand out.
 */
#include "kit/codec/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "kit/common/json_value.h"

namespace ct {

struct Queue {
  std::string Name;
  int Size = 0;
};
KIT_RECORD(Queue, KIT_F(Name, "name"), KIT_F(Size, "size"));

}  // namespace ct

namespace kit::codec {
namespace {

// The code the codecs put on their own failures. Errors passed up from number parsing carry an
// empty code instead, as the Failures table shows.
constexpr std::string_view kCode = "SY99999999";

// An auto encoder that sends complex objects to JSON, wired by hand the way the Builders test
// expects BuildAutoCodecWithJSONCodec's encoder to be.
std::shared_ptr<const AutoEncoder> AutoEnc() {
  auto e = std::make_shared<AutoEncoder>();
  e->ComplexObjectEncoder = std::make_shared<JSONEncoder>();
  return e;
}

std::shared_ptr<const AutoDecoder> AutoDec() {
  auto d = std::make_shared<AutoDecoder>();
  d->ComplexObjectDecoder = std::make_shared<JSONDecoder>();
  return d;
}

// Absent values and null references encode to empty bytes. Texts come out as kit::Quote writes
// them: \x escapes for control and invalid bytes, valid UTF-8 kept raw. Unsigned 64-bit values go
// through the signed form, so 2^64-1 prints as -1 and 2^63 as the int64 minimum. Floats get six
// decimals, so -1e-7 becomes -0.000000. Records, maps and byte vectors go to JSON, which escapes <
// and > and sorts map keys.
TEST(AutoEncoderTest, Table) {
  std::string text = "a\"b\\\n\t\x01\x7f\xff \xc3\xa9";
  std::int32_t i32 = -42;
  std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
  ct::Queue q{"q<1>", 3};
  std::map<std::string, int> m{{"b", 1}, {"a", 2}};
  std::vector<std::uint8_t> bytes{'h', 'i'};
  ct::Queue* null_queue = nullptr;
  struct Case {
    const char* name;
    CodecValue v;
    std::string want;
  };
  const Case cases[] = {
      {"absent", Absent(), ""},
      {"null reference", Ref(null_queue), ""},
      {"text", ValueOf("abc"), "\"abc\""},
      {"text escapes", ValueOf(text), "\"a\\\"b\\\\\\n\\t\\x01\\x7f\\xff \xc3\xa9\""},
      {"text reference", Ref(text), kit::Quote(text)},
      {"int8", ValueOf(std::int8_t{-7}), "-7"},
      {"int16", ValueOf(std::int16_t{-32768}), "-32768"},
      {"int32 reference", Ref(i32), "-42"},
      {"int64 min", ValueOf(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"uint8", ValueOf(std::uint8_t{255}), "255"},
      {"uint16", ValueOf(std::uint16_t{65535}), "65535"},
      {"uint32", ValueOf(std::uint32_t{4294967295u}), "4294967295"},
      {"uint64 max is -1", Ref(u64max), "-1"},
      {"uint64 2^63", ValueOf(std::uint64_t{1} << 63), "-9223372036854775808"},
      {"float64", ValueOf(2.5), "2.500000"},
      {"float64 tenth", ValueOf(0.1), "0.100000"},
      {"float64 large", ValueOf(1e21), "1000000000000000000000.000000"},
      {"float64 small", ValueOf(-1e-7), "-0.000000"},
      {"float32 own precision", ValueOf(0.3f), "0.300000"},
      {"float32 large", ValueOf(1e10f), "10000000000.000000"},
      {"NaN", ValueOf(std::nan("")), "NaN"},
      {"+Inf", ValueOf(INFINITY), "+Inf"},
      {"-Inf", ValueOf(-INFINITY), "-Inf"},
      {"bool", ValueOf(true), "true"},
      {"bool reference", ValueOf(false), "false"},
      {"record", ValueOf(q), "{\"name\":\"q\\u003c1\\u003e\",\"size\":3}"},
      {"record reference", Ref(q), "{\"name\":\"q\\u003c1\\u003e\",\"size\":3}"},
      {"map", ValueOf(m), "{\"a\":2,\"b\":1}"},
      {"bytes go through JSON", ValueOf(bytes), "\"aGk=\""},
  };
  auto enc = AutoEnc();
  for (const Case& c : cases) {
    auto r = enc->Encode(c.v);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// With no complex-object encoder, scalars still encode but a record fails with the codec's code.
// The message prints the value, with & in front when it came in by reference.
TEST(AutoEncoderTest, WithoutComplexEncoder) {
  AutoEncoder bare;
  EXPECT_EQ(bare.Encode(ValueOf(5)).value(), "5");
  ct::Queue q{"x", 1};
  for (const auto& [v, want] :
       {std::pair{ValueOf(q), "failed to encode[{Name:x Size:1}], unsupport type"},
        std::pair{Ref(q), "failed to encode[&{Name:x Size:1}], unsupport type"}}) {
    auto r = bare.Encode(v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), kCode);
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST(AutoDecoderTest, Scalars) {
  auto dec = AutoDec();
  auto decode_ok = [&](std::string_view bytes, const CodecTarget& t) {
    auto r = dec->Decode(bytes, t);
    EXPECT_TRUE(r.has_value()) << bytes << ": " << (r ? "" : r.error().Text());
  };

  std::int8_t i8 = 0;
  // 300 is 256 + 44, so the int8 keeps 44.
  decode_ok("300", Ref(i8));  // low bits, no range check
  EXPECT_EQ(i8, 44);
  std::int16_t i16 = 0;
  // -70000 + 2*65536 = 61072, which read as int16 is 61072 - 65536 = -4464.
  decode_ok("-70000", Ref(i16));
  EXPECT_EQ(i16, static_cast<std::int16_t>(-70000));
  std::int64_t i64 = 0;
  decode_ok("+9223372036854775807", Ref(i64));
  EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::max());
  std::uint8_t u8 = 0;
  // -1 has every bit set, so a uint8 gets 255 and, below, a uint32 gets its maximum.
  decode_ok("-1", Ref(u8));
  EXPECT_EQ(u8, 255);
  std::uint32_t u32 = 0;
  decode_ok("-1", Ref(u32));
  EXPECT_EQ(u32, std::numeric_limits<std::uint32_t>::max());
  std::uint64_t u64 = 0;
  // The encoder writes the uint64 maximum as -1, and decoding that text back into a uint64
  // restores the maximum.
  decode_ok(AutoEnc()->Encode(ValueOf(std::numeric_limits<std::uint64_t>::max())).value(),
            Ref(u64));
  EXPECT_EQ(u64, std::numeric_limits<std::uint64_t>::max());
  std::uint16_t u16 = 0;
  // This result depends on the JSON coder, which is why a quoted "7" fails for uint16 in the
  // Failures table.
  decode_ok("7", Ref(u16));  // through JSON
  EXPECT_EQ(u16, 7);

  float f32 = 0;
  decode_ok("0.1", Ref(f32));
  EXPECT_EQ(f32, 0.1f);
  double f64 = 0;
  // Besides the six-decimal form the encoder writes, float input accepts hex floats, a signed
  // Infinity and lowercase nan.
  decode_ok("0x1p-2", Ref(f64));
  EXPECT_EQ(f64, 0.25);
  decode_ok("-Infinity", Ref(f64));
  EXPECT_EQ(f64, -INFINITY);
  decode_ok("nan", Ref(f64));
  EXPECT_TRUE(std::isnan(f64));
  decode_ok("2.500000", Ref(f64));
  EXPECT_EQ(f64, 2.5);

  std::string s;
  decode_ok("\"abc\"", Ref(s));
  EXPECT_EQ(s, "abc");
  decode_ok("\"a\\x01\\u00e9\\n\"", Ref(s));
  EXPECT_EQ(s, "a\x01\xc3\xa9\n");
  decode_ok("`raw\r\\n`", Ref(s));
  EXPECT_EQ(s, "raw\\n");
  decode_ok("'x'", Ref(s));
  EXPECT_EQ(s, "x");

  bool b = false;
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    b = false;
    decode_ok(t, Ref(b));
    EXPECT_TRUE(b) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    b = true;
    decode_ok(t, Ref(b));
    EXPECT_FALSE(b) << t;
  }
}

// Parser failures carry no code. A leading space already fails, and range is checked against 64
// bits rather than the target's width. Every ByValue target fails with the pointer message, a text
// one included.
TEST(AutoDecoderTest, Failures) {
  auto dec = AutoDec();
  int i = 5;
  double d = 1;
  std::string s = "keep";
  bool b = true;
  std::uint16_t u16 = 3;
  ct::Queue q;
  struct Case {
    const char* name;
    std::string bytes;
    CodecTarget target;
    std::string code;  // empty: the parser's own uncoded error
    std::string text;
  };
  const Case cases[] = {
      {"int syntax", "abc", Ref(i), "", "ParseInt: invalid syntax"},
      {"int blank", " 1", Ref(i), "", "ParseInt: invalid syntax"},
      {"int range", "9223372036854775808", Ref(i), "", "ParseInt: value out of range"},
      {"float syntax", "1,5", Ref(d), "", "ParseFloat: invalid syntax"},
      {"bare text", "abc", Ref(s), "", "invalid syntax"},
      {"bool", "yes", Ref(b), "SY99999999", "failed to parseBool: invalid syntax"},
      {"by value", "5", ByValue(i), "SY99999999",
       "The parameter of receiver(`v`) must be a pointer!"},
      {"text by value", "\"x\"", ByValue(s), "SY99999999",
       "The parameter of receiver(`v`) must be a pointer!"},
      {"uint16 by value", "7", ByValue(u16), "SY99999999",
       "The parameter of receiver(`v`) must be a pointer!"},
      {"uint16 JSON", "\"7\"", Ref(u16), "SY99999999",
       "json: cannot unmarshal string into value of type uint16"},
      {"record JSON", "{\"size\":\"x\"}", Ref(q), "SY99999999",
       "json: cannot unmarshal string into field Queue.size of type int"},
  };
  for (const Case& c : cases) {
    auto r = dec->Decode(c.bytes, c.target);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
  }
  // Failed scalar reads leave the target as it was.
  EXPECT_EQ(i, 5);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(b);
  EXPECT_EQ(u16, 3);

  // An auto decoder with no complex-object decoder rejects a record target, printing it as &{...}
  // in the message.
  AutoDecoder bare;
  q = {"x", 1};
  auto r = bare.Decode("{}", Ref(q));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), kCode);
  EXPECT_EQ(r.error().Text(), "failed to decode[&{Name:x Size:1}], invalid type");
}

// Field names match without regard to case, so "NAME" sets Name. Unknown keys are ignored, and
// fields missing from the input keep their values, so Size stays 1.
TEST(AutoDecoderTest, RecordAndNothingToDo) {
  auto dec = AutoDec();
  ct::Queue q{"old", 1};
  ASSERT_TRUE(dec->Decode(R"({"NAME":"new","extra":1})", Ref(q)).has_value());
  EXPECT_EQ(q.Name, "new");
  EXPECT_EQ(q.Size, 1);
  // Zero bytes or an absent target: nothing happens, whatever the target.
  int i = 9;
  ct::Queue* none = nullptr;
  EXPECT_TRUE(dec->Decode("", Ref(i)).has_value());
  EXPECT_TRUE(dec->Decode("", ByValue(i)).has_value());
  EXPECT_TRUE(dec->Decode("5", Absent()).has_value());
  // Ref of a null pointer is absent, so even "{}" is not read.
  EXPECT_TRUE(dec->Decode("{}", Ref(none)).has_value());
  EXPECT_EQ(i, 9);
}

// The text coder passes bytes through unchanged, quotes included, and takes only texts and byte
// vectors. A number or a json::Value fails even though it can be printed.
TEST(TextCodecTest, EncodeAndDecode) {
  TextEncoder enc;
  TextDecoder dec;
  std::string s = "raw \"text\"\n";
  std::vector<std::uint8_t> bytes{0, 'a', 255};
  EXPECT_EQ(enc.Encode(ValueOf(s)).value(), s);
  EXPECT_EQ(enc.Encode(Ref(s)).value(), s);
  EXPECT_EQ(enc.Encode(ValueOf(bytes)).value(), std::string("\0a\xff", 3));
  EXPECT_EQ(enc.Encode(Absent()).value(), "");

  auto r = enc.Encode(ValueOf(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), kCode);
  EXPECT_EQ(r.error().Text(), "failed to encode[5], unsupport type");

  std::string out = "old";
  ASSERT_TRUE(dec.Decode("\"as is\"", Ref(out)).has_value());
  EXPECT_EQ(out, "\"as is\"");
  std::vector<std::uint8_t> out_bytes;
  ASSERT_TRUE(dec.Decode(std::string_view("\0b", 2), Ref(out_bytes)).has_value());
  EXPECT_EQ(out_bytes, (std::vector<std::uint8_t>{0, 'b'}));
  // A text passed by value is accepted and left alone.
  std::string by_value = "mine";
  ASSERT_TRUE(dec.Decode("new", ByValue(by_value)).has_value());
  EXPECT_EQ(by_value, "mine");
  // Empty input leaves the target unchanged, so out keeps the text from the earlier decode.
  ASSERT_TRUE(dec.Decode("", Ref(out)).has_value());
  EXPECT_EQ(out, "\"as is\"");

  json::Value v = json::Parse(R"({"b":[1,"x"],"a":true})").value();
  r = enc.Encode(ValueOf(v));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to encode[map[a:true b:[1 x]]], unsupport type");

  // A non-text target fails, and the message prints its value, 7.
  auto d = dec.Decode("1", ByValue(7));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().code(), kCode);
  EXPECT_EQ(d.error().Text(), "failed to decode[7],unsupport type");
}

// The JSON coder escapes <, & and >, writes an absent value as empty bytes and refuses NaN. A
// std::map comes out sorted, while a json::Value keeps the order of its input, z before a.
TEST(JsonCodecTest, EncodeAndDecode) {
  JSONEncoder enc;
  JSONDecoder dec;
  std::map<std::string, std::string> m{{"z", "<&>"}, {"a", ""}};
  EXPECT_EQ(enc.Encode(ValueOf(m)).value(), R"({"a":"","z":"\u003c\u0026\u003e"})");
  EXPECT_EQ(enc.Encode(ValueOf(std::string("abc"))).value(), "\"abc\"");
  EXPECT_EQ(enc.Encode(ValueOf(7)).value(), "7");
  EXPECT_EQ(enc.Encode(Absent()).value(), "");
  json::Value any;
  ASSERT_TRUE(dec.Decode(R"({"z":[1,{"y":null}],"a":"<"})", Ref(any)).has_value());
  EXPECT_EQ(enc.Encode(Ref(any)).value(), R"({"z":[1,{"y":null}],"a":"\u003c"})");

  auto r = enc.Encode(ValueOf(std::nan("")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), kCode);
  EXPECT_EQ(r.error().Text(), "json: unsupported value: NaN");

  ct::Queue q{"keep", 1};
  // Empty input changes nothing, and a partial object changes only the fields it names.
  ASSERT_TRUE(dec.Decode("", Ref(q)).has_value());
  ASSERT_TRUE(dec.Decode(R"({"size":2})", Ref(q)).has_value());
  EXPECT_EQ(q.Name, "keep");
  EXPECT_EQ(q.Size, 2);

  auto e = dec.Decode("{", Ref(q));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code(), kCode);
  EXPECT_EQ(e.error().Text(),
            "json: syntax error at offset 1 while parsing object key - unexpected end of input; "
            "expected string literal");

  // A ByValue target fails with a message naming the type, unlike the auto decoder's pointer
  // message.
  e = dec.Decode("{}", ByValue(q));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code(), kCode);
  EXPECT_EQ(e.error().Text(), "json: Unmarshal(non-pointer Queue)");
}

// BuildJSONCodec makes a new encoder on each call, while a custom codec hands back the very
// objects it was given. The default request and response codecs each return the same pointer on
// repeated calls, yet they are two distinct objects. The response codec quotes text just as the
// auto encoder does.
TEST(CodecTest, Builders) {
  auto json = BuildJSONCodec();
  EXPECT_NE(json->Encoder(), json->Encoder());  // a fresh one each time
  EXPECT_NE(dynamic_cast<const JSONDecoder*>(json->Decoder().get()), nullptr);
  EXPECT_NE(dynamic_cast<const TextEncoder*>(BuildTextCodec()->Encoder().get()), nullptr);

  auto enc = std::make_shared<TextEncoder>();
  auto dec = std::make_shared<JSONDecoder>();
  auto custom = BuildCustomCodec(enc, dec);
  EXPECT_EQ(custom->Encoder(), enc);
  EXPECT_EQ(custom->Decoder(), dec);

  auto aenc =
      std::dynamic_pointer_cast<const AutoEncoder>(BuildAutoCodecWithJSONCodec()->Encoder());
  ASSERT_NE(aenc, nullptr);
  EXPECT_NE(dynamic_cast<const JSONEncoder*>(aenc->ComplexObjectEncoder.get()), nullptr);
  auto adec =
      std::dynamic_pointer_cast<const AutoDecoder>(BuildAutoCodecWithJSONCodec()->Decoder());
  ASSERT_NE(adec, nullptr);
  EXPECT_NE(dynamic_cast<const JSONDecoder*>(adec->ComplexObjectDecoder.get()), nullptr);

  EXPECT_EQ(DefaultRequestCodec(), DefaultRequestCodec());
  EXPECT_NE(DefaultRequestCodec(), DefaultResponseCodec());
  EXPECT_EQ(DefaultResponseCodec()->Encoder()->Encode(ValueOf("abc")).value(), "\"abc\"");
}

}  // namespace
}  // namespace kit::codec
