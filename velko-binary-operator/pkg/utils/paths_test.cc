/*
 * Table test of JoinInside: accepted joins must give the exact expected text, and refused ones
 * must give the fixed "leads out of" error naming both inputs.
 */
#include "velko-binary-operator/pkg/utils/paths.h"

#include <gtest/gtest.h>

namespace velko::utils {
namespace {

TEST(JoinInside, StaysInsideItsBase) {
  struct Case {
    const char* base;
    const char* rel;
    const char* want;  // nullptr: refused
  };
  // Trailing slashes on the base and empty or "." elements disappear. "a..b.tar" is kept because
  // only a whole ".." element is refused, and "a/.." fails even though it would end back at the
  // base.
  const Case cases[] = {
      {"/data/recovery/2024-03-09", "FULLBACKUP_1.tar", "/data/recovery/2024-03-09/FULLBACKUP_1.tar"},
      {"/data/x/", "a/./b//c.tar", "/data/x/a/b/c.tar"},
      {"/data/x", "", "/data/x"},
      {"/", "a", "/a"},
      {"/data/x", "a..b.tar", "/data/x/a..b.tar"},
      {"/data/x", "../y.tar", nullptr},
      {"/data/x", "a/../../y", nullptr},
      {"/data/x", "a/..", nullptr},
      {"/data/x", "/etc/passwd", nullptr},
  };
  for (const auto& c : cases) {
    auto r = JoinInside(c.base, c.rel);
    if (c.want == nullptr) {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_EQ(r.error().Text(), std::string("path '") + c.rel + "' leads out of " + c.base);
    } else {
      ASSERT_TRUE(r) << c.rel;
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace velko::utils
