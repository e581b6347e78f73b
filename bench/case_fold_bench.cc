// Case-insensitive comparison (EqualFold, with the generated Unicode
// simple-folding table) beside a byte comparison of the same texts.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "kit/common/text.h"

namespace {

struct Pair {
  std::string a, b;
};

Pair Texts(int kind) {
  switch (kind) {
    case 0:  // a header name, ASCII, differing in case only
      return {"Content-Type-Of-The-Request", "content-type-of-the-request"};
    case 1:  // Cyrillic and Greek
      return {"ПРИВЕТ-ΚΑΛΗΜΕΡΑ-ПРИВЕТ", "привет-καλημερα-привет"};
    default:  // Cherokee and Deseret, outside the old ranges
      return {"ᏣᎳᎩ-𐐔𐐯𐑅𐐨𐑉𐐯𐐻", "ꮳꮃꭹ-𐐼𐐯𐑅𐐨𐑉𐐯𐐻"};
  }
}

void BM_EqualFold(benchmark::State& state) {
  const Pair p = Texts(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kit::EqualFold(p.a, p.b));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(p.a.size()));
}
BENCHMARK(BM_EqualFold)->Arg(0)->Arg(1)->Arg(2);

// Baseline: comparing the same bytes exactly.
void BM_Memcmp(benchmark::State& state) {
  const Pair p = Texts(static_cast<int>(state.range(0)));
  const std::string& a = p.a;
  std::string b = p.a;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), a.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a.size()));
}
BENCHMARK(BM_Memcmp)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
