/*
 * Drives load at a server from several client threads and reports throughput, p50 and p99 latency
 * and the process's peak resident set, read from /proc/self/status. Drive asks the factory for one
 * request function per thread, warms each thread up, releases all of them together through two
 * latches, and then merges the per-thread latency lists into percentiles. HttpPoster builds such a
 * function over one keep-alive connection. Best, Print and PrintExtraCost combine and show the
 * figures, while ParseLoadArgs and QuietLogger set a run up.
 */
#include "bench/load.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <memory>
#include <thread>

#include "kit/log/log.h"

namespace bench {

// Matches the line that starts with "field:"; strtol skips the spaces and stops at " kB". Returns
// -1 when the file cannot be read or no line matches.
long StatusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::string want = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(want, 0) == 0) return std::strtol(line.c_str() + want.size(), nullptr, 10);
  }
  return -1;
}

long PeakRssKib() { return StatusKib("VmHWM"); }

// Writing "5" to clear_refs sets VmHWM back to the current resident set on Linux; the flushed
// stream's state tells whether the write was accepted.
bool ResetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

Figures Drive(const LoadConfig& cfg, const OnceFactory& factory) {
  // Integer division drops the remainder: 10 requests over 3 connections make 3 each, 9 in all.
  // Warm-up is a tenth of that, capped at 200: 25000 per thread gives 200, and 1000 gives 100.
  const std::uint64_t per_thread = cfg.requests / static_cast<std::uint64_t>(cfg.connections);
  const std::uint64_t warmup = std::min<std::uint64_t>(200, per_thread / 10);
  const auto deadline = Clock::now() + std::chrono::seconds(cfg.max_seconds);
  std::vector<std::vector<std::uint32_t>> lat(static_cast<std::size_t>(cfg.connections));
  std::atomic<std::uint64_t> failed{0};
  // The client threads and the clock start together; waiting threads
  // sleep rather than spin, so warm-up and start take no CPU from the
  // server under test.
  std::latch ready(cfg.connections);
  std::latch go(1);

  std::vector<std::thread> threads;
  for (int t = 0; t < cfg.connections; ++t) {
    // Each thread writes only its own slot of lat, so only the failure count needs to be atomic.
    threads.emplace_back([&, t] {
      Once once = factory(t);
      bool broken = false;
      // Warm-up requests are not timed; a connection that breaks here skips every measured
      // request, because the loop below also tests broken.
      for (std::uint64_t i = 0; i < warmup && !broken; ++i) once(broken);
      auto& mine = lat[static_cast<std::size_t>(t)];
      mine.reserve(per_thread);
      ready.count_down();
      go.wait();
      for (std::uint64_t i = 0; i < per_thread && !broken; ++i) {
        auto t0 = Clock::now();
        bool ok = once(broken);
        auto t1 = Clock::now();
        // A failed request adds no latency sample; if it also set broken, the loop ends at its
        // next test.
        if (!ok) {
          failed.fetch_add(1);
          continue;
        }
        // Nanoseconds, clamped to UINT32_MAX (about 4.29 s) to fit the 32-bit sample.
        mine.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count(), UINT32_MAX)));
        // The deadline is tested only at i = 0, 1024, 2048, ..., so a thread can run up to 1023
        // requests past it.
        if ((i & 1023) == 0 && t1 > deadline) break;
      }
    });
  }
  // The clock starts once every thread has connected and warmed up, so seconds covers only the
  // measured requests.
  ready.wait();
  const auto start = Clock::now();
  go.count_down();
  for (auto& t : threads) t.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.failed = failed.load();
  std::vector<std::uint32_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  f.done = all.size();
  if (!all.empty()) {
    auto pct = [&](double p) {
      // Index k is p times (n - 1), truncated: with 1000 samples, p = 0.99 gives k = 989.
      // nth_element reorders the vector, but the second call still places its own element
      // correctly. Dividing by 1000 turns nanoseconds into microseconds.
      auto k = static_cast<std::size_t>(p * static_cast<double>(all.size() - 1));
      std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
      return static_cast<double>(all[k]) / 1000.0;
    };
    f.p50_us = pct(0.50);
    f.p99_us = pct(0.99);
  }
  f.peak_kib = PeakRssKib();
  return f;
}

Once HttpPoster(std::uint16_t port, std::string path, std::string body,
                std::vector<std::pair<std::string, std::string>> headers) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  using tcp = asio::ip::tcp;
  struct Conn {
    asio::io_context io;
    tcp::socket sock{io};
    boost::system::error_code ec;
    http::request<http::string_body> req;
    beast::flat_buffer buf;
  };
  // Shared so that every copy of the returned std::function uses the one connection and buffer.
  auto c = std::make_shared<Conn>();
  // Room for a usual reply in one read.
  c->buf.reserve(16384);
  // Errors go to ec instead of throwing; a failed connect makes each later call report broken at
  // once.
  c->sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), c->ec);
  if (!c->ec) c->sock.set_option(tcp::no_delay(true), c->ec);
  // Version 11 is HTTP/1.1, whose connections stay open by default.
  c->req = http::request<http::string_body>{http::verb::post, path, 11};
  c->req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) c->req.set(k, v);
  c->req.body() = std::move(body);
  c->req.prepare_payload();
  return [c](bool& broken) {
    if (c->ec) {
      broken = true;
      return false;
    }
    // Any status other than 200 counts as a failure without breaking the connection; a transport
    // error breaks it. ec stays set, so every later call fails too.
    http::write(c->sock, c->req, c->ec);
    if (!c->ec) {
      http::response<http::string_body> res;
      http::read(c->sock, c->buf, res, c->ec);
      if (!c->ec) return res.result() == http::status::ok;
    }
    broken = true;
    return false;
  };
}

void PrintHeader() {
  std::printf("%-10s %10s %8s %12s %10s %10s %12s\n", "target", "requests", "failed", "req/s",
              "p50 us", "p99 us", "peak MiB");
}

void Print(const char* name, const Figures& f) {
  std::printf("%-10s %10llu %8llu %12.0f %10.1f %10.1f %12.1f\n", name,
              static_cast<unsigned long long>(f.done), static_cast<unsigned long long>(f.failed),
              f.rate(), f.p50_us, f.p99_us,
              f.peak_kib < 0 ? -1.0 : static_cast<double>(f.peak_kib) / 1024.0);
}

Figures Best(int rounds, const std::function<Figures()>& run) {
  Figures best;
  std::uint64_t failed = 0;
  long peak = -1;
  for (int r = 0; r < rounds; ++r) {
    Figures f = run();
    failed += f.failed;
    peak = std::max(peak, f.peak_kib);
    // The first round is always taken, so a run of zero rounds returns default Figures with a peak
    // of -1.
    if (r == 0 || f.rate() > best.rate()) best = f;
  }
  best.failed = failed;
  best.peak_kib = peak;
  return best;
}

void PrintExtraCost(const Figures& direct, const Figures& op, const char* baseline,
                    int connections, double target_pct) {
  const bool measured = op.rate() > 0 && direct.rate() > 0;
  // This equals (direct / op - 1) * 100: 10000 req/s direct against 8000 req/s through the
  // operator gives +25%, and extra_us gives 125 - 100 = +25 us.
  const double extra_pct =
      measured ? (1.0 / op.rate() - 1.0 / direct.rate()) * direct.rate() * 100.0 : 0.0;
  std::printf("operator against %s: throughput x%.2f, p50 x%.2f, p99 x%.2f\n", baseline,
              direct.rate() > 0 ? op.rate() / direct.rate() : 0.0,
              direct.p50_us > 0 ? op.p50_us / direct.p50_us : 0.0,
              direct.p99_us > 0 ? op.p99_us / direct.p99_us : 0.0);
  const double extra_us = measured ? (1.0 / op.rate() - 1.0 / direct.rate()) * 1e6 : 0.0;
  if (target_pct < 0) {
    std::printf(
        "operator extra cost per request, best rounds: %+.1f%% of %s (%+.2f us of wall time per "
        "request at %d connections)\n",
        extra_pct, baseline, extra_us, connections);
    return;
  }
  std::printf(
      "operator extra cost per request: %+.1f%% of %s (%+.2f us of wall time per request at %d "
      "connections; target <= %.0f%%): %s\n",
      extra_pct, baseline, extra_us, connections, target_pct,
      !measured ? "not measured" : extra_pct <= target_pct ? "met" : "MISSED");
}

bool ParseLoadArgs(int argc, char** argv, LoadConfig& cfg,
                   const std::function<bool(int& i)>& extra) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A missing value returns -1 and a non-numeric one gives 0, and the checks below reject both.
    auto next = [&]() -> long long { return i + 1 < argc ? std::atoll(argv[++i]) : -1; };
    if (a == "--requests") {
      long long v = next();
      if (v <= 0) return false;
      cfg.requests = static_cast<std::uint64_t>(v);
    } else if (a == "--connections") {
      long long v = next();
      if (v <= 0 || v > 1024) return false;
      cfg.connections = static_cast<int>(v);
    } else if (a == "--max-seconds") {
      long long v = next();
      if (v <= 0) return false;
      cfg.max_seconds = static_cast<int>(v);
    } else if (!extra || !extra(i)) {
      return false;
    }
  }
  // Requires at least one request per connection, so each thread's share in Drive is at least 1.
  return cfg.requests >= static_cast<std::uint64_t>(cfg.connections);
}

std::filesystem::path QuietLogger(const char* prefix, const char* level) {
  std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
  // When the folder cannot be made, the logger is left as it was and an empty path is returned.
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  kit::log::Config c;
  c.Rotate.FilePath = tmpl;
  c.Rotate.Filename = "bench.log";
  c.Level = level;
  c.Console = false;
  kit::log::Init(c);
  return tmpl;
}

}  // namespace bench
