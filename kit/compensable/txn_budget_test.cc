// Begin and join lower the request's time budget by the whole milliseconds
// their call took, measured on the manager's clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kit/client/mesh/mesh_client.h"
#include "kit/compensable/compensable.h"
#include "kit/compensable/txn_manager.h"
#include "testing/coordinator/fake_coordinator.h"

namespace kit::compensable {
namespace {

using namespace std::chrono_literals;

TEST(TxnBudget, BeginAndJoinLowerTheBudgetByTruncatedMilliseconds) {
  testing::FakeCoordinator coordinator;
  ASSERT_TRUE(coordinator.Start());
  handler::config::Transaction cfg;
  cfg.CommType = "direct";
  cfg.TransactionClient.ParticipantAddress = "http://127.0.0.1:1";
  cfg.TransactionClient.CancelAddressURL = "/cancel";
  const std::string addr = coordinator.DirectServerAddress();

  // Each call reads the clock twice: before building the request and after
  // the reply. Every second reading is `step` later than the first.
  struct Case {
    std::chrono::nanoseconds step;
    std::int64_t lowered;
  };
  for (const Case& c : {Case{120700us, 120}, Case{999us, 0}, Case{2s, 2000}}) {
    SCOPED_TRACE(c.lowered);
    int reads = 0;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    DefaultTxnManager m(client::mesh::NewMeshClient(), Context(), cfg,
                        [&] { return t0 + (reads++ % 2 == 1 ? c.step : 0ns); });
    contexts::HandlerContexts hc;
    hc.SpanContexts = contexts::SpanContexts{"trace-1", "span-1", "", "", 5000, ""};
    auto root = m.TxnBegin(hc, addr, kHasCancel, "", "svc", nullptr);
    ASSERT_TRUE(root) << root.error().Text();
    EXPECT_EQ(hc.SpanContexts->TimeoutMilliseconds, 5000 - c.lowered);
    // A failed join lowers it too (the coordinator refuses it here).
    coordinator.SetErrorCode(testing::FakeCoordinator::Step::kJoin, 230100);
    EXPECT_FALSE(m.TxnJoin(hc, addr, *root, "span-1", kHasCancel, "", "svc", nullptr));
    coordinator.SetErrorCode(testing::FakeCoordinator::Step::kJoin, 0);
    EXPECT_EQ(hc.SpanContexts->TimeoutMilliseconds, 5000 - 2 * c.lowered);
    EXPECT_EQ(reads, 4);
  }
}

}  // namespace
}  // namespace kit::compensable
