// The files the operator depends on and rewrites (app.toml, the role file,
// the MySQL option file, the allow list, ADD_SSL's certificate and key): a
// write that fails before the new content is complete leaves the old file
// whole, with no stray file beside it; a write that succeeds keeps the
// file's mode (a key's narrowed to its owner), owner and group, except
// ADD_SSL's files, which are the operator's own until its chown hands them
// over.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_dataplane.h"
#include "testing/file_faults.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"
#include "velko-binary-operator/pkg/config/config.h"
#include "velko-binary-operator/pkg/handlers/ssl_handlers.h"
#include "velko-binary-operator/pkg/handlers/option_file.h"
#include "velko-binary-operator/pkg/handlers/recovery.h"
#include "velko-binary-operator/pkg/mysql/cfg_operator.h"
#include "velko-binary-operator/pkg/utils/files.h"

namespace velko::handlers {
namespace {

using kit::testing::ReadFile;
using kit::testing::WriteFile;

class RewrittenFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_TRUE(dp_.AddBackend("mysql"));
    ASSERT_TRUE(dp_.AddFrontend("fe", "127.0.0.1:1", "mysql"));
    ASSERT_TRUE(dp_.Start());
    conf_.Set("proxy.dataplane_apihost", dp_.BaseUrl());
    conf_.Set("proxy.username", "admin");
    conf_.Set("proxy.password", "dp-pass");
    conf_.Set("proxy.frontend_name", "fe");
    Services services{nullptr, &conf_, nullptr};
    services.recovery_lock = tmp_.path() + "/lock/recovery.lock";
    services_ = std::make_shared<Services>(std::move(services));
    // ADD_SSL hands its files to mysql with chown; here chown changes
    // nothing, so the owner seen afterwards is the one the rewrite kept.
    ASSERT_TRUE(WriteFile(tmp_.path() + "/bin/chown", "#!/bin/sh\nexit 0\n"));
    ASSERT_EQ(::chmod((tmp_.path() + "/bin/chown").c_str(), 0755), 0);
    old_path_ = ::getenv("PATH");
    ::setenv("PATH", (tmp_.path() + "/bin:" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  static kit::testing::FakeDataPlane::Options DataPlaneOptions() {
    kit::testing::FakeDataPlane::Options o;
    o.password = "dp-pass";
    return o;
  }

  struct FileState {
    std::string content;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<std::string> names;  // of the file's folder
  };
  static FileState StateOf(const std::string& dir, const std::string& file) {
    FileState s;
    s.content = ReadFile(dir + "/" + file);
    struct stat st {};
    if (::stat((dir + "/" + file).c_str(), &st) == 0) {
      s.mode = st.st_mode & 07777;
      s.uid = st.st_uid;
      s.gid = st.st_gid;
    }
    auto names = utils::ReadDirNames(dir);
    if (names) s.names = *names;
    return s;
  }

  kit::testing::TempDir tmp_{"velko-rewrite"};
  std::string old_path_;
  kit::testing::FakeDataPlane dp_{DataPlaneOptions()};
  config::Store conf_;
  ServicesPtr services_;
};

TEST_F(RewrittenFilesTest, FailedWriteLeavesTheOldFileWhole) {
  struct Case {
    const char* name;
    const char* file;
    std::string old;
    // Rewrites the file in `dir`.
    std::function<kit::Result<void>(const std::string& dir)> rewrite;
    std::string written;  // the content after a rewrite that succeeds
    mode_t mode_after;    // of a file that was 0640 before
    std::vector<std::string> beside = {};  // other files in the folder from the start
    bool own = false;  // the new file is the operator's, not the old owner's
  };
  SslHandler ssl(services_);
  const kit::testing::TestCerts& certs = kit::testing::GetTestCerts();
  const CertDTO tls_set{ReadFile(certs.ca), ReadFile(certs.server_cert),
                        ReadFile(certs.server_key)};
  // ADD_SSL into `dir`, whose option file is my.cnf. Its three files are one
  // set: under the limit below none of them is replaced.
  const auto add_ssl = [this, &ssl](const std::string& dir, const CertDTO& req) {
    conf_.Set("mysql.data_dir", dir);
    conf_.Set("mysql.mysql_config_path", dir + "/my.cnf");
    return ssl.AddSSL(req);
  };
  const std::vector<std::string> ssl_files = {"ca.pem", "server.crt", "server.pem", "my.cnf"};
  const Case cases[] = {
      {"app.toml, -refresh", "app.toml", "[mysql]\npassword = \"ENC(c2VjcmV0)\"\n",
       [](const std::string& dir) {
         const std::string folders[] = {dir};
         return config::RefreshConfig("app.toml", folders);
       },
       "", 0600},
      {"app.toml, the store written back", "app.toml", "[mysql]\npassword = \"plain\"\n",
       [](const std::string& dir) -> kit::Result<void> {
         config::Store app(0600);
         KIT_TRY(app.Load(dir + "/app.toml"));
         app.Set("mysql.password", "ENC(c2VjcmV0c2VjcmV0c2VjcmV0)");
         return app.Write();
       },
       "", 0600},
      {"role file", "role.toml", "role = \"slave\"\n",
       [](const std::string& dir) -> kit::Result<void> {
         config::Store role;
         KIT_TRY(role.Load(dir + "/role.toml"));
         return config::SetRole(role, "master");
       },
       "", 0640},
      {"option file, lines added", "my.cnf", "[mysqld]\nport=3306\n",
       [this](const std::string& dir) {
         return mysql::CfgOperator(dir + "/my.cnf", OptionFileLockOf(services_->recovery_lock))
             .AddSSLVariables({{"ssl-ca", "/d/ca.pem"}, {"ssl-key", "/d/server.pem"}});
       },
       "[mysqld]\nport=3306\nssl-ca=/d/ca.pem\nssl-key=/d/server.pem\n", 0640},
      {"option file, lines removed", "my.cnf", "[mysqld]\nssl-ca=/d/ca.pem\nport=3306\n",
       [this](const std::string& dir) {
         return mysql::CfgOperator(dir + "/my.cnf", OptionFileLockOf(services_->recovery_lock))
             .RemoveVariables({"ssl-ca"});
       },
       "[mysqld]\nport=3306\n", 0640},
      {"allow list", "allow.lst", "10.0.0.9",
       [this, &ssl](const std::string& dir) {
         conf_.Set("proxy.allowlist_file_path", dir + "/allow.lst");
         return ssl.SetAllowList({{"10.0.0.1", "10.0.0.2"}});
       },
       "10.0.0.1\n10.0.0.2", 0640},
      {"certificate, ADD_SSL", "server.crt", "-----OLD CERT-----\n",
       [&](const std::string& dir) { return add_ssl(dir, tls_set); }, tls_set.Cert, 0640,
       ssl_files, true},
      {"key, ADD_SSL", "server.pem", "-----OLD KEY-----\n",
       [&](const std::string& dir) { return add_ssl(dir, tls_set); }, tls_set.Key, 0600,
       ssl_files, true},
  };
  const bool root = ::geteuid() == 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp_.path() + "/" + std::to_string(++n);
    const std::string path = dir + "/" + c.file;
    for (const std::string& other : c.beside) {
      ASSERT_TRUE(WriteFile(dir + "/" + other, "[mysqld]\n"));
    }
    ASSERT_TRUE(WriteFile(path, c.old));
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
    }
    const FileState before = StateOf(dir, c.file);

    kit::Result<void> failed;
    {
      // Recoveries held off already, so that ADD_SSL's own hold-off writes
      // nothing and the limit meets the rewrite itself.
      auto held = HoldOffRecoveries(services_->recovery_lock);
      ASSERT_TRUE(held);
      // No write can take a file beyond a few bytes, as on a full disk.
      kit::testing::FileSizeLimit full(4);
      ASSERT_TRUE(full.ok());
      failed = c.rewrite(dir);
    }
    EXPECT_FALSE(failed.has_value());
    const FileState after_failure = StateOf(dir, c.file);
    EXPECT_EQ(after_failure.content, before.content);
    EXPECT_EQ(after_failure.mode, before.mode);
    EXPECT_EQ(after_failure.names, before.names);

    auto done = c.rewrite(dir);
    ASSERT_TRUE(done.has_value()) << done.error().Text();
    const FileState after = StateOf(dir, c.file);
    EXPECT_NE(after.content, before.content);
    if (!c.written.empty()) {
      EXPECT_EQ(after.content, c.written);
    }
    EXPECT_EQ(after.mode, c.mode_after);
    EXPECT_EQ(after.uid, c.own ? ::geteuid() : before.uid);
    EXPECT_EQ(after.gid, c.own ? ::getegid() : before.gid);
    EXPECT_EQ(after.names, before.names);
  }
}

}  // namespace
}  // namespace velko::handlers
