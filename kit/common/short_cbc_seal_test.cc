// The short AES-CBC seal against the record it stands in for.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kit/common/cipher.h"

namespace kit {
namespace {

std::string SealTestBytes(std::mt19937& rng, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(rng() % 256);
  return s;
}

// Every text length up to past the limit, under keys of each size taking
// turns (so that the thread's kept key changes between calls), after text
// already in the output.
TEST(ShortAesCbcSeal, SameAsTheRecord) {
  std::mt19937 rng(16);
  std::vector<std::string> keys;
  for (std::size_t size : {16, 24, 32, 16}) keys.push_back(SealTestBytes(rng, size));
  keys.push_back("bench-signing-16");
  for (int round = 0; round < 3; ++round) {
    for (std::size_t len = 0; len <= 80; ++len) {
      for (const std::string& key : keys) {
        const std::string iv = round == 0 ? key.substr(0, 16) : SealTestBytes(rng, 16);
        const std::string plain = SealTestBytes(rng, len);
        auto want = NewAESWithFixedIV("PKCS7", "CBC", key, iv).Encrypt(plain);
        ASSERT_TRUE(want.has_value());
        std::string out = "head";
        const bool sealed = AppendShortAesCbcSeal(out, key, iv, plain);
        ASSERT_EQ(sealed, len < 64) << "len=" << len;
        if (sealed) {
          ASSERT_EQ(out, "head" + *want) << "len=" << len << " key=" << key.size();
        } else {
          ASSERT_EQ(out, "head");
        }
      }
    }
  }
}

TEST(ShortAesCbcSeal, RefusesWhatTheRecordRefuses) {
  const std::string iv(16, 'i');
  for (std::size_t size : {0, 8, 15, 17, 20, 31, 33, 64}) {
    std::string out;
    EXPECT_FALSE(AppendShortAesCbcSeal(out, std::string(size, 'k'), iv, "1714557600")) << size;
    EXPECT_TRUE(out.empty());
  }
  std::string out;
  EXPECT_FALSE(AppendShortAesCbcSeal(out, std::string(16, 'k'), std::string(15, 'i'), "t"));
  EXPECT_FALSE(AppendShortAesCbcSeal(out, std::string(16, 'k'), std::string(17, 'i'), "t"));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace kit
