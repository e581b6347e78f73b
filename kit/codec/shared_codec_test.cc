// The shared auto codec hands out one encoder and one decoder; they must
// write and read exactly what a freshly made auto codec does.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kit/codec/codec.h"

namespace sct {

struct Item {
  std::string Name;
  int Size = 0;
};
KIT_RECORD(Item, KIT_F(Name, "name"), KIT_F(Size, "size"));

}  // namespace sct

namespace kit::codec {
namespace {

// Pointer equality shows that one encoder and one decoder are handed out on every call. The
// default codecs' encoders are checked the same way below.
TEST(SharedAutoCodec, SameEncoderAndDecoderEveryCall) {
  const CodecPtr shared = BuildSharedAutoCodecWithJSONCodec();
  EXPECT_EQ(shared->Encoder(), shared->Encoder());
  EXPECT_EQ(shared->Decoder(), shared->Decoder());
  auto enc = std::dynamic_pointer_cast<const AutoEncoder>(shared->Encoder());
  ASSERT_NE(enc, nullptr);
  EXPECT_NE(dynamic_cast<const JSONEncoder*>(enc->ComplexObjectEncoder.get()), nullptr);
  auto dec = std::dynamic_pointer_cast<const AutoDecoder>(shared->Decoder());
  ASSERT_NE(dec, nullptr);
  EXPECT_NE(dynamic_cast<const JSONDecoder*>(dec->ComplexObjectDecoder.get()), nullptr);
  for (const CodecPtr* c : {&DefaultRequestCodec(), &DefaultResponseCodec()}) {
    EXPECT_EQ((*c)->Encoder(), (*c)->Encoder());
  }
}

// Both codecs get the same inputs and must agree on success. When both succeed the output must
// match, and when both fail the error text must match. The values cover a text, a list of records,
// a map, a number and a bool.
TEST(SharedAutoCodec, WritesAndReadsAsAFreshAutoCodec) {
  const CodecPtr shared = BuildSharedAutoCodecWithJSONCodec();
  const CodecPtr fresh = BuildAutoCodecWithJSONCodec();
  const std::string text = "a \"quoted\" text\n";
  const std::vector<sct::Item> items = {{"x", 1}, {"<y>", -2}};
  const std::map<std::string, int> map = {{"b", 2}, {"a", 1}};
  const std::int64_t number = -42;
  const bool flag = true;
  const std::vector<CodecValue> values = {ValueOf(text), ValueOf(items), ValueOf(map),
                                          ValueOf(number), ValueOf(flag)};
  for (const CodecValue& v : values) {
    auto a = shared->Encoder()->Encode(v);
    auto b = fresh->Encoder()->Encode(v);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      EXPECT_EQ(*a, *b);
    }
  }
  // One body decodes cleanly, one has a wrong field type and one is not JSON. After each, both
  // targets must hold the same items, so whatever a failed decode leaves written must match as
  // well.
  for (std::string_view body : {R"([{"name":"n","size":3}])", R"([{"name":1}])", "not json"}) {
    std::vector<sct::Item> x, y;
    auto a = shared->Decoder()->Decode(body, Ref(x));
    auto b = fresh->Decoder()->Decode(body, Ref(y));
    ASSERT_EQ(a.has_value(), b.has_value()) << body;
    if (!a) {
      EXPECT_EQ(a.error().Text(), b.error().Text());
    }
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(x[i].Name, y[i].Name);
      EXPECT_EQ(x[i].Size, y[i].Size);
    }
  }
}

}  // namespace
}  // namespace kit::codec
