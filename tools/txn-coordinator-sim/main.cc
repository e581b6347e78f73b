// txn-coordinator-sim: a try/confirm/cancel transaction coordinator
// (testing/coordinator/fake_coordinator.h), as a program.
//
//   txn-coordinator-sim [--port 0] [--end-code 0] [--end-delay-ms 0]
//                       [--end-refusal record|error-reply|code-property|empty-body]
//                       [--callback-repeats 1]
//                       [--sidecar URL [--callback-port 0]]
//
// Direct HTTP: begin, join and end are served on 127.0.0.1:--port, and once
// listening it prints "txn-coordinator-sim: server address <address>", the
// four-field address that participants configure.
//
// --end-refusal picks how a refused end (--end-code) is answered: the JSON
// record (the default); an error reply without a body ("RetStatus" "F" and
// the code and message as properties); the code as a property beside a
// body that reads as success; or no body at all.
//
// Mesh (--sidecar, the base URL of a sidecar such as trusk-sim serve): the
// coordinator stands on that sidecar's link with its callback server on
// 127.0.0.1:--callback-port, answers the event IDs "TXN_BEGIN", "TXN_JOIN"
// and "TXN_END" (topic type "DXC") delivered to it, and calls participants
// back by event ID through the sidecar. It then prints the nine-field
// address as "txn-coordinator-sim: server address <address>" and
// "txn-coordinator-sim: callback server 127.0.0.1:<port>".
//
// When stopped it prints every participant ("participant: <service> <root>
// <branch> <address>") and every callback ("callback: confirm|cancel
// <url or event ID> <status>"; status 200 for an answered mesh callback).
// Runs until SIGINT or SIGTERM; exit status 0 then, 1 when it cannot start,
// 2 on bad usage.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "testing/coordinator/fake_coordinator.h"
#include "testing/process.h"
#include "tools/txn-coordinator-sim/mesh.h"

int main(int argc, char** argv) {
  using kit::testing::FakeCoordinator;
  CLI::App app{"txn-coordinator-sim: a transaction coordinator stand-in"};
  int port = 0, end_code = 0, end_delay_ms = 0, repeats = 1, callback_port = 0;
  std::string sidecar, end_refusal = "record";
  app.add_option("--port", port, "port on 127.0.0.1 (0: any free port)");
  app.add_option("--end-code", end_code, "error code answered to every end (0: success)");
  app.add_option("--end-delay-ms", end_delay_ms, "delay before answering an end");
  app.add_option("--end-refusal", end_refusal, "how a refused end is answered")
      ->check(CLI::IsMember({"record", "error-reply", "code-property", "empty-body"}));
  app.add_option("--callback-repeats", repeats, "how often each callback is sent");
  auto* sidecar_opt =
      app.add_option("--sidecar", sidecar, "mesh mode: base URL of the sidecar to stand on");
  app.add_option("--callback-port", callback_port,
                 "mesh mode: port of the callback server on 127.0.0.1 (0: any free port)")
      ->needs(sidecar_opt);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }
  try {
    // Blocked before any thread starts, so every thread inherits the mask.
    kit::testing::StopSignals stop_signals;
    // Static: the link's threads may use it until the process ends.
    static FakeCoordinator coordinator;
    if (end_refusal == "error-reply") {
      coordinator.SetRefusal(FakeCoordinator::Step::kEnd, FakeCoordinator::Refusal::kErrorReply,
                             end_code);
    } else if (end_refusal == "code-property") {
      coordinator.SetRefusal(FakeCoordinator::Step::kEnd, FakeCoordinator::Refusal::kCodeProperty,
                             end_code);
    } else if (end_refusal == "empty-body") {
      coordinator.SetRefusal(FakeCoordinator::Step::kEnd, FakeCoordinator::Refusal::kEmptyBody,
                             end_code);
    } else if (end_code != 0) {
      coordinator.SetErrorCode(FakeCoordinator::Step::kEnd, end_code);
    }
    if (end_delay_ms > 0) {
      coordinator.SetDelay(FakeCoordinator::Step::kEnd, std::chrono::milliseconds(end_delay_ms));
    }
    coordinator.SetCallbackRepeats(repeats);
    if (sidecar.empty()) {
      if (auto started = coordinator.Start(static_cast<std::uint16_t>(port)); !started) {
        std::fprintf(stderr, "txn-coordinator-sim: %s\n", started.error().Text().c_str());
        return 1;
      }
      std::printf("txn-coordinator-sim: server address %s\n",
                  coordinator.DirectServerAddress().c_str());
    } else {
      auto bound = txn_coordinator_sim::ServeOnSidecar(coordinator, sidecar, callback_port);
      if (!bound) {
        std::fprintf(stderr, "txn-coordinator-sim: %s\n", bound.error().Text().c_str());
        return 1;
      }
      std::printf("txn-coordinator-sim: server address %s\n",
                  coordinator.MeshServerAddress().c_str());
      std::printf("txn-coordinator-sim: callback server 127.0.0.1:%u\n",
                  static_cast<unsigned>(*bound));
    }
    std::fflush(stdout);
    const int sig = stop_signals.Wait();
    coordinator.Stop();
    for (const auto& p : coordinator.Participants()) {
      std::printf("participant: %s %s %s %s\n", p.service_name.c_str(), p.root_xid.c_str(),
                  p.branch_xid.c_str(), p.participant_address.c_str());
    }
    for (const auto& c : coordinator.Callbacks()) {
      std::printf("callback: %s %s %d\n", c.confirm ? "confirm" : "cancel", c.url.c_str(),
                  c.status);
    }
    std::printf("txn-coordinator-sim: stopped by signal %d\n", sig);
    std::fflush(nullptr);
    // The sidecar link's objects are never torn down: end without unwinding.
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "txn-coordinator-sim: %s\n", e.what());
    return 1;
  }
}
