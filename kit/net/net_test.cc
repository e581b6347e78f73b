#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/common/text.h"
#include "kit/net/http_client.h"
#include "kit/net/http_server.h"
#include "kit/net/tls.h"
#include "testing/test_certs.h"

namespace kit::net {
namespace {

using namespace std::chrono_literals;
using Kind = TransportErrorKind;

// A flag one thread raises and another waits for, with a deadline.
class Event {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

std::string Url(const HttpServer& s, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + std::string(path);
}

HttpClient::Request Req(std::string method, std::string url, std::string body = "") {
  HttpClient::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// A bare socket for what a well-behaved client would not send.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};  // a broken server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Send(std::string_view s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }
  // Everything until the server closes (or the receive time-out).
  std::string ReadAll() {
    std::string out;
    ReadUntilClosed(out);
    return out;
  }
  // The same; true when the server closed the connection, false when the
  // receive time-out ended the wait.
  bool ReadUntilClosed(std::string& out) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Sends `byte` every `pace`, at most `count` times, while reading what the
// server sends until it closes the connection. True when it closed (or
// reset) it, false when the client's read limit ended the wait.
bool TrickleUntilClosed(RawClient& c, char byte, int count, std::chrono::milliseconds pace,
                        std::string& got) {
  std::atomic<bool> closed{false};
  std::thread trickle([&] {
    for (int i = 0; i < count && !closed.load(); ++i) {
      if (::send(c.fd(), &byte, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(pace);
    }
  });
  const bool ended = c.ReadUntilClosed(got);
  closed = true;
  trickle.join();
  return ended;
}

std::uint16_t FreePort() {
  HttpServer probe;
  EXPECT_TRUE(probe.Start().has_value());
  return probe.port();  // closed again when `probe` goes
}

TEST(HttpServerTest, RoutesRedirectsAndRefusals) {
  HttpServer server;
  auto ok = [](const HttpServer::Request& req, HttpServer::Response& resp) {
    resp.body = "ok " + req.path;
  };
  server.Handle("POST", "/v1/newmsg", ok);
  server.Handle("GET", "/v1/client/status", ok);
  server.HandlePrefix("", "/peer/", ok);
  ASSERT_TRUE(server.Start().has_value());
  HttpClient client;

  struct Case {
    std::string method, path;
    int status;
    std::string location, allow, body;
  };
  const Case cases[] = {
      {"POST", "/v1/newmsg", 200, "", "", "ok /v1/newmsg"},
      {"GET", "/v1/client/status", 200, "", "", "ok /v1/client/status"},
      {"GET", "/v1/client/status/", 301, "/v1/client/status", "", ""},
      {"GET", "/V1/Client/STATUS", 301, "/v1/client/status", "", ""},
      {"POST", "/v1/newmsg/", 307, "/v1/newmsg", "", ""},
      {"POST", "/V1/NewMsg/?a=1&b", 307, "/v1/newmsg?a=1&b", "", ""},
      {"GET", "/v1/newmsg", 405, "", "POST", ""},
      {"DELETE", "/v1/client/status", 405, "", "GET", ""},
      {"GET", "/v1/other", 404, "", "", ""},
      {"PUT", "/peer/a/b", 200, "", "", "ok /peer/a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = client.Do(Req(c.method, Url(server, c.path), c.method == "POST" ? "frame" : ""), 5s);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers.Get("Location"), c.location);
    EXPECT_EQ(r->headers.Get("Allow"), c.allow);
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
  }

  // A second server on the same port cannot listen; the system's text says why.
  HttpServer::Options o;
  o.port = server.port();
  HttpServer clash(o);
  auto started = clash.Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(kit::ToLower(started.error().Text()).find("address already in use"), std::string::npos)
      << started.error().Text();
}

TEST(HttpServerTest, HeaderNamesKeptExactlyBothWays) {
  std::mutex mu;
  HttpHeaders seen;
  HttpServer server;  // stopped before the handler's state goes
  server.Handle("POST", "/h", [&](const HttpServer::Request& req, HttpServer::Response& resp) {
    {
      std::lock_guard lock(mu);
      seen = req.headers;
    }
    EXPECT_EQ(req.Header("X-My-Header"), "a");
    EXPECT_EQ(req.Header("x-my-header"), "");
    EXPECT_EQ(req.HeaderFold("x-MY-header"), "a");
    EXPECT_EQ(req.Header("v"), "2");
    EXPECT_EQ(req.Header("V"), "");
    resp.headers.Add("v", std::string(req.Header("v")));
    resp.headers.Add("X-Reply-ID", "7");
    resp.headers.Add("x-reply-id", "8");
    resp.body = req.body;
  });
  ASSERT_TRUE(server.Start().has_value());

  HttpClient client;
  auto req = Req("POST", Url(server, "/h"), "payload");
  req.headers.Add("X-My-Header", "a");
  req.headers.Add("v", "2");
  req.headers.Add("X-Empty", "");
  auto r = client.Do(req, 5s);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->body, "payload");
  EXPECT_EQ(r->headers.Get("v"), "2");
  EXPECT_EQ(r->headers.Get("X-Reply-ID"), "7");
  EXPECT_EQ(r->headers.Get("x-reply-id"), "8");
  EXPECT_EQ(r->headers.GetFold("X-REPLY-ID"), "7");

  std::lock_guard lock(mu);
  std::vector<std::string> names;
  for (const auto& h : seen) names.push_back(h.name);
  // The caller's headers in the caller's order, with nothing of the
  // library's own beyond the host, the length and the user agent.
  std::vector<std::string> mine;
  for (const auto& n : names) {
    if (n != "Host" && n != "Content-Length" && n != "User-Agent") mine.push_back(n);
  }
  EXPECT_EQ(mine, (std::vector<std::string>{"X-My-Header", "v", "X-Empty"}));
  ASSERT_NE(seen.Find("X-Empty"), nullptr);
  EXPECT_EQ(*seen.Find("X-Empty"), "");
}

TEST(HttpServerTest, BodyLimit) {
  HttpServer::Options o;
  o.body_limit = 100;
  std::atomic<int> calls{0};
  HttpServer server(o);  // stopped before the handler's state goes
  server.Handle("POST", "/v1/newmsg",
                [&](const HttpServer::Request& req, HttpServer::Response& resp) {
                  ++calls;
                  resp.body = std::to_string(req.body.size());
                });
  ASSERT_TRUE(server.Start().has_value());

  {
    // The head alone is answered: the server does not wait for the body.
    RawClient raw(server.port());
    ASSERT_TRUE(raw.connected());
    raw.Send("POST /v1/newmsg HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n");
    EXPECT_TRUE(raw.ReadAll().starts_with("HTTP/1.1 413 ")) << "oversize Content-Length";
  }
  {
    RawClient raw(server.port());
    ASSERT_TRUE(raw.connected());
    raw.Send(
        "POST /v1/newmsg HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "40\r\n" +
        std::string(64, 'a') + "\r\n40\r\n" + std::string(64, 'b') + "\r\n");
    EXPECT_TRUE(raw.ReadAll().starts_with("HTTP/1.1 413 ")) << "chunked body past the limit";
  }
  EXPECT_EQ(calls.load(), 0);

  HttpClient client;
  auto at_limit = client.Do(Req("POST", Url(server, "/v1/newmsg"), std::string(100, 'x')), 5s);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().text;
  EXPECT_EQ(at_limit->status, 200);
  EXPECT_EQ(at_limit->body, "100");
  auto over = client.Do(Req("POST", Url(server, "/v1/newmsg"), std::string(5000, 'x')), 5s);
  ASSERT_TRUE(over.has_value()) << over.error().text;
  EXPECT_EQ(over->status, 413);
}

// A handler's fault, whatever it throws, is answered 500 and the server goes
// on serving (a fault that is no std::exception must not end the process).
TEST(HttpServerTest, ThrowingHandlerIsAnswered500) {
  struct NotAStdException {};
  struct Case {
    const char* name;
    std::function<void()> fault;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("boom"); }},
      {"int", [] { throw 7; }},
      {"other type", [] { throw NotAStdException{}; }},
  };
  const Case* current = nullptr;
  HttpServer server;  // stopped before `current` goes
  server.Handle("POST", "/fault", [&](const HttpServer::Request&, HttpServer::Response& resp) {
    resp.body = "half-written";
    current->fault();
  });
  server.Handle("GET", "/ok", [](const HttpServer::Request&, HttpServer::Response& resp) {
    resp.body = "ok";
  });
  ASSERT_TRUE(server.Start().has_value());
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    auto r = client.Do(Req("POST", Url(server, "/fault"), "x"), 5s);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body.find("half-written"), std::string::npos);
    auto next = client.Do(Req("GET", Url(server, "/ok")), 5s);
    ASSERT_TRUE(next.has_value()) << next.error().text;
    EXPECT_EQ(next->status, 200);
  }
}

TEST(HttpServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  std::mutex mu;
  std::vector<std::string> peers;
  HttpServer server;  // stopped before the handler's state goes
  server.Handle("POST", "/echo", [&](const HttpServer::Request& req, HttpServer::Response& resp) {
    {
      std::lock_guard lock(mu);
      peers.push_back(req.remote_address);
    }
    resp.body = req.body;
  });
  ASSERT_TRUE(server.Start().has_value());

  HttpClient client;
  for (int i = 0; i < 5; ++i) {
    auto r = client.Do(Req("POST", Url(server, "/echo"), "n" + std::to_string(i)), 5s);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->body, "n" + std::to_string(i));
  }
  // "Connection: close" ends the connection after the reply.
  auto closing = Req("POST", Url(server, "/echo"), "last");
  closing.headers.Add("Connection", "close");
  auto r = client.Do(closing, 5s);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->headers.GetFold("connection"), "close");
  ASSERT_TRUE(client.Do(Req("POST", Url(server, "/echo"), "again"), 5s).has_value());

  std::lock_guard lock(mu);
  ASSERT_EQ(peers.size(), 7u);
  EXPECT_EQ(std::set<std::string>(peers.begin(), peers.begin() + 6).size(), 1u);
  EXPECT_NE(peers[6], peers[0]);
}

// A server whose paths misbehave on purpose.
class FailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto act = [this](HttpServer::Response::Action a) {
      return [this, a](const HttpServer::Request&, HttpServer::Response& resp) {
        ++calls_;
        resp.action = a;
      };
    };
    for (const char* method : {"GET", "POST"}) {
      server_.Handle(method, "/ok", [this](const HttpServer::Request&, HttpServer::Response& resp) {
        ++calls_;
        resp.body = "ok";
      });
      server_.Handle(method, "/close", act(HttpServer::Response::kClose));
      server_.Handle(method, "/reset", act(HttpServer::Response::kReset));
    }
    server_.Handle("POST", "/slow", [this](const HttpServer::Request&, HttpServer::Response& resp) {
      ++calls_;
      resp.delay = 30s;  // cut short by Stop
    });
    ASSERT_TRUE(server_.Start().has_value());
  }

  HttpClient::CallResult Post(HttpClient& c, std::string_view path,
                              std::chrono::nanoseconds timeout = 5s) {
    return c.Do(Req("POST", Url(server_, path), "frame"), timeout);
  }

  std::atomic<int> calls_{0};
  HttpServer server_;  // last: stopped before the handler's state goes
};

TEST_F(FailureTest, ClassifiesTransportFailures) {
  struct Case {
    std::string method, path;
    bool warm;  // on a connection that already carried a request
    Kind kind;
    int os_errno;
    int attempts;  // times the failed request reached the server
  };
  const Case cases[] = {
      {"POST", "/close", false, Kind::kClosedBeforeReply, 0, 1},
      {"POST", "/close", true, Kind::kClosedBeforeReply, 0, 1},
      // A GET on a reused connection goes out once more on a fresh one.
      {"GET", "/close", true, Kind::kClosedBeforeReply, 0, 2},
      {"POST", "/reset", false, Kind::kReset, ECONNRESET, 1},
      {"POST", "/reset", true, Kind::kReset, ECONNRESET, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.warm ? " on a reused connection" : ""));
    HttpClient client;
    int before = calls_.load();
    if (c.warm) {
      ASSERT_TRUE(client.Do(Req(c.method, Url(server_, "/ok")), 5s).has_value());
    }
    auto r = client.Do(Req(c.method, Url(server_, c.path), c.method == "POST" ? "frame" : ""), 5s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
    EXPECT_EQ(r.error().os_errno, c.os_errno) << r.error().text;
    EXPECT_FALSE(r.error().text.empty());
    EXPECT_EQ(calls_.load() - before, (c.warm ? 1 : 0) + c.attempts);
  }

  HttpClient client;
  auto refused =
      client.Do(Req("POST", "http://127.0.0.1:" + std::to_string(FreePort()) + "/ok", "x"), 5s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::kRefused) << refused.error().text;
  EXPECT_EQ(refused.error().os_errno, ECONNREFUSED);

  auto slow = Post(client, "/slow", 100ms);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind, Kind::kTimeout) << slow.error().text;

  int before = calls_.load();
  auto negative = Post(client, "/ok", -1ns);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().kind, Kind::kTimeout);
  EXPECT_EQ(calls_.load(), before) << "a negative time-out sends nothing";

  auto after = Post(client, "/ok");
  ASSERT_TRUE(after.has_value()) << after.error().text;
  EXPECT_EQ(after->body, "ok");
}

TEST(HttpClientTest, PerHostCapFailsAtOnce) {
  Event entered, release;
  HttpServer server;  // stopped before the handler's state goes
  server.Handle("GET", "/block", [&](const HttpServer::Request&, HttpServer::Response& resp) {
    entered.Set();
    release.WaitFor(10s);
    resp.body = "done";
  });
  server.Handle("GET", "/ok",
                [](const HttpServer::Request&, HttpServer::Response& resp) { resp.body = "ok"; });
  ASSERT_TRUE(server.Start().has_value());

  HttpClient::Options o;
  o.max_conns_per_host = 1;
  HttpClient client(o);
  HttpClient::CallResult first;
  std::thread t([&] { first = client.Do(Req("GET", Url(server, "/block")), 20s); });
  ASSERT_TRUE(entered.WaitFor(10s));
  // Were the call queued, it would wait for the blocked one and time out.
  auto busy = client.Do(Req("GET", Url(server, "/ok")), 5s);
  release.Set();
  t.join();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind, Kind::kNoFreeConnection) << busy.error().text;
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->body, "done");
  // The place is free again.
  auto again = client.Do(Req("GET", Url(server, "/ok")), 5s);
  ASSERT_TRUE(again.has_value()) << again.error().text;
}

TEST(HttpClientTest, ConcurrentCallersShareOneClient) {
  HttpServer server;
  server.Handle("POST", "/echo", [](const HttpServer::Request& req, HttpServer::Response& resp) {
    resp.headers.Add("v", std::string(req.Header("v")));
    resp.body = req.body;
  });
  ASSERT_TRUE(server.Start().has_value());

  HttpClient client;
  constexpr int kThreads = 8, kCalls = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string body = std::to_string(t) + ":" + std::to_string(i) + std::string(i * 37, 'z');
        auto req = Req("POST", Url(server, "/echo"), body);
        req.headers.Add("v", std::to_string(t));
        auto r = client.Do(req, 10s);
        if (r && r->status == 200 && r->body == body && r->headers.Get("v") == std::to_string(t))
          ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
}

// A container engine listens on a Unix socket and starts streaming right
// behind its upgrade reply, in the same packet as the head.
TEST(HttpClientTest, UnixSocketAndBytesBehindTheUpgradeHead) {
  char dir_template[] = "/tmp/kit_net_test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  std::string path = std::string(dir_template) + "/engine.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  std::vector<std::string> heads;
  std::thread engine([&] {
    const std::string replies[] = {
        "HTTP/1.1 200 OK\r\nApi-Version: 1.41\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\nhello",
    };
    for (const std::string& reply : replies) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      heads.push_back(head);
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  });

  HttpClient::Options o;
  o.unix_socket = path;
  o.user_agent = "kit-test";
  HttpClient client(o);
  auto r = client.Do(Req("GET", "http://engine/v1.41/_ping"), 5s);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->headers.Get("Api-Version"), "1.41");

  auto start = Req("POST", "http://engine/exec/abc/start", "{}");
  start.headers.Add("Connection", "Upgrade");
  start.headers.Add("Upgrade", "tcp");
  auto conn = client.OpenRaw(start, 5s);
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  EXPECT_EQ((*conn)->status(), 101);
  std::string got;
  char buf[64];
  for (;;) {
    auto n = (*conn)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello");
  engine.join();
  ::close(lfd);
  ::unlink(path.c_str());
  ::rmdir(dir_template);

  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(
      heads[0].starts_with("GET /v1.41/_ping HTTP/1.1\r\nHost: engine\r\nUser-Agent: kit-test\r\n"))
      << heads[0];
  EXPECT_TRUE(heads[1].starts_with("POST /exec/abc/start HTTP/1.1\r\nHost: engine\r\n"))
      << heads[1];
  EXPECT_NE(heads[1].find("\r\nConnection: Upgrade\r\nUpgrade: tcp\r\nContent-Length: 2\r\n\r\n"),
            std::string::npos)
      << heads[1];
}

TEST(HttpServerTest, HijackedConnectionCarriesRawBytes) {
  HttpServer server;
  server.Handle("POST", "/exec/start",
                [](const HttpServer::Request& req, HttpServer::Response& resp) {
                  EXPECT_EQ(req.Header("Upgrade"), "tcp");
                  resp.status = 101;
                  resp.headers.Add("Connection", "Upgrade");
                  resp.headers.Add("Upgrade", "tcp");
                  resp.hijack = [](RawStream& s) {
                    char buf[256];
                    for (;;) {
                      auto n = s.Read(buf, sizeof buf);
                      if (!n || *n == 0) break;
                      if (!s.Write(std::string_view(buf, *n))) break;
                    }
                    s.Write("bye");
                  };
                });
  ASSERT_TRUE(server.Start().has_value());

  HttpClient client;
  auto req = Req("POST", Url(server, "/exec/start"), "{}");
  req.headers.Add("Connection", "Upgrade");
  req.headers.Add("Upgrade", "tcp");
  auto conn = client.OpenRaw(req, 5s);
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  RawHttpConnection& c = **conn;
  EXPECT_EQ(c.status(), 101);
  EXPECT_EQ(c.headers().Get("Upgrade"), "tcp");
  ASSERT_TRUE(c.Write("ping").has_value());
  std::string got;
  char buf[64];
  while (got.size() < 4) {
    auto n = c.Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "ping");
  c.CloseWrite();  // the server's loop ends, says goodbye and closes
  got.clear();
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "bye");
}

TEST(HttpServerTest, StopClosesOpenConnectionsAndJoins) {
  auto server = std::make_unique<HttpServer>();
  Event hijacked, slow_entered;
  server->Handle("GET", "/ok",
                 [](const HttpServer::Request&, HttpServer::Response& resp) { resp.body = "ok"; });
  server->Handle("POST", "/slow", [&](const HttpServer::Request&, HttpServer::Response& resp) {
    slow_entered.Set();
    resp.delay = 60s;
  });
  server->Handle("GET", "/attach", [&](const HttpServer::Request&, HttpServer::Response& resp) {
    resp.status = 101;
    resp.headers.Add("Upgrade", "tcp");
    resp.hijack = [&](RawStream& s) {
      hijacked.Set();
      char buf[16];
      while (true) {
        auto n = s.Read(buf, sizeof buf);  // blocks until Stop
        if (!n || *n == 0) break;
      }
    };
  });
  ASSERT_TRUE(server->Start().has_value());
  std::string base = Url(*server, "");

  HttpClient client;
  ASSERT_TRUE(
      client.Do(Req("GET", base + "/ok"), 5s).has_value());  // an idle keep-alive connection
  RawClient silent(server->port());                          // a connection that sent nothing
  ASSERT_TRUE(silent.connected());
  auto attach = Req("GET", base + "/attach");
  attach.headers.Add("Upgrade", "tcp");
  auto raw = client.OpenRaw(attach, 5s);
  ASSERT_TRUE(raw.has_value()) << raw.error().text;
  ASSERT_TRUE(hijacked.WaitFor(10s));
  HttpClient::CallResult slow;
  std::thread t([&] { slow = client.Do(Req("POST", base + "/slow", "x"), 30s); });
  ASSERT_TRUE(slow_entered.WaitFor(10s));

  server->Stop();
  t.join();
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind, Kind::kClosedBeforeReply) << slow.error().text;
  EXPECT_EQ(silent.ReadAll(), "");
  char buf[8];
  auto n = (*raw)->Read(buf, sizeof buf);
  EXPECT_TRUE(!n || *n == 0);

  auto refused = client.Do(Req("GET", base + "/ok"), 5s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::kRefused) << refused.error().text;
  server.reset();  // a second Stop from the destructor is harmless
}

// A server that closes, without a reply, the second request of every
// connection: a pooled connection that died under the client.
TEST(HttpClientTest, DeadPooledConnectionIsRetriedOnceOnlyWhenSafe) {
  std::mutex mu;
  std::map<std::string, int> per_conn;  // requests seen per peer address
  std::atomic<int> calls{0};
  HttpServer server;  // stopped before the handler's state goes
  auto handler = [&](const HttpServer::Request& req, HttpServer::Response& resp) {
    ++calls;
    std::lock_guard lock(mu);
    if (++per_conn[req.remote_address] == 2) {
      resp.action = HttpServer::Response::kClose;
      return;
    }
    resp.body = "ok";
  };
  for (const char* m : {"GET", "POST", "DELETE"}) server.Handle(m, "/x", handler);
  ASSERT_TRUE(server.Start().has_value());

  struct Case {
    std::string method;
    bool succeeds;  // sent again on a fresh connection
  };
  for (const Case& c : {Case{"GET", true}, Case{"POST", false}, Case{"DELETE", false}}) {
    SCOPED_TRACE(c.method);
    HttpClient client;
    ASSERT_TRUE(client.Do(Req(c.method, Url(server, "/x"), "b"), 5s).has_value());
    int before = calls.load();
    auto r = client.Do(Req(c.method, Url(server, "/x"), "b"), 5s);
    EXPECT_EQ(r.has_value(), c.succeeds) << (r ? "" : r.error().text);
    EXPECT_EQ(calls.load() - before, c.succeeds ? 2 : 1);
    if (!c.succeeds) {
      EXPECT_EQ(r.error().kind, Kind::kClosedBeforeReply);
    }
  }
}

// A peer that sends a second complete response on the same kept-alive
// connection and keeps it open: either once the client has read a reply,
// or in the same write as the reply's body (on TLS: the head as one record,
// then the body and the second response as another, which the TLS session
// holds decrypted where the socket does not show it). No later call may
// take those bytes as its reply.
TEST(HttpClientTest, BytesLeftOnAnIdleConnectionNeverReachTheNextCall) {
  struct Case {
    const char* name;
    bool tls;
    bool with_body;  // the second response goes out with the first's body
  };
  const auto& certs = kit::testing::GetTestCerts();
  for (const Case& c :
       {Case{"plain, after the reply", false, false}, Case{"plain, with the body", false, true},
        Case{"TLS, after the reply", true, false}, Case{"TLS, with the body", true, true}}) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    int replies_read = 0;  // by the client
    int extra_sent = 0;    // by the peer
    HttpServer::Options so;
    if (c.tls) {
      auto ctx = TlsServerContext::Load({certs.server_cert, certs.server_key, ""});
      ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
      so.tls = *ctx;
    }
    HttpServer server(so);
    server.Handle("POST", "/order",
                  [&](const HttpServer::Request& req, HttpServer::Response& resp) {
                    const std::string body = "reply-to-" + req.body;
                    const std::string again = "reply-to-" + req.body + "-again";
                    const std::string extra =
                        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(again.size()) +
                        "\r\n\r\n" + again;
                    // The head goes out alone; the body is written below.
                    resp.headers.Add("Content-Length", std::to_string(body.size()));
                    resp.hijack = [&, body, extra](RawStream& s) {
                      if (c.with_body) {
                        (void)s.Write(body + extra);
                      } else {
                        (void)s.Write(body);
                        std::unique_lock lock(mu);
                        const int mine = extra_sent + 1;
                        if (!cv.wait_for(lock, 5s, [&] { return replies_read >= mine; })) return;
                        lock.unlock();
                        (void)s.Write(extra);
                      }
                      {
                        std::lock_guard lock(mu);
                        ++extra_sent;
                      }
                      cv.notify_all();
                      // Held open until the client closes it (or sends on it).
                      s.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
                      char buf[256];
                      (void)s.Read(buf, sizeof buf);
                    };
                  });
    ASSERT_TRUE(server.Start().has_value());

    HttpClient::Options co;
    co.ca_file = certs.ca;
    HttpClient client(co);
    const std::string base =
        std::string(c.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port());
    for (int i = 1; i <= 4; ++i) {
      const std::string order = "order-" + std::to_string(i);
      auto r = client.Do(Req("POST", base + "/order", order), 5s);
      // Its own reply, on a fresh connection; never another call's.
      ASSERT_TRUE(r.has_value()) << order << ": " << r.error().text;
      EXPECT_EQ(r->body, "reply-to-" + order);
      std::unique_lock lock(mu);
      ++replies_read;
      cv.notify_all();
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return extra_sent >= i; })) << order;
    }
  }
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits up to `limit` for `done`, checking every few milliseconds.
template <class Fn>
bool Eventually(Fn done, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(HttpClientTest, IdlePooledConnectionsAreClosed) {
  HttpServer server;
  server.Handle("GET", "/ok", [](const HttpServer::Request&, HttpServer::Response& resp) {
    resp.body = "ok";
  });
  ASSERT_TRUE(server.Start().has_value());
  HttpClient::Options o;
  o.idle_timeout = 100ms;
  HttpClient client(o);
  int before = OpenDescriptors();
  ASSERT_TRUE(client.Do(Req("GET", Url(server, "/ok")), 5s).has_value());
  // The pooled connection (both its ends live in this process) goes away
  // without another call.
  EXPECT_GT(OpenDescriptors(), before);
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before; }));
}

TEST(HttpServerTest, SlowAndIdleConnectionsAreClosedWhileOthersAreServed) {
  HttpServer::Options o;
  o.header_timeout = 300ms;
  o.idle_timeout = 300ms;
  HttpServer server(o);
  server.Handle("GET", "/ok", [](const HttpServer::Request&, HttpServer::Response& resp) {
    resp.body = "ok";
  });
  ASSERT_TRUE(server.Start().has_value());

  RawClient silent(server.port());  // opens and sends nothing
  RawClient slow(server.port());    // a head that never ends
  slow.Send("GET /ok HTTP/1.1\r\nHost: x\r\n");
  RawClient idle(server.port());  // one request, then nothing
  idle.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(silent.connected() && slow.connected() && idle.connected());

  // Meanwhile other requests are served.
  HttpClient client;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Do(Req("GET", Url(server, "/ok")), 5s));

  // Each is closed by the server, before the reads' own 5 s limit ends
  // the wait.
  std::string got;
  EXPECT_TRUE(silent.ReadUntilClosed(got));
  EXPECT_EQ(got, "");
  EXPECT_TRUE(slow.ReadUntilClosed(got));
  EXPECT_EQ(got, "");
  EXPECT_TRUE(idle.ReadUntilClosed(got));
  EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
}

TEST(HttpServerTest, ConnectionsBeyondTheLimitWaitForAFreePlace) {
  HttpServer::Options o;
  o.max_connections = 2;
  HttpServer server(o);
  server.Handle("GET", "/ok", [](const HttpServer::Request&, HttpServer::Response& resp) {
    resp.body = "ok";
  });
  ASSERT_TRUE(server.Start().has_value());
  auto first = std::make_unique<RawClient>(server.port());
  RawClient second(server.port());
  ASSERT_TRUE(first->connected() && second.connected());
  // Both places are taken: a third connection is not served yet.
  HttpClient client;
  auto waiting = client.Do(Req("GET", Url(server, "/ok")), 300ms);
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().kind, Kind::kTimeout);
  first.reset();  // a place frees up
  auto served = client.Do(Req("GET", Url(server, "/ok")), 5s);
  ASSERT_TRUE(served.has_value()) << served.error().text;
  EXPECT_EQ(served->body, "ok");
}

TEST(HttpServerTest, ChunkedBodyBeyondTheBudgetIsRefused) {
  HttpServer::Options o;
  o.body_budget = 16;
  Event entered, release;
  HttpServer server(o);  // stopped before the handler's state goes
  server.Handle("POST", "/hold", [&](const HttpServer::Request&, HttpServer::Response&) {
    entered.Set();
    release.WaitFor(10s);
  });
  server.Handle("POST", "/x", [](const HttpServer::Request& req, HttpServer::Response& resp) {
    resp.body = req.body;
  });
  ASSERT_TRUE(server.Start().has_value());
  HttpClient client;
  HttpClient::CallResult held;
  std::thread t([&] { held = client.Do(Req("POST", Url(server, "/hold"), "0123456789"), 10s); });
  ASSERT_TRUE(entered.WaitFor(10s));
  // 10 of 16 bytes are held: a chunked body of 8 does not fit now.
  RawClient chunked(server.port());
  chunked.Send("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               "8\r\nabcdefgh\r\n0\r\n\r\n");
  EXPECT_NE(chunked.ReadAll().find("503"), std::string::npos);
  release.Set();
  t.join();
  ASSERT_TRUE(held.has_value());
  // Once the held body is answered, the same body goes through.
  auto r = client.Do(Req("POST", Url(server, "/x"), "abcdefgh"), 5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "abcdefgh");
}

// Clients that declare large bodies and then stall hold neither the body
// budget nor their connections past the body time-out: a small request is
// answered, and each stalled connection is closed, without a reply or, when
// its body waited for room in vain, with 503.
TEST(HttpServerTest, StalledBodiesDoNotStopTheServer) {
  HttpServer::Options o;
  o.body_budget = 16;
  o.max_connections = 2;  // the stalled clients fill every place at first
  o.body_timeout = 200ms;
  HttpServer server(o);
  server.Handle("POST", "/x", [](const HttpServer::Request& req, HttpServer::Response& resp) {
    resp.body = req.body;
  });
  ASSERT_TRUE(server.Start().has_value());
  RawClient a(server.port()), b(server.port());
  for (RawClient* c : {&a, &b}) {
    ASSERT_TRUE(c->connected());
    c->Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nz");
  }
  HttpClient client;
  auto r = client.Do(Req("POST", Url(server, "/x"), "small"), 5s);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_TRUE(r->status == 200 || r->status == 503) << r->status;
  if (r->status == 200) {
    EXPECT_EQ(r->body, "small");
  }
  int silent = 0;
  for (RawClient* c : {&a, &b}) {
    std::string got;
    EXPECT_TRUE(c->ReadUntilClosed(got));
    if (got.empty()) {
      ++silent;
    } else {
      EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
    }
  }
  // The body that took the budget stalled and was cut off.
  EXPECT_GE(silent, 1);
}

// A client that brings a byte now and then, each well within the time a
// read may wait, cannot keep its share of the budget: its body must arrive
// whole within the body time-out.
TEST(HttpServerTest, TricklingBodyLosesItsBudget) {
  HttpServer::Options o;
  o.body_budget = 16;
  o.body_timeout = 300ms;
  HttpServer server(o);
  server.Handle("POST", "/x", [](const HttpServer::Request& req, HttpServer::Response& resp) {
    resp.body = req.body;
  });
  ASSERT_TRUE(server.Start().has_value());
  RawClient slow(server.port());
  ASSERT_TRUE(slow.connected());
  slow.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n");
  // The whole body, a byte every 100 ms (each well within 300 ms),
  // unless the server gives up on it first.
  std::string got;
  EXPECT_TRUE(TrickleUntilClosed(slow, 'x', 12, 100ms, got));
  EXPECT_EQ(got, "");
  // What it held is free again.
  HttpClient client;
  auto r = client.Do(Req("POST", Url(server, "/x"), "0123456789abcdef"), 5s);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 200);
}

// A chunked body must arrive whole within the body time-out of its head,
// whatever part of it trickles: a chunk's extension, or the trailer fields.
// The connection is closed without a reply. No budget is involved.
TEST(HttpServerTest, TricklingChunkedBodyIsGivenUp) {
  HttpServer::Options o;
  o.body_timeout = 300ms;
  HttpServer server(o);
  server.Handle("POST", "/x", [](const HttpServer::Request& req, HttpServer::Response& resp) {
    resp.body = req.body;
  });
  ASSERT_TRUE(server.Start().has_value());
  const std::string head = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;  // sent at once
    char trickled;      // then one of these every 50 ms
  };
  for (const Case& c : {Case{"extension", head + "5;e", 'x'},
                        Case{"trailer", head + "5\r\nhello\r\n0\r\nT: ", 'v'}}) {
    SCOPED_TRACE(c.name);
    RawClient slow(server.port());
    ASSERT_TRUE(slow.connected());
    slow.Send(c.start);
    // Each byte comes well within the time-out of the one before; 200 of
    // them would take 10 s, longer than the client's 5 s read limit.
    std::string got;
    EXPECT_TRUE(TrickleUntilClosed(slow, c.trickled, 200, 50ms, got));
    EXPECT_EQ(got, "");
  }
  // A chunked body that comes whole in time is answered.
  RawClient ok(server.port());
  ok.Send(head + "5;e=1\r\nhello\r\n0\r\nT: v\r\nConnection: close\r\n\r\n");
  const std::string got = ok.ReadAll();
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_TRUE(got.ends_with("hello")) << got;
}

// A chunk's size line or a trailer block longer than the head limit is
// refused as it grows, not kept until the body time-out: what one connection
// buffers stays within the head limit.
TEST(HttpServerTest, ChunkLinesBeyondTheHeadLimitAreRefused) {
  HttpServer::Options o;
  o.header_limit = 4096;  // the body time-out stays at its 30 s default
  HttpServer server(o);
  server.Handle("POST", "/x", [](const HttpServer::Request& req, HttpServer::Response& resp) {
    resp.body = req.body;
  });
  ASSERT_TRUE(server.Start().has_value());
  const std::string head = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string filler(128 * 1024, 'x');
  for (const std::string& start :
       {head + "5;e=" + filler, head + "5\r\nhello\r\n0\r\nT: " + filler}) {
    RawClient c(server.port());
    ASSERT_TRUE(c.connected());
    c.Send(start);
    std::string got;
    EXPECT_TRUE(c.ReadUntilClosed(got));  // within the client's read limit, well before 30 s
    EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got.substr(0, 80);
  }
}

// A request of more fields than the bound, counting a chunked body's trailer
// fields, is answered 431 and its connection closed; one at the bound is
// served.
TEST(HttpServerTest, FieldsBeyondTheBoundAre431) {
  HttpServer::Options o;
  o.max_header_fields = 10;
  HttpServer server(o);
  server.Handle("POST", "/x", [](const HttpServer::Request& req, HttpServer::Response& resp) {
    resp.body = std::to_string(req.headers.size());
  });
  ASSERT_TRUE(server.Start().has_value());
  auto fields = [](int n) {
    std::string f;
    for (int i = 0; i < n; ++i) f += "F" + std::to_string(i) + ": v\r\n";
    return f;
  };
  // Host, Connection and Content-Length or Transfer-Encoding: three more.
  const std::string sized = "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n";
  const std::string chunked =
      "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n";
  struct Case {
    std::string request;
    std::string_view status;
  };
  for (const Case& c : {
           Case{sized + fields(7) + "\r\n", "HTTP/1.1 200"},
           Case{sized + fields(8) + "\r\n", "HTTP/1.1 431"},
           Case{chunked + fields(4) + "\r\n1\r\na\r\n0\r\n" + fields(3) + "\r\n", "HTTP/1.1 200"},
           Case{chunked + fields(4) + "\r\n1\r\na\r\n0\r\n" + fields(4) + "\r\n", "HTTP/1.1 431"},
       }) {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.Send(c.request);
    std::string got;
    EXPECT_TRUE(client.ReadUntilClosed(got));
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.request << "\n" << got;
    if (c.status.ends_with("200")) EXPECT_TRUE(got.ends_with("10")) << got;
  }
}

// Two bodies that arrive in pieces while the budget fits only one: each
// takes its declared length whole, so the second waits for room while
// holding nothing, and both are answered, one after the other. Without a
// body time-out nothing waits: the second is refused at once, while the
// first still waits for its last bytes.
TEST(HttpServerTest, BodiesArrivingInPiecesNeverBlockEachOther) {
  const std::string head =
      "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 12\r\n\r\n";
  for (auto timeout : {5000ms, 0ms}) {
    SCOPED_TRACE(timeout.count());
    HttpServer::Options o;
    o.body_budget = 16;
    o.body_timeout = timeout;
    HttpServer server(o);
    server.Handle("POST", "/x", [](const HttpServer::Request& req, HttpServer::Response& resp) {
      resp.body = req.body;
    });
    ASSERT_TRUE(server.Start().has_value());
    RawClient a(server.port()), b(server.port());
    ASSERT_TRUE(a.connected() && b.connected());
    a.Send(head + "aaaaaaaa");
    b.Send(head + "bbbbbbbb");
    if (timeout.count() > 0) {
      a.Send("AAAA");
      b.Send("BBBB");
      const std::string got_a = a.ReadAll(), got_b = b.ReadAll();
      EXPECT_EQ(got_a.rfind("HTTP/1.1 200", 0), 0u) << got_a;
      EXPECT_TRUE(got_a.ends_with("aaaaaaaaAAAA")) << got_a;
      EXPECT_EQ(got_b.rfind("HTTP/1.1 200", 0), 0u) << got_b;
      EXPECT_TRUE(got_b.ends_with("bbbbbbbbBBBB")) << got_b;
      continue;
    }
    // Neither has sent its whole body, so neither can be answered 200 yet:
    // the one that found no room is answered 503 without waiting for the
    // other.
    pollfd p[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
    ASSERT_GT(::poll(p, 2, 5000), 0) << "neither body was answered";
    const bool a_refused = (p[0].revents & POLLIN) != 0;
    RawClient& refused = a_refused ? a : b;
    RawClient& taken = a_refused ? b : a;
    EXPECT_EQ(refused.ReadAll().rfind("HTTP/1.1 503", 0), 0u);
    taken.Send(a_refused ? "BBBB" : "AAAA");
    const std::string got = taken.ReadAll();
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_TRUE(got.ends_with(a_refused ? "bbbbbbbbBBBB" : "aaaaaaaaAAAA")) << got;
  }
}

}  // namespace
}  // namespace kit::net
