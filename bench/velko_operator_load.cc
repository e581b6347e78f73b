// velko_operator_load: DATABASES_QUERY through the whole database operator,
// beside the same statement run directly with libmariadb, in the same run.
//
//   velko_operator_load <env file of testing/services/mariadb>
//                       [--requests N] [--connections K] [--max-seconds S]
//                       [--rounds R]
//
// Each round of each target runs in a process of its own (this program again,
// with BENCH_ONLY naming the target), the targets taking turns round by
// round: in one process, a target run after another one measured up to a
// fifth slower than alone. BENCH_ONLY=direct|hop|operator runs that target
// alone in this process (the others print zeros), e.g. under a profiler.
//
// K client threads each send N/K requests one after another; each target
// runs R rounds (default 5) and its best round is reported. The verdict is
// the median, over the rounds, of the operator's extra time over the hop run
// just before it: the machine's speed drifts from minute to minute on a
// shared host, and a pair of neighbouring rounds sees about the same
// machine. Three targets, in this order:
//   direct    the operator's statement on the schema list, on one libmariadb
//             connection per client thread, the whole result read;
//   hop       the same signed frames posted to the framework's callback
//             server, whose executor runs the same statement on a libmariadb
//             connection of its own thread and answers at once: the loopback
//             HTTP hop every request of the platform takes, with none of the
//             operator's code;
//   operator  the database operator's request gate, route table and handlers
//             started in-process as the program starts them (pool of the
//             configured size on the same server), with signed frames of
//             DATABASES_QUERY posted to its callback server: frame in, gate
//             (signature, executor choice, masked request log line), routing,
//             body decoding, the handler with its log and SQL lines, the
//             reply template, frame out.
// The frames go straight to the operator's callback server, as the sidecar
// delivers them: the sidecar's own hop belongs to the sidecar, not to the
// operator, so the operator's cost is its HTTP hop, its request path and the
// pool against one statement on a connection of the client's own.
// Extra time per request is (1/rps_b - 1/rps_a) / (1/rps_a). The hop's figure
// over the direct statement is what the architecture costs on the machine
// (two more sleeps and wake-ups per request); the last line gives the
// operator's own extra time over the hop, against its target of 25%. The logger writes at info
// level, as the operator is deployed (BENCH_LOG_LEVEL names another), to a temporary folder, with
// the program's queued file writes; BENCH_KEEP_LOG keeps the folder to read.
#include <mysql.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/services.h"
#include "bench/load.h"
#include "kit/common/frame.h"
#include "kit/common/message.h"
#include "kit/log/log.h"
#include "kit/log/queued.h"
#include "kit/net/http_client.h"
#include "kit/trusk/callback/link.h"
#include "orvix-common/crypto/signature.h"
#include "velko-binary-operator/pkg/common/member_cache.h"
#include "velko-binary-operator/pkg/common/runtime_params.h"
#include "velko-binary-operator/pkg/config/store.h"
#include "velko-binary-operator/pkg/handlers/handlers.h"
#include "velko-binary-operator/pkg/mysql/base_operator.h"
#include "velko-binary-operator/pkg/remote/server/server.h"

namespace {

namespace cb = kit::trusk::callback;

constexpr const char* kKey = "bench-signing-16";
constexpr const char* kStatement =
    "SELECT CATALOG_NAME, DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME, SCHEMA_NAME, "
    "SQL_PATH FROM information_schema.SCHEMATA";

std::string RequestFrame() {
  kit::Message m;
  m.ID = 7;
  m.SetTopicValue(kit::topic::kType, "OPS");
  m.SetAppProperty("operateType", "Api");
  m.SetAppProperty("action", "DATABASES_QUERY");
  m.SetAppProperty("executorChoiceType", "ip");
  m.SetAppProperty("executorIp", "127.0.0.1");
  m.SetAppProperty("traceId", "bench0000000000000000000000000001");
  m.SetAppProperty("requestTime", "1765765765000");
  m.SetAppProperty("signature", orvix::crypto::SignatureByBytes(kKey, "", "1765765765000"));
  m.Body = "{}";
  kit::ProtoMessage pm = kit::MsgToProtocolMsg(m);
  pm.NeedReply = true;
  return kit::ProtoMsg2String(pm, nullptr);
}

// The operator's own extra time over the hop that the issue allows.
constexpr double kTargetPct = 25.0;

void PrintTargets() {
  std::printf(
      "direct: the statement on libmariadb, one connection per client; hop: signed frames posted "
      "to the framework's callback server, whose executor runs the statement on libmariadb; "
      "operator: the same frames posted to the operator's callback server (no sidecar hop), its "
      "gate, handler and pool\n");
}

// The hop's and the operator's cost over the direct statement, and the
// operator's own extra time over the hop against its target.
void PrintSummary(const bench::Figures& direct, const bench::Figures& relay,
                  const bench::Figures& op, int connections, double target_pct) {
  auto extra = [](const bench::Figures& a, const bench::Figures& b) {
    return a.rate() > 0 && b.rate() > 0 ? (a.rate() / b.rate() - 1.0) * 100.0 : 0.0;
  };
  std::printf(
      "over the direct statement: the hop alone %+.1f%%, the operator %+.1f%% (what a loopback "
      "HTTP hop costs on this machine, before any operator code)\n",
      extra(direct, relay), extra(direct, op));
  bench::PrintExtraCost(relay, op, "the hop with the statement", connections, target_pct);
}

// The operator's extra time over the hop round by round (each operator
// round beside the hop round run just before it), and their median against
// the target: the run's verdict.
void PrintPaired(std::vector<double> extras, int connections, double target_pct) {
  std::printf("operator extra cost over the hop, round by round:");
  for (double e : extras) std::printf(" %+.1f%%", e);
  std::printf("\n");
  if (extras.empty()) {
    std::printf("operator extra cost per request, median of the rounds: not measured\n");
    return;
  }
  std::sort(extras.begin(), extras.end());
  const std::size_t n = extras.size();
  const double median = n % 2 == 1 ? extras[n / 2] : (extras[n / 2 - 1] + extras[n / 2]) / 2.0;
  std::printf(
      "operator extra cost per request, median of the rounds: %+.1f%% of the hop with the "
      "statement (at %d connections; target <= %.0f%%): %s\n",
      median, connections, target_pct, median <= target_pct ? "met" : "MISSED");
}

// Runs this program again with BENCH_ONLY=target and one round, and reads
// the target's figures from its table line; the child's other output is
// dropped. Failing to run it counts the round's requests as failed.
bench::Figures RunApart(const char* target, const std::vector<std::string>& args) {
  int fds[2];
  bench::Figures f;
  if (::pipe(fds) != 0) return f;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("BENCH_ONLY", target, 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  const std::string head = std::string(target) + " ";
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.rfind(head, 0) != 0) continue;
    unsigned long long done = 0, failed = 0;
    double rate = 0, p50 = 0, p99 = 0, peak_mib = -1;
    if (std::sscanf(line.c_str() + head.size(), "%llu %llu %lf %lf %lf %lf", &done, &failed, &rate,
                    &p50, &p99, &peak_mib) == 6) {
      f.done = done;
      f.failed = failed;
      f.seconds = rate > 0 ? static_cast<double>(done) / rate : 0;
      f.p50_us = p50;
      f.p99_us = p99;
      f.peak_kib = peak_mib < 0 ? -1 : static_cast<long>(peak_mib * 1024.0);
    }
  }
  if (f.done == 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "velko_operator_load: the %s round failed:\n%s", target, out.c_str());
    f.failed += 1;
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  bench::LoadConfig cfg;
  // Rounds of a few seconds: the sidecar holds its connections open, so the
  // steady state is what counts; rounds of half a second spread by a third
  // from run to run on a shared virtual machine.
  cfg.requests = 100000;
  int rounds = 5;
  // The options follow the env file: argv[1] takes the place of a program name.
  char** opts = argv + 1;
  const int nopts = argc - 1;
  if (argc < 2 || !bench::ParseLoadArgs(nopts, opts, cfg, [&](int& i) {
        if (std::strcmp(opts[i], "--rounds") != 0 || i + 1 >= nopts) return false;
        rounds = std::atoi(opts[++i]);
        return rounds > 0;
      })) {
    std::fprintf(stderr,
                 "usage: %s <env file> [--requests N] [--connections K] [--max-seconds S] "
                 "[--rounds R]\n",
                 argv[0]);
    return 2;
  }
  if (std::getenv("BENCH_ONLY") == nullptr) {
    std::vector<std::string> args{argv[0], argv[1], "--requests", std::to_string(cfg.requests),
                                  "--connections", std::to_string(cfg.connections),
                                  "--max-seconds", std::to_string(cfg.max_seconds), "--rounds",
                                  "1"};
    std::printf(
        "DATABASES_QUERY over %d keep-alive connections, %llu requests, best of %d rounds per "
        "target, each round in a process of its own, the targets taking turns\n",
        cfg.connections, static_cast<unsigned long long>(cfg.requests), rounds);
    PrintTargets();
    std::fflush(stdout);
    const char* targets[] = {"direct", "hop", "operator"};
    bench::Figures best[3];
    std::vector<double> paired;  // the operator's extra over the hop, per round
    for (int r = 0; r < rounds; ++r) {
      bench::Figures round[3];
      for (int t = 0; t < 3; ++t) {
        bench::Figures f = RunApart(targets[t], args);
        round[t] = f;
        const std::uint64_t failed = best[t].failed + f.failed;
        const long peak = std::max(best[t].peak_kib, f.peak_kib);
        if (r == 0 || f.rate() > best[t].rate()) best[t] = f;
        best[t].failed = failed;
        best[t].peak_kib = peak;
      }
      if (round[1].rate() > 0 && round[2].rate() > 0) {
        paired.push_back((round[1].rate() / round[2].rate() - 1.0) * 100.0);
      }
    }
    bench::PrintHeader();
    bench::Print("direct", best[0]);
    bench::Print("hop", best[1]);
    bench::Print("operator", best[2]);
    PrintSummary(best[0], best[1], best[2], cfg.connections, -1);
    PrintPaired(paired, cfg.connections, kTargetPct);
    std::fflush(nullptr);
    return best[0].failed + best[1].failed + best[2].failed == 0 ? 0 : 1;
  }
  auto env = kit::testing::ReadServiceEnv(argv[1]);
  const std::string user = env["MARIADB_ROOT_USER"];
  const std::string password = env["MARIADB_ROOT_PASSWORD"];
  const unsigned port = static_cast<unsigned>(std::atoi(env["MARIADB_PORT"].c_str()));
  const std::filesystem::path log_dir = bench::QuietLogger("velko_operator_load", std::getenv("BENCH_LOG_LEVEL") ? std::getenv("BENCH_LOG_LEVEL") : "info");
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "velko_operator_load: %s\n", what.c_str());
    std::fflush(nullptr);
    std::error_code ec;
    if (std::getenv("BENCH_KEEP_LOG") != nullptr) {
      kit::log::Flush();
    } else if (!log_dir.empty()) {
      std::filesystem::remove_all(log_dir, ec);
    }
    std::_Exit(1);
  };

  std::printf(
      "DATABASES_QUERY over %d keep-alive connections, %llu requests, best of %d rounds per "
      "target\n",
      cfg.connections, static_cast<unsigned long long>(cfg.requests), rounds);
  PrintTargets();
  bench::PrintHeader();

  // The client threads connect at once: the library is set up before them,
  // and the list of their connections is shared under a lock.
  mysql_library_init(0, nullptr, nullptr);
  std::vector<MYSQL*> conns;
  std::mutex conns_mu;
  const char* only = std::getenv("BENCH_ONLY");
  auto best = [&](const char* target, const std::function<bench::Figures()>& round) {
    if (only != nullptr && std::strcmp(only, target) != 0) return bench::Figures{};
    return bench::Best(rounds, round);
  };
  bench::ResetPeakRss();
  bench::Figures direct = best("direct", [&] { return bench::Drive(cfg, [&](int) -> bench::Once {
    MYSQL* m = mysql_init(nullptr);
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
    if (!mysql_real_connect(m, "127.0.0.1", user.c_str(), password.c_str(), nullptr, port, nullptr,
                            0)) {
      fail(std::string("connect: ") + mysql_error(m));
    }
    {
      std::lock_guard lock(conns_mu);
      conns.push_back(m);
    }
    return [m](bool&) {
      if (mysql_real_query(m, kStatement, std::strlen(kStatement)) != 0) return false;
      MYSQL_RES* res = mysql_store_result(m);
      if (!res) return false;
      bool some = mysql_num_rows(res) > 0;
      while (mysql_fetch_row(res) != nullptr) {
      }
      mysql_free_result(res);
      return some;
    };
  }); });
  bench::Print("direct", direct);
  for (MYSQL* m : conns) mysql_close(m);

  bench::Figures relay;
  // The hop alone: the callback server with an executor that runs the same
  // statement on a libmariadb connection of its thread and answers at once.
  {
    class Relay : public bench::EchoExecutor {
     public:
      Relay(std::string user, std::string password, unsigned port)
          : user_(std::move(user)), password_(std::move(password)), port_(port) {}
      kit::Result<kit::MessagePtr> Handle(const kit::Context&, kit::MessagePtr) override {
        thread_local MYSQL* m = nullptr;
        if (m == nullptr) {
          m = mysql_init(nullptr);
          unsigned proto = MYSQL_PROTOCOL_TCP;
          mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
          mysql_real_connect(m, "127.0.0.1", user_.c_str(), password_.c_str(), nullptr, port_,
                             nullptr, 0);
        }
        auto reply = kit::NewMessage();
        if (mysql_real_query(m, kStatement, std::strlen(kStatement)) == 0) {
          if (MYSQL_RES* res = mysql_store_result(m)) {
            while (mysql_fetch_row(res) != nullptr) {
            }
            mysql_free_result(res);
            reply->Body = R"({"name":"information_schema"})";
          }
        }
        return reply;
      }
     private:
      std::string user_, password_;
      unsigned port_;
    };
    cb::UseEphemeralCallbackPortForTest(true);
    if (auto r = cb::RegisterCallbackExecutor(std::make_shared<Relay>(user, password, port)); !r) {
      fail(r.error().Text());
    }
    const std::uint16_t relay_port = cb::WaitCallbackServerPort(std::chrono::seconds(10));
    if (relay_port == 0) fail("the hop's callback server did not start");
    bench::ResetPeakRss();
    relay = best("hop", [&] {
      return bench::Drive(cfg, [&](int) {
        return bench::HttpPoster(relay_port, "/v1/newmsg", RequestFrame(), {{"v", "1"}});
      });
    });
    bench::Print("hop", relay);
    cb::ResetLinkForTest();
  }

  // The operator's objects, as its start-up makes them.
  kit::log::SetQueuedWrites(true);
  velko::mysql::ConnectOptions o;
  o.Port = port;
  o.User = user;
  o.Password = password;
  auto pool = velko::mysql::Pool::Create(o);
  if (!pool) fail(pool.error().Text());
  (*pool)->SetMaxOpenConns(2 * cfg.connections);
  (*pool)->SetMaxIdleConns(2 * cfg.connections);
  auto* slot = new velko::mysql::PoolSlot();
  slot->Set(std::move(*pool));
  auto* conf = new velko::config::Store();
  conf->Set("remote.signature_key", kKey);
  velko::common::MemberCache& members = velko::common::NewMemberCache();
  members.InitCurrentMember("bench-127.0.0.1", "127.0.0.1", "master", "ONLINE", "ONLINE");
  velko::server::GateServices gs;
  gs.members = &members;
  gs.conf = conf;
  gs.params = &velko::common::GetRuntimeParams();
  kit::handler::config::ServiceConfigs sc;
  sc.ServerAddress = "127.0.0.1:1";
  sc.CommType = "mesh";
  cb::UseEphemeralCallbackPortForTest(true);
  auto gate = std::make_shared<velko::server::callbackHandleWrapper>(std::move(sc), std::move(gs));
  auto services = std::make_shared<velko::handlers::Services>(
      velko::handlers::Services{&members, conf, slot});
  if (auto r = gate->Listen(services); !r) fail(r.error().Text());
  const std::uint16_t cb_port = cb::WaitCallbackServerPort(std::chrono::seconds(10));
  if (cb_port == 0) fail("the operator's callback server did not start");

  const std::string frame = RequestFrame();
  {
    kit::net::HttpClient client;
    auto r = client.Do({"POST", "http://127.0.0.1:" + std::to_string(cb_port) + "/v1/newmsg",
                        {{"v", "1"}}, frame});
    std::string body;
    if (r && r->status == 200) {
      if (auto pm = kit::String2protoMsg(r->body)) {
        if (auto msg = kit::ProtocolMsgToMsg(*pm)) body = (*msg)->Body;
      }
    }
    if (body.find(R"("name":"information_schema")") == std::string::npos) {
      fail("unexpected reply: " + body);
    }
  }
  bench::ResetPeakRss();
  bench::Figures op = best("operator", [&] {
    return bench::Drive(cfg, [&](int) {
      return bench::HttpPoster(cb_port, "/v1/newmsg", frame, {{"v", "1"}});
    });
  });
  bench::Print("operator", op);

  PrintSummary(direct, relay, op, cfg.connections, kTargetPct);
  std::fflush(nullptr);
  std::error_code ec;
  if (std::getenv("BENCH_KEEP_LOG") != nullptr) {
    // The log as the run left it, to read its lines.
    kit::log::Flush();
    std::fprintf(stderr, "log kept in %s\n", log_dir.c_str());
  } else if (!log_dir.empty()) {
    std::filesystem::remove_all(log_dir, ec);
  }
  std::_Exit(direct.failed + relay.failed + op.failed == 0 ? 0 : 1);
}
