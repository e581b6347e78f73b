// operator_load: a read operation (GetQueues) through the whole broker
// operator, beside the same broker calls made directly, in the same run.
//
//   operator_load [--requests N] [--connections K] [--max-seconds S]
//                 [--log-level LEVEL]
//
// A broker stand-in runs in-process on loopback with one message VPN holding
// 20 queues. K client threads each keep one connection open and send N/K
// requests one after another. Two targets, in this order:
//   direct    per request, the two calls the operator makes for GetQueues:
//             the SEMP v1 show-redundancy POST and the SEMP v2 GET of the
//             VPN's queues (count 10), both with Basic authentication,
//             through the same HTTP client the operator uses;
//   operator  the broker operator started in-process as its run command
//             starts it (password decrypted, broker probed, framework in the
//             broker form with the redundancy gate and the 18 routes), with
//             frames of the event ID GetQueues posted to its callback
//             server: frame in, gate, routing, logging, validation, the
//             operation, the reply template, frame out.
// The last line gives the operator's extra time per request over the direct
// calls, (1/rps_operator - 1/rps_direct) / (1/rps_direct), against its
// target of 50%. The logger writes to a temporary folder at --log-level
// (default info, as the operator is deployed) for both targets.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench/load.h"
#include "brask-binary-operator/config/config.h"
#include "brask-binary-operator/handler/services.h"
#include "brask-binary-operator/mesh/plenk.h"
#include "brask-binary-operator/solace/local_clients.h"
#include "kit/common/base64.h"
#include "kit/common/frame.h"
#include "kit/common/message.h"
#include "kit/net/http_client.h"
#include "kit/trusk/callback/link.h"
#include "testing/config_secret.h"
#include "testing/fake_broker.h"

namespace {

namespace cb = kit::trusk::callback;

constexpr std::string_view kUser = "admin";
constexpr std::string_view kPassword = "bench-secret";

std::string RequestFrame() {
  kit::Message m;
  m.ID = 7;
  m.SetTopicValue(kit::topic::kType, "OPS");
  m.SetAppProperty("action", "GetQueues");
  m.SetAppProperty("traceId", "BENCH0000000000000000000000000001");
  m.Body = R"({"vpnName":"bench","count":10})";
  kit::ProtoMessage pm = kit::MsgToProtocolMsg(m);
  pm.NeedReply = true;
  return kit::ProtoMsg2String(pm, nullptr);
}

// The operator's answer to one request, or an empty text.
std::string Answer(std::uint16_t port, const std::string& frame) {
  kit::net::HttpClient client;
  auto r = client.Do({"POST", "http://127.0.0.1:" + std::to_string(port) + "/v1/newmsg",
                      {{"v", "1"}}, frame});
  if (!r || r->status != 200) return "";
  auto pm = kit::String2protoMsg(r->body);
  if (!pm) return "";
  auto msg = kit::ProtocolMsgToMsg(*pm);
  return msg ? (*msg)->Body : "";
}

}  // namespace

int main(int argc, char** argv) {
  bench::LoadConfig cfg;
  cfg.requests = 40000;
  std::string level = "info";
  if (!bench::ParseLoadArgs(argc, argv, cfg, [&](int& i) {
        if (std::string_view(argv[i]) != "--log-level" || i + 1 >= argc) return false;
        level = argv[++i];
        return true;
      })) {
    std::fprintf(stderr,
                 "usage: %s [--requests N] [--connections K] [--max-seconds S] "
                 "[--log-level LEVEL]\n",
                 argv[0]);
    return 2;
  }
  const std::filesystem::path log_dir = bench::QuietLogger("operator_load", level.c_str());
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "operator_load: %s\n", what.c_str());
    std::fflush(nullptr);
    std::error_code ec;
    if (!log_dir.empty()) std::filesystem::remove_all(log_dir, ec);
    std::_Exit(1);
  };

  kit::testing::FakeBroker::Options bo;
  bo.user = kUser;
  bo.password = kPassword;
  kit::testing::FakeBroker broker(bo);
  if (auto r = broker.Start(); !r) fail(r.error().Text());
  if (auto r = broker.SeedVpn("bench"); !r) fail(r.error().Text());
  for (int i = 0; i < 20; ++i) {
    if (auto r = broker.SeedQueue("bench", "queue-" + std::to_string(i)); !r) fail(r.error().Text());
  }

  auto& conf = brask::config::Conf;
  conf.solace.emplace();
  conf.solace->host = broker.address();
  conf.solace->schema = "http";
  conf.solace->base_path.config = "/SEMP/v2/config";
  conf.solace->user = kUser;
  conf.solace->password = kit::testing::EncryptConfigPassword(kPassword, conf.solace->password_key);
  conf.solace->broker_id = "bench";
  conf.log.emplace();
  conf.remote.emplace();
  conf.remote->address = "http://127.0.0.1:1";

  std::printf("GetQueues (10 of 20 queues) over %d keep-alive connections, %llu requests\n",
              cfg.connections, static_cast<unsigned long long>(cfg.requests));
  bench::PrintHeader();

  // Direct: the gate's SEMP v1 call and the SEMP v2 read, as the operator
  // sends them.
  const std::string v1_url = "http://" + broker.address() + "/SEMP";
  const std::string v2_url = broker.ConfigUrl() + "/msgVpns/bench/queues?count=10";
  const std::string auth =
      "Basic " + kit::Base64Encode(std::string(kUser) + ":" + std::string(kPassword));
  // One HTTP client for the direct calls and the operator's broker calls,
  // as the operator shares one for all of them.
  auto* broker_http = new kit::net::HttpClient();
  kit::net::HttpClient& http = *broker_http;
  bench::ResetPeakRss();
  bench::Figures direct = bench::Drive(cfg, [&](int) -> bench::Once {
    return [&](bool&) {
      auto a = http.Do({"POST", v1_url, {{"Authorization", auth}},
                        "<rpc><show><redundancy></redundancy></show></rpc>"});
      if (!a || a->status != 200) return false;
      auto b = http.Do({"GET", v2_url, {{"Accept", "application/json"}, {"Authorization", auth}},
                        ""});
      return b && b->status == 200;
    };
  });
  bench::Print("direct", direct);

  cb::UseEphemeralCallbackPortForTest(true);
  auto services = brask::handler::NewServices(*conf.solace, broker_http);
  auto clients = brask::solace::InitDefaultSEMPClient(services->solace, broker_http);
  if (!clients) fail(clients.error().Text());
  services->semp.store(clients->semp);
  services->rpc.store(clients->rpc);
  // The gate prints every reply to standard output: keep it off the figures.
  std::fflush(stdout);
  const int saved_out = ::dup(1);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, 1);
  if (auto r = brask::mesh::InitPlenk(*conf.remote, services); !r) fail(r.error().Text());
  const std::uint16_t port = cb::WaitCallbackServerPort(std::chrono::seconds(10));
  if (port == 0) fail("the operator's callback server did not start");
  const std::string frame = RequestFrame();
  const std::string first = Answer(port, frame);
  if (first.find(R"("queueName":"queue-)") == std::string::npos) {
    fail("unexpected reply: " + first);
  }
  bench::ResetPeakRss();
  bench::Figures op = bench::Drive(cfg, [&](int) {
    return bench::HttpPoster(port, "/v1/newmsg", frame, {{"v", "1"}});
  });
  std::fflush(stdout);
  ::dup2(saved_out, 1);
  bench::Print("operator", op);

  bench::PrintExtraCost(direct, op, "the direct broker calls", cfg.connections, 50.0);
  std::fflush(nullptr);
  std::error_code ec;
  if (!log_dir.empty()) std::filesystem::remove_all(log_dir, ec);
  std::_Exit(direct.failed + op.failed == 0 ? 0 : 1);
}
