/*
 * Exercises the config package against files built under a per-test temporary folder: loading an
 * app file together with the role file it names, changing and persisting the role, rewriting
 * secrets during a refresh, the fallback values of the reader helpers, and where logging writes.
 * Each test creates its inputs with WriteFile under P(...), then checks the outcome by reading the
 * files back through a fresh Store. InitConfig, Conf, RoleConf and the one-argument SetRole work
 * on stores that outlive each call, so in the first test SetRole is only checked after InitConfig
 * has succeeded.
 */
#include "velko-binary-operator/pkg/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "kit/log/log.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/pkg/security/aes.h"

namespace velko::config {
namespace {

namespace fs = std::filesystem;
using kit::testing::ReadFile;
using kit::testing::WriteFile;

class ConfigTest : public ::testing::Test {
 protected:
  // Joins a relative name under the fixture's folder, so P("conf/app.toml") gives
  // "<tmp>/conf/app.toml"; WriteFile is called with such paths inside folders that were never
  // made.
  std::string P(std::string_view n) const { return tmp_.path() + "/" + std::string(n); }
  kit::testing::TempDir tmp_{"velko-config"};
};

TEST_F(ConfigTest, InitConfigLoadsAppAndRoleFiles) {
  // A last path element with no dot is rejected by Store::Load, and InitConfig wraps that text in
  // its own "load config file '...' failed, err=" prefix.
  auto no_dot = InitConfig(P("etc/app"));
  ASSERT_FALSE(no_dot.has_value());
  EXPECT_EQ(no_dot.error().Text(), "load config file '" + P("etc/app") +
                                       "' failed, err=invalid config path '" + P("etc/app") + "'");
  // Only the prefix is compared, because the rest of a missing-file error carries the system's
  // error text.
  auto missing = InitConfig(P("etc/app.toml"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("load config file '" + P("etc/app.toml") +
                                                 "' failed, err=open "));

  // role_file_path points InitConfig at a second file, which does not exist yet.
  WriteFile(P("conf/app.toml"), "cluster_id = \"c1\"\nrole_file_path = \"" + P("conf/role.toml") + "\"\n");
  auto no_role = InitConfig(P("conf/app.toml"));  // the role file's error comes as it is
  ASSERT_FALSE(no_role.has_value());
  EXPECT_TRUE(no_role.error().Text().starts_with("open " + P("conf/role.toml")));

  WriteFile(P("conf/role.toml"), "role = \"slave\"\n");
  ASSERT_TRUE(InitConfig(P("conf/app.toml")).has_value());
  EXPECT_EQ(Conf().GetString("cluster_id"), "c1");
  EXPECT_EQ(RoleConf().GetString("role"), "slave");

  // SetRole changes the role in memory and writes it to the role file, which a separate Store then
  // reads back.
  ASSERT_TRUE(SetRole("master").has_value());
  EXPECT_EQ(RoleConf().GetString("role"), "master");
  Store reread;
  ASSERT_TRUE(reread.Load(P("conf/role.toml")).has_value());
  EXPECT_EQ(reread.GetString("role"), "master");
}

// Removing the folder makes the role file's write fail, yet the role already set in memory stays
// "master" while SetRole reports the failure.
TEST_F(ConfigTest, SetRoleKeepsTheRoleWhenTheWriteFails) {
  WriteFile(P("gone/role.toml"), "role = \"slave\"\n");
  Store role;
  ASSERT_TRUE(role.Load(P("gone/role.toml")).has_value());
  fs::remove_all(P("gone"));
  EXPECT_FALSE(SetRole(role, "master").has_value());
  EXPECT_EQ(role.GetString("role"), "master");
}

TEST_F(ConfigTest, RefreshRewritesTheSecretsThatAreSet) {
  // The default secrets are encrypted with the same key the defaults carry, so a refresh can
  // decrypt them; the fourth value is not in encrypted form.
  const std::string key = "0123456789abcdef0123456789abcdef";
  RefreshDefaults defaults{key, *security::Encrypt("db-default", key),
                           *security::Encrypt("dp-default", key), "not a string form"};
  // Only the first folder that holds app.toml is rewritten: "a" is skipped, "b" is refreshed, and
  // the last check shows "c" left byte for byte as it was.
  WriteFile(P("a/other.toml"), "x = 1\n");  // the first folder holds no app.toml
  WriteFile(P("b/app.toml"),
      "cluster_id = \"c1\"\n[mysql]\npassword = \"ENC(bXlzZWNyZXQ=)\"\nhost = \"h:3306\"\n"
      "[remote]\nsignature_key = \"old key\"\nport = 8080\n");
  WriteFile(P("c/app.toml"), "cluster_id = \"later folder\"\n");
  const std::string folders[] = {P("a"), P("b"), P("c")};
  ASSERT_TRUE(RefreshConfig("app.toml", folders, defaults).has_value());

  Store s;
  ASSERT_TRUE(s.Load(P("b/app.toml")).has_value());
  // The mysql.password that was set reads back as the decrypted default.
  EXPECT_EQ(s.GetString("mysql.password"), "db-default");
  EXPECT_FALSE(s.IsSet("proxy.password"));  // absent stays absent
  EXPECT_EQ(s.GetString("remote.signature_key"), "");  // a default that does not decrypt
  EXPECT_TRUE(s.IsSet("remote.signature_key"));
  // Keys that are not secrets keep their values, and remote.port still reads as an integer.
  EXPECT_EQ(s.GetString("mysql.host"), "h:3306");
  EXPECT_EQ(s.GetInt("remote.port"), 8080);
  EXPECT_EQ(s.GetString("cluster_id"), "c1");
  EXPECT_EQ(ReadFile(P("c/app.toml")), "cluster_id = \"later folder\"\n");

  // An empty value stays empty.
  WriteFile(P("d/app.toml"), "[proxy]\npassword = \"\"\n");
  // A folder whose only secret is empty checks that an empty value is not replaced by the default.
  const std::string only_d[] = {P("d")};
  ASSERT_TRUE(RefreshConfig("app.toml", only_d, defaults).has_value());
  Store d;
  ASSERT_TRUE(d.Load(P("d/app.toml")).has_value());
  EXPECT_EQ(d.GetString("proxy.password"), "");
}

TEST_F(ConfigTest, RefreshFailures) {
  // Neither folder exists, so no file is found and the error takes the "read config" prefix.
  const std::string folders[] = {P("none1"), P("none2")};
  auto none = RefreshConfig("app.toml", folders);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Text().starts_with("read config 'app.toml' failed, err="));

  // An unclosed table header fails to parse and is reported with the same prefix as a missing
  // file.
  WriteFile(P("bad/app.toml"), "[mysql\n");
  const std::string bad[] = {P("bad")};
  auto broken = RefreshConfig("app.toml", bad);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Text().starts_with("read config 'app.toml' failed, err="));
}

TEST(BuiltinDefaults, DecryptToUsableSecrets) {
  // Only the lengths are checked, along with whether each encrypted field decrypts with the
  // built-in key; the secret values themselves are never compared.
  const RefreshDefaults& d = BuiltinRefreshDefaults();
  EXPECT_EQ(d.Key.size(), 32u);
  EXPECT_EQ(d.MysqlPassword.size(), 24u);
  EXPECT_EQ(d.ProxyPassword.size(), 24u);
  EXPECT_EQ(d.SignatureKey.size(), 64u);
  EXPECT_FALSE(security::Decrypt(d.MysqlPassword, d.Key).value_or("").empty());
  EXPECT_FALSE(security::Decrypt(d.ProxyPassword, d.Key).value_or("").empty());
  // The signature key must itself be a usable key.
  EXPECT_EQ(security::Decrypt(d.SignatureKey, d.Key).value_or("").size(), 32u);
}

TEST_F(ConfigTest, ReaderDefaults) {
  // Each case gives a file's text followed by the expected reader results: an empty file and a
  // zero rate with an empty restart command both fall back to the same defaults, while set values
  // are taken as written.
  const struct {
    std::string file;
    int rate;
    std::string restart;
    std::string replication;
  } cases[] = {
      {"", 5, "systemctl restart trusk", "mQvs_740281"},
      {"backup_increment_compress_rate = 0\ntrusk_restart_cmd = \"\"\n", 5,
       "systemctl restart trusk", "mQvs_740281"},
      {"backup_increment_compress_rate = 3\ntrusk_restart_cmd = \"service trusk restart\"\n"
       "[mysql]\nreplication_password = \"r\"\n",
       3, "service trusk restart", "r"},
  };
  for (const auto& c : cases) {
    // The same path is rewritten on every pass, and a new Store is made each time, so nothing from
    // an earlier case carries over.
    WriteFile(P("app.toml"), c.file);
    Store s;
    ASSERT_TRUE(s.Load(P("app.toml")).has_value());
    EXPECT_EQ(BackupIncrementCompressRate(s), c.rate);
    EXPECT_EQ(TruskRestartCmd(s), c.restart);
    EXPECT_EQ(ReplicationPassword(s), c.replication);
  }
}

TEST_F(ConfigTest, InitLogWritesUnderTheInstanceFolder) {
  ::setenv("INSTANCE_ID", "inst-7", 1);
  // With level "warn", the Infosf line below is dropped and the Warnsf line is kept.
  InitLog(P("logs"), "velko.log", "warn", 10, 1, 2, false);
  kit::log::Infosf("below the level");
  kit::log::Warnsf("kept %d", 1);
  // The text is captured before the logger is reset, so the checks run after later tests' logger
  // state has already been cleared.
  const std::string text = ReadFile(P("logs/inst-7/velko.log"));
  kit::log::detail::ResetForTest();
  EXPECT_EQ(text.find("below the level"), std::string::npos);
  // Entries are JSON with the formatted message under "msg"; on failure the whole text is printed.
  EXPECT_NE(text.find("\"msg\":\"kept 1\""), std::string::npos) << text;
}

}  // namespace
}  // namespace velko::config
