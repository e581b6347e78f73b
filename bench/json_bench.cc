// Reading a request record: straight from the text (Unmarshal) beside the
// parsed-tree route it replaced (Parse, then FromValue), and writing the
// record back (Marshal). The ratio of BM_Unmarshal to BM_ParseThenFromValue is
// the figure to watch; both read the same request body of a typical
// operation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kit/common/json_value.h"

namespace jb {

struct Query {
  std::string ClusterID;
  std::string Action;
  std::vector<std::int64_t> Items;
  std::string Note;
};
KIT_RECORD(Query, KIT_F(ClusterID, "clusterId"), KIT_F(Action, "action"), KIT_F(Items, "items"),
           KIT_F(Note, "note"));

}  // namespace jb

namespace {

const std::string& Body() {
  static const std::string body =
      R"({"clusterId":"c-0001","action":"queryStatus","items":[1,2,3,4,5,6,7,8],"note":")" +
      std::string(120, 'x') + "\"}";
  return body;
}

void BM_Unmarshal(benchmark::State& state) {
  for (auto _ : state) {
    jb::Query q;
    auto r = kit::json::Unmarshal(Body(), q);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(q.Note.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Body().size()));
}

void BM_ParseThenFromValue(benchmark::State& state) {
  for (auto _ : state) {
    jb::Query q;
    auto v = kit::json::Parse(Body());
    auto r = kit::json::FromValue(*v, q);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(q.Note.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Body().size()));
}

void BM_Marshal(benchmark::State& state) {
  jb::Query q;
  (void)kit::json::Unmarshal(Body(), q);
  for (auto _ : state) {
    auto text = kit::json::Marshal(q);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Body().size()));
}

}  // namespace

BENCHMARK(BM_Unmarshal);
BENCHMARK(BM_ParseThenFromValue);
BENCHMARK(BM_Marshal);

BENCHMARK_MAIN();
