// dataplane-sim: HAProxy's Data Plane API served by the in-process stand-in
// (testing/fake_dataplane.h), as a program that renders its configuration
// for a real haproxy and runs it.
//
//   dataplane-sim [--host 127.0.0.1] [--port 0] [--user admin] [--password P]
//                 [--backend NAME ...] [--frontend NAME=BIND=BACKEND ...]
//                 [--haproxy /usr/sbin/haproxy | --no-haproxy] [--work-dir DIR]
//
// The password may come from the environment variable DATAPLANE_SIM_PASSWORD
// instead of the command line. Once listening it prints
// "dataplane-sim: listening on <url>", then one line per call it serves:
// "<method> <path> <status>". Runs until SIGINT or SIGTERM; exit status 0
// then, 1 when it cannot start, 2 on bad usage.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fake_dataplane.h"
#include "testing/process.h"

namespace {

using kit::testing::FakeDataPlane;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

int Run(const FakeDataPlane::Options& options, const std::vector<std::string>& backends,
        const std::vector<std::string>& frontends) {
  FakeDataPlane api(options);
  for (const std::string& b : backends) {
    if (auto r = api.AddBackend(b); !r) {
      std::fprintf(stderr, "dataplane-sim: --backend %s: %s\n", b.c_str(),
                   r.error().Text().c_str());
      return kUsage;
    }
  }
  for (const std::string& f : frontends) {
    const std::size_t a = f.find('=');
    const std::size_t b = a == std::string::npos ? a : f.find('=', a + 1);
    if (b == std::string::npos) {
      std::fprintf(stderr, "dataplane-sim: --frontend %s: want NAME=BIND=BACKEND\n", f.c_str());
      return kUsage;
    }
    if (auto r = api.AddFrontend(f.substr(0, a), f.substr(a + 1, b - a - 1), f.substr(b + 1)); !r) {
      std::fprintf(stderr, "dataplane-sim: --frontend %s: %s\n", f.c_str(),
                   r.error().Text().c_str());
      return kUsage;
    }
  }
  std::mutex out_mu;
  api.OnCall([&](const FakeDataPlane::Call& c) {
    std::lock_guard lock(out_mu);
    std::printf("%s %s %d\n", c.method.c_str(), c.path.c_str(), c.status);
    std::fflush(stdout);
  });

  // Taken by Wait below; blocked before any thread starts.
  kit::testing::StopSignals stop_signals;

  if (auto started = api.Start(); !started) {
    std::fprintf(stderr, "dataplane-sim: %s\n", started.error().Text().c_str());
    return kFailed;
  }
  {
    std::lock_guard lock(out_mu);
    std::printf("dataplane-sim: listening on %s\n", api.BaseUrl().c_str());
    std::fflush(stdout);
  }
  const int sig = stop_signals.Wait();
  api.Stop();
  std::printf("dataplane-sim: stopped by signal %d\n", sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"dataplane-sim: a stand-in for HAProxy's Data Plane API"};
  FakeDataPlane::Options o;
  o.haproxy = "/usr/sbin/haproxy";
  bool no_haproxy = false;
  std::vector<std::string> backends;
  std::vector<std::string> frontends;
  app.add_option("--host", o.host, "address to listen on");
  app.add_option("--port", o.port, "port to listen on (0: any free port)");
  app.add_option("--user", o.user, "API user name (HTTP Basic)");
  app.add_option("--password", o.password, "API password (HTTP Basic)")
      ->envname("DATAPLANE_SIM_PASSWORD");
  app.add_option("--backend", backends, "backend to create at start (repeatable)");
  app.add_option("--frontend", frontends,
                 "frontend NAME=BIND=BACKEND to create at start (repeatable)");
  app.add_option("--haproxy", o.haproxy, "haproxy program to run");
  app.add_flag("--no-haproxy", no_haproxy, "serve the API without running haproxy");
  app.add_option("--work-dir", o.work_dir, "folder of the rendered files (default: a fresh one)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : kUsage;
  }
  if (no_haproxy) o.haproxy.clear();
  try {
    return Run(o, backends, frontends);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dataplane-sim: %s\n", e.what());
    return kFailed;
  }
}
