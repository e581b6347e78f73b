// log_memory: the peak memory the broker operator spends logging one large
// request at its default log level (info), beside the same request with
// logging at error level (no request or reply line) in the same run.
//
//   log_memory [--mib M] [--rounds R]
//
// The broker operator is started in-process as operator_load starts it
// (broker stand-in on loopback, framework in the broker form with the
// redundancy gate and the routes, log file in a temporary folder). One
// request frame of the event ID GetQueues is posted at a time, its message
// body M MiB (default 16) of one of these shapes, each padded with spaces to
// the size:
//   shown array     ["--pazzword",0,0,...]        a text that names nothing
//   hidden array    ["--password",0,0,...]        a record hidden whole
//   shown object    {"name":"--pazzword","a0":1,"a1":1,...}
//   hidden object   {"name":"--password","a0":1,"a1":1,...}
//   plain object    {"name0":"value of member 0",...}
// The handler refuses such bodies; the request line is written before it
// runs and the reply line after. After one unmeasured request of each shape,
// R rounds (default 3) send each shape once at error level and once at info
// level. Printed per shape and level, the lowest of the rounds: the growth
// of the process's peak resident set over its resident set before the
// request (free heap memory handed back first), in MiB and as a multiple of
// the body, the time to the reply, and the bytes the log file grew by; then
// the log lines' own cost (info less error), and the largest spread of a
// growth between rounds (the allocator's state moves it). Last, for each
// hidden shape, its growth less its shown twin's at info ("extra_x_body",
// target at most 4 times the body), beside the same difference at error
// level.
//
// The peak is reset through /proc/self/clear_refs. Where it cannot be reset
// the program says so and measures each shape and level in a fresh process
// of its own (itself, run with --one), without the unmeasured requests.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/load.h"
#include "brask-binary-operator/config/config.h"
#include "brask-binary-operator/handler/services.h"
#include "brask-binary-operator/mesh/plenk.h"
#include "brask-binary-operator/solace/local_clients.h"
#include "kit/common/frame.h"
#include "kit/common/message.h"
#include "kit/log/log.h"
#include "kit/net/http_client.h"
#include "kit/trusk/callback/link.h"
#include "testing/config_secret.h"
#include "testing/fake_broker.h"

namespace {

namespace cb = kit::trusk::callback;

constexpr std::string_view kUser = "admin";
constexpr std::string_view kPassword = "bench-secret";
constexpr double kTargetExtraX = 4.0;

// `text` (a JSON array or object without its closing bracket) padded with
// spaces and closed to exactly `size` bytes.
std::string Closed(std::string text, std::size_t size, char close) {
  text.append(size - 1 - text.size(), ' ');
  text.push_back(close);
  return text;
}

std::string ArrayBody(std::string_view first, std::size_t size) {
  std::string s = "[\"" + std::string(first) + "\"";
  s.reserve(size);
  while (s.size() + 3 <= size) s += ",0";
  return Closed(std::move(s), size, ']');
}

std::string RecordObjectBody(std::string_view name, std::size_t size) {
  std::string s = "{\"name\":\"" + std::string(name) + "\"";
  s.reserve(size);
  for (long k = 0;; ++k) {
    const std::string member = ",\"a" + std::to_string(k) + "\":1";
    if (s.size() + member.size() + 1 > size) break;
    s += member;
  }
  return Closed(std::move(s), size, '}');
}

std::string PlainObjectBody(std::size_t size) {
  std::string s = "{";
  s.reserve(size);
  for (long k = 0;; ++k) {
    const std::string n = std::to_string(k);
    const std::string member =
        (k == 0 ? "\"name" : ",\"name") + n + "\":\"value of member " + n + "\"";
    if (s.size() + member.size() + 1 > size) break;
    s += member;
  }
  return Closed(std::move(s), size, '}');
}

struct Shape {
  const char* name;
  int twin;  // the shown shape of the same form, for a hidden one; else -1
  std::string (*body)(std::size_t size);
};

const Shape kShapes[] = {
    {"shown array", -1, [](std::size_t n) { return ArrayBody("--pazzword", n); }},
    {"hidden array", 0, [](std::size_t n) { return ArrayBody("--password", n); }},
    {"shown object", -1, [](std::size_t n) { return RecordObjectBody("--pazzword", n); }},
    {"hidden object", 2, [](std::size_t n) { return RecordObjectBody("--password", n); }},
    {"plain object", -1, [](std::size_t n) { return PlainObjectBody(n); }},
};
constexpr int kShapeCount = static_cast<int>(std::size(kShapes));

std::string RequestFrame(std::string body) {
  kit::Message m;
  m.ID = 7;
  m.SetTopicValue(kit::topic::kType, "OPS");
  m.SetAppProperty("action", "GetQueues");
  m.SetAppProperty("traceId", "BENCH0000000000000000000000000001");
  m.Body = std::move(body);
  kit::ProtoMessage pm = kit::MsgToProtocolMsg(m);
  pm.NeedReply = true;
  return kit::ProtoMsg2String(pm, nullptr);
}

// Whether the peak resident set can be set back: a touched and released
// block must leave the peak after a reset.
bool PeakResets() {
  constexpr std::size_t kBlock = std::size_t{64} << 20;
  const long rss = bench::StatusKib("VmRSS");
  void* p = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  std::memset(p, 1, kBlock);
  ::munmap(p, kBlock);
  if (!bench::ResetPeakRss()) return false;
  const long peak = bench::StatusKib("VmHWM");
  return rss > 0 && peak > 0 && peak < rss + static_cast<long>(kBlock >> 11);
}

// Hands free heap memory back and waits until the resident set stops
// falling (a closed connection's buffers are freed by the server's thread
// soon after the reply).
void Settle() {
  long last = -1;
  for (int i = 0; i < 100; ++i) {
    ::malloc_trim(0);
    const long rss = bench::StatusKib("VmRSS");
    if (last >= 0 && rss >= last - 256) return;
    last = rss;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::uintmax_t LoggedBytes(const std::filesystem::path& dir) {
  std::uintmax_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  }
  return n;
}

void SetLevel(const char* level) {
  kit::log::Config c = kit::log::CurrentConfig();
  c.Level = level;
  kit::log::Init(c);
}

struct Sample {
  long growth_kib = -1;
  double ms = 0;
  long long logged = 0;  // bytes the log file grew by
  bool ok = false;
};

// The broker stand-in and the operator of this process, and its log folder.
struct Operator {
  std::filesystem::path log_dir;
  std::unique_ptr<kit::testing::FakeBroker> broker;
  std::uint16_t port = 0;
  int saved_out = -1;  // standard output, while it goes to /dev/null

  [[noreturn]] void Fail(const std::string& what) {
    RestoreOut();
    std::fprintf(stderr, "log_memory: %s\n", what.c_str());
    RemoveLogs();
    std::_Exit(1);
  }

  void Start(const char* level) {
    log_dir = bench::QuietLogger("log_memory", level);
    kit::testing::FakeBroker::Options bo;
    bo.user = kUser;
    bo.password = kPassword;
    broker = std::make_unique<kit::testing::FakeBroker>(bo);
    if (auto r = broker->Start(); !r) Fail(r.error().Text());

    auto& conf = brask::config::Conf;
    conf.solace.emplace();
    conf.solace->host = broker->address();
    conf.solace->schema = "http";
    conf.solace->base_path.config = "/SEMP/v2/config";
    conf.solace->user = kUser;
    conf.solace->password =
        kit::testing::EncryptConfigPassword(kPassword, conf.solace->password_key);
    conf.solace->broker_id = "bench";
    conf.log.emplace();
    conf.remote.emplace();
    conf.remote->address = "http://127.0.0.1:1";

    cb::UseEphemeralCallbackPortForTest(true);
    auto* broker_http = new kit::net::HttpClient();
    auto services = brask::handler::NewServices(*conf.solace, broker_http);
    auto clients = brask::solace::InitDefaultSEMPClient(services->solace, broker_http);
    if (!clients) Fail(clients.error().Text());
    services->semp.store(clients->semp);
    services->rpc.store(clients->rpc);
    // The gate prints every reply to standard output: keep it off the figures.
    std::fflush(stdout);
    saved_out = ::dup(1);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, 1);
    ::close(null_fd);
    if (auto r = brask::mesh::InitPlenk(*conf.remote, services); !r) Fail(r.error().Text());
    port = cb::WaitCallbackServerPort(std::chrono::seconds(10));
    if (port == 0) Fail("the operator's callback server did not start");
  }

  // One request on a connection of its own, made before measuring.
  Sample Measure(const std::string& frame) {
    Sample s;
    {
      bench::Once post = bench::HttpPoster(port, "/v1/newmsg", frame, {{"v", "1"}});
      Settle();
      const std::uintmax_t logged = LoggedBytes(log_dir);
      const long before = bench::StatusKib("VmRSS");
      bench::ResetPeakRss();
      bool broken = false;
      const auto t0 = bench::Clock::now();
      s.ok = post(broken);
      const auto t1 = bench::Clock::now();
      const long peak = bench::StatusKib("VmHWM");
      s.growth_kib = peak - before;
      s.ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
      s.logged = static_cast<long long>(LoggedBytes(log_dir)) - static_cast<long long>(logged);
    }
    Settle();
    return s;
  }

  // Standard output back from /dev/null (the gate's prints go there too).
  void RestoreOut() {
    if (saved_out < 0) return;
    std::fflush(stdout);
    ::dup2(saved_out, 1);
    ::close(saved_out);
    saved_out = -1;
  }

  void RemoveLogs() {
    std::fflush(nullptr);
    std::error_code ec;
    if (!log_dir.empty()) std::filesystem::remove_all(log_dir, ec);
  }
};

// The child of the fresh-process form: one shape at one level, printed as
// "growth_kib ms logged ok".
[[noreturn]] void RunOne(std::size_t size, int shape, const char* level) {
  const std::string frame = RequestFrame(kShapes[shape].body(size));
  Operator op;
  op.Start(level);
  const Sample s = op.Measure(frame);
  op.RestoreOut();
  op.RemoveLogs();
  std::printf("%ld %.3f %lld %d\n", s.growth_kib, s.ms, s.logged, s.ok ? 1 : 0);
  std::fflush(nullptr);
  std::_Exit(0);
}

// Runs this program with --one for `shape` at `level`.
Sample RunChild(const char* self, long mib, int shape, const char* level) {
  Sample s;
  int fds[2];
  if (::pipe(fds) != 0) return s;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    const std::string m = std::to_string(mib);
    const std::string k = std::to_string(shape);
    ::execl(self, self, "--mib", m.c_str(), "--one", k.c_str(), level, nullptr);
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  int ok = 0;
  if (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
      std::sscanf(out.c_str(), "%ld %lf %lld %d", &s.growth_kib, &s.ms, &s.logged, &ok) == 4) {
    s.ok = ok == 1;
  }
  return s;
}

double Mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// The rounds of one shape at one level: the lowest growth and time, and the
// highest growth (the spread the allocator's state gives).
struct Cell {
  Sample low;
  long high_kib = -1;
  bool any = false;

  void Add(const Sample& s) {
    if (!any) {
      low = s;
    } else {
      low.growth_kib = std::min(low.growth_kib, s.growth_kib);
      low.ms = std::min(low.ms, s.ms);
      low.ok = low.ok && s.ok;
    }
    high_kib = std::max(high_kib, s.growth_kib);
    any = true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  long mib = 16;
  int rounds = 3;
  int one_shape = -1;
  const char* one_level = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--mib" && i + 1 < argc) {
      mib = std::atol(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--one" && i + 2 < argc) {
      one_shape = std::atoi(argv[++i]);
      one_level = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--mib M] [--rounds R]\n", argv[0]);
      return 2;
    }
  }
  if (mib <= 0 || mib > 1024 || rounds <= 0 || one_shape >= kShapeCount) return 2;
  const std::size_t size = static_cast<std::size_t>(mib) << 20;
  if (one_level != nullptr && one_shape >= 0) RunOne(size, one_shape, one_level);

  const char* levels[] = {"error", "info"};
  Cell cells[kShapeCount][2];
  const bool resets = PeakResets();
  std::printf(
      "GetQueues requests with a message body of %ld MiB, one at a time, log level error "
      "(baseline) and info; lowest of %d rounds\n",
      mib, rounds);
  if (resets) {
    Operator op;
    op.Start("info");
    std::vector<std::string> frames;
    for (const Shape& sh : kShapes) frames.push_back(RequestFrame(sh.body(size)));
    // The first large requests settle the allocator (its mmap threshold
    // rises with the first large block freed): not measured.
    for (const std::string& f : frames) op.Measure(f);
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < kShapeCount; ++k) {
        for (int l = 0; l < 2; ++l) {
          SetLevel(levels[l]);
          cells[k][l].Add(op.Measure(frames[static_cast<std::size_t>(k)]));
        }
      }
    }
    op.RestoreOut();
    op.RemoveLogs();
    std::printf("request frames of %.1f MiB; one operator, its peak reset before each request\n",
                static_cast<double>(frames[0].size()) / (1 << 20));
  } else {
    std::printf(
        "the peak resident set cannot be reset here (/proc/self/clear_refs): one fresh process "
        "per shape and level, without warm-up\n");
    std::fflush(stdout);
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < kShapeCount; ++k) {
        for (int l = 0; l < 2; ++l) cells[k][l].Add(RunChild(self, mib, k, levels[l]));
      }
    }
  }

  const double body_mib = static_cast<double>(mib);
  int bad = 0;
  std::printf("%-14s | %-34s | %-34s | %s\n", "", "info", "error (baseline)", "log lines");
  std::printf("%-14s | %10s %7s %7s %7s | %10s %7s %7s %7s | %10s %7s\n", "shape", "growth MiB",
              "x body", "ms", "log MiB", "growth MiB", "x body", "ms", "log MiB", "MiB", "x body");
  for (int k = 0; k < kShapeCount; ++k) {
    const Sample& info = cells[k][1].low;
    const Sample& err = cells[k][0].low;
    std::printf("%-14s | %10.1f %7.2f %7.1f %7.2f | %10.1f %7.2f %7.1f %7.2f | %10.1f %7.2f%s\n",
                kShapes[k].name, Mib(info.growth_kib), Mib(info.growth_kib) / body_mib, info.ms,
                static_cast<double>(info.logged) / (1 << 20), Mib(err.growth_kib),
                Mib(err.growth_kib) / body_mib, err.ms, static_cast<double>(err.logged) / (1 << 20),
                Mib(info.growth_kib - err.growth_kib),
                Mib(info.growth_kib - err.growth_kib) / body_mib,
                info.ok && err.ok ? "" : "  (FAILED request)");
    if (info.ok && info.logged <= 0) {
      std::printf("%-14s   nothing was logged at info: the figures do not hold a log line\n", "");
    }
    bad += !info.ok + !err.ok;
  }
  if (rounds > 1) {
    int wk = 0;
    int wl = 0;
    for (int k = 0; k < kShapeCount; ++k) {
      for (int l = 0; l < 2; ++l) {
        const Cell& c = cells[k][l];
        if (c.high_kib - c.low.growth_kib > cells[wk][wl].high_kib - cells[wk][wl].low.growth_kib) {
          wk = k;
          wl = l;
        }
      }
    }
    const Cell& w = cells[wk][wl];
    std::printf("largest spread of the growth between rounds: %.1f MiB (%s at %s)\n",
                Mib(w.high_kib - w.low.growth_kib), kShapes[wk].name, levels[wl]);
  }
  for (int k = 0; k < kShapeCount; ++k) {
    const int t = kShapes[k].twin;
    if (t < 0) continue;
    const long extra = cells[k][1].low.growth_kib - cells[t][1].low.growth_kib;
    const long extra_err = cells[k][0].low.growth_kib - cells[t][0].low.growth_kib;
    const double x = Mib(extra) / body_mib;
    std::printf(
        "%s less %s: extra %+.1f MiB, extra_x_body %+.2f (at error level %+.1f MiB, %+.2f; "
        "target <= %.0f): %s\n",
        kShapes[k].name, kShapes[t].name, Mib(extra), x, Mib(extra_err), Mib(extra_err) / body_mib,
        kTargetExtraX, x <= kTargetExtraX ? "met" : "MISSED");
  }
  std::fflush(nullptr);
  std::_Exit(bad == 0 ? 0 : 1);
}
