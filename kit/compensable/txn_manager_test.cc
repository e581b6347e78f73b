/*
 * Tests DefaultTxnManager's begin, join and end calls against a fake coordinator, first over
 * direct HTTP and then through a fake mesh sidecar, together with the CallTimeoutMilliseconds and
 * SavedHeaders helpers. The fixture starts the coordinator and sets a direct config, and each test
 * builds its manager through Manager() from the fixture's client and config. A test that changes
 * cfg_ or client_ therefore has to do so before calling Manager(). Assertions read what the
 * coordinator recorded: participants in registration order and end requests with their headers.
 */
#include "kit/compensable/txn_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kit/client/mesh/mesh_client.h"
#include "kit/common/base64.h"
#include "kit/common/mode.h"
#include "kit/common/util.h"
#include "kit/compensable/compensable.h"
#include "kit/handler/config/service_configs.h"
#include "kit/trusk/callback/link.h"
#include "testing/coordinator/fake_coordinator.h"
#include "testing/fake_sidecar.h"
#include "testing/log_capture.h"

namespace kit::compensable {
namespace {

using testing::FakeCoordinator;

class TxnManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The coordinator must be listening before any test asks for its address.
    ASSERT_TRUE(coordinator_.Start());
    cfg_.CommType = "Direct";
    cfg_.TransactionClient.ParticipantAddress = "http://127.0.0.1:1";
    cfg_.TransactionClient.ConfirmAddressURL = "/confirm";
    cfg_.TransactionClient.CancelAddressURL = "/cancel";
    // Only the trace id, the span id and the 5000 ms budget are checked below.
    hc_.SpanContexts = contexts::SpanContexts{"trace-1", "span-1", "", "", 5000, ""};
  }
  DefaultTxnManager Manager() { return DefaultTxnManager(client_, Context(), cfg_); }

  FakeCoordinator coordinator_;
  client::mesh::ClientPtr client_ = client::mesh::NewMeshClient();
  handler::config::Transaction cfg_;
  contexts::HandlerContexts hc_;
};

TEST_F(TxnManagerTest, BeginJoinAndEndOverDirectHttp) {
  const std::string addr = coordinator_.DirectServerAddress();
  StringMap headers{{"_currentSu", "su1"}, {"x-other", "o"}};
  auto params = SerialParamsOf(std::string("p1"));
  ASSERT_TRUE(params);
  auto m = Manager();
  auto root = m.TxnBegin(hc_, addr, kHasCancel, *params, "svc-root", &headers);
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(*root, "span-1");
  // The manager may shrink the span's time budget for its call but never raises it above the 5000
  // ms it started with.
  EXPECT_LE(hc_.SpanContexts->TimeoutMilliseconds, 5000);

  // The join passes both stage flags, so the second participant gets both the confirm and the
  // cancel path.
  auto branch = m.TxnJoin(hc_, addr, *root, "span-1", kHasConfirm | kHasCancel, "", "svc-branch",
                          nullptr);
  ASSERT_TRUE(branch) << branch.error().Text();
  // The try error does not make the end itself fail; it travels as headers, and false shows up as
  // ends[0].ok being false.
  auto [code, err] = m.TxnEnd(hc_, addr, *root, "trace-1", *root, false,
                              Errorf("SY00000001", "try broke"), {{"k", "v"}});
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(err);

  auto ps = coordinator_.Participants();
  ASSERT_EQ(ps.size(), 2u);
  // The participant address begins with CommType as configured; only the
  // flagged stages carry their path.
  EXPECT_EQ(ps[0].participant_address, "Direct|http://127.0.0.1:1||/cancel");
  // The address has the fields CommType|participant|confirm|cancel, and an unflagged stage leaves
  // its field empty.
  EXPECT_EQ(ps[1].participant_address, "Direct|http://127.0.0.1:1|/confirm|/cancel");
  EXPECT_EQ(ps[0].parent_xid, "trace-1");
  EXPECT_EQ(ps[0].service_name, "svc-root");
  EXPECT_EQ(ps[0].params, *params);
  // The manager adds ClientSDKVersion itself, since the test never passes that header.
  EXPECT_EQ(ps[0].headers["ClientSDKVersion"], "v2");
  // SaveHeaders is off: only "_currentSu" is saved.
  EXPECT_EQ(Base64Decode(ps[0].saved_headers).value_or(""), R"({"_currentSu":"su1"})");
  // The branch is recorded under the id that begin returned.
  EXPECT_EQ(ps[1].root_xid, "span-1");

  auto ends = coordinator_.Ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_FALSE(ends[0].ok);
  EXPECT_EQ(ends[0].headers["rootErrorCode"], "SY00000001");
  EXPECT_EQ(ends[0].headers["rootErrorMsg"], "try broke");
  // Entries of the extra map given to TxnEnd are sent beside the error headers.
  EXPECT_EQ(ends[0].headers["k"], "v");
  EXPECT_EQ(ends[0].headers["ClientSDKVersion"], "v2");
}

TEST_F(TxnManagerTest, CoordinatorFailures) {
  const std::string addr = coordinator_.DirectServerAddress();
  auto m = Manager();
  // A coordinator code on begin is replaced by the generic SY99999999, with the coordinator's
  // message wrapped in the text.
  coordinator_.SetErrorCode(FakeCoordinator::Step::kBegin, 230001, "no room");
  auto root = m.TxnBegin(hc_, addr, 0, "", "svc", nullptr);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().code(), "SY99999999");
  EXPECT_EQ(root.error().Text(), "Transaction begin failed, Msg:[no room]!");

  coordinator_.SetErrorCode(FakeCoordinator::Step::kEnd, 230114, "gone");
  auto [code, err] = m.TxnEnd(hc_, addr, "r", "p", "b", true, std::nullopt, {});
  // Unlike begin, end hands back the coordinator's own code alongside the error.
  EXPECT_EQ(code, 230114);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code(), "SY99999999");
  // rfind(prefix, 0) == 0 is a starts-with check, so the context part of the text is left
  // unchecked.
  EXPECT_EQ(err->Text().rfind("txn do end failed:[gone],context:[", 0), 0u) << err->Text();

  // Too slow: the time-out of the remote-call client.
  coordinator_.SetDelay(FakeCoordinator::Step::kEnd, std::chrono::milliseconds(3000));
  // With a 200 ms budget against a 3000 ms delay, the call times out and yields kTxnEndTimeout
  // with SY99999998, distinct from the plain failure code.
  hc_.SpanContexts->TimeoutMilliseconds = 200;
  auto [slow_code, slow_err] = m.TxnEnd(hc_, addr, "r", "p", "b", true, std::nullopt, {});
  EXPECT_EQ(slow_code, kTxnEndTimeout);
  ASSERT_TRUE(slow_err);
  EXPECT_EQ(slow_err->code(), "SY99999998");
}

// Under mesh, an address with fewer than nine '|' fields is rejected before anything is sent.
TEST_F(TxnManagerTest, MeshAddressNeedsNineFields) {
  cfg_.CommType = "mesh";
  auto m = Manager();
  auto root = m.TxnBegin(hc_, "o|w|e|su|n|i|begin", 0, "", "svc", nullptr);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().Text().rfind(
                "cannot parse participant address:[o|w|e|su|n|i|begin] in transaction begin", 0),
            0u);
  auto [code, err] = m.TxnEnd(hc_, "o|w", "r", "p", "b", true, std::nullopt, {});
  EXPECT_EQ(code, kTxnEndFailed);
  // Nothing was registered, so both parse failures stopped before reaching the coordinator.
  EXPECT_TRUE(coordinator_.Participants().empty());
}

// Worked values: 30000 less 5000 leaves 25000. For 3000 with a 5000 share, the result would go
// negative, so the whole 3000 is used. Values at the int64 limits come back unchanged rather than
// overflowing.
TEST(CallTimeout, BudgetLessTheServiceShareOrTheWholeBudget) {
  EXPECT_EQ(CallTimeoutMilliseconds(3000, 5000), 3000);
  EXPECT_EQ(CallTimeoutMilliseconds(30000, 5000), 25000);
  EXPECT_EQ(CallTimeoutMilliseconds(0, 0), 0);
  EXPECT_EQ(CallTimeoutMilliseconds(-5, 0), -5);  // passed on unchanged
  // Never wraps.
  EXPECT_EQ(CallTimeoutMilliseconds(INT64_MIN, 5000), INT64_MIN);
  EXPECT_EQ(CallTimeoutMilliseconds(INT64_MAX, -5000), INT64_MAX);
}

// The saved headers are a JSON object in base64. Without the flag only _currentSu is kept, and a
// null map gives "{}".
TEST(SavedHeaders, HoldCurrentSuAndTheRestOnlyWhenAsked) {
  StringMap h{{"_currentSu", "su"}, {"b", "2"}};
  EXPECT_EQ(Base64Decode(SavedHeaders(&h, false)).value_or(""), R"({"_currentSu":"su"})");
  EXPECT_EQ(Base64Decode(SavedHeaders(&h, true)).value_or(""), R"({"_currentSu":"su","b":"2"})");
  EXPECT_EQ(Base64Decode(SavedHeaders(nullptr, true)).value_or(""), "{}");
}

}  // namespace
}  // namespace kit::compensable

namespace kit::compensable {
namespace {

TEST(TxnManagerMeshTest, BeginJoinAndEndThroughTheSidecar) {
  testing::FakeSidecar sidecar;
  ASSERT_TRUE(sidecar.Start());
  // The link address is process-wide state, so it is reset at the end of the test.
  trusk::callback::SetTruskServerAddr(sidecar.base_url());
  FakeCoordinator coordinator;
  coordinator.Attach(sidecar, "127.0.0.1:1");
  handler::config::Transaction cfg;
  // Under mesh, the participant address carries the configured event IDs in place of URL paths,
  // with an empty field for an unflagged stage.
  cfg.CommType = "mesh";
  cfg.TransactionClient.ConfirmEventID = "C1";
  cfg.TransactionClient.CancelEventID = "X1";
  contexts::HandlerContexts hc;
  hc.SpanContexts = contexts::SpanContexts{"trace-m", "span-m", "", "", 5000, ""};
  DefaultTxnManager m(client::mesh::NewMeshClient(), Context(), cfg);

  const std::string addr = coordinator.MeshServerAddress();
  auto root = m.TxnBegin(hc, addr, kHasConfirm, "", "svc", nullptr);
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(*root, "span-m");
  auto branch = m.TxnJoin(hc, addr, *root, "trace-m", kHasConfirm | kHasCancel, "", "svc2",
                          nullptr);
  ASSERT_TRUE(branch) << branch.error().Text();
  auto [code, err] = m.TxnEnd(hc, addr, *root, "trace-m", *root, true, std::nullopt, {});
  EXPECT_EQ(code, 0) << (err ? err->Text() : "");

  auto ps = coordinator.Participants();
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].participant_address, "mesh|C1|");
  EXPECT_EQ(ps[1].participant_address, "mesh|C1|X1");
  ASSERT_EQ(coordinator.Ends().size(), 1u);
  EXPECT_EQ(coordinator.Ends()[0].headers["ClientSDKVersion"], "v2");
  // Each request went out as a "DXC" message to the coordinator's event ID.
  std::vector<std::string> ids;
  for (const auto& f : sidecar.Frames()) {
    // Frames without a message are skipped, so only request messages are counted.
    if (!f.message) continue;
    EXPECT_EQ(f.message->GetMsgTopicType(), "DXC");
    ids.push_back(f.EventId());
  }
  // One message per call, in call order.
  EXPECT_EQ(ids, (std::vector<std::string>{"TXN_BEGIN", "TXN_JOIN", "TXN_END"}));
  trusk::callback::ResetLinkForTest();
}

}  // namespace
}  // namespace kit::compensable

namespace kit::compensable {
namespace {

TEST_F(TxnManagerTest, MacroServiceGoesByHttpToItsOwnAddress) {
  auto configs = std::make_shared<handler::config::ServiceConfigs>();
  configs->Service.InstanceID = "ins01a";
  configs->Transaction.SaveHeaders = true;
  // Service configs are global; they are cleared right after begin, before any ASSERT can leave
  // them set for later tests.
  handler::config::SetServiceConfigs(configs);
  const std::string direct = coordinator_.DirectServerAddress();
  cfg_.CommType = "mesh";
  // Although CommType is mesh, a macro service sends begin by HTTP to its own address plus
  // TxnBeginURLPath.
  cfg_.IsMacroService = true;
  // Only the part of the coordinator's direct address before the first '|' is used as the macro
  // service URL.
  cfg_.TransactionServer.MacroServiceAddressURL = direct.substr(0, direct.find('|'));
  cfg_.TransactionServer.TxnBeginURLPath = "/txn/begin";
  StringMap headers{{"_currentSu", "su"}, {"x", "1"}};
  auto m = Manager();
  auto root = m.TxnBegin(hc_, "o|w|e|su|n|ins-01_a|B|J|E", kHasConfirm, "", "svc", &headers);
  handler::config::SetServiceConfigs(nullptr);
  ASSERT_TRUE(root) << root.error().Text();
  auto ps = coordinator_.Participants();
  ASSERT_EQ(ps.size(), 1u);
  // Here the address starts with lowercase "direct" and has the configured participant address and
  // confirm path.
  EXPECT_EQ(ps[0].participant_address, "direct|http://127.0.0.1:1|/confirm|");
  // SaveHeaders on: every given header is saved.
  EXPECT_EQ(Base64Decode(ps[0].saved_headers).value_or(""), R"({"_currentSu":"su","x":"1"})");
}

// The debug log of begin and join shows neither the try's parameters nor a
// saved header, in plain text or in base64 at any alignment, also through
// the wrappers the proxy's client has.
TEST_F(TxnManagerTest, DebugLogHoldsNoParameterOrHeader) {
  // Distinctive texts, so any occurrence in a log line can only be a leak.
  const std::string param = "param-secret-4711-never-logged";
  const std::string token = "token-secret-0815-never-logged";
  auto configs = std::make_shared<handler::config::ServiceConfigs>();
  configs->Transaction.SaveHeaders = true;
  handler::config::SetServiceConfigs(configs);
  std::vector<std::string> lines;
  // In the legacy mode, too, where the call wrappers print whole requests.
  for (bool legacy : {false, true}) {
    // Each pass builds a new client with logging wrappers and a fresh capture, so both modes are
    // checked.
    SetLegacyMode(legacy);
    testing::LogCapture capture;
    client_ = client::mesh::NewMeshClient({client::mesh::DefaultWrapperCall(
        {client::mesh::ApmWrapper(), client::mesh::LoggingWrapper(),
         client::mesh::TraceWrapper()})});
    const std::string addr = coordinator_.DirectServerAddress();
    StringMap headers{{"_currentSu", "su1"}, {"Authorization", token}};
    auto params = SerialParamsOf(param);
    ASSERT_TRUE(params);
    auto m = Manager();
    auto root = m.TxnBegin(hc_, addr, kHasCancel, *params, "svc-root", &headers);
    ASSERT_TRUE(root) << root.error().Text();
    auto branch =
        m.TxnJoin(hc_, addr, *root, "trace-1", kHasCancel, *params, "svc-branch", &headers);
    ASSERT_TRUE(branch) << branch.error().Text();
    auto got = capture.Messages();
    lines.insert(lines.end(), got.begin(), got.end());
  }
  // Restore global mode and configs for the tests that follow.
  SetLegacyMode(false);
  handler::config::SetServiceConfigs(nullptr);
  // The coordinator got them, so they were there to leak.
  ASSERT_EQ(coordinator_.Participants().size(), 4u);
  // The token did reach the coordinator, so its absence from the logs is not vacuous.
  EXPECT_NE(Base64Decode(coordinator_.Participants()[0].saved_headers).value_or("").find(token),
            std::string::npos);
  // The base64 text of a secret, wherever it stands in an encoded text: the
  // middle of its encoding after 0, 1 or 2 bytes before it.
  std::vector<std::string> forbidden;
  for (const std::string& secret : {param, token}) {
    forbidden.push_back(secret);
    // Base64 turns 3 bytes into 4 characters, so 0, 1 or 2 leading bytes shift the secret into
    // three distinct encodings. For example, the 30-byte param with no lead gives 40 characters,
    // and substr(4, 32) keeps the middle that does not depend on its neighbours.
    for (int lead = 0; lead < 3; ++lead) {
      const std::string enc = Base64Encode(std::string(lead, 'x') + secret);
      forbidden.push_back(enc.substr(4, enc.size() - 8));
      // Twice encoded: the saved headers travel in base64 inside the body.
      const std::string twice = Base64Encode(std::string(lead, 'x') + enc.substr(4, 24));
      forbidden.push_back(twice.substr(4, twice.size() - 8));
    }
  }
  bool logged_begin = false;
  for (const std::string& line : lines) {
    // Requires the begin body log line, so the test cannot pass just because nothing was logged.
    logged_begin = logged_begin || line.starts_with("TxnBegin root transaction, request body");
    for (const std::string& f : forbidden) {
      EXPECT_EQ(line.find(f), std::string::npos) << "'" << f << "' in: " << line;
    }
  }
  EXPECT_TRUE(logged_begin);
}

}  // namespace
}  // namespace kit::compensable
