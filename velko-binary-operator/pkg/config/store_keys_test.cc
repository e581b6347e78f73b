// Dotted keys with odd dots and cases find what they always found: a key is
// lowered and split at every '.', empty parts included; an override is kept
// under the parts joined again, which leaves out the empty parts before the
// first one.
#include <gtest/gtest.h>

#include "testing/process.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/pkg/config/store.h"

namespace velko::config {
namespace {

TEST(StoreKeysTest, FileValuesAndOverrides) {
  kit::testing::TempDir tmp("velko-store-keys");
  const std::string path = tmp.path() + "/app.toml";
  ASSERT_TRUE(kit::testing::WriteFile(path, R"(
top = "t"
"" = "root-empty"
[a]
b = "ab"
"" = "a-empty"
[a.C]
d = "acd"
)"));
  Store s;
  ASSERT_TRUE(s.Load(path).has_value());
  s.Set(".x.Y", "xy");  // kept as "x.y"
  s.Set("p.", "p-dot");
  s.Set("...", "dots");  // kept as ""

  struct Case {
    std::string key;
    std::string want;
    bool set;
  };
  const Case cases[] = {
      {"top", "t", true},
      {"TOP", "t", true},
      {"a.b", "ab", true},
      {"A.B", "ab", true},
      {"a.c.d", "acd", true},
      {"a.", "a-empty", true},      // the empty key of [a]
      {"a..b", "", false},          // "" in [a] is no table
      {"a.b.x", "", false},         // "b" is no table
      {"a.c.x", "", false},
      {"x.y", "xy", true},          // overrides
      {"X.Y", "xy", true},
      {"..x.y", "xy", true},        // leading empty parts are left out
      {"x..y", "", false},
      {"P.", "p-dot", true},
      {"p", "", false},
      {"", "dots", true},           // the override kept under ""
      {".", "dots", true},
      {".top", "", false},          // the file's "" is no table; no override "top"
      {"missing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key \"" + c.key + "\"");
    EXPECT_EQ(s.GetString(c.key), c.want);
    EXPECT_EQ(s.IsSet(c.key), c.set);
  }
}

}  // namespace
}  // namespace velko::config
