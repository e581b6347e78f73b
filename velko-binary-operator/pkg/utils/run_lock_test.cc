// The run lock between threads and processes: a second take fails while the
// first holds it, a holder that is killed releases it, the file names the
// holder only while it holds it, and a look at it takes nothing. The lock
// lives only in a folder closed to other users, never behind a link. Handed
// to a command, it stays held until that command and what it started end,
// and no other command gets it.
#include "velko-binary-operator/pkg/utils/run_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "velko-binary-operator/pkg/utils/files.h"
#include "velko-binary-operator/pkg/utils/shell.h"

namespace velko::utils {
namespace {

TEST(RunLock, OneHolderAtATime) {
  kit::testing::TempDir tmp("run-lock");
  const std::string path = tmp.path() + "/made/here/recovery.lock";
  {
    auto first = RunLock::TryTake(path);
    ASSERT_TRUE(first) << first.error().Text();
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(RunLock::Holder(path), std::to_string(::getpid()));
    // A second take, in this process too, finds it held.
    auto second = RunLock::TryTake(path);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
    // A look sees it held, and takes nothing: the holder keeps it.
    EXPECT_EQ(RunLock::IsHeld(path).value_or(false), true);
  }
  EXPECT_EQ(RunLock::IsHeld(path).value_or(true), false);
  EXPECT_EQ(RunLock::IsHeld(tmp.path() + "/none.lock").value_or(true), false);
  EXPECT_EQ(RunLock::Holder(path), "");
  EXPECT_TRUE(ExistsPath(path));

  // Another process holds it until it is killed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = RunLock::TryTake(path);
    const char ok = held && held->has_value() ? '1' : '0';
    [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  auto busy = RunLock::TryTake(path);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->has_value());
  EXPECT_EQ(RunLock::Holder(path), std::to_string(child));
  EXPECT_EQ(RunLock::IsHeld(path).value_or(false), true);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto after = RunLock::TryTake(path);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value());
  ::close(ready[0]);
  ::close(ready[1]);

  auto unmakeable = RunLock::TryTake(path + "/below-a-file");
  EXPECT_FALSE(unmakeable);
}

// A take that waits says so after every minute of waiting, naming the
// holder as it is then, and takes the lock once it is free.
TEST(RunLock, WaitingTakeSaysSoEveryMinute) {
  using std::chrono::milliseconds;
  kit::testing::TempDir tmp("run-lock-wait");
  const std::string path = tmp.path() + "/recovery.lock";
  auto held = RunLock::TryTake(path);
  ASSERT_TRUE(held && held->has_value());
  std::optional<RunLock> holder = std::move(**held);
  std::vector<std::string> said;
  milliseconds slept{0};
  auto taken = RunLock::Take(
      path, std::chrono::minutes(1),
      [&](const std::string& who, milliseconds waited) {
        said.push_back(who + " " + std::to_string(waited.count()));
      },
      [&](milliseconds d) {
        slept += d;
        // The holder ends after two and a half minutes.
        if (slept == milliseconds(150000)) holder.reset();
      });
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_EQ(said, (std::vector<std::string>{std::to_string(::getpid()) + " 60000",
                                            std::to_string(::getpid()) + " 120000"}));
  EXPECT_EQ(RunLock::Holder(path), std::to_string(::getpid()));
}

// Where another user could make the lock file first (and hold it), or lead
// it elsewhere with a link, no lock is taken.
TEST(RunLock, OnlyInAFolderOfItsOwn) {
  kit::testing::TempDir tmp("run-lock-folder");
  const std::string open_folder = tmp.path() + "/open";
  const std::string others = tmp.path() + "/others";
  const std::string own = tmp.path() + "/own";
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_folder.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(others.c_str(), 0700), 0);
  ASSERT_EQ(::chown(others.c_str(), ::geteuid() + 1234, ::getegid()), 0);
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(own.c_str(), (tmp.path() + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("/tmp/velko-somewhere.lock", (own + "/linked.lock").c_str()), 0);
  struct Case {
    std::string path;
    std::string error_part;
  };
  const Case cases[] = {
      {open_folder + "/r.lock", "(found user " + std::to_string(::geteuid()) + ", mode 1777)"},
      {others + "/r.lock", "(found user " + std::to_string(::geteuid() + 1234) + ", mode 0700)"},
      {tmp.path() + "/link/r.lock", ", not a folder)"},
      {own + "/linked.lock", "open " + own + "/linked.lock"},
  };
  for (const auto& c : cases) {
    auto r = RunLock::TryTake(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().Text().find(c.error_part), std::string::npos) << r.error().Text();
  }
  EXPECT_FALSE(ExistsPath(open_folder + "/r.lock"));
  EXPECT_FALSE(ExistsPath("/tmp/velko-somewhere.lock"));
  // Made when missing: the operator's own, closed to others.
  auto made = RunLock::TryTake(tmp.path() + "/made/r.lock");
  ASSERT_TRUE(made && made->has_value());
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() + "/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((tmp.path() + "/made/r.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The lock handed to a command (as its descriptor 3) outlives its holder
// while a process that the command left behind runs; a command started
// without it never sees it.
TEST(RunLock, HandedToACommandItLastsAsLongAsItsProcesses) {
  kit::testing::TempDir tmp("run-lock-handed");
  const std::string path = tmp.path() + "/locks/recovery.lock";
  const std::string left = tmp.path() + "/left.pid";
  {
    auto lock = RunLock::TryTake(path);
    ASSERT_TRUE(lock && lock->has_value());
    auto fd3 = RunBash("readlink /proc/self/fd/3", {}, (*lock)->fd());
    ASSERT_TRUE(fd3) << fd3.error().Text();
    EXPECT_EQ(*fd3, path + "\n");
    EXPECT_FALSE(RunBash("readlink /proc/self/fd/3"));
    // A process the command leaves running, as a tool whose caller ends.
    ASSERT_TRUE(RunBash("sleep 30 >/dev/null 2>&1 </dev/null & echo $! > '" + left + "'", {},
                        (*lock)->fd()));
  }
  const pid_t pid = std::stoi(ReadWholeFile(left).value_or("0"));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(RunLock::IsHeld(path).value_or(false), true);
  auto busy = RunLock::TryTake(path);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->has_value());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The process is not our child: its end shows in the lock alone.
  for (int i = 0; i < 500 && RunLock::IsHeld(path).value_or(true); ++i) ::usleep(10000);
  auto after = RunLock::TryTake(path);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value());
}

}  // namespace
}  // namespace velko::utils
