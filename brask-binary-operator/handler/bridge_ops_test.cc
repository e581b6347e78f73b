// VPN bridge, remote VPN list and reachability operations. A second broker
// stand-in plays the other side of a bridge.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brask-binary-operator/handler/operator_fixture.h"
#include "brask-binary-operator/handler/operator_handler.h"
#include "brask-binary-operator/solace/semp_client.h"
#include "kit/common/format.h"
#include "kit/common/json.h"
#include "kit/net/http_server.h"
#include "testing/fake_broker.h"

namespace brask::handler::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::string_view kRemoteUser = "remote-admin";
constexpr std::string_view kRemotePassword = "R3mote#pw";

// "METHOD path" lines of a broker's calls, the base path left out.
std::vector<std::string> LinesOf(const kit::testing::FakeBroker& b) {
  std::vector<std::string> out;
  for (auto& c : b.Calls()) {
    std::string_view p = c.path;
    if (p.starts_with(kBasePath)) p.remove_prefix(kBasePath.size());
    out.push_back(c.method + " " + std::string(p));
  }
  return out;
}

class BridgeOpsTest : public OperatorFixture {
 protected:
  void TearDown() override {
    if (remote_) remote_->Stop();
    OperatorFixture::TearDown();
  }

  // Starts the other side's broker with its own management account.
  void StartRemote() {
    auto o = DefaultBrokerOptions();
    o.user = std::string(kRemoteUser);
    o.password = std::string(kRemotePassword);
    o.router_name = "remote-router";
    remote_ = std::make_unique<kit::testing::FakeBroker>(o);
    auto started = remote_->Start();
    ASSERT_TRUE(started) << started.error().Text();
  }

  // A bridge between VPN "lv" and VPN "rv"; "remote" reaches the other side
  // at `endpoint`.
  static CreateMsgVpnBridgeReq Request(std::string type, std::string endpoint = "") {
    CreateMsgVpnBridgeReq r;
    r.BridgeName = "br1";
    r.BridgeType = std::move(type);
    r.MsgVpnName = "lv";
    r.RemoteManagementCredential = {std::move(endpoint), std::string(kRemoteUser),
                                    std::string(kRemotePassword)};
    r.RemoteMsgVpnName = "rv";
    r.LocalClient = {"lu", "lu-pw"};
    r.RemoteClient = {"ru", "ru-pw"};
    r.LocalAddresses = {"10.0.0.1:55555"};
    r.RemoteAddresses = {"10.0.0.2:55555", "10.0.0.3:55555"};
    r.Guaranteed = true;
    r.Compressed = true;
    r.BridgeQueueName = "bq";
    return r;
  }

  std::unique_ptr<kit::testing::FakeBroker> remote_;
};

TEST_F(BridgeOpsTest, LocalBridgeCreatesBothSidesOnThisBroker) {
  ASSERT_TRUE(broker_->SeedVpn("lv"));
  ASSERT_TRUE(broker_->SeedVpn("rv"));
  broker_->ClearCalls();

  OperatorHandler h(services_);
  auto r = h.CreateMsgVpnBridge(Request("local"));
  ASSERT_TRUE(r) << r.error().Text();

  EXPECT_THAT(CallLines(),
              ElementsAre("POST /msgVpns/lv/clientUsernames", "POST /msgVpns/rv/clientUsernames",
                          "POST /msgVpns/lv/queues", "POST /msgVpns/rv/queues",
                          "POST /msgVpns/lv/bridges", "POST /msgVpns/rv/bridges",
                          "POST /msgVpns/lv/bridges/br1,auto/remoteMsgVpns",
                          "POST /msgVpns/lv/bridges/br1,auto/remoteMsgVpns",
                          "POST /msgVpns/rv/bridges/br1,auto/remoteMsgVpns"));

  auto lu = broker_->ClientUsername("lv", "lu");
  auto ru = broker_->ClientUsername("rv", "ru");
  ASSERT_TRUE(lu && ru);
  EXPECT_EQ((*lu)["password"], "lu-pw");
  EXPECT_EQ((*lu)["enabled"], true);
  EXPECT_EQ((*ru)["password"], "ru-pw");

  for (const char* vpn : {"lv", "rv"}) {
    auto q = broker_->Queue(vpn, "bq");
    ASSERT_TRUE(q) << vpn;
    EXPECT_EQ((*q)["accessType"], "exclusive");
    EXPECT_EQ((*q)["permission"], "consume");
    EXPECT_EQ((*q)["maxTtl"], 60);
    EXPECT_EQ((*q)["respectTtlEnabled"], true);
    EXPECT_EQ((*q)["egressEnabled"], true);
    EXPECT_EQ((*q)["ingressEnabled"], true);
  }
  auto queue_call = CallsTo("POST", "/msgVpns/lv/queues");
  ASSERT_EQ(queue_call.size(), 1u);
  EXPECT_EQ(BodyKeys(queue_call[0]),
            (std::set<std::string>{"msgVpnName", "queueName", "accessType", "egressEnabled",
                                   "ingressEnabled", "permission", "maxTtl",
                                   "respectTtlEnabled"}));

  // Each side logs in to the other with the other side's client.
  auto lb = broker_->Bridge("lv", "br1", "auto");
  auto rb = broker_->Bridge("rv", "br1", "auto");
  ASSERT_TRUE(lb && rb);
  EXPECT_EQ((*lb)["enabled"], true);
  EXPECT_EQ((*lb)["remoteAuthenticationBasicClientUsername"], "ru");
  EXPECT_EQ((*lb)["remoteAuthenticationBasicPassword"], "ru-pw");
  EXPECT_EQ((*rb)["remoteAuthenticationBasicClientUsername"], "lu");
  EXPECT_EQ((*rb)["remoteAuthenticationBasicPassword"], "lu-pw");

  auto lr = broker_->BridgeRemoteVpns("lv", "br1", "auto");
  ASSERT_TRUE(lr);
  ASSERT_EQ(lr->size(), 2u);
  EXPECT_EQ((*lr)[0]["remoteMsgVpnLocation"], "10.0.0.2:55555");
  EXPECT_EQ((*lr)[1]["remoteMsgVpnLocation"], "10.0.0.3:55555");
  for (const auto& e : *lr) {
    EXPECT_EQ(e["remoteMsgVpnName"], "rv");
    EXPECT_EQ(e["clientUsername"], "ru");
    EXPECT_EQ(e["password"], "ru-pw");
    EXPECT_EQ(e["queueBinding"], "bq");
    EXPECT_EQ(e["compressedDataEnabled"], true);
    EXPECT_EQ(e["enabled"], true);
  }
  auto rr = broker_->BridgeRemoteVpns("rv", "br1", "auto");
  ASSERT_TRUE(rr);
  ASSERT_EQ(rr->size(), 1u);
  EXPECT_EQ((*rr)[0]["remoteMsgVpnName"], "lv");
  EXPECT_EQ((*rr)[0]["remoteMsgVpnLocation"], "10.0.0.1:55555");
  EXPECT_EQ((*rr)[0]["clientUsername"], "lu");
  EXPECT_EQ((*rr)[0]["password"], "lu-pw");
  // tlsEnabled false is not sent at all.
  auto entry_call = CallsTo("POST", "/msgVpns/rv/bridges/br1,auto/remoteMsgVpns");
  ASSERT_EQ(entry_call.size(), 1u);
  EXPECT_EQ(BodyKeys(entry_call[0]),
            (std::set<std::string>{"msgVpnName", "bridgeName", "bridgeVirtualRouter",
                                   "remoteMsgVpnName", "remoteMsgVpnLocation", "clientUsername",
                                   "password", "queueBinding", "compressedDataEnabled",
                                   "enabled"}));
}

TEST_F(BridgeOpsTest, RemoteBridgeCreatesEachSideOnItsBroker) {
  StartRemote();
  ASSERT_TRUE(broker_->SeedVpn("lv"));
  ASSERT_TRUE(remote_->SeedVpn("rv"));
  broker_->ClearCalls();

  OperatorHandler h(services_);
  auto r = h.CreateMsgVpnBridge(Request("remote", "http://" + remote_->address()));
  ASSERT_TRUE(r) << r.error().Text();

  EXPECT_THAT(CallLines(),
              ElementsAre("POST /msgVpns/lv/clientUsernames", "POST /msgVpns/lv/queues",
                          "POST /msgVpns/lv/bridges",
                          "POST /msgVpns/lv/bridges/br1,auto/remoteMsgVpns",
                          "POST /msgVpns/lv/bridges/br1,auto/remoteMsgVpns"));
  EXPECT_THAT(LinesOf(*remote_),
              ElementsAre("POST /msgVpns/rv/clientUsernames", "POST /msgVpns/rv/queues",
                          "POST /msgVpns/rv/bridges",
                          "POST /msgVpns/rv/bridges/br1,auto/remoteMsgVpns"));
  for (const auto& c : remote_->Calls()) EXPECT_EQ(c.status, 200) << c.path;

  EXPECT_TRUE(broker_->ClientUsername("lv", "lu"));
  EXPECT_FALSE(broker_->ClientUsername("rv", "ru"));
  EXPECT_TRUE(remote_->ClientUsername("rv", "ru"));
  EXPECT_TRUE(remote_->Queue("rv", "bq"));
  auto rb = remote_->Bridge("rv", "br1", "auto");
  ASSERT_TRUE(rb);
  EXPECT_EQ((*rb)["remoteAuthenticationBasicClientUsername"], "lu");
  auto rr = remote_->BridgeRemoteVpns("rv", "br1", "auto");
  ASSERT_TRUE(rr);
  ASSERT_EQ(rr->size(), 1u);
  EXPECT_EQ((*rr)[0]["remoteMsgVpnName"], "lv");
}

TEST_F(BridgeOpsTest, UnreachableRemoteKeepsLocalUser) {
  // A port where nothing listens any more.
  StartRemote();
  std::string endpoint = "http://" + remote_->address();
  remote_->Stop();
  ASSERT_TRUE(broker_->SeedVpn("lv"));
  broker_->ClearCalls();

  OperatorHandler h(services_);
  auto r = h.CreateMsgVpnBridge(Request("remote", endpoint));
  ASSERT_FALSE(r);
  EXPECT_THAT(CallLines(), ElementsAre("POST /msgVpns/lv/clientUsernames"));
  EXPECT_TRUE(broker_->ClientUsername("lv", "lu"));
  EXPECT_TRUE(Logged("create remote vpn client user occurred error: " + r.error().Text()));
}

// A refused binding queue on the other side undoes the client usernames, but
// only those this request created.
TEST_F(BridgeOpsTest, RefusedRemoteBindingQueueRemovesOnlyOwnUsers) {
  struct Case {
    bool local_existed;
    bool remote_existed;
  };
  const Case cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "local existed " << c.local_existed
                                      << ", remote existed " << c.remote_existed);
    StartRemote();
    ASSERT_TRUE(broker_->SeedVpn("lv"));
    ASSERT_TRUE(remote_->SeedVpn("rv"));
    if (c.local_existed) {
      ASSERT_TRUE(broker_->SeedClientUsername("lv", "lu"));
    }
    if (c.remote_existed) {
      ASSERT_TRUE(remote_->SeedClientUsername("rv", "ru"));
    }
    remote_->InjectRefusal("POST", "*/msgVpns/rv/queues", 400, 11, "queue refused");
    broker_->ClearCalls();

    OperatorHandler h(services_);
    auto r = h.CreateMsgVpnBridge(Request("remote", "http://" + remote_->address()));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr("failed[code=11],err=queue refused"));
    EXPECT_TRUE(Logged("create remote broker bridge binding queue[bq] failed: " +
                       r.error().Text()));

    EXPECT_TRUE(broker_->Queue("lv", "bq"));  // the local binding queue stays
    EXPECT_EQ(broker_->ClientUsername("lv", "lu").has_value(), c.local_existed);
    EXPECT_EQ(remote_->ClientUsername("rv", "ru").has_value(), c.remote_existed);
    EXPECT_EQ(CallsTo("DELETE").size(), c.local_existed ? 0u : 1u);
    EXPECT_FALSE(broker_->Bridge("lv", "br1", "auto"));
    EXPECT_FALSE(remote_->Bridge("rv", "br1", "auto"));

    EXPECT_EQ(LinesOf(*remote_).back() == "DELETE /msgVpns/rv/clientUsernames/ru",
              !c.remote_existed);

    // A fresh other side and a clean local broker for the next case.
    remote_->Stop();
    remote_.reset();
    for (const auto& vpn : broker_->VpnNames()) (void)services_->semp.load()->DeleteMsgVPN(vpn);
  }
}

TEST_F(BridgeOpsTest, FailedLocalUndoLeavesOtherSideAlone) {
  StartRemote();
  ASSERT_TRUE(broker_->SeedVpn("lv"));
  ASSERT_TRUE(remote_->SeedVpn("rv"));
  ASSERT_TRUE(broker_->SeedClientUsername("lv", "lu"));
  ASSERT_TRUE(remote_->SeedClientUsername("rv", "ru"));
  broker_->InjectRefusal("DELETE", "*/clientUsernames/*", 400, 6, "gone");

  OperatorHandler h(services_);
  auto other = solace::InitSEMPClient(services_->brokers, remote_->address(), kRemoteUser, kRemotePassword, "http");
  ASSERT_TRUE(other);
  EXPECT_FALSE(h.deleteBridgeClient(Request("remote"), *other));
  EXPECT_THAT(LinesOf(*remote_), IsEmpty());
  EXPECT_TRUE(remote_->ClientUsername("rv", "ru"));
  bool logged = false;
  for (const auto& m : logs_->Messages()) {
    logged = logged || m.starts_with("delete local vpn[lv] client user[lu] failed: ");
  }
  EXPECT_TRUE(logged);
}

TEST_F(BridgeOpsTest, NotGuaranteedStillBindsQueue) {
  ASSERT_TRUE(broker_->SeedVpn("lv"));
  ASSERT_TRUE(broker_->SeedVpn("rv"));
  broker_->ClearCalls();

  auto req = Request("local");
  req.Guaranteed = false;
  OperatorHandler h(services_);
  auto r = h.CreateMsgVpnBridge(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(CallsTo("POST", "/queues").empty());
  EXPECT_FALSE(broker_->Queue("lv", "bq"));
  auto entries = CallsTo("POST", "/remoteMsgVpns");
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) EXPECT_EQ(Body(e)["queueBinding"], "bq");
}

TEST_F(BridgeOpsTest, LaterStepFailures) {
  struct Case {
    std::string method;
    std::string pattern;
    std::string error;
  };
  const Case cases[] = {
      {"POST", "*/msgVpns/lv/bridges", "request to broker create local vpn bridge failed[code=10]"},
      {"POST", "*/msgVpns/rv/bridges", "request to broker create remote vpn bridge failed[code=10]"},
      {"POST", "*/msgVpns/lv/bridges/*",
       "request to local broker to create bridge remote connections failed[code=10]"},
      {"POST", "*/msgVpns/rv/bridges/*",
       "request to remote broker to create bridge remote connections failed[code=10]"},
      {"POST", "*/msgVpns/lv/clientUsernames",
       "request to local broker create vpn client user failed[code=11]"},
      {"POST", "*/msgVpns/rv/clientUsernames",
       "request to remote broker create vpn client user failed[code=11]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    ASSERT_TRUE(broker_->SeedVpn("lv"));
    ASSERT_TRUE(broker_->SeedVpn("rv"));
    int code = c.error.find("code=11") != std::string::npos ? 11 : 10;
    broker_->InjectRefusal(c.method, c.pattern, 400, code, "refused");
    broker_->ClearCalls();

    OperatorHandler h(services_);
    auto r = h.CreateMsgVpnBridge(Request("local"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error + ",err=refused");
    // Nothing created so far is removed.
    EXPECT_TRUE(CallsTo("DELETE").empty());

    broker_->ClearInjections();
    for (const auto& vpn : broker_->VpnNames()) (void)services_->semp.load()->DeleteMsgVPN(vpn);
  }
}

TEST_F(BridgeOpsTest, RemoteClientFailures) {
  ASSERT_TRUE(broker_->SeedVpn("lv"));
  broker_->ClearCalls();
  OperatorHandler h(services_);

  auto r = h.CreateMsgVpnBridge(Request("remote", "10.0.0.9:943"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Logged("parse remote management credential endpoint[10.0.0.9:943] failed: " +
                     r.error().Text()));

  // The client for the other side cannot be built without an HTTP client;
  // its credential is logged with the password masked.
  services_->brokers.http = nullptr;
  r = h.CreateMsgVpnBridge(Request("remote", "https://10.0.0.9:943"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Logged(
      "init remote SEMP client[ManagementCredential{Endpoint:\"https://10.0.0.9:943\", "
      "Username:\"remote-admin\", Password:\"******\"}] failed: " +
      r.error().Text()));
  for (const auto& m : logs_->Messages()) {
    EXPECT_THAT(m, ::testing::Not(HasSubstr(std::string(kRemotePassword))));
  }
  EXPECT_THAT(CallLines(), IsEmpty());
}

TEST_F(BridgeOpsTest, DeleteMsgVpnBridge) {
  ASSERT_TRUE(broker_->SeedVpn("v"));
  ASSERT_TRUE(broker_->SeedBridge("v", "b", "auto"));
  broker_->ClearCalls();

  OperatorHandler h(services_);
  auto r = h.DeleteMsgVpnBridge({"b", "v"});
  ASSERT_TRUE(r) << r.error().Text();
  auto calls = broker_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "DELETE");
  EXPECT_EQ(calls[0].path, std::string(kBasePath) + "/msgVpns/v/bridges/b,auto");
  EXPECT_FALSE(broker_->Bridge("v", "b", "auto"));

  r = h.DeleteMsgVpnBridge({"b", "v"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(),
              StartsWith("request to broker delete msg vpn bridge failed[code=6],err="));

  broker_->InjectFailure("DELETE", "*", kit::testing::BrokerFailure::kReset);
  r = h.DeleteMsgVpnBridge({"b", "v"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Logged("delete msg vpn bridge occurred error: " + r.error().Text()));
}

TEST_F(BridgeOpsTest, FetchRemoteVpns) {
  StartRemote();
  // More than the broker's page of 10: the list comes in two pages.
  for (char c = 'a'; c <= 'l'; ++c) ASSERT_TRUE(remote_->SeedVpn(std::string(1, c)));
  OperatorHandler h(services_);

  auto r = h.FetchRemoteVpns({"http://" + remote_->address(), std::string(kRemoteUser),
                              std::string(kRemotePassword)});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Vpns, remote_->VpnNames());
  EXPECT_THAT(r->Vpns, ::testing::IsSupersetOf({"a", "b", "k", "l"}));
  EXPECT_THAT(LinesOf(*remote_), ElementsAre("GET /msgVpns", "GET /msgVpns"));
  EXPECT_EQ(remote_->Calls()[0].query, "");
  EXPECT_THAT(remote_->Calls()[1].query, StartsWith("cursor="));

  // Without a scheme the broker is not reached.
  remote_->ClearCalls();
  r = h.FetchRemoteVpns(
      {remote_->address(), std::string(kRemoteUser), std::string(kRemotePassword)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Logged("parse url failed: " + r.error().Text()));
  EXPECT_THAT(LinesOf(*remote_), IsEmpty());

  // Refused credentials.
  r = h.FetchRemoteVpns({"http://" + remote_->address(), std::string(kRemoteUser), "wrong"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Logged("get remote vpns failed: " + r.error().Text()));
}

// The binding queue's creation is held past the request's budget: the
// client usernames the request created are still deleted, on both sides,
// with a time limit of the undo's own.
TEST_F(BridgeOpsTest, HeldBindingQueueStillRemovesTheUsers) {
  StartRemote();
  StartMesh();
  ASSERT_TRUE(broker_->SeedVpn("lv"));
  ASSERT_TRUE(remote_->SeedVpn("rv"));
  broker_->HoldCalls("POST", "/msgVpns/lv/queues", 1);
  auto body = kit::json::Marshal(Request("remote", "http://" + remote_->address()));
  ASSERT_TRUE(body);
  auto reply = Send("CreateMsgVpnBridge", *body, {{"_TO3", "800"}});
  EXPECT_EQ(broker_->Held(), 1);
  EXPECT_EQ(reply->GetAppPropertySilence("retErrCode"), "SY99999998");
  EXPECT_FALSE(broker_->ClientUsername("lv", "lu"));
  EXPECT_FALSE(remote_->ClientUsername("rv", "ru"));
  EXPECT_EQ(CallsTo("DELETE", "/msgVpns/lv/clientUsernames/lu").size(), 1u);
  EXPECT_EQ(LinesOf(*remote_).back(), "DELETE /msgVpns/rv/clientUsernames/ru");
  broker_->ReleaseHeld();
}

// A remote endpoint that the operator must not trust to end or to answer
// with records.
class RemotePeerTest : public BridgeOpsTest {
 protected:
  void StartPeer(kit::net::HttpServer::Handler handler) {
    peer_.HandlePrefix("", "/", std::move(handler));
    ASSERT_TRUE(peer_.Start().has_value());
  }
  FetchRemoteVpnsReq Fetch() const { return {"http://" + peer_.address(), "remote-admin", "pw"}; }
  kit::net::HttpServer peer_;
};

// Every page hands out a fresh cursor: the list is read up to its page limit.
TEST_F(RemotePeerTest, CursorThatNeverEnds) {
  std::atomic<int> pages{0};
  StartPeer([&](const kit::net::HttpServer::Request&, kit::net::HttpServer::Response& resp) {
    const int n = ++pages;
    resp.status = 200;
    resp.body =
        kit::Sprintf(R"({"data":[{"msgVpnName":"v%d"}],"meta":{"paging":{"cursorQuery":"c%d"},)"
                     R"("responseCode":200}})",
                     n, n);
  });
  OperatorHandler h(services_);
  auto r = h.FetchRemoteVpns(Fetch());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the broker's VPN list runs past 1000 pages");
  EXPECT_EQ(pages.load(), 1000);
  EXPECT_TRUE(Logged("get remote vpns failed: " + r.error().Text()));
}

// A cursor handed out twice ends the list; the error shows only its start.
TEST_F(RemotePeerTest, RepeatedCursorIsShownCut) {
  const std::string cursor(100000, 'c');
  StartPeer([&](const kit::net::HttpServer::Request&, kit::net::HttpServer::Response& resp) {
    resp.status = 200;
    resp.body = R"({"data":[{"msgVpnName":"v"}],"meta":{"paging":{"cursorQuery":")" + cursor +
                R"("}}})";
  });
  OperatorHandler h(services_);
  auto r = h.FetchRemoteVpns(Fetch());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the broker handed out the cursor \"" + cursor.substr(0, 64) +
                                  "\"... (100000 bytes) twice");
}

// A peer that answers every call 200 with no body has answered nothing.
TEST_F(RemotePeerTest, EmptySuccessIsAFailure) {
  StartPeer([](const kit::net::HttpServer::Request&, kit::net::HttpServer::Response& resp) {
    resp.status = 200;
  });
  OperatorHandler h(services_);
  auto r = h.FetchRemoteVpns(Fetch());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("[GET /msgVpns][200] decode reply: the body holds no"));

  ASSERT_TRUE(broker_->SeedVpn("lv"));
  broker_->ClearCalls();
  auto b = h.CreateMsgVpnBridge(Request("remote", "http://" + peer_.address()));
  ASSERT_FALSE(b);
  EXPECT_TRUE(Logged("create remote vpn client user occurred error: " + b.error().Text()));
  // The 200 says the remote user was made: it goes, and so does the local
  // one this request made; nothing past the user step was made here.
  EXPECT_THAT(CallLines(), ElementsAre("POST /msgVpns/lv/clientUsernames",
                                       "DELETE /msgVpns/lv/clientUsernames/lu"));
  EXPECT_FALSE(broker_->ClientUsername("lv", "lu"));
  EXPECT_TRUE(Logged("delete remote vpn[rv] client user[ru] failed: [DELETE "
                     "/msgVpns/{msgVpnName}/clientUsernames/{clientUsername}][200] decode reply: "
                     "the body holds no record"));
}

// A local user made but answered without a record is removed; one whose
// connection closed after it was made is named and left alone.
TEST_F(BridgeOpsTest, UserAnsweredWithoutARecord) {
  ASSERT_TRUE(broker_->SeedVpn("lv"));
  ASSERT_TRUE(broker_->SeedVpn("rv"));
  broker_->InjectSpoiledSuccess("POST", "/msgVpns/lv/clientUsernames", "null", 1);
  OperatorHandler h(services_);
  auto r = h.CreateMsgVpnBridge(Request("local"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "[POST /msgVpns/{msgVpnName}/clientUsernames][200] decode reply: the body holds no "
            "record");
  EXPECT_FALSE(broker_->ClientUsername("lv", "lu"));
  EXPECT_EQ(CallsTo("DELETE", "/msgVpns/lv/clientUsernames/lu").size(), 1u);

  broker_->InjectSpoiledSuccess("POST", "/msgVpns/lv/clientUsernames", std::nullopt, 1);
  r = h.CreateMsgVpnBridge(Request("local"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(),
              StartsWith("the creation of local vpn[lv] client user[lu] got no answer and its "
                         "outcome is not known, so it is left as it is: "));
  EXPECT_TRUE(broker_->ClientUsername("lv", "lu"));
  EXPECT_EQ(CallsTo("DELETE", "/msgVpns/lv/clientUsernames/lu").size(), 1u);
}

// An endpoint that carries user information shows it nowhere: not in the
// reply, not in the request and error lines of the log, whatever its form.
TEST_F(BridgeOpsTest, EndpointUserInformationIsMasked) {
  StartMesh();
  const std::string bridge_body =
      R"({"bridgeName":"b","bridgeType":"remote","msgVpnName":"v","remoteMsgVpnName":"r",)"
      R"("remoteManagementCredential":{"endpoint":"http://u:Hunter2@","username":"u",)"
      R"("password":"p"},"localClient":{"username":"lu","password":"lp"},)"
      R"("remoteClient":{"username":"ru","password":"rp"},"localAddresses":["a"],)"
      R"("remoteAddresses":["b"]})";
  auto reply = Send("CreateMsgVpnBridge", bridge_body);
  EXPECT_EQ(reply->GetAppPropertySilence("retErrMsg"), R"(parse "http://******@": missing host)");
  EXPECT_TRUE(Logged("parse remote management credential endpoint[http://******@] failed: " +
                     reply->GetAppPropertySilence("retErrMsg")));

  struct Case {
    std::string endpoint;  // as the JSON body spells it
    std::string error;     // the answer; empty: a failure past the parse
  };
  const Case cases[] = {
      {"http://u:Hunter2@", R"(parse "http://******@": missing host)"},
      {"//u:Hunter2@h", R"(parse "//******@h": missing protocol scheme)"},
      {"u:Hunter2@h", R"(parse "******@h": missing protocol scheme)"},
      {"http:/u:Hunter2@h", R"(parse "http:/******@h": missing protocol scheme)"},
      {"http:u:Hunter2@h", R"(parse "******@h": missing protocol scheme)"},
      // A password with "#", "?" or "/" leaves no part of itself as the host.
      {"http://u:Hunter2#X@h", R"(parse "http://******@h": an "@" after the host)"},
      {"http://u:Hunter2/X@h", R"(parse "http://******@h": an "@" after the host)"},
      {"http://u:Hunter2?X@h", R"(parse "http://******@h": an "@" after the host)"},
      {"http://u:Hunter2@h:x1", R"(parse "http://******@h:x1": invalid port)"},
      // Past the parse. In the request lines a URL written plainly keeps its
      // host beside the masked password; one with JSON escapes before its
      // "@" is hidden whole.
      {R"(http://u:Hunter2@127.0.0.1:1)", ""},
      {R"(http:\/\/u:Hunter2@127.0.0.1:1)", ""},
      {R"(http:/\/u:Hunter2@127.0.0.1:1)", ""},
      {R"(http:\//u:Hunter2@127.0.0.1:1)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    reply = Send("FetchRemoteVpns", R"({"endpoint":")" + c.endpoint +
                                        R"(","username":"u","password":"p"})");
    const std::string answered = reply->GetAppPropertySilence("retErrMsg");
    EXPECT_EQ(reply->GetAppPropertySilence("RetStatus"), "F");
    if (!c.error.empty()) {
      EXPECT_EQ(answered, c.error);
      EXPECT_TRUE(Logged("parse url failed: " + c.error));
    }
    EXPECT_THAT(answered, ::testing::Not(HasSubstr("Hunter2")));
    EXPECT_THAT(reply->Body, ::testing::Not(HasSubstr("Hunter2")));
  }
  bool request_logged = false;
  for (const auto& m : logs_->Messages()) {
    EXPECT_THAT(m, ::testing::Not(HasSubstr("Hunter2")));
    request_logged =
        request_logged || m.find(R"("http://******@127.0.0.1:1")") != std::string::npos;
  }
  EXPECT_TRUE(request_logged);
}

// Listens on `ip`:`port`; -1 when that is not possible here.
int Listen(const char* ip, int port) {
  bool v6 = std::string_view(ip).find(':') != std::string_view::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  if (rc != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A peer whose 200 reply body never ends: the call stops taking it in at
// the remote broker's limit (1 MiB), and FetchRemoteVpns fails.
TEST_F(BridgeOpsTest, EndlessReplyBodyIsCut) {
  const int lfd = Listen("127.0.0.1", 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  std::atomic<std::size_t> sent{0};
  std::thread peer([lfd, &sent] {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;
    const int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
    bool ok = send(fd, start.data(), start.size(), MSG_NOSIGNAL) > 0;
    // Until the client goes away (or far past any limit it could set).
    while (ok && sent < (std::size_t{256} << 20)) {
      ok = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(chunk.size());
      if (ok) sent += 0x4000;
    }
    close(fd);
  });
  OperatorHandler h(services_);
  auto r = h.FetchRemoteVpns({kit::Sprintf("http://127.0.0.1:%d", port), "u", "p"});
  peer.join();
  close(lfd);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("the reply body exceeds 1048576 bytes"));
  EXPECT_LT(sent.load(), std::size_t{64} << 20);
}

TEST_F(BridgeOpsTest, CheckNetworkConnectivity) {
  OperatorHandler h(services_);
  EXPECT_TRUE(h.CheckNetworkConnectivity({}));

  struct Case {
    const char* host;  // as the request gives it
    bool compressed;
    int port;  // the port that must be dialled
  };
  const Case cases[] = {{"127.0.0.1", false, 55555}, {"::1", true, 55003}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    int fd = Listen(c.host, c.port);
    if (fd < 0) {
      std::cout << "[  SKIPPED ] " << c.host << ": cannot listen on port " << c.port
                << " here (no such loopback, or the port is taken)\n";
      continue;
    }
    EXPECT_TRUE(h.CheckNetworkConnectivity({{c.host}, c.compressed}));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())), 1)
        << "no connection reached the listener";
    close(fd);
  }
  // A host where nothing listens does not change the answer.
  EXPECT_TRUE(h.CheckNetworkConnectivity({{"127.0.0.1"}, true}));
}

// Validation runs before the operations; the broker is not asked.
TEST_F(BridgeOpsTest, ValidationThroughFrames) {
  StartMesh();
  struct Case {
    std::string action;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"DeleteMsgVpnBridge", R"({"bridgeName":"b"})", "msgVpnName is a required field"},
      {"FetchRemoteVpns", R"({"endpoint":"http://h:1","username":"u"})",
       "password is a required field"},
      {"CreateMsgVpnBridge",
       R"({"bridgeName":"b","bridgeType":"","msgVpnName":"v","remoteMsgVpnName":"r",)"
       R"("remoteManagementCredential":{"endpoint":"http://h:1","username":"u","password":"p"},)"
       R"("localClient":{"username":"lu","password":"lp"},"remoteClient":{"username":"ru"},)"
       R"("localAddresses":["a"],"remoteAddresses":["b"]})",
       "bridgeType must be one of [remote local], password is a required field"},
  };
  for (const Case& c : cases) {
    auto reply = Send(c.action, c.body);
    EXPECT_EQ(reply->GetAppPropertySilence("retErrCode"), "SY99999983") << c.action;
    EXPECT_EQ(reply->GetAppPropertySilence("retErrMsg"), c.message) << c.action;
  }
  for (const auto& c : broker_->Calls()) EXPECT_EQ(c.path, "/SEMP");

  auto reply = Send("CheckNetworkConnectivity", R"({"hosts":[]})");
  EXPECT_EQ(reply->Body, R"({"errorCode":"0","errorMsg":"","response":null})");
}

}  // namespace
}  // namespace brask::handler::testing
