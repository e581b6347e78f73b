// The -backup mode as a process, with a stand-in hot-backup tool that
// records its arguments, the secrets it was handed through files and the
// secret variables of its environment. The secrets reach the program from
// the command line, from private files or from the environment; a watch of
// this test's own processes looks for the latter two on every command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/process.h"
#include "testing/process_watch.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The command-line form, kept working: blanked once read, never watched.
constexpr const char* kPassword = "pa'ss w$rd";
constexpr const char* kKey = "k3y-of-the-backup";

// A secret of this run only, with characters the shell would take apart.
std::string RandomSecret(const std::string& prefix) {
  std::random_device rd;
  std::string s = prefix;
  for (int i = 0; i < 16; ++i) s += "0123456789abcdef"[rd() % 16];
  return s + "'$ x";
}

bool WritePrivate(const std::string& path, const std::string& content, mode_t mode) {
  if (!kit::testing::WriteFile(path, content)) return false;
  return ::chmod(path.c_str(), mode) == 0;
}

TEST(BackupMode, RunsTheToolAndShowsItsLines) {
  kit::testing::TempDir dir("velko-backup-mode");
  const std::string file_password = RandomSecret("file-pw-");
  const std::string file_key = RandomSecret("file-key-");
  const std::string env_password = RandomSecret("env-pw-");
  const std::string env_key = RandomSecret("env-key-");
  ASSERT_TRUE(WritePrivate(dir.path() + "/pw", file_password + "\n", 0600));
  ASSERT_TRUE(WritePrivate(dir.path() + "/key", file_key, 0400));
  ASSERT_TRUE(WritePrivate(dir.path() + "/open-pw", file_password + "\n", 0644));
  ASSERT_TRUE(WritePrivate(dir.path() + "/group-pw", file_password + "\n", 0640));
  kit::testing::ProcessWatch watch({file_password, file_key, env_password, env_key}, ".tool");

  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    bool completes;
    int status;
    std::string want;      // the whole standard output
    std::string err;       // the start of standard error
    std::string secrets;   // what the tool read from the secret files
  };
  const std::string info_both =
      "start execute full backup, information:\nuser: u1\npassword: ***\ncompress: true\n"
      "ecrypt: true\nencrypt key: ***\n";
  const std::string done = "[00] starting\n\n[00] completed OK!\n\nfull backup success\n";
  const std::string refused_file = "-password_file: " + dir.path() +
                                   "/open-pw is open to group or others (mode 0644); it must be "
                                   "readable by its owner only (chmod 600 " + dir.path() +
                                   "/open-pw)\n";
  const std::vector<Case> cases = {
      {"command line", {"-backup", "-username=u1", "-password", kPassword, "--encrypt_key", kKey,
                        "-compress", "-encrypt", "-target_dir", "/tmp/t d"},
       {}, true, 0, info_both + done, "",
       "[client]\npassword=\"pa'ss w$rd\"\n\n" + std::string(kKey) + "\n"},
      {"no completed OK", {"-backup", "-username=u1", "-compress", "-encrypt", "-target_dir=/t"},
       {}, false, 1, info_both + "[00] starting\n\n[01] error: cannot open /t\n\n\n", "",
       "[client]\npassword=\"\"\n\n\n"},
      {"nothing given", {"--backup"}, {}, true, 0,
       "start execute full backup, information:\nuser: \npassword: ***\ncompress: false\n"
       "ecrypt: false\nencrypt key: ***\n" + done, "", "[client]\npassword=\"\"\n\n"},
      {"files", {"-backup", "-username=u1", "-password_file", dir.path() + "/pw",
                 "--encrypt_key_file=" + dir.path() + "/key", "-compress", "-encrypt",
                 "-target_dir=/t"},
       {}, true, 0, info_both + done, "",
       "[client]\npassword=\"" + file_password + "\"\n\n" + file_key + "\n"},
      {"environment", {"-backup", "-username=u1", "-compress", "-encrypt", "-target_dir=/t"},
       {{"VELKO_PASSWORD", env_password}, {"VELKO_ENCRYPT_KEY", env_key}}, true, 0,
       info_both + done, "",
       "[client]\npassword=\"" + env_password + "\"\n\n" + env_key + "\n"},
      {"a file beats the environment",
       {"-backup", "-username=u1", "-password_file", dir.path() + "/pw", "-target_dir=/t"},
       {{"VELKO_PASSWORD", env_password}}, true, 0,
       "start execute full backup, information:\nuser: u1\npassword: ***\ncompress: false\n"
       "ecrypt: false\nencrypt key: ***\n" + done, "",
       "[client]\npassword=\"" + file_password + "\"\n\n"},
      {"world-readable file", {"-backup", "-password_file", dir.path() + "/open-pw"}, {}, true,
       1, "", refused_file, ""},
      {"group-readable file", {"-backup", "-password_file", dir.path() + "/group-pw"}, {}, true,
       1, "", "-password_file: " + dir.path() + "/group-pw is open to group or others (mode 0640)",
       ""},
      {"missing file", {"-backup", "-encrypt_key_file", dir.path() + "/absent"}, {}, true, 1, "",
       "-encrypt_key_file: cannot open " + dir.path() + "/absent: No such file or directory\n",
       ""},
      {"value and file", {"-backup", "-password=x", "-password_file", dir.path() + "/pw"}, {},
       true, 1, "", "give only one of -password and -password_file\n", ""},
  };
  std::vector<std::unique_ptr<kit::testing::ChildProcess>> runs;
  for (const auto& c : cases) {
    const std::string base = dir.path() + "/" + std::to_string(runs.size());
    // Records its arguments, the contents of the secret files it names and
    // the secret variables it inherited.
    ASSERT_TRUE(kit::testing::WriteFile(
        base + ".tool",
        "#!/bin/bash\nprintf '%s\\n' \"$@\" >" + base + ".args\n"
        "env | grep '^VELKO_\\(PASSWORD\\|ENCRYPT_KEY\\)=' >" + base + ".env\n"
        "for a in \"$@\"; do case $a in --defaults-extra-file=*|--encrypt-key-file=*) "
        "cat \"${a#*=}\" >>" + base + ".secrets; echo >>" + base + ".secrets;; esac; done\n"
        "echo '[00] starting' >&2\n" +
        (c.completes ? "echo '[00] completed OK!' >&2\nexit 3\n"
                     : "echo '[01] error: cannot open /t' >&2\nexit 0\n")));
    ASSERT_EQ(::chmod((base + ".tool").c_str(), 0700), 0);
    std::vector<std::string> args{OPERATOR_BIN};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto env = c.env;
    env["VELKO_HOTBACKUP_TOOL"] = base + ".tool";
    for (const char* name : {"VELKO_PASSWORD", "VELKO_ENCRYPT_KEY"}) env.try_emplace(name, "");
    runs.push_back(std::make_unique<kit::testing::ChildProcess>(args, base + ".err", env));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string base = dir.path() + "/" + std::to_string(i);
    EXPECT_EQ(runs[i]->Wait(30s), cases[i].status);
    EXPECT_EQ(runs[i]->Output(), cases[i].want);
    EXPECT_TRUE(kit::testing::ReadFile(base + ".err").starts_with(cases[i].err))
        << kit::testing::ReadFile(base + ".err");
    EXPECT_EQ(kit::testing::ReadFile(base + ".secrets"), cases[i].secrets);
    // The tool inherits no secret variable; a refused run starts no tool.
    EXPECT_EQ(kit::testing::ReadFile(base + ".env"), "");
    if (cases[i].status != 0 && cases[i].want.empty()) {
      EXPECT_FALSE(std::ifstream(base + ".args").good());
    }
  }
  watch.Stop();
  // Compression before encryption; the password file first; the secrets
  // only in their files.
  const std::string args = kit::testing::ReadFile(dir.path() + "/0.args");
  const std::string secrets_dir = args.substr(22, args.find("/client-") - 22);
  EXPECT_EQ(args, "--defaults-extra-file=" + secrets_dir + "/client-1.cnf\n--backup\n--user=u1\n"
                  "--compress\n--encrypt=AES256\n--encrypt-key-file=" + secrets_dir +
                  "/key-2\n--target-dir=/tmp/t d\n");
  EXPECT_EQ(kit::testing::ReadFile(dir.path() + "/2.args").find("--encrypt"), std::string::npos);
  // The tools ran while the watch looked; no command line of this test's
  // processes held a secret given by file or environment.
  EXPECT_GT(watch.Seen(), 0u);
  EXPECT_EQ(watch.Leaks(), std::vector<std::string>{});
}

// A stop signal while the tool runs: the private folder that hands it the
// password and the key goes before the process ends, as the signal ends it.
TEST(BackupMode, StopSignalRemovesTheSecretsFolder) {
  kit::testing::TempDir dir("velko-backup-signal");
  const std::string tmp = dir.path() + "/tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  const std::string release = dir.path() + "/release";
  // The tool reports now and then while it works, as a backup tool does.
  ASSERT_TRUE(kit::testing::WriteFile(
      dir.path() + "/tool",
      "#!/bin/bash\necho '[00] starting' >&2\nn=0\n"
      "while [ ! -e " + release + " ] && [ $n -lt 300 ]; do\n"
      "  sleep 0.1; n=$((n+1)); [ $((n % 5)) = 0 ] && echo \"[00] $n\" >&2\ndone\n"));
  ASSERT_EQ(::chmod((dir.path() + "/tool").c_str(), 0700), 0);
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    ::unlink(release.c_str());
    kit::testing::ChildProcess run(
        {OPERATOR_BIN, "-backup", "-username=u1", "-encrypt", "-target_dir=/t"},
        dir.path() + "/err",
        {{"VELKO_HOTBACKUP_TOOL", dir.path() + "/tool"}, {"TMPDIR", tmp},
         {"VELKO_PASSWORD", "pw"}, {"VELKO_ENCRYPT_KEY", "key"}});
    ASSERT_EQ(run.WaitLine("[00] start", 30s), "ing") << kit::testing::ReadFile(dir.path() + "/err");
    std::vector<std::string> held;
    for (const auto& e : std::filesystem::directory_iterator(tmp)) {
      held.push_back(e.path().filename().string());
    }
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(held.front().starts_with("velko-secrets.")) << held.front();
    EXPECT_EQ(run.Stop(signo), 128 + signo);
    ASSERT_TRUE(kit::testing::WriteFile(release, ""));
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  }
}

// The same while the run is stuck writing the tool's lines to a standard
// output that nobody reads: the signal still removes the folder and ends
// the run, without waiting for that output.
TEST(BackupMode, StopSignalEndsARunStuckOnItsOutput) {
#if defined(__SANITIZE_THREAD__)
  // That sanitizer runs a signal's handler only once the thread it landed
  // on leaves its system call, and this run's write never returns.
  GTEST_SKIP() << "the thread sanitizer holds signals back from a thread stuck in a write";
#endif
  kit::testing::TempDir dir("velko-backup-stuck");
  const std::string tmp = dir.path() + "/tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  ASSERT_TRUE(kit::testing::WriteFile(
      dir.path() + "/tool",
      "#!/bin/bash\nfor i in $(seq 1 100000); do echo \"[00] line $i of a long run\" >&2; done\n"));
  ASSERT_EQ(::chmod((dir.path() + "/tool").c_str(), 0700), 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::fcntl(out[0], F_SETPIPE_SZ, 4096);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("VELKO_HOTBACKUP_TOOL=" + dir.path() + "/tool");
  env_text.push_back("TMPDIR=" + tmp);
  env_text.push_back("VELKO_PASSWORD=pw");
  env_text.push_back("VELKO_ENCRYPT_KEY=key");
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> arg_text = {OPERATOR_BIN, "-backup", "-username=u1", "-encrypt",
                                       "-target_dir=/t"};
  std::vector<char*> args;
  for (auto& a : arg_text) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir.path() + "/err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, OPERATOR_BIN, &actions, nullptr, args.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  const auto wait_until = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };
  // The pipe is full: the run's next write of a line waits for ever.
  const int size = ::fcntl(out[0], F_GETPIPE_SZ);
  EXPECT_TRUE(wait_until([&] {
    int queued = 0;
    return ::ioctl(out[0], FIONREAD, &queued) == 0 && queued >= size - 64;
  }));
  EXPECT_FALSE(std::filesystem::is_empty(tmp));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(out[0]);
  ASSERT_TRUE(ended) << "the run did not end on SIGTERM";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

}  // namespace
