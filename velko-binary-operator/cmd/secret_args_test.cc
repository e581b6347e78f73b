/*
 * Checks that the secret values are blanked in every form, and that other flags, an empty value
 * and a trailing flag with no value are left as they are.
 */
#include "velko-binary-operator/cmd/secret_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velko::cmd {
namespace {

TEST(HideSecretArgs, BlanksEveryFormOfTheSecretFlags) {
  std::vector<std::string> in = {"prog",        "-password=pw1",  "--encrypt_key", "k2",
                                 "-username",   "root",           "--password",    "pw3",
                                 "-encrypt_key=", "--target_dir=/d", "-password"};
  std::vector<std::string> want = {"prog",        "-password=xxx",  "--encrypt_key", "xx",
                                   "-username",   "root",           "--password",    "xxx",
                                   "-encrypt_key=", "--target_dir=/d", "-password"};
  std::vector<char*> argv;
  // argv points into the strings of `in`, so blanking in place shows up when `in` is compared.
  for (auto& s : in) argv.push_back(s.data());
  HideSecretArgs(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(in, want);
}

}  // namespace
}  // namespace velko::cmd
