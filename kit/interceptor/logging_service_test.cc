// A service started in the broker program's form (legacyMode,
// "defaultEnableValidation", the router's default interceptors), driven
// through its callback server by the fake sidecar: every request and reply is
// logged, and no secret of either reaches the log file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit/common/error.h"
#include "kit/common/mode.h"
#include "kit/handler/executor.h"
#include "kit/handler/start.h"
#include "kit/trusk/callback/link.h"
#include "kit/validation/validation.h"
#include "testing/fake_sidecar.h"
#include "testing/log_capture.h"

namespace kit::handler::loggingtest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct LoginRequest {
  std::string User;
  std::string Password;
};
KIT_RECORD(LoginRequest, KIT_F(User, "user"), KIT_F(Password, "password"));
KIT_VALIDATE(LoginRequest, KIT_V(User, "user", "required"));

struct LoginReply {
  std::string Greeting;
  std::string AccessToken;
  std::string DbPassword;
};
KIT_RECORD(LoginReply, KIT_F(Greeting, "greeting"), KIT_F(AccessToken, "accessToken"),
           KIT_F(DbPassword, "dbPassword"));

class LoginHandler : public Handler {
 public:
  Result<LoginReply> Login(const LoginRequest& r) {
    AddResponseHeader("X-Session-Token", "hdr-reply-secret");
    return LoginReply{"hello " + r.User, "tok-xyz", "db-pw-9"};
  }
};
KIT_METHODS(LoginHandler, Login);

Result<void> Routes(HandlerRouter& r) {
  r.Router("Login", Instance<LoginHandler>(), router::Method("Login"));
  return {};
}

TEST(LoggingService, BrokerFormLogsRequestsAndRepliesWithSecretsMasked) {
  trusk::callback::ResetLinkForTest();
  SetLegacyMode(false);
  kit::testing::LogCapture log;
  kit::testing::FakeSidecar sidecar;
  ASSERT_TRUE(sidecar.Start());
  const std::string address = sidecar.base_url();
  auto started = StartWithCustomOptions(
      Routes,
      {WithCallbackOptions({[address](trusk::callback::Options& o) { o.ServerAddress = address; }}),
       WithDefaultEnableValidation(false), WithLegacyMode(true)});
  ASSERT_TRUE(started) << started.error().Text();
  const std::uint16_t port = trusk::callback::WaitCallbackServerPort(10s);
  ASSERT_NE(port, 0);

  MessagePtr req =
      kit::testing::MakeRequest("TRN", "Login", R"({"user":"bob","password":"hunter2"})");
  req->ID = 41;
  req->SetAppProperty("X-Auth-Token", "hdr-req-secret");
  auto reply = sidecar.SendToApp("127.0.0.1:" + std::to_string(port), *req, true);
  ASSERT_TRUE(reply) << reply.error().Text();
  // Only the log is masked: the caller gets its reply as the handler made it.
  // (The code of success is whatever the process-wide code mapping makes of "0".)
  const std::string head = R"({"errorCode":")" + GetFinalErrorCode("0") + R"(","errorMsg":"",)";
  EXPECT_EQ((*reply)->Body, head + R"("response":{"greeting":"hello bob",)"
                                   R"("accessToken":"tok-xyz","dbPassword":"db-pw-9"}})");

  trusk::callback::ResetLinkForTest();
  SetLegacyMode(false);
  sidecar.Stop();

  std::vector<std::string> requests, replies;
  for (const std::string& m : log.Messages()) {
    if (m.starts_with("Request:[")) requests.push_back(m);
    if (m.starts_with("Response:[")) replies.push_back(m);
  }
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], HasSubstr("X-Auth-Token:******"));
  EXPECT_THAT(requests[0], HasSubstr(R"(Body:[{"user":"bob","password":"******"}])"));
  ASSERT_EQ(replies.size(), 1u);
  // The reply as the server-response interceptor wrapped it.
  EXPECT_THAT(replies[0], HasSubstr("X-Session-Token:******"));
  EXPECT_THAT(replies[0], HasSubstr("Body:[" + head +
                                    R"("response":{"greeting":"hello bob",)"
                                    R"("accessToken":"******","dbPassword":"******"}}])"));

  // Nowhere in the file, debug lines of the executor included.
  std::ifstream in(log.file());
  const std::string raw(std::istreambuf_iterator<char>(in), {});
  EXPECT_THAT(raw, HasSubstr("server receive message"));
  EXPECT_THAT(raw, HasSubstr("server response message"));
  for (const char* secret :
       {"hunter2", "hdr-req-secret", "tok-xyz", "db-pw-9", "hdr-reply-secret"}) {
    EXPECT_THAT(raw, Not(HasSubstr(secret))) << secret;
  }
}

}  // namespace
}  // namespace kit::handler::loggingtest
