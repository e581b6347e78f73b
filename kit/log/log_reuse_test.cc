// Lines built in the thread's reused buffers, and the context fields kept
// for the next line of the same context: every line reads as if it were
// built on its own.
#include "kit/log/log_fixture.h"
#include "kit/common/text.h"

#include <thread>

namespace kit::log {
namespace {

class LogReuseTest : public LogFixture {
 protected:
  std::vector<Json> JsonLines() const {
    std::vector<Json> out;
    for (const auto& l : ReadLines(LogFile())) out.push_back(Json::parse(l));
    return out;
  }
};

// Logs a line of its own while it is printed, `depth` times nested.
struct Nested {
  int depth;
};
void KitFormat(FormatState& st, const Nested& n) {
  if (n.depth > 0) {
    Infof(Context().WithValue("traceId", "inner" + std::to_string(n.depth)), "inner %v",
          Nested{n.depth - 1});
  }
  st.out += "outer" + std::to_string(n.depth);
}

TEST_F(LogReuseTest, ContextFieldsFollowTheContext) {
  Init(FileConfig());
  const Context a = Context().WithValue("traceId", "ta").WithValue("spanId", "sa");
  const Context b = Context().WithValue("traceId", "tb");
  const Context a2 = a.WithValue("topicID", "top");
  Infof(a, "1");
  Infof(a, "2");
  Infof(b, "3");
  Infof(a, "4");
  Infof(a2, "5");
  SetLegacyMode(true);
  Infof(a2, "6");  // legacy lines leave topicID out
  SetLegacyMode(false);
  Infof(a2, "7");
  Info(Context(), "8");
  Infof(a, "9");
  // A context made where a freed one was holds other values.
  for (int i = 0; i < 20; ++i) {
    Infof(Context().WithValue("traceId", "loop" + std::to_string(i)), "loop");
  }

  auto lines = JsonLines();
  ASSERT_EQ(lines.size(), 29u);
  auto fields = [](const Json& j) {
    std::string out;
    for (const auto& [k, v] : j.items()) {
      if (k != "level" && k != "time" && k != "msg") out += k + "=" + v.get<std::string>() + " ";
    }
    return out;
  };
  const std::vector<std::string> want = {
      "traceId=ta spanId=sa ",  "traceId=ta spanId=sa ", "traceId=tb ",
      "traceId=ta spanId=sa ",  "traceId=ta spanId=sa topicID=top ",
      "traceId=ta spanId=sa ",  "traceId=ta spanId=sa topicID=top ",
      "",                       "traceId=ta spanId=sa ",
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(lines[i]["msg"], std::to_string(i + 1));
    EXPECT_EQ(fields(lines[i]), want[i]) << "line " << i + 1;
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(fields(lines[9 + i]), "traceId=loop" + std::to_string(i) + " ");
  }
}

TEST_F(LogReuseTest, LinesWrittenWhileALineIsBuilt) {
  Init(FileConfig());
  // Deeper than the thread's buffers: the innermost lines take their own.
  const Context outer = Context().WithValue("traceId", "outer");
  Infof(outer, "outer %v and %s", Nested{12}, std::string(70 * 1024, 'x'));
  Infof(outer, "after");

  auto lines = JsonLines();
  ASSERT_EQ(lines.size(), 14u);
  // The innermost line is written first.
  for (int depth = 1; depth <= 12; ++depth) {
    const Json& j = lines[depth - 1];
    EXPECT_EQ(j["msg"], "inner outer" + std::to_string(depth - 1));
    EXPECT_EQ(j["traceId"], "inner" + std::to_string(depth));
  }
  EXPECT_EQ(lines[12]["msg"], "outer outer12 and " + std::string(70 * 1024, 'x'));
  EXPECT_EQ(lines[12]["traceId"], "outer");
  EXPECT_EQ(lines[13]["msg"], "after");
  EXPECT_EQ(lines[13]["traceId"], "outer");
}

TEST_F(LogReuseTest, ThreadsKeepTheirOwnFields) {
  Init(FileConfig());
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const Context own = Context().WithValue("traceId", "thread" + std::to_string(t));
      for (int i = 0; i < kLines; ++i) {
        Infof(own, "%d %d", t, i);
        Infof(Context().WithValue("traceId", "once" + std::to_string(t)), "%d once", t);
      }
    });
  }
  for (auto& th : threads) th.join();

  auto lines = JsonLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kThreads * kLines));
  for (const auto& j : lines) {
    const std::string msg = j["msg"];
    const std::string t = msg.substr(0, msg.find(' '));
    EXPECT_EQ(j["traceId"], (msg.ends_with("once") ? "once" : "thread") + t) << msg;
  }
}

// A line whose message the caller writes reads as the line with that
// message given whole, with and without fields, in both forms; the tail the
// writer is told is what the line appends after the message.
TEST_F(LogReuseTest, MessageWrittenByTheCaller) {
  const std::string text = "[API] - request: {\"a\":\"<b>\\n\"}\t\xE2\x80\xA8 \xFF end";
  std::size_t message_end = 0;
  std::size_t tail = 0;
  auto by = [&](std::string& out, bool escaped, std::size_t t) {
    if (escaped) {
      AppendJsonEscaped(out, text, false);
    } else {
      out += text;
    }
    message_end = out.size();
    tail = t;
  };
  // A key and a text value to escape, a number, and a last key without a
  // value (the pairs refer to their values).
  const int three = 3;
  const FormatArg kvs[] = {FormatArg("MessageType"), FormatArg("Req\"<uest>"), FormatArg("n"),
                           FormatArg(three), FormatArg("last")};
  auto timeless = [](std::string l) {
    const std::size_t at = l.find(R"("time":")");
    return l.erase(at, l.find('"', at + 8) + 1 - at);
  };
  auto after_time = [](std::string_view l) { return std::string(l.substr(l.find('\t'))); };

  using Fields = std::span<const FormatArg>;
  for (const Fields fields : {Fields(), Fields(kvs)}) {
    SCOPED_TRACE(fields.size());
    auto by_whole = [&] { detail::Sw(kInfoLevel, text, fields); };
    auto by_writer = [&] {
      if (fields.empty()) {
        InfosBy(by);
      } else {
        detail::SwBy(kInfoLevel, by, fields);
      }
    };
    // The file form.
    Config config = FileConfig();
    config.Rotate.Filename = "fields" + std::to_string(fields.size()) + ".log";
    Init(config);
    by_whole();
    by_writer();
    auto lines = ReadLines(dir_ / config.Rotate.Filename);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(timeless(lines[1]), timeless(lines[0]));
    EXPECT_EQ(message_end + tail, lines[1].size() + 1);  // with its "\n"

    // The start-up form on standard error.
    detail::ResetForTest();
    ::testing::internal::CaptureStderr();
    by_whole();
    by_writer();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::size_t split = err.find('\n', err.find("end")) + 1;
    EXPECT_EQ(after_time(std::string_view(err).substr(split)),
              after_time(std::string_view(err).substr(0, split)));
    EXPECT_NE(err.find(text), std::string::npos);
  }
}

}  // namespace
}  // namespace kit::log
