/*
 * Drives FakeBroker over real HTTP (and HTTPS in the last test) through HttpClient, then compares
 * each wire reply with what the store accessors and recorded calls show. The fixture builds a
 * broker with its own credentials and router name, and SetUp starts it before every TEST_F. Call
 * turns a short target into a full URL, adds Basic auth and a JSON content type, and returns the
 * reply; Json and Code parse that reply. The tests cover store error codes, reply shape, path
 * decoding, paging cursors, authentication, SEMP v1, injected refusals and failures, the control
 * API and TLS.
 */
#include "testing/fake_broker.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <pugixml.hpp>
#include <string>

#include "kit/common/base64.h"
#include "kit/common/json_value.h"
#include "kit/net/http_client.h"
#include "testing/test_certs.h"
#include "kit/common/text.h"

namespace kit::testing {
namespace {

using namespace std::chrono_literals;
using net::HttpClient;


class FakeBrokerTest : public ::testing::Test {
 protected:
  // Construction only configures the broker; it serves nothing until SetUp calls Start.
  FakeBrokerTest() : broker_(Opts()) {}

  // Credentials differ from the defaults admin/admin, so a client that falls back to them fails
  // the auth checks.
  static FakeBroker::Options Opts() {
    FakeBroker::Options o;
    o.user = "mgr";
    o.password = "s3cret";
    o.router_name = "edge-router-7";
    return o;
  }

  void SetUp() override {
    // If Start fails, for example when the listener cannot bind, the ASSERT stops the test before
    // any call is made.
    auto started = broker_.Start();
    ASSERT_TRUE(started) << started.error().Text();
  }

  // One call; `target` is relative to the SEMP v2 base path unless it starts
  // with "/SEMP" or "/__sim".
  HttpClient::Response Call(std::string method, std::string target, std::string body = "",
                            std::string auth = "mgr:s3cret") {
    HttpClient::Request req;
    req.method = std::move(method);
    bool absolute = target.starts_with("/SEMP") || target.starts_with("/__sim");
    req.url = (absolute ? broker_.BaseUrl() : broker_.ConfigUrl()) + target;
    // An empty auth sends no Authorization header at all; the control API calls and the
    // missing-credentials case rely on this.
    if (!auth.empty()) req.headers.Add("Authorization", "Basic " + Base64Encode(auth));
    // SEMP v1 XML bodies get this header too, and the tests still expect them to be answered
    // normally.
    if (!body.empty()) req.headers.Add("Content-Type", "application/json");
    req.body = std::move(body);
    // A transport failure is reported but turned into an empty Response, so the test keeps running
    // and its later checks fail on their own.
    auto r = client_.Do(req, 10s);
    EXPECT_TRUE(r.has_value()) << req.url << ": " << (r ? "" : r.error().text);
    return r.value_or(HttpClient::Response{});
  }

  // On unparsable bodies this records a failure and returns an empty value, so chained indexing in
  // the callers does not stop the test.
  static json::Value Json(const HttpClient::Response& r) {
    auto j = json::Parse(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j.value_or(json::Value());
  }

  // meta.error.code, 0 when the reply carries none.
  static int Code(const HttpClient::Response& r) {
    json::Value j = Json(r);
    // Success replies carry no meta.error, so they yield 0, which matches the steps' "0: success".
    if (!j.contains("meta") || !j["meta"].contains("error")) return 0;
    return j["meta"]["error"]["code"].get<int>();
  }

  FakeBroker broker_;
  HttpClient client_;
};

// The steps run in order against one store, and later steps depend on earlier ones. With the limit
// at 2, v1 and v2 fill the quota and v3 gets 135. Only after DELETE /msgVpns/v1 does the count
// drop to 1, so the final POST of v3 succeeds.
TEST_F(FakeBrokerTest, StoreAnswersWithTheCodesTheOperatorCompares) {
  broker_.SetVpnLimit(2);
  struct Step {
    std::string method, target, body;
    int status;
    int code;  // meta.error.code; 0: success
  };
  // The rejected bodies cover, in turn: a string where a number is expected, an attribute name in
  // the wrong case, a key that contradicts the path, an unknown enum value, a missing queueName, a
  // JSON array, truncated JSON, and a PATCH that renames the key. Each of these gets 11.
  const Step steps[] = {
      {"POST", "/msgVpns",
       R"({"msgVpnName":"v1","enabled":true,"authenticationBasicType":"internal"})", 200, 0},
      {"POST", "/msgVpns", R"({"msgVpnName":"v1"})", 400, 10},
      {"POST", "/msgVpns", R"({"msgVpnName":"v2"})", 200, 0},
      {"POST", "/msgVpns", R"({"msgVpnName":"v3"})", 400, 135},
      // Parents missing.
      {"POST", "/msgVpns/nov/queues", R"({"queueName":"q"})", 400, 6},
      {"POST", "/msgVpns/v1/queues/noq/subscriptions", R"({"subscriptionTopic":"a/>"})", 400, 6},
      {"POST", "/dmrClusters/noc/links", R"({"remoteNodeName":"n"})", 400, 6},
      {"POST", "/msgVpns/v1/bridges/nob,auto/remoteMsgVpns",
       R"({"remoteMsgVpnName":"r","remoteMsgVpnLocation":"h:55555"})", 400, 6},
      // Objects and their duplicates.
      {"POST", "/msgVpns/v1/queues", R"({"msgVpnName":"v1","queueName":"q1","maxTtl":60})", 200, 0},
      {"POST", "/msgVpns/v1/queues", R"({"queueName":"q1"})", 400, 10},
      {"POST", "/msgVpns/v1/queues/q1/subscriptions", R"({"subscriptionTopic":"a/>"})", 200, 0},
      {"POST", "/msgVpns/v1/queues/q1/subscriptions", R"({"subscriptionTopic":"a/>"})", 400, 10},
      {"POST", "/msgVpns/v1/clientUsernames",
       R"({"clientUsername":"u","password":"pw","enabled":true})", 200, 0},
      {"POST", "/msgVpns/v1/clientUsernames", R"({"clientUsername":"default"})", 400, 10},
      {"GET", "/msgVpns/v1/clientUsernames/nobody", "", 400, 6},
      {"PATCH", "/msgVpns/v1/clientProfiles/default", R"({"compressionEnabled":true})", 200, 0},
      {"PATCH", "/msgVpns/v2/clientUsernames/default", R"({"password":"d"})", 200, 0},
      {"POST", "/dmrClusters",
       R"({"dmrClusterName":"c","nodeName":"edge-router-7","enabled":true})", 200, 0},
      {"POST", "/dmrClusters/c/links", R"({"dmrClusterName":"c","remoteNodeName":"n2"})", 200, 0},
      {"POST", "/dmrClusters/c/links/n2/remoteAddresses", R"({"remoteAddress":"10.0.0.2:55555"})",
       200, 0},
      {"PATCH", "/dmrClusters/c/links/n2", R"({"enabled":true})", 200, 0},
      {"POST", "/msgVpns/v1/bridges",
       R"({"bridgeName":"b","bridgeVirtualRouter":"auto","remoteAuthenticationBasicPassword":"x"})",
       200, 0},
      {"POST", "/msgVpns/v1/bridges", R"({"bridgeName":"b","bridgeVirtualRouter":"auto"})", 400,
       10},
      {"POST", "/msgVpns/v1/bridges/b,auto/remoteMsgVpns",
       R"({"remoteMsgVpnName":"rv","remoteMsgVpnLocation":"10.0.0.9:55555","queueBinding":"bq"})",
       200, 0},
      // Bodies the broker does not take.
      {"POST", "/msgVpns/v1/queues", R"({"queueName":"q2","maxTtl":"60"})", 400, 11},
      {"POST", "/msgVpns/v1/queues", R"({"queueName":"q2","msgVPNName":"v1"})", 400, 11},
      {"POST", "/msgVpns/v1/queues", R"({"queueName":"q2","msgVpnName":"v2"})", 400, 11},
      {"POST", "/msgVpns/v1/queues", R"({"queueName":"q2","accessType":"shared"})", 400, 11},
      {"POST", "/msgVpns/v1/queues", R"({"accessType":"exclusive"})", 400, 11},
      {"POST", "/msgVpns/v1/queues", R"(["q2"])", 400, 11},
      {"POST", "/msgVpns/v1/queues", "{", 400, 11},
      {"PATCH", "/msgVpns/v1/clientUsernames/u", R"({"clientUsername":"other"})", 400, 11},
      // Not served.
      {"GET", "/dmrClusters", "", 405, 4},
      {"GET", "/msgVpns/v1/topicEndpoints", "", 404, 3},
      // Deletions; the queue goes with its VPN.
      {"DELETE", "/msgVpns/v1/bridges/b,auto", "", 200, 0},
      {"DELETE", "/msgVpns/v1/bridges/b,auto", "", 400, 6},
      {"DELETE", "/dmrClusters/c/links/n2", "", 200, 0},
      {"DELETE", "/msgVpns/v1", "", 200, 0},
      {"GET", "/msgVpns/v1/queues/q1", "", 400, 6},
      {"POST", "/msgVpns", R"({"msgVpnName":"v3"})", 200, 0},
  };
  for (const Step& s : steps) {
    auto r = Call(s.method, s.target, s.body);
    SCOPED_TRACE(s.method + " " + s.target + " " + s.body + " -> " + r.body);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(Code(r), s.code);
    json::Value j = Json(r);
    EXPECT_EQ(j["meta"]["responseCode"], s.status);
    EXPECT_EQ(j["meta"]["request"]["method"], s.method);
    // The echoed URI is the full request URL, so it includes scheme, host, port and base path.
    EXPECT_EQ(j["meta"]["request"]["uri"], broker_.ConfigUrl() + s.target);
    if (s.code != 0) {
      EXPECT_FALSE(j.contains("data"));
      EXPECT_TRUE(j["meta"]["error"]["description"].is_string());
      // Only codes 10 and 6 have their status text checked; for the others, any description string
      // is accepted.
      std::string_view want = s.code == 10 ? "ALREADY_EXISTS" : s.code == 6 ? "NOT_FOUND" : "";
      if (!want.empty()) {
        EXPECT_EQ(j["meta"]["error"]["status"], want);
      }
    }
  }

  // What the store holds: defaults filled, passwords kept, the new VPN's
  // default profile and user.
  EXPECT_FALSE(broker_.Vpn("v1"));
  // The queue went with the deletion of v1, because deleting an object deletes what lies below it.
  EXPECT_FALSE(broker_.Queue("v1", "q1"));
  auto profile = broker_.ClientProfile("v2", "default");
  ASSERT_TRUE(profile);
  // The compressionEnabled PATCH went to v1's profile; v2's default profile keeps the default
  // false.
  EXPECT_EQ((*profile)["compressionEnabled"], false);
  auto user = broker_.ClientUsername("v2", "default");
  ASSERT_TRUE(user);
  // The store keeps the write-only password that the PATCH set, although replies never show it.
  EXPECT_EQ((*user)["password"], "d");
  EXPECT_EQ((*user)["clientProfileName"], "default");
  auto cluster = broker_.DmrCluster("c");
  ASSERT_TRUE(cluster);
  EXPECT_EQ((*cluster)["nodeName"], "edge-router-7");
  // Deleting the link also removed its remote addresses, so the accessor gives nullopt rather than
  // an empty list.
  EXPECT_FALSE(broker_.DmrLink("c", "n2"));
  EXPECT_TRUE(broker_.LinkRemoteAddresses("c", "n2") == std::nullopt);
  // VPN names come back in key order.
  EXPECT_EQ(broker_.VpnNames(), (std::vector<std::string>{"v2", "v3"}));
}

TEST_F(FakeBrokerTest, RepliesCarryDataLinksAndNoPasswords) {
  ASSERT_TRUE(broker_.SeedVpn("v"));
  auto r = Call("POST", "/msgVpns/v/clientUsernames",
                R"({"clientUsername":"u","password":"pw","aclProfileName":"acl"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value j = Json(r);
  EXPECT_EQ(j["data"]["clientUsername"], "u");
  EXPECT_EQ(j["data"]["msgVpnName"], "v");
  EXPECT_EQ(j["data"]["aclProfileName"], "acl");
  // enabled was not sent, so the created user gets the default false.
  EXPECT_EQ(j["data"]["enabled"], false);
  EXPECT_FALSE(j["data"].contains("password"));
  // links.uri names the new object itself, not the collection it was posted to.
  EXPECT_EQ(j["links"]["uri"], broker_.ConfigUrl() + "/msgVpns/v/clientUsernames/u");

  r = Call("GET", "/msgVpns/v/clientUsernames/u");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Json(r)["data"].contains("password"));
  // The password is missing from both replies but present in the store accessor.
  EXPECT_EQ((*broker_.ClientUsername("v", "u"))["password"], "pw");

  // A queue created with only its name gets the broker's defaults.
  r = Call("POST", "/msgVpns/v/queues", R"({"queueName":"q"})");
  ASSERT_EQ(r.status, 200) << r.body;
  j = Json(r)["data"];
  EXPECT_EQ(j["accessType"], "exclusive");
  EXPECT_EQ(j["ingressEnabled"], false);
  EXPECT_EQ(j["respectTtlEnabled"], false);
  EXPECT_EQ(j["permission"], "no-access");
}

TEST_F(FakeBrokerTest, PathSegmentsAreDecodedOnce) {
  ASSERT_TRUE(broker_.SeedVpn("v.1"));
  // Body names as they are; path names escaped.
  auto r = Call("POST", "/msgVpns/v%2E1/queues", R"({"queueName":"q/1.x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The link keeps the VPN segment as it was sent ("v%2E1") and appends the new name escaped: "/"
  // becomes "%2F" while "." stays.
  EXPECT_EQ(Json(r)["links"]["uri"], broker_.ConfigUrl() + "/msgVpns/v%2E1/queues/q%2F1.x");
  ASSERT_TRUE(broker_.Queue("v.1", "q/1.x"));

  // "q%2F1%2Ex" decodes to "q/1.x", so the subscription is added to the queue created above.
  r = Call("POST", "/msgVpns/v.1/queues/q%2F1%2Ex/subscriptions",
           R"({"subscriptionTopic":"a/b/>"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*broker_.Subscriptions("v.1", "q/1.x"), std::vector<std::string>{"a/b/>"});

  // Decoded once only: "%252F" names a queue called "%2F", which is missing.
  r = Call("GET", "/msgVpns/v.1/queues/q%252F1.x");
  EXPECT_EQ(Code(r), 6) << r.body;
  // "%zz" is not a valid escape, so the segment is refused with 11 rather than 6.
  r = Call("GET", "/msgVpns/v.1/queues/q%zz");
  EXPECT_EQ(Code(r), 11) << r.body;

  // The bridge segment splits at its literal comma; an escaped comma is
  // part of the name.
  r = Call("POST", "/msgVpns/v.1/bridges", R"({"bridgeName":"b,1","bridgeVirtualRouter":"auto"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // In the link, the comma inside the name is escaped as %2C and the separating comma stays
  // literal.
  EXPECT_EQ(Json(r)["links"]["uri"], broker_.ConfigUrl() + "/msgVpns/v.1/bridges/b%2C1,auto");
  r = Call("POST", "/msgVpns/v.1/bridges/b%2C1,auto/remoteMsgVpns",
           R"({"remoteMsgVpnName":"rv","remoteMsgVpnLocation":"h:55555","password":"p"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto remotes = broker_.BridgeRemoteVpns("v.1", "b,1", "auto");
  ASSERT_TRUE(remotes);
  ASSERT_EQ(remotes->size(), 1u);
  EXPECT_EQ((*remotes)[0]["password"], "p");
  // With the name's comma left unescaped, the segment no longer reads as one name and one router,
  // and it is refused with 11.
  EXPECT_EQ(Code(Call("DELETE", "/msgVpns/v.1/bridges/b,1,auto")), 11);
  EXPECT_EQ(Call("DELETE", "/msgVpns/v.1/bridges/b%2C1,auto").status, 200);
  EXPECT_FALSE(broker_.Bridge("v.1", "b,1", "auto"));

  // Recorded as sent.
  auto calls = broker_.Calls();
  ASSERT_FALSE(calls.empty());
  // SeedVpn records no call, so the first recorded call is the queue POST, with its path still
  // escaped.
  EXPECT_EQ(calls[0].path, "/SEMP/v2/config/msgVpns/v%2E1/queues");
  EXPECT_EQ(calls[0].body, R"({"queueName":"q/1.x"})");
  EXPECT_EQ(calls[0].status, 200);
}

TEST_F(FakeBrokerTest, PagingWithAReservedCharacterCursor) {
  ASSERT_TRUE(broker_.SeedVpn("v"));
  // Six queues are seeded; b1 is there so that the where filter has something to exclude.
  for (const char* q : {"a1", "a2", "a3", "a4", "a5", "b1"}) ASSERT_TRUE(broker_.SeedQueue("v", q));

  // Page 1 of the queues named a*, two at a time.
  auto r = Call("GET", "/msgVpns/v/queues?count=2&where=queueName%3D%3Da*&select=queueName");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value j = Json(r);
  EXPECT_EQ(j["data"], json::Value::parse(R"([{"queueName":"a1"},{"queueName":"a2"}])"));
  ASSERT_TRUE(j["meta"].contains("paging")) << r.body;
  std::string cursor = j["meta"]["paging"]["cursorQuery"];
  // The cursor contains every reserved character, so it only survives in a query when escaped.
  for (char c : std::string("+/=&,")) EXPECT_NE(cursor.find(c), std::string::npos) << c;
  // nextPageUri lists its parameters in name order and escapes "*" as %2A.
  EXPECT_EQ(j["meta"]["paging"]["nextPageUri"],
            broker_.ConfigUrl() + "/msgVpns/v/queues?count=2&cursor=" + kit::QueryEscape(cursor) +
                "&select=queueName&where=queueName%3D%3Da%2A");

  // Page 2 as the operator asks it: the cursor escaped once by the operator
  // and once more by its client's form encoding.
  std::string twice = kit::QueryEscape(kit::QueryEscape(cursor));
  r = Call("GET", "/msgVpns/v/queues?count=2&cursor=" + twice + "&where=queueName%3D%3Da*");
  ASSERT_EQ(r.status, 200) << r.body;
  // The recorded query is the raw text that was sent, not the decoded parameters.
  EXPECT_EQ(broker_.Calls().back().query, "count=2&cursor=" + twice + "&where=queueName%3D%3Da*");
  j = Json(r);
  ASSERT_EQ(j["data"].size(), 2u);
  EXPECT_EQ(j["data"][0]["queueName"], "a3");
  EXPECT_EQ(j["data"][1]["queueName"], "a4");
  // The select parameter applied only to the first request, so this page returns full records with
  // their defaults.
  EXPECT_EQ(j["data"][0]["accessType"], "exclusive");  // no select this time
  // links is a list parallel to data: links[1] belongs to a4.
  EXPECT_EQ(j["links"][1]["uri"], broker_.ConfigUrl() + "/msgVpns/v/queues/a4");
  cursor = j["meta"]["paging"]["cursorQuery"];

  // Page 3 through the cursor escaped once (as nextPageUri carries it): the
  // last page has no paging. The page size comes with the cursor.
  r = Call("GET", "/msgVpns/v/queues?cursor=" + kit::QueryEscape(cursor) + "&where=queueName%3D%3Da*");
  ASSERT_EQ(r.status, 200) << r.body;
  j = Json(r);
  ASSERT_EQ(j["data"].size(), 1u);
  EXPECT_EQ(j["data"][0]["queueName"], "a5");
  EXPECT_FALSE(j["meta"].contains("paging"));
  // meta.count is the number of entries matching the filter across all pages: 5 of the 6 queues,
  // since b1 is excluded.
  EXPECT_EQ(j["meta"]["count"], 5);

  // A cursor sent unescaped loses its place; one of another collection too.
  EXPECT_EQ(Code(Call("GET", "/msgVpns/v/queues?cursor=" + cursor)), 11);
  ASSERT_TRUE(broker_.SeedSubscription("v", "a1", "t/1"));
  // A queues cursor is refused on the subscriptions collection even though it is properly escaped.
  EXPECT_EQ(Code(Call("GET", "/msgVpns/v/queues/a1/subscriptions?cursor=" + kit::QueryEscape(cursor))),
            11);
  EXPECT_EQ(Code(Call("GET", "/msgVpns/v/queues?count=0")), 11);

  // Without a count, the page size is the default (10): no paging here.
  j = Json(Call("GET", "/msgVpns"));
  // There is one VPN and the default page size is 10, so the list fits on one page.
  EXPECT_EQ(j["data"].size(), 1u);
  EXPECT_FALSE(j["meta"].contains("paging"));
}

TEST_F(FakeBrokerTest, BasicAuthIsCheckedOnEveryCall) {
  // "" sends no header, and "mgr" has no colon separating user and password.
  const std::string bad[] = {"", "mgr:wrong", "other:s3cret", "mgr"};
  for (const std::string& auth : bad) {
    SCOPED_TRACE(auth);
    auto r = Call("POST", "/msgVpns", R"({"msgVpnName":"v"})", auth);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(Code(r), kSempUnauthorized);
    EXPECT_EQ(Json(r)["meta"]["responseCode"], 401);
    EXPECT_EQ(
        Call("POST", "/SEMP", "<rpc><show><router-name></router-name></show></rpc>", auth).status,
        401);
  }
  // A Bearer header is no Basic one.
  HttpClient::Request req{"GET", broker_.ConfigUrl() + "/msgVpns", {}, ""};
  req.headers.Add("Authorization", "Bearer " + Base64Encode("mgr:s3cret"));
  EXPECT_EQ(client_.Do(req, 10s)->status, 401);
  EXPECT_TRUE(broker_.VpnNames().empty());
  // Refused calls are recorded too: four bad credentials times two calls each, plus the Bearer
  // call, makes 9.
  EXPECT_EQ(broker_.Calls().size(), 9u);
}

// The texts under rpc-reply/rpc/show/redundancy of a reply.
struct RedundancyReply {
  std::string config, status, role, primary, backup;
};

// pugixml returns empty text for missing elements, so a reply with the wrong layout shows up as
// failed comparisons rather than a crash.
RedundancyReply ParseRedundancy(const std::string& xml) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
  auto red = doc.child("rpc-reply").child("rpc").child("show").child("redundancy");
  auto routers = red.child("virtual-routers");
  return {red.child_value("config-status"), red.child_value("redundancy-status"),
          red.child_value("active-standby-role"),
          routers.child("primary").child("status").child_value("activity"),
          routers.child("backup").child("status").child_value("activity")};
}

TEST_F(FakeBrokerTest, SempV1RedundancyAndRouterName) {
  const std::string show_redundancy = "<rpc><show><redundancy></redundancy></show></rpc>";
  auto r = Call("POST", "/SEMP", show_redundancy);
  ASSERT_EQ(r.status, 200) << r.body;
  auto red = ParseRedundancy(r.body);
  // Config and redundancy status are fixed texts; only the role and the two activities follow the
  // Redundancy settings.
  EXPECT_EQ(red.config, "Enabled");
  EXPECT_EQ(red.status, "Up");
  EXPECT_EQ(red.role, "Primary");
  EXPECT_EQ(red.primary, "Local Active");
  EXPECT_EQ(red.backup, "Mate Active");

  // The angle brackets check escaping: the reply must still parse and give back the same text.
  broker_.SetRedundancy("Backup", "Mate Active", "Local <Active>");
  red = ParseRedundancy(Call("POST", "/SEMP", show_redundancy).body);
  EXPECT_EQ(red.role, "Backup");
  EXPECT_EQ(red.primary, "Mate Active");
  EXPECT_EQ(red.backup, "Local <Active>");

  r = Call("POST", "/SEMP", "<rpc><show><router-name></router-name></show></rpc>");
  ASSERT_EQ(r.status, 200) << r.body;
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(r.body.c_str()));
  EXPECT_STREQ(doc.child("rpc-reply")
                   .child("rpc")
                   .child("show")
                   .child("router-name")
                   .child_value("router-name"),
               "edge-router-7");

  // Anything else fails inside an rpc-reply.
  for (const char* other : {"<rpc><show><version/></show></rpc>",
                            "<rpc><show><redundancy><detail/></redundancy></show></rpc>",
                            "<rpc><admin><redundancy/></admin></rpc>", "not xml <"}) {
    r = Call("POST", "/SEMP", other);
    ASSERT_TRUE(doc.load_string(r.body.c_str())) << other << ": " << r.body;
    EXPECT_STREQ(doc.child("rpc-reply").child("execute-result").attribute("code").value(), "fail")
        << other;
  }

  // The status replaces the reply for every SEMP v1 call, and 0 restores normal answers.
  broker_.SetSempV1Status(503);
  EXPECT_EQ(Call("POST", "/SEMP", show_redundancy).status, 503);
  broker_.SetSempV1Status(0);
  EXPECT_EQ(Call("POST", "/SEMP", show_redundancy).status, 200);
}

TEST_F(FakeBrokerTest, InjectedRefusalsAndFailures) {
  ASSERT_TRUE(broker_.SeedVpn("v"));
  // Once, by the path less the base path.
  broker_.InjectRefusal("POST", "/msgVpns/v/queues", 400, 99, "spool full", 1);
  auto r = Call("POST", "/msgVpns/v/queues", R"({"queueName":"q"})");
  EXPECT_EQ(r.status, 400);
  json::Value j = Json(r);
  EXPECT_EQ(j["meta"]["error"]["code"], 99);
  EXPECT_EQ(j["meta"]["error"]["description"], "spool full");
  // A refused call never reaches the store.
  EXPECT_FALSE(broker_.Queue("v", "q"));
  EXPECT_EQ(Call("POST", "/msgVpns/v/queues", R"({"queueName":"q"})").status, 200);

  // Persistent, by a pattern over the whole path; other methods pass.
  broker_.InjectRefusal("GET", "/SEMP/*/queues/*", 400, kSempNotFound, "gone");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Json(Call("GET", "/msgVpns/v/queues/q"))["meta"]["error"]["status"], "NOT_FOUND");
  }
  EXPECT_EQ(Call("POST", "/msgVpns/v/queues", R"({"queueName":"q2"})").status, 200);

  // An empty method matches any method, and the leading "*" covers the base path.
  broker_.InjectFailure("", "*/msgVpns/v", BrokerFailure::kReset, 1);
  HttpClient::Request req{"DELETE", broker_.ConfigUrl() + "/msgVpns/v", {}, ""};
  req.headers.Add("Authorization", "Basic " + Base64Encode("mgr:s3cret"));
  auto cut = client_.Do(req, 10s);
  EXPECT_FALSE(cut.has_value());
  // A cut call is still recorded, with status 0.
  EXPECT_EQ(broker_.Calls().back().status, 0);
  // Failures come before the store, so the DELETE never ran and the VPN is still there.
  EXPECT_TRUE(broker_.Vpn("v"));

  // This also clears the persistent GET refusal from above.
  broker_.ClearInjections();
  EXPECT_EQ(Call("GET", "/msgVpns/v/queues/q").status, 200);
}

TEST_F(FakeBrokerTest, ControlApi) {
  auto ok = [&](std::string path, std::string body) {
    auto r = Call("POST", path, body, "");
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  };
  ok("/__sim/redundancy", R"({"role":"Backup","backup":"Local Active"})");
  auto red = broker_.GetRedundancy();
  EXPECT_EQ(red.role, "Backup");
  // Fields left out of the body keep their earlier values.
  EXPECT_EQ(red.primary_activity, "Local Active");  // kept
  EXPECT_EQ(red.backup_activity, "Local Active");

  ok("/__sim/semp-v1-status", R"({"status":500})");
  // The status is answered before the RPC body is looked at.
  EXPECT_EQ(Call("POST", "/SEMP", "<rpc><show><redundancy/></show></rpc>").status, 500);
  ok("/__sim/semp-v1-status", R"({"status":0})");

  ok("/__sim/refusal",
     R"({"method":"POST","path":"/msgVpns","httpStatus":400,"code":135,"description":"full","times":1})");
  EXPECT_EQ(Code(Call("POST", "/msgVpns", R"({"msgVpnName":"v"})")), 135);
  EXPECT_EQ(Call("POST", "/msgVpns", R"({"msgVpnName":"v"})").status, 200);

  // Wrong JSON types, or a refusal body without its required fields, get 400; an unknown control
  // path gets 404.
  EXPECT_EQ(Call("POST", "/__sim/redundancy", R"({"role":1})", "").status, 400);
  EXPECT_EQ(Call("POST", "/__sim/refusal", R"({"code":1})", "").status, 400);
  EXPECT_EQ(Call("GET", "/__sim/nothing", "", "").status, 404);

  // Calls: the wire calls only, the credential masked.
  json::Value calls = Json(Call("GET", "/__sim/calls", "", ""));
  // The three recorded calls are the SEMP v1 call (500), the refused POST (400) and the accepted
  // POST (200); /__sim calls are not recorded.
  ASSERT_EQ(calls.size(), 3u) << calls.dump();
  EXPECT_EQ(calls[1]["method"], "POST");
  EXPECT_EQ(calls[1]["path"], "/SEMP/v2/config/msgVpns");
  EXPECT_EQ(calls[1]["status"], 400);
  EXPECT_EQ(calls[2]["body"], R"({"msgVpnName":"v"})");
  bool saw_auth = false;
  for (const auto& h : calls[2]["headers"]) {
    if (h["name"] == "Authorization") {
      saw_auth = true;
      EXPECT_EQ(h["value"], "***");
    }
  }
  EXPECT_TRUE(saw_auth);
  // Only the /__sim/calls view masks the credential; Calls() keeps the real header.
  EXPECT_NE(broker_.Calls()[2].headers.Get("Authorization"), "***");

  // These seeds use VPN v, which the POST above created.
  ASSERT_TRUE(broker_.SeedQueue("v", "q"));
  ASSERT_TRUE(broker_.SeedSubscription("v", "q", "t/>"));
  json::Value state = Json(Call("GET", "/__sim/state", "", ""));
  ASSERT_EQ(state["msgVpns"].size(), 1u);
  EXPECT_EQ(state["msgVpns"][0]["msgVpnName"], "v");
  EXPECT_EQ(state["msgVpns"][0]["queues"][0]["subscriptions"], json::Value::parse(R"(["t/>"])"));
  // Creating v also created its "default" client username.
  EXPECT_EQ(state["msgVpns"][0]["clientUsernames"][0]["clientUsername"], "default");
  EXPECT_EQ(state["redundancy"]["role"], "Backup");
  // The wire view and the accessor must agree exactly.
  EXPECT_EQ(state, broker_.State());
}

TEST(FakeBrokerTls, HttpsServesBothApis) {
  const TestCerts& certs = GetTestCerts();
  FakeBroker::Options o;
  o.tls_cert_file = certs.server_cert;
  o.tls_key_file = certs.server_key;
  FakeBroker broker(o);
  // Default options apply here: admin/admin and router name router1.
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(broker.BaseUrl().starts_with("https://127.0.0.1:")) << broker.BaseUrl();

  HttpClient::Options co;
  co.ca_file = certs.ca;
  HttpClient client(co);
  auto call = [&](std::string url, std::string body) {
    HttpClient::Request req{"POST", std::move(url), {}, std::move(body)};
    req.headers.Add("Authorization", "Basic " + Base64Encode("admin:admin"));
    return client.Do(req, 10s);
  };
  auto r = call(broker.ConfigUrl() + "/msgVpns", R"({"msgVpnName":"v"})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::Parse(r->body)->at("meta").at("request").at("uri"),
            broker.ConfigUrl() + "/msgVpns");
  r = call(broker.BaseUrl() + "/SEMP", "<rpc><show><router-name></router-name></show></rpc>");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_NE(r->body.find("<router-name>router1</router-name>"), std::string::npos) << r->body;

  // Plain HTTP to the HTTPS port gets nowhere.
  HttpClient plain;
  auto p = plain.Do({"GET", "http://" + broker.address() + "/SEMP/v2/config/msgVpns", {}, ""}, 10s);
  // Plain HTTP to the HTTPS port either fails or gets something other than a 200.
  EXPECT_TRUE(!p || p->status != 200);
  EXPECT_TRUE(broker.Vpn("v"));

  // An unreadable key makes Start fail instead of starting without TLS.
  o.tls_key_file = certs.dir + "/missing-key.pem";
  FakeBroker bad(o);
  EXPECT_FALSE(bad.Start());
}

}  // namespace
}  // namespace kit::testing
