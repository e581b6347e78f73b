#include "velko-binary-operator/pkg/utils/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace velko::utils {
namespace {

namespace fs = std::filesystem;
using kit::testing::ReadFile;
using kit::testing::WriteFile;

class FilesTest : public ::testing::Test {
 protected:
  kit::testing::TempDir tmp_{"velko-files"};
  fs::path dir_{tmp_.path()};
};

TEST_F(FilesTest, MkdirAll) {
  ASSERT_TRUE(MkdirAll((dir_ / "a/b/c/").string(), false).has_value());
  EXPECT_TRUE(ExistsDir((dir_ / "a/b/c").string()));
  EXPECT_EQ(fs::status(dir_ / "a/b").permissions() & fs::perms::owner_all, fs::perms::owner_all);

  // Without replace an existing folder is left alone; with it, emptied.
  WriteFile(dir_ / "a/b/c/keep.txt", "x");
  ASSERT_TRUE(MkdirAll((dir_ / "a/b/c").string(), false).has_value());
  EXPECT_TRUE(ExistsPath((dir_ / "a/b/c/keep.txt").string()));
  WriteFile(dir_ / "a/b/c/sub/deep.txt", "y");
  ASSERT_TRUE(MkdirAll((dir_ / "a/b/c").string(), true).has_value());
  EXPECT_TRUE(ExistsDir((dir_ / "a/b/c").string()));
  EXPECT_TRUE(fs::is_empty(dir_ / "a/b/c"));

  // Replace removes a file of that name; without replace a file is in the way.
  WriteFile(dir_ / "f", "z");
  EXPECT_FALSE(MkdirAll((dir_ / "f").string(), false).has_value());
  EXPECT_FALSE(MkdirAll((dir_ / "f/under").string(), false).has_value());
  ASSERT_TRUE(MkdirAll((dir_ / "f").string(), true).has_value());
  EXPECT_TRUE(ExistsDir((dir_ / "f").string()));

  // Any bytes make exactly that folder.
  const std::string odd = (dir_ / "x y;$(touch pwned)'\"").string();
  ASSERT_TRUE(MkdirAll(odd, false).has_value());
  EXPECT_TRUE(ExistsDir(odd));
  EXPECT_FALSE(ExistsPath("pwned"));

  EXPECT_FALSE(MkdirAll("", false).has_value());
  EXPECT_FALSE(MkdirAll("", true).has_value());
}

TEST_F(FilesTest, ExistsPathAndDir) {
  WriteFile(dir_ / "file", "x");
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");
  EXPECT_TRUE(ExistsPath((dir_ / "file").string()));
  EXPECT_FALSE(ExistsDir((dir_ / "file").string()));
  EXPECT_TRUE(ExistsDir(dir_.string()));
  EXPECT_FALSE(ExistsPath((dir_ / "nothing").string()));
  EXPECT_FALSE(ExistsPath((dir_ / "dangling").string()));
}

TEST_F(FilesTest, CopyFile) {
  std::string big(300 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  WriteFile(dir_ / "src", "short");
  WriteFile(dir_ / "dst", big);  // an existing, longer file
  ASSERT_TRUE(CopyFile((dir_ / "src").string(), (dir_ / "dst").string()).has_value());
  EXPECT_EQ(ReadFile((dir_ / "dst").string()), "short");

  WriteFile(dir_ / "big", big);
  ASSERT_TRUE(CopyFile((dir_ / "big").string(), (dir_ / "new").string()).has_value());
  EXPECT_EQ(ReadFile((dir_ / "new").string()), big);

  auto missing = CopyFile((dir_ / "none").string(), (dir_ / "out").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + (dir_ / "none").string() + ": No such file or directory");
  EXPECT_FALSE(ExistsPath((dir_ / "out").string()));
  EXPECT_FALSE(CopyFile((dir_ / "src").string(), (dir_ / "no/such/dir/out").string()).has_value());
}

TEST_F(FilesTest, CleanDirectory) {
  WriteFile(dir_ / "data/a.txt", "1");
  WriteFile(dir_ / "data/sub/b.txt", "2");
  fs::create_symlink(dir_ / "outside", dir_ / "data/link");
  WriteFile(dir_ / "outside/keep.txt", "3");
  ASSERT_TRUE(CleanDirectory((dir_ / "data").string()).has_value());
  EXPECT_TRUE(ExistsDir((dir_ / "data").string()));
  EXPECT_TRUE(fs::is_empty(dir_ / "data"));
  EXPECT_TRUE(ExistsPath((dir_ / "outside/keep.txt").string()));  // the link went, not its target
  EXPECT_TRUE(CleanDirectory((dir_ / "missing").string()).has_value());
}

TEST_F(FilesTest, ListFiles) {
  WriteFile(dir_ / "data/mysql-bin.000002", "22");
  WriteFile(dir_ / "data/mysql-bin.000001", "1");
  WriteFile(dir_ / "data/mysql-bin.index", "idx");
  WriteFile(dir_ / "data/ibdata1", "0123");
  fs::create_directory(dir_ / "data/mysql");

  auto all = ListFiles((dir_ / "data").string(), "");
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> names;
  for (const auto& e : *all) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ibdata1", "mysql", "mysql-bin.000001",
                                             "mysql-bin.000002", "mysql-bin.index"}));
  EXPECT_TRUE(S_ISDIR((*all)[1].Mode));

  auto binlogs = ListFiles((dir_ / "data").string(), "mysql-bin");
  ASSERT_TRUE(binlogs.has_value());
  ASSERT_EQ(binlogs->size(), 3u);
  EXPECT_EQ((*binlogs)[1].Name, "mysql-bin.000002");
  EXPECT_EQ((*binlogs)[1].Size, 2);
  EXPECT_TRUE(S_ISREG((*binlogs)[1].Mode));
  EXPECT_EQ((*binlogs)[2].Name, "mysql-bin.index");

  const std::string file = (dir_ / "data/ibdata1").string();
  auto not_dir = ListFiles(file, "");
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().Text(), "path '" + file + "' is not directory");
  EXPECT_FALSE(ListFiles((dir_ / "missing").string(), "").has_value());
}

}  // namespace
}  // namespace velko::utils
