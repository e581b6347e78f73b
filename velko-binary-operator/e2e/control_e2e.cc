// The control server of the real program and its client modes, each run as
// the program itself: -i, -s and -config_haproxy against an operator that is
// starting up (its database never answers, so it waits in the start
// sequence while the control server serves), and -config_haproxy steering a
// real haproxy through the Data Plane API stand-in. The control server
// listens on a loopback address and port other than the defaults, which the
// client modes read from the same app.toml; a mode that fails ends with
// status 1.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kit/net/http_client.h"
#include "kit/net/http_server.h"
#include "testing/fake_dataplane.h"
#include "testing/fake_sidecar.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using kit::testing::ChildProcess;
using kit::testing::FakeDataPlane;
using kit::testing::ReadFile;

constexpr const char* kControlHost = "127.0.0.2";

class ControlModes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The database the operator reaches through haproxy: any TCP listener.
    database_ = std::make_unique<kit::net::HttpServer>();
    database_->HandlePrefix("", "/", [](const auto&, auto& resp) { resp.body = "reached"; });
    ASSERT_TRUE(database_->Start());

    FakeDataPlane::Options o;
    o.password = "dp-pass";
    o.haproxy = "/usr/sbin/haproxy";
    o.work_dir = dir_.path() + "/haproxy";
    dataplane_ = std::make_unique<FakeDataPlane>(o);
    front_port_ = kit::testing::FreePort();
    ASSERT_TRUE(dataplane_->AddFrontend("mysql_front", "127.0.0.1:" + std::to_string(front_port_),
                                        "mysql_back"));
    ASSERT_TRUE(dataplane_->AddBackend("mysql_back"));
    // Pointing at an address where nothing listens.
    ASSERT_TRUE(dataplane_->AddServer("mysql_back",
                                      {"master", "127.0.0.2", database_->port(), "", 100}));
    ASSERT_TRUE(dataplane_->Start());

    ASSERT_TRUE(sidecar_.Start());
    control_port_ = kit::testing::FreePort();
    conf_ = dir_.path() + "/app.toml";
    ASSERT_TRUE(kit::testing::WriteFile(dir_.path() + "/role.toml", "role = \"slave\"\n"));
    ASSERT_TRUE(kit::testing::WriteFile(
        conf_,
        "cluster_id = \"c1\"\ncluster_type = \"single\"\nlocal_ip = \"127.0.0.1\"\n"
        "role_file_path = \"" + dir_.path() + "/role.toml\"\n"
        "[remote]\nserver_addr = \"" + sidecar_.address() + "\"\nport = " +
            std::to_string(kit::testing::FreePort()) + "\n"
        "[mysql]\nhost = \"127.0.0.1:" + std::to_string(kit::testing::FreePort()) + "\"\n"
        "[proxy]\ndataplane_apihost = \"" + dataplane_->BaseUrl() + "\"\n"
        "username = \"admin\"\npassword = \"dp-pass\"\nbackend_name = \"mysql_back\"\n"
        "server_name = \"master\"\nbackend_port = " + std::to_string(database_->port()) + "\n"
        "[control]\nlisten_host = \"" + kControlHost + "\"\nport = " +
            std::to_string(control_port_) + "\n"
        "[log]\nlog_file_rootpath = \"" + dir_.path() + "/log\"\nlog_file = \"op.log\"\n"
        "log_level = \"info\"\nconsole = true\n"));
    op_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{OPERATOR_BIN, "-c", conf_, "-encrypt_config=false",
                                 "-hot_refresh=false"},
        dir_.path() + "/op.err", std::map<std::string, std::string>{{"INSTANCE_ID", "t"}});
    // The control server is listening once the start sequence begins.
    ASSERT_FALSE(op_->WaitLine(">>>init member cache...", 30s).empty())
        << op_->Output() << ReadFile(dir_.path() + "/op.err");
  }

  kit::testing::RunOutcome Mode(std::vector<std::string> args, std::string conf = "") {
    args.insert(args.begin(), {OPERATOR_BIN, "-c", conf.empty() ? conf_ : conf});
    return kit::testing::RunToEnd(args, dir_.path());
  }
  // A configuration for the client modes alone.
  std::string ClientConf(const std::string& name, const std::string& control) {
    const std::string path = dir_.path() + "/" + name;
    EXPECT_TRUE(kit::testing::WriteFile(path, "[control]\n" + control));
    return path;
  }
  std::string Log() { return ReadFile(dir_.path() + "/log/t/op.log") + op_->Output(); }
  // What a connection to haproxy's frontend reaches.
  std::string ThroughHaproxy() {
    kit::net::HttpClient client;
    kit::net::HttpClient::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(front_port_) + "/";
    auto r = client.Do(req, 10s);
    return r ? r->body : "failed: " + r.error().text;
  }

  kit::testing::TempDir dir_{"velko-control"};
  std::unique_ptr<kit::net::HttpServer> database_;
  std::unique_ptr<FakeDataPlane> dataplane_;
  kit::testing::FakeSidecar sidecar_;
  int front_port_ = 0;
  int control_port_ = 0;
  std::string conf_;
  std::unique_ptr<ChildProcess> op_;
};

TEST_F(ControlModes, InfoSetAndHaproxyAgainstTheProgram) {
  // -i: the own record, the only member so far.
  auto info = Mode({"-i"});
  EXPECT_EQ(info.status, 0) << info.out << info.err;
  EXPECT_TRUE(info.out.starts_with("+---------+----+-----------+----------------+--------+"
                                   "-----------+-------------------+\n|\x1b[34;1mIp       \x1b[0m|"))
      << info.out;
  EXPECT_NE(info.out.find("|\x1b[34;22m127.0.0.1\x1b[0m|\x1b[;22m    \x1b[0m|"
                          "\x1b[32;22mONLINE     \x1b[0m|"),
            std::string::npos)
      << info.out;
  EXPECT_TRUE(info.out.ends_with("+\n\n")) << info.out;

  // -s: the switches reach the running operator.
  auto set = Mode({"-s", "-param", "print_metric_log:true,custom:x"});
  EXPECT_EQ(set.out, "set parameter success\n");
  EXPECT_EQ(set.status, 0);
  auto bad = Mode({"-s", "-param", "print_metric_log=true"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out,
            "[ERROR] parameter setting format error, you can use: velko-operator -s "
            "param=key1:value1,key2:value2\n");
  EXPECT_NE(Log().find("set runtime option 'print_metric_log' to 'true'"), std::string::npos);
  EXPECT_NE(Log().find("set runtime option 'custom' to 'x'"), std::string::npos);
  EXPECT_EQ(Log().find("print_metric_log=true"), std::string::npos);

  // -config_haproxy: haproxy routes to the database from then on.
  EXPECT_NE(ThroughHaproxy(), "reached");
  const int starts = dataplane_->HaproxyStarts();
  auto steer = Mode({"-config_haproxy", "-backend_host", "127.0.0.1"});
  EXPECT_EQ(steer.out, "config haproxy success\n");
  EXPECT_EQ(steer.status, 0);
  EXPECT_EQ(dataplane_->Servers("mysql_back"),
            (std::vector<FakeDataPlane::ServerEntry>{
                {"master", "127.0.0.1", database_->port(), "", 100}}));
  EXPECT_EQ(dataplane_->HaproxyStarts(), starts + 1);
  EXPECT_EQ(ThroughHaproxy(), "reached");
  // Asked again for the same host: nothing is reloaded.
  EXPECT_EQ(Mode({"-config_haproxy", "-backend_host", "127.0.0.1"}).out,
            "config haproxy success\n");
  EXPECT_EQ(dataplane_->HaproxyStarts(), starts + 1);
}

TEST_F(ControlModes, RefusedAndUnreachable) {
  const std::string at = "listen_host = \"" + std::string(kControlHost) + "\"\n";
  const std::string port = "port = " + std::to_string(control_port_) + "\n";
  const std::string wrong = ClientConf("wrong.toml", at + port + "access_token = \"0000\"\n");
  const std::string closed = ClientConf(
      "closed.toml", at + "port = " + std::to_string(kit::testing::FreePort()) + "\n");
  // The right port on the default address, where the server does not listen.
  const std::string elsewhere = ClientConf("elsewhere.toml", port);
  for (const auto& [conf, want] : {std::pair{wrong, "[ERROR] invalid request\n"},
                                   std::pair{closed, "[ERROR] request error\n"},
                                   std::pair{elsewhere, "[ERROR] request error\n"}}) {
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"-i"}, std::vector<std::string>{"-s", "-param", "a:b"},
          std::vector<std::string>{"-config_haproxy", "-backend_host", "127.0.0.1"}}) {
      auto r = Mode(mode, conf);
      EXPECT_EQ(r.out, want) << conf << " " << mode[0];
      EXPECT_EQ(r.status, 1) << conf << " " << mode[0];
    }
  }
  EXPECT_NE(Log().find("token is invalid"), std::string::npos);
  // Nothing reached haproxy.
  EXPECT_EQ(dataplane_->Servers("mysql_back")[0].address, "127.0.0.2");
}

}  // namespace
