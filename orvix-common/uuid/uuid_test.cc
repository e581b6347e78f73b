/*
 * Generates 64 identifiers and checks that each is 32 lower-case hex digits with version and
 * variant set, and that none repeats.
 */
#include "orvix-common/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace orvix::uuid {
namespace {

TEST(Uuid, ThirtyTwoLowerCaseHexDigitsOfVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = Getuuid();
    ASSERT_EQ(id.size(), 32u) << id;
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    // With the dashes gone, indices 12 and 16 open the third and fourth groups of the usual text
    // form.
    EXPECT_EQ(id[12], '4') << id;                         // version
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;  // variant
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace orvix::uuid
