// txn-demo-service: a small service on the framework with one compensable
// route, for end-to-end runs of try/confirm/cancel transactions across
// processes (a root calling a branch through the sidecar).
//
//   txn-demo-service --name NAME --sidecar URL --callback-port N [--http-port M]
//                    --coordinator ADDRESS [--call EVENTID]
//
// The route "<NAME>.try" (topic type "TRN") takes {"name": ITEM}. Its try
// first calls EVENTID with the same body through the sidecar when --call is
// given (the transaction travels with the call), then fails with
// "BZ00000001" when ITEM is "fail"; otherwise it answers the item. Its
// confirm and cancel print "ran: confirm|cancel NAME ITEM" on standard
// output.
//
// ADDRESS is the coordinator's address as txn-coordinator-sim prints it: four
// fields (direct HTTP; confirm and cancel then arrive by the URL paths
// "/tcc/confirm" and "/tcc/cancel" at the local HTTP entry on
// 127.0.0.1:M, which is then required) or nine fields (the mesh; they arrive by the event IDs
// "<NAME>.confirm" and "<NAME>.cancel" at the callback server on
// 127.0.0.1:N). It prints "txn-demo-service: listening on 127.0.0.1:N" once
// serving, and runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/client/mesh/mesh_client.h"
#include "kit/codec/codec.h"
#include "kit/common/error.h"
#include "kit/compensable/compensable.h"
#include "kit/handler/executor.h"
#include "kit/handler/start.h"
#include "kit/trusk/callback/link.h"

namespace {

using namespace std::chrono_literals;
namespace handler = kit::handler;
namespace mesh = kit::client::mesh;

struct Item {
  std::string Name;
};
KIT_RECORD(Item, KIT_F(Name, "name"));

std::string g_name;     // this service's name
std::string g_call;     // the event ID the try calls, empty for none
std::mutex g_out_mu;

void Ran(const char* what, const Item& item) {
  std::lock_guard lock(g_out_mu);
  std::printf("ran: %s %s %s\n", what, g_name.c_str(), item.Name.c_str());
  std::fflush(stdout);
}

class Ledger : public handler::Handler {
 public:
  kit::Result<Item> Try(const Item& item) {
    if (!g_call.empty()) {
      auto req = mesh::NewMeshRequest(kit::codec::ValueOf(item), mesh::WithTopicTypeBusiness(),
                                      mesh::WithEventID(g_call), mesh::WithTimeout(20s));
      auto r = SyncCalls(Ctx, req, kit::codec::Absent());
      if (r.error) return kit::Fail(*r.error);
    }
    if (item.Name == "fail") return kit::Fail(kit::Errorf("BZ00000001", "%s refuses the item", g_name));
    return item;
  }
  kit::Result<Item> Confirm(const Item& item) {
    Ran("confirm", item);
    return item;
  }
  kit::Result<Item> Cancel(const Item& item) {
    Ran("cancel", item);
    return item;
  }
};
KIT_METHODS(Ledger, Try, Confirm, Cancel);

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t b = 0;;) {
    std::size_t e = text.find('|', b);
    out.push_back(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) return out;
    b = e + 1;
  }
}

int Usage(const char* prog) {
  std::fprintf(stderr,
               "usage: %s --name NAME --sidecar URL --callback-port N [--http-port M] "
               "--coordinator ADDRESS [--call EVENTID]\n",
               prog);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sidecar, coordinator;
  int callback_port = 0, http_port = 0;
  for (int i = 1; i < argc; ++i) {
    const bool has = i + 1 < argc;
    if (has && std::strcmp(argv[i], "--name") == 0) {
      g_name = argv[++i];
    } else if (has && std::strcmp(argv[i], "--sidecar") == 0) {
      sidecar = argv[++i];
    } else if (has && std::strcmp(argv[i], "--callback-port") == 0) {
      callback_port = std::atoi(argv[++i]);
    } else if (has && std::strcmp(argv[i], "--http-port") == 0) {
      http_port = std::atoi(argv[++i]);
    } else if (has && std::strcmp(argv[i], "--coordinator") == 0) {
      coordinator = argv[++i];
    } else if (has && std::strcmp(argv[i], "--call") == 0) {
      g_call = argv[++i];
    } else {
      return Usage(argv[0]);
    }
  }
  const std::vector<std::string> f = Split(coordinator);
  if (g_name.empty() || sidecar.empty() || callback_port <= 0 ||
      (f.size() != 4 && f.size() != 9) || (f.size() == 4 && http_port <= 0)) {
    return Usage(argv[0]);
  }

  // The sections outlive the link, which keeps pointers into them.
  auto* txn = new kit::handler::config::Transaction();
  if (f.size() == 4) {
    txn->CommType = "direct";
    txn->TransactionServer.AddressURL = f[0];
    txn->TransactionServer.TxnBeginURLPath = f[1];
    txn->TransactionServer.TxnJoinURLPath = f[2];
    txn->TransactionServer.TxnEndURLPath = f[3];
    txn->TransactionClient.ParticipantAddress = "http://127.0.0.1:" + std::to_string(http_port);
    txn->TransactionClient.ConfirmAddressURL = "/tcc/confirm";
    txn->TransactionClient.CancelAddressURL = "/tcc/cancel";
  } else {
    txn->CommType = "mesh";
    txn->TransactionServer = {.Org = f[0], .Wks = f[1], .Env = f[2], .Su = f[3], .NodeID = f[4],
                              .InstanceID = f[5], .TxnBeginEventID = f[6],
                              .TxnJoinEventID = f[7], .TxnEndEventID = f[8]};
  }
  txn->TransactionClient.ConfirmEventID = g_name + ".confirm";
  txn->TransactionClient.CancelEventID = g_name + ".cancel";
  auto* service = new kit::handler::config::Service{.ServiceID = g_name, .Org = "org"};

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto routes = [](handler::HandlerRouter& r) -> kit::Result<void> {
    handler::router::Option tcc = [](handler::router::Options& o) {
      auto c = std::make_shared<kit::compensable::Compensable>();
      c->ServiceName = g_name;
      c->TryMethod = "Try";
      c->ConfirmMethod = "Confirm";
      c->CancelMethod = "Cancel";
      o.Compensable = std::move(c);
    };
    r.Router(g_name + ".try", handler::Instance<Ledger>(), handler::router::Method("Try"), tcc);
    return {};
  };
  namespace cb = kit::trusk::callback;
  const cb::Option opts[] = {
      [&](cb::Options& o) {
        o.ServerAddress = sidecar;
        o.CallbackPort = callback_port;
        if (http_port > 0) o.Port = http_port;
      },
      cb::AddExtConfig(std::string(handler::ext::kTransaction),
                       static_cast<const kit::handler::config::Transaction*>(txn)),
      cb::AddExtConfig(std::string(handler::ext::kService),
                       static_cast<const kit::handler::config::Service*>(service))};
  if (auto started = handler::Start(routes, opts); !started) {
    std::fprintf(stderr, "txn-demo-service: %s\n", started.error().Text().c_str());
    return 1;
  }
  std::uint16_t port = cb::WaitCallbackServerPort(10s);
  if (port == 0) {
    std::fprintf(stderr, "txn-demo-service: the callback server did not start\n");
    return 1;
  }
  {
    std::lock_guard lock(g_out_mu);
    std::printf("txn-demo-service: listening on 127.0.0.1:%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  // Process-wide objects are never torn down: end without unwinding.
  std::fflush(nullptr);
  std::_Exit(0);
}
