// The SQL text reader on a DML script of 200 statements: SplitSql beside a
// plain cut at every ";" (memchr, no lexing), and MaskSqlPasswords (run on
// every SQL log line; on a statement without password words and on one with
// a password) beside copying the statement.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "velko-binary-operator/pkg/utils/sql_text.h"

namespace {

std::string Script() {
  std::string s;
  for (int i = 0; i < 200; ++i) {
    s += "insert into shop.orders (id, note, owner) values (" + std::to_string(i) +
         ", 'it''s; a \\'note\\'', `o;wner`) -- keep; this\n;\n";
  }
  return s;
}

void BM_SplitSql(benchmark::State& state) {
  const std::string script = Script();
  for (auto _ : state) benchmark::DoNotOptimize(velko::utils::SplitSql(script));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}
BENCHMARK(BM_SplitSql);

// Baseline: cuts at every ";" without reading quotes or comments.
void BM_CutAtSemicolons(benchmark::State& state) {
  const std::string script = Script();
  for (auto _ : state) {
    std::vector<std::string_view> pieces;
    const char* p = script.data();
    const char* end = p + script.size();
    while (const void* hit = std::memchr(p, ';', static_cast<std::size_t>(end - p))) {
      const char* at = static_cast<const char*>(hit);
      pieces.emplace_back(p, static_cast<std::size_t>(at - p));
      p = at + 1;
    }
    pieces.emplace_back(p, static_cast<std::size_t>(end - p));
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}
BENCHMARK(BM_CutAtSemicolons);

constexpr std::string_view kStatement =
    "select trx_id, trx_state, trx_started, trx_requested_lock_id, trx_wait_started, "
    "trx_weight, trx_mysql_thread_id, trx_query from `information_schema`.INNODB_TRX "
    "where trx_state = 'LOCK WAIT'";

// A statement with a password to mask.
constexpr std::string_view kAccount =
    "CREATE USER `app`@`10.0.0.1` IDENTIFIED BY 'secret-pw' require X509";

void BM_MaskSqlPasswords(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velko::utils::MaskSqlPasswords(kStatement));
}
BENCHMARK(BM_MaskSqlPasswords);

void BM_MaskSqlPasswordsAccount(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velko::utils::MaskSqlPasswords(kAccount));
}
BENCHMARK(BM_MaskSqlPasswordsAccount);

// Baseline: the copy the log line makes of the statement anyway.
void BM_CopyStatement(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::string(kStatement));
}
BENCHMARK(BM_CopyStatement);

}  // namespace

BENCHMARK_MAIN();
