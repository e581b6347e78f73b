// The command-line recovery's commands get standard input, output and error
// and none of the process's other descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "velko-binary-operator/pkg/backend/recovery.h"

namespace velko::backend {
namespace {

TEST(RecoveryCommands, GetOnlyTheStandardDescriptors) {
  // Inheritable, as a descriptor a library opens without close-on-exec.
  const int held = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(held, 3);
  // ls holds one descriptor of its own, the folder it reads, at the lowest
  // free number: with only 0, 1 and 2 given, it lists exactly four.
  for (const auto& [command, kind] :
       {std::pair{"ls /proc/self/fd", "OUT"}, std::pair{"ls /proc/self/fd >&2", "ERR"}}) {
    auto out = execute(command, kind);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, "0\n1\n2\n3\n") << kind;
  }
  ::close(held);
}

}  // namespace
}  // namespace velko::backend
