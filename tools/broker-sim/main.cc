// broker-sim: the event broker's management interfaces (SEMP v2 configuration
// API, SEMP v1 RPC) served by the in-process broker stand-in, as a program.
//
//   broker-sim [--host 127.0.0.1] [--port 0] [--user admin] [--password P]
//              [--base-path /SEMP/v2/config] [--router-name router1]
//              [--role Primary] [--primary-activity "Local Active"]
//              [--backup-activity "Mate Active"] [--vpn-limit N]
//              [--tls-cert FILE --tls-key FILE] [--seed-vpn NAME ...]
//
// The password may come from the environment variable BROKER_SIM_PASSWORD
// instead of the command line. Once listening it prints
// "broker-sim: listening on <url>", then one line per call it serves:
// "<method> <path as sent> <status>" (status 0: the connection was cut).
// The control API under /__sim/ (see testing/fake_broker.h) changes the
// redundancy state and reads the calls and the store. Runs until SIGINT or
// SIGTERM; exit status 0 then, 1 when it cannot start, 2 on bad usage.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fake_broker.h"
#include "testing/process.h"

namespace {

using kit::testing::BrokerCall;
using kit::testing::FakeBroker;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

int Run(const FakeBroker::Options& options, const std::vector<std::string>& seed_vpns) {
  FakeBroker broker(options);
  for (const std::string& vpn : seed_vpns) {
    if (auto seeded = broker.SeedVpn(vpn); !seeded) {
      std::fprintf(stderr, "broker-sim: --seed-vpn %s: %s\n", vpn.c_str(),
                   seeded.error().Text().c_str());
      return kUsage;
    }
  }
  std::mutex out_mu;
  broker.OnCall([&](const BrokerCall& c) {
    std::lock_guard lock(out_mu);
    std::printf("%s %s %d\n", c.method.c_str(), c.path.c_str(), c.status);
    std::fflush(stdout);
  });

  // Taken by Wait below; blocked before any thread starts.
  kit::testing::StopSignals stop_signals;

  if (auto started = broker.Start(); !started) {
    std::fprintf(stderr, "broker-sim: %s\n", started.error().Text().c_str());
    return kFailed;
  }
  {
    std::lock_guard lock(out_mu);
    std::printf("broker-sim: listening on %s\n", broker.BaseUrl().c_str());
    std::fflush(stdout);
  }
  const int sig = stop_signals.Wait();
  broker.Stop();
  std::printf("broker-sim: stopped by signal %d\n", sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"broker-sim: a stand-in for the event broker's management interfaces"};
  FakeBroker::Options o;
  std::vector<std::string> seed_vpns;
  app.add_option("--host", o.host, "address to listen on");
  app.add_option("--port", o.port, "port to listen on (0: any free port)");
  app.add_option("--user", o.user, "management user name (HTTP Basic)");
  app.add_option("--password", o.password, "management password (HTTP Basic)")
      ->envname("BROKER_SIM_PASSWORD");
  app.add_option("--base-path", o.base_path, "SEMP v2 configuration base path");
  app.add_option("--router-name", o.router_name, "router name (SEMP v1)");
  app.add_option("--role", o.redundancy.role, "active-standby role (SEMP v1)");
  app.add_option("--primary-activity", o.redundancy.primary_activity,
                 "activity of the primary virtual router");
  app.add_option("--backup-activity", o.redundancy.backup_activity,
                 "activity of the backup virtual router");
  app.add_option("--vpn-limit", o.vpn_limit, "most message VPNs (0: no limit)");
  auto* cert = app.add_option("--tls-cert", o.tls_cert_file, "certificate chain (PEM): HTTPS");
  auto* key = app.add_option("--tls-key", o.tls_key_file, "private key (PEM): HTTPS");
  cert->needs(key);
  key->needs(cert);
  app.add_option("--seed-vpn", seed_vpns, "message VPN to create at start (repeatable)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : kUsage;
  }
  try {
    return Run(o, seed_vpns);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "broker-sim: %s\n", e.what());
    return kFailed;
  }
}
