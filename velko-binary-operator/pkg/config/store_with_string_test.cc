// WithString hands over the very text GetString returns, for every kind of
// value, a missing key, an override and keys in other cases or with dots.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "testing/process.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/pkg/config/store.h"

namespace velko::config {
namespace {

// The test checks only that WithString and GetString agree on each key. It does not check what
// text any key yields.
TEST(StoreWithString, SameTextAsGetString) {
  kit::testing::TempDir tmp("velko-store-with");
  const std::string path = tmp.path() + "/app.toml";
  ASSERT_TRUE(kit::testing::WriteFile(path, R"(
name = "c1"
empty = ""
count = 20
on = true
ratio = 2.5
day = 2024-05-01
[remote]
signature_key = "a-key-longer-than-sixteen-bytes"
[MySQL]
Host = "10.0.0.1:3306"
)"));
  Store s;
  ASSERT_TRUE(s.Load(path).has_value());
  // The override is set after Load, so "overridden" exists in memory only and never in the file.
  s.Set("overridden", "by hand");
  // The keys cover each TOML value kind, a missing key, the override, case and leading-dot
  // variants of one path, a table name and the empty key.
  const std::string_view keys[] = {"name",
                                   "empty",
                                   "count",
                                   "on",
                                   "ratio",
                                   "day",
                                   "missing",
                                   "remote.signature_key",
                                   "REMOTE.Signature_Key",
                                   ".remote.signature_key",
                                   "mysql.host",
                                   "overridden",
                                   "remote",
                                   ""};
  for (std::string_view key : keys) {
    // `calls` catches a callback that runs zero times or more than once for a key.
    int calls = 0;
    // `got` starts with a set text, so a skipped callback shows in the failure message rather than
    // as an empty string.
    std::string got = "unset";
    s.WithString(key, [&](std::string_view text) {
      ++calls;
      got = text;
    });
    // Streaming `key` names the failing key in the test output.
    EXPECT_EQ(calls, 1) << key;
    EXPECT_EQ(got, s.GetString(key)) << key;
  }
}

}  // namespace
}  // namespace velko::config
