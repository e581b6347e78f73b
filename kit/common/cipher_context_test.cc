// A thread keeps its keyed cipher contexts between calls: whatever it did
// before, each pass must give what a thread that never ciphered gives.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kit/common/cipher.h"

namespace kit {
namespace {

struct Pass {
  std::string mode, key, iv, plain;
};

// The sealed text and the text opened again, on the calling thread.
std::pair<std::string, std::string> SealAndOpen(const Pass& p) {
  AES aes = NewAESWithFixedIV("PKCS7", p.mode, p.key, p.iv);
  auto sealed = aes.Encrypt(p.plain);
  if (!sealed) return {"error: " + sealed.error().Text(), ""};
  auto opened = aes.Decrypt(*sealed);
  return {*sealed, opened ? *opened : "error: " + opened.error().Text()};
}

// The same on a fresh thread, whose contexts are all new.
std::pair<std::string, std::string> RunFresh(const Pass& p) {
  std::pair<std::string, std::string> out;
  std::thread([&] { out = SealAndOpen(p); }).join();
  return out;
}

TEST(CipherContexts, ReusedContextsGiveTheFreshResult) {
  // More keys than a thread keeps, in several modes, each met again with
  // other IVs and texts after the others pushed it out or sat beside it.
  const std::vector<std::string> keys = {"k1-0123456789abc", "k2-0123456789abc",
                                         "k3-0123456789abcdefghijk", "k4-0123456789abc",
                                         "k5-0123456789abcdefghijklmnopqrs"};
  std::vector<Pass> passes;
  auto add = [&](const char* mode, std::size_t k, int round) {
    passes.push_back({mode, keys[k], "iv" + std::to_string(round) + "-0123456789ab",
                      std::string(5 + 17 * k + round, static_cast<char>('a' + k))});
  };
  for (const char* mode : {"CBC", "CTR", "CFB", "OFB", "ECB"}) {
    // Two keys that stay kept, each met again with another IV and text.
    for (int round = 0; round < 3; ++round) {
      add(mode, 0, round);
      add(mode, 1, round);
    }
    // Then every key in turn, more than are kept, twice.
    for (int round = 3; round < 5; ++round) {
      for (std::size_t k = 0; k < keys.size(); ++k) add(mode, k, round);
    }
  }
  for (const Pass& p : passes) {
    auto want = RunFresh(p);
    auto got = SealAndOpen(p);
    EXPECT_EQ(got, want) << p.mode << " " << p.key << " " << p.iv;
    EXPECT_EQ(got.first.rfind("error", 0), std::string::npos) << got.first;
  }
}

TEST(CipherContexts, RandomIvsStillOpen) {
  // A sealed text with its own IV in front opens with a context kept from
  // the previous pass of the same key.
  AES aes = NewAES("PKCS7", "CBC", "k1-0123456789abc");
  for (int i = 0; i < 8; ++i) {
    const std::string plain(static_cast<std::size_t>(3 + 11 * i), 'x');
    auto sealed = aes.Encrypt(plain);
    ASSERT_TRUE(sealed);
    auto opened = aes.Decrypt(*sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
  }
}

}  // namespace
}  // namespace kit
