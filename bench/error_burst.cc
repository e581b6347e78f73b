// error_burst: the first burst of error replies a fresh process sends, and
// what it costs in memory and reply time. Error replies carry the error's
// call stack, resolved the first time it is printed.
//
//   error_burst [--requests N] [--connections K] [--max-seconds S]
//
// The framework is started in-process in the database-operator form with
// one route whose handler method fails with a coded error. K client threads
// (default 64) each keep one connection and send N/K requests (default
// 2000 in all) at once, before any stack was resolved. Printed: the
// resident set before the burst, its peak during the burst, the peak's
// growth beside its target of 100 MiB, and the slowest reply beside its
// target of 1 s. Ends by itself after N requests or S seconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/load.h"
#include "kit/common/error.h"
#include "kit/common/frame.h"
#include "kit/common/message.h"
#include "kit/common/record.h"
#include "kit/handler/config/service_configs.h"
#include "kit/handler/start.h"
#include "kit/interceptor/interceptor.h"
#include "kit/trusk/callback/link.h"

namespace burstsvc {

inline constexpr std::string_view kEventID = "bench.refuse";

struct Query {
  std::string ClusterID;
};
KIT_RECORD(Query, KIT_F(ClusterID, "clusterId"));

class RefusingHandler : public kit::handler::Handler {
 public:
  kit::Result<void> Refuse(const Query& q) {
    return kit::Fail(kit::Errorf("YQKE661400", "cluster %s is not known here", q.ClusterID));
  }
};
KIT_METHODS(RefusingHandler, Refuse);

inline kit::Result<void> Routes(kit::handler::HandlerRouter& r) {
  r.Router(kEventID, kit::handler::Instance<RefusingHandler>(),
           kit::handler::router::Method("Refuse"));
  return {};
}

}  // namespace burstsvc

namespace {

using Clock = std::chrono::steady_clock;
namespace cb = kit::trusk::callback;


std::string RequestFrame() {
  kit::Message m;
  m.ID = 7;
  m.SetTopicValue(kit::topic::kType, "OPS");
  m.SetTopicValue(kit::topic::kId, std::string(burstsvc::kEventID));
  m.SetAppProperty("traceId", "burst-0000000001-000001");
  m.Body = R"({"clusterId":"c-0001"})";
  kit::ProtoMessage pm = kit::MsgToProtocolMsg(m);
  pm.NeedReply = true;
  return kit::ProtoMsg2String(pm, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  bench::LoadConfig cfg;
  cfg.requests = 2000;
  cfg.connections = 64;
  cfg.max_seconds = 120;
  if (!bench::ParseLoadArgs(argc, argv, cfg)) {
    std::fprintf(stderr, "usage: %s [--requests N] [--connections K] [--max-seconds S]\n",
                 argv[0]);
    return 2;
  }
  const std::filesystem::path log_dir = bench::QuietLogger("error_burst");
  auto finish = [&](int code) {
    std::fflush(nullptr);
    if (!log_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(log_dir, ec);
    }
    std::_Exit(code);  // the link's process-wide objects are never torn down
  };

  cb::UseEphemeralCallbackPortForTest(true);
  // The configuration outlives the link, which keeps pointers into it.
  auto* service_configs = new kit::handler::config::ServiceConfigs();
  service_configs->CommType = "mesh";
  if (auto r = kit::handler::StartWithCustomOptions(
          burstsvc::Routes,
          {kit::handler::WithCallbackOptions(service_configs->GenCallbackOptions()),
           kit::handler::WithDefaultInterceptors({kit::interceptor::ServerResponseInterceptor()})});
      !r) {
    std::fprintf(stderr, "error_burst: %s\n", r.error().Text().c_str());
    finish(1);
  }
  const std::uint16_t port = cb::WaitCallbackServerPort(std::chrono::seconds(10));
  if (port == 0) {
    std::fprintf(stderr, "error_burst: the callback server did not start\n");
    finish(1);
  }

  const std::string body = RequestFrame();
  // The first N mod K threads send one request more, so that N are sent.
  const auto k = static_cast<std::uint64_t>(cfg.connections);
  auto share = [&](int t) { return cfg.requests / k + (static_cast<std::uint64_t>(t) < cfg.requests % k); };
  std::vector<bench::Once> clients;
  for (int t = 0; t < cfg.connections; ++t) {
    clients.push_back(bench::HttpPoster(port, "/v1/newmsg", body, {{"v", "1"}}));
  }
  const long before_kib = bench::StatusKib("VmRSS");
  const bool peak_reset = bench::ResetPeakRss();
  const auto deadline = Clock::now() + std::chrono::seconds(cfg.max_seconds);
  std::atomic<std::uint64_t> done{0}, failed{0};
  std::atomic<long long> slowest_us{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < cfg.connections; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (std::uint64_t i = 0; i < share(t) && Clock::now() < deadline; ++i) {
        bool broken = false;
        auto t0 = Clock::now();
        bool ok = clients[static_cast<std::size_t>(t)](broken);
        long long us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        long long seen = slowest_us.load();
        while (us > seen && !slowest_us.compare_exchange_weak(seen, us)) {
        }
        (ok ? done : failed).fetch_add(1);
        if (broken) break;
      }
    });
  }
  const auto start = Clock::now();
  go.store(true);
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak_kib = bench::StatusKib("VmHWM");
  const long after_kib = bench::StatusKib("VmRSS");

  const double growth_mib = static_cast<double>(peak_kib - before_kib) / 1024.0;
  const double slowest_s = static_cast<double>(slowest_us.load()) / 1e6;
  std::printf("error burst: %llu error replies (%llu failed) over %d connections in %.2f s\n",
              static_cast<unsigned long long>(done.load()),
              static_cast<unsigned long long>(failed.load()), cfg.connections, seconds);
  std::printf("resident set: %.1f MiB before, %.1f MiB peak%s, %.1f MiB after\n",
              static_cast<double>(before_kib) / 1024.0, static_cast<double>(peak_kib) / 1024.0,
              peak_reset ? "" : " (since start: not resettable here)",
              static_cast<double>(after_kib) / 1024.0);
  std::printf("peak growth %.1f MiB (target < 100): %s\n", growth_mib,
              growth_mib < 100.0 ? "met" : "MISSED");
  std::printf("slowest reply %.3f s (target <= 1 s): %s\n", slowest_s,
              slowest_s <= 1.0 ? "met" : "MISSED");
  finish(failed.load() == 0 ? 0 : 1);
}
