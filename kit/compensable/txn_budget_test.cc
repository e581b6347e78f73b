// Begin and join lower the request's time budget by the whole milliseconds
// their call took, measured on the manager's clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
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

// A budget at either end of the 64-bit range ("_TO3" may hold any such
// number): a huge one serves begin, join and end, one spent as far as it
// goes fails them as a time-out, and lowering it never wraps.
TEST(TxnBudget, BudgetsAtTheEndsOfTheRange) {
  testing::FakeCoordinator coordinator;
  ASSERT_TRUE(coordinator.Start());
  handler::config::Transaction cfg;
  cfg.CommType = "direct";
  cfg.TransactionClient.ParticipantAddress = "http://127.0.0.1:1";
  cfg.TransactionClient.CancelAddressURL = "/cancel";
  cfg.MaxServiceConsumeMilliseconds = 5000;
  const std::string addr = coordinator.DirectServerAddress();
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();

  struct Case {
    std::int64_t budget;
    bool served;
  };
  for (const Case& c :
       {Case{9300000000000, true}, Case{std::numeric_limits<std::int64_t>::max(), true},
        Case{kLowest, false}}) {
    SCOPED_TRACE(c.budget);
    int reads = 0;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    DefaultTxnManager m(client::mesh::NewMeshClient(), Context(), cfg,
                        [&] { return t0 + (reads++ % 2 == 1 ? 3ms : 0ms); });
    contexts::HandlerContexts hc;
    hc.SpanContexts = contexts::SpanContexts{"trace-1", "span-1", "", "", c.budget, ""};
    auto root = m.TxnBegin(hc, addr, kHasCancel, "", "svc", nullptr);
    if (!c.served) {
      ASSERT_FALSE(root);
      EXPECT_EQ(hc.SpanContexts->TimeoutMilliseconds, kLowest);
      continue;
    }
    ASSERT_TRUE(root) << root.error().Text();
    EXPECT_EQ(hc.SpanContexts->TimeoutMilliseconds, c.budget - 3);
    auto branch = m.TxnJoin(hc, addr, *root, "span-1", kHasCancel, "", "svc", nullptr);
    ASSERT_TRUE(branch) << branch.error().Text();
    auto [code, err] = m.TxnEnd(hc, addr, *root, "trace-1", *branch, true, std::nullopt, {});
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(err) << err->Text();
  }
}

}  // namespace
}  // namespace kit::compensable
