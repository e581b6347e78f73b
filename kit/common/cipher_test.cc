/*
 * Tests the cipher functions from outside, through their results alone. Fill schemes are checked
 * at lengths around a block edge, random IVs for their size, and two published vectors for exact
 * bytes; AESTestPeer builds records with a stored IV for those checks. Then come output sizes,
 * round trips and the error codes and texts of failing input. A last fixture cross-checks AES and
 * RSA against the openssl command-line tool and skips when that tool cannot run.
 */
#include "kit/common/cipher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kit {

// Builds the stored-IV records that nothing in the system makes itself.
struct AESTestPeer {
  // Starts from a NewAES record, so padding, mode and key behave as usual, then sets the private
  // IV fields. With in_body set, Encrypt writes the stored IV in front of the cipher text, which
  // lets a test compare against a fixed expected output.
  static AES Fixed(std::string padding, std::string mode, std::string key, std::string iv,
                   bool in_body) {
    AES a = NewAES(std::move(padding), std::move(mode), std::move(key));
    a.iv_or_nonce_ = std::move(iv);
    a.is_fix_iv_or_nonce_ = true;
    a.is_iv_or_nonce_in_the_body_ = in_body;
    return a;
  }
};

namespace {

// Reads two hex digits at a time; a trailing odd digit is dropped because the loop needs both
// characters of a pair.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Writes lower-case digits, high nibble first: byte 0xab gives "ab". The known-answer checks
// compare against lower-case strings, so the case matters.
std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A repeating alphabet: Text(28) is "a" to "z" then "ab". It holds no zero byte, so ZERO fill can
// be stripped without touching the text.
std::string Text(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// ---- Fill schemes ------------------------------------------------------------

TEST(Cipher, FillSchemesAtEdgeLengths) {
  struct Case {
    std::string name;
    std::size_t length;
    std::string fill;  // bytes expected after the text; empty: check the count only
    std::size_t count;
  };
  const std::string z = std::string(1, '\0');
  // Each count follows from a 16-byte block, or 8 for PKCS5. PKCS7 at 17 bytes adds 15 to reach
  // 32. Text on a block edge gets a whole extra block, so PKCS7 at 16 adds 16.
  const Case cases[] = {
      // PKCS5 always works on 8-byte blocks, whatever block size is given.
      {"PKCS5", 0, std::string(8, '\x08'), 8},
      {"PKCS5", 7, "\x01", 1},
      {"PKCS5", 8, std::string(8, '\x08'), 8},
      {"PKCS5", 9, std::string(7, '\x07'), 7},
      {"PKCS7", 0, std::string(16, '\x10'), 16},
      {"PKCS7", 15, "\x01", 1},
      {"PKCS7", 16, std::string(16, '\x10'), 16},
      {"PKCS7", 17, std::string(15, '\x0f'), 15},
      {"ZERO", 0, std::string(16, '\0'), 16},
      {"ZERO", 15, z, 1},
      {"ZERO", 16, std::string(16, '\0'), 16},
      {"ZERO", 17, std::string(15, '\0'), 15},
      {"ANSIX923", 0, std::string(15, '\0') + "\x10", 16},
      {"ANSIX923", 15, "\x01", 1},
      {"ANSIX923", 16, std::string(15, '\0') + "\x10", 16},
      {"ANSIX923", 17, std::string(14, '\0') + "\x0f", 15},
      {"ISO10126", 0, "", 16},
      {"ISO10126", 15, "\x01", 1},
      {"ISO10126", 16, "", 16},
      {"ISO10126", 17, "", 15},
      // Any other name, the empty one and other letter cases too: no fill.
      {"", 17, "", 0},
      {"pkcs7", 17, "", 0},
      {"NONE", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "/" + std::to_string(c.length));
    const std::string text = Text(c.length);
    // Block size 16 is passed to every scheme; the PKCS5 rows show that it is not used for that
    // name.
    auto filled = Padding(text, 16, c.name);
    ASSERT_TRUE(filled.has_value());
    ASSERT_EQ(filled->size(), c.length + c.count);
    EXPECT_EQ(filled->substr(0, c.length), text);
    // ISO10126 fills with random bytes, so its rows leave fill empty and rely on the size and
    // last-byte checks alone.
    if (!c.fill.empty()) {
      EXPECT_EQ(ToHex(filled->substr(c.length)), ToHex(c.fill));
    }
    if (c.count > 0) {
      // The last byte is the fill count for every scheme but ZERO, whose fill is all zero bytes:
      // ANSIX923 at 17 bytes ends in 0x0f.
      EXPECT_EQ(static_cast<unsigned char>(filled->back()), c.name == "ZERO" ? 0u : c.count);
    }
    auto back = Unpadding(*filled, c.name);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, text);
  }
}

// The PKCS7 case ends in 0x02, so exactly two bytes go, one 0x09 and the 0x02. The 0x09 that stays
// is never compared with the count.
TEST(Cipher, UnpaddingReadsOnlyTheLastByte) {
  // Removal by count trusts the last byte; 0 removes nothing.
  EXPECT_EQ(*Unpadding(std::string("abc\x09\x09\x02", 6), "PKCS7"), "abc\x09");
  // The last byte is 0, so nothing is removed and the zero stays in the result.
  EXPECT_EQ(*Unpadding(std::string("abc\0", 4), "ANSIX923"), std::string("abc\0", 4));
  // ZERO cannot tell fill from zero bytes of the text itself.
  EXPECT_EQ(*Unpadding(std::string("ab\0\0\0", 5), "ZERO"), "ab");
  EXPECT_EQ(*Unpadding("", "ZERO"), "");
  EXPECT_EQ(*Unpadding("", "other"), "");

  // Unsafe removals are refused instead of reading outside the text.
  for (const char* name : {"PKCS5", "PKCS7", "ANSIX923", "ISO10126"}) {
    SCOPED_TRACE(name);
    auto empty = Unpadding("", name);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().code(), "SY99999999");
    // The last byte asks for 4 bytes while the text has only 3.
    auto too_long = Unpadding("ab\x04", name);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().code(), "SY99999999");
  }
  // Block sizes must lie between 1 and 255; 0 and 256 are just outside on either side.
  EXPECT_FALSE(Padding("a", 0, "PKCS7").has_value());
  EXPECT_FALSE(Padding("a", 256, "ZERO").has_value());
}

// Names are exact: "gcm" in lower case counts as a non-GCM mode, so it gets 16 bytes, while "aes"
// is an unknown algorithm and gets 0 bytes without an error.
TEST(Cipher, GenerateIVOrNonce) {
  const struct {
    const char* algorithm;
    const char* mode;
    std::size_t size;
  } cases[] = {{"AES", "GCM", 12}, {"AES", "CBC", 16},  {"AES", "gcm", 16}, {"DES", "GCM", 8},
               {"3DES", "CBC", 8}, {"BLOWFISH", "", 8}, {"RC4", "CBC", 0},  {"aes", "GCM", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.algorithm) + "/" + c.mode);
    auto iv = GenerateIVOrNonce(c.algorithm, c.mode);
    ASSERT_TRUE(iv.has_value());
    EXPECT_EQ(iv->size(), c.size);
  }
  // Two draws differing shows the bytes are fresh each call; equal draws are possible only by
  // chance.
  EXPECT_NE(*GenerateIVOrNonce("AES", "CBC"), *GenerateIVOrNonce("AES", "CBC"));
}

// ---- Known answers -----------------------------------------------------------

// NIST SP 800-38A, F.5.1 CTR-AES128.Encrypt.
constexpr std::string_view kCtrKey = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr std::string_view kCtrCounter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
constexpr std::string_view kCtrPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
constexpr std::string_view kCtrCipher =
    "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
    "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee";

TEST(Cipher, CtrKnownAnswer) {
  // An empty fill name means no fill, so the 64-byte vector opens with no bytes stripped. Decrypt
  // takes the first 16 bytes as the counter block.
  AES aes = NewAES("", "CTR", FromHex(kCtrKey));
  auto plain = aes.Decrypt(FromHex(kCtrCounter) + FromHex(kCtrCipher));
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(ToHex(*plain), kCtrPlain);

  // The stored counter goes in front (in_body true), so the sealed text must equal the counter
  // followed by the published cipher text.
  AES fixed = AESTestPeer::Fixed("", "CTR", FromHex(kCtrKey), FromHex(kCtrCounter), true);
  auto sealed = fixed.Encrypt(FromHex(kCtrPlain));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(ToHex(*sealed), std::string(kCtrCounter) + std::string(kCtrCipher));
}

// GCM test case 3 (AES-128, 96-bit IV, no additional data).
constexpr std::string_view kGcmKey = "feffe9928665731c6d6a8f9467308308";
constexpr std::string_view kGcmNonce = "cafebabefacedbaddecaf888";
constexpr std::string_view kGcmPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
constexpr std::string_view kGcmCipher =
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
    "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985";
constexpr std::string_view kGcmTag = "4d5c2af327cd64a62cf35abd2ba6fab4";

TEST(Cipher, GcmKnownAnswerAndAuthentication) {
  // The layout is nonce, cipher text and tag: 12 + 64 + 16 = 92 bytes.
  const std::string sealed = FromHex(kGcmNonce) + FromHex(kGcmCipher) + FromHex(kGcmTag);
  AES aes = NewAES("", "GCM", FromHex(kGcmKey));
  auto plain = aes.Decrypt(sealed);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(ToHex(*plain), kGcmPlain);

  // The nonce leads even when the record says it does not travel in the body.
  AES fixed = AESTestPeer::Fixed("", "GCM", FromHex(kGcmKey), FromHex(kGcmNonce), false);
  auto out = fixed.Encrypt(FromHex(kGcmPlain));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(ToHex(*out), ToHex(sealed));
  // Without the flag, Decrypt takes the stored nonce and the whole input.
  auto opened = fixed.Decrypt(sealed.substr(12));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(ToHex(*opened), kGcmPlain);

  std::string tampered = sealed;
  tampered.back() ^= 1;
  // The 20-byte cut passes the 16-byte length check but lacks a whole tag. Like the flipped tag
  // bit, it fails as a plain library error, not a coded one.
  for (const std::string& bad : {tampered, sealed.substr(0, 20)}) {
    auto r = aes.Decrypt(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().coded());
    EXPECT_EQ(r.error().Text(), "cipher: message authentication failed");
  }
}

// ---- Layouts, sizes, failures ------------------------------------------------

TEST(Cipher, LayoutsAndRoundTrips) {
  const std::string key(32, 'k');
  struct Case {
    const char* padding;
    const char* mode;
    std::size_t plain;
    std::size_t sealed;  // 0: must fail
  };
  // Sizes traced through the fill, the IV (16) or nonce (12) and tag (16). PKCS5/GCM of 5 fills to
  // 8, giving 12 + 8 + 16 = 36. PKCS7/CBC of 16 fills to 32, giving 48. ISO10126/CFB of 3 fills to
  // 16, giving 32. OFB without fill keeps 3, giving 19. Unfilled ECB of 17 is not whole blocks, so
  // it fails.
  const Case cases[] = {
      {"PKCS5", "GCM", 5, 12 + 8 + 16},
      {"PKCS5", "CBC", 20, 0},  // 24 bytes after the fill: not whole blocks
      {"PKCS5", "CBC", 24, 16 + 32},
      {"PKCS7", "CBC", 16, 16 + 32},
      {"ZERO", "ECB", 16, 32},
      {"ANSIX923", "ECB", 0, 16},
      {"", "ECB", 17, 0},
      {"", "CBC", 0, 16},
      {"ISO10126", "CFB", 3, 16 + 16},
      {"", "OFB", 3, 16 + 3},
      {"PKCS7", "CTR", 31, 16 + 32},
      {"", "GCM", 0, 12 + 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.padding) + "/" + c.mode + "/" + std::to_string(c.plain));
    AES aes = NewAES(c.padding, c.mode, key);
    const std::string plain = Text(c.plain);
    auto sealed = aes.Encrypt(plain);
    if (c.sealed == 0) {
      ASSERT_FALSE(sealed.has_value());
      EXPECT_EQ(sealed.error().code(), "SY99999999");
      continue;
    }
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
    EXPECT_EQ(sealed->size(), c.sealed);
    auto opened = aes.Decrypt(*sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    EXPECT_EQ(*opened, plain);
    // ECB has no IV, so equal inputs give equal outputs there; every other mode draws a new IV or
    // nonce per call.
    if (std::string_view(c.mode) != "ECB") {
      // A fresh IV or nonce each time.
      EXPECT_NE(*aes.Encrypt(plain), *sealed);
    }
  }

  // A stored IV without the in-body flag: the output is the cipher text alone.
  AES fixed = AESTestPeer::Fixed("PKCS7", "CBC", key, std::string(16, 'i'), false);
  // "hello" fills to one 16-byte block and no IV is written, so 16 bytes in all.
  auto c = fixed.Encrypt("hello");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->size(), 16u);
  EXPECT_EQ(*fixed.Decrypt(*c), "hello");
}

TEST(Cipher, Failures) {
  const std::string key(16, 'k');
  // Encrypting "secret" gives a 16-byte IV and one filled block, 32 bytes. The decrypt cases below
  // reuse it, each under a record that should reject it.
  const std::string sealed = *NewAES("PKCS7", "CBC", key).Encrypt("secret");
  struct Case {
    std::string name;
    Result<std::string> result;
    std::string text;  // expected error text when not empty
  };
  // The input's bytes are never quoted: only its length.
  const std::string invalid = "Invalid length of cipherText, cipherText=[<15 bytes not shown>]";
  // Every case must fail with the coded error; the text is compared only where the row gives one.
  const Case cases[] = {
      {"short key enc", NewAES("PKCS7", "CBC", "short").Encrypt("x"), "aes: invalid key size 5"},
      {"long key dec", NewAES("PKCS7", "CBC", std::string(33, 'k')).Decrypt(sealed),
       "aes: invalid key size 33"},
      {"empty key dec", NewAES("", "ECB", "").Decrypt(""), "aes: invalid key size 0"},
      {"lower-case mode enc", NewAES("PKCS5", "gcm", key).Encrypt("x"), "aes: unknown mode [gcm]"},
      {"lower-case mode dec", NewAES("PKCS5", "gcm", key).Decrypt(sealed),
       "aes: unknown mode [gcm]"},
      {"empty mode enc", NewAES("PKCS5", "", key).Encrypt("x"), "aes: unknown mode []"},
      {"short cbc", NewAES("PKCS7", "CBC", key).Decrypt("fifteen bytes.."), invalid},
      {"short gcm", NewAES("PKCS7", "GCM", key).Decrypt("fifteen bytes.."), invalid},
      {"cbc part block", NewAES("PKCS7", "CBC", key).Decrypt(sealed + "x"), ""},
      {"ecb part block", NewAES("PKCS7", "ECB", key).Decrypt(std::string(17, 'x')), ""},
      {"stored iv too short enc",
       AESTestPeer::Fixed("PKCS7", "CBC", key, std::string(12, 'i'), true).Encrypt("x"), ""},
      {"stored nonce too long enc",
       AESTestPeer::Fixed("PKCS7", "GCM", key, std::string(16, 'i'), true).Encrypt("x"), ""},
      {"stored iv dec", AESTestPeer::Fixed("PKCS7", "OFB", key, "", false).Decrypt(sealed), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().code(), "SY99999999");
    if (!c.text.empty()) {
      EXPECT_EQ(c.result.error().Text(), c.text);
    }
  }
  // Under GCM a wrong key shows as an authentication failure.
  auto gcm = NewAES("PKCS5", "GCM", key).Encrypt("secret");
  // Same length and layout, so only the tag check can tell the key is wrong.
  auto wrong = NewAES("PKCS5", "GCM", std::string(16, 'w')).Decrypt(*gcm);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "cipher: message authentication failed");
  // ECB ignores the stored IV.
  EXPECT_TRUE(AESTestPeer::Fixed("PKCS7", "ECB", key, "", true).Encrypt("x").has_value());
}

TEST(Cipher, EcbCryptBlocks) {
  // A 16-byte key is one of the three accepted sizes.
  auto block = AESBlock::New(std::string(16, 'k'));
  ASSERT_TRUE(block.has_value());
  ECBMode enc = NewECBEncrypter(*block);
  EXPECT_EQ(enc.BlockSize(), 16u);
  // Two identical 16-byte blocks of 7s, and an output buffer of the same 32 bytes.
  std::vector<std::uint8_t> two(32, 7), out(32);
  ASSERT_TRUE(enc.CryptBlocks(out, two).has_value());
  // Blocks are enciphered independently: equal blocks, equal output.
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 16, out.begin() + 16));
  // Deciphering in place, with the same buffer as source and destination, must restore the
  // original blocks.
  ASSERT_TRUE(NewECBDecrypter(*block).CryptBlocks(out, out).has_value());
  EXPECT_EQ(out, two);

  std::vector<std::uint8_t> odd(17), small(16);
  // 17 bytes is not whole blocks; the next call gives a 16-byte destination for a 32-byte source.
  EXPECT_FALSE(enc.CryptBlocks(out, odd).has_value());
  EXPECT_FALSE(enc.CryptBlocks(small, two).has_value());
  // Destination two[8..24) and source two[0..16) share bytes without being the same range; the
  // call is expected to fail.
  EXPECT_FALSE(
      enc.CryptBlocks(std::span(two).subspan(8, 16), std::span(two).first(16)).has_value());
}

// ---- Cross-checks with the openssl command-line tool -------------------------

class CipherTool : public ::testing::Test {
 protected:
  // One temporary directory and one set of keys serve the whole suite: a 2048-bit RSA pair and a
  // P-256 EC pair, each written as a private key plus an exported public key. When "openssl
  // version" fails, no key is made and every test is skipped in SetUp.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kit_cipher_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    have_tool_ = Run("openssl version >/dev/null") == 0;
    if (!have_tool_) return;
    ASSERT_EQ(
        Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + Path("rsa.pem")),
        0);
    ASSERT_EQ(Run("openssl pkey -in " + Path("rsa.pem") + " -pubout -out " + Path("rsa.pub")), 0);
    ASSERT_EQ(Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                  Path("ec.pem")),
              0);
    ASSERT_EQ(Run("openssl pkey -in " + Path("ec.pem") + " -pubout -out " + Path("ec.pub")), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  void SetUp() override {
    if (!have_tool_) GTEST_SKIP() << "the openssl command-line tool is not installed";
  }

  static std::string Path(const std::string& name) { return dir_ + "/" + name; }
  // The tool's error output is appended to stderr.txt in the suite directory, so only the exit
  // status reaches the test.
  static int Run(const std::string& cmd) {
    return std::system((cmd + " 2>>" + Path("stderr.txt")).c_str());
  }
  static void Write(const std::string& name, std::string_view bytes) {
    std::ofstream(Path(name), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string Read(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static inline std::string dir_;
  static inline bool have_tool_ = false;
};

TEST_F(CipherTool, BlockModesAgreeWithOpenssl) {
  const char* modes[] = {"ECB", "CBC", "CFB", "OFB", "CTR"};
  for (std::size_t key_len : {16u, 24u, 32u}) {
    const std::string key = Text(key_len);
    for (const char* mode : modes) {
      const std::string m(mode);
      // openssl fills the block modes with PKCS#7 and leaves the stream modes unfilled.
      const std::string fill = (m == "ECB" || m == "CBC") ? "PKCS7" : "";
      const std::string lower = m == "ECB"   ? "ecb"
                                : m == "CBC" ? "cbc"
                                : m == "CFB" ? "cfb"
                                : m == "OFB" ? "ofb"
                                             : "ctr";
      const std::string algo = "-aes-" + std::to_string(key_len * 8) + "-" + lower;
      for (std::size_t len : {0u, 33u}) {
        // The empty text is tried only with the 16-byte key; 33 bytes is tried with every key
        // size.
        if (len == 0 && key_len != 16) continue;
        SCOPED_TRACE(algo + " length " + std::to_string(len));
        const std::string plain = Text(len);
        AES aes = NewAES(fill, m, key);

        // Ours to openssl.
        auto sealed = aes.Encrypt(plain);
        ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
        // Our sealed output carries its IV in the first 16 bytes; ECB has none and is passed on
        // whole.
        std::string iv = m == "ECB" ? "" : sealed->substr(0, 16);
        Write("c.bin", m == "ECB" ? *sealed : sealed->substr(16));
        std::string iv_arg = m == "ECB" ? "" : " -iv " + ToHex(iv);
        ASSERT_EQ(Run("openssl enc -d " + algo + " -K " + ToHex(key) + iv_arg + " -in " +
                      Path("c.bin") + " -out " + Path("p.bin")),
                  0);
        EXPECT_EQ(Read("p.bin"), plain);

        // openssl to ours; this IV carries into the high half of the counter
        // after the first block.
        iv = FromHex("0102030405060708fffffffffffffffe");
        iv_arg = m == "ECB" ? "" : " -iv " + ToHex(iv);
        Write("p.bin", plain);
        ASSERT_EQ(Run("openssl enc -e " + algo + " -K " + ToHex(key) + iv_arg + " -in " +
                      Path("p.bin") + " -out " + Path("c.bin")),
                  0);
        // Decrypt expects the IV in front of the cipher text, so the one handed to openssl is put
        // back there; ECB takes the bytes as they are.
        auto opened = aes.Decrypt((m == "ECB" ? "" : iv) + Read("c.bin"));
        ASSERT_TRUE(opened.has_value()) << opened.error().Text();
        EXPECT_EQ(*opened, plain);
      }
    }
  }
}

TEST_F(CipherTool, RsaEncryptAgreesWithOpenssl) {
  const std::string pub = Read("rsa.pub");
  RSA rsa = NewRSA("", pub);
  const std::string secret = Text(32);
  auto sealed = rsa.Encrypt(secret);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
  // A 2048-bit modulus gives a 256-byte block.
  EXPECT_EQ(sealed->size(), 256u);
  EXPECT_NE(*rsa.Encrypt(secret), *sealed);  // random fill each time
  Write("k.bin", *sealed);
  ASSERT_EQ(Run("openssl pkeyutl -decrypt -inkey " + Path("rsa.pem") + " -in " + Path("k.bin") +
                " -out " + Path("k.out")),
            0);
  EXPECT_EQ(Read("k.out"), secret);

  // Any type line is accepted; the largest message fits, one byte more does not.
  std::string relabelled = pub;
  // Renames each "PUBLIC KEY" (10 characters) in both PEM type lines, so the block is read under a
  // type line it does not expect.
  for (std::size_t at; (at = relabelled.find("PUBLIC KEY")) != std::string::npos;) {
    relabelled.replace(at, 10, "SERVICE KEY");
  }
  // PKCS#1 v1.5 takes 11 bytes of each block for its own fill: 256 - 11 = 245 bytes is the most
  // one block can carry.
  EXPECT_EQ(NewRSA("", relabelled).Encrypt(Text(245)).value_or("").size(), 256u);
  auto too_long = rsa.Encrypt(Text(246));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_FALSE(too_long.error().coded());

  // The block is well formed PEM but its body does not hold a usable key; only the code is checked
  // for it.
  std::string bad_der = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  const struct {
    std::string key;
    std::string text;
  } bad[] = {{"", "public key is bad"},
             {"not a pem block", "public key is bad"},
             {bad_der, ""},
             {Read("ec.pub"), "public key is not an RSA key"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.key);
    auto r = NewRSA("", b.key).Encrypt(secret);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "SY99999999");
    if (!b.text.empty()) {
      EXPECT_EQ(r.error().Text(), b.text);
    }
  }
}

}  // namespace
}  // namespace kit
