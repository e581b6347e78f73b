// The client modes and their table: golden texts written by hand from the
// table's rules, and each mode against an in-process control server.
#include "velko-binary-operator/pkg/backend/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kit/net/http_server.h"
#include "testing/process.h"
#include "velko-binary-operator/pkg/backend/table.h"

namespace velko::backend {

// Lets gtest show a failing ModeOutput as its status and quoted text rather than as raw bytes.
void PrintTo(const ModeOutput& o, std::ostream* os) {
  *os << (o.ok ? "ok " : "failed ") << ::testing::PrintToString(o.text);
}

namespace {

ModeOutput Ok(std::string text) { return {std::move(text), true}; }
ModeOutput Failed(std::string text) { return {std::move(text), false}; }

const std::string E = "\x1b[";  // an escape sequence begins
const std::string R = "\x1b[0m";  // and resets

// The expected codes are a background code first when one is set, then the font code (empty for an
// unknown or empty colour), then the flag codes, or 22 when neither flag is set.
TEST(ControlColorize, Codes) {
  EXPECT_EQ(Colorize("ONLINE  ", "green", "", false, false), E + "32;22mONLINE  " + R);
  EXPECT_EQ(Colorize("x", "blue", "white", true, true), E + "47;34;1;4mx" + R);
  EXPECT_EQ(Colorize("x", "", "red", true, false), E + "41;;4mx" + R);
  EXPECT_EQ(Colorize("x", "pink", "", false, true), E + ";1mx" + R);
  EXPECT_EQ(Colorize("", "dgreen", "purple", false, false), E + "45;36;22m" + R);
}

// Each column is as wide as its longest cell over header and body, so "long" widens the first
// column to 4. Header cells without a colour take the header's, and the header's underline applies
// to each. An empty body still prints the header; a null one prints nothing.
TEST(ControlTable, WidthsAndHeaderDefaults) {
  TableHeader h;
  h.FontColor = "red";
  h.UnderLine = true;
  h.Row.Columns = {{"", "", false, false, "A"}, {"green", "", false, false, "Bb"}};
  std::vector<TableRow> body = {{{{"", "", false, false, "long"}, {"", "", false, false, "1"}}}};
  EXPECT_EQ(Table(h, &body),
            "+----+--+\n"
            "|" + E + "31;4mA   " + R + "|" + E + "32;4mBb" + R + "|\n"
            "+----+--+\n"
            "|" + E + ";22mlong" + R + "|" + E + ";22m1 " + R + "|\n"
            "+----+--+\n");
  std::vector<TableRow> empty;
  EXPECT_EQ(Table(h, &empty),
            "+-+--+\n|" + E + "31;4mA" + R + "|" + E + "32;4mBb" + R + "|\n+-+--+\n");
  EXPECT_EQ(Table(h, nullptr), "");
}

// Builds a member with the fields the table reads; MemberId is filled but never shown.
common::Member M(std::string ip, std::string role, std::string op, std::string state,
                 std::int64_t gap, std::string master, std::int64_t hb) {
  common::Member m;
  m.MemberId = "c1-" + ip;
  m.Ip = std::move(ip);
  m.Role = std::move(role);
  m.OperatorState = std::move(op);
  m.MemberState = std::move(state);
  m.GtidGap = gap;
  m.MasterMemberIp = std::move(master);
  m.HeartbeatTime = hb;
  return m;
}

// Pins TZ to UTC so that LocalTime gives fixed texts, and restores the earlier value, or its
// absence, afterwards; tzset makes each change take effect.
class LocalTimeUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = ::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

using ControlMemberTable = LocalTimeUtc;

// Covers the colour boundaries (gap 10000 green, 10001 yellow, 50000 red, -3 green) and an
// uncoloured empty operator state. It also checks that the proxy moves to the top and that
// heartbeat 0 shows as 1970-01-01 00:00:00 and 1700000000 as 2023-11-14 22:13:20.
TEST_F(ControlMemberTable, Golden) {
  ClusterMembersDTO info;
  info.Current.Ip = "10.0.0.7";
  // In the server's order (IP text descending); the proxy row comes first.
  info.Members = {
      M("10.0.0.9", "slave", "RECOVERING", "ERROR", 10001, "10.0.0.7", 1700000000),
      M("10.0.0.8", "proxy", "ONLINE", "ONLINE", 10000, "", 1700000001),
      M("10.0.0.7", "master", "UNREACHABLE", "UNKNOWN", 50000, "10.0.0.7", 0),
      M("10.0.0.10", "slave", "", "OFFLINE", -3, "10.0.0.7", 1700003599),
  };
  const std::string sep =
      "+---------+------+-----------+----------------+--------+-----------+-------------------+\n";
  // Header cells are expected as 34;1, from MemberTable's blue FontColor with HeightShow set.
  auto h = [](const std::string& t) { return "\x1b[34;1m" + t + "\x1b[0m"; };
  auto c = [](const std::string& code, const std::string& t) {
    return "\x1b[" + code + "m" + t + "\x1b[0m";
  };
  const std::string want =
      sep +
      "|" + h("Ip       ") + "|" + h("Role  ") + "|" + h("Mardo State") + "|" +
      h("MySQL Node State") + "|" + h("Gtid Gap") + "|" + h("Master Host") + "|" +
      h("Heartbeat Time     ") + "|\n" + sep +
      // proxy: no member-state colour
      "|" + c("32;22", "10.0.0.8 ") + "|" + c(";22", "proxy ") + "|" +
      c("32;22", "ONLINE     ") + "|" + c(";22", "ONLINE          ") + "|" +
      c("32;22", "10000   ") + "|" + c(";22", "           ") + "|" +
      c(";22", "2023-11-14 22:13:21") + "|\n" + sep +
      "|" + c("32;22", "10.0.0.9 ") + "|" + c(";22", "slave ") + "|" +
      c("32;22", "RECOVERING ") + "|" + c("31;22", "ERROR           ") + "|" +
      c("33;22", "10001   ") + "|" + c(";22", "10.0.0.7   ") + "|" +
      c(";22", "2023-11-14 22:13:20") + "|\n" + sep +
      // the current member's ip is blue
      "|" + c("34;22", "10.0.0.7 ") + "|" + c(";22", "master") + "|" +
      c("31;22", "UNREACHABLE") + "|" + c("33;22", "UNKNOWN         ") + "|" +
      c("31;22", "50000   ") + "|" + c(";22", "10.0.0.7   ") + "|" +
      c(";22", "1970-01-01 00:00:00") + "|\n" + sep +
      "|" + c("32;22", "10.0.0.10") + "|" + c(";22", "slave ") + "|" +
      c(";22", "           ") + "|" + c("31;22", "OFFLINE         ") + "|" +
      c("32;22", "-3      ") + "|" + c(";22", "10.0.0.7   ") + "|" +
      c(";22", "2023-11-14 23:13:19") + "|\n" + sep;
  EXPECT_EQ(MemberTable(info), want);
}

// A stand-in control server that records what it receives and answers as
// told.
class ControlClientModes : public LocalTimeUtc {
 protected:
  void SetUp() override {
    LocalTimeUtc::SetUp();
    // Not on the default address: the client dials the configured one.
    kit::net::HttpServer::Options o;
    o.host = "127.0.0.2";
    server_ = std::make_unique<kit::net::HttpServer>(o);
    // The handler may run on another thread than the test, so every field it touches is used under
    // mu_.
    server_->HandlePrefix("", "/", [this](const auto& req, auto& resp) {
      std::lock_guard lock(mu_);
      seen_.push_back(req.method + " " + req.path + " " + req.body);
      token_ = std::string(req.HeaderFold("Token"));
      resp.status = status_;
      resp.body = answer_;
    });
    ASSERT_TRUE(server_->Start());
    settings_.ListenHost = "127.0.0.2";
    settings_.Port = server_->port();
    // A 32-character key; the Failures test shows that a "short" key makes Encrypt fail.
    settings_.TokenKey = "0123456789ABCDEF0123456789ABCDEF";
    settings_.AccessToken = "AAAABBBBCCCCDDDDEEEEFFFF00001111";
  }
  // Sets the status and body for later requests, under mu_ because the handler reads them.
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  ControlSettings settings_;
  std::mutex mu_;
  int status_ = 200;
  std::string answer_;
  std::vector<std::string> seen_;
  std::string token_;
  // Last, so that it stops before the state its handler uses goes.
  std::unique_ptr<kit::net::HttpServer> server_;
};

// Checks what reaches the server on success: the JSON keys come out sorted, the repeated show_sql
// keeps its last value y, and an empty HAProxy address is still sent.
TEST_F(ControlClientModes, SendAndPrint) {
  ControlClient client(settings_);
  EXPECT_EQ(SetRuntimeParam(client, "print_server_log:true,print_metric_log:true,show_sql:x,"
                                    "show_sql:y"),
            Ok("set parameter success\n"));
  EXPECT_EQ(ConfigHaproxy(client, ""), Ok("config haproxy success\n"));
  EXPECT_EQ(Seen(), (std::vector<std::string>{
                        "POST /set {\"print_metric_log\":\"true\",\"print_server_log\":\"true\","
                        "\"show_sql\":\"y\"}",
                        "POST /haproxy {\"backendHost\":\"\"}"}));
  // The header carries the access token in the AES string form (computed
  // with the openssl command-line tool).
  EXPECT_EQ(token_, "Xov1d5Q20BZVh3bfOMOWEDowqqYLo/1yXvsJg4mbqNtYgVIyZUQBdUzAmNNLyaE+");

  // A member with only ip, role and heartbeatTime: heartbeat 60 gives 00:01:00 in UTC, and its ip
  // matches current, so it is blue.
  Answer(200, R"({"current":{"ip":"10.0.0.5"},"members":[{"ip":"10.0.0.5","role":"master",)"
              R"("heartbeatTime":60}]})");
  const std::string sep = "+--------+------+-----------+----------------+--------+-----------"
                          "+-------------------+\n";
  const ModeOutput out = GetClusterInfo(client);
  EXPECT_TRUE(out.ok);
  const std::string& info = out.text;
  EXPECT_TRUE(info.starts_with(sep)) << info;
  // The text ends with the table's own line feed after the last border and one more added by
  // Succeeded.
  EXPECT_TRUE(info.ends_with("|\x1b[;22m1970-01-01 00:01:00\x1b[0m|\n" + sep + "\n")) << info;
  EXPECT_NE(info.find("|\x1b[34;22m10.0.0.5\x1b[0m|"), std::string::npos) << info;

  // A body that does not decode fails with the client's own text, not the server's.
  Answer(200, "not json");
  EXPECT_EQ(GetClusterInfo(client), Failed("invalid response data\n"));
}

TEST_F(ControlClientModes, Failures) {
  ControlClient client(settings_);
  // Bad pairs: nothing is sent.
  for (const std::string pairs : {"print_server_log=true", "", "a:b:c", "a:b,", "a:1,b"}) {
    EXPECT_EQ(SetRuntimeParam(client, pairs).text,
              "[ERROR] parameter setting format error, you can use: velko-operator -s "
              "param=key1:value1,key2:value2\n")
        << pairs;
  }
  // "a=b" has no colon, so it splits into one part and fails.
  EXPECT_FALSE(SetRuntimeParam(client, "a=b").ok);
  EXPECT_TRUE(Seen().empty());

  // A refusal prints the answer's body.
  Answer(401, "invalid request");
  // Every mode turns a non-200 status into "[ERROR] " plus the body, whatever the status.
  EXPECT_EQ(GetClusterInfo(client), Failed("[ERROR] invalid request\n"));
  EXPECT_EQ(SetRuntimeParam(client, "a:b"), Failed("[ERROR] invalid request\n"));
  EXPECT_EQ(ConfigHaproxy(client, "10.0.0.1"), Failed("[ERROR] invalid request\n"));
  Answer(503, "add backend information failed");
  EXPECT_EQ(ConfigHaproxy(client, "10.0.0.1"), Failed("[ERROR] add backend information failed\n"));

  // Nobody listening, or a token key the cipher refuses.
  ControlSettings closed = settings_;
  // A free port with no listener: the connection fails and the generic request error is printed.
  closed.Port = static_cast<std::uint16_t>(kit::testing::FreePort());
  ControlClient nobody(closed);
  ControlSettings bad_key = settings_;
  bad_key.TokenKey = "short";
  // Encrypt refuses the short key, so these calls fail before connecting.
  ControlClient refused(bad_key);
  for (ControlClient* c : {&nobody, &refused}) {
    EXPECT_EQ(GetClusterInfo(*c), Failed("[ERROR] request error\n"));
    EXPECT_EQ(SetRuntimeParam(*c, "a:b"), Failed("[ERROR] request error\n"));
    EXPECT_EQ(ConfigHaproxy(*c, "10.0.0.1"), Failed("[ERROR] request error\n"));
  }
  // Four requests reached the server, the three answered 401 and the one answered 503; neither
  // broken client reached it.
  EXPECT_EQ(Seen().size(), 4u);
}

// Wildcards map to the loopback of their family; a bare IPv6 address gets brackets, while a
// bracketed one and host names pass unchanged.
TEST(ControlDialHost, WildcardsDialLoopback) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "127.0.0.1"},         {"0.0.0.0", "127.0.0.1"}, {"127.0.0.1", "127.0.0.1"},
      {"10.1.2.3", "10.1.2.3"},  {"db-host", "db-host"},   {"::", "[::1]"},
      {"::1", "[::1]"},          {"[fe80::1]", "[fe80::1]"},
  };
  for (const auto& [listen, dial] : cases) EXPECT_EQ(DialHost(listen), dial) << listen;
}

// Checks the defaults that an empty store gives, and that each control.* key overrides its field.
TEST(ControlSettingsRead, ReadFromConfiguration) {
  config::Store conf;
  const ControlSettings d = ReadControlSettings(conf);
  EXPECT_EQ(d.ListenHost, "127.0.0.1");
  EXPECT_EQ(d.Port, 9999);
  EXPECT_EQ(d.TokenKey, "7C3F0A9D5E2B8146F0D3A7C95B1E4D62");
  EXPECT_EQ(d.AccessToken, "5D95DEFFDAF7DAE9EA06F4876E8C1B67");
  conf.Set("control.listen_host", "0.0.0.0");
  conf.Set("control.port", "19999");
  conf.Set("control.token_key", "k");
  conf.Set("control.access_token", "t");
  const ControlSettings s = ReadControlSettings(conf);
  EXPECT_EQ(s.ListenHost, "0.0.0.0");
  EXPECT_EQ(s.Port, 19999);
  EXPECT_EQ(s.TokenKey, "k");
  EXPECT_EQ(s.AccessToken, "t");
}

}  // namespace
}  // namespace velko::backend
