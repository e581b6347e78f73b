// Queued writing of the log file: the same lines, in the same order, in the
// same files as direct writing.

#include <algorithm>
#include <thread>

#include "kit/log/log_fixture.h"
#include "kit/log/queued.h"

namespace kit::log {
namespace {

class QueuedLogTest : public LogFixture {
 protected:
  void TearDown() override {
    SetQueuedWrites(false);
    LogFixture::TearDown();
  }
};

TEST_F(QueuedLogTest, EveryLineInOrderAndAnErrorLineWritesWhatIsQueuedFirst) {
  Init(FileConfig("info"));
  SetQueuedWrites(true);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Infosf("t%d n%d", t, i);
    });
  }
  for (auto& t : threads) t.join();
  Errorsf("the last line");

  // Read at once: the error line went out with everything queued before it.
  const auto lines = ReadLines(LogFile());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines + 1));
  EXPECT_EQ(Json::parse(lines.back())["msg"], "the last line");
  std::vector<int> next(kThreads, 0);
  for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
    const Json j = Json::parse(lines[k]);  // each line whole
    EXPECT_EQ(j["level"], "info");
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(j["msg"].get<std::string>().c_str(), "t%d n%d", &t, &i), 2);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
  }
}

TEST_F(QueuedLogTest, QueuedLinesReachTheFileWithoutAFlushAndOnTurningOff) {
  Init(FileConfig("info"));
  SetQueuedWrites(true);
  Infosf("first");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ReadLines(LogFile()).size() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(ReadLines(LogFile()).size(), 1u);

  Infosf("second");
  Flush();
  ASSERT_EQ(ReadLines(LogFile()).size(), 2u);
  Infosf("third");
  SetQueuedWrites(false);
  ASSERT_EQ(ReadLines(LogFile()).size(), 3u);
  // A new logger for the same file writes the old one's queue first.
  SetQueuedWrites(true);
  Infosf("fourth");
  Init(FileConfig("debug"));
  Debugsf("fifth");
  Flush();
  const auto lines = ReadLines(LogFile());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(Json::parse(lines[3])["msg"], "fourth");
  EXPECT_EQ(Json::parse(lines[4])["msg"], "fifth");
}

// Queued pieces rotate at the same places, into the same backups, as pieces
// written one by one.
TEST_F(QueuedLogTest, QueuedPiecesRotateAsDirectWrites) {
  const std::vector<std::string> pieces = {"aaaa\n", "bbb\n", "cccccccc",      "0123456789abc",
                                           "dd\n",   "e\n",   "ffffffffff\n", "g\n"};
  using Files = std::vector<std::pair<std::string, std::string>>;
  auto run = [&](const fs::path& dir, bool queued) {
    fs::create_directories(dir);
    std::ofstream(dir / "default.log") << "old\n";
    // Each rotation reads the clock once; both runs see the same times.
    SystemTime now = SystemTime(std::chrono::sys_days(std::chrono::year(2024) / 1 / 31));
    RotatingFile::Options o;
    o.path = (dir / "default.log").string();
    o.max_bytes = 12;
    o.clock = [&now] { return now += 1s; };
    std::vector<bool> refused;
    {
      RotatingFile f(o);
      for (const auto& p : pieces) {
        bool was_empty = false;
        std::size_t n = 0;
        refused.push_back(queued ? !f.Append(p, was_empty, n) : !f.Write(p));
      }
      if (queued) {
        EXPECT_TRUE(f.Flush());
      }
    }
    EXPECT_EQ(refused, (std::vector<bool>{false, false, false, true, false, false, false, false}));
    Files files;
    for (const auto& e : fs::directory_iterator(dir)) {
      files.emplace_back(e.path().filename().string(), ReadAll(e.path()));
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  const Files direct = run(dir_ / "direct", false);
  EXPECT_EQ(run(dir_ / "queued", true), direct);
  ASSERT_EQ(direct.size(), 5u);
  EXPECT_EQ(direct.front().second, "old\naaaa\n");
  EXPECT_EQ(direct.back(), (std::pair<std::string, std::string>("default.log", "g\n")));
}

}  // namespace
}  // namespace kit::log
