#include "kit/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/common/mode.h"
#include "kit/log/rotate.h"

namespace kit::log {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::vector<std::string> ReadLines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// Counts how often it is printed, to show that gated calls format nothing.
struct Counted {
  int* prints;
};
void KitFormat(FormatState&, const Counted& c) { ++*c.prints; }

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kit_log_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::unsetenv("INSTANCE_ID");
  }
  void TearDown() override {
    detail::ResetForTest();
    SetLegacyMode(false);
    ::unsetenv("INSTANCE_ID");
    fs::remove_all(dir_);
  }

  Config FileConfig(std::string level = "debug") const {
    Config c;
    c.Rotate.FilePath = dir_.string();
    c.Rotate.Filename = "t.log";
    c.Level = std::move(level);
    c.Console = false;
    return c;
  }
  fs::path LogFile() const { return dir_ / "t.log"; }
  std::vector<Json> JsonLines() const {
    std::vector<Json> out;
    for (const auto& l : ReadLines(LogFile())) out.push_back(Json::parse(l));
    return out;
  }

  fs::path dir_;
};

TEST_F(LogTest, LevelGate) {
  struct Case {
    std::string level;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"debug", {"debugf", "infof", "warnf", "errorf", "debugsf", "infos", "errors", "debugsw"}},
      {"warn", {"warnf", "errorf", "errors"}},
      {"info", {"infof", "warnf", "errorf", "infos", "errors"}},
      {"", {"infof", "warnf", "errorf", "infos", "errors"}},
      {"verbose", {"infof", "warnf", "errorf", "infos", "errors"}},
      {"error", {"errorf", "errors"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("level \"" + c.level + "\"");
    fs::remove(LogFile());
    Init(FileConfig(c.level));
    int prints = 0;
    Context ctx;
    Debugf(ctx, "debugf%v", Counted{&prints});
    Infof(ctx, "infof%v", Counted{&prints});
    Warnf(ctx, "warnf%v", Counted{&prints});
    Errorf(ctx, "errorf%v", Counted{&prints});
    Debugsf("debugsf%v", Counted{&prints});
    Infos("infos");
    Errors("errors");
    Debugsw("debugsw", "k", Counted{&prints});

    std::vector<std::string> msgs;
    for (const auto& j : JsonLines()) msgs.push_back(j["msg"]);
    EXPECT_EQ(msgs, c.written);
    // Only the written calls printed their argument.
    int formatted = 0;
    for (const auto& m : msgs) formatted += (m != "infos" && m != "errors");
    EXPECT_EQ(prints, formatted);
    EXPECT_EQ(IsEnable(kDebugLevel), c.level == "debug");
  }
}

TEST_F(LogTest, LineKeysFromContext) {
  Context all = Context()
                    .WithValue("traceId", "t1")
                    .WithValue("spanId", "s1")
                    .WithValue("parentId", "p1")
                    .WithValue("serviceID", "svc")
                    .WithValue("topicID", "top")
                    .WithValue("other", "ignored");
  struct Case {
    std::string name;
    Context ctx;
    bool legacy;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"all five",
       all,
       false,
       {"level", "time", "msg", "traceId", "spanId", "parentId", "serviceID", "topicID"}},
      {"empty span",
       all.WithValue("spanId", ""),
       false,
       {"level", "time", "msg", "traceId", "parentId", "serviceID", "topicID"}},
      {"none", Context().WithValue("other", "x"), false, {"level", "time", "msg"}},
      {"legacy", all, true, {"level", "time", "msg", "traceId", "parentId", "spanId"}},
      {"legacy empty trace",
       all.WithValue("traceId", std::string()),
       true,
       {"level", "time", "msg", "parentId", "spanId"}},
  };
  Init(FileConfig());
  for (const auto& c : cases) {
    SetLegacyMode(c.legacy);
    Infof(c.ctx, "%s", c.name);
  }
  SetLegacyMode(false);

  auto lines = JsonLines();
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Keys(lines[i]), cases[i].keys);
    EXPECT_EQ(lines[i]["msg"], cases[i].name);
    EXPECT_EQ(lines[i]["level"], "info");
  }
  EXPECT_EQ(lines[0]["traceId"], "t1");
  EXPECT_EQ(lines[0]["topicID"], "top");
  EXPECT_EQ(lines[3]["spanId"], "s1");

  // A value of another type is written as it is.
  fs::remove(LogFile());
  Init(FileConfig());
  Warnf(Context().WithValue("traceId", 42).WithValue("spanId", true), "typed");
  auto typed = JsonLines();
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0]["traceId"], 42);
  EXPECT_EQ(typed[0]["spanId"], true);
  EXPECT_EQ(typed[0]["level"], "warn");
}

TEST_F(LogTest, LineTextAndTime) {
  Init(FileConfig());
  Info(Context(), "a <b> & \"c\"\n\tend");
  auto lines = ReadLines(LogFile());
  ASSERT_EQ(lines.size(), 1u);
  static const std::regex kLine(
      R"re(\{"level":"info","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)",)re"
      R"re("msg":"a <b> & \\"c\\"\\n\\tend"\})re");
  EXPECT_TRUE(std::regex_match(lines[0], kLine)) << lines[0];
}

TEST_F(LogTest, MessageForms) {
  Init(FileConfig());
  Infos("a", "b");
  Infos(1, 2);
  Infos("x", 1, 2, "y", 3);
  Infosf("100% sure %d");  // no arguments: unchanged
  Infosf("%d%% of %s", 5, "it");
  Infof(Context(), "ctx %v", std::vector<int>{1, 2});
  Infosw("kv", "s", "x<&>", "i", -5, "u", 7u, "b", false, "f", 1.5, "d", 1503us, "nan",
         std::nan(""), "dangling");
  auto lines = JsonLines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0]["msg"], "ab");
  EXPECT_EQ(lines[1]["msg"], "1 2");
  EXPECT_EQ(lines[2]["msg"], "x1 2y3");
  EXPECT_EQ(lines[3]["msg"], "100% sure %d");
  EXPECT_EQ(lines[4]["msg"], "5% of it");
  EXPECT_EQ(lines[5]["msg"], "ctx [1 2]");
  EXPECT_EQ(lines[6].dump(),
            R"({"level":"info","time":)" + lines[6]["time"].dump() +
                R"(,"msg":"kv","s":"x<&>","i":-5,"u":7,"b":false,"f":1.5,"d":"1.503ms",)"
                R"("nan":"NaN","dangling":null})");
}

TEST_F(LogTest, FilePathAndModes) {
  const mode_t old_mask = ::umask(022);
  struct Case {
    const char* instance;  // null: unset
    std::string file_path;
    fs::path expected;
  };
  const Case cases[] = {
      {nullptr, dir_.string() + "//logs/", dir_ / "logs/t.log"},
      {"", dir_.string() + "/logs", dir_ / "logs/t.log"},
      {"pod-7", dir_.string() + "/./logs", dir_ / "logs/pod-7/t.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    if (c.instance == nullptr) {
      ::unsetenv("INSTANCE_ID");
    } else {
      ::setenv("INSTANCE_ID", c.instance, 1);
    }
    fs::remove(c.expected);
    Config cfg = FileConfig();
    cfg.Rotate.FilePath = c.file_path;
    Init(cfg);
    Infosf("hello");
    ASSERT_EQ(ReadLines(c.expected).size(), 1u);
    EXPECT_EQ(fs::status(c.expected).permissions(), fs::perms(0640));
    EXPECT_EQ(fs::status(c.expected.parent_path()).permissions(), fs::perms(0750));
  }
  ::umask(old_mask);

  EXPECT_EQ(JoinLogPath("/data/logs", "", "default.log"), "/data/logs/default.log");
  EXPECT_EQ(JoinLogPath("/data/logs/", "i-1", "default.log"), "/data/logs/i-1/default.log");
  EXPECT_EQ(JoinLogPath("rel//a/../b", "", "x.log"), "rel/b/x.log");
}

TEST_F(LogTest, ConsoleCopiesLines) {
  Config cfg = FileConfig();
  cfg.Console = true;
  Init(cfg);
  ::testing::internal::CaptureStdout();
  Errorsf("to both %d", 2);
  std::string out = ::testing::internal::GetCapturedStdout();
  auto lines = ReadLines(LogFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(out, lines[0] + "\n");
}

TEST_F(LogTest, UnwritableLineIsReportedOnStderr) {
  std::ofstream(dir_ / "plain") << "x";
  Config cfg = FileConfig();
  cfg.Rotate.FilePath = (dir_ / "plain" / "sub").string();  // below a regular file
  Init(cfg);
  ::testing::internal::CaptureStderr();
  Infosf("lost");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" write error: "), std::string::npos) << err;
  EXPECT_EQ(err.find("lost"), std::string::npos);
}

TEST_F(LogTest, StartupFormOnStderr) {
  detail::ResetForTest();
  EXPECT_TRUE(IsEnable(kDebugLevel));
  ::testing::internal::CaptureStderr();
  Debugsf("plain");
  Infosw("with kv", "k", "v", "n", 1);
  Warnf(Context().WithValue("traceId", "t9"), "careful %d", 3);
  std::string err = ::testing::internal::GetCapturedStderr();

  std::istringstream in(err);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 4u) << err;
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + "\tDEBUG\tplain"))) << lines[0];
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(stamp + "\tINFO\twith kv\t\\{\"k\":\"v\",\"n\":1\\}")))
      << lines[1];
  EXPECT_TRUE(
      std::regex_match(lines[2], std::regex(stamp + "\tWARN\tcareful 3\t\\{\"traceId\":\"t9\"\\}")))
      << lines[2];
  // The warning is followed by the caller's stack, not by another entry.
  EXPECT_FALSE(std::regex_search(lines[3], std::regex("^" + stamp))) << lines[3];
}

TEST_F(LogTest, ConfigEquals) {
  Config a, b;
  EXPECT_TRUE(a.Equals(&b));
  EXPECT_FALSE(a.Equals(nullptr));
  b.Rotate.MaxAge = 8;
  EXPECT_FALSE(a.Equals(&b));
  // Init with a Config replaces the whole configuration; Init() reuses it.
  Config partial = FileConfig("");
  Init(partial);
  Init();
  EXPECT_TRUE(CurrentConfig().Equals(&partial));
}

// Lines from many threads, while the logger is replaced, stay whole.
TEST_F(LogTest, ConcurrentLinesStayWhole) {
  Config first = FileConfig("info");
  Config second = first;
  second.Rotate.Filename = "u.log";
  Init(first);
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string payload(300, 'p');
  std::atomic<bool> stop{false};
  std::thread switcher([&] {
    for (int i = 0; !stop.load(); ++i) Init(i % 2 == 0 ? second : first);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      Context ctx = Context().WithValue("traceId", std::to_string(t));
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0) {
          Infof(ctx, "%d %d %s", t, i, payload);
        } else {
          Infosw(payload, "t", t, "i", i);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  switcher.join();

  int total = 0;
  for (const char* name : {"t.log", "u.log"}) {
    for (const auto& l : ReadLines(dir_ / name)) {
      ASSERT_TRUE(Json::accept(l)) << l;
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
}

// ---- Rotation ------------------------------------------------------------------

SystemTime At(int y, unsigned m, unsigned d, int h, int min, int s, int ms) {
  using namespace std::chrono;
  return SystemTime(sys_days(year(y) / m / d) + hours(h) + minutes(min) + seconds(s) +
                    milliseconds(ms));
}

class RotateTest : public LogTest {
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
