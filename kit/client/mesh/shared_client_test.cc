// The remote-call client's plain HTTP calls and the link's calls to the
// sidecar go through one HTTP client, so they share its pool of connections.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kit/client/mesh/mesh_client.h"
#include "kit/common/message.h"
#include "kit/net/http_server.h"
#include "kit/trusk/callback/link.h"

namespace kit::client::mesh {
namespace {

TEST(SharedHttpClientTest, PlainCallsAndSidecarCallsReuseOneConnection) {
  std::mutex mu;
  std::vector<std::string> peers;  // the caller's address of every request
  net::HttpServer server;
  auto record = [&](const net::HttpServer::Request& r, net::HttpServer::Response& w) {
    std::lock_guard lock(mu);
    peers.push_back(r.remote_address);
    w.status = 200;
  };
  server.HandlePrefix("POST", "/", record);
  ASSERT_TRUE(server.Start());
  const std::string base = "http://" + server.address();
  trusk::callback::SetTruskServerAddr(base);
  struct ForgetAddress {
    ~ForgetAddress() { trusk::callback::ResetLinkForTest(); }
  } forget;

  auto plain = NewMeshRequest(codec::Absent(), WithHTTPRequestInfo(base + "/plain", "", ""));
  ASSERT_TRUE(NewMeshClient()->AsyncCall(Context(), plain));
  auto msg = NewMessage();
  (void)trusk::callback::Publish(msg);  // only the connection it used matters
  ASSERT_TRUE(NewMeshClient()->AsyncCall(Context(), plain));

  std::lock_guard lock(mu);
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[1], peers[0]);
  EXPECT_EQ(peers[2], peers[0]);
}

}  // namespace
}  // namespace kit::client::mesh
