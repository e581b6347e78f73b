/*
 * Tests of the logger's public calls, built on LogFixture's folder and helpers. Each test calls
 * Init with a Config, makes log calls, then reads the file (or captured standard output or error)
 * back and checks it. The tests cover level gating, which context keys each line carries, how text
 * and time are written, how message forms are built, file placement and modes, the console and
 * error reports, the form used before any Init, Config equality, and lines staying whole while the
 * logger is replaced.
 */
#include "kit/log/log_fixture.h"

#include <atomic>
#include <cmath>
#include <regex>
#include <thread>

namespace kit::log {
namespace {

// The keys in the order items() gives; the expected lists below are not sorted, so they check the
// order the logger wrote.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// Counts how often it is printed, to show that gated calls format nothing.
struct Counted {
  // The caller's counter; it must outlive every log call that is given this Counted.
  int* prints;
};
// The format hook found for Counted: it writes no text and only counts, so the count says how many
// times a gated argument was actually formatted.
void KitFormat(FormatState&, const Counted& c) { ++*c.prints; }

class LogTest : public LogFixture {
 protected:
  // Every line of the log file must parse as JSON, or the test fails here.
  std::vector<Json> JsonLines() const {
    std::vector<Json> out;
    for (const auto& l : ReadLines(LogFile())) out.push_back(Json::parse(l));
    return out;
  }
};

// For each configured level, the messages that reach the file, in call order. The "" and "verbose"
// cases show that both act like "info".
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
    // Each case reads only its own lines.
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
    // infos and errors are the only calls given no Counted, so every other written line accounts
    // for one print. For "warn": warnf, errorf and errors are written, giving 2.
    for (const auto& m : msgs) formatted += (m != "infos" && m != "errors");
    EXPECT_EQ(prints, formatted);
    EXPECT_EQ(IsEnable(kDebugLevel), c.level == "debug");
  }
}

// Which request keys a line carries, and in what order, for each context and mode.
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
  // A value that is an empty text is left out. Legacy mode writes only the three trace keys, with
  // parentId before spanId.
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
    // The mode is set per call and reset afterwards, so later tests start in the default mode.
    SetLegacyMode(c.legacy);
    Infof(c.ctx, "%s", c.name);
  }
  SetLegacyMode(false);

  auto lines = JsonLines();
  // One line per case in call order, so lines[i] belongs to cases[i].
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
  // A number and a bool keep their JSON types instead of becoming text.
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
  // The time has an optional fraction and a zone. The quote, newline and tab are escaped, while <,
  // > and & stay as they are.
  static const std::regex kLine(
      R"re(\{"level":"info","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)",)re"
      R"re("msg":"a <b> & \\"c\\"\\n\\tend"\})re");
  EXPECT_TRUE(std::regex_match(lines[0], kLine)) << lines[0];
}

TEST_F(LogTest, MessageForms) {
  Init(FileConfig());
  // Infos puts a space only between two operands that are not text: "a","b" gives "ab", 1,2 gives
  // "1 2", and "x",1,2,"y",3 gives "x1 2y3".
  Infos("a", "b");
  Infos(1, 2);
  Infos("x", 1, 2, "y", 3);
  Infosf("100% sure %d");  // no arguments: unchanged
  Infosf("%d%% of %s", 5, "it");
  Infof(Context(), "ctx %v", std::vector<int>{1, 2});
  // The pairs keep their order. A duration is written as text such as "1.503ms", NaN as the text
  // "NaN", and a key with no value as null.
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
  // Under umask 022 the modes 0640 and 0750 come through unchanged; the old mask is restored after
  // the loop.
  const mode_t old_mask = ::umask(022);
  struct Case {
    const char* instance;  // null: unset
    std::string file_path;
    fs::path expected;
  };
  // Doubled slashes, a trailing slash and "." in FilePath are dropped. An unset or empty
  // INSTANCE_ID adds no folder, while "pod-7" adds one below FilePath.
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
    // Only a line written by this case is counted.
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
  // Empty parts are skipped and ".." removes the element before it: "rel//a/../b" with "x.log"
  // gives "rel/b/x.log".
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
  // The copy on standard output is exactly the file's line plus a newline.
  EXPECT_EQ(out, lines[0] + "\n");
}

TEST_F(LogTest, UnwritableLineIsReportedOnStderr) {
  std::ofstream(dir_ / "plain") << "x";
  Config cfg = FileConfig();
  // Folders cannot be made below a regular file, so opening the log file fails.
  cfg.Rotate.FilePath = (dir_ / "plain" / "sub").string();  // below a regular file
  Init(cfg);
  ::testing::internal::CaptureStderr();
  Infosf("lost");
  std::string err = ::testing::internal::GetCapturedStderr();
  // The failure is reported on standard error without the text of the lost line.
  EXPECT_NE(err.find(" write error: "), std::string::npos) << err;
  EXPECT_EQ(err.find("lost"), std::string::npos);
}

TEST_F(LogTest, StartupFormOnStderr) {
  // This returns the logger to its state before any Init: debug is on and lines go to standard
  // error, tab-separated.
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
  // The stamp has milliseconds and a zone offset without a colon, unlike the file's time.
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + "\tDEBUG\tplain"))) << lines[0];
  // Key/value pairs, or the request keys of the context for Warnf, follow as one JSON object after
  // the message.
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
  // A null pointer never equals, and one differing field is enough to differ.
  EXPECT_TRUE(a.Equals(&b));
  EXPECT_FALSE(a.Equals(nullptr));
  b.Rotate.MaxAge = 8;
  EXPECT_FALSE(a.Equals(&b));
  // Init with a Config replaces the whole configuration; Init() reuses it.
  Config partial = FileConfig("");
  Init(partial);
  // Init() with no Config keeps the one set by the last Init.
  Init();
  EXPECT_TRUE(CurrentConfig().Equals(&partial));
}

// Lines from many threads, while the logger is replaced, stay whole.
TEST_F(LogTest, ConcurrentLinesStayWhole) {
  // The two configs differ only in Filename, so the switcher moves the logger between t.log and
  // u.log in the same folder.
  Config first = FileConfig("info");
  Config second = first;
  second.Rotate.Filename = "u.log";
  Init(first);
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string payload(300, 'p');
  std::atomic<bool> stop{false};
  std::thread switcher([&] {
    // This runs until every writer is done, so replacements overlap all the writes.
    for (int i = 0; !stop.load(); ++i) Init(i % 2 == 0 ? second : first);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      Context ctx = Context().WithValue("traceId", std::to_string(t));
      for (int i = 0; i < kLines; ++i) {
        // Half the lines go through Infof with the context and half through Infosw, so both paths
        // run while the logger is replaced.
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
  // Each of the 3200 lines appears once and whole across the two files: none is lost or split by a
  // switch.
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
}  // namespace kit::log
