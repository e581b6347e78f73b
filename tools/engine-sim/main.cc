// engine-sim: a local stand-in for the container engine that runs the
// broker's container, for the demo and manual runs of the broker operator.
//
//   engine-sim (--socket PATH | --listen HOST:PORT) [--tls-dir DIR]
//              [--container NAME ...] [--api-version 1.41]
//
// Serves the engine API of testing/fake_engine.h with the named running
// containers (default: one named "broker"). Once listening it prints the
// settings a client needs (DOCKER_HOST and, with TLS, DOCKER_CERT_PATH and
// DOCKER_TLS_VERIFY), then one line per event: an exec started, a command
// typed into it (quoted, so the carriage return shows), an exec ended.
//
// --tls-dir serves TLS with DIR/server-cert.pem and DIR/server-key.pem and
// requires client certificates signed by DIR/ca.pem; a folder without these
// files gets a fresh test set (CA, server and client certificates), so that
// the same folder serves as the client's DOCKER_CERT_PATH.
//
// Runs until SIGINT or SIGTERM. Exit status: 0 after a signal, 1 when it
// cannot listen, 2 on bad usage.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kit/common/format.h"
#include "kit/common/text.h"
#include "testing/fake_engine.h"
#include "testing/test_certs.h"
#include "testing/process.h"

namespace {

using kit::testing::FakeEngine;

std::mutex print_mu;

void Print(const std::string& line) {
  std::lock_guard lock(print_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Words(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += kit::Quote(words[i]);
  }
  return out + "]";
}

void PrintEvent(const FakeEngine::Event& e) {
  std::string who = "exec " + e.exec_id.substr(0, 12) + " in " + e.container;
  switch (e.kind) {
    case FakeEngine::Event::kStarted:
      Print(who + ": started " + Words(e.cmd));
      break;
    case FakeEngine::Event::kTyped:
      Print(who + ": typed " + kit::Quote(e.text));
      break;
    case FakeEngine::Event::kEnded:
      Print(who + ": ended");
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A local stand-in for the container engine that runs the broker's container"};
  std::string socket_path, listen, tls_dir, api_version = "1.41";
  std::vector<std::string> containers;
  auto* socket_opt = app.add_option("--socket", socket_path, "listen on this Unix socket");
  auto* listen_opt = app.add_option("--listen", listen, "listen on HOST:PORT (port 0: any)");
  socket_opt->excludes(listen_opt);
  app.add_option("--tls-dir", tls_dir, "serve TLS with the certificates in this folder");
  app.add_option("--container", containers, "a running container's name (repeatable)");
  app.add_option("--api-version", api_version, "the newest API version served");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (socket_path.empty() && listen.empty()) {
    std::fprintf(stderr, "engine-sim: give --socket PATH or --listen HOST:PORT\n");
    return 2;
  }

  FakeEngine::Options opts;
  opts.api_version = api_version;
  if (!socket_path.empty()) {
    opts.unix_socket = socket_path;
  } else {
    std::size_t colon = listen.rfind(':');
    auto port = colon == std::string::npos ? kit::Result<std::int64_t>(kit::Fail(kit::Error("")))
                                           : kit::ParseInt(listen.substr(colon + 1));
    if (!port || *port < 0 || *port > 65535) {
      std::fprintf(stderr, "engine-sim: --listen wants HOST:PORT, got %s\n", listen.c_str());
      return 2;
    }
    opts.host = listen.substr(0, colon);
    if (opts.host.size() > 2 && opts.host.front() == '[' && opts.host.back() == ']') {
      opts.host = opts.host.substr(1, opts.host.size() - 2);
    }
    opts.port = static_cast<std::uint16_t>(*port);
  }
  if (!tls_dir.empty()) {
    auto certs = kit::testing::TestCertsIn(tls_dir);
    if (!std::filesystem::exists(certs.server_cert)) {
      auto made = kit::testing::MakeTestCerts(tls_dir);
      if (!made) {
        std::fprintf(stderr, "engine-sim: %s\n", made.error().Text().c_str());
        return 1;
      }
      Print("engine-sim: made test certificates in " + tls_dir);
    }
    opts.tls_cert_file = certs.server_cert;
    opts.tls_key_file = certs.server_key;
    opts.tls_client_ca_file = certs.ca;
  }
  if (containers.empty()) containers.push_back("broker");

  // Taken by Wait below; every thread started later inherits the mask.
  kit::testing::StopSignals stop;

  FakeEngine engine(opts);
  std::vector<FakeEngine::Container> list;
  for (const std::string& name : containers) list.push_back(FakeEngine::MakeContainer(name));
  engine.SetContainers(list);
  engine.SetObserver(PrintEvent);
  if (auto started = engine.Start(); !started) {
    std::fprintf(stderr, "engine-sim: %s\n", started.error().Text().c_str());
    return 1;
  }
  std::string settings = "DOCKER_HOST=" + engine.docker_host();
  if (!tls_dir.empty()) {
    settings +=
        " DOCKER_CERT_PATH=" + std::filesystem::absolute(tls_dir).string() + " DOCKER_TLS_VERIFY=1";
  }
  Print("engine-sim: serving API " + api_version + ": " + settings);
  for (const auto& c : list) Print("engine-sim: container " + c.names.front() + " " + c.id);

  stop.Wait();
  engine.Stop();
  Print("engine-sim: stopped");
  return 0;
}
