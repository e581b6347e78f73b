// KeepTlsFiles on temporary folders: which files named by the option file
// are brought from the old data into the restored data directory.
#include "velko-binary-operator/pkg/handlers/restore_tls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace velko::handlers {
namespace {

namespace fs = std::filesystem;
using kit::testing::ReadFile;
using kit::testing::WriteFile;

TEST(KeepTlsFilesTest, BringsWhatTheRestoreLacksFromTheOldData) {
  kit::testing::TempDir tmp("velko-keep-tls");
  ASSERT_FALSE(tmp.path().empty());
  const std::string data = tmp.path() + "/data";
  const std::string old = tmp.path() + "/.data.before-recovery";
  const std::string cnf = tmp.path() + "/my.cnf";
  // The old data: a key, a certificate in a folder of its own, a CA that
  // is a link, and a file outside the data directory named too.
  ASSERT_TRUE(WriteFile(old + "/server.pem", "KEY"));
  ASSERT_EQ(::chmod((old + "/server.pem").c_str(), 0600), 0);
  ASSERT_TRUE(WriteFile(old + "/certs/server.crt", "CERT"));
  ASSERT_EQ(::chmod((old + "/certs").c_str(), 0750), 0);
  fs::create_symlink("/etc/ssl/ca.pem", old + "/ca.pem");
  ASSERT_TRUE(WriteFile(old + "/carried.pem", "OLD"));
  // The restored data carries one of them itself: only part of the set,
  // which then comes whole from the old data.
  ASSERT_TRUE(WriteFile(data + "/carried.pem", "RESTORED"));
  // Each spelling of a key counts; a client group's lines and a file
  // outside the data directory do not.
  ASSERT_TRUE(WriteFile(cnf, "[client]\nssl-key=" + data + "/client.pem\n[mysqld]\n"
                             "ssl-key=" + data + "/server.pem\nssl_cert=certs/server.crt\n"
                             "ssl-ca=\"" + data + "//./ca.pem\"\nssl_key=" + data +
                             "/carried.pem\nssl_ca=" + tmp.path() + "/outside.pem\n"));
  ASSERT_TRUE(KeepTlsFiles(kit::Context(), cnf, data + "/", old));
  EXPECT_EQ(ReadFile(data + "/server.pem"), "KEY");
  struct stat st {};
  ASSERT_EQ(::stat((data + "/server.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(data + "/certs/server.crt"), "CERT");
  ASSERT_EQ(::stat((data + "/certs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(fs::read_symlink(data + "/ca.pem"), "/etc/ssl/ca.pem");
  EXPECT_EQ(ReadFile(data + "/carried.pem"), "OLD");
  EXPECT_FALSE(fs::exists(data + "/client.pem"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/outside.pem"));

  // A restore that carries the whole set keeps its own.
  ASSERT_TRUE(WriteFile(data + "/server.pem", "RESTORED-KEY"));
  ASSERT_TRUE(WriteFile(data + "/carried.pem", "RESTORED"));
  ASSERT_TRUE(KeepTlsFiles(kit::Context(), cnf, data, old));
  EXPECT_EQ(ReadFile(data + "/server.pem"), "RESTORED-KEY");
  EXPECT_EQ(ReadFile(data + "/carried.pem"), "RESTORED");

  // No option file: nothing to keep.
  EXPECT_TRUE(KeepTlsFiles(kit::Context(), tmp.path() + "/none.cnf", data, old));
  EXPECT_TRUE(KeepTlsFiles(kit::Context(), "", data, old));
}

}  // namespace
}  // namespace velko::handlers
