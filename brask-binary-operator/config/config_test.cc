// InitConfig together with the command line's start hook, on one store, with
// the system folder pointed at a temporary folder.

#include "brask-binary-operator/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "brask-binary-operator/cmd/cmd.h"
#include "brask-binary-operator/config/store.h"

namespace brask::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Covers every section and field except password_key and default_client_password, so
// DecodesEveryKey can check that those keep their built-in values. alert's includes is a
// comma-separated scalar that must decode to a list, just as metric's flow sequence does.
constexpr const char* kFull = R"(
solace:
  host: 10.0.0.1:8080
  schema: https
  base_path:
    config: /SEMP/v2/config
    private_monitor: /SEMP/v2/__private_monitor__
  user: admin
  password: c2VjcmV0
  broker_id: broker-1
  version: "10.2"
  container_name: solace
log:
  level: debug
  console: true
  file_path: /data/logs
  file_name: brask.log
  max_size: 100
  max_backups: 5
  max_age: 7
melk:
  metric:
    enable: true
    topic_type: MTR
    topic_id: metric.topic
    interval: 30s
    includes: [cpu, mem]
  alert:
    includes: a,b
remote:
  address: http://127.0.0.1:18080
  port: 18082
)";

// Every test runs in a fresh mkdtemp tree with home, sys and conf folders. The process store and
// Conf are reset before and after each test, because both are process-wide and AddConfigPath would
// otherwise keep folders from a previous test.
class InitConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brask_config_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"home", "sys", "conf"}) fs::create_directories(root_ / d);
    // HOME is pointed into the temporary tree so that any home folder the start hook adds is one
    // the tests control.
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv(std::string(kOverlayEnv).c_str());
    ::unsetenv("SOLACE.HOST");
    // Without this reset, the search folders and layers of the previous test would still be in the
    // shared store.
    Store::Default().Reset();
    Conf = Config();
  }
  void TearDown() override {
    ::setenv("HOME", saved_home_.c_str(), 1);
    ::unsetenv(std::string(kOverlayEnv).c_str());
    ::unsetenv("SOLACE.HOST");
    Store::Default().Reset();
    Conf = Config();
    fs::remove_all(root_);
  }

  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ / rel) << text;
  }
  // Builds a solace section holding only host. Callers may append further lines indented by two
  // spaces to extend the same section.
  static std::string Host(const std::string& host) { return "solace:\n  host: " + host + "\n"; }

  // The start hook (no --config unless given), then InitConfig on "conf".
  kit::Result<void> Load(const std::string& config_flag = "") {
    // The hook runs first so that the folders it adds come before sys and conf in the search list.
    EXPECT_TRUE(cmd::InitConfigHook(config_flag));
    return InitConfig((root_ / "conf").string(), (root_ / "sys").string());
  }

  fs::path root_;
  std::string saved_home_;
};

TEST_F(InitConfigTest, DecodesEveryKey) {
  // With no overlay and no environment variables, every value comes straight from the file layer.
  Write("conf/app.yaml", kFull);
  ASSERT_TRUE(Load());
  ASSERT_TRUE(Conf.solace && Conf.log && Conf.melk && Conf.remote);
  const Solace& s = *Conf.solace;
  EXPECT_EQ(s.host, "10.0.0.1:8080");
  EXPECT_EQ(s.schema, "https");
  EXPECT_EQ(s.base_path.config, "/SEMP/v2/config");
  EXPECT_EQ(s.base_path.private_monitor, "/SEMP/v2/__private_monitor__");
  EXPECT_EQ(s.user, "admin");
  EXPECT_EQ(s.password, "c2VjcmV0");
  EXPECT_EQ(s.broker_id, "broker-1");
  EXPECT_EQ(s.version, "10.2");
  EXPECT_EQ(s.container_name, "solace");
  // Not in the file: the built-in defaults.
  EXPECT_EQ(s.password_key, "Kq7mWz2pLx9vRt4nBc6hJd8fGs3yTa5e");
  EXPECT_EQ(s.default_client_password, "kepviro");
  const Log& l = *Conf.log;
  EXPECT_EQ(l.level, "debug");
  EXPECT_TRUE(l.console);
  EXPECT_EQ(l.file_path, "/data/logs");
  EXPECT_EQ(l.file_name, "brask.log");
  EXPECT_EQ(l.max_size, 100);
  EXPECT_EQ(l.max_backups, 5);
  EXPECT_EQ(l.max_age, 7);
  EXPECT_TRUE(Conf.melk->metric.enable);
  EXPECT_EQ(Conf.melk->metric.topic_type, "MTR");
  EXPECT_EQ(Conf.melk->metric.interval, "30s");
  EXPECT_EQ(Conf.melk->metric.includes, (std::vector<std::string>{"cpu", "mem"}));
  EXPECT_EQ(Conf.melk->alert.includes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Conf.remote->address, "http://127.0.0.1:18080");
  EXPECT_EQ(Conf.remote->port, 18082);
  // A fully populated Conf passes the required-section check.
  EXPECT_TRUE(CheckRequiredSections(Conf));
}

TEST_F(InitConfigTest, SearchOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, host
    std::string config_flag;                                 // relative to the root
    std::string want;
  };
  // Each case writes a host naming the file it came from, so Conf.solace->host reveals which file
  // the search picked.
  const Case cases[] = {
      {"only the conf folder", {{"conf/app.yaml", "conf"}}, "", "conf"},
      {"system folder before conf", {{"sys/app.yml", "sys"}, {"conf/app.yaml", "conf"}}, "", "sys"},
      {"home first without --config",
       {{"home/app.yaml", "home"}, {"sys/app.yaml", "sys"}, {"conf/app.yaml", "conf"}},
       "",
       "home"},
      {"home not searched with --config",
       {{"home/app.yaml", "home"}, {"conf/app.yaml", "conf"}, {"explicit.yaml", "explicit"}},
       "explicit.yaml",
       "conf"},
      {"json before yaml, parsed as YAML",
       {{"conf/app.yaml", "yaml"}, {"conf/app.json", "json"}},
       "",
       "json"},
      {"ini before the bare name", {{"conf/app", "bare"}, {"conf/app.ini", "ini"}}, "", "ini"},
      {"the bare name", {{"conf/app", "bare"}}, "", "bare"},
      {"a folder of that name is no file", {{"conf/app.yaml", "conf"}}, "", "conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown and SetUp run again per case so that each case gets a new temporary tree and an
    // empty store.
    TearDown();
    SetUp();
    // Makes sys/app.json a directory: it is the first candidate by folder and extension, yet it
    // must be skipped so that conf/app.yaml is read.
    if (std::string(c.name) == "a folder of that name is no file") {
      fs::create_directories(root_ / "sys" / "app.json");
    }
    for (const auto& [path, host] : c.files) Write(path, Host(host));
    // The explicit file path is given relative to the temporary root. In its case the expected
    // host is conf, so neither the home file nor the explicit file is the one loaded.
    auto loaded = Load(c.config_flag.empty() ? "" : (root_ / c.config_flag).string());
    // Prints the error text when loading fails, which the bare assertion would hide.
    ASSERT_TRUE(loaded) << loaded.error().Text();
    ASSERT_TRUE(Conf.solace);
    EXPECT_EQ(Conf.solace->host, c.want);
  }
}

TEST_F(InitConfigTest, OverlayReplacesOnlyItsLeaves) {
  Write("conf/app.yaml", kFull);
  // The upper-case keys check that the overlay is matched case-insensitively, since every map key
  // is lower-cased on parse.
  Write("conf/prod.yaml", "SOLACE:\n  Host: prod-host\n");
  ::setenv(std::string(kOverlayEnv).c_str(), "prod", 1);
  // Only solace.host is replaced; all other leaves, including nested base_path and other sections,
  // must keep the app file's values.
  ASSERT_TRUE(Load());
  EXPECT_EQ(Conf.solace->host, "prod-host");
  EXPECT_EQ(Conf.solace->user, "admin");
  EXPECT_EQ(Conf.solace->broker_id, "broker-1");
  EXPECT_EQ(Conf.solace->base_path.config, "/SEMP/v2/config");
  EXPECT_EQ(Conf.log->max_size, 100);
  EXPECT_EQ(Conf.remote->port, 18082);
  // The overlay's name is recorded in the store under app.env.
  auto env = Store::Default().Get("app.env");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->scalar, "prod");
}

TEST_F(InitConfigTest, EmptyOverlayVariableReadsNoOverlay) {
  Write("conf/app.yaml", Host("app"));
  // A file named ".yaml" is exactly what an empty overlay name would match, so finding the app
  // host proves the empty variable was ignored.
  Write("conf/.yaml", Host("overlay"));
  ::setenv(std::string(kOverlayEnv).c_str(), "", 1);
  ASSERT_TRUE(Load());
  EXPECT_EQ(Conf.solace->host, "app");
  EXPECT_FALSE(Store::Default().Get("app.env"));
}

TEST_F(InitConfigTest, EnvironmentOverridesFileKeys) {
  // user is appended under solace to show that the environment replaces host alone, not the whole
  // section.
  Write("conf/app.yaml", Host("file") + "  user: admin\n");
  ::setenv("SOLACE.HOST", "from-env", 1);
  ASSERT_TRUE(Load());
  EXPECT_EQ(Conf.solace->host, "from-env");
  EXPECT_EQ(Conf.solace->user, "admin");
}

TEST_F(InitConfigTest, Failures) {
  struct Case {
    const char* name;
    std::string app;      // empty: no app file
    // A non-empty overlay name with no file makes the overlay read fail after the app file was
    // found.
    std::string overlay;  // brask_OPERATOR_ENV, the file itself is never written
    std::string want_prefix;
    std::string want_part;
  };
  const Case cases[] = {
      {"no app file", "", "",
       "read default config info failed: Config File \"app\" Not Found in \"[", "/conf]\""},
      {"bad YAML", "solace: [unclosed\n", "",
       "read default config info failed: While parsing config: ", ""},
      {"not a map", "- a\n- b\n", "",
       "read default config info failed: While parsing config: ", ""},
      {"missing overlay", Host("x"), "prod",
       "read env config info failed: Config File \"prod\" Not Found in", ""},
      {"undecodable value", "log:\n  max_size: lots\n", "",
       "fatal error config file: 1 error(s) decoding:\n\n* cannot parse 'log.max_size' as int", ""},
      {"section of the wrong kind", "solace: text\n", "",
       "fatal error config file: 1 error(s) decoding:\n\n* 'solace' expected a map", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (!c.app.empty()) Write("conf/app.yaml", c.app);
    if (!c.overlay.empty()) ::setenv(std::string(kOverlayEnv).c_str(), c.overlay.c_str(), 1);
    // Puts a known value in Conf so that each failure can be shown to leave it untouched.
    Conf.solace = Solace{.host = "before"};
    auto loaded = Load();
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().Text(), StartsWith(c.want_prefix));
    EXPECT_THAT(loaded.error().Text(), HasSubstr(c.want_part));
    EXPECT_EQ(Conf.solace->host, "before");  // unchanged on failure
  }
}

TEST_F(InitConfigTest, MissingSectionsAreNamed) {
  // melk is present, but log and remote are not.
  Write("conf/app.yaml", Host("h") + "melk:\n  metric:\n    enable: false\n");
  ASSERT_TRUE(Load());
  EXPECT_FALSE(Conf.log);
  EXPECT_FALSE(Conf.remote);
  auto checked = CheckRequiredSections(Conf);
  ASSERT_FALSE(checked);
  // The missing sections are named in the order solace, log, remote, each separated by a comma.
  EXPECT_EQ(checked.error().Text(), "required configuration section(s) missing: log, remote");
}

}  // namespace
}  // namespace brask::config
