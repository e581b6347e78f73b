// callback_load: the callback round trip and the framework's full request
// path under load, beside a bare HTTP echo server measured in the same run.
//
//   callback_load [--requests N] [--connections K] [--binary] [--max-seconds S]
//                 [--rounds R] [--only echo|callback|framework]
//
// K client threads each keep one connection open and send N/K requests one
// after another (a base64 request frame with "v" = "1", or the binary frame
// with --binary; topic type "OPS", event ID "bench.queryStatus", a small
// JSON record as body). Three targets on loopback, in this order:
//   echo       a bare Beast server, one thread per connection, that answers
//              every request with its own body;
//   callback   the sidecar link's callback server started in-process, whose
//              executor answers at once with the request's body;
//   framework  the framework started in-process in the database-operator
//              form (default interceptor SERVER-RESPONSE only, no gate), with
//              one route whose handler method takes the body's record and
//              returns a small record: frame in, routing, body decode, the
//              method, result encode, response template, frame out.
// Each target is driven R times in a row (default 3) and its best round (the
// highest rate) is reported, which keeps one disturbed round from deciding the
// figure. For each: requests per second, p50 and p99 latency, and the process's peak
// resident set (VmHWM, reset before each target where the kernel allows it;
// it counts the client threads too, alike for all). The last lines give the
// callback figures as ratios of the echo figures, the framework figures as
// ratios of the callback figures, and the framework's extra time per request
// over the bare callback round trip, (1/rps_framework - 1/rps_callback) /
// (1/rps_callback), against its target of 25%. --only drives one target and
// leaves the others unmeasured (for profiling one of them). The logger is set
// to error level, writing to a temporary folder, for all targets. Every run
// ends by itself: after N requests, or after --max-seconds per target.
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/callback_echo.h"
#include "bench/load.h"
#include "kit/common/frame.h"
#include "kit/common/message.h"
#include "kit/common/record.h"
#include "kit/handler/config/service_configs.h"
#include "kit/handler/start.h"
#include "kit/interceptor/interceptor.h"
#include "kit/log/log.h"
#include "kit/trusk/callback/executor.h"
#include "kit/trusk/callback/link.h"

// ---- The framework's service ---------------------------------------------------
// In a namespace of its own: the record and method tables are found by
// argument-dependent lookup.
namespace benchsvc {

inline constexpr std::string_view kEventID = "bench.queryStatus";

struct StatusQuery {
  std::string ClusterID;
  std::string Action;
  std::vector<std::int64_t> Items;
  std::string Note;
};
KIT_RECORD(StatusQuery, KIT_F(ClusterID, "clusterId"), KIT_F(Action, "action"),
           KIT_F(Items, "items"), KIT_F(Note, "note"));

struct StatusReply {
  std::string ClusterID;
  std::string State;
  std::int64_t Items = 0;
};
KIT_RECORD(StatusReply, KIT_F(ClusterID, "clusterId"), KIT_F(State, "state"),
           KIT_F(Items, "items"));

class StatusHandler : public kit::handler::Handler {
 public:
  kit::Result<StatusReply> QueryStatus(const StatusQuery& q) {
    return StatusReply{q.ClusterID, q.Action == "queryStatus" ? "running" : "unknown",
                       static_cast<std::int64_t>(q.Items.size())};
  }
};
KIT_METHODS(StatusHandler, QueryStatus);

inline kit::Result<void> Routes(kit::handler::HandlerRouter& r) {
  r.Router(kEventID, kit::handler::Instance<StatusHandler>(),
           kit::handler::router::Method("QueryStatus"));
  return {};
}

}  // namespace benchsvc

namespace {

using Clock = std::chrono::steady_clock;
using bench::Best;
using bench::EchoServer;
using bench::Figures;
using bench::Print;
namespace cb = kit::trusk::callback;

// ---- The client ---------------------------------------------------------------

std::string RequestFrame(bool binary) {
  kit::Message m;
  m.ID = 42;
  m.SetTopicValue(kit::topic::kType, "OPS");
  m.SetTopicValue(kit::topic::kId, std::string(benchsvc::kEventID));
  m.SetTopicValue(kit::topic::kSrcSvrId, "bench");
  m.SetAppProperty("traceId", "bench-0000000001-000001");
  m.SetAppProperty("operateType", "Api");
  m.Body = R"({"clusterId":"c-0001","action":"queryStatus","items":[1,2,3,4,5,6,7,8],"note":")" +
           std::string(120, 'x') + "\"}";
  kit::ProtoMessage pm = kit::MsgToProtocolMsg(m);
  pm.NeedReply = true;
  return binary ? kit::ProtoMsg2BytesCompatible(pm, nullptr, true)
                : kit::ProtoMsg2String(pm, nullptr);
}

// One request on a connection of its own: the reply must be a message frame
// whose body contains `want` (when given).
bool Check(std::uint16_t port, bool binary, const std::string& body, std::string_view want = {}) {
  std::optional<std::string> reply = bench::PostFrame(port, binary ? "2" : "1", body);
  if (!reply) return false;
  auto pm = binary ? kit::Bytes2protoMsg(*reply) : kit::String2protoMsg(*reply);
  if (!pm.has_value()) return false;
  if (want.empty()) return true;
  auto msg = kit::ProtocolMsgToMsg(*pm);
  if (msg.has_value() && (*msg)->Body.find(want) != std::string::npos) return true;
  std::fprintf(stderr, "callback_load: unexpected reply: %s\n",
               msg.has_value() ? (*msg)->Body.c_str() : msg.error().Text().c_str());
  return false;
}

// The callback round trip under load: frames posted to "/v1/newmsg".
Figures Drive(std::uint16_t port, const bench::LoadConfig& cfg, bool binary,
              const std::string& body) {
  return bench::Drive(cfg, [&](int) {
    return bench::HttpPoster(port, "/v1/newmsg", body, {{"v", binary ? "2" : "1"}});
  });
}

}  // namespace

int main(int argc, char** argv) {
  bench::LoadConfig cfg;
  bool binary = false;
  int rounds = 3;
  std::string_view only;
  if (!bench::ParseLoadArgs(argc, argv, cfg, [&](int& i) {
        std::string_view a = argv[i];
        if (a == "--binary") {
          binary = true;
          return true;
        }
        if (a == "--rounds" && i + 1 < argc) {
          rounds = std::atoi(argv[++i]);
          return rounds > 0 && rounds <= 100;
        }
        if (a != "--only" || i + 1 >= argc) return false;
        only = argv[++i];
        return only == "echo" || only == "callback" || only == "framework";
      })) {
    std::fprintf(stderr,
                 "usage: %s [--requests N] [--connections K] [--binary] [--max-seconds S] "
                 "[--rounds R] [--only echo|callback|framework]\n",
                 argv[0]);
    return 2;
  }
  const std::string body = RequestFrame(binary);
  const std::filesystem::path log_dir = bench::QuietLogger("callback_load");
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "callback_load: %s\n", what);
    std::fflush(nullptr);
    if (!log_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(log_dir, ec);
    }
    std::_Exit(1);
  };

  // The callback server, started the way a program starts the link, on an
  // ephemeral port.
  cb::UseEphemeralCallbackPortForTest(true);
  if (auto r = cb::RegisterCallbackExecutor(std::make_shared<bench::EchoExecutor>()); !r) {
    fail(r.error().Text().c_str());
  }
  std::uint16_t callback_port = cb::WaitCallbackServerPort(std::chrono::seconds(10));
  if (callback_port == 0) fail("the callback server did not start");

  std::printf(
      "callback round trip: %llu requests over %d keep-alive connections, %s frames of %zu "
      "bytes, best of %d rounds per target\n",
      static_cast<unsigned long long>(cfg.requests), cfg.connections, binary ? "binary" : "base64",
      body.size(), rounds);
  bench::PrintHeader();

  bool peak_reset = bench::ResetPeakRss();
  auto skip = [&](std::string_view target) { return !only.empty() && only != target; };
  Figures echo;
  if (!skip("echo")) {
    EchoServer server;
    if (!Check(server.port(), binary, body)) fail("the echo server does not answer");
    echo = Best(rounds, [&] { return Drive(server.port(), cfg, binary, body); });
  }
  Print("echo", echo);

  if (!Check(callback_port, binary, body)) {
    fail("the callback server does not answer with a message frame");
  }
  peak_reset = bench::ResetPeakRss() && peak_reset;
  Figures callback;
  if (!skip("callback")) {
    callback = Best(rounds, [&] { return Drive(callback_port, cfg, binary, body); });
  }
  Print("callback", callback);

  // The framework in the database-operator form, on a fresh link: the
  // callback server above is stopped first.
  cb::ResetLinkForTest();
  // The configuration outlives the link, which keeps pointers into it.
  auto* service_configs = new kit::handler::config::ServiceConfigs();
  service_configs->CommType = "mesh";
  if (auto r = kit::handler::StartWithCustomOptions(
          benchsvc::Routes,
          {kit::handler::WithCallbackOptions(service_configs->GenCallbackOptions()),
           kit::handler::WithDefaultInterceptors({kit::interceptor::ServerResponseInterceptor()})});
      !r) {
    fail(r.error().Text().c_str());
  }
  std::uint16_t framework_port = cb::WaitCallbackServerPort(std::chrono::seconds(10));
  if (framework_port == 0) fail("the framework's callback server did not start");
  if (!Check(
          framework_port, binary, body,
          R"({"errorCode":"0","errorMsg":"","response":{"clusterId":"c-0001","state":"running","items":8}})")) {
    fail("the framework does not answer with the handler's record");
  }
  peak_reset = bench::ResetPeakRss() && peak_reset;
  Figures framework;
  if (!skip("framework")) {
    framework = Best(rounds, [&] { return Drive(framework_port, cfg, binary, body); });
  }
  Print("framework", framework);

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  const char* peak_note =
      peak_reset ? "" : " (peak not reset between targets: later peaks include earlier runs)";
  std::printf("callback/echo: throughput x%.2f, p50 x%.2f, p99 x%.2f, peak RSS x%.2f%s\n",
              ratio(callback.rate(), echo.rate()), ratio(callback.p50_us, echo.p50_us),
              ratio(callback.p99_us, echo.p99_us),
              ratio(static_cast<double>(callback.peak_kib), static_cast<double>(echo.peak_kib)),
              peak_note);
  std::printf(
      "framework/callback: throughput x%.2f, p50 x%.2f, p99 x%.2f, peak RSS x%.2f%s\n",
      ratio(framework.rate(), callback.rate()), ratio(framework.p50_us, callback.p50_us),
      ratio(framework.p99_us, callback.p99_us),
      ratio(static_cast<double>(framework.peak_kib), static_cast<double>(callback.peak_kib)),
      peak_note);
  // Time per request: 1/rps; the framework's extra over the bare round trip.
  const bool measured = framework.rate() > 0 && callback.rate() > 0;
  const double extra_pct =
      measured ? (1.0 / framework.rate() - 1.0 / callback.rate()) * callback.rate() * 100.0 : 0.0;
  const double extra_us = measured ? (1.0 / framework.rate() - 1.0 / callback.rate()) * 1e6 : 0.0;
  std::printf(
      "framework extra cost per request: %+.1f%% of the callback round trip (%+.2f us of wall "
      "time per request at %d connections; target <= 25%%): %s\n",
      extra_pct, extra_us, cfg.connections,
      !measured           ? "not measured"
      : extra_pct <= 25.0 ? "met"
                          : "MISSED");
  std::fflush(nullptr);
  if (!log_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(log_dir, ec);
  }
  // The link's process-wide objects are never torn down.
  std::_Exit(callback.failed + echo.failed + framework.failed == 0 ? 0 : 1);
}
