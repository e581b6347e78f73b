// Rotation of the log file by size and age.

#include "kit/log/log_fixture.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace kit::log {
namespace {

SystemTime At(int y, unsigned m, unsigned d, int h, int min, int s, int ms) {
  using namespace std::chrono;
  return SystemTime(sys_days(year(y) / m / d) + hours(h) + minutes(min) + seconds(s) +
                    milliseconds(ms));
}

class RotateTest : public LogFixture {
 protected:
  RotatingFile::Options Opts(std::int64_t max_bytes, int backups, int age_days) {
    RotatingFile::Options o;
    o.path = (dir_ / "logs" / "default.log").string();
    o.max_bytes = max_bytes;
    o.max_backups = backups;
    o.max_age_days = age_days;
    o.clock = [this] { return now_; };
    return o;
  }
  std::vector<std::string> Backups() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
      std::string n = e.path().filename().string();
      if (n.starts_with("default-")) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  SystemTime now_ = At(2024, 1, 31, 9, 5, 0, 123);
};

TEST_F(RotateTest, RotatesBeforeExceedingMaxSize) {
  fs::create_directories(dir_ / "logs");
  std::ofstream(dir_ / "logs" / "default.log") << "old\n";  // appended to
  RotatingFile f(Opts(12, 0, 0));
  ASSERT_TRUE(f.Write("aaaa\n"));          // 9 bytes
  ASSERT_TRUE(f.Write("bbb\n"));           // 13 would exceed: rotate first
  ASSERT_TRUE(f.Write("cccccccc"));        // exactly 12: no rotation
  EXPECT_FALSE(f.Write("0123456789abc"));  // longer than a whole file: lost

  EXPECT_EQ(Backups(), std::vector<std::string>{"default-2024-01-31T09-05-00.123.log"});
  EXPECT_EQ(ReadAll(dir_ / "logs/default-2024-01-31T09-05-00.123.log"), "old\naaaa\n");
  EXPECT_EQ(ReadAll(dir_ / "logs/default.log"), "bbb\ncccccccc");

  EXPECT_EQ(RotatingFile::BackupName("/x/app", At(2023, 12, 1, 23, 59, 59, 7)),
            "/x/app-2023-12-01T23-59-59.007");
  EXPECT_EQ(RotatingFile::BackupName("/x.d/a.b.log", At(2023, 12, 1, 0, 0, 0, 0)),
            "/x.d/a.b-2023-12-01T00-00-00.000.log");
}

TEST_F(RotateTest, KeepsNewestMaxBackups) {
  RotatingFile f(Opts(4, 2, 0));
  fs::create_directories(dir_ / "logs");
  std::ofstream(dir_ / "logs" / "default-notatime.log") << "keep";
  std::ofstream(dir_ / "logs" / "other.log") << "keep";
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(f.Write("abc\n"));
    now_ += 1s;
  }
  // Five rotations happened, at seconds 1..5; the two newest stay.
  EXPECT_EQ(Backups(), (std::vector<std::string>{"default-2024-01-31T09-05-04.123.log",
                                                 "default-2024-01-31T09-05-05.123.log",
                                                 "default-notatime.log"}));
  EXPECT_TRUE(fs::exists(dir_ / "logs" / "other.log"));
}

TEST_F(RotateTest, DeletesBackupsOlderThanMaxAge) {
  RotatingFile f(Opts(4, 0, 7));
  ASSERT_TRUE(f.Write("abc\n"));
  for (auto day : {0, 1, 5}) {
    now_ = At(2024, 1, 1 + day, 0, 0, 0, 0);
    ASSERT_TRUE(f.Write("abc\n"));
  }
  EXPECT_EQ(Backups().size(), 3u);
  now_ = At(2024, 1, 10, 0, 0, 0, 0);  // cut-off: 3 January
  ASSERT_TRUE(f.Write("abc\n"));
  EXPECT_EQ(Backups(), (std::vector<std::string>{"default-2024-01-06T00-00-00.000.log",
                                                 "default-2024-01-10T00-00-00.000.log"}));
}

// The clock stands still: every rotation falls in one millisecond.
TEST_F(RotateTest, RotationsInOneMillisecondKeepEveryLine) {
  fs::create_directories(dir_ / "logs");
  // A backup another writer made at this millisecond stays as it is.
  const fs::path theirs = dir_ / "logs" / "default-2024-01-31T09-05-00.123.log";
  std::ofstream(theirs) << "theirs\n";
  {
    RotatingFile f(Opts(8, 0, 0));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(f.Write(Sprintf("line%02d\n", i)));
  }
  EXPECT_EQ(ReadAll(theirs), "theirs\n");
  std::vector<std::string> lines;
  for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
    for (auto& l : ReadLines(e.path())) lines.push_back(std::move(l));
  }
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines.front(), "line00");
  EXPECT_EQ(lines[49], "line49");
  EXPECT_EQ(Backups().size(), 50u);
  EXPECT_EQ(Backups().back(), "default-2024-01-31T09-05-00.172.log");

  // Pruning by count keeps the newest lines: the stamps follow the order
  // of the rotations.
  fs::remove_all(dir_ / "logs");
  {
    RotatingFile f(Opts(8, 3, 0));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.Write(Sprintf("line%02d\n", i)));
  }
  std::vector<std::string> kept;
  for (const std::string& b : Backups()) kept.push_back(ReadAll(dir_ / "logs" / b));
  EXPECT_EQ(kept, (std::vector<std::string>{"line06\n", "line07\n", "line08\n"}));
}

// A writer started after the clock went back stamps its backups after the
// ones already there, so pruning by count deletes the old, not the new.
TEST_F(RotateTest, RestartAfterClockWentBackKeepsNewestLines) {
  {
    RotatingFile f(Opts(8, 2, 0));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.Write(Sprintf("old%02d\n", i)));
  }
  now_ -= 1h;
  {
    RotatingFile f(Opts(8, 2, 0));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.Write(Sprintf("new%02d\n", i)));
  }
  std::vector<std::string> kept;
  for (const std::string& b : Backups()) kept.push_back(ReadAll(dir_ / "logs" / b));
  EXPECT_EQ(kept, (std::vector<std::string>{"new00\n", "new01\n"}));
  EXPECT_EQ(ReadAll(dir_ / "logs" / "default.log"), "new02\n");
  EXPECT_EQ(Backups().back(), "default-2024-01-31T09-05-00.127.log");
}

// Backups stamped far ahead (by hand, or by a clock that ran away) do not
// move a new writer's stamps: its backup takes the current time, and the
// name can be read back.
// Backups stamped far ahead neither move new stamps nor are pruned; stamps
// beyond what a time can hold (the first one) are not read as backups at all.
TEST_F(RotateTest, FarFutureBackupsDoNotMoveStamps) {
  fs::create_directories(dir_ / "logs");
  for (const char* name :
       {"default-9999-12-31T23-59-59.999.log", "default-2024-02-03T00-00-00.000.log"}) {
    std::ofstream(dir_ / "logs" / name) << "kept\n";
  }
  RotatingFile f(Opts(8, 2, 7));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(f.Write(Sprintf("line%02d\n", i)));
  EXPECT_EQ(ReadAll(dir_ / "logs" / "default-2024-01-31T09-05-00.123.log"), "line00\n");
  EXPECT_EQ(Backups(), (std::vector<std::string>{"default-2024-01-31T09-05-00.123.log",
                                                 "default-2024-02-03T00-00-00.000.log",
                                                 "default-9999-12-31T23-59-59.999.log"}));
}

TEST_F(RotateTest, ConcurrentWritesAcrossRotations) {
  std::atomic<std::int64_t> tick{0};
  RotatingFile::Options o = Opts(1000, 0, 0);
  o.clock = [&] { return now_ + std::chrono::milliseconds(tick.fetch_add(1)); };
  RotatingFile f(std::move(o));
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        ASSERT_TRUE(f.Write(Sprintf("{\"t\":%d,\"i\":%d,\"pad\":\"%s\"}\n", t, i, "xxxxxxxxxx")));
      }
    });
  }
  for (auto& t : threads) t.join();
  int total = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
    EXPECT_LE(fs::file_size(e.path()), 1000u);
    for (const auto& l : ReadLines(e.path())) {
      ASSERT_TRUE(Json::accept(l)) << l;
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
  EXPECT_GT(Backups().size(), 10u);
}

}  // namespace
}  // namespace kit::log
