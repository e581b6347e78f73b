// What a command started through the shell gets of this process: standard
// input, output and error, and none of its other descriptors.
#include "velko-binary-operator/pkg/utils/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace velko::utils {
namespace {

TEST(Shell, CommandsGetOnlyTheStandardDescriptors) {
  // Inheritable, as a descriptor a library opens without close-on-exec.
  const int held = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(held, 3);
  // ls holds one descriptor of its own, the folder it reads, at the lowest
  // free number: with only 0, 1 and 2 given, it lists exactly four.
  const std::string only_standard = "0\n1\n2\n3\n";

  auto out = RunBash("ls /proc/self/fd");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, only_standard);

  std::string err;
  auto scanned = ScanBashStderr("ls /proc/self/fd >&2", [&](std::string_view line) {
    err += std::string(line) + "\n";
    return true;
  });
  ASSERT_TRUE(scanned) << scanned.error().Text();
  EXPECT_EQ(err, only_standard);
  ::close(held);
}

}  // namespace
}  // namespace velko::utils
