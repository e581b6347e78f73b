#include "velko-binary-operator/pkg/config/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace velko::config {
namespace {

using kit::testing::WriteFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for a condition that another thread brings about, at most 5 s.
bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

constexpr std::string_view kApp = R"(
cluster_id = "c1"
self_healing = true
backup_increment_compress_rate = 0

[MySQL]
Host = "10.0.0.1:3306"
password = "plain"
max_openconns = 20
ssl = "true"
binlog_clean_condition_disk_usage_ratio = 9000000000
ratio = 2.5

[schedule]
heartbeat = 5
)";

class StoreTest : public ::testing::Test {
 protected:
  std::string P(std::string_view n) const { return tmp_.path() + "/" + std::string(n); }
  kit::testing::TempDir tmp_{"velko-store"};
};

TEST_F(StoreTest, TypedReadsByDottedKeyWithoutRegardToCase) {
  WriteFile(P("app.toml"), kApp);
  Store s;
  ASSERT_TRUE(s.Load(P("app.toml")).has_value());
  EXPECT_EQ(s.GetString("cluster_id"), "c1");
  EXPECT_EQ(s.GetString("mysql.host"), "10.0.0.1:3306");
  EXPECT_EQ(s.GetString("MYSQL.HOST"), "10.0.0.1:3306");
  EXPECT_EQ(s.GetInt("mysql.max_openconns"), 20);
  EXPECT_EQ(s.GetString("mysql.max_openconns"), "20");
  EXPECT_TRUE(s.GetBool("self_healing"));
  EXPECT_TRUE(s.GetBool("mysql.ssl"));  // a text that reads as a boolean
  EXPECT_EQ(s.GetInt64("mysql.binlog_clean_condition_disk_usage_ratio"), 9000000000);
  EXPECT_EQ(s.GetInt("mysql.binlog_clean_condition_disk_usage_ratio"), 0);  // beyond int
  EXPECT_EQ(s.GetString("mysql.ratio"), "2.5");
  EXPECT_EQ(s.GetInt("backup_increment_compress_rate"), 0);
  EXPECT_TRUE(s.IsSet("schedule.heartbeat"));

  // Missing keys and values that do not convert read as empty, 0 or false.
  EXPECT_EQ(s.GetString("mysql.missing"), "");
  EXPECT_EQ(s.GetString("nothing.at.all"), "");
  EXPECT_EQ(s.GetString("mysql"), "");  // a table is no text
  EXPECT_EQ(s.GetInt("mysql.host"), 0);
  EXPECT_FALSE(s.GetBool("mysql.host"));
  EXPECT_EQ(s.GetInt("cluster_id.sub"), 0);
  EXPECT_FALSE(s.IsSet("mysql.missing"));
}

TEST_F(StoreTest, LoadFailures) {
  Store s;
  auto no_dot = s.Load(P("app"));
  ASSERT_FALSE(no_dot.has_value());
  EXPECT_EQ(no_dot.error().Text(), "invalid config path '" + P("app") + "'");
  EXPECT_FALSE(s.Load("/etc.d/app").has_value());  // the dot must be in the last element

  EXPECT_FALSE(s.Load(P("missing.toml")).has_value());
  WriteFile(P("bad.toml"), "[mysql\nhost = 1");
  EXPECT_FALSE(s.Load(P("bad.toml")).has_value());
  EXPECT_EQ(s.GetString("mysql.host"), "");

  // A failed read keeps the values read before.
  WriteFile(P("app.toml"), kApp);
  ASSERT_TRUE(s.Load(P("app.toml")).has_value());
  WriteFile(P("app.toml"), "cluster_id = ");
  EXPECT_FALSE(s.Read().has_value());
  EXPECT_EQ(s.GetString("cluster_id"), "c1");
}

TEST_F(StoreTest, OverridesWinSurviveRereadsAndAreWritten) {
  WriteFile(P("app.toml"), kApp);
  Store s(0600);
  ASSERT_TRUE(s.Load(P("app.toml")).has_value());
  s.Set("MySQL.Password", "from memory");
  s.Set("remote.signature_key", "0123456789abcdef");
  s.Set("schedule.heartbeat", "7");
  EXPECT_EQ(s.GetString("mysql.password"), "from memory");
  EXPECT_EQ(s.GetInt("schedule.heartbeat"), 7);
  ASSERT_TRUE(s.Read().has_value());
  EXPECT_EQ(s.GetString("mysql.password"), "from memory");

  ASSERT_TRUE(s.Write().has_value());
  Store back;
  ASSERT_TRUE(back.Load(P("app.toml")).has_value());
  EXPECT_EQ(back.GetString("mysql.password"), "from memory");
  EXPECT_EQ(back.GetString("remote.signature_key"), "0123456789abcdef");
  EXPECT_EQ(back.GetString("mysql.host"), "10.0.0.1:3306");
  EXPECT_EQ(back.GetInt("mysql.max_openconns"), 20);
  EXPECT_EQ(back.GetInt64("mysql.binlog_clean_condition_disk_usage_ratio"), 9000000000);
  EXPECT_TRUE(back.GetBool("self_healing"));

  // A file the store has to create is private to its owner.
  fs::remove(P("app.toml"));
  ASSERT_TRUE(s.Write().has_value());
  struct stat st {};
  ASSERT_EQ(::stat(P("app.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Files are written in place, as an editor that keeps the file does, unless
// a test says otherwise.
using WatchTest = StoreTest;

TEST_F(WatchTest, ChangesAreReadAndOverridesStay) {
  WriteFile(P("app.toml"), "[schedule]\nheartbeat = 5\n[mysql]\npassword = \"ENC(abc)\"\n");
  Store s;
  ASSERT_TRUE(s.Load(P("app.toml")).has_value());
  s.Set("mysql.password", "plain secret");
  ASSERT_TRUE(s.Watch().has_value());
  EXPECT_TRUE(s.Watching());

  WriteFile(P("app.toml"), "[schedule]\nheartbeat = 9\n[mysql]\npassword = \"ENC(def)\"\n");
  EXPECT_TRUE(Eventually([&] { return s.GetInt("schedule.heartbeat") == 9; }));
  EXPECT_EQ(s.GetString("mysql.password"), "plain secret");

  // A file that does not parse leaves the values; the next good one is read.
  WriteFile(P("app.toml"), "[schedule\n");
  WriteFile(P("app.toml"), "[schedule]\nheartbeat = 11\n");
  EXPECT_TRUE(Eventually([&] { return s.GetInt("schedule.heartbeat") == 11; }));

  // Replaced by a rename, as many editors save.
  WriteFile(P(".app.toml.swp"), "[schedule]\nheartbeat = 12\n");
  fs::rename(P(".app.toml.swp"), P("app.toml"));
  EXPECT_TRUE(Eventually([&] { return s.GetInt("schedule.heartbeat") == 12; }));

  // Other files of the folder change nothing.
  WriteFile(P("other.toml"), "[schedule]\nheartbeat = 99\n");
  WriteFile(P("app.toml"), "[schedule]\nheartbeat = 13\n");
  EXPECT_TRUE(Eventually([&] { return s.GetInt("schedule.heartbeat") == 13; }));
}

// The layout of a mounted configuration volume: app.toml -> ..data/app.toml,
// ..data -> a versioned folder, swapped by renaming a new link over ..data.
TEST_F(WatchTest, SwappedLinkIsFollowed) {
  fs::create_directories(P("v1"));
  fs::create_directories(P("v2"));
  WriteFile(P("v1/app.toml"), "cluster_id = \"one\"\n");
  WriteFile(P("v2/app.toml"), "cluster_id = \"two\"\n");
  fs::create_directory_symlink("v1", P("..data"));
  fs::create_symlink("..data/app.toml", P("app.toml"));
  Store s;
  ASSERT_TRUE(s.Load(P("app.toml")).has_value());
  EXPECT_EQ(s.GetString("cluster_id"), "one");
  ASSERT_TRUE(s.Watch().has_value());

  fs::create_directory_symlink("v2", P("..data_tmp"));
  fs::rename(P("..data_tmp"), P("..data"));
  EXPECT_TRUE(Eventually([&] { return s.GetString("cluster_id") == "two"; }));
  fs::remove_all(P("v1"));
  EXPECT_TRUE(s.Watching());
}

TEST_F(WatchTest, RemovalEndsTheWatch) {
  WriteFile(P("app.toml"), "cluster_id = \"one\"\n");
  Store s;
  ASSERT_TRUE(s.Load(P("app.toml")).has_value());
  ASSERT_TRUE(s.Watch().has_value());
  fs::remove(P("app.toml"));
  EXPECT_TRUE(Eventually([&] { return !s.Watching(); }));
  EXPECT_EQ(s.GetString("cluster_id"), "one");
}

// Reads while the file is read again: every key comes from one file or the other.
TEST_F(StoreTest, ReadsAreWholeWhileTheFileIsReadAgain) {
  WriteFile(P("a.toml"), "[x]\na = 1\nb = 1\n");
  Store s;
  ASSERT_TRUE(s.Load(P("a.toml")).has_value());
  std::atomic<bool> stop{false};
  std::thread reloader([&] {
    for (int i = 2; i < 200; ++i) {
      WriteFile(P("a.toml"), "[x]\na = " + std::to_string(i) + "\nb = " + std::to_string(i) + "\n");
      (void)s.Read();
    }
    stop = true;
  });
  while (!stop) {
    const int a = s.GetInt("x.a");
    EXPECT_GE(a, 1);
    s.Set("y", std::to_string(a));
  }
  reloader.join();
  EXPECT_EQ(s.GetInt("x.b"), 199);
}

}  // namespace
}  // namespace velko::config
