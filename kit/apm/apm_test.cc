#include "kit/apm/apm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kit::apm {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class ApmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kit_apm_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    SetApmLogger(nullptr);
    fs::remove_all(dir_);
  }
  LogPtr Open(std::uint64_t limit, const std::string& name = "apm.log") {
    auto l = NewLogger((dir_ / name).string(), limit);
    EXPECT_TRUE(l) << (l ? "" : l.error().Text());
    return l ? *l : nullptr;
  }
  fs::path dir_;
};

ApmRecord Full() {
  ApmRecord r;
  r.LogType = "c";
  r.StartTimestamp = 1700000000123456;
  r.DurationMicroseconds = -42;
  r.TraceID = "tr";
  r.SpanID = "sp";
  r.ParentSpanID = "pa";
  r.Org = "org";
  r.Az = "az";
  r.Su = "su";
  r.Wks = "wks";
  r.Env = "env";
  r.NodeID = "node";
  r.ServiceID = "svc";
  r.InstanceID = "ins";
  r.TopicID = "topic";
  r.SrcServiceID = "src";
  r.ErrorCode = "SY99999998";
  r.ErrorMsg = "bXNn";
  r.Attach = "cGFja2V0U2l6ZTow";
  return r;
}

TEST_F(ApmTest, LineFormatFieldByField) {
  EXPECT_EQ(FormatRecord(Full()),
            "c|1700000000123456|-42|tr|sp|pa|org|az|su|wks|env|node|svc|ins|topic|src|SY99999998|"
            "bXNn|cGFja2V0U2l6ZTow");

  ApmRecord empty;
  empty.LogType = "s";
  EXPECT_EQ(FormatRecord(empty), "s|0|0||||||||||||||||");

  // Separators, line ends and the escape mark inside a value are escaped:
  // a trace ID that carries a second record stays in its own field.
  ApmRecord odd = Full();
  odd.TraceID = "T1\ns|0|0|FORGED|x\r";
  odd.Org = "a|b";
  odd.ErrorMsg = "100%";
  const std::string odd_line =
      "c|1700000000123456|-42|T1%0As%7C0%7C0%7CFORGED%7Cx%0D|sp|pa|a%7Cb|az|su|wks|env|node|svc|"
      "ins|topic|src|SY99999998|100%25|cGFja2V0U2l6ZTow";
  EXPECT_EQ(FormatRecord(odd), odd_line);

  // Every other byte or character that some reader ends a line at: each
  // byte in the same form. Text around them, and other multi-byte
  // characters, stay as they are.
  const struct {
    std::string value, field;
  } breaks[] = {
      {std::string("a\0b", 3), "a%00b"},
      {"\t\v\f\x1C\x1D\x1E\x1F\x7F", "%09%0B%0C%1C%1D%1E%1F%7F"},
      {"x\xC2\x85y", "x%C2%85y"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "%E2%80%A8%E2%80%A9"},
      {"\xC2\xA9 \xE2\x80\x94 \xC2", "\xC2\xA9 \xE2\x80\x94 \xC2"},
  };
  for (const auto& b : breaks) EXPECT_EQ(EscapeField(b.value), b.field) << b.field;

  // Through the process file: the same text plus a line feed, one line each.
  auto log = Open(100);
  SetApmLogger(log);
  DoAPMLogging(Context(), Full());
  DoAPMLogging(Context(), odd);
  EXPECT_EQ(ReadFile(dir_ / "apm.log"), FormatRecord(Full()) + "\n" + odd_line + "\n");
  EXPECT_EQ(log->Line(), 2u);
}

TEST_F(ApmTest, NewLoggerErrorsAndModes) {
  auto empty = NewLogger("", 5);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), "SY99999999");
  EXPECT_THAT(empty.error().Text(), ::testing::HasSubstr("Invalid apm logger name:[]"));

  // A folder that cannot be made (its parent is a file).
  std::ofstream(dir_ / "plain") << "x";
  auto bad_dir = NewLogger((dir_ / "plain" / "sub" / "apm.log").string(), 5);
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(bad_dir.error().code(), "SY99999999");

  // A file that cannot be opened (the name is a folder).
  fs::create_directories(dir_ / "isdir");
  auto bad_file = NewLogger((dir_ / "isdir").string(), 5);
  ASSERT_FALSE(bad_file);
  EXPECT_EQ(bad_file.error().code(), "SY99999999");

  // Missing parents are made; nothing is world-accessible.
  mode_t old = ::umask(0);
  auto log = NewLogger((dir_ / "a" / "b" / "apm.log").string(), 1);
  ::umask(old);
  ASSERT_TRUE(log);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((dir_ / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((dir_ / "a" / "b" / "apm.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  (*log)->APMlogf("%s", "one");  // limit 1: moved aside at once
  ASSERT_EQ(::stat((dir_ / "a" / "b" / "apm.log.0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ApmTest, ExistingLinesAreCounted) {
  struct Case {
    std::string content;
    std::uint64_t line;
  } cases[] = {
      {"", 0},
      {"no line feed at all", 0},
      {"a\nb\nc\n", 4},  // line feeds plus one
      {"a\nb", 2},
      {std::string(5000, 'x') + "\n" + std::string(3000, 'y') + "\n", 3},  // across read pieces
  };
  for (const auto& c : cases) {
    fs::path p = dir_ / "count.log";
    std::ofstream(p, std::ios::trunc | std::ios::binary) << c.content;
    auto log = Open(100, "count.log");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->Line(), c.line) << c.content.substr(0, 20);
  }
}

TEST_F(ApmTest, RowRotation) {
  // Limit 5 on a new file: the fifth record moves the file aside.
  auto log = Open(5);
  for (int i = 0; i < 4; ++i) log->APMlogf("r%d", i);
  EXPECT_FALSE(fs::exists(dir_ / "apm.log.0"));
  log->APMlogf("r%d", 4);
  EXPECT_EQ(Lines(dir_ / "apm.log.0"), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
  EXPECT_EQ(ReadFile(dir_ / "apm.log"), "");
  EXPECT_EQ(log->Line(), 0u);
  log->APMlogf("r%d", 5);
  EXPECT_EQ(ReadFile(dir_ / "apm.log"), "r5\n");

  // Limit 0 rotates after every record; the eleventh replaces number 0.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  log = Open(0);
  for (int i = 0; i < 11; ++i) log->APMlogf("n%d", i);
  EXPECT_EQ(ReadFile(dir_ / "apm.log.0"), "n10\n");
  for (int i = 1; i < 10; ++i) {
    EXPECT_EQ(ReadFile(dir_ / ("apm.log." + std::to_string(i))), Sprintf("n%d\n", i));
  }
  EXPECT_FALSE(fs::exists(dir_ / "apm.log.10"));

  // A new process run starts numbering at 0 again.
  log = Open(0);
  log->APMlogf("again");
  EXPECT_EQ(ReadFile(dir_ / "apm.log.0"), "again\n");

  // A negative row count means no rotation at all.
  log = Open(LimitFromFileRows(-1), "never.log");
  for (int i = 0; i < 50; ++i) log->APMlogf("x");
  EXPECT_FALSE(fs::exists(dir_ / "never.log.0"));
  EXPECT_EQ(log->Line(), 50u);
}

TEST_F(ApmTest, ManyWritersRotateWithoutLosingOrSplittingLines) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 125;
  constexpr int kLimit = 100;  // 1000 records: exactly ten full files
  auto log = Open(kLimit);
  SetApmLogger(log);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        ApmRecord r = Full();
        r.TraceID = Sprintf("t%d", t);
        r.SpanID = Sprintf("i%d", i);
        DoAPMLogging(Context(), r);
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(ReadFile(dir_ / "apm.log"), "");
  std::set<std::string> seen;
  for (int n = 0; n < 10; ++n) {
    auto lines = Lines(dir_ / ("apm.log." + std::to_string(n)));
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kLimit)) << n;
    for (const auto& l : lines) {
      EXPECT_EQ(std::count(l.begin(), l.end(), '|'), 18) << l;
      seen.insert(l);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(ApmFilePathTest, RootPathAndInstance) {
  EXPECT_EQ(FilePath("/data/apm", "i1"), "/data/apm/i1/apm.log");
  EXPECT_EQ(FilePath("/data/apm/", "i1"), "/data/apm/i1/apm.log");
  EXPECT_EQ(FilePath("", "i1"), "/i1/apm.log");
}

}  // namespace
}  // namespace kit::apm
