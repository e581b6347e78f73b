// The operator program as a process: its command line, the configuration
// search and failures of the run command with their exit statuses, the
// debug and version commands, and one full start that serves a request.
//
// The program is the brask-binary-operator binary built next to this test.
// Each run gets its own home and working folder; the machine's own system
// folder ("/etc/tamsk"), if it exists, is hidden in a private mount
// namespace so it cannot change what the program reads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "kit/common/message.h"
#include "testing/fake_broker.h"
#include "testing/fake_engine.h"
#include "testing/fake_sidecar.h"
#include "testing/process.h"

namespace brask::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// "admin-secret" under the built-in password key (made with the openssl tool).
constexpr const char* kPassword = "JcvkMVBVYEhOfkBNwI0aPG==";
// Every run's output is searched for this text to show that the password never leaks into output.
// The one exception is the credential reply, whose body is expected to carry it.
constexpr const char* kPlainPassword = "admin-secret";

// The binary is looked up beside the running test executable through /proc/self/exe, so the test
// works from any build folder; SetUp fails at once when it is missing.
std::string ProgramPath() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "brask-binary-operator").string();
}

struct AppConf {
  std::string broker_host = "127.0.0.1:1";
  std::string password = kPassword;
  std::string broker_id = "broker-1";
  std::string sidecar = "http://127.0.0.1:1";
  // Left at 0 here; every test that runs the program past its configuration sets it to a FreePort.
  int callback_port = 0;
  std::string container = "solace";
  // False leaves out the remote section, which the run command reports as a missing required
  // section with status 2.
  bool with_remote = true;
};

class ProgramTest : public ::testing::Test {
 protected:
  // Each test gets a fresh tree: home_ stands in for HOME and work_ is the default working folder.
  // root_ also holds the logs and the "conf" folder that debug finds as ../conf from work_.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(ProgramPath())) << "build the brask-binary-operator target first";
    char tmpl[] = "/tmp/brask_cmd_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    work_ = root_ / "work";
    fs::create_directories(home_);
    fs::create_directories(work_);
    // Hiding the folder needs a new mount namespace and a tmpfs mount, which need root. Without
    // them the system folder could feed settings to the program, so the test is skipped rather
    // than run.
    if (fs::exists("/etc/tamsk") && ::geteuid() != 0) {
      GTEST_SKIP() << "/etc/tamsk exists and cannot be hidden without privileges";
    }
  }
  // The whole tree goes, including the logs the configuration writes under root_/logs.
  void TearDown() override { fs::remove_all(root_); }

  // The program's command line, run in `cwd` (the work folder by default).
  std::vector<std::string> Command(const std::vector<std::string>& args, fs::path cwd = {}) const {
    if (cwd.empty()) cwd = work_;
    std::vector<std::string> cmd;
    // Under unshare the shell mounts an empty tmpfs over /etc/tamsk, so the program's search finds
    // nothing there. In both forms sh gets the folder as $0 and the program with its arguments as
    // $@, then cds and execs. The program thus replaces the shell, and its exit status is the one
    // the test sees.
    if (fs::exists("/etc/tamsk")) {
      cmd = {
          "/usr/bin/unshare", "-m", "--",
          "/bin/sh",          "-c", "mount -t tmpfs tmpfs /etc/tamsk && cd \"$0\" && exec \"$@\""};
    } else {
      cmd = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\""};
    }
    // This becomes $0 of the shell script, the folder it cds into.
    cmd.push_back(cwd.string());
    cmd.push_back(ProgramPath());
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
  }

  // extra_env_ is copied first and emplace never overwrites, so a value a test set wins. For
  // example, extra_env_["HOME"] = "" survives and produces the homeless case. Each listed name
  // otherwise gets an empty value.
  std::map<std::string, std::string> Env() const {
    auto env = extra_env_;
    env.emplace("HOME", home_.string());
    // Nothing of the test's own environment may reach the settings.
    for (const char* name : {"brask_OPERATOR_ENV", "SOLACE.HOST", "SOLACE.PASSWORD", "REMOTE.PORT",
                             "DOCKER_HOST", "INSTANCE_ID"}) {
      env.emplace(name, "");
    }
    return env;
  }

  // Returns the exit status and the captured standard output and error that the tests compare
  // exactly.
  kit::testing::RunOutcome Run(const std::vector<std::string>& args, fs::path cwd = {}) {
    return kit::testing::RunToEnd(Command(args, cwd), root_.string(), Env());
  }

  // Creates parent folders, so conf files can be written anywhere. The temporary stream is closed
  // at the end of the statement, so the file is complete before the program starts.
  void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // The password and broker ID are quoted, so base64 text and values like "not base64!" or an
  // empty ID stay strings. The container name goes in unquoted, so a test passes "\"\"" to get an
  // empty name.
  std::string Yaml(const AppConf& a) const {
    std::string y =
        "solace:\n"
        "  host: " +
        a.broker_host +
        "\n"
        "  schema: http\n"
        "  base_path:\n"
        "    config: /SEMP/v2/config\n"
        "  user: admin\n"
        "  password: \"" +
        a.password +
        "\"\n"
        "  broker_id: \"" +
        a.broker_id +
        "\"\n"
        "  container_name: " +
        a.container +
        "\n"
        "log:\n"
        "  level: info\n"
        "  console: true\n"
        "  file_path: " +
        (root_ / "logs").string() +
        "\n"
        "  file_name: brask.log\n";
    // Only the remote section is optional here; the others are always written.
    if (a.with_remote) {
      y += "remote:\n"
           "  address: " +
           a.sidecar +
           "\n"
           "  port: " +
           std::to_string(a.callback_port) + "\n";
    }
    return y;
  }

  fs::path root_, home_, work_;
  std::map<std::string, std::string> extra_env_;
};

// The error appears twice, once before the usage hint and once after it, and r.err must match the
// whole text.
std::string UsageError(const std::string& path, const std::string& error) {
  return "Error: " + error + "\nRun '" + path + " --help' for usage.\nError: " + error + "\n";
}

// ---- Command line ------------------------------------------------------------------

TEST_F(ProgramTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string error;
  };
  const std::string root = "brask-binary-operator";
  // Each case shows which command an error is charged to. The -t flag is accepted by the root
  // alone, so it fails for run and for version even when written before "version". An unknown
  // first word is charged to the root even when "run" follows.
  const Case cases[] = {
      {{"nope"}, root, "unknown command \"nope\" for \"brask-binary-operator\""},
      {{"--nope"}, root, "unknown flag: --nope"},
      {{"run", "--nope=1"}, root + " run", "unknown flag: --nope"},
      {{"run", "-t"}, root + " run", "unknown shorthand flag: 't' in -t"},  // a root-only flag
      {{"-t", "version"}, root + " version", "unknown shorthand flag: 't' in -t"},
      {{"--bogus", "run"}, root + " run", "unknown flag: --bogus"},
      {{"nope", "run"}, root, "unknown command \"nope\" for \"brask-binary-operator\""},
      {{"run", "-c"}, root + " run", "flag needs an argument: 'c' in -c"},
      {{"version", "--config"}, root + " version", "flag needs an argument: --config"},
      {{"--toggle=maybe"},
       root,
       "invalid argument \"maybe\" for \"-t, --toggle\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax"},
  };
  // Every command line error ends with status 1 and nothing on standard output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, UsageError(c.path, c.error));
  }
}

// A readable file is put in the home folder, so an empty r.err shows the start hook never ran. Had
// it run, it would have printed "Using config file". This holds even with --config naming a file
// that does not exist.
TEST_F(ProgramTest, RootAlonePrintsHelpWithoutReadingConfiguration) {
  Write(home_ / ".brask-binary-operator.yaml", "a: b\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-t"}, {"--config", "/nonexistent"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");  // the start hook did not run
    EXPECT_THAT(r.out, HasSubstr("Usage:\n  brask-binary-operator [command]\n\n"
                                 "Available Commands:\n"
                                 "  debug       Debug Operator\n"
                                 "  run         Run Operator Application\n"
                                 "  version     Show Operator Version\n"));
    EXPECT_THAT(r.out, HasSubstr("      --config string   config file (default is "
                                 "$HOME/.brask-binary-operator.yaml)\n"));
    EXPECT_THAT(r.out, HasSubstr("  -t, --toggle          Help message for toggle\n"));
  }
  // Each sub-command has its own help; run's shows the -c flag with its default folder.
  auto run_help = Run({"run", "--help"});
  EXPECT_EQ(run_help.status, 0);
  EXPECT_THAT(run_help.out,
              HasSubstr("  -c, --conf string   configuration of operator (default \"./conf\")\n"));
}

TEST_F(ProgramTest, VersionNeedsNoConfiguration) {
  auto r = Run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("Version:"));
  EXPECT_TRUE(
      std::regex_search(r.out, std::regex("Built: +\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")))
      << r.out;
  // The banner drawing spans many lines; at least ten are expected.
  EXPECT_GE(std::count(r.out.begin(), r.out.end(), '\n'), 10);

  // The start hook names the file it found in the home folder.
  Write(home_ / ".brask-binary-operator.yaml", "a: b\n");
  // The output is unchanged by the file; only the hook's line on standard error differs.
  auto found = Run({"version"});
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.err,
            "Using config file: " + (home_ / ".brask-binary-operator.yaml").string() + "\n");
  EXPECT_EQ(found.out, r.out);

  // Without a home folder the hook ends the program.
  extra_env_["HOME"] = "";
  auto homeless = Run({"version"});
  EXPECT_EQ(homeless.status, 1);
  EXPECT_EQ(homeless.err, "Error: $HOME is not defined\n");
  EXPECT_EQ(homeless.out, "");
}

// ---- run: configuration ------------------------------------------------------------

TEST_F(ProgramTest, RunConfigurationFailuresEndWithStatusTwo) {
  // The search order is the home folder, the system folder, then ./conf resolved against the
  // working folder. A failed read ends with status 2 and is printed on both streams.
  const std::string not_found =
      "read default config info failed: Config File \"app\" Not Found in \"[" + home_.string() +
      " /etc/tamsk " + (work_ / "conf").string() + "]\"";
  auto missing = Run({"run"});
  EXPECT_EQ(missing.status, 2);
  // Standard output carries the text without a line end, while standard error has one.
  EXPECT_EQ(missing.out, "init config failed: " + not_found);  // no line end
  EXPECT_EQ(missing.err, not_found + "\n");

  // The overlay named by the environment must exist.
  Write(work_ / "conf" / "app.yaml", Yaml({}));
  // The environment variable names an overlay file, "prod", which must exist in the same folder as
  // app.yaml.
  extra_env_["brask_OPERATOR_ENV"] = "prod";
  auto overlay = Run({"run"});
  EXPECT_EQ(overlay.status, 2);
  EXPECT_THAT(overlay.out,
              StartsWith("init config failed: read env config info failed: Config File \"prod\" "
                         "Not Found in"));
  // Removed, so the runs below read app.yaml alone.
  extra_env_.erase("brask_OPERATOR_ENV");

  // Required sections.
  Write(work_ / "conf" / "app.yaml", Yaml({.with_remote = false}));
  auto sections = Run({"run"});
  EXPECT_EQ(sections.status, 2);
  EXPECT_EQ(sections.out, "init config failed: required configuration section(s) missing: remote");
}

TEST_F(ProgramTest, RunReadsTheConfFolderInEveryFlagForm) {
  // An empty broker ID stops the start after the configuration was read
  // from that folder, whichever form named it.
  Write(root_ / "elsewhere" / "app.yaml",
        Yaml({.broker_id = "", .callback_port = kit::testing::FreePort()}));
  const std::string folder = (root_ / "elsewhere").string();
  // The forms are -c with a separate value, --conf with a separate value, --conf=, and -c glued to
  // the folder. The last form comes after a root --config naming a missing file, which does not
  // stop run from reaching its folder.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run", "-c", folder},
        {"run", "--conf", folder},
        {"run", "--conf=" + folder},
        {"--config", "/nonexistent", "run", "-c" + folder}}) {
    SCOPED_TRACE(args.back());
    auto r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("init plenk failed: there is no broker id configuration in the "
                                 "config file"));
  }
}

// ---- run: broker clients -----------------------------------------------------------

TEST_F(ProgramTest, RunStartFailuresEndWithStatusOne) {
  kit::testing::FakeBroker::Options bo;
  bo.password = kPlainPassword;
  // The broker is started with the plain password. Only the last case points the configuration at
  // it.
  kit::testing::FakeBroker broker(bo);
  ASSERT_TRUE(broker.Start());

  struct Case {
    const char* name;
    AppConf conf;
    std::string docker_host;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"password not base64",
       {.password = "not base64!"},
       "",
       {"decrypt password failed: ", "init SEMP client failed: "},
       {}},
      {"ciphertext not whole blocks",
       {.password = "AAAAAAAAAAAAAAAAAAAAAAAA"},
       "",
       {"decrypt password failed: ", "init SEMP client failed: "},
       {}},
      // A last plaintext byte of 0 decrypts; the broker is not reachable.
      {"last byte 0, broker down",
       {.password = "KkjbaOqUwzFqH5O/2pf7cY=="},
       "",
       {"init SEMP client failed: "},
       {"decrypt password failed"}},
      {"broker down", {}, "", {"init SEMP client failed: "}, {"decrypt password failed"}},
      {"container engine address unreadable",
       {.broker_host = broker.address()},
       "bogus",
       {"init docker client failed: unable to parse docker host `bogus`"},
       {"init SEMP client failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppConf conf = c.conf;
    // Each case gets a fresh callback port.
    conf.callback_port = kit::testing::FreePort();
    Write(work_ / "conf" / "app.yaml", Yaml(conf));
    // Empty except in the last case, so the engine address takes its default there.
    extra_env_["DOCKER_HOST"] = c.docker_host;
    auto r = Run({"run"});
    EXPECT_EQ(r.status, 1);
    for (const auto& w : c.want) EXPECT_THAT(r.out, HasSubstr(w));
    for (const auto& a : c.absent) EXPECT_THAT(r.out, Not(HasSubstr(a)));
    // None of these starts may reach the success line, and no failure message may show the plain
    // password.
    EXPECT_THAT(r.out, Not(HasSubstr("Start BRASK Binary Operator success!")));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kPlainPassword)));
  }
}

TEST_F(ProgramTest, StartsAndServesThroughTheSidecar) {
  kit::testing::FakeBroker::Options bo;
  bo.password = kPlainPassword;
  kit::testing::FakeBroker broker(bo);
  ASSERT_TRUE(broker.Start());
  kit::testing::FakeSidecar sidecar;
  ASSERT_TRUE(sidecar.Start());
  const int port = kit::testing::FreePort();
  Write(work_ / "conf" / "app.yaml", Yaml({.broker_host = broker.address(),
                                           .sidecar = sidecar.base_url(),
                                           .callback_port = port}));

  // Standard error goes to run.err, which is printed together with the output when a wait fails.
  kit::testing::ChildProcess program(Command({"run"}), (root_ / "run.err").string(), Env());
  ASSERT_TRUE(program.started());
  ASSERT_NE(program.WaitLine("Start BRASK Binary Operator success!", 20s), "")
      << program.Output() << kit::testing::ReadFile((root_ / "run.err").string());
  // The callback server listens on a thread of its own: the start line can
  // come before it does.
  ASSERT_TRUE(kit::testing::WaitAccepting(port, 20s))
      << program.Output() << kit::testing::ReadFile((root_ / "run.err").string());

  // The request is handled as if delivered by the sidecar. A reply not marked for discarding must
  // come back with the credential in its body.
  auto request = kit::testing::MakeRequest("OPS", "", "");
  request->SetAppProperty("action", "GetMangementCredential");
  auto reply = sidecar.SendToApp("127.0.0.1:" + std::to_string(port), *request, true);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_NE((*reply)->GetAppProperty("_DISCARD_RESPONSE").first, "1");
  EXPECT_THAT((*reply)->Body, HasSubstr(kPlainPassword));

  // The printed reply has no line end of its own: the next request's lines
  // end it.
  auto next = kit::testing::MakeRequest("OPS", "", "");
  next->SetAppProperty("action", "NoSuchAction");
  ASSERT_TRUE(sidecar.SendToApp("127.0.0.1:" + std::to_string(port), *next, true));
  // Waiting for the second request's line means the first reply's print has been closed by then,
  // so the search sees it whole.
  ASSERT_NE(program.WaitLine("PostHandle msg:", 10s), "");
  EXPECT_THAT(program.Output(), HasSubstr("Body:[]}"));
  // Neither the printed reply nor any log line shows the password.
  EXPECT_THAT(program.Output(), Not(HasSubstr(kPlainPassword)));
  // The run command does not return on its own once started, so the test ends it.
  program.Stop();
}

// ---- debug ---------------------------------------------------------------------------

// The exit status says whether the spool size was set: every failed step,
// the spool command's own refusal included, ends with status 1.
TEST_F(ProgramTest, DebugExitStatusSaysWhetherTheSpoolSizeWasSet) {
  // One container is named "solace", the default container name that Yaml writes.
  kit::testing::FakeEngine engine;
  engine.SetContainers({kit::testing::FakeEngine::MakeContainer("solace")});
  ASSERT_TRUE(engine.Start());
  // Every debug run that gets past the configuration and the engine client prints this script line
  // first, whatever happens next.
  const std::string script =
      "configuringMaxSpoolUsage cmd: [[/usr/sw/loads/currentload/bin/cli -A \r] [enable \r] "
      "[configure \r] [hardware message-spool \r] [max-spool-usage 66666 \r]]\n";

  // No "../conf" beside the working folder.
  auto no_conf = Run({"debug"});
  EXPECT_EQ(no_conf.status, 1);
  EXPECT_THAT(no_conf.out, AllOf(StartsWith("init config failed: read default config info failed: "
                                            "Config File \"app\" Not Found in"),
                                 HasSubstr((root_ / "conf").string() + "]\"\n")));

  Write(root_ / "conf" / "app.yaml", Yaml({}));
  // An unreadable engine address fails before the script line is printed.
  extra_env_["DOCKER_HOST"] = "bogus";
  auto no_engine = Run({"debug"});
  EXPECT_EQ(no_engine.status, 1);
  EXPECT_EQ(no_engine.out, "init docker failed: unable to parse docker host `bogus`\n");

  extra_env_["DOCKER_HOST"] = engine.docker_host();
  Write(root_ / "conf" / "app.yaml", Yaml({.container = "missing"}));
  auto no_container = Run({"debug"});
  EXPECT_EQ(no_container.status, 1);
  EXPECT_THAT(no_container.out,
              AllOf(StartsWith(script), HasSubstr("configuring broker max spool usage occurred "
                                                  "error: ")));

  Write(root_ / "conf" / "app.yaml", Yaml({}));
  // The refusal is cleared right after the run, so the later runs get answers.
  engine.RefuseCliCommand("max-spool-usage", "ERROR: no such size");
  auto refused = Run({"debug"});
  engine.RefuseCliCommand("", "");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, script +
                             "configuring broker max spool usage occurred error: the broker's "
                             "command line answered: ERROR: no such size\n");

  // The command line ends before the spool command was answered.
  engine.EndCliAfter(3);
  auto cut = Run({"debug"});
  engine.EndCliAfter(0);
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out, script +
                         "configuring broker max spool usage occurred error: the broker's "
                         "command line ended before the spool size was set, last prompt: "
                         "\"broker(configure/hardware/message-spool)# \"\n");

  // No container name: nothing is asked of the engine.
  Write(root_ / "conf" / "app.yaml", Yaml({.container = "\"\""}));
  // The request count before the run must equal the count after it: with an empty name, debug asks
  // the engine nothing.
  const std::size_t engine_calls = engine.Requests().size();
  auto unnamed = Run({"debug"});
  EXPECT_EQ(unnamed.status, 1);
  EXPECT_THAT(unnamed.out, AllOf(StartsWith(script),
                                 HasSubstr("occurred error: solace.container_name is not set")));
  EXPECT_EQ(engine.Requests().size(), engine_calls);
  Write(root_ / "conf" / "app.yaml", Yaml({}));

  // A run that sets the size ends with status 0 and prints the prompt it reached.
  auto served = Run({"debug"});
  EXPECT_EQ(served.status, 0);
  EXPECT_EQ(served.out, script +
                            "configuringMaxSpoolUsage success: "
                            "broker(configure/hardware/message-spool)# \n");
  // The refused, the cut and the last run found their container.
  ASSERT_EQ(engine.Execs().size(), 3u);
  EXPECT_EQ(engine.Execs()[2].cmd,
            (std::vector<std::string>{"/usr/sw/loads/currentload/bin/cli -A", "\r"}));
}

}  // namespace
}  // namespace brask::cmd
