/*
 * Tests the SEMP v1 client against a recording HTTP peer that answers every request with one
 * configured reply. The cases cover: the exact method, path, bodies and Authorization header;
 * decoding of a full redundancy reply that carries extra elements; a non-200 status; unparseable
 * or wrongly rooted bodies; a reply past the size cap; partly missing elements; printing of a
 * result; a transport failure to an address nothing listens on; and an https address trusted
 * through a test CA.
 */
#include "brask-binary-operator/solace/rpc/rpc.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kit/common/format.h"
#include "kit/net/http_client.h"
#include "kit/net/http_server.h"
#include "kit/net/tls.h"
#include "testing/http_recorder.h"
#include "testing/test_certs.h"

namespace brask::rpc {
namespace {

using kit::net::HttpServer;

// Records every request and answers each with one configured XML reply.
class RpcPeer : public kit::testing::HttpRecorder {
 public:
  // Replies are served as text/xml, and a peer that fails to start is flagged once here rather
  // than in each test.
  explicit RpcPeer(HttpServer::Options o = {}) : HttpRecorder(std::move(o), "text/xml", "") {
    EXPECT_TRUE(started());
  }
};

std::string Authorization(const kit::testing::HttpRecorder::Seen& s) {
  return std::string(s.headers.Get("Authorization"));
}

// Carries elements the client never reads (auto-revert, redundancy-mode, routing-interface,
// execute-result) and whitespace between elements, so the test shows decoding picks out only its
// own fields.
constexpr char kRedundancyReply[] =
    "<rpc-reply semp-version=\"soltr/9_10VMR\">\n"
    "  <rpc>\n"
    "    <show>\n"
    "      <redundancy>\n"
    "        <config-status>Enabled</config-status>\n"
    "        <redundancy-status>Up</redundancy-status>\n"
    "        <auto-revert>false</auto-revert>\n"
    "        <redundancy-mode>Active/Standby</redundancy-mode>\n"
    "        <active-standby-role>Primary</active-standby-role>\n"
    "        <virtual-routers>\n"
    "          <primary><status><activity>Local Active</activity>"
    "<routing-interface>intf0</routing-interface></status></primary>\n"
    "          <backup><status><activity>Mate Active</activity></status></backup>\n"
    "        </virtual-routers>\n"
    "      </redundancy>\n"
    "    </show>\n"
    "  </rpc>\n"
    "  <execute-result code=\"ok\"/>\n"
    "</rpc-reply>\n";

class RpcTest : public ::testing::Test {
 protected:
  // The peer is declared before the HTTP client, so the client is destroyed first.
  RpcPeer peer_;
  kit::net::HttpClient http_;
};

TEST_F(RpcTest, ExactRequestsAndDecodedReplies) {
  // Both calls go to the same address; only the peer's configured reply changes between them.
  RpcClient client(&http_, "http://" + peer_.host() + "/SEMP", "admin", "s3cr3t");
  peer_.Reply(200, kRedundancyReply);
  auto red = client.ShowRedundancyRPC();
  ASSERT_TRUE(red.has_value()) << red.error().Text();
  const Redundancy& r = red->RPC.Show.Redundancy;
  EXPECT_EQ(r.ConfigStatus, "Enabled");
  EXPECT_EQ(r.RedundancyStatus, "Up");
  EXPECT_EQ(r.ActiveStandbyRole, "Primary");
  EXPECT_EQ(r.VirtualRouters.Primary.Status.Activity, "Local Active");
  EXPECT_EQ(r.VirtualRouters.Backup.Status.Activity, "Mate Active");

  peer_.Reply(200,
              "<rpc-reply><rpc><show><router-name><router-name>vmr-133</router-name>"
              "</router-name></show></rpc></rpc-reply>");
  auto name = client.ShowRouterName();
  ASSERT_TRUE(name.has_value()) << name.error().Text();
  EXPECT_EQ(name->RPC.Show.RouterName.RouterName, "vmr-133");

  // Holds the requests the peer saw, in order, one per call.
  auto seen = peer_.Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/SEMP");
  EXPECT_EQ(seen[0].body, "<rpc><show><redundancy></redundancy></show></rpc>");
  EXPECT_EQ(Authorization(seen[0]), "Basic YWRtaW46czNjcjN0");  // admin:s3cr3t
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "<rpc><show><router-name></router-name></show></rpc>");
  EXPECT_EQ(Authorization(seen[1]), "Basic YWRtaW46czNjcjN0");
}

TEST_F(RpcTest, FailuresAndMissingElements) {
  RpcClient client(&http_, "http://" + peer_.host() + "/SEMP", "admin", "s3cr3t");

  peer_.Reply(401, "<rpc-reply/>");
  auto r = client.ShowRedundancyRPC();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "status code[401] is not expected");

  // Each body fails before any field is read: a wrong root element, an empty body, text that is
  // not XML, and an unclosed root. Both calls must fail for every one of them.
  for (const char* body : {"<rpc-response><rpc/></rpc-response>", "", "not xml at all", "<rpc-reply>"}) {
    SCOPED_TRACE(body);
    peer_.Reply(200, body);
    EXPECT_FALSE(client.ShowRedundancyRPC().has_value());
    EXPECT_FALSE(client.ShowRouterName().has_value());
  }

  // A reply past the cap fails, the cap named.
  peer_.Reply(200, "<rpc-reply>" + std::string(kMaxRpcReplyBytes, ' ') + "</rpc-reply>");
  // The body passes kMaxRpcReplyBytes by the length of its tags, so the HTTP client's limit trips.
  // The test only looks for "exceeds" in the error text.
  auto big = client.ShowRouterName();
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().Text().find("exceeds"), std::string::npos) << big.error().Text();

  // No virtual routers: empty activities, the rest decoded.
  peer_.Reply(200,
              "<rpc-reply><rpc><show><redundancy><config-status>Disabled</config-status>"
              "<active-standby-role>None</active-standby-role></redundancy></show></rpc>"
              "</rpc-reply>");
  auto partial = client.ShowRedundancyRPC();
  ASSERT_TRUE(partial.has_value()) << partial.error().Text();
  EXPECT_EQ(partial->RPC.Show.Redundancy.ConfigStatus, "Disabled");
  EXPECT_EQ(partial->RPC.Show.Redundancy.ActiveStandbyRole, "None");
  EXPECT_EQ(partial->RPC.Show.Redundancy.VirtualRouters.Primary.Status.Activity, "");
  EXPECT_EQ(partial->RPC.Show.Redundancy.VirtualRouters.Backup.Status.Activity, "");
}

TEST_F(RpcTest, RepliesPrintForTheGate) {
  RpcClient client(&http_, "http://" + peer_.host() + "/SEMP", "admin", "pw");
  peer_.Reply(200, kRedundancyReply);
  auto r = client.ShowRedundancyRPC();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The whole reply prints for the gate's debug line.
  EXPECT_NE(kit::Sprintf("%v", *r).find("Local Active"), std::string::npos);
}

TEST_F(RpcTest, TransportFailureComesBackAsItCame) {
  // The server is started and destroyed inside this block, so its address is known but nothing
  // listens there when the call is made.
  std::string host;
  {
    HttpServer gone;
    ASSERT_TRUE(gone.Start().has_value());
    host = gone.address();
  }
  RpcClient client(&http_, "http://" + host + "/SEMP", "admin", "s3cr3t");
  auto r = client.ShowRouterName();
  ASSERT_FALSE(r.has_value());
  // The error must begin with "Post" and the quoted address, as built by MethodWord and the %q
  // format in Request.
  EXPECT_EQ(r.error().Text().rfind("Post \"http://" + host + "/SEMP\": ", 0), 0u) << r.error().Text();
  // The password must not appear anywhere in the error text.
  EXPECT_EQ(r.error().Text().find("s3cr3t"), std::string::npos);
}

TEST_F(RpcTest, HttpsAddress) {
  const auto& certs = kit::testing::GetTestCerts();
  // The server uses the test certificate and key, and the client trusts them through the test CA
  // file set in its options.
  auto tls = kit::net::TlsServerContext::Load({certs.server_cert, certs.server_key, ""});
  ASSERT_TRUE(tls.has_value()) << tls.error().Text();
  HttpServer::Options o;
  o.tls = *tls;
  RpcPeer secure(o);
  secure.Reply(200, kRedundancyReply);
  kit::net::HttpClient::Options ho;
  ho.ca_file = certs.ca;
  kit::net::HttpClient http(ho);
  RpcClient client(&http, "https://" + secure.host() + "/SEMP", "admin", "s3cr3t");
  auto r = client.ShowRedundancyRPC();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto seen = secure.Take();
  ASSERT_EQ(seen.size(), 1u);
  // Over TLS the client sends the same Basic header as over plain http.
  EXPECT_EQ(Authorization(seen[0]), "Basic YWRtaW46czNjcjN0");
}

}  // namespace
}  // namespace brask::rpc
