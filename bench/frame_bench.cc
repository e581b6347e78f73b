// Frame codec against memcpy of the same number of bytes: the ratio of
// BM_FrameEncode/<size> or BM_FrameDecode/<size> to BM_Memcpy/<size> is the
// figure to watch. "small" is a 64-byte body text, "64KiB" one of 64 KiB;
// the frame adds the header and the maps of a typical request to either.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "kit/common/frame.h"

namespace {

// A typical request: a handful of topic attributes and properties, and a
// body text of `body` bytes.
kit::ProtoMessage Record(std::size_t body) {
  kit::ProtoMessage pm;
  pm.ID = 123456789;
  pm.SessionName = "default";
  pm.TopicAttribute = std::make_shared<kit::StringMap>(
      kit::StringMap{{"type", "OPS"}, {"id", "event-0001"}, {"srcOrg", "org"}, {"dstSu", "su01"}});
  pm.AppProps = std::make_shared<kit::StringMap>(
      kit::StringMap{{"traceId", "0123456789abcdef0123456789abcdef"},
                     {"spanId", "0123456789abcdef"},
                     {"UserLang", "en-US"},
                     {"_DELIVERY_MODE", "1"}});
  pm.Body.assign(body, 'A');
  return pm;
}

constexpr std::size_t kSmall = 64;
constexpr std::size_t k64KiB = 64 * 1024;

void BM_FrameEncode(benchmark::State& state, std::size_t body) {
  kit::ProtoMessage pm = Record(body);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string frame = kit::ProtoMsg2BytesCompatible(pm, nullptr, true);
    bytes = frame.size();
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}

void BM_FrameDecode(benchmark::State& state, std::size_t body) {
  const std::string frame = kit::ProtoMsg2BytesCompatible(Record(body), nullptr, true);
  for (auto _ : state) {
    auto pm = kit::Bytes2protoMsg(frame);
    benchmark::DoNotOptimize(pm);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

// The same number of bytes as the frame, copied into a buffer.
void BM_Memcpy(benchmark::State& state, std::size_t body) {
  const std::string frame = kit::ProtoMsg2BytesCompatible(Record(body), nullptr, true);
  std::string copy(frame.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

BENCHMARK_CAPTURE(BM_FrameEncode, small, kSmall);
BENCHMARK_CAPTURE(BM_FrameEncode, 64KiB, k64KiB);
BENCHMARK_CAPTURE(BM_FrameDecode, small, kSmall);
BENCHMARK_CAPTURE(BM_FrameDecode, 64KiB, k64KiB);
BENCHMARK_CAPTURE(BM_Memcpy, small, kSmall);
BENCHMARK_CAPTURE(BM_Memcpy, 64KiB, k64KiB);

}  // namespace

BENCHMARK_MAIN();
