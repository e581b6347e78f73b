// Load driver: GETs through the cluster client beside the same GETs made with
// bare hiredis on connections straight to each key's owning master, against
// a three-master cluster started for the run (testing/services/redis-cluster).
// Each round runs both for the same time on the same threads and keys; the
// figure is the client's rate as a share of the bare one.

#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kit/redis/redis.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kKeys = 1000;
constexpr auto kRun = 1s;

std::string Key(int i) { return "CIF.t.w.e.CU .C1." + std::to_string(i); }

// Slot -> owning master, from CLUSTER SLOTS.
std::vector<std::string> SlotOwners(kit::redis::Client& c) {
  std::vector<std::string> owner(kit::redis::kSlotCount);
  auto r = c.Do({"CLUSTER", "SLOTS"}, Clock::now() + 10s);
  if (!r) return owner;
  for (const auto& range : r->elements) {
    const auto& m = range.elements[2];
    std::string a = m.elements[0].str + ":" + std::to_string(m.elements[1].integer);
    for (auto s = range.elements[0].integer; s <= range.elements[1].integer; ++s) owner[s] = a;
  }
  return owner;
}

template <class Fn>
double Rate(int threads, Fn make_worker) {
  std::atomic<bool> stop{false};
  std::atomic<long> ops{0}, errors{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      auto get = make_worker();
      long n = 0, bad = 0;
      for (int i = t * 131; !stop.load(std::memory_order_relaxed); i = (i + 1) % kKeys) {
        if (!get(i)) ++bad;
        ++n;
      }
      ops += n;
      errors += bad;
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(kRun);
  stop = true;
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (errors.load() != 0) std::printf("  (%ld failed GETs)\n", errors.load());
  return static_cast<double>(ops.load()) / secs;
}

}  // namespace

int main() {
  kit::testing::TempDir tmp("redis-bench");
  const std::string dir = tmp.path() + "/c";
  const std::string script = std::string(KIT_SOURCE_DIR) + "/testing/services/redis-cluster";
  auto started = kit::testing::RunToEnd({script, "start", dir}, tmp.path());
  if (started.status != 0) {
    std::fprintf(stderr, "cannot start the cluster: %s\n", started.err.c_str());
    return 1;
  }
  std::vector<std::string> seeds;
  {
    std::string env = kit::testing::ReadFile(dir + "/env");
    auto from = env.find("ADDRS=") + 6;
    std::string addrs = env.substr(from, env.find('\n', from) - from);
    for (std::size_t p = 0;;) {
      auto c = addrs.find(',', p);
      seeds.push_back(addrs.substr(p, c == std::string::npos ? c : c - p));
      if (c == std::string::npos) break;
      p = c + 1;
    }
  }

  auto cluster = kit::redis::NewClusterClient(seeds, {});
  for (int i = 0; i < kKeys; ++i) {
    auto r = cluster->Do({"SET", Key(i), "su-" + std::to_string(i)}, Clock::now() + 10s);
    if (!r || r->IsError()) {
      std::fprintf(stderr, "seeding failed\n");
      kit::testing::RunToEnd({script, "stop", dir}, tmp.path());
      return 1;
    }
  }
  const auto owners = SlotOwners(*cluster);
  std::vector<std::string> owner_of(kKeys);
  for (int i = 0; i < kKeys; ++i) owner_of[i] = owners[kit::redis::KeySlot(Key(i))];

  // Bare: one hiredis connection per thread and node, the key's owner known.
  auto bare_worker = [&] {
    auto conns = std::make_shared<std::map<std::string, redisContext*>>();
    for (const auto& s : seeds) {
      auto colon = s.rfind(':');
      (*conns)[s] = redisConnect(s.substr(0, colon).c_str(), std::stoi(s.substr(colon + 1)));
    }
    return [conns, &owner_of](int i) {
      const std::string key = Key(i);
      const char* argv[] = {"GET", key.c_str()};
      const size_t lens[] = {3, key.size()};
      auto* r = static_cast<redisReply*>(redisCommandArgv((*conns)[owner_of[i]], 2, argv, lens));
      bool ok = r != nullptr && r->type == REDIS_REPLY_STRING;
      if (r != nullptr) freeReplyObject(r);
      return ok;
    };
  };
  auto client_worker = [&] {
    return [&cluster](int i) {
      const std::string key = Key(i);
      auto r = cluster->Do({"GET", key}, Clock::now() + 5s);
      return r && r->type == kit::redis::Reply::Type::kString;
    };
  };

  // The machine may be busy with other work: each round pairs a bare run
  // with a client run next to it, and the medians of the rounds count.
  constexpr int kRounds = 5;
  std::printf(
      "GETs per second, %d keys over 3 masters, %d paired rounds of %lld ms, medians\n", kKeys,
      kRounds,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kRun).count()));
  std::printf("%-8s %14s %14s %8s\n", "threads", "bare hiredis", "cluster client", "ratio");
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (int threads : {1, 4}) {
    std::vector<double> bare, ours, ratio;
    for (int round = 0; round < kRounds; ++round) {
      // Which of the two runs first alternates, so neither always meets a
      // warmer or a busier machine.
      if (round % 2 == 0) {
        bare.push_back(Rate(threads, bare_worker));
        ours.push_back(Rate(threads, client_worker));
      } else {
        ours.push_back(Rate(threads, client_worker));
        bare.push_back(Rate(threads, bare_worker));
      }
      ratio.push_back(ours.back() / bare.back());
    }
    std::printf("%-8d %14.0f %14.0f %7.1f%%\n", threads, median(bare), median(ours),
                100.0 * median(ratio));
  }
  kit::testing::RunToEnd({script, "stop", dir}, tmp.path());
  return 0;
}
