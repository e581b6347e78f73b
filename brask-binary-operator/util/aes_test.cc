#include "brask-binary-operator/util/aes.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/common/error.h"

namespace brask::util {
namespace {

constexpr const char* kKey = "Kq7mWz2pLx9vRt4nBc6hJd8fGs3yTa5e";

// Ciphertexts made with the openssl command-line tool (AES-CBC, IV = the
// key's first 16 bytes), not with our own code.
TEST(DecryptByAESTest, DecryptsAndRemovesTheFill) {
  struct Case {
    const char* encrypted;
    const char* key;
    std::string want;
  };
  const Case cases[] = {
      // PKCS #7 fill of 4 bytes.
      {"JcbcQCNBUBeCacKUyC3hEQ==", kKey, "admin-secret"},
      // A last byte of 0 removes nothing.
      {"KkvuoIwQhrDsI7S/9ir1yA==", kKey, std::string("sixteen-bytes!!\0", 16)},
      // A 16-byte key.
      {"bePzqqyufHH/iCi1tToXQg==", "0123456789abcdef", "pw"},
  };
  for (const auto& c : cases) {
    auto got = DecryptByAES(c.encrypted, c.key);
    ASSERT_TRUE(got) << c.encrypted << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.encrypted;
  }
}

TEST(DecryptByAESTest, RefusesBadInput) {
  struct Case {
    const char* name;
    const char* encrypted;
    const char* key;
  };
  const Case cases[] = {
      {"not base64", "not base64!", kKey},
      {"length not a multiple of 16", "AAAAAAAAAAAAAAAAAAAAAAAA", kKey},  // 18 bytes
      {"empty", "", kKey},
      // Last plaintext byte 0x20: more fill than text.
      {"fill larger than the text", "Svun2C7iEVCtxUBPj47mJg==", kKey},
      {"key of 10 bytes", "JcbcQCNBUBeCacKUyC3hEQ==", "0123456789"},
  };
  for (const auto& c : cases) {
    auto got = DecryptByAES(c.encrypted, c.key);
    EXPECT_FALSE(got) << c.name;
    if (!got) {
      EXPECT_FALSE(got.error().Text().empty()) << c.name;
    }
  }
}

// A password sealed without fill: its last byte ('d', 100) reads as a fill
// count larger than the text. The refusal must not show that byte, in the
// text or in the arguments the error keeps.
TEST(DecryptByAESTest, FillErrorShowsNoByteOfThePlainText) {
  auto got = DecryptByAES("zKMzWHHGqih/nD2C5PHRfw==", kKey);  // "broker-pass-word", -nopad
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "SY99999999");
  EXPECT_EQ(got.error().Text(),
            "unpadding failed: the fill length is longer than the text (16 bytes)");
  // The one argument kept is the length.
  EXPECT_EQ(got.error().args().size(), 1u);
}

}  // namespace
}  // namespace brask::util
