// Load driver: point selects through the database operator's pool (the
// unlogged query of its operator base, a bound value) beside the same
// statement on bare libmariadb with one connection per thread.
//
//   mysql_pool_load <env file of testing/services/mariadb> [threads] [seconds]
//
// Prints statements per second of both and their ratio (target: the pool at
// 90% of bare or better).
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/services.h"
#include "velko-binary-operator/pkg/mysql/base_operator.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRows = 1000;

// Runs `body(thread, i)` on `threads` threads for `seconds`; statements per second.
template <class Body>
double Measure(int threads, double seconds, Body body) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // Any failed statement or wrong row count aborts the whole process rather than being
        // counted, so every reported rate covers only successful statements.
        if (!body(t, n)) std::abort();
        ++n;
      }
      // Each thread adds its count to the shared total once, when it stops, so the hot loop
      // touches no shared counter but the relaxed stop flag.
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  // Elapsed time runs from before the threads were started to after they were joined, so thread
  // start-up and shutdown fall inside the divisor.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mysql_pool_load <env file> [threads] [seconds]\n");
    return 2;
  }
  auto env = kit::testing::ReadServiceEnv(argv[1]);
  // Defaults are 8 threads and 3 seconds; a non-numeric argument makes atoi or atof return 0.
  int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  double seconds = argc > 3 ? std::atof(argv[3]) : 3;
  velko::mysql::ConnectOptions o;
  o.Host = "127.0.0.1";
  o.Port = static_cast<unsigned>(std::atoi(env["MARIADB_PORT"].c_str()));
  o.User = env["MARIADB_ROOT_USER"];
  o.Password = env["MARIADB_ROOT_PASSWORD"];
  auto pool = velko::mysql::Pool::Create(o);
  if (!pool) return 1;
  (*pool)->SetMaxIdleConns(threads);
  auto setup = [&](const char* sql) {
    if (auto r = (*pool)->Exec(sql); !r) {
      std::fprintf(stderr, "%s: %s\n", sql, r.error().Text().c_str());
      std::exit(1);
    }
  };
  setup("CREATE DATABASE IF NOT EXISTS bench");
  setup("CREATE OR REPLACE TABLE bench.t (id INT PRIMARY KEY, v VARCHAR(64))");
  // MariaDB's sequence table yields ids 1 to 1000, matching kRows, so every id the workers ask for
  // exists.
  setup("INSERT INTO bench.t SELECT seq, concat('value-', seq) FROM bench.seq_1_to_1000");

  // One bare connection per thread index; on_bare picks bare[t], so no connection is shared
  // between threads.
  std::vector<MYSQL*> bare(static_cast<std::size_t>(threads));
  for (auto& m : bare) {
    m = mysql_init(nullptr);
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
    if (!mysql_real_connect(m, o.Host.c_str(), o.User.c_str(), o.Password.c_str(), nullptr, o.Port,
                            nullptr, 0)) {
      std::fprintf(stderr, "bare connect: %s\n", mysql_error(m));
      return 1;
    }
  }
  velko::mysql::PoolSlot slot;
  // The pool moves into the slot the operator reads; p stays usable afterwards to drop the
  // database.
  velko::mysql::Pool* p = slot.Set(std::move(*pool));
  velko::mysql::BaseOperator op("bench", &slot);
  auto through_pool = [&](int, long n) {
    // For example, n = 1000 gives id 1000 % 1000 + 1 = 1; the pool binds the id, while the bare
    // path formats it into the statement text.
    auto r = op.query("SELECT v FROM bench.t WHERE id = ?", {std::int64_t{n % kRows + 1}});
    return r.has_value() && r->Data.size() == 1;
  };
  auto on_bare = [&](int t, long n) {
    MYSQL* m = bare[static_cast<std::size_t>(t)];
    std::string sql = "SELECT v FROM bench.t WHERE id = " + std::to_string(n % kRows + 1);
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) return false;
    MYSQL_RES* res = mysql_store_result(m);
    if (!res) return false;
    bool one = mysql_num_rows(res) == 1;
    mysql_free_result(res);
    return one;
  };
  // Warm both, then alternate and keep the best of each.
  Measure(threads, 0.5, through_pool);
  Measure(threads, 0.5, on_bare);
  double best_pool = 0, best_bare = 0;
  // Each of three rounds runs bare first, then the pool, keeping the best rate of each.
  for (int round = 0; round < 3; ++round) {
    best_bare = std::max(best_bare, Measure(threads, seconds, on_bare));
    best_pool = std::max(best_pool, Measure(threads, seconds, through_pool));
  }
  std::printf("point select, %d threads: pool %.0f/s, bare libmariadb %.0f/s, pool/bare %.1f%%\n",
              threads, best_pool, best_bare, 100.0 * best_pool / best_bare);
  for (MYSQL* m : bare) mysql_close(m);
  (void)p->Exec("DROP DATABASE bench");
  return 0;
}
