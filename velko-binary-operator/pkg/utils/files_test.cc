#include "velko-binary-operator/pkg/utils/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "testing/file_faults.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace velko::utils {
namespace {

namespace fs = std::filesystem;
using kit::testing::ReadFile;
using kit::testing::WriteFile;

class FilesTest : public ::testing::Test {
 protected:
  static mode_t Mode(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  static std::vector<std::string> Names(const fs::path& dir) {
    auto names = ReadDirNames(dir.string());
    return names ? *names : std::vector<std::string>{"<unreadable>"};
  }

  kit::testing::TempDir tmp_{"velko-files"};
  fs::path dir_{tmp_.path()};
};

// While it lives the process can open no further file (EMFILE), root too.
class OpenFileLimit {
 public:
  OpenFileLimit() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit limit = old_;
    limit.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

// Sets or clears the immutable flag of `path`: such a file cannot be
// removed, not even by root. False where the file system has no such flag.
bool SetImmutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// The file in `dir` whose name begins with `prefix` (empty: none).
fs::path NameStarting(const fs::path& dir, std::string_view prefix) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) return e.path();
  }
  return {};
}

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

TEST_F(FilesTest, CopyFileOntoItselfIsRefused) {
  WriteFile(dir_ / "sub/src", "the only copy");
  fs::create_hard_link(dir_ / "sub/src", dir_ / "hard");
  fs::create_symlink(dir_ / "sub", dir_ / "link");
  for (const fs::path& same :
       {dir_ / "sub/src", dir_ / "sub/./src", dir_ / "hard", dir_ / "link/src"}) {
    auto r = CopyFile((dir_ / "sub/src").string(), same.string());
    ASSERT_FALSE(r.has_value()) << same;
    EXPECT_NE(r.error().Text().find("the destination is the source itself"), std::string::npos);
    EXPECT_EQ(ReadFile((dir_ / "sub/src").string()), "the only copy") << same;
  }
  // Modes of new files are the caller's; an existing file keeps its own.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(CopyFile((dir_ / "sub/src").string(), (dir_ / "private").string(), 0600));
  EXPECT_EQ(Mode(dir_ / "private"), 0600u);
  ASSERT_TRUE(MkdirAll((dir_ / "p/q").string(), false, 0700));
  EXPECT_EQ(Mode(dir_ / "p"), 0700u);
  EXPECT_EQ(Mode(dir_ / "p/q"), 0700u);
  fs::permissions(dir_ / "sub", fs::perms(0751));
  ASSERT_TRUE(MkdirAll((dir_ / "sub").string(), false, 0700));
  EXPECT_EQ(Mode(dir_ / "sub"), 0751u);
  ::umask(old);
}

TEST_F(FilesTest, CopyToNewFile) {
  const mode_t old = ::umask(022);
  std::string big(600 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  WriteFile(dir_ / "src", big);
  fs::create_directories(dir_ / "out");
  ASSERT_TRUE(CopyToNewFile((dir_ / "src").string(), (dir_ / "out/a").string(), 0600));
  EXPECT_EQ(ReadFile((dir_ / "out/a").string()), big);
  EXPECT_EQ(Mode(dir_ / "out/a"), 0600u);
  ::umask(old);

  // A name that is taken stays as it is, the source too (even when the
  // name is the source itself).
  WriteFile(dir_ / "out/b", "kept");
  for (const fs::path& taken : {dir_ / "out/b", dir_ / "src"}) {
    auto r = CopyToNewFile((dir_ / "src").string(), taken.string(), 0600);
    ASSERT_FALSE(r.has_value()) << taken;
    EXPECT_EQ(r.error().Text(), "create " + taken.string() + ": File exists");
  }
  EXPECT_EQ(ReadFile((dir_ / "out/b").string()), "kept");
  EXPECT_EQ(ReadFile((dir_ / "src").string()), big);

  // Cut half-way (the disk full): nothing under the name, no temporary left.
  {
    kit::testing::FileSizeLimit full(64 * 1024);
    ASSERT_TRUE(full.ok());
    auto r = CopyToNewFile((dir_ / "src").string(), (dir_ / "out/c").string(), 0600);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("File too large"), std::string::npos) << r.error().Text();
  }
  EXPECT_EQ(Names(dir_ / "out"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(CopyToNewFile((dir_ / "none").string(), (dir_ / "out/d").string(), 0600));
  EXPECT_FALSE(CopyToNewFile((dir_ / "src").string(), (dir_ / "no/dir/e").string(), 0600));
  EXPECT_EQ(Names(dir_ / "out"), (std::vector<std::string>{"a", "b"}));
}

// A set is put in place whole or not at all: a file that cannot take its
// name (something else put there after it was staged) brings the files put
// in place before it back to their old content (or away, where there was
// none), and nothing staged or kept is left beside them. A set that goes
// without its commit leaves nothing either.
TEST_F(FilesTest, FileSetIsPutInPlaceWholeOrNotAtAll) {
  kit::testing::TempDir own("velko-files-own");
  const std::string record = own.path() + "/set.mark";
  WriteFile(dir_ / "a", "old a");
  ::chmod((dir_ / "a").c_str(), 0640);
  {
    FileSet set(record);
    ASSERT_TRUE(set.Stage((dir_ / "a").string(), "new a"));
    ASSERT_TRUE(set.Stage((dir_ / "b").string(), "new b", {.create = 0600}));
    ASSERT_TRUE(set.Stage((dir_ / "c").string(), "new c"));
    EXPECT_EQ(Names(dir_).size(), 4u);  // a and the three staged files
    fs::create_directories(dir_ / "c/taken");
    std::size_t failed = 99;
    auto r = set.Commit(&failed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(failed, 2u);
    EXPECT_EQ(ReadFile((dir_ / "a").string()), "old a");
    EXPECT_EQ(Mode(dir_ / "a"), 0640u);
    EXPECT_EQ(Names(dir_), (std::vector<std::string>{"a", "c"}));
    EXPECT_FALSE(ExistsPath(record));
  }
  fs::remove_all(dir_ / "c");
  {
    FileSet set(record);
    ASSERT_TRUE(set.Stage((dir_ / "a").string(), "new a"));
    EXPECT_TRUE(ExistsPath(record));
  }
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(ExistsPath(record));
  FileSet set;
  ASSERT_TRUE(set.Stage((dir_ / "a").string(), "new a", {.create = 0600, .secret = true}));
  ASSERT_TRUE(set.Stage((dir_ / "b").string(), "new b", {.create = 0600}));
  ASSERT_TRUE(set.Commit());
  EXPECT_EQ(ReadFile((dir_ / "a").string()), "new a");
  EXPECT_EQ(Mode(dir_ / "a"), 0600u);  // narrowed: a secret
  EXPECT_EQ(ReadFile((dir_ / "b").string()), "new b");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"a", "b"}));
}

// Once every file is renamed into place the commit has succeeded: a record
// that cannot be closed then (here its folder is gone for a moment) is told
// of and stays, and its repair keeps the new set.
TEST_F(FilesTest, FileSetInPlaceIsCommittedThoughItsRecordStays) {
  kit::testing::TempDir own("velko-files-own");
  const std::string folder = own.path() + "/own";
  const std::string record = folder + "/set.mark";
  WriteFile(dir_ / "a", "old a");
  FileSet set(record);
  ASSERT_TRUE(set.Stage((dir_ / "a").string(), "new a"));
  ASSERT_TRUE(set.Stage((dir_ / "b").string(), "new b"));
  set.SetRenameHook([&](std::size_t placed) {
    if (placed < 2) return;
    fs::rename(folder, folder + ".aside");
    WriteFile(folder, "");
  });
  std::string unsettled;
  auto r = set.Commit(nullptr, &unsettled);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(unsettled.find("the set is in place, but closing its record"), std::string::npos)
      << unsettled;
  EXPECT_EQ(ReadFile((dir_ / "a").string()), "new a");
  EXPECT_EQ(ReadFile((dir_ / "b").string()), "new b");
  fs::remove(folder);
  fs::rename(folder + ".aside", folder);
  auto repaired = RepairFileSet(record);
  ASSERT_TRUE(repaired) << repaired.error().Text();
  EXPECT_EQ(*repaired, SetRepair::kNewSet);
  EXPECT_EQ(ReadFile((dir_ / "a").string()), "new a");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(ExistsPath(record));
}

// A set cut short by the end of its process: once its files are staged,
// once the old ones have their kept names (0), and after each rename. The
// repair leaves a whole set (the old one unless every file was in place)
// and nothing beside it, and the record goes. A repair that finds a file
// it needs missing changes nothing and keeps the record.
TEST_F(FilesTest, FileSetCutShortIsMadeWholeByItsRecord) {
  kit::testing::TempDir own("velko-files-own");
  const std::string record = own.path() + "/set.mark";
  const fs::path a = dir_ / "a", b = dir_ / "b", c = dir_ / "c";
  constexpr std::size_t kStaged = 99;  // ends before Commit
  // Puts the set {a, b, c} in place in a child that ends at `cut`.
  const auto cut_commit = [&](std::size_t cut) {
    fs::remove_all(c);
    WriteFile(a, "old a");
    WriteFile(b, "old b");
    const pid_t child = ::fork();
    if (child == 0) {
      FileSet set(record);
      set.SetRenameHook([cut](std::size_t placed) {
        if (placed == cut) ::_exit(0);
      });
      const bool staged = set.Stage(a.string(), "new a") && set.Stage(b.string(), "new b") &&
                          set.Stage(c.string(), "new c");
      if (cut == kStaged) ::_exit(staged ? 0 : 4);
      (void)set.Commit();
      ::_exit(staged ? 3 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  for (const std::size_t cut : {kStaged, std::size_t{0}, std::size_t{1}, std::size_t{2},
                                std::size_t{3}}) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(cut_commit(cut), 0);
    ASSERT_TRUE(ExistsPath(record));
    EXPECT_GT(Names(dir_).size(), 3u);  // staged and kept names beside the set
    auto repaired = RepairFileSet(record);
    ASSERT_TRUE(repaired) << repaired.error().Text();
    if (cut == 3) {
      EXPECT_EQ(*repaired, SetRepair::kNewSet);
      EXPECT_EQ(ReadFile(a.string()), "new a");
      EXPECT_EQ(ReadFile(b.string()), "new b");
      EXPECT_EQ(ReadFile(c.string()), "new c");
      EXPECT_EQ(Names(dir_), (std::vector<std::string>{"a", "b", "c"}));
    } else {
      EXPECT_EQ(*repaired, cut == kStaged || cut == 0 ? SetRepair::kWhole : SetRepair::kOldSet);
      EXPECT_EQ(ReadFile(a.string()), "old a");
      EXPECT_EQ(ReadFile(b.string()), "old b");
      EXPECT_EQ(Names(dir_), (std::vector<std::string>{"a", "b"}));
    }
    EXPECT_FALSE(ExistsPath(record));
    auto again = RepairFileSet(record);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, SetRepair::kNone);
  }
  // A file that the put-back needs is gone: nothing is touched.
  ASSERT_EQ(cut_commit(1), 0);
  ASSERT_EQ(::unlink(b.c_str()), 0);
  const std::vector<std::string> before = Names(dir_);
  auto refused = RepairFileSet(record);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find(b.string() + " is missing"), std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(Names(dir_), before);
  EXPECT_EQ(ReadFile(a.string()), "new a");
  EXPECT_TRUE(ExistsPath(record));
}

// A kept old file that cannot be removed once the set is whole (made
// immutable here) keeps the record, which then says "done": Commit tells
// of it in `unsettled`, a repair that cannot remove it fails the same way,
// and the next repair removes it.
TEST_F(FilesTest, FileSetLeftoverThatCannotGoKeepsItsRecord) {
  kit::testing::TempDir own("velko-files-own");
  const std::string record = own.path() + "/set.mark";
  const fs::path a = dir_ / "a", b = dir_ / "b";
  std::vector<fs::path> immutable;
  struct Clear {
    std::vector<fs::path>& paths;
    ~Clear() {
      for (const auto& p : paths) SetImmutable(p, false);
    }
  } clear{immutable};
  const auto pin = [&](std::string_view prefix) {
    const fs::path kept = NameStarting(dir_, prefix);
    if (!kept.empty() && SetImmutable(kept, true)) immutable.push_back(kept);
  };
  WriteFile(a, "old a");
  {
    FileSet set(record);
    ASSERT_TRUE(set.Stage(a.string(), "new a"));
    set.SetRenameHook([&](std::size_t placed) {
      if (placed == 1) pin(".a.old-");
    });
    std::string unsettled;
    ASSERT_TRUE(set.Commit(nullptr, &unsettled));
    if (immutable.empty()) GTEST_SKIP() << "no immutable flag on this file system";
    EXPECT_NE(unsettled.find("cannot be removed"), std::string::npos) << unsettled;
  }
  EXPECT_EQ(ReadFile(a.string()), "new a");
  ASSERT_TRUE(ExistsPath(record));
  EXPECT_TRUE(ReadFile(record).starts_with("phase=done\n"));
  ASSERT_FALSE(RepairFileSet(record));
  EXPECT_TRUE(ExistsPath(record));
  SetImmutable(immutable.back(), false);
  auto repaired = RepairFileSet(record);
  ASSERT_TRUE(repaired) << repaired.error().Text();
  EXPECT_EQ(*repaired, SetRepair::kWhole);
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(ExistsPath(record));

  // The repair of a set cut short after its first rename: a is put back,
  // b's kept name cannot go.
  WriteFile(a, "old a");
  WriteFile(b, "old b");
  const pid_t child = ::fork();
  if (child == 0) {
    FileSet set(record);
    set.SetRenameHook([](std::size_t placed) {
      if (placed == 1) ::_exit(0);
    });
    const bool staged = set.Stage(a.string(), "new a") && set.Stage(b.string(), "new b");
    (void)set.Commit();
    ::_exit(staged ? 3 : 4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  pin(".b.old-");
  ASSERT_EQ(immutable.size(), 2u);
  auto refused = RepairFileSet(record);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("cannot be removed"), std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(ReadFile(a.string()), "old a");
  EXPECT_TRUE(ReadFile(record).starts_with("phase=done\n"));
  SetImmutable(immutable.back(), false);
  repaired = RepairFileSet(record);
  ASSERT_TRUE(repaired) << repaired.error().Text();
  EXPECT_EQ(*repaired, SetRepair::kWhole);
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ReadFile(b.string()), "old b");
  EXPECT_FALSE(ExistsPath(record));
}

// A commit whose record cannot be told "commit" (here its write fails, as
// on a full disk) fails with the old set in
// place and keeps the kept names with the record, since the record may say
// "commit" on disk already (its rename done, its flush failed). Its repair
// then finds nothing put in place and closes the set.
TEST_F(FilesTest, FileSetWhoseCommitCannotBeRecordedKeepsItsKeptNames) {
  kit::testing::TempDir own("velko-files-own");
  const std::string record = own.path() + "/set.mark";
  const fs::path a = dir_ / "a";
  WriteFile(a, "old a");
  std::unique_ptr<kit::testing::FileSizeLimit> full;
  FileSet set(record);
  ASSERT_TRUE(set.Stage(a.string(), "new a"));
  ASSERT_TRUE(set.Stage((dir_ / "b").string(), "new b"));
  set.SetRenameHook([&](std::size_t placed) {
    if (placed == 0) full = std::make_unique<kit::testing::FileSizeLimit>(1);
  });
  std::size_t failed = 99;
  auto r = set.Commit(&failed);
  full.reset();
  ASSERT_FALSE(r);
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(ReadFile(a.string()), "old a");
  EXPECT_FALSE(NameStarting(dir_, ".a.old-").empty());
  ASSERT_TRUE(ExistsPath(record));
  std::string text = ReadFile(record);
  ASSERT_TRUE(text.starts_with("phase=staged\n"));
  WriteFile(record, "phase=commit\n" + text.substr(text.find('\n') + 1));
  auto repaired = RepairFileSet(record);
  ASSERT_TRUE(repaired) << repaired.error().Text();
  EXPECT_EQ(*repaired, SetRepair::kOldSet);
  EXPECT_EQ(ReadFile(a.string()), "old a");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(ExistsPath(record));
}

// A record is acted on only when its staged and kept names are the hidden
// names a set makes beside its file, and (given the set's paths) it names
// only those: else nothing is changed, not even in its "done" phase, which
// would only remove names, and the record stays.
TEST_F(FilesTest, FileSetRecordNamingOtherFilesIsNotActedOn) {
  kit::testing::TempDir own("velko-files-own");
  const std::string record = own.path() + "/set.mark";
  const std::string a = (dir_ / "a").string();
  const std::string tmp = (dir_ / ".a.tmp-AAAAAAAA").string();
  const std::string old = (dir_ / ".a.old-BBBBBBBB").string();
  const std::string victim = (dir_ / "victim").string();
  fs::create_directories(dir_ / "sub");
  for (const std::string& f : {a, tmp, old, victim}) WriteFile(f, f);
  WriteFile(dir_ / "sub/.a.tmp-AAAAAAAA", "sub");
  struct Case {
    std::string staged, kept;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {victim, old, {}},
      {tmp, victim, {}},
      {(dir_ / "sub/.a.tmp-AAAAAAAA").string(), old, {}},
      {(dir_ / ".b.tmp-AAAAAAAA").string(), old, {}},
      {tmp, (dir_ / ".a.tmp-BBBBBBBB").string(), {}},
      {tmp, (dir_ / ".a.old-AB/../vi").string(), {}},
      {tmp, old + "C", {}},
      {tmp, old, {(dir_ / "b").string()}},
  };
  const std::vector<std::string> before = Names(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.staged + " " + c.kept);
    const std::string text = "phase=done\nfile=" + a + "\nstaged=" + c.staged + "\nkept=" +
                             c.kept + "\n";
    WriteFile(record, text);
    ASSERT_FALSE(RepairFileSet(record, c.paths));
    EXPECT_EQ(ReadFile(record), text);
    EXPECT_EQ(Names(dir_), before);
    EXPECT_EQ(ReadFile(victim), victim);
  }
  ASSERT_TRUE(RepairFileSet(record, {a}));
  EXPECT_FALSE(ExistsPath(tmp));
  EXPECT_FALSE(ExistsPath(old));
}

// The copy of a file as it is: content, mode, owner and group; a link or
// anything but a regular file is not copied.
TEST_F(FilesTest, CopyToNewFileAsIs) {
  WriteFile(dir_ / "src", "secret");
  ::chmod((dir_ / "src").c_str(), 0604);
  const bool root = ::geteuid() == 0;
  if (root) ASSERT_EQ(::chown((dir_ / "src").c_str(), 1234, 5678), 0);
  ASSERT_TRUE(CopyToNewFileAsIs((dir_ / "src").string(), (dir_ / "dst").string()));
  EXPECT_EQ(ReadFile((dir_ / "dst").string()), "secret");
  EXPECT_EQ(Mode(dir_ / "dst"), 0604u);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "dst").c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  fs::create_symlink(dir_ / "src", dir_ / "link");
  fs::create_directories(dir_ / "folder");
  for (const char* from : {"link", "folder"}) {
    EXPECT_FALSE(CopyToNewFileAsIs((dir_ / from).string(), (dir_ / "out").string())) << from;
  }
  EXPECT_FALSE(fs::exists(dir_ / "out"));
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

// The old file's mode, owner and group go over to its new content (narrowed to
// the owner's bits for a secret one); a new file takes the asked mode; a link
// stays a link; nothing else is left in the folder.
TEST_F(FilesTest, ReplaceFileKeepsModeOwnerAndLinks) {
  const mode_t umask_was = ::umask(022);
  const fs::path cnf = dir_ / "my.cnf";
  WriteFile(cnf, "an old content, longer than the new one\n");
  ASSERT_EQ(::chmod(cnf.c_str(), 02640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(cnf.c_str(), 1234, 5678), 0);
  }
  ASSERT_TRUE(ReplaceFile(cnf.string(), "new\n").has_value());
  EXPECT_EQ(ReadFile(cnf), "new\n");
  EXPECT_EQ(Mode(cnf), 02640u);
  struct stat st {};
  ASSERT_EQ(::stat(cnf.c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }

  const fs::path app = dir_ / "app.toml";
  WriteFile(app, "password = 'x'\n");
  ASSERT_EQ(::chmod(app.c_str(), 0644), 0);
  ASSERT_TRUE(ReplaceFile(app.string(), "password = 'y'\n", {.secret = true}).has_value());
  EXPECT_EQ(Mode(app), 0600u);
  EXPECT_EQ(ReadFile(app), "password = 'y'\n");

  ASSERT_TRUE(ReplaceFile((dir_ / "new.lst").string(), "a", {.create = 0666}).has_value());
  EXPECT_EQ(Mode(dir_ / "new.lst"), 0644u);
  ASSERT_TRUE(
      ReplaceFile((dir_ / "new.toml").string(), "", {.create = 0640, .secret = true}).has_value());
  EXPECT_EQ(Mode(dir_ / "new.toml"), 0600u);
  EXPECT_EQ(ReadFile(dir_ / "new.toml"), "");

  WriteFile(dir_ / "real/role.toml", "role = 'slave'\n");
  fs::create_symlink(dir_ / "real/role.toml", dir_ / "role.toml");
  ASSERT_TRUE(ReplaceFile((dir_ / "role.toml").string(), "role = 'master'\n").has_value());
  EXPECT_TRUE(fs::is_symlink(dir_ / "role.toml"));
  EXPECT_EQ(ReadFile(dir_ / "real/role.toml"), "role = 'master'\n");

  // A folder in the file's place is not replaced.
  EXPECT_FALSE(ReplaceFile((dir_ / "real").string(), "x").has_value());
  EXPECT_TRUE(ExistsDir((dir_ / "real").string()));

  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"app.toml", "my.cnf", "new.lst", "new.toml",
                                                   "real", "role.toml"}));
  EXPECT_EQ(Names(dir_ / "real"), std::vector<std::string>{"role.toml"});
  ::umask(umask_was);
}

// A failure before the rename leaves the old file byte for byte, with its
// mode, and no new file behind.
TEST_F(FilesTest, ReplaceFileFailureLeavesTheOldFile) {
  std::string old(1000, '\0');
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>(i * 7);
  const std::string data(64 * 1024, 'n');
  const fs::path file = dir_ / "app.toml";
  // Each fault lives only around the write: no virtual call runs under it
  // (the sanitizers' own checks need a free file handle).
  const std::vector<std::pair<const char*, std::function<kit::Result<void>()>>> cases = {
      {"the disk fills while writing",
       [&] {
         kit::testing::FileSizeLimit fault(100);
         return ReplaceFile(file.string(), data, {.secret = true});
       }},
      {"the new file cannot be made",
       [&] {
         OpenFileLimit fault;
         return ReplaceFile(file.string(), data, {.secret = true});
       }},
  };
  for (const auto& [name, write] : cases) {
    SCOPED_TRACE(name);
    WriteFile(file, old);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const kit::Result<void> r = write();
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(ReadFile(file), old);
    EXPECT_EQ(Mode(file), 0640u);
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"app.toml"});
  }
}

}  // namespace
}  // namespace velko::utils
