// The logging call wrapper and the default wrapper chain.

#include "kit/client/mesh/wrappers_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kit/apm/apm.h"
#include "kit/client/mesh/mesh_client.h"
#include "kit/common/base64.h"
#include "kit/common/mode.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/handler/config/service_configs.h"
#include "kit/log/log.h"
#include "kit/trusk/callback/executor.h"

namespace kit::client::mesh {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace kit::contexts;

// A body whose field names are meant to trigger masking (password, apiToken), next to fields that
// must stay as they are.
struct Secretive {
  std::string user;
  std::string password;
  std::string apiToken;
  int count = 0;
};
// Registers the four fields in this order; the expected JSON text in the logging test depends on
// that order.
KIT_RECORD(Secretive, KIT_F(user), KIT_F(password), KIT_F(apiToken), KIT_F(count));

// ---- LOGGING -----------------------------------------------------------------------

TEST_F(WrappersTest, LoggingLinesMaskSecrets) {
  Secretive body{"alice", "hunter2", "tok-123", 3};
  // Header values cover three cases: a secret key name, a plain pair that must stay, and a value
  // that names a secret only in encoded form.
  auto req = NewMeshRequest(codec::ValueOf(body), WithEventID("ev2"), WithEnableLogging(),
                            WithHeader({{"X-Access-Token", "hdr-tok"},
                                        {"plain", "keep"},
                                        {"note", "pass%77ord=PropSecB3"}}));
  RequestOptions& o = req->RequestOptions();
  // The original headers test masking by key name, in a URL's user part and inside a JSON value
  // whose key is escaped.
  o.OriginalHeader = {{"dbPassword", "orig-pw"},
                      {"https://u:PropSecB2@h", "v"},
                      {"d", R"({"\u0070assword":"PropSecB1"})"}};
  // The empty "spanId" and the integer "topicID" check how the After line copies context values
  // into its JSON keys.
  Context rc = RequestContext()
                   .WithValue("traceId", "T1")
                   .WithValue("parentId", "P1")
                   .WithValue("spanId", "")
                   .WithValue("serviceID", "svc1")
                   .WithValue("topicID", std::int64_t{7});

  // Before stores the start time in the returned context; After needs that context to report
  // downstreamTimeCost.
  auto ctx = LoggingWrapper()->Before(rc, *req, &o);
  ASSERT_TRUE(ctx);
  ASSERT_NE(ctx->Value<std::chrono::system_clock::time_point>("DownstreamServiceLoggingStartTime"),
            nullptr);
  // The body has irregular spacing around a secret, and the header key names a secret, so both
  // paths of the reply masking are checked.
  ResponseMeta meta(std::string(R"({"ok":true,"SessionSecret" : "s3cr3t","list":[1]})"),
                    {{"PrivateKeyPem", "pk"}, {"rk", "rv"}});
  ASSERT_TRUE(LoggingWrapper()->After(*ctx, *req, &meta, &o));

  auto before = LogsStartingWith("logging.Before, request:[");
  ASSERT_EQ(before.size(), 1u);
  std::string b = before[0]["msg"];
  EXPECT_THAT(b, HasSubstr(
                     R"({request:{"user":"alice","password":"******","apiToken":"******","count":3})"));
  EXPECT_THAT(b, HasSubstr("X-Access-Token:******"));
  EXPECT_THAT(b, HasSubstr("plain:keep"));
  EXPECT_THAT(b, HasSubstr("dbPassword:******"));
  EXPECT_THAT(b, HasSubstr("note:******"));
  // None of the "PropSec" values may survive, whichever way it was hidden.
  EXPECT_THAT(b, Not(HasSubstr("PropSec")));

  auto after = LogsStartingWith("logging.After, request:[");
  ASSERT_EQ(after.size(), 1u);
  const auto& a = after[0];
  std::string am = a["msg"];
  EXPECT_THAT(am, HasSubstr(R"("password":"******")"));
  EXPECT_THAT(am, HasSubstr(
                      R"(-responseMeta:[{header:[PrivateKeyPem:****** rk:rv] body:[{"ok":true,"SessionSecret" : "******","list":[1]}]}])"));
  // The check runs on the whole dumped JSON object, so secrets copied into extra keys are caught
  // too.
  for (const auto& j : {before[0], a}) {
    std::string line = j.dump();
    for (const char* secret : {"hunter2", "tok-123", "hdr-tok", "orig-pw", "s3cr3t", "\"pk\""}) {
      EXPECT_THAT(line, Not(HasSubstr(secret)));
    }
  }
  // The trace keys: an empty one is left out, a non-text one goes in.
  EXPECT_EQ(a["traceId"], "T1");
  EXPECT_EQ(a["parentId"], "P1");
  EXPECT_FALSE(a.contains("spanId"));
  EXPECT_EQ(a["serviceID"], "svc1");
  // The int64 topic id 7 appears as the text "7".
  EXPECT_EQ(a["topicID"], "7");
  ASSERT_TRUE(a.contains("downstreamTimeCost"));
  // The cost is a duration text ending in "s".
  EXPECT_THAT(a["downstreamTimeCost"].get<std::string>(), ::testing::MatchesRegex(".*s$"));
}

// Replies that are not JSON reach the log too (the client-receive
// interceptor takes XML): their secrets are masked as the server's are.
TEST_F(WrappersTest, LoggingMasksRepliesThatAreNotJson) {
  // The replies are XML, JSON cut short, and JSON with a trailing comma; none parses as a full
  // JSON object, yet the password must still be masked.
  for (const char* reply : {"<r><password>hunter2</password></r>", R"({"password":"hunter2")",
                            R"({"a":1,"password":"hunter2",})"}) {
    Secretive body{"alice", "x", "y", 1};
    auto req = NewMeshRequest(codec::ValueOf(body), WithEventID("ev3"), WithEnableLogging());
    RequestOptions& o = req->RequestOptions();
    auto ctx = LoggingWrapper()->Before(RequestContext(), *req, &o);
    ASSERT_TRUE(ctx);
    ResponseMeta meta(std::string(reply), {});
    ASSERT_TRUE(LoggingWrapper()->After(*ctx, *req, &meta, &o));
    auto after = LogsStartingWith("logging.After, request:[");
    ASSERT_FALSE(after.empty()) << reply;
    EXPECT_THAT(after.back().dump(), Not(HasSubstr("hunter2"))) << reply;
  }
}

// Logging needs both the debug level and EnableLogging, unless legacy mode is on.
TEST_F(WrappersTest, LoggingQuietUnlessDebugAndAsked) {
  auto req = NewMeshRequest(codec::Absent(), WithEventID("ev3"));
  RequestOptions& o = req->RequestOptions();
  ResponseMeta meta(std::nullopt, {});

  // Debug level, but the call does not ask for logging.
  auto ctx = LoggingWrapper()->Before(Context(), *req, &o);
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(LoggingWrapper()->After(*ctx, *req, &meta, &o));
  EXPECT_TRUE(LogsStartingWith("logging.").empty());

  // Info level: nothing logged, the start time still stored.
  InitLog("info");
  o.EnableLogging = true;
  // At info level Before still stores the start time, even though nothing is logged.
  ctx = LoggingWrapper()->Before(Context(), *req, &o);
  ASSERT_TRUE(ctx);
  EXPECT_NE(ctx->Find("DownstreamServiceLoggingStartTime"), nullptr);
  ASSERT_TRUE(LoggingWrapper()->After(*ctx, *req, &meta, &o));
  EXPECT_TRUE(LogsStartingWith("logging.").empty());

  // Debug level without a start time: the line without a downstream time.
  InitLog("debug");
  // An empty Context has no start time, so After logs its line without downstreamTimeCost and
  // still succeeds.
  ASSERT_TRUE(LoggingWrapper()->After(Context(), *req, &meta, &o));
  auto after = LogsStartingWith("logging.After, request:[");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(after[0].contains("downstreamTimeCost"));

  // Legacy mode: every call is logged, no start time is stored.
  SetLegacyMode(true);
  o.EnableLogging = false;
  ctx = LoggingWrapper()->Before(Context(), *req, &o);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->Find("DownstreamServiceLoggingStartTime"), nullptr);
  // A null ResponseMeta is printed as "<nil>".
  ASSERT_TRUE(LoggingWrapper()->After(*ctx, *req, nullptr, &o));
  EXPECT_EQ(LogsStartingWith("logging.Before, request:[").size(), 1u);
  auto legacy_after = LogsStartingWith("logging.After, request:[");
  // Two After lines: the one logged at debug level above and this legacy one. Only one Before line
  // exists, because the earlier Before calls logged nothing.
  ASSERT_EQ(legacy_after.size(), 2u);
  EXPECT_THAT(legacy_after[1]["msg"].get<std::string>(), HasSubstr("-responseMeta:[<nil>]"));
}

// ---- The default chain ---------------------------------------------------------------

TEST_F(WrappersTest, DefaultChainOrderAndSkipList) {
  std::vector<std::string> names;
  for (const auto& w : DefaultCallWrappers()) names.push_back(w->String());
  // Before runs in this order; the trace test relies on TRACE running before APM's After.
  EXPECT_EQ(names, (std::vector<std::string>{"APM", "LOGGING", "TRACE", "ADDRESSING"}));

  // Through a client: a "logging" entry in the skip list keeps LOGGING out.
  auto client = NewMeshClient({DefaultWrapperCall(DefaultCallWrappers())});
  auto svc = std::make_shared<handler::config::Service>();
  // The skip list names the wrapper in lower case, while String() returns "LOGGING".
  svc->SkipRemoteCallWrappersMap = {{"logging", true}};
  auto req = NewMeshRequest(codec::Absent(), WithTopicType("LOG"), WithEnableLogging());
  req->RequestOptions().ServiceConfig = svc;
  (void)client->AsyncCall(RequestContext(), req);
  EXPECT_TRUE(LogsStartingWith("logging.").empty());
  // The skip is logged once, for the Before step.
  EXPECT_EQ(LogsStartingWith("AsyncCall,Skipping the `Before` of remote call wrapper:LOGGING").size(),
            1u);
}

}  // namespace
}  // namespace kit::client::mesh
