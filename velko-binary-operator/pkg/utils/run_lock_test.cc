// The run lock between threads and processes: a second take fails while the
// first holds it, a holder that is killed releases it, and the file names
// the holder only while it holds it.
#include "velko-binary-operator/pkg/utils/run_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testing/temp_dir.h"
#include "velko-binary-operator/pkg/utils/files.h"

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
  }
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

}  // namespace
}  // namespace velko::utils
