// The SSL and allow-list handlers on temporary files: a recording chown
// first in PATH, the real option-file editor, and the Data Plane API
// stand-in for the allow list.
#include "velko-binary-operator/pkg/handlers/ssl_handlers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/fake_dataplane.h"
#include "testing/file_faults.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"
#include "velko-binary-operator/pkg/handlers/recovery.h"
#include "velko-binary-operator/pkg/utils/files.h"
#include "velko-binary-operator/pkg/utils/run_lock.h"

namespace velko::handlers {
namespace {

using kit::testing::ReadFile;
using kit::testing::WriteFile;

class SslHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    // chown records its arguments, and the owner and mode of the file it
    // is given (stat.log), and fails for a path holding $FAIL_CHOWN.
    // The one call that takes the file $HOLD_CHOWN away (renaming it to
    // "<file>.held") is held for 2 s, as a slow hand-over.
    ASSERT_TRUE(
        WriteFile(dir_ + "/bin/chown",
                  "#!/bin/bash\necho \"$*\" >>\"" + dir_ +
                      "/chown.log\"\n"
                      "stat -c '%u %a' \"${@: -1}\" >>\"" + dir_ + "/stat.log\" 2>/dev/null\n"
                      "if [ -n \"$FAIL_CHOWN\" ] && [[ \"$*\" == *\"$FAIL_CHOWN\"* ]]; then "
                      "exit 1; fi\n"
                      "if [ -n \"$HOLD_CHOWN\" ] && mv \"$HOLD_CHOWN\" \"$HOLD_CHOWN.held\" "
                      "2>/dev/null; then sleep 2; fi\n"));
    ASSERT_EQ(::chmod((dir_ + "/bin/chown").c_str(), 0755), 0);
    old_path_ = ::getenv("PATH");
    ::setenv("PATH", (dir_ + "/bin:" + old_path_).c_str(), 1);
    ::unsetenv("FAIL_CHOWN");
    ASSERT_TRUE(WriteFile(dir_ + "/db/.keep", ""));
    conf_.Set("mysql.data_dir", dir_ + "/db");
    conf_.Set("mysql.mysql_config_path", dir_ + "/my.cnf");
    Services services{nullptr, &conf_, nullptr};
    services.recovery_lock = dir_ + "/lock/recovery.lock";
    services_ = std::make_shared<Services>(std::move(services));
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAIL_CHOWN");
    ::unsetenv("HOLD_CHOWN");
  }
  SslHandler Handler() { return SslHandler(services_); }
  // A set the server can start with: the test CA, and the server's or the
  // client's certificate with its own key.
  static CertDTO ServerSet() {
    const auto& c = kit::testing::GetTestCerts();
    return {ReadFile(c.ca), ReadFile(c.server_cert), ReadFile(c.server_key)};
  }
  static CertDTO ClientSet() {
    const auto& c = kit::testing::GetTestCerts();
    return {ReadFile(c.ca), ReadFile(c.client_cert), ReadFile(c.client_key)};
  }
  // The names in the data folder: nothing staged is left beside the set.
  std::vector<std::string> DbNames() const {
    auto names = utils::ReadDirNames(dir_ + "/db");
    return names ? *names : std::vector<std::string>{"<unreadable>"};
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  kit::testing::TempDir tmp_{"velko-ssl"};
  std::string dir_, old_path_;
  config::Store conf_;
  ServicesPtr services_;
};

TEST_F(SslHandlerTest, AddWritesFilesHandsThemOverAndAddsOptions) {
  ASSERT_TRUE(WriteFile(dir_ + "/my.cnf", "[mysqld]\nport=3306\n"));
  // An existing key file readable by all is narrowed before it is written;
  // one owned by another account never holds the new key: it is written
  // into a file of the operator's own until chown hands it over.
  ASSERT_TRUE(WriteFile(dir_ + "/db/server.pem", "old"));
  ASSERT_EQ(::chmod((dir_ + "/db/server.pem").c_str(), 0644), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir_ + "/db/server.pem").c_str(), 4242, 4242), 0);
  }
  // A certificate followed by its chain, and a CA text with text around its
  // block, load whole.
  CertDTO set = ServerSet();
  set.Cert += set.Ca;
  set.Ca = "issuer: test CA\n" + set.Ca + "\n";
  auto r = Handler().AddSSL(set);
  ASSERT_TRUE(r) << r.error().Text();
  const std::string db = dir_ + "/db";
  EXPECT_EQ(ReadFile(db + "/ca.pem"), set.Ca);
  EXPECT_EQ(ReadFile(db + "/server.crt"), set.Cert);
  EXPECT_EQ(ReadFile(db + "/server.pem"), set.Key);
  EXPECT_EQ(Mode(db + "/ca.pem"), 0755u);
  EXPECT_EQ(Mode(db + "/server.pem"), 0600u);
  // Each file is handed over before it takes its name.
  const std::string chowned = ReadFile(dir_ + "/chown.log");
  std::size_t at = 0;
  for (const char* name : {"ca.pem", "server.crt", "server.pem"}) {
    const std::string line = "-R mysql.mysql " + db + "/." + name + ".tmp-";
    EXPECT_EQ(chowned.find(line, at), at) << chowned;
    at = chowned.find('\n', at) + 1;
  }
  EXPECT_EQ(at, chowned.size()) << chowned;
  const std::string me = std::to_string(::geteuid());
  EXPECT_EQ(ReadFile(dir_ + "/stat.log"), me + " 755\n" + me + " 755\n" + me + " 600\n");
  EXPECT_EQ(DbNames(), (std::vector<std::string>{".keep", "ca.pem", "server.crt", "server.pem"}));
  const std::string cnf = ReadFile(dir_ + "/my.cnf");
  EXPECT_EQ(cnf.rfind("[mysqld]\nport=3306\n", 0), 0u) << cnf;
  for (const std::string& line : {"ssl-ca=" + db + "/ca.pem", "ssl-cert=" + db + "/server.crt",
                                  "ssl-key=" + db + "/server.pem"}) {
    EXPECT_NE(cnf.find(line), std::string::npos) << cnf;
  }
}

TEST_F(SslHandlerTest, AddFailures) {
  struct Case {
    const char* name;
    std::string data_dir;
    const char* fail_chown;
    std::string cnf;  // empty: no option file
    std::string code, message;
  };
  const std::string db = dir_ + "/db";
  const std::vector<Case> cases = {
      {"data folder missing", dir_ + "/nope", "", "x\n", "700057", "save ca.pem failed"},
      {"chown of the key fails", db, "server.pem", "x\n", "700057", "save ca.pem failed"},
      {"option file missing", db, "", "", "700005", "set variables failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf_.Set("mysql.data_dir", c.data_dir);
    if (*c.fail_chown) {
      ::setenv("FAIL_CHOWN", c.fail_chown, 1);
    } else {
      ::unsetenv("FAIL_CHOWN");
    }
    ::unlink((dir_ + "/my.cnf").c_str());
    if (!c.cnf.empty()) {
      ASSERT_TRUE(WriteFile(dir_ + "/my.cnf", c.cnf));
    }
    auto r = Handler().AddSSL(ServerSet());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().Text().rfind(c.message, 0), 0u) << r.error().Text();
  }
}

TEST_F(SslHandlerTest, AddWithAnEmptyMemberIsRefusedAndWritesNothing) {
  const std::string db = dir_ + "/db";
  const std::string cnf = "[mysqld]\nport=3306\n";
  ASSERT_TRUE(WriteFile(dir_ + "/my.cnf", cnf));
  ASSERT_TRUE(WriteFile(db + "/ca.pem", "OLD-CA"));
  ASSERT_TRUE(WriteFile(db + "/server.crt", "OLD-CERT"));
  ASSERT_TRUE(WriteFile(db + "/server.pem", "OLD-KEY"));
  const struct {
    CertDTO req;
    const char* message;
  } cases[] = {
      {{"", "CERT", "KEY"}, "add ssl failed, missing or empty: ca"},
      {{"CA", "", "KEY"}, "add ssl failed, missing or empty: cert"},
      {{"CA", "CERT", ""}, "add ssl failed, missing or empty: key"},
      {{"", "", ""}, "add ssl failed, missing or empty: ca, cert, key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = Handler().AddSSL(c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "700057");
    EXPECT_EQ(r.error().Text(), c.message);
    EXPECT_EQ(ReadFile(db + "/ca.pem"), "OLD-CA");
    EXPECT_EQ(ReadFile(db + "/server.crt"), "OLD-CERT");
    EXPECT_EQ(ReadFile(db + "/server.pem"), "OLD-KEY");
    EXPECT_EQ(ReadFile(dir_ + "/my.cnf"), cnf);
    EXPECT_NE(::access((dir_ + "/chown.log").c_str(), F_OK), 0);  // nothing handed over
  }
}

// The server's group naming other files is not what ADD_SSL asked for: it
// fails and leaves the file as it was; once REMOVE_SSL took those lines
// out, ADD_SSL puts its own in.
TEST_F(SslHandlerTest, AddRefusesOtherFilesAndRemoveTakesThemOut) {
  const std::string cnf = dir_ + "/my.cnf";
  const std::string before =
      "[client]\nssl-ca=/client/ca.pem\n[mysqld]\n  ssl-key=/old/key.pem\nport=1\n\tssl-ca=/old/ca.pem\n";
  ASSERT_TRUE(WriteFile(cnf, before));
  const CertDTO set = ServerSet();
  auto added = Handler().AddSSL(set);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().code(), "700005");
  EXPECT_EQ(added.error().Text(),
            "set variables failed: the [mysqld] group of " + cnf + " already sets ssl-ca=/old/ca.pem");
  EXPECT_EQ(ReadFile(cnf), before);
  EXPECT_EQ(ReadFile(dir_ + "/db/server.pem"), set.Key);
  EXPECT_EQ(Mode(dir_ + "/db/server.pem"), 0600u);  // a new key file

  ASSERT_TRUE(Handler().RemoveSSL());
  EXPECT_EQ(ReadFile(cnf), "[client]\nssl-ca=/client/ca.pem\n[mysqld]\nport=1\n");
  EXPECT_EQ(ReadFile(dir_ + "/db/server.pem"), set.Key);  // files stay
  ASSERT_TRUE(Handler().AddSSL(set));
  const std::string db = dir_ + "/db";
  EXPECT_EQ(ReadFile(cnf), "[client]\nssl-ca=/client/ca.pem\n[mysqld]\nport=1\nssl-ca=" + db +
                               "/ca.pem\nssl-cert=" + db + "/server.crt\nssl-key=" + db +
                               "/server.pem\n");

  conf_.Set("mysql.mysql_config_path", dir_ + "/missing.cnf");
  auto r = Handler().RemoveSSL();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "700058");
  EXPECT_EQ(r.error().Text().rfind("remove SSL failed: ", 0), 0u) << r.error().Text();
}

// A set the server could not start with, a name in the data folder that is a
// link or no regular file, and a write that fails on the way: refused, and
// the old set stays whole, with nothing handed over, nothing left beside it
// and nothing written where a link leads.
TEST_F(SslHandlerTest, AddWritesTheWholeSetOrNothing) {
  const std::string db = dir_ + "/db";
  const std::string cnf = "[mysqld]\nport=3306\n";
  const std::string outside = dir_ + "/outside.pem";
  const CertDTO good = ServerSet();
  CertDTO other_key = good;
  other_key.Key = ClientSet().Key;
  CertDTO no_key = good;
  no_key.Key = "this is not a key";
  CertDTO no_cert = good;
  no_cert.Cert = good.Key;
  CertDTO no_ca = good;
  no_ca.Ca = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // The server reads every block of its CA and certificate files: one that
  // does not load after a good certificate keeps it from starting.
  CertDTO broken_ca = good;
  broken_ca.Ca += no_ca.Ca;
  CertDTO broken_chain = good;
  broken_chain.Cert += "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  // Text before the PEM block is allowed; it makes the key the largest file.
  CertDTO big_key = good;
  for (int i = 0; i < 128; ++i) big_key.Key.insert(0, std::string(63, '#') + "\n");
  struct Case {
    const char* name;
    CertDTO req;
    std::function<void()> arrange;
    std::string message;
    std::size_t file_limit = 0;  // writes beyond it fail, as on a full disk
  };
  const std::vector<Case> cases = {
      {"key of another certificate", other_key, {},
       "add ssl failed, tls: private key does not match public key"},
      {"key that is no key", no_key, {}, "add ssl failed, tls: failed to find any PEM data in key input: "},
      {"certificate that is no certificate", no_cert, {},
       "add ssl failed, tls: failed to find any PEM data in certificate input: "},
      {"CA that is no certificate", no_ca, {},
       "add ssl failed, the CA certificate PEM data holds a block that does not load: "},
      {"CA with a broken block after its certificate", broken_ca, {},
       "add ssl failed, the CA certificate PEM data holds a block that does not load: "},
      {"certificate with a broken block after it", broken_chain, {},
       "add ssl failed, tls: the certificate input holds a PEM block that does not load: "},
      {"ca.pem a link", good,
       [&] {
         ASSERT_EQ(::unlink((db + "/ca.pem").c_str()), 0);
         ASSERT_EQ(::symlink(outside.c_str(), (db + "/ca.pem").c_str()), 0);
       },
       "save ca.pem failed"},
      {"server.pem a link", good,
       [&] {
         ASSERT_EQ(::unlink((db + "/server.pem").c_str()), 0);
         ASSERT_EQ(::symlink(outside.c_str(), (db + "/server.pem").c_str()), 0);
       },
       "save server.pem failed"},
      {"server.crt a folder", good,
       [&] {
         ASSERT_EQ(::unlink((db + "/server.crt").c_str()), 0);
         ASSERT_EQ(::mkdir((db + "/server.crt").c_str(), 0755), 0);
       },
       "save server.crt failed"},
      {"the key's write fails", big_key, {}, "save server.pem failed", 4096},
      {"the key's hand-over fails", good, [] { ::setenv("FAIL_CHOWN", "server.pem", 1); },
       "save ca.pem failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("FAIL_CHOWN");
    ASSERT_EQ(std::system(("rm -rf '" + db + "' '" + dir_ + "/chown.log'").c_str()), 0);
    ASSERT_TRUE(WriteFile(dir_ + "/my.cnf", cnf));
    ASSERT_TRUE(WriteFile(outside, "NOT YOURS"));
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    ASSERT_TRUE(WriteFile(db + "/ca.pem", "OLD-CA"));
    ASSERT_TRUE(WriteFile(db + "/server.crt", "OLD-CERT"));
    ASSERT_TRUE(WriteFile(db + "/server.pem", "OLD-KEY"));
    if (c.arrange) c.arrange();
    const std::vector<std::string> names = DbNames();
    kit::Result<void> r;
    {
      std::optional<kit::testing::FileSizeLimit> full;
      if (c.file_limit) full.emplace(c.file_limit);
      r = Handler().AddSSL(c.req);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "700057");
    EXPECT_EQ(r.error().Text().rfind(c.message, 0), 0u) << r.error().Text();
    for (const auto& [name, old] : std::vector<std::pair<std::string, std::string>>{
             {"ca.pem", "OLD-CA"}, {"server.crt", "OLD-CERT"}, {"server.pem", "OLD-KEY"}}) {
      struct stat st {};
      if (::lstat((db + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_EQ(ReadFile(db + "/" + name), old) << name;
      }
    }
    EXPECT_EQ(DbNames(), names);
    EXPECT_EQ(ReadFile(outside), "NOT YOURS");
    EXPECT_EQ(Mode(outside), 0644u);
    EXPECT_EQ(ReadFile(dir_ + "/my.cnf"), cnf);
    if (std::string_view(c.name).find("hand-over") == std::string_view::npos) {
      EXPECT_NE(::access((dir_ + "/chown.log").c_str(), F_OK), 0);  // nothing handed over
    }
  }
}

// While a recovery holds its lock, or a restore's mark stands, ADD_SSL and
// REMOVE_SSL change nothing: the data directory may be set aside.
TEST_F(SslHandlerTest, RefusedWhileARecoveryRuns) {
  const std::string db = dir_ + "/db";
  const std::string cnf = "[mysqld]\nssl-ca=" + db + "/ca.pem\n";
  ASSERT_TRUE(WriteFile(dir_ + "/my.cnf", cnf));
  ASSERT_TRUE(WriteFile(db + "/ca.pem", "OLD-CA"));
  const std::string lock = services_->recovery_lock;
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "lock held" : "mark stands");
    std::optional<utils::RunLock> recovery;
    if (held) {
      auto taken = utils::RunLock::TryTake(lock);
      ASSERT_TRUE(taken && *taken);
      recovery = std::move(**taken);
    } else {
      ASSERT_TRUE(WriteFile(RestoreMarkOf(lock),
                            "phase=moving\ndata_dir=" + db + "\nset_aside=" + dir_ +
                                "/.db.before-recovery\ninside=false\n"));
    }
    const std::string why = held ? "a recovery is running" : "a restore of the data directory";
    auto added = Handler().AddSSL(ServerSet());
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().code(), "700057");
    EXPECT_EQ(added.error().Text().rfind("add ssl failed, " + why, 0), 0u) << added.error().Text();
    auto removed = Handler().RemoveSSL();
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code(), "700058");
    EXPECT_EQ(removed.error().Text().rfind("remove SSL failed: " + why, 0), 0u)
        << removed.error().Text();
    EXPECT_EQ(ReadFile(db + "/ca.pem"), "OLD-CA");
    EXPECT_EQ(DbNames(), (std::vector<std::string>{".keep", "ca.pem"}));
    EXPECT_EQ(ReadFile(dir_ + "/my.cnf"), cnf);
    EXPECT_NE(::access((dir_ + "/chown.log").c_str(), F_OK), 0);
    ::unlink(RestoreMarkOf(lock).c_str());
  }
  // Once it has ended, both run again.
  EXPECT_TRUE(Handler().RemoveSSL());
}

// An ADD_SSL whose process ended between the renames of its files (here
// after ca.pem and server.crt, with server.pem still old) is made whole at
// the next start: the old set again, nothing left beside it. A set that
// cannot be made whole raises the alert, is left as it is, and refuses the
// next ADD_SSL.
TEST_F(SslHandlerTest, AddCutShortInItsCommitIsMadeWholeAtTheNextStart) {
  const std::string db = dir_ + "/db";
  const std::string record = TlsSetRecordOf(services_->recovery_lock);
  const CertDTO next = ClientSet();
  const auto cut_after_two = [&] {
    ASSERT_TRUE(WriteFile(db + "/ca.pem", "OLD-CA"));
    ASSERT_TRUE(WriteFile(db + "/server.crt", "OLD-CERT"));
    ASSERT_TRUE(WriteFile(db + "/server.pem", "OLD-KEY"));
    const pid_t child = ::fork();
    if (child == 0) {
      utils::FileSet set(record);
      set.SetRenameHook([](std::size_t placed) {
        if (placed == 2) ::_exit(0);
      });
      const bool staged = set.Stage(db + "/ca.pem", next.Ca) &&
                          set.Stage(db + "/server.crt", next.Cert) &&
                          set.Stage(db + "/server.pem", next.Key);
      (void)set.Commit();
      ::_exit(staged ? 3 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(ReadFile(db + "/server.crt"), next.Cert);
    ASSERT_EQ(ReadFile(db + "/server.pem"), "OLD-KEY");
  };
  std::vector<std::string> alerts;
  const auto alert = [&](const std::string& message) { alerts.push_back(message); };

  cut_after_two();
  ASSERT_TRUE(FinishCutRestoreAtStart(services_, alert));
  EXPECT_EQ(ReadFile(db + "/ca.pem"), "OLD-CA");
  EXPECT_EQ(ReadFile(db + "/server.crt"), "OLD-CERT");
  EXPECT_EQ(ReadFile(db + "/server.pem"), "OLD-KEY");
  EXPECT_EQ(DbNames(), (std::vector<std::string>{".keep", "ca.pem", "server.crt", "server.pem"}));
  EXPECT_FALSE(utils::ExistsPath(record));
  EXPECT_TRUE(alerts.empty());

  cut_after_two();
  ASSERT_EQ(::unlink((db + "/server.pem").c_str()), 0);
  const std::vector<std::string> names = DbNames();
  ASSERT_TRUE(FinishCutRestoreAtStart(services_, alert));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find("cannot be made whole"), std::string::npos) << alerts[0];
  EXPECT_EQ(DbNames(), names);
  EXPECT_TRUE(utils::ExistsPath(record));
  ASSERT_TRUE(WriteFile(dir_ + "/my.cnf", "[mysqld]\n"));
  auto added = Handler().AddSSL(ServerSet());
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().code(), "700057");
  EXPECT_NE(added.error().Text().find("cannot be made whole"), std::string::npos)
      << added.error().Text();
  EXPECT_EQ(DbNames(), names);
  EXPECT_EQ(ReadFile(dir_ + "/my.cnf"), "[mysqld]\n");
}

// A record that names another file than the three of the data directory
// (here the option file, with hidden names of the right form beside it)
// is not acted on: nothing changes and the record stays.
TEST_F(SslHandlerTest, RecordNamingAnotherFileIsNotActedOn) {
  const std::string record = TlsSetRecordOf(services_->recovery_lock);
  const std::string cnf = dir_ + "/my.cnf";
  const std::string kept = dir_ + "/.my.cnf.old-AAAAAAAA";
  ASSERT_TRUE(WriteFile(cnf, "[mysqld]\n"));
  ASSERT_TRUE(WriteFile(kept, "OLD"));
  const std::string text = "phase=commit\nfile=" + cnf + "\nstaged=" + dir_ +
                           "/.my.cnf.tmp-AAAAAAAA\nkept=" + kept + "\n";
  ASSERT_TRUE(utils::MkdirAll(utils::FolderOf(record), false));
  ASSERT_TRUE(WriteFile(record, text));
  auto r = FinishCutTlsSet(*services_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find(cnf + " is not a file of this set"), std::string::npos)
      << r.error().Text();
  EXPECT_EQ(ReadFile(cnf), "[mysqld]\n");
  EXPECT_EQ(ReadFile(kept), "OLD");
  EXPECT_EQ(ReadFile(record), text);
}

// Two requests at once never mix their sets: the second one waits while
// the first hands its files over (held there), then writes its own whole;
// the files on disk are its certificate with its own key.
TEST_F(SslHandlerTest, ConcurrentAddsLeaveAMatchingSet) {
  ASSERT_TRUE(WriteFile(dir_ + "/my.cnf", "[mysqld]\n"));
  const std::string db = dir_ + "/db";
  const std::string hold = dir_ + "/hold";
  ASSERT_TRUE(WriteFile(hold, ""));
  ::setenv("HOLD_CHOWN", hold.c_str(), 1);
  const CertDTO first = ServerSet(), second = ClientSet();
  kit::Result<void> results[2];
  std::thread one([&] { results[0] = Handler().AddSSL(first); });
  // The first request is held in its first hand-over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::access((hold + ".held").c_str(), F_OK) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::access((hold + ".held").c_str(), F_OK), 0);
  std::thread two([&] { results[1] = Handler().AddSSL(second); });
  one.join();
  two.join();
  ASSERT_TRUE(results[0]) << results[0].error().Text();
  ASSERT_TRUE(results[1]) << results[1].error().Text();
  // One request's hand-overs after the other's, never between them.
  std::vector<std::string> order;
  std::istringstream log(ReadFile(dir_ + "/chown.log"));
  for (std::string line; std::getline(log, line);) {
    for (const char* name : {"ca.pem", "server.crt", "server.pem"}) {
      if (line.find(std::string("/.") + name + ".tmp-") != std::string::npos) order.push_back(name);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ca.pem", "server.crt", "server.pem", "ca.pem",
                                             "server.crt", "server.pem"}));
  EXPECT_EQ(ReadFile(db + "/server.crt"), second.Cert);
  EXPECT_EQ(ReadFile(db + "/server.pem"), second.Key);
  EXPECT_EQ(DbNames(), (std::vector<std::string>{".keep", "ca.pem", "server.crt", "server.pem"}));
}

TEST_F(SslHandlerTest, AllowListAppliedOrPutBack) {
  kit::testing::FakeDataPlane::Options o;
  o.password = "dp-pass";
  kit::testing::FakeDataPlane dp(o);
  ASSERT_TRUE(dp.AddBackend("mysql"));
  ASSERT_TRUE(dp.AddFrontend("fe", "127.0.0.1:1", "mysql"));
  ASSERT_TRUE(dp.Start());
  const std::string file = dir_ + "/allow.lst";
  conf_.Set("proxy.allowlist_file_path", file);
  conf_.Set("proxy.dataplane_apihost", dp.BaseUrl());
  conf_.Set("proxy.username", "admin");
  conf_.Set("proxy.password", "dp-pass");
  conf_.Set("proxy.frontend_name", "fe");

  ASSERT_TRUE(Handler().SetAllowList({{"10.0.0.1", "10.0.0.2"}}));
  EXPECT_EQ(ReadFile(file), "10.0.0.1\n10.0.0.2");
  EXPECT_EQ(Mode(file), 0644u);
  EXPECT_EQ(dp.Rules("fe").size(), 2u);
  EXPECT_EQ(dp.Transactions(), 0u);

  // A refused commit puts the old list back.
  dp.FailNext("PUT", "transactions", 500, R"({"code":500,"message":"reload failed"})");
  auto r = Handler().SetAllowList({{"10.9.9.9"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "700046");
  EXPECT_EQ(r.error().Text().rfind("set allow list failed, cause: ", 0), 0u);
  EXPECT_EQ(ReadFile(file), "10.0.0.1\n10.0.0.2");

  // An unknown frontend: the rule change fails, the file is put back.
  conf_.Set("proxy.frontend_name", "nope");
  EXPECT_FALSE(Handler().SetAllowList({{"10.9.9.9"}}));
  EXPECT_EQ(ReadFile(file), "10.0.0.1\n10.0.0.2");
}

}  // namespace
}  // namespace velko::handlers
