// Load driver: a downstream call made through the default remote-call object
// with the entry's circuit breaker on (closed), beside the same call with the
// breaker off, in one run against one small HTTP server on loopback.
//
// The two kinds alternate call by call so that both see the same machine;
// the figures are the median time per call of each, and their ratio
// (target: the breaker adds at most 5 %). Arguments: rounds, calls per round.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/breaker/breaker.h"
#include "kit/common/mode.h"
#include "kit/handler/remote/default_remote_call.h"
#include "kit/net/http_server.h"
#include "load.h"

namespace {

namespace mesh = kit::client::mesh;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int per_round = argc > 2 ? std::atoi(argv[2]) : 500;
  kit::SetLegacyMode(false);
  const std::filesystem::path log_dir = bench::QuietLogger("breaker_load");

  kit::net::HttpServer server;
  server.Handle("POST", "/orders",
                [](const kit::net::HttpServer::Request&, kit::net::HttpServer::Response& resp) {
                  resp.body = R"({"a":1,"b":"x"})";
                });
  if (!server.Start()) {
    std::fprintf(stderr, "cannot start the downstream server\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/orders";

  kit::handler::config::Downstream plain;
  plain.EventType = "TRN";
  plain.EventID = "E1";
  plain.Version = "v1";
  plain.ProtoType = "http";
  plain.HTTPAddress = url;
  kit::handler::config::Downstream guarded = plain;
  guarded.CircuitBreaker.Enable = true;
  auto downstream = std::make_shared<const kit::handler::config::DownstreamMap>(
      kit::handler::config::DownstreamMap{{"plain", plain}, {"guarded", guarded}});

  kit::breaker::Registry breakers;
  breakers.Configure("guarded", {.Timeout = 30000, .MaxConcurrentRequests = 100});
  auto rc = kit::handler::remote::NewDefaultRemoteCall(mesh::NewMeshClient(), nullptr, nullptr,
                                                       downstream, &breakers);

  auto call = [&](const std::string& key) {
    const auto start = Clock::now();
    auto req = mesh::NewMeshRequest(kit::codec::Absent());
    auto r = rc->SyncCall(kit::Context(), "", key, req, kit::codec::Absent(), {});
    if (r.error) {
      std::fprintf(stderr, "%s call failed: %s\n", key.c_str(), r.error->Text().c_str());
      std::exit(1);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };

  for (int i = 0; i < 200; ++i) {  // warm-up: connections, threads
    call("plain");
    call("guarded");
  }
  // The two kinds alternate call by call (and which goes first), so that
  // both meet the same load; medians keep the machine's hiccups out.
  const int n = rounds * per_round;
  std::vector<double> without, with;
  without.reserve(static_cast<std::size_t>(n));
  with.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      without.push_back(call("plain"));
      with.push_back(call("guarded"));
    } else {
      with.push_back(call("guarded"));
      without.push_back(call("plain"));
    }
  }
  const double a = Median(without);
  const double b = Median(with);
  std::printf("downstream HTTP call, %d calls of each kind, alternating, median per call\n", n);
  std::printf("  without breaker (baseline)  %8.1f us/call\n", a);
  std::printf("  through closed breaker      %8.1f us/call\n", b);
  std::printf("  ratio                       %8.3f (target <= 1.050)\n", b / a);
  server.Stop();
  std::error_code ec;
  if (!log_dir.empty()) std::filesystem::remove_all(log_dir, ec);
  return 0;
}
