/*
 * Tests util.h: the serial number layout, its wrap-around and its uniqueness across threads, the
 * time text, the length prefix, Encode and Decode framing, parameter blocks and their faults, and
 * the map lookup that tries several key cases. The serial counter is process-wide, so each serial
 * test resets it before checking exact counter digits.
 */
#include "kit/common/util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/common/json_value.h"

namespace ut {

struct Request {
  std::string RootXid;
  int Seq = 0;
};
// Maps the fields to the JSON names rootXid and seq, which the expected JSON in EncodeAndDecode
// relies on.
KIT_RECORD(Request, KIT_F(RootXid, "rootXid"), KIT_F(Seq, "seq"));

}  // namespace ut

namespace kit {
namespace {

// Builds a byte string from integer values, so the tests can write prefixes such as 0,0,1,2.
std::string Bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out += static_cast<char>(c);
  return out;
}

TEST(SerialNoTest, LayoutAndWrap) {
  SetSerialCounterForTesting(0);
  // The layout is type "1", five empty parts, the seconds 1700000000, then counter 1 padded to six
  // digits.
  EXPECT_EQ(GenerateSerialNo("", "", "", "", "", "1", 1700000000), "11700000000000001");
  EXPECT_EQ(GenerateSerialNo("org", "wks", "env", "su", "ins", "0", 5), "0orgwksenvsuins5000002");

  SetSerialCounterForTesting(999998);
  // Count 999998 gives serial 999999, and the next count, 999999, wraps around to 000001.
  EXPECT_EQ(GenerateSerialNo("", "", "", "", "", "1", 7), "17999999");
  EXPECT_EQ(GenerateSerialNo("", "", "", "", "", "1", 7), "17000001");

  // The clock form uses the seconds now.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string s = GenerateSerialNo("", "", "", "", "", "0");
  ASSERT_EQ(s.size(), 1 + std::to_string(before).size() + 6);
  EXPECT_GE(std::stoll(s.substr(1, s.size() - 7)), before);
  // This third call after the reset uses count 1000000, and 1000000 mod 999999 plus one is 2. The
  // size check above assumes the seconds kept their digit count between the two clock reads.
  EXPECT_EQ(s.substr(s.size() - 6), "000002");
}

TEST(SerialNoTest, ConcurrentCallsNeverRepeat) {
  SetSerialCounterForTesting(0);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::string>> got(kThreads);
  {
    // Leaving the block joins every jthread, so got is complete before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // 8000 serials stay below 999999, so with fixed seconds a duplicate could only come from
        // two threads getting the same counter value.
        for (int i = 0; i < kEach; ++i)
          got[t].push_back(GenerateSerialNo("", "", "", "", "", "1", 1));
      });
    }
  }
  std::set<std::string> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(UtilTest, FormatTime) {
  SystemTime t{std::chrono::seconds(1704067200) + std::chrono::nanoseconds(1)};
  EXPECT_EQ(FormatTime(t, true), "2024-01-01 00:00:00.000000001");
  std::string now = CurrentTime();
  // The 29 characters are 19 for the date and time, the dot, and nine fraction digits.
  EXPECT_EQ(now.size(), 29u) << now;
  EXPECT_EQ(now[10], ' ');
  EXPECT_EQ(now[19], '.');
}

TEST(UtilTest, LengthPrefix) {
  EXPECT_EQ(IntToBytes(258), Bytes({0, 0, 1, 2}));
  EXPECT_EQ(IntToBytes(-2), Bytes({255, 255, 255, 254}));
  EXPECT_EQ(IntToBytes((std::int64_t{1} << 32) + 5), Bytes({0, 0, 0, 5}));  // low 32 bits
  EXPECT_EQ(BytesToInt(Bytes({255, 255, 255, 254})).value(), -2);
  // A fifth byte is ignored, because only the first four are read.
  EXPECT_EQ(BytesToInt(Bytes({0, 0, 1, 2, 9})).value(), 258);
  EXPECT_FALSE(BytesToInt(Bytes({0, 0, 1})).has_value());
  EXPECT_FALSE(BytesToInt("").has_value());
}

TEST(UtilTest, EncodeAndDecode) {
  ut::Request req{"x<1>", 3};
  std::string json = R"({"rootXid":"x\u003c1\u003e","seq":3})";
  std::string block = Encode(req, "TRAILER").value();
  EXPECT_EQ(block, IntToBytes(static_cast<std::int64_t>(json.size())) + json + "TRAILER");

  ut::Request back;
  EXPECT_EQ(Decode(block, back).value(), "TRAILER");
  EXPECT_EQ(back.RootXid, "x<1>");
  EXPECT_EQ(back.Seq, 3);
  EXPECT_EQ(Decode(Encode(req, "").value(), back).value(), "");

  // Short or overlong blocks fail without reading past the input.
  EXPECT_FALSE(Decode(Bytes({0, 0, 0}), back).has_value());
  // Length 9 claims more than the 2 bytes that follow, and 0xFFFFFFFF reads as -1. Both are
  // refused before any JSON is parsed.
  EXPECT_FALSE(Decode(Bytes({0, 0, 0, 9}) + "{}", back).has_value());
  EXPECT_FALSE(Decode(Bytes({255, 255, 255, 255}) + "{}", back).has_value());
  // A JSON error comes back as it is.
  auto r = Decode(Bytes({0, 0, 0, 11}) + R"({"seq":"x"})", back);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().coded());
  EXPECT_EQ(r.error().Text(), "json: cannot unmarshal string into field Request.seq of type int");

  // NaN has no JSON form, so Marshal fails and Encode returns its error.
  auto bad = Encode(std::nan(""), "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "json: unsupported value: NaN");
}

TEST(UtilTest, SerialParams) {
  // Each parameter is its 4-byte length, then its JSON text: 1 takes one byte, and "ab" with its
  // quotes takes four.
  std::string want = Bytes({0, 0, 0, 1}) + "1" + Bytes({0, 0, 0, 4}) + "\"ab\"";
  EXPECT_EQ(SerialParamsOf(1, std::string("ab")).value(), want);
  EXPECT_EQ(SerialParams({json::Value(1), json::Value("ab")}).value(), want);
  EXPECT_EQ(SerialParams({}).value(), "");
  EXPECT_EQ(SerialParamsOf().value(), "");

  auto r = SerialParamsOf(1, std::nan(""), 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "json: unsupported value: NaN");

  EXPECT_EQ(DeSerialParams(want).value(), (std::vector<std::string>{"1", "\"ab\""}));
  EXPECT_EQ(DeSerialParams(Bytes({0, 0, 0, 0})).value(), std::vector<std::string>{""});
}

TEST(UtilTest, DeSerialParamsFaults) {
  std::string one = Bytes({0, 0, 0, 1}) + "1";
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> read;
  };
  const Case cases[] = {
      {"empty input", "", {}},
      {"short prefix", one + Bytes({0, 0}), {"1"}},
      {"negative length", one + Bytes({255, 255, 255, 255}) + "x", {"1"}},
      {"past the end", one + Bytes({0, 0, 0, 5}) + "abc", {"1"}},
  };
  for (const Case& c : cases) {
    // read starts with a stale entry to show that each fault replaces it with exactly the texts
    // read before the fault.
    std::vector<std::string> read{"stale"};
    auto r = DeSerialParams(c.data, &read);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code(), "SY99999999") << c.name;
    EXPECT_EQ(r.error().Text().rfind("deserialization Panic err:", 0), 0u) << r.error().Text();
    EXPECT_EQ(read, c.read) << c.name;
  }
}

TEST(UtilTest, GetMapValueIgnoreCase) {
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(GetMapValueIgnoreCase(M{{"content-type", "lower"}}, "Content-Type"), "lower");
  EXPECT_EQ(GetMapValueIgnoreCase(M{{"CONTENT-TYPE", "upper"}}, "Content-Type"), "upper");
  // Only the exact, all-lower and all-upper forms are tried, so any other mix of cases is missed.
  EXPECT_EQ(GetMapValueIgnoreCase(M{{"Content-type", "mixed"}}, "Content-Type"), "");
  EXPECT_EQ(GetMapValueIgnoreCase(M{{"Content-Type", "exact"}, {"content-type", "lower"}},
                                  "Content-Type"),
            "exact");
  EXPECT_EQ(GetMapValueIgnoreCase(static_cast<const M*>(nullptr), "k"), "");
}

}  // namespace
}  // namespace kit
