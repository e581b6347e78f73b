// body_memory: the memory a large request costs the callback server.
//
//   body_memory [--mib M] [--at-once K]
//
// The sidecar link's callback server is started in-process with an executor
// that answers every message with its own body. K client threads (default
// 1, then 4) each post one base64 request frame whose message body is M MiB
// (default 57) at the same moment and read the reply. Printed per run: the
// peak resident set's growth over the resident set before the run, and that
// growth per request as a multiple of the request's HTTP body. Ends after
// the replies.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/load.h"
#include "kit/common/frame.h"
#include "kit/common/message.h"
#include "kit/trusk/callback/executor.h"
#include "kit/trusk/callback/link.h"

namespace cb = kit::trusk::callback;

int main(int argc, char** argv) {
  long mib = 57;
  std::vector<int> runs = {1, 4};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) {
      mib = std::atol(argv[++i]);
    } else if (a == "--at-once" && i + 1 < argc) {
      runs = {std::atoi(argv[++i])};
    } else {
      std::fprintf(stderr, "usage: %s [--mib M] [--at-once K]\n", argv[0]);
      return 2;
    }
  }
  if (mib <= 0 || runs[0] <= 0 || runs[0] > 64) return 2;
  const std::filesystem::path log_dir = bench::QuietLogger("body_memory");
  cb::UseEphemeralCallbackPortForTest(true);
  if (auto r = cb::RegisterCallbackExecutor(std::make_shared<bench::EchoExecutor>()); !r) return 1;
  const std::uint16_t port = cb::WaitCallbackServerPort(std::chrono::seconds(10));
  if (port == 0) return 1;

  std::string frame;
  {
    kit::Message m;
    m.ID = 1;
    m.Body.assign(static_cast<std::size_t>(mib) << 20, 'x');
    kit::ProtoMessage pm = kit::MsgToProtocolMsg(m);
    pm.NeedReply = true;
    frame = kit::ProtoMsg2String(pm, nullptr);
  }
  const double frame_mib = static_cast<double>(frame.size()) / (1 << 20);
  int bad = 0;
  for (int k : runs) {
    // Each client holds its own copy of the frame, made before measuring;
    // the client's copies are counted apart from the server's cost.
    std::vector<bench::Once> clients;
    for (int t = 0; t < k; ++t) clients.push_back(bench::HttpPoster(port, "/v1/newmsg", frame, {{"v", "1"}}));
    const long before = bench::StatusKib("VmRSS");
    bench::ResetPeakRss();
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k; ++t) {
      threads.emplace_back([&, t] {
        bool broken = false;
        if (!clients[static_cast<std::size_t>(t)](broken)) ++failed;
      });
    }
    for (auto& th : threads) th.join();
    const long peak = bench::StatusKib("VmHWM");
    // The replies the clients read are as large as the requests: one
    // reply per client is the clients' share of the peak.
    const double growth = static_cast<double>(peak - before) / 1024.0;
    const double server = growth - frame_mib * k;
    std::printf(
        "%d at once, request bodies of %.1f MiB: peak growth %.1f MiB, of which the server's "
        "%.1f MiB = x%.2f the body per request%s\n",
        k, frame_mib, growth, server, server / (frame_mib * k),
        failed.load() == 0 ? "" : " (FAILED requests)");
    bad += failed.load();
  }
  std::fflush(nullptr);
  std::error_code ec;
  if (!log_dir.empty()) std::filesystem::remove_all(log_dir, ec);
  std::_Exit(bad == 0 ? 0 : 1);
}
