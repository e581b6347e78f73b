// The key-service calls against the key-service stand-in behind a sidecar
// stand-in: a whole exchange, and the answers a client must refuse, each
// with its error line.
#include "orvix-common/qorv/qorv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/trusk/callback/link.h"
#include "testing/fake_key_service.h"
#include "testing/fake_sidecar.h"
#include "testing/log_capture.h"

namespace orvix::qorv {
namespace {

using Fault = kit::testing::FakeKeyService::Fault;

constexpr char kDataKey[] = "0123456789abcdef0123456789abcdef";

class KeyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit::trusk::callback::ResetLinkForTest();
    ASSERT_TRUE(keys_.ok());
    ASSERT_TRUE(sidecar_.Start());
    keys_.Attach(sidecar_);
    keys_.SetKey("c1", kDataKey);
    kit::trusk::callback::SetTruskServerAddr(sidecar_.base_url());
  }
  void TearDown() override {
    sidecar_.Stop();
    kit::trusk::callback::ResetLinkForTest();
  }

  // The error lines written so far.
  std::vector<std::string> Lines() const { return log_.Messages(); }

  kit::testing::FakeSidecar sidecar_;
  kit::testing::FakeKeyService keys_;
  kit::testing::LogCapture log_;
};

TEST_F(KeyServiceTest, FetchesTheDataKeyOnce) {
  KeyService service;
  ASSERT_TRUE(service.InitSecurity("c1"));
  EXPECT_EQ(service.Key(), kDataKey);
  EXPECT_EQ(service.PubKey(), keys_.PublicPem());
  ASSERT_TRUE(service.InitSecurity("c1"));
  EXPECT_EQ(keys_.PemRequests(), 1u);
  EXPECT_EQ(keys_.KeyRequests(), 1u);
  EXPECT_TRUE(keys_.Refusals().empty());
  for (const auto& line : Lines()) EXPECT_EQ(line.find(kDataKey), std::string::npos) << line;
}

// Each refused answer fails the call with the error line the call makes,
// and leaves the data key empty.
TEST_F(KeyServiceTest, RefusedAnswers) {
  struct Case {
    const char* name;
    Fault fault;
    std::string line;          // the start of the error line
    std::size_t key_requests;  // reaching the service
  };
  const std::vector<Case> cases = {
      {"public key that does not parse", Fault::kBadPem,
       "Rsa encrypt the key use public.pem failed, err=", 0},
      {"reply that is not base64", Fault::kReplyNotBase64,
       "Base64 decode the response failed, err=", 1},
      {"reply sealed under another key", Fault::kReplyForeignSeal,
       "Decrypt the response failed, err=", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys_.SetFault(c.fault);
    const std::size_t before_lines = Lines().size();
    const std::size_t before_keys = keys_.KeyRequests();
    KeyService service;
    auto r = service.InitSecurity("c1");
    ASSERT_FALSE(r);
    EXPECT_EQ(service.Key(), "");
    EXPECT_EQ(keys_.KeyRequests() - before_keys, c.key_requests);
    const auto lines = Lines();
    std::vector<std::string> errors(lines.begin() + static_cast<long>(before_lines), lines.end());
    bool found = false;
    for (const auto& line : errors) {
      if (line.starts_with(c.line)) {
        found = true;
        // The line carries the error the call returns.
        EXPECT_EQ(line, c.line + r.error().Text());
      }
    }
    EXPECT_TRUE(found) << ::testing::PrintToString(errors);
    EXPECT_FALSE(std::find_if(errors.begin(), errors.end(), [](const std::string& l) {
                   return l == "call QORV to get key with crypto success";
                 }) != errors.end());
  }
}

}  // namespace
}  // namespace orvix::qorv
