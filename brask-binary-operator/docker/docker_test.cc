/*
 * Runs the container-engine client against an in-process engine double over a Unix socket, plain
 * TCP and TLS, and checks both sides of each call: the requests and exec records the engine keeps,
 * the bytes typed into each process, and the lines read back from its framed output. Each test
 * builds its engine from Options, sets the containers it lists, starts it, and makes a client with
 * InitDockerClientFrom, or with InitDockerClient from the environment. The engine may not have
 * read the typed bytes when ExecContainerCmd returns, so checks on them first wait with WaitTyped
 * or WaitEnded. Exec indices and request lists count per engine, so tests that share one engine
 * compare against counts taken before.
 */
#include "brask-binary-operator/docker/docker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kit/net/http_types.h"
#include "testing/fake_engine.h"
#include "testing/http_recorder.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace brask::docker {
namespace {

using namespace std::chrono_literals;
using kit::testing::FakeEngine;

// The first command is started, not typed: its two words, the CLI path with its flag as one word
// and a lone carriage return, become the exec's Cmd unchanged. Every later command ends with the
// word "\r", so joining with one blank turns {"enable", "\r"} into "enable \r"; the four typed
// commands run together with nothing between them, which gives kSpoolTyped.
const Script kSpoolScript = {
    {"/usr/sw/loads/currentload/bin/cli -A", "\r"},
    {"enable", "\r"},
    {"configure", "\r"},
    {"hardware", "message-spool", "\r"},
    {"max-spool-usage", "15000", "\r"},
};
// What the four typed commands put on the process's input, byte for byte.
constexpr std::string_view kSpoolTyped =
    "enable \rconfigure \rhardware message-spool \rmax-spool-usage 15000 \r";

// A fresh folder for this test's files.
class TempDir : public kit::testing::TempDir {
 public:
  // Each test's folder carries this prefix; socket files and generated certificates are made
  // inside it.
  TempDir() : kit::testing::TempDir("brask_docker_test") {}
};

// An engine listening on a socket file in the test's folder; docker_host then gives the client
// that address.
FakeEngine::Options UnixEngine(const TempDir& dir) {
  FakeEngine::Options o;
  o.unix_socket = dir.path() + "/engine.sock";
  return o;
}

// An engine serving the shared test server certificate and checking client certificates against
// the shared test CA; the shared folder holds the ca.pem, cert.pem and key.pem the client reads.
FakeEngine::Options TlsEngine() {
  const auto& certs = kit::testing::GetTestCerts();
  FakeEngine::Options o;
  o.tls_cert_file = certs.server_cert;
  o.tls_key_file = certs.server_key;
  o.tls_client_ca_file = certs.ca;
  return o;
}

// A certificate folder whose client certificate the engine accepts but whose
// CA does not sign the engine's certificate.
std::string UntrustingCertDir(const TempDir& dir) {
  // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros only compile in functions
  // that return void. The second certificate set is made only for its ca.pem; the client
  // certificate and key stay the shared ones, so the engine accepts the client while the client's
  // CA does not vouch for the engine.
  const auto& certs = kit::testing::GetTestCerts();
  std::string other = dir.path() + "/other";
  auto made = kit::testing::MakeTestCerts(other);
  EXPECT_TRUE(made.has_value());
  std::string mixed = dir.path() + "/mixed";
  std::filesystem::create_directories(mixed);
  std::filesystem::copy_file(other + "/ca.pem", mixed + "/ca.pem");
  std::filesystem::copy_file(certs.client_cert, mixed + "/cert.pem");
  std::filesystem::copy_file(certs.client_key, mixed + "/key.pem");
  return mixed;
}

TEST(DockerTest, SpoolScriptOverEachTransport) {
  TempDir dir;
  const std::string untrusting = UntrustingCertDir(dir);
  const std::string certs = kit::testing::GetTestCerts().dir;
  struct Case {
    std::string name;
    FakeEngine::Options engine;
    std::string cert_path, tls_verify;
    bool ok;
  };
  // Only a non-empty DOCKER_TLS_VERIFY makes the client check the engine, so the untrusting folder
  // works with "" and fails with "1". The failing case still builds its client, since building
  // contacts nothing; the refusal shows at ExecContainerCmd.
  const Case cases[] = {
      {"unix socket", UnixEngine(dir), "", "", true},
      {"tcp", FakeEngine::Options(), "", "", true},
      {"tls, engine verified", TlsEngine(), certs, "1", true},
      {"tls, engine not verified", TlsEngine(), certs, "", true},
      {"tls, untrusted engine not verified", TlsEngine(), untrusting, "", true},
      {"tls, untrusted engine verified", TlsEngine(), untrusting, "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine per case, so the exec is index 0 and exactly three requests are recorded.
    FakeEngine engine(c.engine);
    auto broker = FakeEngine::MakeContainer("broker");
    engine.SetContainers({broker});
    ASSERT_TRUE(engine.Start().has_value());
    // Settings fields in order host, api_version, cert_path, tls_verify; the empty version falls
    // back to kDefaultApiVersion, which gives the "/v1.41" prefix checked below.
    auto init = InitDockerClientFrom({engine.docker_host(), "", c.cert_path, c.tls_verify});
    ASSERT_TRUE(init.has_value()) << init.error().Text();

    auto stream = ExecContainerCmd(**init, "broker", kSpoolScript);
    if (!c.ok) {
      EXPECT_FALSE(stream.has_value());
      continue;
    }
    ASSERT_TRUE(stream.has_value()) << stream.error().Text();
    // The three lines the started program writes, in its order; the prompts keep their trailing
    // blank because ReadLine strips only the line end.
    auto line = (*stream)->ReadLine();
    ASSERT_TRUE(line.has_value()) << line.error().Text();
    EXPECT_EQ(*line, kit::testing::kCliBanner);
    auto first = (*stream)->ReadLine();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, "broker> ");
    auto prompt = (*stream)->ReadLine();
    ASSERT_TRUE(prompt.has_value());
    EXPECT_EQ(*prompt, "broker# ");

    ASSERT_TRUE(engine.WaitTyped(0, kSpoolTyped.size(), 10s));
    auto execs = engine.Execs();
    ASSERT_EQ(execs.size(), 1u);
    EXPECT_EQ(execs[0].typed, kSpoolTyped);
    EXPECT_EQ(execs[0].container_id, broker.id);
    EXPECT_EQ(execs[0].cmd, kSpoolScript[0]);

    // Exactly three calls, the list, the exec's creation and its start; a fourth would be a retry
    // or an extra call.
    auto reqs = engine.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/v1.41/containers/json");
    // filters={"name":["broker"]}, escaped as a query component.
    EXPECT_EQ(reqs[0].query, "filters=%7B%22name%22%3A%5B%22broker%22%5D%7D");
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].path, "/v1.41/containers/" + broker.id + "/exec");
    // The create body attaches all three streams, asks for no terminal and no detach, passes the
    // first command verbatim as Cmd, and sends no user, environment or working folder.
    auto create = nlohmann::json::parse(reqs[1].body);
    EXPECT_EQ(create["AttachStdin"], true);
    EXPECT_EQ(create["AttachStdout"], true);
    EXPECT_EQ(create["AttachStderr"], true);
    EXPECT_EQ(create["Tty"], false);
    EXPECT_EQ(create["Detach"], false);
    EXPECT_EQ(create["Cmd"], nlohmann::json({"/usr/sw/loads/currentload/bin/cli -A", "\r"}));
    EXPECT_FALSE(create.contains("User") || create.contains("Env") ||
                 create.contains("WorkingDir"));
    EXPECT_EQ(reqs[2].method, "POST");
    EXPECT_EQ(reqs[2].path, "/v1.41/exec/" + execs[0].id + "/start");
    // The start asks to upgrade the connection to a raw stream, on which the typed input and the
    // framed output then travel; the body is compared as exact text, so field order and spacing
    // count.
    EXPECT_EQ(reqs[2].headers.Get("Connection"), "Upgrade");
    EXPECT_EQ(reqs[2].headers.Get("Upgrade"), "tcp");
    EXPECT_EQ(reqs[2].body, R"({"Detach":false,"Tty":false})");
  }
}

// One engine serves all three scripts, so the exec records are indexed 0 and 1 in order and the
// request count grows across them.
TEST(DockerTest, ScriptShapes) {
  TempDir dir;
  FakeEngine engine(UnixEngine(dir));
  engine.SetContainers({FakeEngine::MakeContainer("broker")});
  ASSERT_TRUE(engine.Start().has_value());
  auto client = InitDockerClientFrom({engine.docker_host(), "", "", ""});
  ASSERT_TRUE(client.has_value()) << client.error().Text();

  // One command: the process starts and nothing is typed into it.
  auto one = ExecContainerCmd(**client, "broker", {kSpoolScript[0]});
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  auto line = (*one)->ReadLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, kit::testing::kCliBanner);
  (*one)->Close();
  ASSERT_TRUE(engine.WaitEnded(0, 10s));
  EXPECT_EQ(engine.Execs()[0].typed, "");

  // Words join with one blank, empty words included; nothing else is added.
  auto odd = ExecContainerCmd(**client, "broker", {kSpoolScript[0], {"", "show", "", "\r"}, {"\r"}});
  ASSERT_TRUE(odd.has_value()) << odd.error().Text();
  const std::string want = " show  \r\r";
  ASSERT_TRUE(engine.WaitTyped(1, want.size(), 10s));
  EXPECT_EQ(engine.Execs()[1].typed, want);

  // An empty script fails after the container is found; no exec is made.
  auto before = engine.Requests().size();
  auto empty = ExecContainerCmd(**client, "broker", {});
  ASSERT_FALSE(empty.has_value());
  auto reqs = engine.Requests();
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(reqs.back().path, "/v1.41/containers/json");
  EXPECT_EQ(engine.Execs().size(), 2u);
}

TEST(DockerTest, EngineFailures) {
  TempDir dir;
  FakeEngine engine(UnixEngine(dir));
  // The engine's name filter matches "broker-old" as well as "broker", and SetContainers fixes the
  // listing order, so the first listed, old, is the one used. The stopped container is listed but
  // not running.
  auto old = FakeEngine::MakeContainer("broker-old");
  auto broker = FakeEngine::MakeContainer("broker");
  auto stopped = FakeEngine::MakeContainer("stopped");
  stopped.state = "exited";
  engine.SetContainers({old, broker, stopped});
  ASSERT_TRUE(engine.Start().has_value());
  auto client = InitDockerClientFrom({engine.docker_host(), "", "", ""});
  ASSERT_TRUE(client.has_value()) << client.error().Text();

  // Two containers match: the first one the engine lists is used.
  auto found = GetContainer(**client, "broker");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->id, old.id);
  EXPECT_EQ(found->names, std::vector<std::string>{"/broker-old"});
  auto exec = ExecContainerCmd(**client, "broker", {kSpoolScript[0]});
  ASSERT_TRUE(exec.has_value()) << exec.error().Text();
  EXPECT_EQ(engine.Execs().at(0).container_id, old.id);

  struct Case {
    std::string name, container, error;
    int refuse_create = 0, refuse_start = 0;
  };
  // refuse_create and refuse_start are the HTTP statuses the engine answers with, 0 meaning no
  // refusal. A missing and a stopped container give the same text, and 409 and 500 give the same
  // text: the engine's message after the daemon prefix.
  const Case cases[] = {
      {"no such container", "nosuch", "no running container named \"nosuch\""},
      {"not running", "stopped", "no running container named \"stopped\""},
      {"exec refused", "broker", "Error response from daemon: exec refused", 500},
      {"conflict", "broker", "Error response from daemon: exec refused", 409},
      {"attach refused", "broker", "Error response from daemon: attach refused", 0, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.RefuseExecCreate(c.refuse_create, "exec refused");
    engine.RefuseExecStart(c.refuse_start, "attach refused");
    auto before = engine.Execs().size();
    auto r = ExecContainerCmd(**client, c.container, kSpoolScript);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
    // A refused start comes after the exec was created, so the exec count is held unchanged only
    // when the start was not refused.
    if (c.refuse_start == 0) {
      EXPECT_EQ(engine.Execs().size(), before);
    }
  }
  // Clear both refusals so later calls on this engine are answered normally.
  engine.RefuseExecCreate(0, "");
  engine.RefuseExecStart(0, "");

  // An engine that is not there, and one that does not speak this version.
  client = InitDockerClientFrom({"unix://" + dir.path() + "/none.sock", "", "", ""});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto gone = GetContainer(**client, "broker");
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().Text().find("none.sock"), std::string::npos) << gone.error().Text();
  // An API version the engine does not speak: the client builds, and the listing fails with the
  // engine's "too new" text.
  client = InitDockerClientFrom({engine.docker_host(), "1.99", "", ""});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto too_new = GetContainer(**client, "broker");
  ASSERT_FALSE(too_new.has_value());
  EXPECT_NE(too_new.error().Text().find("too new"), std::string::npos) << too_new.error().Text();
}

// An engine that answers with more than a reply may hold, or with a long
// error: the call fails with a short text.
TEST(DockerTest, LongRepliesAreCutOff) {
  // A bare HTTP peer that answers each request with the reply set by Reply, in place of an engine.
  kit::testing::HttpRecorder peer;
  ASSERT_TRUE(peer.started());
  auto client = InitDockerClientFrom({"tcp://" + peer.host(), "", "", ""});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  // 5 MiB is above the few MiB a list reply may hold, so both the 200 and the 500 fail with a size
  // error containing "exceeds".
  const std::string huge(5 << 20, 'x');
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    peer.Reply(status, huge);
    auto r = GetContainer(**client, "broker");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("exceeds"), std::string::npos) << r.error().Text();
  }
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    // 64 KiB fits the limit; the 200 is not a JSON list and the 500 is an error, and either way
    // the text quotes only a short start of the body, under 400 characters.
    peer.Reply(status, std::string(64 << 10, 'y'));
    auto r = GetContainer(**client, "broker");
    ASSERT_FALSE(r.has_value());
    EXPECT_LT(r.error().Text().size(), 400u);
  }
}

TEST(DockerTest, SettingsFromTheEnvironment) {
  TempDir dir;
  FakeEngine engine(UnixEngine(dir));
  engine.SetContainers({FakeEngine::MakeContainer("broker")});
  ASSERT_TRUE(engine.Start().has_value());

  ::setenv("DOCKER_HOST", engine.docker_host().c_str(), 1);
  ::setenv("DOCKER_API_VERSION", "v1.40", 1);
  ::setenv("DOCKER_CERT_PATH", "", 1);
  ::unsetenv("DOCKER_TLS_VERIFY");
  // With DOCKER_API_VERSION "v1.40" the path still starts "/v1.40", a single 'v'; the empty
  // DOCKER_CERT_PATH counts as unset, so no TLS is used.
  auto client = InitDockerClient();
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  ASSERT_TRUE(GetContainer(**client, "broker").has_value());
  EXPECT_EQ(engine.Requests().back().path, "/v1.40/containers/json");

  // Settings that cannot make a client.
  struct Case {
    Settings settings;
    std::string error;
  };
  const Case cases[] = {
      {{"localhost:2375", "", "", ""}, "unable to parse docker host `localhost:2375`"},
      {{"ssh://host", "", "", ""}, "unsupported protocol"},
      {{"tcp://127.0.0.1:2376", "", dir.path() + "/nocerts", "1"}, "nocerts/ca.pem"},
  };
  for (const Case& c : cases) {
    auto r = InitDockerClientFrom(c.settings);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
  }
  ::unsetenv("DOCKER_HOST");
  ::unsetenv("DOCKER_API_VERSION");
  ::unsetenv("DOCKER_CERT_PATH");
}

// The engine's framing, written by hand, and the lines read out of it.
TEST(DockerTest, ReadLineDemultiplexesOutput) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string output;  // raw bytes after the upgrade reply
    std::vector<std::string> lines;
  };
  // Each frame is the engine's 8-byte header, the stream in its first byte (1 standard output, 2
  // standard error) and the payload size big-endian in its last four, followed by the payload; the
  // "size above 255" header ends \x01\0, 256 bytes, which is 255 'a' plus the newline. The s
  // suffix applies to the whole concatenated literal, so the embedded zero bytes stay in the
  // string. An empty lines list means the very first read must fail.
  const Case cases[] = {
      {"one frame per line, both streams",
       "\x01\0\0\0\0\0\0\x03"
       "ab\n"s
       "\x02\0\0\0\0\0\0\x04"
       "err\n"s,
       {"ab", "err"}},
      {"a line across frames of both streams",
       "\x01\0\0\0\0\0\0\x02"
       "he"s
       "\x02\0\0\0\0\0\0\x04"
       "llo\n"s,
       {"hello"}},
      {"two lines in one frame, CR LF dropped",
       "\x01\0\0\0\0\0\0\x08"
       "a\r\nb\nc\r\n"s,
       {"a", "b", "c"}},
      {"empty frame",
       "\x01\0\0\0\0\0\0\0"
       "\x01\0\0\0\0\0\0\x02"
       "x\n"s,
       {"x"}},
      {"output without a line end",
       "\x01\0\0\0\0\0\0\x04"
       "tail"s,
       {"tail"}},
      {"size above 255",
       "\x01\0\0\0\0\0\x01\0"s + std::string(255, 'a') + "\n",
       {std::string(255, 'a')}},
      {"cut frame header", "\x01\0\0"s, {}},
      {"unknown stream type",
       "\x07\0\0\0\0\0\0\x02"
       "x\n"s,
       {}},
      {"payload cut short",
       "\x01\0\0\0\0\0\0\x0a"
       "abc"s,
       {}},
  };
  TempDir dir;
  // current is written by the test loop and read by the program the engine runs for each exec;
  // both sides hold mu while touching it.
  std::mutex mu;
  std::string current;
  FakeEngine engine(UnixEngine(dir));  // stopped before its program's state goes
  engine.SetContainers({FakeEngine::MakeContainer("broker")});
  // The program writes the case's bytes as the process's raw output after the upgrade reply and
  // nothing else, so the framing under test is exactly that text.
  engine.SetProgram("/bin/emit", [&](kit::net::RawStream& s) {
    std::string out;
    {
      std::lock_guard lock(mu);
      out = current;
    }
    s.Write(out);
  });
  ASSERT_TRUE(engine.Start().has_value());
  auto client = InitDockerClientFrom({engine.docker_host(), "", "", ""});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      current = c.output;
    }
    const std::vector<std::string>& lines = c.lines;
    // A one-word script: /bin/emit starts and nothing is typed.
    auto stream = ExecContainerCmd(**client, "broker", {{"/bin/emit"}});
    ASSERT_TRUE(stream.has_value()) << stream.error().Text();
    for (const std::string& want : lines) {
      auto got = (*stream)->ReadLine();
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, want);
    }
    // After the expected lines the stream must report its end as an error, and a second read must
    // fail again.
    auto end = (*stream)->ReadLine();
    EXPECT_FALSE(end.has_value()) << *end;
    EXPECT_FALSE((*stream)->ReadLine().has_value()) << "the end stays";
  }
}

// A process that writes without end is read only up to kMaxExecOutput.
TEST(DockerTest, OutputIsBounded) {
  TempDir dir;
  FakeEngine engine(UnixEngine(dir));
  engine.SetContainers({FakeEngine::MakeContainer("broker")});
  engine.SetProgram("/bin/flood", [](kit::net::RawStream& s) {
    // The length 8 is passed because the header holds zero bytes; its size bytes 0x40 0x00 give
    // 16384, the 256 lines of 63 'x' plus a newline, 64 bytes each.
    std::string frame("\x01\0\0\0\0\0\x40\0", 8);  // 16 KiB payload
    for (int i = 0; i < 256; ++i) frame += std::string(63, 'x') + "\n";
    // Sends from 0 through 2 * kMaxExecOutput in 16384 steps, 129 frames and just over 2 MiB of
    // payload, so the limit is crossed; a failed Write ends the program early.
    for (std::size_t sent = 0; sent <= 2 * kMaxExecOutput; sent += 16384) {
      if (!s.Write(frame)) return;
    }
  });
  ASSERT_TRUE(engine.Start().has_value());
  auto client = InitDockerClientFrom({engine.docker_host(), "", "", ""});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto stream = ExecContainerCmd(**client, "broker", {{"/bin/flood"}});
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  // No deadline, so only the output limit can end this read; the expected text shows 1 << 20 as
  // 1048576.
  auto out = (*stream)->Output(std::nullopt);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(),
            "read exec output: the output exceeds the 1048576 bytes that are kept");

  // An empty name would match every container: refused without a call.
  const std::size_t calls = engine.Requests().size();
  auto unnamed = GetContainer(**client, "");
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(engine.Requests().size(), calls);
}

// Every exec is a process of its own: two scripts typed at once do not mix.
TEST(DockerTest, ConcurrentScripts) {
  TempDir dir;
  FakeEngine engine(UnixEngine(dir));
  engine.SetContainers({FakeEngine::MakeContainer("broker")});
  ASSERT_TRUE(engine.Start().has_value());
  auto client = InitDockerClientFrom({engine.docker_host(), "", "", ""});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  // Four threads share the one const client; each script differs only in the max-spool-usage
  // value, 10000 + t.
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<std::string> banners(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own banners slot, and every join comes before the slots are
    // read, so no lock is needed.
    threads.emplace_back([&, t] {
      Script script = kSpoolScript;
      script[4][1] = std::to_string(10000 + t);
      auto stream = ExecContainerCmd(**client, "broker", script);
      // A failed exec leaves that banner empty, which fails the check below.
      if (!stream) return;
      auto line = (*stream)->ReadLine();
      banners[t] = line ? *line : "";
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(banners[t], kit::testing::kCliBanner);
    // WaitTyped by index only makes sure each of the four execs received the full length; which
    // thread got which index is not fixed.
    ASSERT_TRUE(engine.WaitTyped(t, kSpoolTyped.size(), 10s));
  }
  std::vector<std::string> typed;
  for (const auto& e : engine.Execs()) typed.push_back(e.typed);
  // Exec order depends on how the threads ran, so the typed texts are sorted; 10000 to 10003 have
  // equal length, so sorted order matches t.
  std::sort(typed.begin(), typed.end());
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(typed[t], "enable \rconfigure \rhardware message-spool \rmax-spool-usage " +
                            std::to_string(10000 + t) + " \r");
  }
}

}  // namespace
}  // namespace brask::docker
