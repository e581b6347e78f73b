// Base64 decoding of a frame-sized body, as one line and wrapped into lines
// of 76 characters, beside memcpy of the same text.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "kit/common/base64.h"

namespace {

std::string Text(bool wrapped) {
  std::string bytes(64 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  std::string text = kit::Base64Encode(bytes);
  if (!wrapped) return text;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 76) {
    out += text.substr(i, 76);
    out += "\r\n";
  }
  return out;
}

void BM_Base64DecodeInPlace(benchmark::State& state) {
  const std::string text = Text(state.range(0) != 0);
  std::string work;
  for (auto _ : state) {
    work = text;
    benchmark::DoNotOptimize(kit::Base64DecodeInPlace(work));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Base64DecodeInPlace)->Arg(0)->Arg(1);

// Baseline: copying the same text (the decode above copies it too).
void BM_CopyOnly(benchmark::State& state) {
  const std::string text = Text(state.range(0) != 0);
  std::string work;
  for (auto _ : state) {
    work = text;
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CopyOnly)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
