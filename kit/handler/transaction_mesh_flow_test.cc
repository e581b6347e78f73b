// A compensable route behind the sidecar: the root's try arrives as a
// message, the coordinator stand-in answers begin and end as DXC messages
// and calls confirm or cancel back by event ID through the sidecar.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/common/error.h"
#include "kit/common/mode.h"
#include "kit/compensable/compensable.h"
#include "kit/handler/executor.h"
#include "kit/handler/start.h"
#include "kit/trusk/callback/link.h"
#include "testing/coordinator/fake_coordinator.h"
#include "testing/fake_sidecar.h"

namespace kit::handler {
namespace {

using namespace std::chrono_literals;

// The try's parameter, serialized into the saved try parameters that Ship and Return decode.
struct Parcel {
  std::string Id;
};
KIT_RECORD(Parcel, KIT_F(Id, "id"));

// Locked because callbacks run as requests on the executor's threads while the test thread reads
// the list.
std::mutex g_mesh_mu;
std::vector<std::string> g_mesh_ran;

class Depot : public Handler {
 public:
  // Hold is the try; id "lost" fails it with a business error, after which the coordinator calls
  // Return back.
  Result<Parcel> Hold(const Parcel& p) {
    if (p.Id == "lost") return Fail(Errorf("BZ00000010", "lost parcel"));
    return p;
  }
  Result<Parcel> Ship(const Parcel& p) {
    std::lock_guard lock(g_mesh_mu);
    g_mesh_ran.push_back("ship " + p.Id);
    return p;
  }
  Result<Parcel> Return(const Parcel& p) {
    std::lock_guard lock(g_mesh_mu);
    g_mesh_ran.push_back("return " + p.Id);
    return p;
  }
};
KIT_METHODS(Depot, Hold, Ship, Return);

TEST(TransactionMeshFlowTest, CommitAndFailureCalledBackByEventId) {
  // The link is process-wide, so it is reset before the test and again at its end.
  SetLegacyMode(false);
  trusk::callback::ResetLinkForTest();
  kit::testing::FakeSidecar sidecar;
  ASSERT_TRUE(sidecar.Start());
  kit::testing::FakeCoordinator coordinator;

  // The configuration outlives the link, which keeps pointers into it.
  static auto* cfg = new config::Transaction();
  // In mesh mode begin, join and end go as events, so the server section names org, wks, env, su,
  // node, instance and event IDs rather than URLs.
  cfg->CommType = "mesh";
  cfg->TransactionServer = {.Org = "org", .Wks = "wks", .Env = "env", .Su = "su",
                            .NodeID = "node", .InstanceID = "coordinator",
                            .TxnBeginEventID = "TXN_BEGIN", .TxnJoinEventID = "TXN_JOIN",
                            .TxnEndEventID = "TXN_END"};
  // Callbacks arrive by these event IDs; no URL paths are set, and the participant address
  // reported on join is built from them.
  cfg->TransactionClient.ConfirmEventID = "DEPOT_CONFIRM";
  cfg->TransactionClient.CancelEventID = "DEPOT_CANCEL";
  // Allocated and never freed, like cfg, so the pointer handed to AddExtConfig stays valid.
  static auto* service = new config::Service{.ServiceID = "depot", .Org = "org"};

  // Start fills the router through this function; the tcc option makes the route compensable,
  // which is what makes start-up register the confirm and cancel routes.
  auto routes = [](HandlerRouter& r) -> Result<void> {
    router::Option tcc = [](router::Options& o) {
      auto c = std::make_shared<compensable::Compensable>();
      c->ServiceName = "depot";
      c->TryMethod = "Hold";
      c->ConfirmMethod = "Ship";
      c->CancelMethod = "Return";
      o.Compensable = std::move(c);
    };
    r.Router("DEPOT_HOLD", Instance<Depot>(), router::Method("Hold"), tcc);
    return {};
  };
  const std::string address = sidecar.base_url();
  const trusk::callback::Option opts[] = {
      [address](trusk::callback::Options& o) { o.ServerAddress = address; },
      trusk::callback::AddExtConfig(std::string(ext::kTransaction),
                                    static_cast<const config::Transaction*>(cfg)),
      trusk::callback::AddExtConfig(std::string(ext::kService),
                                    static_cast<const config::Service*>(service))};
  // The callback server's port is known only at run time; the test treats 0 as no server within 10
  // s.
  ASSERT_TRUE(Start(routes, opts));
  const std::uint16_t port = trusk::callback::WaitCallbackServerPort(10s);
  ASSERT_NE(port, 0);
  const std::string app = "127.0.0.1:" + std::to_string(port);
  // After Attach the coordinator answers begin, join and end through the sidecar and sends its
  // callbacks to app.
  coordinator.Attach(sidecar, app);

  auto ok = sidecar.SendToApp(app, *kit::testing::MakeRequest("TRN", "DEPOT_HOLD", R"({"id":"p1"})"),
                              true);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_NE((*ok)->Body.find("p1"), std::string::npos) << (*ok)->Body;
  auto lost = sidecar.SendToApp(
      app, *kit::testing::MakeRequest("TRN", "DEPOT_HOLD", R"({"id":"lost"})"), true);
  (void)lost;  // the try's own error reply; what counts here is the cancel
  // Two callbacks are expected: a confirm for p1 and a cancel for lost.
  ASSERT_TRUE(coordinator.WaitCallbacks(2, 10s));
  for (const auto& cb : coordinator.Callbacks()) {
    EXPECT_NE(cb.answer.find(R"("errorCode":0)"), std::string::npos) << cb.answer;
  }
  {
    std::lock_guard lock(g_mesh_mu);
    EXPECT_EQ(g_mesh_ran, (std::vector<std::string>{"ship p1", "return lost"}));
  }
  ASSERT_EQ(coordinator.Participants().size(), 2u);
  // The participant address has the form mesh|confirm event ID|cancel event ID.
  EXPECT_EQ(coordinator.Participants()[0].participant_address, "mesh|DEPOT_CONFIRM|DEPOT_CANCEL");
  trusk::callback::ResetLinkForTest();
}

}  // namespace
}  // namespace kit::handler
