// qorv-sim: the sidecar stand-in (testing/fake_sidecar.h) with the key
// service (testing/fake_key_service.h) answering "GetQorvSSLPem" and
// "GetKeyWithCrypto" behind it; every other request gets the sidecar
// stand-in's built-in answers.
//
//   qorv-sim [--listen 127.0.0.1:0] --keys-file FILE
//
// The keys file holds one "SERVICE_ID=KEY" a line (the cluster ID and its
// data key of 16, 24 or 32 characters); keys never appear on the command
// line. Once listening it prints "qorv-sim: listening on <host:port>", then
// one line per frame served: "<endpoint> <event ID>". Runs until SIGINT or
// SIGTERM; exit status 0 then, 1 when it cannot start, 2 on bad usage.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>

#include "testing/fake_key_service.h"
#include "testing/fake_sidecar.h"
#include "testing/process.h"

namespace {

using kit::testing::FakeKeyService;
using kit::testing::FakeSidecar;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

int Run(const std::string& listen, const std::string& keys_file) {
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "qorv-sim: --listen %s: want HOST:PORT\n", listen.c_str());
    return kUsage;
  }
  FakeSidecar::Options so;
  so.host = listen.substr(0, colon);
  try {
    so.port = static_cast<std::uint16_t>(std::stoul(listen.substr(colon + 1)));
  } catch (const std::exception&) {
    std::fprintf(stderr, "qorv-sim: --listen %s: bad port\n", listen.c_str());
    return kUsage;
  }

  FakeKeyService keys;
  if (!keys.ok()) {
    std::fprintf(stderr, "qorv-sim: cannot make the RSA key pair\n");
    return kFailed;
  }
  std::ifstream in(keys_file);
  if (!in) {
    std::fprintf(stderr, "qorv-sim: cannot read %s\n", keys_file.c_str());
    return kUsage;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "qorv-sim: %s: a line without SERVICE_ID=KEY\n", keys_file.c_str());
      return kUsage;
    }
    keys.SetKey(line.substr(0, eq), line.substr(eq + 1));
    ++n;
  }

  FakeSidecar sidecar(so);
  std::mutex out_mu;
  sidecar.OnFrame([&](const kit::testing::ReceivedFrame& f) {
    std::lock_guard lock(out_mu);
    std::printf("%s %s\n", std::string(kit::testing::EndpointName(f.endpoint)).c_str(),
                f.EventId().c_str());
    std::fflush(stdout);
  });
  keys.Attach(sidecar);

  // Taken by Wait below; blocked before any thread starts.
  kit::testing::StopSignals stop_signals;
  if (auto started = sidecar.Start(); !started) {
    std::fprintf(stderr, "qorv-sim: %s\n", started.error().Text().c_str());
    return kFailed;
  }
  {
    std::lock_guard lock(out_mu);
    std::printf("qorv-sim: %d key(s); listening on %s\n", n, sidecar.address().c_str());
    std::fflush(stdout);
  }
  const int sig = stop_signals.Wait();
  sidecar.Stop();
  std::printf("qorv-sim: stopped by signal %d\n", sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qorv-sim: a sidecar stand-in with the key service behind it"};
  std::string listen = "127.0.0.1:0";
  std::string keys_file;
  app.add_option("--listen", listen, "HOST:PORT to listen on (port 0: any free port)");
  app.add_option("--keys-file", keys_file, "file of SERVICE_ID=KEY lines")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : kUsage;
  }
  try {
    return Run(listen, keys_file);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qorv-sim: %s\n", e.what());
    return kFailed;
  }
}
