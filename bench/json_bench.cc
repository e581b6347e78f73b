// Reading a request record: straight from the text (Unmarshal) beside the
// parsed-tree route it replaced (Parse, then FromValue), and writing the
// record back (Marshal). The ratio of BM_Unmarshal to BM_ParseThenFromValue is
// the figure to watch; both read the same request body of a typical
// operation.
//
// BM_UnmarshalManyMembers beside BM_UnmarshalFewMembers: bodies of the same
// size (about 870 KB) read into the same record, one of 80000 members with
// small numbers, one of four members whose list holds as many numbers.
// Decoding looks at each member a bounded number of times, so the ratio of
// the two times stays at most 3 whatever the number of members (it was
// quadratic: 80000 members took seconds).
//
// BM_UnmarshalMapEntries/10000 beside BM_UnmarshalMapEntries/80000: a map
// field of that many entries; BM_UnmarshalManyValueMembers beside
// BM_UnmarshalValueItems: a field that holds any JSON value, an object of
// 80000 members beside a list of the same size. Both read each member a
// bounded number of times: the map rows' bytes per second stay within a
// factor of 2 of each other, and the value rows' times within 3 (they were
// quadratic: 80000 entries took seconds).
//
// BM_UnmarshalNames/<route>/1 beside BM_UnmarshalNames/<route>/0: 20000
// members whose 16-byte names all have one standard-library hash value
// (testing/colliding_names.h) beside 20000 ordinary names of the same size,
// read as the record's extra members (route 0), into a map field (1) and
// into a field that holds any JSON value (2). Decoding keeps no hash of the
// names, so each colliding row stays within a factor of 3 of its ordinary
// row (with hash containers of the names they took 0.9 s, 2.6 s and 1.9 s,
// 100 to 250 times their ordinary rows).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kit/common/json_value.h"
#include "testing/colliding_names.h"

namespace jb {

struct Query {
  std::string ClusterID;
  std::string Action;
  std::vector<std::int64_t> Items;
  std::string Note;
};
KIT_RECORD(Query, KIT_F(ClusterID, "clusterId"), KIT_F(Action, "action"), KIT_F(Items, "items"),
           KIT_F(Note, "note"));

struct Nested {
  std::string ClusterID;
  std::map<std::string, std::int64_t> Tags;
  kit::json::Value Extra;
  std::vector<std::int64_t> Items;
};
KIT_RECORD(Nested, KIT_F(ClusterID, "clusterId"), KIT_F(Tags, "tags"), KIT_F(Extra, "extra"),
           KIT_F(Items, "items"));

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

// About 870 KB of 80000 members ("m12345":12345), the record's own four
// among them.
const std::string& ManyMembersBody() {
  static const std::string body = [] {
    std::string b = R"({"clusterId":"c-0001","action":"queryStatus","items":[1,2,3],"note":"n")";
    for (int i = 0; i < 80000; ++i) b += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
    return b + "}";
  }();
  return body;
}

// The same size in four members: the items list holds the rest, numbers
// as the many members' values are.
const std::string& FewMembersBody() {
  static const std::string body = [] {
    std::string b = R"({"clusterId":"c-0001","action":"queryStatus","note":"n","items":[0)";
    for (int i = 1; b.size() + 2 < ManyMembersBody().size(); ++i) {
      b += "," + std::to_string(i % 100000);
    }
    return b + "]}";
  }();
  return body;
}

void ReadBody(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    jb::Query q;
    auto r = kit::json::Unmarshal(body, q);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(q.Note.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_UnmarshalManyMembers(benchmark::State& state) { ReadBody(state, ManyMembersBody()); }
void BM_UnmarshalFewMembers(benchmark::State& state) { ReadBody(state, FewMembersBody()); }

// {"clusterId":"c-0001","<field>":{"m0":0,"m1":1,...}}: `n` members nested
// in `field`.
std::string NestedObjectBody(const std::string& field, int n) {
  std::string b = R"({"clusterId":"c-0001",")" + field + R"(":{"m0":0)";
  for (int i = 1; i < n; ++i) b += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  return b + "}}";
}

const std::string& ManyValueMembersBody() {
  static const std::string body = NestedObjectBody("extra", 80000);
  return body;
}

// The same size as a list of numbers in the same field.
const std::string& ValueItemsBody() {
  static const std::string body = [] {
    std::string b = R"({"clusterId":"c-0001","extra":[0)";
    for (int i = 1; b.size() + 2 < ManyValueMembersBody().size(); ++i) {
      b += "," + std::to_string(i % 100000);
    }
    return b + "]}";
  }();
  return body;
}

void ReadNested(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    jb::Nested n;
    auto r = kit::json::Unmarshal(body, n);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(n.Items.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_UnmarshalMapEntries(benchmark::State& state) {
  ReadNested(state, NestedObjectBody("tags", static_cast<int>(state.range(0))));
}
void BM_UnmarshalManyValueMembers(benchmark::State& state) {
  ReadNested(state, ManyValueMembersBody());
}
void BM_UnmarshalValueItems(benchmark::State& state) { ReadNested(state, ValueItemsBody()); }

// 20000 names of 16 bytes: colliding ones, or ordinary ones of the same size.
// The ordinary ones come in no sorted order either (a sorted run would favour
// the ordered look-ups' caches, which is not what the rows compare).
const std::vector<std::string>& Names(bool colliding) {
  static const std::vector<std::string> ordinary = [] {
    std::vector<std::string> n;
    for (int i = 0; i < 20000; ++i) {
      std::string digits = std::to_string(i * 7919 % 20000);  // each number once
      n.push_back("n" + std::string(15 - digits.size(), '0') + digits);
    }
    return n;
  }();
  static const std::vector<std::string> same_hash = [] {
    auto n = kit::testing::CollidingNames(20000);
    if (!kit::testing::CollideUnderStdHash(n)) std::fprintf(stderr, "names do not collide here\n");
    return n;
  }();
  return colliding ? same_hash : ordinary;
}

// The names as members: route 0 beside the record's own members, 1 and 2
// as the object of the map field "tags" or the value field "extra".
std::string NamesBody(int route, bool colliding) {
  std::string b = route == 0
                      ? R"({"clusterId":"c-0001","action":"queryStatus","items":[1,2,3],"note":"n")"
                      : std::string(R"({"clusterId":"c-0001",")") +
                            (route == 1 ? "tags" : "extra") + R"(":{"first":0)";
  int i = 0;
  for (const std::string& name : Names(colliding)) b += ",\"" + name + "\":" + std::to_string(i++ % 10);
  return b + (route == 0 ? "}" : "}}");
}

void BM_UnmarshalNames(benchmark::State& state) {
  const int route = static_cast<int>(state.range(0));
  const std::string body = NamesBody(route, state.range(1) != 0);
  if (route == 0) {
    ReadBody(state, body);
  } else {
    ReadNested(state, body);
  }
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
BENCHMARK(BM_UnmarshalManyMembers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnmarshalFewMembers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnmarshalMapEntries)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnmarshalManyValueMembers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnmarshalValueItems)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnmarshalNames)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
