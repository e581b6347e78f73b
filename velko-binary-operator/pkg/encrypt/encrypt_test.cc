#include "velko-binary-operator/pkg/encrypt/encrypt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/trusk/callback/link.h"
#include "testing/fake_key_service.h"
#include "testing/fake_sidecar.h"
#include "testing/file_faults.h"
#include "testing/log_capture.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/pkg/security/aes.h"

namespace velko::encrypt {
namespace {

using namespace std::chrono_literals;

constexpr char kDataKey[] = "0123456789abcdef0123456789abcdef";
constexpr char kPassword[] = "mysql-Plain-pw";

class EncryptConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit::trusk::callback::ResetLinkForTest();
    ASSERT_TRUE(keys_.ok());
    ASSERT_TRUE(sidecar_.Start());
    keys_.Attach(sidecar_);
    keys_.SetKey("c1", kDataKey);
    kit::trusk::callback::SetTruskServerAddr(sidecar_.base_url());
    path_ = dir_.path() + "/app.toml";
  }
  void TearDown() override {
    sidecar_.Stop();
    kit::trusk::callback::ResetLinkForTest();
  }

  void WriteConfig(const std::string& mysql_pw, const std::string& proxy_pw = "",
                   const std::string& sig = "") {
    ASSERT_TRUE(kit::testing::WriteFile(path_, "cluster_id = \"c1\"\n[mysql]\npassword = \"" +
                                                   mysql_pw + "\"\n[proxy]\npassword = \"" +
                                                   proxy_pw + "\"\n[remote]\nsignature_key = \"" +
                                                   sig + "\"\n"));
  }

  // One start-up: a fresh store and key-service state, as a new process has.
  kit::Result<void> Run(config::Store& conf, bool encrypt = true, bool hot_refresh = false) {
    if (auto r = conf.Load(path_); !r) return r;
    orvix::qorv::KeyService keys;
    sleeps_.clear();
    return EncryptConfigFile(conf, keys, path_, encrypt, hot_refresh,
                             [this](std::chrono::nanoseconds d) { sleeps_.push_back(d); });
  }

  // Whether a line from the `from`-th on holds `part`.
  bool Logged(std::string_view part, std::size_t from = 0) const {
    const auto lines = log_.Messages();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(part) != std::string::npos) return true;
    }
    return false;
  }

  kit::testing::TempDir dir_{"velko-encrypt"};
  kit::testing::FakeSidecar sidecar_;
  kit::testing::FakeKeyService keys_;
  kit::testing::LogCapture log_;
  std::string path_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// A plain password is written back encrypted and read plain; a second start
// changes nothing; no secret or key reaches the log.
TEST_F(EncryptConfigTest, PlainFieldWrittenBackEncrypted) {
  WriteConfig(kPassword);
  {
    config::Store conf(0600);
    ASSERT_TRUE(Run(conf, true, true));
    EXPECT_EQ(conf.GetString("mysql.password"), kPassword);
    EXPECT_EQ(conf.GetString("proxy.password"), "");
    EXPECT_TRUE(conf.Watching());
  }
  EXPECT_EQ(keys_.PemRequests(), 1u);
  EXPECT_EQ(keys_.KeyRequests(), 1u);
  ASSERT_EQ(keys_.OpenedRequests().size(), 1u);
  EXPECT_NE(keys_.OpenedRequests()[0].find(R"("serviceId":"c1")"), std::string::npos);
  EXPECT_TRUE(keys_.Refusals().empty());

  const std::string file = kit::testing::ReadFile(path_);
  EXPECT_EQ(file.find(kPassword), std::string::npos);
  auto expected = security::Encrypt(kPassword, kDataKey);
  ASSERT_TRUE(expected);
  EXPECT_NE(file.find("ENC(" + *expected + ")"), std::string::npos) << file;
  EXPECT_GE(expected->size(), 24u);
  EXPECT_FALSE(std::filesystem::exists(BackupConfigFilePath(path_)));
  EXPECT_TRUE(Logged("encrypt config file " + path_));
  EXPECT_TRUE(Logged("backup config file " + path_ + " to " + dir_.path() + "/.app.toml"));

  // Second start: the file stays byte for byte; no copy is made.
  const std::size_t mark = log_.Messages().size();
  config::Store again(0600);
  ASSERT_TRUE(Run(again));
  EXPECT_EQ(again.GetString("mysql.password"), kPassword);
  EXPECT_EQ(kit::testing::ReadFile(path_), file);
  EXPECT_FALSE(Logged("encrypt config file", mark));
  EXPECT_FALSE(Logged("backup config file", mark));
  EXPECT_TRUE(Logged("decrypt config 'mysql.password' success", mark));

  for (const auto& m : log_.Messages()) {
    EXPECT_EQ(m.find(kPassword), std::string::npos) << m;
    EXPECT_EQ(m.find(kDataKey), std::string::npos) << m;
  }
}

// The key service failing: five attempts, a wait of 3 s after each failed
// one (the last included), the public key asked again while it is missing.
TEST_F(EncryptConfigTest, RetryScheduleAndLastError) {
  WriteConfig(kPassword);
  const std::string before = kit::testing::ReadFile(path_);

  keys_.FailNext(2);
  config::Store recovered(0600);
  ASSERT_TRUE(Run(recovered));
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::nanoseconds>{3s, 3s}));
  EXPECT_EQ(keys_.PemRequests(), 3u);

  WriteConfig(kPassword);
  keys_.FailNext(-1, "QV12345678", "key service down");
  config::Store conf(0600);
  auto r = Run(conf);
  ASSERT_FALSE(r);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::nanoseconds>(5, 3s));
  EXPECT_EQ(keys_.PemRequests(), 3u + 5u);
  EXPECT_TRUE(
      r.error().Text().starts_with("load encrypt key from QORV for cluster 'c1' failed, err="))
      << r.error().Text();
  EXPECT_NE(r.error().Text().find("key service down"), std::string::npos);
  EXPECT_EQ(kit::testing::ReadFile(path_), before);
}

// Keys of another service only: the no-key error after five attempts; the
// public key is fetched once and kept.
TEST_F(EncryptConfigTest, KeyForAnotherServiceRefused) {
  WriteConfig(kPassword);
  keys_.AnswerAs("c2");
  config::Store conf(0600);
  auto r = Run(conf);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("there is no encrypt key for cluster c1"), std::string::npos)
      << r.error().Text();
  EXPECT_EQ(keys_.PemRequests(), 1u);
  EXPECT_EQ(keys_.KeyRequests(), 5u);
  EXPECT_EQ(sleeps_.size(), 5u);
}

// Field forms and failures, each from a fresh file.
TEST_F(EncryptConfigTest, FieldCases) {
  auto other = security::Encrypt("x", "fedcba9876543210fedcba9876543210");
  ASSERT_TRUE(other);
  struct Case {
    std::string name;
    std::string data_key;
    std::string mysql;
    std::string sig;
    bool encrypt;
    std::string error;        // start of the error; empty: success
    std::string mysql_after;  // what readers see
  };
  const std::vector<Case> cases = {
      {"unclosed ENC is plain", kDataKey, "ENC(abc", "", true, "", "ENC(abc"},
      {"flag off keeps the file value", kDataKey, "ENC(" + *other + ")", "", false, "",
       "ENC(" + *other + ")"},
      {"short data key refused on encrypt", "short-key", kPassword, "", true,
       "encrypt config file '" + path_ + "' failed, err=encrypt key 'mysql.password' failed", ""},
      {"foreign cipher text", kDataKey, "", "ENC(" + *other + ")", true,
       "decrypt config after modify encrypted content to config file '" + path_ +
           "' failed, err=decrypt key 'remote.signature_key' failed",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys_.SetKey("c1", c.data_key);
    WriteConfig(c.mysql, "", c.sig);
    const std::string before = kit::testing::ReadFile(path_);
    const std::size_t calls = keys_.KeyRequests();
    config::Store conf(0600);
    auto r = Run(conf, c.encrypt);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(conf.GetString("mysql.password"), c.mysql_after);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
      EXPECT_EQ(kit::testing::ReadFile(path_), before);
    }
    if (!c.encrypt) {
      EXPECT_EQ(keys_.KeyRequests(), calls);
    }
    EXPECT_FALSE(std::filesystem::exists(BackupConfigFilePath(path_)));
  }
  // The unclosed value was encrypted whole, opening characters included.
  keys_.SetKey("c1", kDataKey);
  WriteConfig("ENC(abc");
  config::Store conf(0600);
  ASSERT_TRUE(Run(conf));
  auto whole = security::Encrypt("ENC(abc", kDataKey);
  ASSERT_TRUE(whole);
  EXPECT_NE(kit::testing::ReadFile(path_).find("ENC(" + *whole + ")"), std::string::npos);
}

// The copy is private while it exists; a copy that cannot be made leaves
// the file alone.
TEST_F(EncryptConfigTest, BackupCopy) {
  EXPECT_EQ(BackupConfigFilePath("/etc/velko/app.toml"), "/etc/velko/.app.toml");
  EXPECT_EQ(BackupConfigFilePath("app.toml"), ".app.toml");

  WriteConfig(kPassword);
  const std::string before = kit::testing::ReadFile(path_);
  std::filesystem::create_directory(BackupConfigFilePath(path_));
  config::Store conf(0600);
  auto r = Run(conf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("encrypt config file")) << r.error().Text();
  EXPECT_EQ(kit::testing::ReadFile(path_), before);
  std::filesystem::remove(BackupConfigFilePath(path_));

  // A copy left behind by an earlier run is replaced, then removed.
  WriteConfig(kPassword);
  ASSERT_TRUE(kit::testing::WriteFile(BackupConfigFilePath(path_), "stale"));
  ::chmod(BackupConfigFilePath(path_).c_str(), 0644);
  config::Store ok(0600);
  ASSERT_TRUE(Run(ok));
  EXPECT_FALSE(std::filesystem::exists(BackupConfigFilePath(path_)));
}

// A rewrite that fails (here the disk fills) leaves the file as it was and
// keeps the copy, whose path is logged; the start fails.
TEST_F(EncryptConfigTest, FailedRewriteKeepsTheBackupCopy) {
  // The padding keeps what the test logs below the size limit, which only
  // the longer, encrypted file crosses.
  ASSERT_TRUE(kit::testing::WriteFile(
      path_, "cluster_id = \"c1\"\nnote = \"" + std::string(64 * 1024, 'p') +
                 "\"\n[mysql]\npassword = \"" + kPassword + "\"\n"));
  const std::string before = kit::testing::ReadFile(path_);
  const std::string backup = BackupConfigFilePath(path_);
  config::Store conf(0600);
  kit::Result<void> r;
  {
    kit::testing::FileSizeLimit full(before.size());
    ASSERT_TRUE(full.ok());
    r = Run(conf);
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("encrypt config file '" + path_ + "' failed, err="))
      << r.error().Text();
  EXPECT_TRUE(kit::testing::ReadFile(path_) == before) << "the file changed";
  EXPECT_TRUE(kit::testing::ReadFile(backup) == before) << "the copy is gone or differs";
  EXPECT_TRUE(Logged("encrypt config file " + path_ + " failed, the backup config file " + backup +
                     " is kept, err="));
  EXPECT_FALSE(Logged("delete backup config file"));
  EXPECT_FALSE(Logged(kPassword));
}

}  // namespace
}  // namespace velko::encrypt
