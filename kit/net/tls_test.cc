// TLS and Unix-socket listeners of the HTTP server, and the client's TLS
// take-over of upgraded connections.
#include "kit/net/tls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kit/net/http_client.h"
#include "kit/net/http_server.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace kit::net {
namespace {

using namespace std::chrono_literals;
using kit::testing::GetTestCerts;

// Loads the test server certificate and key. Passing the test CA as client_ca_file makes the
// server demand a client certificate that chains to it, and an empty string asks for none. If
// loading fails, the test is marked failed and nullptr is returned instead of aborting.
std::shared_ptr<const TlsServerContext> ServerTls(bool require_client_cert) {
  const auto& certs = GetTestCerts();
  auto ctx = TlsServerContext::Load(
      {certs.server_cert, certs.server_key, require_client_cert ? certs.ca : ""});
  EXPECT_TRUE(ctx.has_value()) << ctx.error().Text();
  return ctx ? *ctx : nullptr;
}

// The handler sends the request body back unchanged and puts the caller's remote_address in a
// "Peer" header, so tests can compare which connection carried each request.
void HandleEcho(HttpServer& server) {
  server.Handle("POST", "/echo", [](const HttpServer::Request& req, HttpServer::Response& resp) {
    resp.headers.Add("Peer", req.remote_address);
    resp.body = req.body;
  });
}

// `ca` trusts the test CA, `client_cert` sends the test client certificate and key, and `verify`
// false turns off checking of the server. For example, ClientTls(false, false) keeps verification
// on with no CA set, so a server signed by the test CA is not trusted.
HttpClient::Options ClientTls(bool ca, bool client_cert, bool verify = true) {
  const auto& certs = GetTestCerts();
  HttpClient::Options o;
  if (ca) o.ca_file = certs.ca;
  if (client_cert) {
    o.cert_file = certs.client_cert;
    o.key_file = certs.client_key;
  }
  o.verify = verify;
  return o;
}

// A fresh folder for this test's files.
class TempDir : public kit::testing::TempDir {
 public:
  TempDir() : kit::testing::TempDir("kit_tls_test") {}
};

// Each case starts its own TLS server, with or without the client-certificate demand. A failing
// case checks only that no reply came back. "name from the certificate" expects "localhost" to
// match the name in the server certificate.
TEST(TlsTest, ServerCertificateAndClientCertificateChecks) {
  struct Case {
    std::string name;
    bool require_client_cert;
    HttpClient::Options client;
    std::string host;
    bool ok;
  };
  // The last case shows that the two checks are independent: the server still checks the client
  // certificate while the client skips checking the server.
  const Case cases[] = {
      {"trusted CA", false, ClientTls(true, false), "127.0.0.1", true},
      {"name from the certificate", false, ClientTls(true, false), "localhost", true},
      {"unknown CA", false, ClientTls(false, false), "127.0.0.1", false},
      {"unknown CA, no verification", false, ClientTls(false, false, false), "127.0.0.1", true},
      {"client certificate required, none sent", true, ClientTls(true, false), "127.0.0.1", false},
      {"client certificate required and sent", true, ClientTls(true, true), "127.0.0.1", true},
      {"client certificate, server not verified", true, ClientTls(false, true, false), "127.0.0.1",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer::Options so;
    so.tls = ServerTls(c.require_client_cert);
    HttpServer server(so);
    HandleEcho(server);
    ASSERT_TRUE(server.Start().has_value());
    HttpClient client(c.client);
    HttpClient::Request req;
    req.method = "POST";
    // The port is read after Start so that the URL carries the port the server actually listens
    // on.
    req.url = "https://" + c.host + ":" + std::to_string(server.port()) + "/echo";
    req.body = "over tls";
    auto r = client.Do(req, 10s);
    if (!c.ok) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "over tls");
    // Keep-alive works through TLS too: a clean connection is reused.
    auto again = client.Do(req, 10s);
    ASSERT_TRUE(again.has_value()) << again.error().text;
    EXPECT_EQ(again->body, "over tls");
    // Equal Peer values mean both requests came from the same client address, so the second
    // request rode the first connection rather than a new one.
    EXPECT_EQ(again->headers.Get("Peer"), r->headers.Get("Peer"));
  }

  // A plain-HTTP client on a TLS port gets no reply, and the server goes on.
  HttpServer::Options so;
  so.tls = ServerTls(false);
  HttpServer server(so);
  HandleEcho(server);
  ASSERT_TRUE(server.Start().has_value());
  HttpClient plain;
  // The fields go in the order method, url, headers, body; the headers here are empty.
  HttpClient::Request req{
      "POST", "http://127.0.0.1:" + std::to_string(server.port()) + "/echo", {}, "x"};
  // A plaintext request cannot complete the server's TLS handshake, so the client ends with an
  // error rather than a response.
  EXPECT_FALSE(plain.Do(req, 10s).has_value());
  // A proper TLS client on the same server then succeeds, which shows the failed connection did
  // not stop the server.
  HttpClient good(ClientTls(true, false));
  req.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/echo";
  auto r = good.Do(req, 10s);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->body, "x");
}

// Each case gives one unusable file and checks that Load fails with an error text that contains
// that file's name.
TEST(TlsTest, LoadReportsBadFiles) {
  const auto& certs = GetTestCerts();
  TempDir dir;
  std::string junk = dir.path() + "/junk.pem";
  // The temporary ofstream writes and closes the file by the end of the statement, before any case
  // reads it.
  std::ofstream(junk) << "not a pem file\n";
  struct Case {
    TlsServerFiles files;
    std::string named;  // the file the error names
  };
  // In the third case both files exist and parse, but the key belongs to the client certificate
  // rather than the server certificate, so the key file is what the error must name.
  const Case cases[] = {
      {{dir.path() + "/missing.pem", certs.server_key, ""}, "missing.pem"},
      {{certs.server_cert, junk, ""}, "junk.pem"},
      {{certs.server_cert, certs.client_key, ""}, "/key.pem"},  // the client's key
      {{certs.server_cert, certs.server_key, junk}, "junk.pem"},
  };
  for (const Case& c : cases) {
    auto ctx = TlsServerContext::Load(c.files);
    // ASSERT ends the loop at a case that loaded, because ctx.error() would not be valid then.
    ASSERT_FALSE(ctx.has_value()) << c.named;
    EXPECT_NE(ctx.error().Text().find(c.named), std::string::npos) << ctx.error().Text();
  }
}

TEST(UnixSocketTest, ServesRequestsAndManagesTheSocketFile) {
  TempDir dir;
  std::string path = dir.path() + "/engine.sock";
  // A socket file left by an ended process is replaced.
  {
    // bind creates the socket file. Closing the descriptor without unlinking it leaves the file on
    // disk with nothing listening.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // snprintf truncates a path longer than sun_path instead of writing past it.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  HttpServer::Options so;
  so.unix_socket = path;
  auto server = std::make_unique<HttpServer>(so);
  HandleEcho(*server);
  auto started = server->Start();
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  EXPECT_EQ(server->address(), path);
  // On a Unix socket the reported address is the file path and the port is 0.
  EXPECT_EQ(server->port(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Mode 0660 lets the owner and group connect and no one else.
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  HttpClient::Options co;
  co.unix_socket = path;
  HttpClient client(co);
  // The connection goes to co.unix_socket; the URL supplies only the request path /echo.
  HttpClient::Request req{"POST", "http://docker/echo", {}, "hi"};
  auto r = client.Do(req, 10s);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->body, "hi");
  // A peer on a Unix socket has no network address, and the server reports it as "@".
  EXPECT_EQ(r->headers.Get("Peer"), "@");

  // A live socket is not taken over.
  HttpServer second(so);
  // The second server fails because the first one still listens on the path.
  EXPECT_FALSE(second.Start().has_value());

  server->Stop();
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the socket file is removed on Stop";

  // A file that is not a socket stays and the server does not start.
  std::ofstream(path) << "mine";
  HttpServer third(so);
  EXPECT_FALSE(third.Start().has_value());
  std::ifstream in(path);
  std::string kept;
  in >> kept;
  // The file still holds its old contents, so the failed Start neither removed nor overwrote it.
  EXPECT_EQ(kept, "mine");
}

// A taken-over TLS connection carries raw bytes both ways, including those
// the server writes right behind its upgrade reply, and a reader blocked on
// one thread does not hold up a writer on another.
TEST(TlsTest, HijackedConnectionOverTls) {
  TempDir dir;
  // The same exchange runs over TCP and over a Unix socket, both with TLS and a required client
  // certificate.
  for (bool unix_socket : {false, true}) {
    SCOPED_TRACE(unix_socket ? "unix socket" : "tcp");
    HttpServer::Options so;
    so.tls = ServerTls(true);
    if (unix_socket) so.unix_socket = dir.path() + "/tls.sock";
    HttpServer server(so);
    server.Handle("POST", "/exec/start",
                  [](const HttpServer::Request& req, HttpServer::Response& resp) {
                    EXPECT_EQ(req.body, "{}");
                    resp.status = 101;
                    resp.headers.Add("Connection", "Upgrade");
                    resp.headers.Add("Upgrade", "tcp");
                    // After the 101 reply, the callback writes "hello|", echoes whatever it reads
                    // until a read returns 0 or fails, and then writes "|bye".
                    resp.hijack = [](RawStream& s) {
                      if (!s.Write("hello|")) return;
                      char buf[256];
                      for (;;) {
                        auto n = s.Read(buf, sizeof buf);
                        // A read of 0 bytes is the end of stream that the client's CloseWrite
                        // causes.
                        if (!n || *n == 0) break;
                        if (!s.Write(std::string_view(buf, *n))) return;
                      }
                      s.Write("|bye");
                    };
                  });
    ASSERT_TRUE(server.Start().has_value());

    HttpClient::Options co = ClientTls(true, true);
    std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/exec/start";
    if (unix_socket) {
      co.unix_socket = so.unix_socket;
      co.verify = false;  // no host name to check on a socket path
      url = "https://docker/exec/start";
    }
    HttpClient client(co);
    HttpClient::Request req{"POST", url, {{"Connection", "Upgrade"}, {"Upgrade", "tcp"}}, "{}"};
    // OpenRaw returns once the upgrade reply's headers are read. Any bytes after them are left for
    // c.Read.
    auto conn = client.OpenRaw(req, 10s);
    ASSERT_TRUE(conn.has_value()) << conn.error().text;
    RawHttpConnection& c = **conn;
    EXPECT_EQ(c.status(), 101);
    EXPECT_EQ(c.headers().Get("Upgrade"), "tcp");

    std::string got;
    // The reader stops once "ping" comes back, so the "hello|" written right behind the 101 reply
    // must arrive first on the same stream.
    std::thread reader([&] {
      char buf[64];
      for (;;) {
        auto n = c.Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        got.append(buf, *n);
        if (got.find("ping") != std::string::npos) break;
      }
    });
    // yield gives the reader a chance to block in Read before the write, though it cannot ensure
    // that.
    std::this_thread::yield();
    ASSERT_TRUE(c.Write("ping").has_value());
    reader.join();
    EXPECT_EQ(got, "hello|ping");

    // The half-close makes the server's Read return 0. Its loop then ends and it sends "|bye",
    // which the client reads before its own end of stream.
    c.CloseWrite();
    got.clear();
    char buf[64];
    for (;;) {
      auto n = c.Read(buf, sizeof buf);
      // In this loop a read error fails the test, unlike the reader thread above, which just
      // stops.
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "|bye");
  }

  // Without a client certificate the handshake fails and nothing is taken over.
  HttpServer::Options so;
  so.tls = ServerTls(true);
  HttpServer server(so);
  ASSERT_TRUE(server.Start().has_value());
  HttpClient client(ClientTls(true, false));
  HttpClient::Request req{"POST",
                          "https://127.0.0.1:" + std::to_string(server.port()) + "/exec/start",
                          {{"Upgrade", "tcp"}},
                          ""};
  // The client sends no certificate to a server that demands one, so the handshake fails and
  // OpenRaw returns an error without reaching the handler.
  auto refused = client.OpenRaw(req, 10s);
  EXPECT_FALSE(refused.has_value());
}

}  // namespace
}  // namespace kit::net
