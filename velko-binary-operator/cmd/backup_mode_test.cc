// The -backup mode as a process, with a stand-in hot-backup tool that
// records its arguments and the secrets it was handed through files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "pa'ss w$rd";
constexpr const char* kKey = "k3y-of-the-backup";

TEST(BackupMode, RunsTheToolAndShowsItsLines) {
  kit::testing::TempDir dir("velko-backup-mode");
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    bool completes;
    std::string want;  // the whole standard output
  };
  const std::string info_both =
      "start execute full backup, information:\nuser: u1\npassword: ***\ncompress: true\n"
      "ecrypt: true\nencrypt key: ***\n";
  const std::vector<Case> cases = {
      {"both", {"-backup", "-username=u1", "-password", kPassword, "--encrypt_key", kKey,
                "-compress", "-encrypt", "-target_dir", "/tmp/t d"},
       true, info_both + "[00] starting\n\n[00] completed OK!\n\nfull backup success\n"},
      {"no completed OK", {"-backup", "-username=u1", "-compress", "-encrypt", "-target_dir=/t"},
       false, info_both + "[00] starting\n\n[01] error: cannot open /t\n\n\n"},
      {"nothing given", {"--backup"}, true,
       "start execute full backup, information:\nuser: \npassword: ***\ncompress: false\n"
       "ecrypt: false\nencrypt key: ***\n[00] starting\n\n[00] completed OK!\n\nfull backup success\n"},
  };
  std::vector<std::unique_ptr<kit::testing::ChildProcess>> runs;
  for (const auto& c : cases) {
    const std::string base = dir.path() + "/" + std::to_string(runs.size());
    // Records its arguments, then the contents of the secret files it names.
    ASSERT_TRUE(kit::testing::WriteFile(
        base + ".tool",
        "#!/bin/bash\nprintf '%s\\n' \"$@\" >" + base + ".args\n"
        "for a in \"$@\"; do case $a in --defaults-extra-file=*|--encrypt-key-file=*) "
        "cat \"${a#*=}\" >>" + base + ".secrets; echo >>" + base + ".secrets;; esac; done\n"
        "echo '[00] starting' >&2\n" +
        (c.completes ? "echo '[00] completed OK!' >&2\nexit 3\n"
                     : "echo '[01] error: cannot open /t' >&2\nexit 0\n")));
    ASSERT_EQ(::chmod((base + ".tool").c_str(), 0700), 0);
    std::vector<std::string> args{OPERATOR_BIN};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    runs.push_back(std::make_unique<kit::testing::ChildProcess>(
        args, base + ".err", std::map<std::string, std::string>{{"VELKO_HOTBACKUP_TOOL", base + ".tool"}}));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(runs[i]->Wait(30s), 0);
    EXPECT_EQ(runs[i]->Output(), cases[i].want);
  }
  // Compression before encryption; the password file first; the secrets
  // only in their files.
  const std::string args = kit::testing::ReadFile(dir.path() + "/0.args");
  const std::string secrets_dir = args.substr(22, args.find("/client-") - 22);
  EXPECT_EQ(args, "--defaults-extra-file=" + secrets_dir + "/client-1.cnf\n--backup\n--user=u1\n"
                  "--compress\n--encrypt=AES256\n--encrypt-key-file=" + secrets_dir +
                  "/key-2\n--target-dir=/tmp/t d\n");
  EXPECT_EQ(kit::testing::ReadFile(dir.path() + "/0.secrets"),
            "[client]\npassword=\"pa'ss w$rd\"\n\n" + std::string(kKey) + "\n");
  EXPECT_EQ(kit::testing::ReadFile(dir.path() + "/2.args").find("--encrypt"), std::string::npos);
}

}  // namespace
