/*
 * Sets up and tears down each test's fake broker and operator services, and gives tests helpers to
 * read back what the broker was sent. SetUp switches on legacy mode, starts log capture, starts
 * the broker with broker_options_, then builds the services and their SEMP clients against it.
 * StartMesh is optional and must run after SetUp, because InitPlenk takes the services SetUp
 * built. The call helpers filter or reformat broker_->Calls() and never change it. TearDown undoes
 * everything in reverse and stops the sidecar only when StartMesh got as far as InitPlenk.
 */
#include "brask-binary-operator/handler/operator_fixture.h"

#include <utility>

namespace brask::handler::testing {

OperatorFixture::OperatorFixture() = default;
OperatorFixture::~OperatorFixture() = default;

// These credentials are in plain form, for the broker itself and for clients built directly from
// them; the services instead get the cipher form.
kit::testing::FakeBroker::Options OperatorFixture::DefaultBrokerOptions() {
  kit::testing::FakeBroker::Options o;
  o.user = std::string(kBrokerUser);
  o.password = std::string(kBrokerPassword);
  o.base_path = std::string(kBasePath);
  return o;
}

// A failed ASSERT here returns from SetUp, and GoogleTest then skips the test body but still runs
// TearDown.
void OperatorFixture::SetUp() {
  // The broker operator always runs in the framework's legacy mode, which
  // InitPlenk switches on; direct calls see the same.
  kit::SetLegacyMode(true);
  logs_ = std::make_unique<kit::testing::LogCapture>();
  // Uses broker_options_ as the test's constructor left it, since SetUp runs after the
  // constructor.
  broker_ = std::make_unique<kit::testing::FakeBroker>(broker_options_);
  auto started = broker_->Start();
  ASSERT_TRUE(started) << started.error().Text();

  config::Solace s;
  s.host = broker_->address();
  s.schema = "http";
  s.base_path.config = std::string(kBasePath);
  s.base_path.private_monitor = "/SEMP/v2/monitor";
  s.user = std::string(kBrokerUser);
  s.password = std::string(kBrokerPasswordCipher);
  s.broker_id = std::string(kBrokerID);
  s.container_name = "broker";
  services_ = NewServices(s, &http_);

  auto init = solace::InitDefaultSEMPClient(services_->solace, &http_);
  ASSERT_TRUE(init) << init.error().Text();
  services_->semp.store(init->semp);
  services_->rpc.store(init->rpc);
  // Tests then see only their own calls, so CallLines and CallsTo start empty.
  broker_->ClearCalls();  // the start-up probe
}

void OperatorFixture::TearDown() {
  // The link is reset only when StartMesh reached InitPlenk; a failure before that leaves
  // mesh_started_ false.
  if (mesh_started_) {
    kit::trusk::callback::ResetLinkForTest();
    sidecar_.Stop();
    mesh_started_ = false;
  }
  if (broker_) broker_->Stop();
  logs_.reset();
  kit::SetLegacyMode(false);
}

void OperatorFixture::StartMesh() {
  // The link is process-wide, so one left over from an earlier test is cleared before the new
  // sidecar starts.
  kit::trusk::callback::ResetLinkForTest();
  auto sc = sidecar_.Start();
  ASSERT_TRUE(sc) << sc.error().Text();
  auto started = mesh::InitPlenk(config::Remote{sidecar_.base_url(), 0}, services_);
  ASSERT_TRUE(started) << started.error().Text();
  mesh_started_ = true;
  // A port of 0 means no callback server came up within kWait.
  callback_port_ = kit::trusk::callback::WaitCallbackServerPort(kWait);
  ASSERT_NE(callback_port_, 0);
}

kit::MessagePtr OperatorFixture::Send(std::string_view action, std::string_view body,
                                    const std::vector<std::pair<std::string, std::string>>& props) {
  auto m = kit::testing::MakeRequest("TRN", "", body);
  m->SetAppProperty("action", action);
  for (const auto& [k, v] : props) m->SetAppProperty(k, v);
  auto r = sidecar_.SendToApp("127.0.0.1:" + std::to_string(callback_port_), *m, true);
  EXPECT_TRUE(r) << r.error().Text();
  // On failure the EXPECT records the error, and a fresh message is returned so callers can still
  // read it without a null check.
  return r ? *r : kit::NewMessage();
}

std::vector<kit::testing::BrokerCall> OperatorFixture::CallsTo(std::string_view method,
                                                             std::string_view path_suffix) const {
  std::vector<kit::testing::BrokerCall> out;
  for (auto& c : broker_->Calls()) {
    // An empty suffix matches every call of `method`, because every path ends with "".
    if (c.method == method && std::string_view(c.path).ends_with(path_suffix)) out.push_back(c);
  }
  return out;
}

std::vector<std::string> OperatorFixture::CallLines() const {
  std::vector<std::string> out;
  for (auto& c : broker_->Calls()) {
    std::string_view p = c.path;
    // For example, "/SEMP/v2/config/msgVpns/v1/queues" becomes "POST /msgVpns/v1/queues"; a path
    // without the prefix, such as a monitor path, is kept whole.
    if (p.starts_with(kBasePath)) p.remove_prefix(kBasePath.size());
    out.push_back(c.method + " " + std::string(p));
  }
  return out;
}

std::set<std::string> OperatorFixture::BodyKeys(const kit::testing::BrokerCall& c) {
  std::set<std::string> keys;
  auto j = kit::json::Parse(c.body);
  // A body that does not parse, or is not a JSON object, gives an empty set.
  if (j && j->is_object()) {
    for (auto it = j->begin(); it != j->end(); ++it) keys.insert(it.key());
  }
  return keys;
}
kit::json::Value OperatorFixture::Body(const kit::testing::BrokerCall& c) {
  auto j = kit::json::Parse(c.body);
  // A body that does not parse gives a default-constructed value.
  return j ? *j : kit::json::Value();
}

bool OperatorFixture::Logged(std::string_view msg) const {
  for (auto& m : logs_->Messages()) {
    // Only an exact match counts; use logs_->Messages() with a matcher to check a prefix.
    if (m == msg) return true;
  }
  return false;
}

}  // namespace brask::handler::testing
