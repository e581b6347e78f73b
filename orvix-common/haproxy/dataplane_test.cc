/*
 * Tests the data plane API client against FakeDataPlane, an in-process HTTP server that records
 * each call's method, path, query, body and status. The fixture seeds backend "mysql" and frontend
 * "front", starts the server, and hands out clients bound to its base URL. Each test drives the
 * client through transactions, direct versioned changes and failures injected with FailNext, which
 * shapes the next matching reply. It then compares the recorded wire calls with the server's
 * resulting servers, rules and configuration version.
 */
#include "orvix-common/haproxy/dataplane.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_dataplane.h"

namespace orvix::haproxy {
namespace {

using kit::testing::FakeDataPlane;

// Calls() strips exactly this many characters from every recorded path, so expected paths below
// are written relative to it.
constexpr char kPrefix[] = "/v2/services/haproxy/";

class DataPlaneTest : public ::testing::Test {
 protected:
  // Objects are added before Start, so each test begins at configuration version 1 with an empty
  // "mysql" backend and a rule-less "front" frontend. The later expectations "version=1" and a
  // version of 2 after one commit depend on this starting point.
  void SetUp() override {
    FakeDataPlane::Options o;
    o.password = "dp-secret";
    api_ = std::make_unique<FakeDataPlane>(o);
    ASSERT_TRUE(api_->AddBackend("mysql"));
    ASSERT_TRUE(api_->AddFrontend("front", "127.0.0.1:1", "mysql"));
    ASSERT_TRUE(api_->Start());
  }

  // The default password matches the server's, and any other value is refused with 401, as
  // ErrorsCarryTheBody shows with "wrong".
  std::unique_ptr<DataPlaneAPIClient> Client(std::string password = "dp-secret") {
    return std::make_unique<DataPlaneAPIClient>(api_->BaseUrl(), "admin", std::move(password));
  }

  // "METHOD path?query body" of every call, the API prefix cut off.
  std::vector<std::string> Calls() {
    // Builds "METHOD path" and appends "?query" only when a query exists and " body" only when a
    // body exists. For example, "POST transactions?version=1" has a query but no body.
    std::vector<std::string> out;
    for (const auto& c : api_->Calls()) {
      std::string path = c.path.substr(std::string(kPrefix).size());
      out.push_back(c.method + " " + path + (c.query.empty() ? "" : "?" + c.query) +
                    (c.body.empty() ? "" : " " + c.body));
    }
    return out;
  }

  // Shared by every client a test creates. Its call log grows across the whole test until
  // ClearCalls empties it.
  std::unique_ptr<FakeDataPlane> api_;
};

// Every operation inside one transaction: the exact method, path, sorted
// query and body of each call, and the effect of the commit.
TEST_F(DataPlaneTest, TransactionCallsOnTheWire) {
  auto c = Client();
  auto session = c->StartTransaction();
  ASSERT_TRUE(session) << session.error().Text();
  // Every later request in the transaction sends this id both as the transaction_id query
  // parameter and as a body key.
  const std::string id = session->TransactionId;
  ASSERT_FALSE(id.empty());
  // A fresh session carries a transaction id and no version, so the requests below are tied to the
  // transaction rather than to a configuration version.
  EXPECT_TRUE(session->Version.empty());

  AddServerRequest add;
  // Assigning through the SessionInfo base copies only the session fields into the request and
  // leaves the request's own fields at their defaults until they are set below.
  static_cast<SessionInfo&>(add) = *session;
  add.BackendName = "mysql";
  add.ServerName = "master";
  add.Address = "10.0.0.5";
  add.Port = 3306;
  auto added = c->AddServer(add);
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ(added->ServerName, "master");

  GetServerRequest get;
  static_cast<SessionInfo&>(get) = *session;
  get.BackendName = "mysql";
  get.ServerName = "master";
  auto got = c->GetServer(get);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Data.Address, "10.0.0.5");
  EXPECT_EQ(got->Data.Port, 3306);

  ReplaceServerRequest rep;
  static_cast<SessionInfo&>(rep) = *session;
  rep.BackendName = "mysql";
  rep.ServerName = "master";
  rep.NewServerName = "master2";
  rep.Address = "10.0.0.6";
  rep.Port = 3307;
  auto replaced = c->ReplaceServer(rep);
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_EQ(replaced->ServerName, "master2");

  AddTcpRequestRuleRequest rule;
  static_cast<SessionInfo&>(rule) = *session;
  rule.ParentName = "front";
  rule.ParentType = "frontend";
  rule.Type = "content";
  rule.Action = "reject";
  ASSERT_TRUE(c->AddTcpRequestRule(rule));
  GetTcpRequestRulesRequest rules;
  static_cast<SessionInfo&>(rules) = *session;
  rules.ParentName = "front";
  rules.ParentType = "frontend";
  auto listed = c->GetTcpRequestRules(rules);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->Data.size(), 1u);
  EXPECT_EQ(listed->Data[0].Action, "reject");
  // Still 1: the open transaction has not raised the configuration version.
  EXPECT_EQ(listed->Version, 1);
  DeleteTcpRequestRuleRequest del_rule;
  static_cast<SessionInfo&>(del_rule) = *session;
  del_rule.ParentName = "front";
  del_rule.ParentType = "frontend";
  // No Index is set, so the default 0 is used and the call goes to tcp_request_rules/0, the only
  // rule.
  ASSERT_TRUE(c->DeleteTcpRequestRule(del_rule));

  // Nothing is applied before the commit.
  EXPECT_TRUE(api_->Servers("mysql").empty());
  // The commit is a PUT with force_reload=true and raises the version from 1 to 2. Only the net
  // effect lands: the server is renamed to master2 and moved, and the rule that was added and then
  // deleted leaves no trace.
  auto committed = c->CommitTransaction(id);
  ASSERT_TRUE(committed) << committed.error().Text();
  EXPECT_EQ(committed->TransactionId, id);
  EXPECT_EQ(committed->Status, "success");
  EXPECT_EQ(api_->Version(), 2);
  EXPECT_EQ(api_->Servers("mysql"),
            (std::vector<FakeDataPlane::ServerEntry>{{"master2", "10.0.0.6", 3307, "", 0}}));

  DeleteServerRequest del;
  // Outside a transaction the current version must be given, here as text. The direct delete
  // raises it from 2 to 3.
  del.Version = "2";
  del.BackendName = "mysql";
  del.ServerName = "master2";
  ASSERT_TRUE(c->DeleteServer(del));  // outside a transaction: 202
  EXPECT_TRUE(api_->Servers("mysql").empty());
  EXPECT_EQ(api_->Version(), 3);

  const std::string t = "transaction_id=" + id;
  // Query keys appear sorted (backend before transaction_id), and each body is the whole request
  // in JSON. Members without their own key keep their member names, such as BackendName. Empty
  // session fields are left out, so transactional bodies lack "version" and the direct delete
  // lacks "transaction_id". Empty request fields such as "check":"" are still sent.
  EXPECT_EQ(
      Calls(),
      (std::vector<std::string>{
          "GET configuration/version",
          "POST transactions?version=1",
          "POST configuration/servers?backend=mysql&" + t + R"( {"transaction_id":")" + id +
              R"(","BackendName":"mysql","name":"master","address":"10.0.0.5","port":3306,"check":"","weight":0})",
          "GET configuration/servers/master?backend=mysql&" + t + R"( {"transaction_id":")" + id +
              R"(","ServerName":"master","BackendName":"mysql"})",
          "PUT configuration/servers/master?backend=mysql&" + t + R"( {"transaction_id":")" + id +
              R"(","BackendName":"mysql","ServerName":"master","name":"master2","address":"10.0.0.6","port":3307})",
          "POST configuration/tcp_request_rules?parent_name=front&parent_type=frontend&" + t +
              R"( {"transaction_id":")" + id +
              R"(","ParentName":"front","ParentType":"frontend","index":0,"type":"content","action":"reject"})",
          "GET configuration/tcp_request_rules?parent_name=front&parent_type=frontend&" + t +
              R"( {"transaction_id":")" + id + R"(","ParentName":"front","ParentType":"frontend"})",
          "DELETE configuration/tcp_request_rules/0?parent_name=front&parent_type=frontend&" + t +
              R"( {"transaction_id":")" + id +
              R"(","ParentName":"front","ParentType":"frontend","Index":0})",
          "PUT transactions/" + id + "?force_reload=true",
          R"(DELETE configuration/servers/master2?backend=mysql&version=2 {"version":"2","BackendName":"mysql","ServerName":"master2"})",
      }));
  // A status below 300 counts as success, so the 202 from the direct delete passes along with the
  // 200s.
  for (const auto& call : api_->Calls()) EXPECT_LT(call.status, 300) << call.path;
}

// The selector without transaction and version, escaping, and the version
// text with its line feed.
TEST_F(DataPlaneTest, QueryForms) {
  auto c = Client();
  GetServerRequest get;
  get.BackendName = "my sql&x";
  get.ServerName = "s1";
  EXPECT_FALSE(c->GetServer(get));

  // The slash is escaped as %2F, so the name cannot step out of the servers path.
  get.ServerName = "../version";  // stays one segment
  EXPECT_FALSE(c->GetServer(get));

  // The client trims the line feed from the scripted reply and opens the transaction at version 7.
  // The server is at version 1 and refuses it with 409.
  api_->FailNext("GET", "configuration/version", 200, "7\n");
  EXPECT_FALSE(c->StartTransaction());  // the stand-in is at version 1: 409

  auto calls = Calls();
  // Two server lookups, the version GET and the transaction POST.
  ASSERT_EQ(calls.size(), 4u);
  // With neither a transaction nor a version set, the query still carries an empty "version=".
  EXPECT_EQ(
      calls[0],
      R"(GET configuration/servers/s1?backend=my+sql%26x&version= {"ServerName":"s1","BackendName":"my sql\u0026x"})");
  EXPECT_TRUE(calls[1].starts_with("GET configuration/servers/..%2Fversion?")) << calls[1];
  // calls[2] is the scripted version GET.
  EXPECT_EQ(calls[3], "POST transactions?version=7");
}

// Failures carry the reply body as their text; any 2xx is a success.
TEST_F(DataPlaneTest, ErrorsCarryTheBody) {
  auto c = Client();
  GetServerRequest get;
  get.BackendName = "mysql";
  get.ServerName = "ghost";
  auto missing = c->GetServer(get);
  ASSERT_FALSE(missing);
  // The error text is the reply body verbatim, trailing line feed included.
  EXPECT_EQ(missing.error().Text(),
            R"({"code":404,"message":"missing object: server ghost does not exist"})"
            "\n");
  // The 404 status marks the error as not found.
  EXPECT_TRUE(IsNotFound(missing.error()));

  // A transaction opened on version 1 is stale once a direct change raised it.
  auto session = c->StartTransaction();
  ASSERT_TRUE(session);
  AddServerRequest direct;
  direct.Version = "1";
  direct.BackendName = "mysql";
  direct.ServerName = "a";
  direct.Address = "127.0.0.1";
  direct.Port = 1000;
  // This direct change at version 1 raises the configuration to version 2 while the transaction
  // opened at version 1 is still pending.
  ASSERT_TRUE(c->AddServer(direct));  // 202
  auto stale = c->CommitTransaction(session->TransactionId);
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().Text().find(R"("code":409)"), std::string::npos);
  // A 409 is a refusal, not a missing object.
  EXPECT_FALSE(IsNotFound(stale.error()));

  direct.ServerName = "b";  // version 1 is no longer current
  auto mismatch = c->AddServer(direct);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().Text().find("409"), std::string::npos);

  // The scripted 500 replaces the server's own handling. Its plain body becomes the error text
  // unchanged, even though version 2 is current.
  api_->FailNext("POST", "configuration/servers", 500, "haproxy is busy");
  direct.Version = "2";
  auto scripted = c->AddServer(direct);
  ASSERT_FALSE(scripted);
  EXPECT_EQ(scripted.error().Text(), "haproxy is busy");
  // Only the status tells a missing object: "404" in another refusal's text
  // does not.
  api_->FailNext("GET", "configuration/servers", 500, "server at 10.0.0.1:4040 error 404");
  auto not_missing = c->GetServer(get);
  ASSERT_FALSE(not_missing);
  EXPECT_FALSE(IsNotFound(not_missing.error()));

  // The wrong password is refused, and the 401 status shows up in the error text.
  auto denied = Client("wrong")->GetConfigVersion();
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().Text().find("401"), std::string::npos);

  // A 2xx reply whose body does not decode still fails, and that failure is not a not-found.
  api_->FailNext("GET", "configuration/servers", 200, "not json");
  get.ServerName = "a";
  auto undecodable = c->GetServer(get);  // a reply that does not decode
  ASSERT_FALSE(undecodable);
  EXPECT_FALSE(IsNotFound(undecodable.error()));

  // Nothing listens at this base URL, so the call fails before any HTTP status exists. That
  // failure is not a not-found either.
  DataPlaneAPIClient nowhere("http://127.0.0.1:1", "admin", "x");
  auto unreachable = nowhere.GetConfigVersion();
  ASSERT_FALSE(unreachable);
  EXPECT_FALSE(IsNotFound(unreachable.error()));
}

// The allow-list operations: every old rule deleted at index 0, then the
// accept and reject rules; the file path only in the condition.
TEST_F(DataPlaneTest, FrontendWhiteList) {
  auto c = Client();
  // Round 0 finds no rules and deletes nothing. Round 1 must delete the two rules that round 0
  // committed before adding them again, leaving the same final rules.
  for (int round = 0; round < 2; ++round) {
    auto session = c->StartTransaction();
    ASSERT_TRUE(session);
    // Cleared after StartTransaction, so only the allow-list operation's calls are counted.
    api_->ClearCalls();
    ASSERT_TRUE(c->SetFrontendWhiteList(*session, "front", "/etc/haproxy/allow.lst"));
    ASSERT_TRUE(c->CommitTransaction(session->TransactionId));
    int deletions = 0;
    for (const auto& call : api_->Calls()) {
      if (call.method == "DELETE") {
        ++deletions;
        // Always index 0: deleting the first rule moves the remaining rules down, so the same
        // index reaches each of them in turn.
        EXPECT_EQ(call.path, std::string(kPrefix) + "configuration/tcp_request_rules/0");
      }
    }
    EXPECT_EQ(deletions, round == 0 ? 0 : 2);
    // The accept rule carries the file only inside its condition and comes first. The
    // unconditional reject follows and catches every other source.
    EXPECT_EQ(api_->Rules("front"),
              (std::vector<FakeDataPlane::TcpRule>{
                  {"content", "accept", "if", "{ src -f /etc/haproxy/allow.lst }"},
                  {"content", "reject", "", ""}}));
  }

  // Three rules: three deletions; a failing deletion ends the operation.
  auto session = c->StartTransaction();
  ASSERT_TRUE(session);
  AddTcpRequestRuleRequest extra;
  static_cast<SessionInfo&>(extra) = *session;
  extra.ParentName = "front";
  extra.ParentType = "frontend";
  extra.Type = "content";
  extra.Action = "accept";
  // Together with the two committed rules, this makes three rules visible inside the transaction.
  ASSERT_TRUE(c->AddTcpRequestRule(extra));
  api_->ClearCalls();
  ASSERT_TRUE(c->DeleteFrontendOldAcl(*session, "front", "unused"));
  // Three DELETE calls plus one other call.
  EXPECT_EQ(api_->Calls().size(), 4u);

  // The next DELETE fails with 404. SetFrontendWhiteList stops there and returns the reply body
  // "gone" as its error text.
  api_->FailNext("DELETE", "configuration/tcp_request_rules", 404, "gone");
  // Adds a rule so that the operation has at least one deletion to attempt.
  ASSERT_TRUE(c->AddTcpRequestRule(extra));
  auto failed = c->SetFrontendWhiteList(*session, "front", "/f");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "gone");
}

}  // namespace
}  // namespace orvix::haproxy
