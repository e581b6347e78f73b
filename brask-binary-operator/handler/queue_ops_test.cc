// Queue and subscription operations against the broker stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "brask-binary-operator/handler/operator_fixture.h"
#include "brask-binary-operator/handler/operator_handler.h"
#include "brask-binary-operator/solace/semp_client.h"
#include "kit/common/json.h"
#include "testing/fake_broker.h"

namespace brask::handler::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using QueueOpsTest = OperatorFixture;

// Every request helper targets VPN "v1"; the queue's other attributes are left at their defaults.
CreateQueuesReq Queues(std::vector<std::string> names) {
  CreateQueuesReq r;
  r.VpnName = "v1";
  r.QueueNames = std::move(names);
  return r;
}

TEST_F(QueueOpsTest, CreateQueuesToleratesExistingQueue) {
  ASSERT_TRUE(broker_->SeedVpn("v1"));
  ASSERT_TRUE(broker_->SeedQueue("v1", "q2", {{"accessType", "non-exclusive"}}));
  broker_->ClearCalls();

  OperatorHandler h(services_);
  // q2 already exists, so its POST is refused as already existing and the loop goes on to q3.
  auto r = h.CreateQueues(Queues({"q1", "q2", "q3"}));
  ASSERT_TRUE(r) << r.error().Text();

  EXPECT_THAT(CallLines(), ElementsAre("POST /msgVpns/v1/queues", "POST /msgVpns/v1/queues",
                                       "POST /msgVpns/v1/queues"));
  EXPECT_TRUE(broker_->Queue("v1", "q1"));
  EXPECT_TRUE(broker_->Queue("v1", "q3"));
  // The existing queue is left as it was.
  EXPECT_EQ((*broker_->Queue("v1", "q2"))["accessType"], "non-exclusive");
}

TEST_F(QueueOpsTest, CreateQueuesSendsOnlyNonEmptyAttributes) {
  ASSERT_TRUE(broker_->SeedVpn("v1"));
  struct Case {
    std::string name;
    std::function<void(CreateQueuesReq&)> set;
    std::set<std::string> keys;
  };
  const std::set<std::string> base = {"msgVpnName", "queueName"};
  // Each case sets some request fields and lists the exact top-level keys expected in the POST
  // body; zero and false values are expected to be left out.
  const Case cases[] = {
      {"nothing set", [](CreateQueuesReq&) {}, base},
      {"maxTtl 0 and false flags",
       [](CreateQueuesReq& r) {
         r.MaxTtl = 0;
         r.EgressEnabled = false;
         r.IngressEnabled = false;
       },
       base},
      {"maxTtl 60 asks to respect it",
       [](CreateQueuesReq& r) { r.MaxTtl = 60; },
       {"msgVpnName", "queueName", "maxTtl", "respectTtlEnabled"}},
      {"everything",
       [](CreateQueuesReq& r) {
         r.AccessType = "exclusive";
         r.EgressEnabled = true;
         r.IngressEnabled = true;
         r.MaxMsgSpoolUsage = 100;
         r.Permission = "consume";
         r.MaxDeliveredUnackedMsgsPerFlow = 5;
       },
       {"msgVpnName", "queueName", "accessType", "egressEnabled", "ingressEnabled",
        "maxMsgSpoolUsage", "permission", "maxDeliveredUnackedMsgsPerFlow"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Calls are cleared for each case, so CallsTo sees only this case's single POST.
    broker_->ClearCalls();
    // A new queue name for each case keeps the POSTs from being refused as already existing.
    CreateQueuesReq req = Queues({"q" + std::to_string(n++)});
    c.set(req);
    OperatorHandler h(services_);
    auto r = h.CreateQueues(req);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    auto calls = CallsTo("POST", "/queues");
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(BodyKeys(calls[0]), c.keys) << c.name;
    if (c.keys.contains("respectTtlEnabled")) {
      EXPECT_EQ(Body(calls[0])["respectTtlEnabled"], true) << c.name;
      EXPECT_EQ(Body(calls[0])["maxTtl"], 60) << c.name;
    }
  }
}

TEST_F(QueueOpsTest, CreateQueuesStopsAtFirstRefusalAndFailure) {
  ASSERT_TRUE(broker_->SeedVpn("v1"));
  broker_->ClearCalls();
  // Code 11 is not the tolerated already-exists code, so this refusal ends the operation.
  broker_->InjectRefusal("POST", "*/queues", 400, 11, "bad queue", 1);
  OperatorHandler h(services_);
  auto r = h.CreateQueues(Queues({"q1", "q2"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "request to broker create queue failed[code=11],err=bad queue");
  // The refusal's text is kept, but the error is not coded.
  EXPECT_FALSE(r.error().coded());
  EXPECT_EQ(CallsTo("POST").size(), 1u);  // q2 not tried

  broker_->ClearCalls();
  // A closed connection is a transport failure rather than a refusal; the tests show it is logged
  // instead of being given the refusal text.
  broker_->InjectFailure("POST", "*/queues", kit::testing::BrokerFailure::kClose, 1);
  r = h.CreateQueues(Queues({"q1", "q2"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(CallsTo("POST").size(), 1u);
  EXPECT_THAT(logs_->Messages(), Contains(StartsWith("create queues occurred error: ")));
}

TEST_F(QueueOpsTest, CreateQueuesOnAnotherBroker) {
  // A second fake broker with the same plain credentials. InitSEMPClient takes them directly, so
  // the cipher form is not needed here.
  kit::testing::FakeBroker other(DefaultBrokerOptions());
  ASSERT_TRUE(other.Start());
  ASSERT_TRUE(other.SeedVpn("v1"));
  auto client = solace::InitSEMPClient(services_->brokers, other.address(), kBrokerUser, kBrokerPassword, "http");
  ASSERT_TRUE(client) << client.error().Text();

  CreateQueuesReq req = Queues({"bq"});
  OperatorHandler h(services_);
  ASSERT_TRUE(h.createQueuesOn(req, *client));
  EXPECT_TRUE(other.Queue("v1", "bq"));
  // The local broker's call list was cleared in SetUp, so any call to it would show up here.
  EXPECT_TRUE(broker_->Calls().empty());
}

TEST_F(QueueOpsTest, CreateTopicsToleratesExistingSubscription) {
  ASSERT_TRUE(broker_->SeedVpn("v1"));
  ASSERT_TRUE(broker_->SeedQueue("v1", "q/1"));
  ASSERT_TRUE(broker_->SeedSubscription("v1", "q/1", "a/b"));
  broker_->ClearCalls();

  // The fields in order are VPN, queue and topics.
  CreateTopicsReq req{"v1", "q/1", {"a/b", "c/>"}};
  OperatorHandler h(services_);
  auto r = h.CreateTopics(req);
  ASSERT_TRUE(r) << r.error().Text();
  // a/b appears once, so the refused duplicate added nothing.
  EXPECT_THAT(*broker_->Subscriptions("v1", "q/1"), ElementsAre("a/b", "c/>"));
  auto calls = CallsTo("POST", "/subscriptions");
  ASSERT_EQ(calls.size(), 2u);
  // The slash in the queue name is escaped in the path as %2F.
  EXPECT_EQ(calls[1].path, std::string(kBasePath) + "/msgVpns/v1/queues/q%2F1/subscriptions");
  EXPECT_EQ(Body(calls[1])["subscriptionTopic"], "c/>");

  // A missing queue is a refusal that ends the operation at the first topic.
  broker_->ClearCalls();
  r = h.CreateTopics(CreateTopicsReq{"v1", "nope", {"x", "y"}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("request to broker create topic failed[code=6],err="));
  EXPECT_EQ(CallsTo("POST").size(), 1u);
}

TEST_F(QueueOpsTest, ListQueryCarriesOnlyGivenParameters) {
  ASSERT_TRUE(broker_->SeedVpn("v1"));
  broker_->ClearCalls();
  OperatorHandler h(services_);
  GetQueuesReq req;
  req.VpnName = "v1";
  auto r = h.GetQueues(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Queues.empty());
  // A single page with nothing left to read returns an empty cursor.
  EXPECT_EQ(r->Cursor, "");
  req.Count = 3;
  req.Select = {"queueName", "accessType"};
  req.Where = {"queueName==a*", "accessType==exclusive"};
  ASSERT_TRUE(h.GetQueues(req));
  auto calls = CallsTo("GET", "/queues");
  ASSERT_EQ(calls.size(), 2u);
  // With no count, select, where or cursor given, the query is empty.
  EXPECT_EQ(calls[0].query, "");
  EXPECT_THAT(calls[1].query, HasSubstr("count=3"));
  EXPECT_THAT(calls[1].query, HasSubstr("select=queueName%2CaccessType"));
  // The where clauses are joined by commas, with '=', '*' and ',' percent-escaped.
  EXPECT_THAT(calls[1].query, HasSubstr("where=queueName%3D%3Da%2A%2CaccessType%3D%3Dexclusive"));
  EXPECT_THAT(calls[1].query, ::testing::Not(HasSubstr("cursor")));
}

// Five queues read two at a time take three pages: 2, 2 and 1.
TEST_F(QueueOpsTest, GetQueuesWalksEveryPage) {
  ASSERT_TRUE(broker_->SeedVpn("v1"));
  const std::vector<std::string> names = {"a1", "a2", "a3", "a4", "a5"};
  for (const auto& n : names) {
    ASSERT_TRUE(
        broker_->SeedQueue("v1", n, {{"accessType", "exclusive"}, {"ingressEnabled", true}}));
  }
  broker_->ClearCalls();

  OperatorHandler h(services_);
  GetQueuesReq req;
  req.VpnName = "v1";
  req.Count = 2;
  std::vector<std::string> seen;
  int pages = 0;
  do {
    auto r = h.GetQueues(req);
    ASSERT_TRUE(r) << r.error().Text();
    for (const auto& q : r->Queues) {
      seen.push_back(q.QueueName);
      EXPECT_EQ(q.AccessType, "exclusive");
      EXPECT_TRUE(q.Incoming);
      // Outgoing stays false because only ingressEnabled was seeded as true.
      EXPECT_FALSE(q.Outgoing);
    }
    if (!r->Cursor.empty()) {
      // The broker's cursor carries characters that must survive escaping.
      EXPECT_THAT(r->Cursor, ::testing::ContainsRegex("[=&,+/]"));
    }
    req.Cursor = r->Cursor;
    // Caps the loop so that a cursor which never empties fails the test instead of hanging it.
    ASSERT_LT(++pages, 10);
  } while (!req.Cursor.empty());
  EXPECT_EQ(seen, names);
  EXPECT_EQ(pages, 3);
  // Escaped by the operation and once more on the wire: "%" itself shows up
  // escaped in the query.
  auto calls = CallsTo("GET", "/queues");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(calls[1].query, HasSubstr("cursor="));
  EXPECT_THAT(calls[1].query, HasSubstr("%25"));
}

// Three topics read two at a time take two pages, and the second page ends with an empty cursor.
TEST_F(QueueOpsTest, GetTopicsPages) {
  ASSERT_TRUE(broker_->SeedVpn("v1"));
  ASSERT_TRUE(broker_->SeedQueue("v1", "q1"));
  for (const char* t : {"t/1", "t/2", "t/3"}) ASSERT_TRUE(broker_->SeedSubscription("v1", "q1", t));

  OperatorHandler h(services_);
  GetTopicsReq req;
  req.VpnName = "v1";
  req.QueueName = "q1";
  req.Count = 2;
  auto first = h.GetTopics(req);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->Topics.size(), 2u);
  EXPECT_EQ(first->Topics[0].SubscriptionTopic, "t/1");
  ASSERT_FALSE(first->Cursor.empty());
  req.Cursor = first->Cursor;
  auto last = h.GetTopics(req);
  ASSERT_TRUE(last) << last.error().Text();
  ASSERT_EQ(last->Topics.size(), 1u);
  EXPECT_EQ(last->Topics[0].SubscriptionTopic, "t/3");
  EXPECT_EQ(last->Cursor, "");
}

// Every refusal and plain failure of the four operations.
TEST_F(QueueOpsTest, FailureTexts) {
  ASSERT_TRUE(broker_->SeedVpn("v1"));
  ASSERT_TRUE(broker_->SeedQueue("v1", "q1"));
  struct Case {
    std::string pattern;
    std::function<kit::Result<void>(OperatorHandler&)> call;
    std::string refused;
    std::string log;
  };
  // Drops the list result's value, so the GetQueues and GetTopics cases fit the Result<void>
  // signature shared by the cases.
  auto unit = [](auto r) -> kit::Result<void> {
    if (!r) return kit::Fail(r.error());
    return {};
  };
  const Case cases[] = {
      {"*/queues", [](OperatorHandler& h) { return h.CreateQueues(Queues({"x"})); },
       "request to broker create queue failed[code=11],err=no way",
       "create queues occurred error: "},
      {"*/subscriptions",
       [](OperatorHandler& h) {
         return h.CreateTopics(CreateTopicsReq{"v1", "q1", {"t"}});
       },
       "request to broker create topic failed[code=11],err=no way",
       "create topics occurred error: "},
      {"*/queues",
       [&](OperatorHandler& h) { return unit(h.GetQueues(GetQueuesReq{.VpnName = "v1"})); },
       "request to broker get queues failed[code=11],err=no way", "get queues occurred error: "},
      {"*/subscriptions",
       [&](OperatorHandler& h) {
         return unit(h.GetTopics(GetTopicsReq{.VpnName = "v1", .QueueName = "q1"}));
       },
       "request to broker get topics failed[code=11],err=no way", "get topics occurred error: "},
  };
  for (const Case& c : cases) {
    OperatorHandler h(services_);
    // Clears the previous injection so a refusal or failure from an earlier case does not affect
    // this call.
    broker_->ClearInjections();
    broker_->InjectRefusal("", c.pattern, 400, 11, "no way");
    auto r = c.call(h);
    ASSERT_FALSE(r) << c.refused;
    // A refusal comes back with the broker's code and message in the error text.
    EXPECT_EQ(r.error().Text(), c.refused);

    broker_->ClearInjections();
    broker_->InjectFailure("", c.pattern, kit::testing::BrokerFailure::kReset);
    r = c.call(h);
    ASSERT_FALSE(r) << c.log;
    // Log lines collect across all cases, so this only checks that a line with the case's prefix
    // exists somewhere.
    EXPECT_THAT(logs_->Messages(), Contains(StartsWith(c.log)));
  }
}

}  // namespace
}  // namespace brask::handler::testing
