#include "orvix-common/crypto/aes_cbc.h"

#include <gtest/gtest.h>

#include "kit/common/base64.h"

namespace orvix::crypto {
namespace {

constexpr std::string_view kKey16 = "0123456789abcdef";
constexpr std::string_view kKey24 = "0123456789abcdef01234567";
constexpr std::string_view kKey32 = "0123456789abcdef0123456789abcdef";

std::string Unbase64(std::string_view text) { return *kit::Base64Decode(text); }

// Expected texts made with the openssl command-line tool:
//   printf %s "$plain" | openssl enc -aes-<bits>-cbc -K <hex key> -iv <hex of key[0:16]> | base64
TEST(AesCBC, KnownAnswersOfTheOpensslTool) {
  const struct {
    std::string_view key, plain, sealed;
  } cases[] = {
      {kKey16, "abc", "oOaWhtl60o/eWk89PutFWw=="},
      {kKey16, "0123456789ABCDEF", "P5BowB1sV5Vl30R4tSdmN64+M9ibivslSwG28/7MfHQ="},
      {kKey16, "", "7Uf+4FRcP6fdBw1EuG6Y2Q=="},
      {kKey24, "abc", "KLuUv2sl4IG6LH3nRgwahg=="},
      {kKey24, "0123456789ABCDEF", "zh2zrqEvvZoFHZksOPsrdTCISUhCAzymKjuCoMMOGsU="},
      {kKey32, "abc", "8i/78fXGKXul18RKAZ88kw=="},
      {kKey32, "", "OK6Do+3SKnHs8pZTnd9zIA=="},
      {kKey32, "2024-05-01 10:00:00.123456789", "8HJG39QgWqcDJyCGuRra6lsMf5D3tTKtuOxoHdcxhAQ="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " / " + std::string(c.plain));
    auto sealed = AesCBCEncrypt(c.plain, c.key);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
    EXPECT_EQ(kit::Base64Encode(*sealed), c.sealed);
    auto plain = AesCBCDecrypt(Unbase64(c.sealed), c.key);
    ASSERT_TRUE(plain.has_value()) << plain.error().Text();
    EXPECT_EQ(*plain, c.plain);
  }
}

TEST(AesCBC, KeysOfOtherLengthsAreRefused) {
  for (std::string_view key : {std::string_view(""), kKey16.substr(0, 15), kKey32.substr(0, 17),
                               std::string_view("0123456789abcdef0123456789abcdef0")}) {
    auto sealed = AesCBCEncrypt("abc", key);
    ASSERT_FALSE(sealed.has_value()) << key;
    EXPECT_EQ(sealed.error().Text(), "aes: invalid key size " + std::to_string(key.size()));
    EXPECT_FALSE(AesCBCDecrypt(std::string(16, 'x'), key).has_value());
  }
}

// Blocks made with `openssl enc -aes-128-cbc -nopad` from the plain block
// named beside each, so the deciphered text ends in a chosen fill byte.
TEST(AesCBC, FillChecksOnDecryption) {
  const struct {
    std::string name;
    std::string cipher_text;
    bool ok;
    std::string plain;
  } cases[] = {
      {"empty", "", false, ""},
      {"shorter than a block", std::string(15, 'x'), false, ""},
      {"not whole blocks", std::string(17, 'x'), false, ""},
      // "0123456789abcde" + 0x20: a count of 32 exceeds the 16 bytes.
      {"count beyond the text", Unbase64("e9AzURPIw6y11m6Mvup4mA=="), false, ""},
      // "0123456789abcde" + 0x11: 17, one past the text.
      {"count one past the text", Unbase64("78CmnznjFdTD6wWiCTmTfA=="), false, ""},
      // "0123456789abcde" + 0x00: a count of 0 drops nothing.
      {"zero count", Unbase64("RZii4vnBTR1iZ/9Y0QYSKw=="), true,
       std::string("0123456789abcde\0", 16)},
      // "0123456789abcdA" + 0x02: the dropped bytes are not examined.
      {"dropped bytes unexamined", Unbase64("tC4osr8xLf73TSZBo4zgfw=="), true, "0123456789abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = AesCBCDecrypt(c.cipher_text, kKey16);
    ASSERT_EQ(plain.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*plain, c.plain);
    }
  }
}

TEST(AesCBC, FillAddsOneToSixteenBytes) {
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u}) {
    auto sealed = AesCBCEncrypt(std::string(n, 'a'), kKey16);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->size(), (n / 16 + 1) * 16) << n;
  }
}

}  // namespace
}  // namespace orvix::crypto
