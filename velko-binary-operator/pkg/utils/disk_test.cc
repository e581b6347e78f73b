/*
 * Checks both disk queries against statvfs. DiskUsage must create a missing nested folder and
 * match its byte totals. QueryDeviceStorage must report 1 KiB blocks even when the environment
 * asks df for other units, and must pass a folder name containing shell syntax as one word. It
 * must also fail with its fixed message for a folder that does not exist. ScopedEnv changes
 * environment variables only for the lifetime of the test that builds it.
 */
#include "velko-binary-operator/pkg/utils/disk.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/statvfs.h>

#include <filesystem>

#include "velko-binary-operator/pkg/utils/files.h"
#include "testing/temp_dir.h"

namespace velko::utils {
namespace {

namespace fs = std::filesystem;

TEST(Disk, DiskUsageMakesAMissingFolder) {
  kit::testing::TempDir tmp("velko-disk");
  const std::string missing = tmp.path() + "/a/b";
  auto usage = DiskUsage(missing);
  ASSERT_TRUE(usage.has_value()) << usage.error().Text();
  EXPECT_TRUE(ExistsDir(missing));
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(missing.c_str(), &vfs), 0);
  EXPECT_EQ(usage->All, static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize);
  EXPECT_EQ(usage->Used + usage->Free, usage->All);
  EXPECT_GT(usage->All, 0u);
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = ::getenv(name);
      // Copies the old value, since a later setenv may overwrite the buffer getenv returned;
      // nullopt marks a variable that was unset.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      // A variable that was unset before is removed again rather than set to empty.
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Disk, QueryDeviceStorageInKibibytesWhateverTheEnvironment) {
  kit::testing::TempDir tmp("velko-df");
  // A folder whose name the shell would otherwise act on.
  const std::string dir = tmp.path() + "/a b;touch pwned;$(touch pwned2)";
  ASSERT_TRUE(MkdirAll(dir, false).has_value());
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.c_str(), &vfs), 0);
  // Under BLOCK_SIZE=1M the columns would be MiB, and under "human" they would not be plain
  // numbers, so equality shows the pinning took effect.
  const auto kib = static_cast<std::int64_t>(vfs.f_blocks * vfs.f_frsize / 1024);

  ScopedEnv env({{"POSIXLY_CORRECT", "1"}, {"BLOCK_SIZE", "1M"}, {"DF_BLOCK_SIZE", "human"},
                 {"LC_ALL", "de_DE.UTF-8"}});
  auto storage = QueryDeviceStorage(dir);
  ASSERT_TRUE(storage.has_value()) << storage.error().Text();
  EXPECT_EQ(storage->Space, kib);
  EXPECT_GT(storage->UsedSpace, 0);
  EXPECT_LE(storage->UsedSpace, storage->Space);
  // If the shell split the name, ";touch pwned" and "$(touch pwned2)" would make these files.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists("pwned2"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/pwned"));
}

TEST(Disk, QueryDeviceStorageOfAnUnreadableFolderFails) {
  const std::string dir = "/nonexistent/velko/folder";
  auto storage = QueryDeviceStorage(dir);
  ASSERT_FALSE(storage.has_value());
  // df prints nothing on stdout for the missing folder, so the output check yields this message.
  EXPECT_EQ(storage.error().Text(), "query space of " + dir + " failed");
}

}  // namespace
}  // namespace velko::utils
