#include "kit/log/log.h"
#include "kit/log/queued.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "kit/common/error.h"
#include "kit/common/mode.h"
#include "kit/common/text.h"
#include "kit/log/rotate.h"

namespace kit::log {
namespace {

constexpr std::int64_t kMegabyte = 1024 * 1024;
constexpr int kDefaultMaxSizeMb = 100;

// One built logger. Immutable once published; the file writer serialises
// its own writes.
struct Sink {
  int level = kDebugLevel;
  bool startup = false;                // human-readable lines on standard error
  std::shared_ptr<RotatingFile> file;  // shared with other loggers of the same file
  bool console = false;

  bool Enabled(int lvl) const { return lvl >= level; }
  void Write(int lvl, std::string_view msg, std::string_view fields) const;
  // The file and console form, built in `line` (empty) and written.
  void WriteJson(int lvl, SystemTime now, std::string_view msg, std::string_view fields,
                 std::string& line) const;
  // The file and console form of a line whose message `write` appends.
  void WriteJsonBy(int lvl, detail::MsgWriter write, const void* arg,
                   std::string_view fields) const;
  // The JSON form up to the message's text.
  static void AppendHead(int lvl, SystemTime now, std::string& line);
  // Writes a whole JSON line to the file and the console.
  void Emit(int lvl, SystemTime now, std::string_view line) const;
};

// Queued writing (SetQueuedWrites): whether it is on, and the thread that
// writes the queues of every log file.
std::atomic<bool> g_queued{false};
constexpr std::size_t kQueueHighWater = 256 * 1024;

void FlushAll();

struct Flusher {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;  // a queue went from empty to not empty
  bool urgent = false;   // a queue passed the high-water mark
  bool started = false;

  void Wake(bool now) {
    {
      std::lock_guard lock(mu);
      pending = true;
      urgent = urgent || now;
      if (!started) {
        started = true;
        // Lives as long as the process, like the logger itself.
        std::thread([this] { Run(); }).detach();
      }
    }
    cv.notify_one();
  }

  [[noreturn]] void Run() {
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return pending; });
      // Lines that follow the first within the interval go out with it.
      cv.wait_for(lock, kFlushInterval, [this] { return urgent; });
      pending = false;
      urgent = false;
      lock.unlock();
      FlushAll();
    }
  }
};

Flusher& GetFlusher() {
  static auto* f = new Flusher();
  return *f;
}

const Sink* StartupSink() {
  static const Sink* sink = [] {
    auto* s = new Sink();
    s->startup = true;
    return s;
  }();
  return sink;
}

// The logger in force. Replaced loggers stay alive until the process ends, so
// a thread that loaded one may finish its line with it; Init is rare.
std::atomic<const Sink*> g_sink{nullptr};

const Sink* LoadSink() {
  const Sink* s = g_sink.load(std::memory_order_acquire);
  return s != nullptr ? s : StartupSink();
}

// The configuration, every logger built so far, and one file writer per
// file and rotation settings, shared by the loggers that use them, so that
// loggers built again for the same file do not compete over its rotation.
struct State {
  std::mutex mu;
  Config config;
  std::vector<std::unique_ptr<Sink>> sinks;
  std::map<std::tuple<std::string, std::int64_t, int, int>, std::shared_ptr<RotatingFile>> files;
};

State& GetState() {
  static State* state = new State();
  return *state;
}

// Standard output and error are shared with the rest of the process; one
// lock each keeps our lines whole.
// Never destroyed: lines may still be written while the process exits.
std::mutex& StreamMutex(int fd) {
  static std::mutex* out_mu = new std::mutex();
  static std::mutex* err_mu = new std::mutex();
  return fd == STDOUT_FILENO ? *out_mu : *err_mu;
}

bool WriteStream(int fd, std::string_view data) {
  std::lock_guard lock(StreamMutex(fd));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

SystemTime Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void ReportWriteError(SystemTime t, std::string_view what) {
  std::string line = FormatRFC3339Nano(t);
  line += " write error: ";
  line += what;
  line += '\n';
  WriteStream(STDERR_FILENO, line);
}

std::string_view LevelName(int level) {
  switch (level) {
    case kDebugLevel:
      return "debug";
    case kInfoLevel:
      return "info";
    case kWarnLevel:
      return "warn";
    case kErrorLevel:
      return "error";
    case kPanicLevel:
      return "panic";
    case kFatalLevel:
      return "fatal";
    default:
      return "info";
  }
}

void Pad(std::string& out, long v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) out.append(width - s.size(), '0');
  out += s;
}

// Local time as 2024-01-31T09:05:00.123+0700 ("Z" for UTC).
std::string HumanTime(SystemTime t) {
  auto ns = t.time_since_epoch().count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long ms = static_cast<long>(ns % 1000000000) / 1000000;
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  out += '.';
  Pad(out, ms, 3);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    Pad(out, off / 3600, 2);
    Pad(out, off / 60 % 60, 2);
  }
  return out;
}

// Text buffers of one thread, reused line after line, so that a line is
// built without allocating once they have grown. A line built while others
// are being built on the same thread (a value whose printing logs) takes
// buffers of its own, and so does a line written while the thread ends.
constexpr int kScratchSlots = 8;
// A buffer grown past this is given back after its line: a connection's
// thread keeps no more than a few usual lines' worth.
constexpr std::size_t kScratchKeep = 16 * 1024;

// The context fields of the last context-aware line of this thread, by the
// context layer they were worked out from: the lines of one request share
// their context.
struct FieldsCache {
  const void* layer = nullptr;
  std::weak_ptr<const void> held;  // keeps the layer's address from being reused
  bool legacy = false;
  std::string text;
};

// What one thread keeps from line to line: the buffers and the context
// fields of its last line.
struct ThreadLines {
  std::string text[kScratchSlots];
  int used = 0;
  FieldsCache fields;
  ThreadLines();
  ~ThreadLines();
};

// 0: not made yet on this thread, 1: in use, 2: destroyed (thread ending).
thread_local int t_lines_state = 0;

ThreadLines::ThreadLines() { t_lines_state = 1; }
ThreadLines::~ThreadLines() { t_lines_state = 2; }

// Null while the thread ends.
ThreadLines* ThisThreadLines() {
  if (t_lines_state == 2) return nullptr;
  thread_local ThreadLines lines;
  return &lines;
}

// One buffer, empty when taken.
class Scratch {
 public:
  Scratch() {
    ThreadLines* s = ThisThreadLines();
    if (s != nullptr && s->used < kScratchSlots) {
      slots_ = s;
      text_ = &s->text[s->used++];
      text_->clear();
    } else {
      text_ = &own_;
    }
  }
  ~Scratch() {
    if (slots_ == nullptr) return;
    if (text_->capacity() > kScratchKeep) std::string().swap(*text_);
    --slots_->used;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::string& operator*() { return *text_; }
  std::string* operator->() { return text_; }

 private:
  ThreadLines* slots_ = nullptr;
  std::string* text_;
  std::string own_;
};

void Sink::Write(int lvl, std::string_view msg, std::string_view fields) const {
  SystemTime now = Now();
  if (startup) {
    std::string line = HumanTime(now);
    line += '\t';
    line += ToUpper(LevelName(lvl));
    line += '\t';
    line += msg;
    if (!fields.empty()) {
      line += "\t{";
      line += fields.substr(1);  // drop the leading comma
      line += '}';
    }
    line += '\n';
    // Skips this function and the entry point in this file.
    if (lvl >= kWarnLevel) line += CurrentStackText(2);
    WriteStream(STDERR_FILENO, line);  // nowhere left to report a failure
    return;
  }

  // Room for the level, the time and the escapes too: a line that grows is
  // copied again.
  Scratch buffer;
  std::string& json = *buffer;
  json.reserve(128 + msg.size() + msg.size() / 8 + fields.size());
  WriteJson(lvl, now, msg, fields, json);
}

void Sink::WriteJsonBy(int lvl, detail::MsgWriter write, const void* arg,
                       std::string_view fields) const {
  SystemTime now = Now();
  Scratch buffer;
  std::string& line = *buffer;
  line.reserve(256 + fields.size());
  AppendHead(lvl, now, line);
  // After the message: its closing quote, the fields and "}\n".
  write(line, true, 1 + fields.size() + 2, arg);
  line += '"';
  line += fields;
  line += "}\n";
  Emit(lvl, now, line);
}

void Sink::AppendHead(int lvl, SystemTime now, std::string& line) {
  line += R"({"level":")";
  line += LevelName(lvl);
  line += R"(","time":")";
  AppendRFC3339Nano(line, now);
  line += R"(","msg":")";
}

void Sink::WriteJson(int lvl, SystemTime now, std::string_view msg, std::string_view fields,
                     std::string& line) const {
  AppendHead(lvl, now, line);
  AppendJsonEscaped(line, msg, /*html_safe=*/false);
  line += '"';
  line += fields;
  line += "}\n";
  Emit(lvl, now, line);
}

void Sink::Emit(int lvl, SystemTime now, std::string_view line) const {
  if (file) {
    if (lvl < kErrorLevel && g_queued.load(std::memory_order_relaxed)) {
      bool was_empty = false;
      std::size_t queued = 0;
      if (auto r = file->Append(line, was_empty, queued); !r) {
        ReportWriteError(now, r.error().Text());
      } else if (was_empty || queued >= kQueueHighWater) {
        GetFlusher().Wake(queued >= kQueueHighWater);
      }
    } else if (auto r = file->Write(line); !r) {
      ReportWriteError(now, r.error().Text());
    }
  }
  if (console && !WriteStream(STDOUT_FILENO, line)) {
    ReportWriteError(now, Sprintf("write /dev/stdout: %s", std::strerror(errno)));
  }
}

// ---- Key/values as JSON fields -------------------------------------------------

void AppendKey(std::string& out, std::string_view key) {
  out += ",\"";
  AppendJsonEscaped(out, key, /*html_safe=*/false);
  out += "\":";
}

// A key that needs no escapes: the names of the request identifiers.
void AppendPlainKey(std::string& out, std::string_view key) {
  out += ",\"";
  out += key;
  out += "\":";
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  AppendJsonEscaped(out, s, /*html_safe=*/false);
  out += '"';
}

bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

void AppendValue(std::string& out, const FormatArg& v) {
  std::string text;
  FormatState st{text, FormatSpec{}};
  v.PrintTo(st);
  std::string_view type = v.type_name();
  bool number = type == "int" || type == "uint" || type == "float";
  if ((number && IsJsonNumber(text)) || (type == "bool" && (text == "true" || text == "false"))) {
    out += text;
  } else {
    // Texts, and values whose print form is no JSON literal (a char, NaN).
    AppendQuoted(out, text);
  }
}

std::string KeyText(const FormatArg& k) {
  std::string text;
  FormatState st{text, FormatSpec{}};
  k.PrintTo(st);
  return text;
}

void AppendPairs(std::string& out, std::span<const FormatArg> kvs) {
  for (std::size_t i = 0; i < kvs.size(); i += 2) {
    AppendKey(out, KeyText(kvs[i]));
    if (i + 1 < kvs.size()) {
      AppendValue(out, kvs[i + 1]);
    } else {
      out += "null";
    }
  }
}

// A context value of one of the types tried in turn; false when it is none.
// The keys here and below are the request identifiers' names.
template <class T, class... Rest>
bool AppendAny(std::string& out, std::string_view key, const std::any& v) {
  if (const T* p = std::any_cast<T>(&v)) {
    if constexpr (fmt_detail::StringLike<T>) {
      if (p == nullptr || std::string_view(*p).empty()) return true;  // empty text: left out
      AppendPlainKey(out, key);
      AppendQuoted(out, std::string_view(*p));
    } else {
      AppendPlainKey(out, key);
      AppendValue(out, FormatArg(*p));
    }
    return true;
  }
  if constexpr (sizeof...(Rest) > 0) {
    return AppendAny<Rest...>(out, key, v);
  } else {
    return false;
  }
}

void AppendContextValue(std::string& out, std::string_view key, const Context& ctx) {
  const std::any* v = ctx.Find(key);
  if (v == nullptr || !v->has_value()) return;
  // Texts first: the request identifiers are texts, and a failed cast
  // compares type names.
  if (const auto* p = std::any_cast<std::string>(v)) {
    if (!p->empty() && !AppendPlainJsonMember(out, key, *p, /*first=*/false, /*html_safe=*/false)) {
      AppendPlainKey(out, key);
      AppendQuoted(out, *p);
    }
    return;
  }
  if (const char* const* p = std::any_cast<const char*>(v)) {
    if (*p != nullptr && **p != '\0') {
      AppendPlainKey(out, key);
      AppendQuoted(out, *p);
    }
    return;
  }
  if (AppendAny<std::string, std::string_view, bool, int, long, long long, unsigned, unsigned long,
                unsigned long long, short, unsigned short, double, float, Error>(out, key, *v)) {
    return;
  }
  // A value of a type the logger cannot print: name the type.
  int status = 0;
  char* name = abi::__cxa_demangle(v->type().name(), nullptr, nullptr, &status);
  AppendPlainKey(out, key);
  AppendQuoted(out, status == 0 && name != nullptr ? name : v->type().name());
  std::free(name);
}

void AppendContextFields(std::string& out, const Context& ctx) {
  if (LegacyMode()) {
    for (std::string_view key : {"traceId", "parentId", "spanId"}) {
      AppendContextValue(out, key, ctx);
    }
    return;
  }
  for (std::string_view key : {"traceId", "spanId", "parentId", "serviceID", "topicID"}) {
    AppendContextValue(out, key, ctx);
  }
}

// The context fields of `ctx`: from the thread's cache when the context's
// innermost layer is the one they were last worked out from, otherwise
// appended to `scratch` (empty) and kept for the next line.
std::string_view ContextFields(std::string& scratch, const Context& ctx) {
  const bool legacy = LegacyMode();
  const void* layer = ctx.Layer();
  ThreadLines* lines = layer == nullptr ? nullptr : ThisThreadLines();
  if (lines == nullptr) {
    AppendContextFields(scratch, ctx);
    return scratch;
  }
  FieldsCache& c = lines->fields;
  if (c.layer == layer && c.legacy == legacy && !c.held.expired()) return c.text;
  c.text.clear();
  AppendContextFields(c.text, ctx);
  if (c.text.capacity() > kScratchKeep) {
    // Not kept: a layer with very long values.
    scratch = c.text;
    std::string().swap(c.text);
    c.layer = nullptr;
    c.held.reset();
    return scratch;
  }
  c.layer = layer;
  c.held = ctx.WeakLayer();
  c.legacy = legacy;
  return c.text;
}

// Builds and publishes the logger for `config`; the state's lock is held.
void Build(State& state, const Config& config) {
  auto sink = std::make_unique<Sink>();
  sink->level = LevelFromName(config.Level);
  sink->console = config.Console;
  const char* instance = std::getenv("INSTANCE_ID");
  RotatingFile::Options opts;
  opts.path = JoinLogPath(config.Rotate.FilePath, instance == nullptr ? "" : instance,
                          config.Rotate.Filename);
  // A size below one megabyte would refuse every line: it counts as unset.
  opts.max_bytes =
      (config.Rotate.MaxSize > 0 ? config.Rotate.MaxSize : kDefaultMaxSizeMb) * kMegabyte;
  opts.max_backups = config.Rotate.MaxBackups;
  opts.max_age_days = config.Rotate.MaxAge;
  auto& file = state.files[{opts.path, opts.max_bytes, opts.max_backups, opts.max_age_days}];
  if (file) {
    if (auto r = file->Flush(); !r) ReportWriteError(Now(), r.error().Text());
    file->Reopen();  // as a fresh writer would
  } else {
    file = std::make_shared<RotatingFile>(std::move(opts));
  }
  sink->file = file;

  // A logger like one built before is that one again.
  const Sink* current = nullptr;
  for (const auto& s : state.sinks) {
    if (s->level == sink->level && s->console == sink->console && s->file == sink->file) {
      current = s.get();
    }
  }
  if (current == nullptr) {
    current = sink.get();
    state.sinks.push_back(std::move(sink));
  }
  // Lines queued for the file were written above; standard output is never
  // buffered here.
  g_sink.store(current, std::memory_order_release);
  detail::g_level.store(current->level, std::memory_order_relaxed);
}

// The error module's own fault lines go to this logger.
[[maybe_unused]] const bool kFaultSinkInstalled = [] {
  SetFaultLineSink([](std::string_view line) { detail::Msg(kErrorLevel, line); });
  return true;
}();

}  // namespace

bool Config::Equals(const Config* other) const { return other != nullptr && *this == *other; }

int LevelFromName(std::string_view name) {
  if (name == "debug") return kDebugLevel;
  if (name == "info") return kInfoLevel;
  if (name == "warn") return kWarnLevel;
  if (name == "error") return kErrorLevel;
  if (name == "panic") return kPanicLevel;
  if (name == "fatal") return kFatalLevel;
  return kInfoLevel;
}

void Init() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  Build(s, s.config);
}

void Init(const Config& config) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.config = config;
  Build(s, s.config);
}

namespace {

void FlushAll() {
  std::vector<std::shared_ptr<RotatingFile>> files;
  {
    State& s = GetState();
    std::lock_guard lock(s.mu);
    files.reserve(s.files.size());
    for (const auto& [key, file] : s.files) files.push_back(file);
  }
  for (const auto& file : files) {
    if (auto r = file->Flush(); !r) ReportWriteError(Now(), r.error().Text());
  }
}

}  // namespace

void SetQueuedWrites(bool on) {
  static std::once_flag at_exit;
  if (on) std::call_once(at_exit, [] { std::atexit([] { FlushAll(); }); });
  g_queued.store(on, std::memory_order_relaxed);
  if (!on) FlushAll();
}

void Flush() { FlushAll(); }

Config CurrentConfig() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  return s.config;
}

namespace detail {

void Ctx(int level, const Context& ctx, std::string_view msg) {
  const Sink* sink = LoadSink();
  if (!sink->Enabled(level)) return;
  Scratch fields;
  sink->Write(level, msg, ContextFields(*fields, ctx));
}

void Ctxf(int level, const Context& ctx, std::string_view format, std::span<const FormatArg> args) {
  const Sink* sink = LoadSink();
  if (!sink->Enabled(level)) return;
  Scratch msg;
  VFormatTo(*msg, format, args);
  Scratch fields;
  sink->Write(level, *msg, ContextFields(*fields, ctx));
}

void Msg(int level, std::string_view msg) {
  const Sink* sink = LoadSink();
  if (!sink->Enabled(level)) return;
  sink->Write(level, msg, {});
}

namespace {

void WriteBy(const Sink* sink, int level, MsgWriter write, const void* arg,
             std::string_view fields) {
  if (sink->startup) {
    std::string msg;
    write(msg, false, 0, arg);
    sink->Write(level, msg, fields);
    return;
  }
  sink->WriteJsonBy(level, write, arg, fields);
}

}  // namespace

void MsgBy(int level, MsgWriter write, const void* arg, std::span<const FormatArg> kvs) {
  const Sink* sink = LoadSink();
  if (!sink->Enabled(level)) return;
  Scratch fields;
  AppendPairs(*fields, kvs);
  WriteBy(sink, level, write, arg, *fields);
}

void CtxBy(int level, const Context& ctx, MsgWriter write, const void* arg) {
  const Sink* sink = LoadSink();
  if (!sink->Enabled(level)) return;
  Scratch fields;
  WriteBy(sink, level, write, arg, ContextFields(*fields, ctx));
}

void Sf(int level, std::string_view format, std::span<const FormatArg> args) {
  const Sink* sink = LoadSink();
  if (!sink->Enabled(level)) return;
  Scratch msg;
  VFormatTo(*msg, format, args);
  sink->Write(level, *msg, {});
}

void S(int level, std::span<const FormatArg> values) {
  const Sink* sink = LoadSink();
  if (!sink->Enabled(level)) return;
  sink->Write(level, VPrint(values), {});
}

void Sw(int level, std::string_view msg, std::span<const FormatArg> kvs) {
  const Sink* sink = LoadSink();
  if (!sink->Enabled(level)) return;
  Scratch fields;
  AppendPairs(*fields, kvs);
  sink->Write(level, msg, *fields);
}

void ResetForTest() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.config = Config();
  g_sink.store(nullptr, std::memory_order_release);
  g_level.store(kDebugLevel, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace kit::log
