#include "velko-binary-operator/pkg/security/aes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kit/common/base64.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace velko::security {
namespace {

namespace fs = std::filesystem;
using kit::testing::ReadFile;

constexpr std::string_view kKey16 = "0123456789abcdef";
constexpr std::string_view kKey24 = "0123456789abcdef01234567";
constexpr std::string_view kKey32 = "0123456789abcdef0123456789abcdef";

TEST(AesStringForm, LengthsAndRoundTrips) {
  auto abc = Encrypt("abc", kKey16);
  ASSERT_TRUE(abc.has_value());
  // Made with: printf abc | openssl enc -aes-128-cbc -K <hex key> -iv <hex key> | base64
  EXPECT_EQ(*abc, "oOaWhtl60o/eWk89PutFWw==");
  EXPECT_EQ(*Decrypt(*abc, kKey16), "abc");
  EXPECT_EQ(*Encrypt("abc", kKey16), *abc);  // equal inputs, equal outputs

  auto block = Encrypt("0123456789ABCDEF", kKey16);  // a whole block gets a whole block of fill
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->size(), 44u);

  for (std::string_view key : {kKey24, kKey32}) {
    auto sealed = Encrypt("secret value", key);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(*Decrypt(*sealed, key), "secret value");
  }
  EXPECT_FALSE(Encrypt("abc", kKey16.substr(0, 15)).has_value());
  EXPECT_FALSE(Decrypt(*abc, kKey16.substr(0, 15)).has_value());
}

TEST(AesStringForm, DecryptRefusals) {
  EXPECT_FALSE(Decrypt("", kKey16).has_value());
  // The refusal never quotes what it was given (a token or a secret sent
  // unsealed): the bad byte's offset, or the cipher text's length.
  const struct {
    std::string text, error;
  } refusals[] = {
      {"Tok3n-in-clear!", "illegal base64 data at input byte 5"},
      {kit::Base64Encode("Tok3n-in-clear"),
       "Invalid length of cipherText, cipherText=[<14 bytes not shown>]"},
  };
  for (const auto& r : refusals) {
    auto got = Decrypt(r.text, kKey16);
    ASSERT_FALSE(got.has_value()) << r.text;
    EXPECT_EQ(got.error().Text(), r.error);
  }
  // A wrong key of a valid length is not detected unless the fill check trips.
  auto other = Decrypt("oOaWhtl60o/eWk89PutFWw==", "fedcba9876543210");
  if (other) {
    EXPECT_NE(*other, "abc");
  }
}

class AesFileTest : public ::testing::Test {
 protected:
  std::string P(std::string_view n) const { return tmp_.path() + "/" + std::string(n); }
  void Put(std::string_view n, std::string_view content) {
    ASSERT_TRUE(kit::testing::WriteFile(P(n), content));
  }
  kit::testing::TempDir tmp_{"velko-aesfile"};
};

TEST_F(AesFileTest, EncryptFileReplacesTheWholeDestination) {
  Put("plain", "abc");
  Put("sealed", std::string(4096, 'z'));  // an existing, longer file
  ASSERT_TRUE(EncryptFile(P("plain"), P("sealed"), kKey16).has_value());
  EXPECT_EQ(ReadFile(P("sealed")), *kit::Base64Decode("oOaWhtl60o/eWk89PutFWw=="));

  ASSERT_TRUE(EncryptFile(P("plain"), P("new"), kKey32).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(P("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u);
  EXPECT_EQ(st.st_mode & 0600, 0600u);

  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  Put("big", big);
  ASSERT_TRUE(EncryptFile(P("big"), P("big.enc"), kKey24).has_value());
  EXPECT_EQ(fs::file_size(P("big.enc")), big.size() + 16);
  Put("big.out", std::string(big.size() * 2, 'q'));
  ASSERT_TRUE(DecryptFile(P("big.enc"), P("big.out"), kKey24).has_value());
  EXPECT_TRUE(ReadFile(P("big.out")) == big);
}

TEST_F(AesFileTest, FailuresKeepDestinationsConsistent) {
  Put("plain", "abc");
  // Refused key: a missing destination is created empty, an existing one kept.
  EXPECT_FALSE(EncryptFile(P("plain"), P("made"), "short").has_value());
  EXPECT_TRUE(fs::exists(P("made")));
  EXPECT_EQ(fs::file_size(P("made")), 0u);
  Put("kept", "old content");
  EXPECT_FALSE(EncryptFile(P("plain"), P("kept"), "short").has_value());
  EXPECT_EQ(ReadFile(P("kept")), "old content");

  // Unreadable source: no destination touched.
  EXPECT_FALSE(EncryptFile(P("missing"), P("untouched"), kKey16).has_value());
  EXPECT_FALSE(fs::exists(P("untouched")));

  // A file that does not decrypt writes nothing.
  Put("bad", std::string(17, 'b'));
  EXPECT_FALSE(DecryptFile(P("bad"), P("kept"), kKey16).has_value());
  EXPECT_EQ(ReadFile(P("kept")), "old content");
  EXPECT_FALSE(DecryptFile(P("bad"), P("none"), kKey16).has_value());
  EXPECT_FALSE(fs::exists(P("none")));
  Put("empty", "");
  EXPECT_FALSE(DecryptFile(P("empty"), P("none"), kKey16).has_value());
  EXPECT_FALSE(DecryptFile(P("missing"), P("none"), kKey16).has_value());
  EXPECT_FALSE(fs::exists(P("none")));
}

}  // namespace
}  // namespace velko::security
