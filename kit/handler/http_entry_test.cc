// The executor's local HTTP entry, driven by a real HTTP client over
// loopback; its circuit breakers; and a handler that calls downstream
// through its remote-call object.

#include "kit/handler/http_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/common/error.h"
#include "kit/common/mode.h"
#include "kit/handler/config/service_configs.h"
#include "kit/handler/executor.h"
#include "kit/net/http_client.h"
#include "kit/trusk/callback/link.h"
#include "testing/fake_sidecar.h"
#include "testing/log_capture.h"

namespace kit::handler::entrytest {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Pay {
  std::int64_t a = 0;
  std::string b;
};
KIT_RECORD(Pay, KIT_F(a), KIT_F(b));

// What a handler saw of its request.
struct Seen {
  StringMap Topic;
  StringMap Props;
};
KIT_RECORD(Seen, KIT_F(Topic, "topic"), KIT_F(Props, "props"));

struct Both {
  Pay Mesh;
  Pay Local;
};
KIT_RECORD(Both, KIT_F(Mesh, "mesh"), KIT_F(Local, "local"));

class EntryHandler : public Handler {
 public:
  Result<Seen> Show() {
    Seen s;
    if (auto t = GetTopicAttributes()) s.Topic = *t;
    if (auto p = GetRequestHeader()) {
      for (const auto& [k, v] : *p) {
        if (k.starts_with("X-") || k.starts_with("x-") || k.starts_with("_attr") ||
            k == "traceId") {
          s.Props[k] = v;
        }
      }
    }
    return s;
  }
  Result<void> Refuse() { return Fail(Errorf("AP00000042", "refused here")); }
  Result<Pay> Local() { return Pay{3, "local"}; }
  // One call through the sidecar and one into this very process.
  Result<Both> Downstream() {
    Both out;
    auto mesh_req = client::mesh::NewMeshRequest(codec::Absent());
    auto r = SyncCall(Ctx, "", "orders", mesh_req, codec::Ref(out.Mesh), {});
    if (r.error) return Fail(*r.error);
    auto local_req = client::mesh::NewMeshRequest(codec::Absent());
    auto l = SyncCall(Ctx, "", "self", local_req, codec::Ref(out.Local), {});
    if (l.error) return Fail(*l.error);
    return out;
  }
};
KIT_METHODS(EntryHandler, Show, Refuse, Local, Downstream);

router::Option URL(std::string path, int method) {
  return [path = std::move(path), method](router::Options& o) {
    o.HandlerOptions.URLPath = path;
    o.HandlerOptions.HTTPMethod = method;
  };
}

config::Downstream Entry(std::string id) {
  config::Downstream d;
  d.EventType = "TRN";
  d.EventID = std::move(id);
  d.Version = "v1";
  return d;
}

std::shared_ptr<EventCallback> NewExecutor(config::DownstreamMapPtr downstream,
                                           breaker::Registry* breakers,
                                           const config::Service* service = nullptr) {
  std::vector<trusk::callback::Option> opts = {[](trusk::callback::Options& o) { o.Port = 0; }};
  if (downstream) {
    opts.push_back(trusk::callback::AddExtConfig(std::string(ext::kDownstreamService), downstream));
  }
  if (service) opts.push_back(trusk::callback::AddExtConfig(std::string(ext::kService), service));
  auto ex = NewCallbackExecutor(opts);
  ex->SetCircuitBreakers(breakers);
  return ex;
}

class HttpEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLegacyMode(false);
    trusk::callback::ResetLinkForTest();
    ASSERT_TRUE(sidecar_.Start());
    trusk::callback::SetTruskServerAddr(sidecar_.base_url());

    auto router = std::make_shared<HandlerRouter>();
    router->Router("Show", Instance<EntryHandler>(), router::Method("Show"),
                   URL("/show", router::HTTPMethodGet));
    router->Router("Refuse", Instance<EntryHandler>(), router::Method("Refuse"),
                   router::HandlePost("/refuse"));
    router->Router("Down", Instance<EntryHandler>(), router::Method("Downstream"),
                   URL("/down", router::HTTPMethodPatch));
    router->Router("E3", Instance<EntryHandler>(), router::Method("Local"));
    // A path holding URL user information, for the request line.
    router->Router("Cb", Instance<EntryHandler>(), router::Method("Show"),
                   URL("/cb/admin:pw4@h", router::HTTPMethodGet));
    executor_ = NewExecutor(std::make_shared<const config::DownstreamMap>(config::DownstreamMap{
                                {"orders", Entry("E1")}, {"self", Entry("E3")}}),
                            &breakers_);
    executor_->SetRouter(router);
    ASSERT_TRUE(executor_->Init());
    ASSERT_NE(executor_->HTTPEntryPort(), 0);
  }
  void TearDown() override {
    executor_.reset();
    sidecar_.Stop();
    trusk::callback::ResetLinkForTest();
  }

  net::HttpClient::Response Send(std::string method, std::string target,
                                 net::HttpHeaders headers = {}, std::string body = "") {
    net::HttpClient::Request req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(executor_->HTTPEntryPort()) + target;
    req.headers = std::move(headers);
    req.body = std::move(body);
    auto r = client_.Do(req, 10s);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? *r : net::HttpClient::Response{};
  }

  kit::testing::FakeSidecar sidecar_;
  breaker::Registry breakers_;
  std::shared_ptr<EventCallback> executor_;
  net::HttpClient client_;
};

TEST_F(HttpEntryTest, HeadersAndQueryBecomeTopicAttributesAndProperties) {
  auto r =
      Send("GET", "/show?traceId=t1&_attr.id=q&X-Dup=from%20query",
           {{"_attr.type", "OPS"}, {"_attr.", "empty"}, {"X-Dup", "header"}, {"X-Case", "Kept"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(R"("topic":{"":"empty","type":"OPS"})"));
  // Query arguments stay properties, also one named like a topic attribute,
  // and replace a header of the same name; header names keep their case.
  EXPECT_THAT(r.body, HasSubstr(R"("props":{"X-Case":"Kept","X-Dup":"from query",)"
                                R"("_attr.id":"q","traceId":"t1"})"));
}

// The debug line of a request masks the query's values under secret names,
// as they are masked once they are properties; a URL's user information is
// masked in place, and a path with user information outside a URL is hidden
// whole. The rest is as sent.
TEST_F(HttpEntryTest, RequestLineMasksSecretQueryValues) {
  kit::testing::LogCapture log;
  auto r = Send("GET",
                "/show?password=hunter2&traceId=t1&Sign%61ture=c2ln&token=&k%65y=PEM&x"
                "&https%3A%2F%2Fu%3Apw1%40h=1&https%3A%2F%2Fu%3Apw2%40h&n=pass%2577ord%3Dpw3");
  EXPECT_EQ(r.status, 200);
  // A path whose "@" has a ":" before it and no scheme is hidden whole, in
  // both forms; its query is still shown.
  EXPECT_EQ(Send("GET", "/cb/admin:pw4@h?x=1").status, 200);
  std::vector<std::string> lines;
  for (const std::string& m : log.Messages()) {
    if (m.starts_with("request URL:")) lines.push_back(m);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "request URL:/show?password=******&traceId=t1&Sign%61ture=******&token=&k%65y=******&x"
            "&https%3A%2F%2F%2A%2A%2A%2A%2A%2A%40h=1&https%3A%2F%2F%2A%2A%2A%2A%2A%2A%40h"
            "&n=******, URI:/show");
  EXPECT_EQ(lines[1], "request URL:******?x=1, URI:******");
}

TEST_F(HttpEntryTest, RefusalsAndErrorReplies) {
  struct Case {
    const char* name;
    std::string method, target;
    int status;
    std::string header, value;  // a response header to check
  };
  const Case cases[] = {
      {"handler error: 200 with the code in the properties", "POST", "/refuse", 200, "errorCode",
       "AP00000042"},
      {"another method on a known path", "PUT", "/show", 405, "Allow", "GET, OPTIONS"},
      {"automatic OPTIONS", "OPTIONS", "/refuse", 200, "Allow", "POST, OPTIONS"},
      {"unknown path", "GET", "/nowhere", 404, "", ""},
      {"trailing slash", "GET", "/show/", 301, "Location", "/show"},
      {"letter case", "POST", "/REFUSE", 307, "Location", "/refuse"},
      {"a path that only cleaning tells apart", "GET", "//a/../show?x=1", 301, "Location",
       "/show?x=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (!c.header.empty()) {
      EXPECT_EQ(r.headers.Get(c.header), c.value);
    }
  }
}

TEST_F(HttpEntryTest, HandlerCallsDownstreamThroughItsRemoteCallObject) {
  auto reply = NewMessage();
  reply->Body = R"({"errorCode":"0","errorMsg":"","response":{"a":7,"b":"mesh"}})";
  sidecar_.Push(kit::testing::Endpoint::kRequestReply, kit::testing::Step::Reply(reply));
  auto r = Send("PATCH", "/down");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(R"("response":{"mesh":{"a":7,"b":"mesh"},)"
                                R"("local":{"a":3,"b":"local"}})"));
  // Only the mesh call went to the sidecar; "self" is served in process.
  auto frames = sidecar_.Frames(kit::testing::Endpoint::kRequestReply);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].message->TopicAttribute->at("id"), "E1");
}

// The usual credential headers reach the log masked, as the password
// masker shows a value.
TEST_F(HttpEntryTest, CredentialHeadersAreMaskedInTheLog) {
  kit::testing::LogCapture log;
  auto r = Send("GET", "/show",
                {{"Authorization", "Bearer tok-aaa"},
                 {"Proxy-Authorization", "Basic cHJveHk6cHc="},
                 {"Cookie", "session=sess-bbb"},
                 {"Partner-Api-Key", "key-ccc"},
                 {"partner-apikey", "key-ddd"}});
  EXPECT_EQ(r.status, 200);
  std::ifstream in(log.file());
  const std::string raw(std::istreambuf_iterator<char>(in), {});
  EXPECT_THAT(raw, HasSubstr(R"(\"Authorization\":\"******\")"));
  EXPECT_THAT(raw, HasSubstr(R"(\"Cookie\":\"******\")"));
  for (const char* secret : {"tok-aaa", "cHJveHk6cHc=", "sess-bbb", "key-ccc", "key-ddd"}) {
    EXPECT_THAT(raw, ::testing::Not(HasSubstr(secret))) << secret;
  }
}

// A bare socket, for what a well-behaved client would not send.
class EntrySocket {
 public:
  explicit EntrySocket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~EntrySocket() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  bool Send(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until the server closes or `wait` passes without a byte; true when
  // the server closed (or reset) the connection.
  bool ReadUntilClosed(std::string& out, std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000),
               static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The entry has the callback server's limits, as settings: a request head
// that does not arrive in time closes its connection, and connections
// beyond the cap wait until one ends.
TEST(HttpEntryLimitsTest, PartialHeadsAreClosedAndTheCapHoldsMoreBack) {
  SetLegacyMode(false);
  trusk::callback::ResetLinkForTest();
  // The defaults are the callback server's.
  const trusk::callback::ServerLimits defaults = trusk::callback::NewHandlerOptions().EntryLimits;
  EXPECT_EQ(defaults.HeaderTimeout, 30s);
  EXPECT_EQ(defaults.BodyTimeout, 30s);
  EXPECT_EQ(defaults.MaxConnections, 1024);
  EXPECT_EQ(defaults.BodyBudget, 2 * 1073741824ULL);
  EXPECT_EQ(defaults.MaxHeaderFields, 10000u);  // as many as a frame's properties

  struct Case {
    const char* name;
    std::chrono::milliseconds header_timeout;
    int max_connections;
  };
  for (const Case& c : {Case{"header time-out", 200ms, 0}, Case{"connection cap", 30s, 2}}) {
    SCOPED_TRACE(c.name);
    auto router = std::make_shared<HandlerRouter>();
    router->Router("Show", Instance<EntryHandler>(), router::Method("Show"),
                   URL("/show", router::HTTPMethodGet));
    auto ex = NewCallbackExecutor(std::vector<trusk::callback::Option>{
        [](trusk::callback::Options& o) { o.Port = 0; },
        trusk::callback::WithEntryLimits({.HeaderTimeout = c.header_timeout,
                                          .MaxConnections = c.max_connections})});
    ex->SetRouter(router);
    ASSERT_TRUE(ex->Init());
    const std::uint16_t port = ex->HTTPEntryPort();
    ASSERT_NE(port, 0);
    const std::string partial = "GET /show HTTP/1.1\r\nHost: x\r\n";
    const std::string whole = "GET /show HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

    if (c.max_connections == 0) {
      EntrySocket slow(port);
      ASSERT_TRUE(slow.connected());
      ASSERT_TRUE(slow.Send(partial));
      std::string got;
      EXPECT_TRUE(slow.ReadUntilClosed(got, 10s));  // closed by the server, without a reply
      EXPECT_EQ(got, "");
      continue;
    }
    EntrySocket first(port), second(port), third(port);
    ASSERT_TRUE(first.connected() && second.connected() && third.connected());
    ASSERT_TRUE(first.Send(partial));
    ASSERT_TRUE(second.Send(partial));
    ASSERT_TRUE(third.Send(whole));
    std::string got;
    // Not served while the two places are taken ...
    EXPECT_FALSE(third.ReadUntilClosed(got, 300ms));
    EXPECT_EQ(got, "");
    // ... and served once one of them is free.
    first.Close();
    EXPECT_TRUE(third.ReadUntilClosed(got, 10s));
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 200"));
  }
  trusk::callback::ResetLinkForTest();
}

// The entry's body time-out and field bound: a chunked body whose trailer
// trickles is given up (closed without a reply); header fields and query
// pairs together past the bound are answered 431 and the connection closed.
TEST(HttpEntryLimitsTest, TricklingBodiesAndTooManyProperties) {
  SetLegacyMode(false);
  trusk::callback::ResetLinkForTest();
  auto router = std::make_shared<HandlerRouter>();
  router->Router("Show", Instance<EntryHandler>(), router::Method("Show"),
                 URL("/show", router::HTTPMethodGet));
  auto ex = NewCallbackExecutor(std::vector<trusk::callback::Option>{
      [](trusk::callback::Options& o) { o.Port = 0; },
      trusk::callback::WithEntryLimits({.BodyTimeout = 300ms, .MaxHeaderFields = 10})});
  ex->SetRouter(router);
  ASSERT_TRUE(ex->Init());
  const std::uint16_t port = ex->HTTPEntryPort();
  ASSERT_NE(port, 0);

  {
    EntrySocket slow(port);
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(slow.Send("GET /show HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "0\r\nT: "));
    std::atomic<bool> closed{false};
    std::thread trickle([&] {
      // A byte every 50 ms, for longer than the wait below.
      for (int i = 0; i < 200 && !closed.load(); ++i) {
        if (!slow.Send("v")) break;
        std::this_thread::sleep_for(50ms);
      }
    });
    std::string got;
    EXPECT_TRUE(slow.ReadUntilClosed(got, 5s));
    closed = true;
    trickle.join();
    EXPECT_EQ(got, "");
  }

  // Host and Connection, then the query's pairs; an empty pair is none.
  auto request = [](int pairs) {
    std::string q = "&&";
    for (int i = 0; i < pairs; ++i) q += "&p" + std::to_string(i) + "=v";
    return "GET /show?" + q + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  };
  for (const auto& [pairs, status] : {std::pair{8, "HTTP/1.1 200"}, std::pair{9, "HTTP/1.1 431"}}) {
    EntrySocket client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(request(pairs)));
    std::string got;
    EXPECT_TRUE(client.ReadUntilClosed(got, 10s));
    EXPECT_THAT(got, ::testing::StartsWith(status)) << pairs;
  }
  trusk::callback::ResetLinkForTest();
}

TEST(HttpEntryPathTest, CleanURLPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},          {"/", "/"},           {"a/b", "/a/b"},    {"//a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../../b", "/b"}, {"/a/b/", "/a/b/"}, {"/a/..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanURLPath(in), want) << in;
}

TEST(HttpEntryDeathTest, AnEntryThatCannotListenEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  net::HttpServer taken;
  ASSERT_TRUE(taken.Start());
  auto router = std::make_shared<HandlerRouter>();
  router->Router("Show", Instance<EntryHandler>(), router::Method("Show"),
                 URL("/show", router::HTTPMethodGet));
  auto ex = NewCallbackExecutor(std::vector<trusk::callback::Option>{
      [port = taken.port()](trusk::callback::Options& o) { o.Port = port; }});
  ex->SetRouter(router);
  EXPECT_EXIT((void)ex->Init(), ::testing::ExitedWithCode(1), "");
}

// ---- Circuit breakers of the downstream entries ------------------------------------

int CountLines(const std::vector<std::string>& lines, std::string_view part) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

TEST(CircuitBreakersTest, SetAtStartAndAgainOnAChange) {
  SetLegacyMode(false);
  kit::testing::LogCapture log;
  config::Downstream a = Entry("E1");
  a.CircuitBreaker = {.Enable = true, .MaxConcurrentRequests = 7, .ErrorPercentThreshold = 25};
  config::Downstream b = Entry("E2");
  b.CircuitBreaker.Enable = true;
  b.MaxWaitingTimeMilliseconds = 700;
  config::Downstream off = Entry("E3");
  auto before = std::make_shared<const config::DownstreamMap>(
      config::DownstreamMap{{"A", a}, {"b", b}, {"off", off}});
  config::Service service;  // monitor port 0: any free port

  breaker::Registry breakers;
  auto ex = NewExecutor(before, &breakers, &service);
  ASSERT_TRUE(ex->Init());
  EXPECT_EQ(breakers.SettingsOf("a").Timeout, 30000);
  EXPECT_EQ(breakers.SettingsOf("a").MaxConcurrentRequests, 7);
  EXPECT_EQ(breakers.SettingsOf("a").ErrorPercentThreshold, 25);
  EXPECT_EQ(breakers.SettingsOf("b").Timeout, 700);
  EXPECT_EQ(breakers.Snapshot().size(), 2u);  // none for "off"
  EXPECT_NE(ex->CircuitBreakerMonitorPort(), 0);
  EXPECT_EQ(CountLines(log.Messages(), "Set circuit breaker["), 2);
  EXPECT_EQ(CountLines(log.Messages(),
                       "Set circuit breaker[{Timeout:30000 "
                       "MaxConcurrentRequests:7 RequestVolumeThreshold:0 "
                       "SleepWindow:0 ErrorPercentThreshold:25}] for [a]"),
            1);

  // "A" unchanged; "b" loses its waiting time; "c" is new.
  config::Downstream b2 = b;
  b2.MaxWaitingTimeMilliseconds.reset();
  config::Downstream c = Entry("E4");
  c.CircuitBreaker.Enable = true;
  c.MaxWaitingTimeMilliseconds = 0;
  auto after = std::make_shared<const config::DownstreamMap>(
      config::DownstreamMap{{"A", a}, {"b", b2}, {"c", c}});
  ex->ReconfigureCircuitBreakers(after, before);
  EXPECT_EQ(breakers.SettingsOf("b").Timeout, 30000000);
  EXPECT_EQ(breakers.SettingsOf("c").Timeout, 30000000);
  EXPECT_EQ(CountLines(log.Messages(), "Set circuit breaker["), 4);
  EXPECT_EQ(CountLines(log.Messages(), "for [a]"), 1);
  // One metrics stream for all of them.
  EXPECT_EQ(CountLines(log.Messages(), "start enable circuit breaker monitor"), 1);

  // A changed configuration reaches the breakers through the watcher: the
  // new entry "d" is set, the unchanged "A" is not set again.
  config::Downstream d = Entry("E5");
  d.CircuitBreaker.Enable = true;
  d.MaxWaitingTimeMilliseconds = 1234;
  auto next = std::make_shared<config::ServiceConfigs>();
  next->Service = service;
  next->Downstream = config::DownstreamMap{{"A", a}, {"d", d}};
  ASSERT_TRUE(config::ConfigOnChangeHookFuncs().at("executor").Func(nullptr, next));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (breakers.SettingsOf("d").Timeout != 1234 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(breakers.SettingsOf("d").Timeout, 1234);
  EXPECT_EQ(CountLines(log.Messages(), "for [a]"), 1);
}

}  // namespace kit::handler::entrytest
