/*
 * Tests the private monitor client against a local HTTP server with one handler. That handler
 * records every request target and the last Authorization header, then answers with a status and
 * body the test sets beforehand. One test checks URL and query building, escaping, and the
 * decoding of a mixed reply. The other checks that a non-200 status fails with the body in the
 * message.
 */
#include "brask-binary-operator/solace/monitor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kit/net/http_client.h"
#include "kit/net/http_server.h"

namespace brask::monitor {
namespace {

using kit::net::HttpServer;

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "/" prefix route catches every path. The mutex guards what the handler records, and the
    // test later reads that state under the same lock.
    server_.HandlePrefix("", "/", [this](const HttpServer::Request& req, HttpServer::Response& resp) {
      std::lock_guard lock(mu_);
      targets_.push_back(req.target);
      auth_ = std::string(req.Header("Authorization"));
      resp.status = status_;
      resp.body = body_;
    });
    ASSERT_TRUE(server_.Start().has_value());
    // The client uses plain http to the server's address, and its base path is the expected prefix
    // of every recorded target.
    auto c = InitPrivateClient(&http_, "/SEMP/v2/__private_monitor__", server_.address(), "admin",
                               "s3cr3t", "http");
    ASSERT_TRUE(c.has_value());
    client_ = *c;
  }
  kit::net::HttpClient http_;
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::string auth_;
  int status_ = 200;
  std::string body_ = "{}";
  // After the state its handler uses, so that it stops first.
  HttpServer server_;
  std::shared_ptr<Client> client_;
};

TEST_F(MonitorTest, QueryInKeyOrderUnescaped) {
  body_ = R"({"collections":[{"msgs":{"count":3}}],"data":[{"queueName":"q1"},"x",7],)"
          R"("links":[{}],"meta":{"count":3,"paging":{"cursorQuery":"c2"},"responseCode":200}})";
  // The expected target shows the pairs re-sorted by key, with '==' and '*' left unescaped.
  auto r = client_->GetQueues("v", {"queueName", "msgs"}, {"queueName==q*"}, 10, "c1");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Collections.at(0).Msgs.Count, 3);
  // Each data entry, whether an object, a string or a number, comes back as its JSON text, so the
  // string entry keeps its quotes.
  EXPECT_EQ(r->Data, (std::vector<std::string>{R"({"queueName":"q1"})", R"("x")", "7"}));
  EXPECT_EQ(r->Meta.Count, 3);
  EXPECT_EQ(r->Meta.Paging.CursorQuery, "c2");

  ASSERT_TRUE(client_->GetTopics("v", "a/b", {}, {}, std::nullopt, std::nullopt).has_value());
  ASSERT_TRUE(client_->GetQueues("v", {}, {"x==1"}, std::nullopt, std::nullopt).has_value());

  std::lock_guard lock(mu_);
  EXPECT_EQ(targets_, (std::vector<std::string>{
                          "/SEMP/v2/__private_monitor__/msgVpns/v/queues"
                          "?count=10&cursor=c1&select=queueName,msgs&where=queueName==q*",
                          "/SEMP/v2/__private_monitor__/msgVpns/v/queues/a%2Fb/subscriptions",
                          "/SEMP/v2/__private_monitor__/msgVpns/v/queues?where=x==1",
                      }));
  EXPECT_EQ(auth_, "Basic YWRtaW46czNjcjN0");
}

TEST_F(MonitorTest, StatusOtherThan200) {
  status_ = 500;
  body_ = "oops";
  auto r = client_->GetQueues("v", {}, {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid http status[500],body=oops");
}

}  // namespace
}  // namespace brask::monitor
