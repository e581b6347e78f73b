#include <gtest/gtest.h>

#include "kit/common/text.h"
#include "kit/net/http_types.h"

namespace kit::net {
namespace {

// Header names are ASCII tokens: only ASCII letters match across case, so a
// name spelled with the long s or the Kelvin sign is another header, not
// Transfer-Encoding or Keep-Alive in disguise.
TEST(HeaderFold, OnlyAsciiLettersMatchAcrossCase) {
  HttpHeaders h;
  h.Add("Tran\u017Ffer-Encoding", "chunked");
  h.Add("\u212Aeep-Alive", "timeout=5");
  h.Add("content-LENGTH", "12");
  EXPECT_EQ(h.FindFold("Transfer-Encoding"), nullptr);
  EXPECT_EQ(h.FindFold("Keep-Alive"), nullptr);
  ASSERT_NE(h.FindFold("Content-Length"), nullptr);
  EXPECT_EQ(*h.FindFold("Content-Length"), "12");

  EXPECT_TRUE(kit::AsciiEqualFold("Connection", "cONNECTION"));
  EXPECT_FALSE(kit::AsciiEqualFold("Connection", "Connectio"));
  EXPECT_FALSE(kit::AsciiEqualFold("[", "{"));  // 0x5B and 0x7B differ by 32 but are no letters
  EXPECT_FALSE(kit::AsciiEqualFold("\u017F", "s"));
  EXPECT_TRUE(kit::EqualFold("\u017F", "s"));  // the Unicode-wide comparison stays as it is
}

}  // namespace
}  // namespace kit::net
