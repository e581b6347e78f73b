// Load driving shared by the load programs: K client threads, each with its
// own connection(s), send requests one after another; the figures are
// requests per second, p50 and p99 latency and the process's peak resident
// set. Used by one program at a time; the code lives in load.cc (library
// bench_load) so that the HTTP client it uses is compiled once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kit/trusk/callback/executor.h"

namespace bench {

using Clock = std::chrono::steady_clock;

struct LoadConfig {
  std::uint64_t requests = 200000;
  int connections = 8;
  int max_seconds = 60;
};

struct Figures {
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  double seconds = 0;
  double p50_us = 0;
  double p99_us = 0;
  long peak_kib = -1;

  double rate() const { return seconds > 0 ? static_cast<double>(done) / seconds : 0; }
};

// A size field of /proc/self/status ("VmRSS", "VmHWM") in KiB; -1 when absent.
long StatusKib(const char* field);

long PeakRssKib();

// A callback executor that answers every message at once with its own body.
class EchoExecutor : public kit::trusk::callback::Executor {
 public:
  kit::trusk::callback::Options CallbackOptions() override { return {}; }
  kit::Result<void> Destroy() override { return {}; }
  kit::Result<void> Init() override { return {}; }
  std::string ResponseTemplate() override { return ""; }
  kit::Result<kit::MessagePtr> Handle(const kit::Context&, kit::MessagePtr msg) override {
    auto reply = kit::NewMessage();
    reply->Body = std::move(msg->Body);
    return reply;
  }
};

// Sets the peak back to the current resident set; false where not allowed.
bool ResetPeakRss();

// One request of a client thread: true when it was answered as expected;
// `broken` set when the connection is gone and the thread must stop.
using Once = std::function<bool(bool& broken)>;
// Makes the request function of client thread t (its connections are made
// here, before the clock starts).
using OnceFactory = std::function<Once(int t)>;

// Runs cfg.connections client threads until cfg.requests are made or
// cfg.max_seconds have passed, and returns the figures.
Figures Drive(const LoadConfig& cfg, const OnceFactory& factory);

// The round with the highest rate out of `rounds` runs; the failures of every
// round count, and the peak is the highest seen.
Figures Best(int rounds, const std::function<Figures()>& run);

// A client thread's request function that posts `body` to `path` on one
// keep-alive connection to 127.0.0.1:port with the given extra headers.
Once HttpPoster(std::uint16_t port, std::string path, std::string body,
                std::vector<std::pair<std::string, std::string>> headers);

// The figures table: its header line and one line per target.
void PrintHeader();
void Print(const char* name, const Figures& f);
// The extra cost of `op` over `direct` (wall time per request at the same
// concurrency) beside its target: prints the ratios and a "met"/"MISSED"
// line naming `baseline` (what `direct` measured); a negative target prints
// the extra cost without a verdict (the caller judges another figure).
void PrintExtraCost(const Figures& direct, const Figures& op, const char* baseline,
                    int connections, double target_pct);

// Parses --requests N, --connections K and --max-seconds S; `extra` sees any
// other argument (with the index, to take a value) and says whether it was
// taken.
bool ParseLoadArgs(int argc, char** argv, LoadConfig& cfg,
                   const std::function<bool(int& i)>& extra = {});

// The logger at `level`, writing to a folder of its own, so that logging
// weighs alike on every target; returns the folder.
std::filesystem::path QuietLogger(const char* prefix, const char* level = "error");

}  // namespace bench
