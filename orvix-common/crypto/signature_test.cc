#include "orvix-common/crypto/signature.h"

#include <gtest/gtest.h>

namespace orvix::crypto {
namespace {

TEST(Signature, CoversTheRequestTimeOnly) {
  constexpr std::string_view kKey = "0123456789abcdef";
  constexpr std::string_view kTime = "2024-05-01 10:00:00.123456789";
  // Made with the openssl tool: printf %s "$time" | openssl enc -aes-128-cbc
  // -K <hex key> -iv <hex key> | base64
  const std::string want = "3pLxCGUdN4XTgQQBDhC7PC0HD6gLp2cMepI9sTUV65E=";
  EXPECT_EQ(SignatureByBytes(kKey, R"({"a":1})", kTime), want);
  EXPECT_EQ(SignatureByBytes(kKey, R"({"a":2,"b":"other body"})", kTime), want);
  EXPECT_EQ(SignatureByBytes(kKey, "", kTime), want);
  EXPECT_NE(SignatureByBytes(kKey, R"({"a":1})", "2024-05-01 10:00:00.123456780"), want);
}

TEST(Signature, RefusedKeyGivesTheEmptyText) {
  EXPECT_EQ(SignatureByBytes("short key", "{}", "1714557600"), "");
  EXPECT_EQ(SignatureByBytes("", "{}", "1714557600"), "");
}

}  // namespace
}  // namespace orvix::crypto
