// The program's command line: the flag parser's rules, and the modes that
// end without a database, run as a process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include <string>
#include <vector>

#include "testing/fake_sidecar.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/cmd/flags.h"

namespace velko::cmd {
namespace {

// Two bools, one of them defaulting to true, and two text flags, one with a hyphen in its name, to
// cover the parser's forms.
FlagSet Sample() {
  FlagSet f("prog");
  f.Bool("v", false, "version");
  f.Bool("hot", true, "hot refresh");
  f.Text("c", "/default.toml", "config");
  f.Text("full-path", "", "path");
  return f;
}

TEST(FlagSet, ParsesForms) {
  struct Case {
    std::vector<std::string> args;
    bool v, hot;
    std::string c, full;
  };
  // Among the cases: "-hot=0" reads as false, "--full-path=x=y" splits only at the first '=', and
  // "-c -v" takes "-v" as the value of -c rather than as a flag.
  const std::vector<Case> cases = {
      {{}, false, true, "/default.toml", ""},
      {{"-v"}, true, true, "/default.toml", ""},
      {{"--v", "-hot=false"}, true, false, "/default.toml", ""},
      {{"-hot=0", "--c", "/a.toml"}, false, false, "/a.toml", ""},
      {{"-c=/b.toml", "--full-path=x=y"}, false, true, "/b.toml", "x=y"},
      // Parsing stops at the first argument that is not a flag, and after "--".
      {{"-c", "/a.toml", "rest", "-v", "-unknown"}, false, true, "/a.toml", ""},
      {{"--", "-v"}, false, true, "/default.toml", ""},
      {{"-c", "-v"}, false, true, "-v", ""},
  };
  for (const auto& c : cases) {
    FlagSet f = Sample();
    std::string msg;
    ASSERT_EQ(f.Parse(c.args, msg), FlagSet::Outcome::kOk) << msg;
    EXPECT_EQ(f.GetBool("v"), c.v);
    EXPECT_EQ(f.GetBool("hot"), c.hot);
    EXPECT_EQ(f.GetText("c"), c.c);
    EXPECT_EQ(f.GetText("full-path"), c.full);
  }
}

TEST(FlagSet, RefusesAndHelps) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message_start;
  };
  // A single dash and a double dash are treated alike, so both -h and --help give the help
  // outcome.
  const std::vector<Case> cases = {
      {{"-x"}, FlagSet::Outcome::kError, "flag provided but not defined: -x\n"},
      {{"-v=maybe"}, FlagSet::Outcome::kError, "invalid boolean value \"maybe\" for -v"},
      {{"-c"}, FlagSet::Outcome::kError, "flag needs an argument: -c\n"},
      {{"---v"}, FlagSet::Outcome::kError, "bad flag syntax: ---v\n"},
      {{"-h"}, FlagSet::Outcome::kHelp, "Usage of prog:\n"},
      {{"--help"}, FlagSet::Outcome::kHelp, "Usage of prog:\n"},
  };
  for (const auto& c : cases) {
    FlagSet f = Sample();
    std::string msg;
    EXPECT_EQ(f.Parse(c.args, msg), c.outcome) << c.args[0];
    EXPECT_TRUE(msg.starts_with(c.message_start)) << msg;
    // Every error and help message is followed by the usage listing: two spaces, name and type,
    // then four spaces, a tab, the usage and the default in quotes.
    EXPECT_NE(msg.find("  -c string\n    \tconfig (default \"/default.toml\")\n"),
              std::string::npos)
        << msg;
  }
}

class Program : public ::testing::Test {
 protected:
  // Prepends the operator binary and runs it to the end inside the test's temporary directory.
  kit::testing::RunOutcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), OPERATOR_BIN);
    return kit::testing::RunToEnd(args, dir_.path());
  }
  kit::testing::TempDir dir_{"velko-cmd"};
};

TEST_F(Program, Modes) {
  auto v = Run({"-v", "-i"});  // -v wins over -i
  EXPECT_EQ(v.status, 0);
  // The -v output starts with the build-details block and its version line.
  EXPECT_TRUE(v.out.starts_with("Build Details:\nVersion: 2.3.2-2.3.2\nBuild Date: DATE=")) << v.out;
  EXPECT_NE(v.out.find("\nToolchain Version: GCC "), std::string::npos) << v.out;

  auto h = Run({"-h"});
  EXPECT_EQ(h.status, 0);
  // Help text goes to standard error, including the nested list of a flag's usage.
  EXPECT_NE(h.err.find("  -end-datetime string\n    \trecovery end datetime\n"), std::string::npos)
      << h.err;
  EXPECT_NE(h.err.find("    \t  - print_metric_log: print metric log\n"), std::string::npos);

  auto bad = Run({"--nope"});
  // A rejected flag ends with status 2; the message names the flag with a single dash even when it
  // was given as "--nope".
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -nope\n")) << bad.err;

  // -recovery comes before -config_haproxy: only the recovery runs (and
  // refuses, having no full backup path, which is a failure).
  auto later = Run({"-recovery", "-config_haproxy"});
  EXPECT_EQ(later.status, 1);
  EXPECT_NE((later.out + later.err).find("full backup file path is required"), std::string::npos)
      << later.out << later.err;
  // The refusal is not reported as an "[ERROR]" line.
  EXPECT_EQ((later.out + later.err).find("[ERROR]"), std::string::npos) << later.out << later.err;
}

// Success, -h and -v end with 0, a failure with 1 after what it prints, a
// refused flag with 2.
TEST_F(Program, ExitStatuses) {
  // A hot-backup tool that never reports "completed OK".
  const std::string tool = dir_.path() + "/failing-tool";
  // The tool prints an error but never "completed OK", so -backup fails with it.
  ASSERT_TRUE(kit::testing::WriteFile(tool, "#!/bin/bash\necho '[01] error: no access' >&2\n"));
  ASSERT_EQ(::chmod(tool.c_str(), 0700), 0);
  // A control server where nothing listens.
  const std::string closed = dir_.path() + "/closed.toml";
  // The control port comes from FreePort and nothing listens there, so each client request fails.
  ASSERT_TRUE(kit::testing::WriteFile(
      closed, "[control]\nport = " + std::to_string(kit::testing::FreePort()) + "\n"));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
  };
  // In "-s with malformed pairs" the pair uses '=' while the well-formed case uses "a:b", and the
  // run fails with a format error.
  const std::vector<Case> cases = {
      {"-v", {"-v"}, 0, "Build Details:\n"},
      {"-h", {"-h"}, 0, ""},
      {"refused flag", {"-backup=maybe"}, 2, ""},
      {"configuration that cannot be read", {"-c", dir_.path() + "/absent.toml"}, 1,
       "[panic] there is a panic err, err=load config file '"},
      {"failed -backup", {"-backup", "-target_dir", dir_.path() + "/b"}, 1,
       "start execute full backup, information:\n"},
      {"-i without a control server", {"-c", closed, "-i"}, 1, "[ERROR] request error\n"},
      {"-s without a control server", {"-c", closed, "-s", "-param", "a:b"}, 1,
       "[ERROR] request error\n"},
      {"-s with malformed pairs", {"-c", closed, "-s", "-param", "a=b"}, 1,
       "[ERROR] parameter setting format error"},
      {"-config_haproxy without a control server",
       {"-c", closed, "-config_haproxy", "-backend_host", "10.0.0.1"}, 1,
       "[ERROR] request error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), OPERATOR_BIN);
    // VELKO_HOTBACKUP_TOOL points every case at the failing tool.
    auto r = kit::testing::RunToEnd(args, dir_.path(), {{"VELKO_HOTBACKUP_TOOL", tool}});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
  }
}

TEST_F(Program, MissingConfigurationIsReportedAsPanic) {
  // Both a missing file and a path without an extension are reported in the same panic form.
  for (const std::string& path : {dir_.path() + "/absent.toml", dir_.path() + "/nodot"}) {
    auto r = Run({"-c", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("[panic] there is a panic err, err=load config file '" + path +
                                  "' failed, err="))
        << r.out;
    // The panic line also carries a stack.
    EXPECT_NE(r.out.find(", stack="), std::string::npos);
  }
}

TEST_F(Program, FailedSidecarRestartInAClusterEndsTheStartUp) {
  kit::testing::FakeSidecar sidecar;
  ASSERT_TRUE(sidecar.Start());
  const std::string conf = dir_.path() + "/app.toml";
  ASSERT_TRUE(kit::testing::WriteFile(dir_.path() + "/role.toml", "role = \"slave\"\n"));
  // The cluster type is "cluster" and the sidecar restart command exits with 3, which the test
  // expects to end the start-up with a panic quoting "exit status 3".
  ASSERT_TRUE(kit::testing::WriteFile(
      conf, "cluster_id = \"c1\"\ncluster_type = \"cluster\"\nlocal_ip = \"127.0.0.1\"\n"
            "role_file_path = \"" + dir_.path() + "/role.toml\"\n"
            "trusk_restart_cmd = \"exit 3\"\n"
            "[remote]\nserver_addr = \"" + sidecar.address() + "\"\nport = " +
            std::to_string(kit::testing::FreePort()) + "\n"
            "[log]\nlog_file_rootpath = \"" + dir_.path() + "/log\"\nlog_file = \"op.log\"\n"));
  // Config encryption and hot refresh are turned off for this run.
  auto r = Run({"-c", conf, "-encrypt_config=false", "-hot_refresh=false"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with(
      "[panic] there is a panic err, err=restart trusk failed, err=exit status 3, stack="))
      << r.out << r.err;
}

// A stop signal while the start-up still waits (here for a MySQL server that
// is not there), after the callback server already takes requests: the
// service ends as it does once started, its secrets folders gone first,
// not by the signal's default action.
TEST_F(Program, StopSignalDuringTheStartUpEndsTheService) {
  kit::testing::FakeSidecar sidecar;
  ASSERT_TRUE(sidecar.Start());
  const std::string conf = dir_.path() + "/app.toml";
  ASSERT_TRUE(kit::testing::WriteFile(dir_.path() + "/role.toml", "role = \"master\"\n"));
  // The MySQL host port comes from FreePort with nothing listening there, so the start-up stays
  // waiting for that connection.
  ASSERT_TRUE(kit::testing::WriteFile(
      conf, "cluster_id = \"c1\"\ncluster_type = \"single\"\nlocal_ip = \"127.0.0.1\"\n"
            "role_file_path = \"" + dir_.path() + "/role.toml\"\n"
            "[remote]\nserver_addr = \"" + sidecar.address() + "\"\nport = " +
            std::to_string(kit::testing::FreePort()) + "\n"
            "[control]\nport = " + std::to_string(kit::testing::FreePort()) + "\n"
            "[mysql]\nhost = \"127.0.0.1:" + std::to_string(kit::testing::FreePort()) + "\"\n"
            "[log]\nlog_file_rootpath = \"" + dir_.path() + "/log\"\nlog_file = \"op.log\"\n"
            "console = true\n"));
  // Both stop signals are tried, each on a fresh process.
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    kit::testing::ChildProcess op(
        {OPERATOR_BIN, "-c", conf, "-encrypt_config=false", "-hot_refresh=false"},
        dir_.path() + "/op.err", {{"INSTANCE_ID", "cmd"}});
    // Blocks until the start-up has reached the MySQL connection step, where it then waits.
    ASSERT_FALSE(op.WaitLine(">>>init mysql connection", std::chrono::seconds(30)).empty())
        << op.Output() << kit::testing::ReadFile(dir_.path() + "/op.err");
    // Status 0 rather than 128 plus the signal number shows that the signal was handled and did
    // not end the process by its default action.
    EXPECT_EQ(op.Stop(signo), 0) << op.Output();
    // The log line the service prints on the signal, matched as printed, with the signal's name.
    EXPECT_NE(op.Output().find(std::string("Received signal ") +
                               (signo == SIGINT ? "interrupt" : "terminated") + " and exist"),
              std::string::npos)
        << op.Output();
  }
}

}  // namespace
}  // namespace velko::cmd
