// The log masker on bodies built to make it slow, each beside a plain body of
// the same size masked in the same iteration. The request-logging step masks
// every routed body before it is decoded, so a caller chooses what it reads:
// the "x_plain" counter (crafted time over plain time) must stay at most 3.
//
// Plain: a JSON body of many members with one password near its end,
// walked and masked member by member. Beside it as a figure of its own, the
// same members cut short (a trailing comma): a body that is not JSON, only
// read for what would let it be shown.
// Crafted: one member name that repeats a secret word all through it (also
// followed by a long run of blanks before its colon); a deep
// nest of arrays where every level needs a recovery, ending in a password;
// URLs whose user information may run past their authority's end; a chain
// of URLs that only the last "@" ends; a string value whose nested escapes
// are one long run.
//
// A configured masking rule is measured the same way: a rule matching every
// element of a long array beside one matching none ("x_no_match", a few at
// every size, not growing with it: each match costs a constant, never
// another read of the body).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "kit/masker/masker.h"

namespace {

std::string PlainBody(std::size_t size) {
  std::string s = "{";
  for (int i = 0; s.size() < size - 40; ++i) {
    s += "\"name" + std::to_string(i) + "\":\"value of member " + std::to_string(i) + "\",";
  }
  s += "\"password\":\"hunter2\"}";
  while (s.size() < size) s += ' ';
  return s;
}

// The plain body cut short: its closing brace a comma.
std::string NotJsonBody(std::size_t size) {
  std::string s = PlainBody(size);
  s[s.find_last_of('}')] = ',';
  return s;
}

// {"passwordpassword...password":"x",
std::string RepeatedWordBody(std::size_t size) {
  std::string s = "{\"";
  while (s.size() < size - 8) s += "password";
  s += "\":\"x\",";
  return s;
}

// {"passwordpassword...password"     :"x", with as many blanks as name: each
// occurrence of the word ends at the same closing quote, before the blanks.
std::string RepeatedWordBlanksBody(std::size_t size) {
  std::string s = "{\"";
  while (s.size() < size / 2) s += "password";
  s += '"';
  s.append(size - s.size() - 6, ' ');
  s += ":\"x\",";
  return s;
}

// [[[ ... [1 x] x] ... x] "password":"hunter2"
std::string NestedRecoveryBody(std::size_t size) {
  const std::size_t levels = (size - 32) / 5;
  std::string s(levels, '[');
  s += "1 x";
  for (std::size_t i = 0; i < levels; ++i) s += "] x";
  s += " \"password\":\"hunter2\"";
  while (s.size() < size) s += ' ';
  return s;
}

void MaskBeside(benchmark::State& state, const std::string& crafted) {
  using Clock = std::chrono::steady_clock;
  const std::string plain = PlainBody(crafted.size());
  Clock::duration crafted_time{}, plain_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(kit::masker::MaskSecretsInText(crafted));
    const auto t1 = Clock::now();
    state.PauseTiming();
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(kit::masker::MaskSecretsInText(plain));
    plain_time += Clock::now() - t2;
    state.ResumeTiming();
    crafted_time += t1 - t0;
  }
  state.counters["x_plain"] = std::chrono::duration<double>(crafted_time).count() /
                              std::chrono::duration<double>(plain_time).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * crafted.size()));
}

void BM_MaskRepeatedSecretWord(benchmark::State& state) {
  MaskBeside(state, RepeatedWordBody(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_MaskRepeatedSecretWord)->Arg(512 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

void BM_MaskRepeatedSecretWordBeforeBlanks(benchmark::State& state) {
  MaskBeside(state, RepeatedWordBlanksBody(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_MaskRepeatedSecretWordBeforeBlanks)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

void BM_MaskNestedRecovery(benchmark::State& state) {
  MaskBeside(state, NestedRecoveryBody(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_MaskNestedRecovery)->Arg(512 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// "@" then "a://u:x#" over and over: each URL's authority ends at a "#"
// after something that is no port, so its user information may run on to a
// later "@"; the look-ahead for it must not read the rest of the text again
// for every URL. Also inside a JSON string, with "?" and escapes.
std::string UrlLookAheadBody(std::size_t size, bool json) {
  const std::string unit = json ? "a\\u003a\\/\\/u:x?" : "a://u:x#";
  std::string s = json ? "{\"e\":\"@" : "@";
  while (s.size() < size - unit.size() - 2) s += unit;
  if (json) s += "\"}";
  return s;
}

void BM_MaskUrlLookAhead(benchmark::State& state) {
  MaskBeside(state, UrlLookAheadBody(static_cast<std::size_t>(state.range(0)), false));
}
BENCHMARK(BM_MaskUrlLookAhead)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_MaskUrlLookAheadInJson(benchmark::State& state) {
  MaskBeside(state, UrlLookAheadBody(static_cast<std::size_t>(state.range(0)), true));
}
BENCHMARK(BM_MaskUrlLookAheadInJson)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// {"note":"a:// a:// ... a:// @h"}: no authority holds an "@" but the last,
// and each URL's look-ahead runs on past the blank to it; the mask written
// over one URL's user information must leave nothing for another pass.
std::string UrlChainBody(std::size_t size) {
  std::string s = "{\"note\":\"";
  while (s.size() < size - 4) s += "a:// ";
  s += "@h\"}";
  return s;
}

void BM_MaskUrlChain(benchmark::State& state) {
  MaskBeside(state, UrlChainBody(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_MaskUrlChain)->Arg(64 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// {"f":"\\u005C\\u005C...u0070assword"}: a string value whose escapes,
// read at every depth, are one long run of backslashes before the secret
// word; the run is read once.
std::string NestedEscapeBody(std::size_t size) {
  std::string s = "{\"f\":\"";
  while (s.size() < size - 16) s += "\\u005C";
  s += "u0070assword\"}";
  return s;
}

void BM_MaskNestedEscapes(benchmark::State& state) {
  MaskBeside(state, NestedEscapeBody(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_MaskNestedEscapes)->Arg(64 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// A configured rule that matches every element of a long array: each match
// is rewritten in place, beside the same body with a rule that matches
// nothing (one walk of the text).
std::string ManyMatchesBody(std::size_t size) {
  std::string s = "{\"items\":[";
  for (int i = 0; s.size() < size - 16; ++i) s += "{\"name\":\"n" + std::to_string(i) + "\"},";
  s.back() = ']';
  s += '}';
  return s;
}

void BM_MaskRuleManyMatches(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string body = ManyMatchesBody(static_cast<std::size_t>(state.range(0)));
  const std::string every[] = {"items[*].name|password"};
  const std::string none[] = {"items[*].other|password"};
  Clock::duration every_time{}, none_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(kit::masker::JsonBodyMask(body, every));
    const auto t1 = Clock::now();
    state.PauseTiming();
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(kit::masker::JsonBodyMask(body, none));
    none_time += Clock::now() - t2;
    state.ResumeTiming();
    every_time += t1 - t0;
  }
  state.counters["x_no_match"] = std::chrono::duration<double>(every_time).count() /
                                 std::chrono::duration<double>(none_time).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MaskRuleManyMatches)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Baseline: the plain body alone.
void BM_MaskPlain(benchmark::State& state) {
  const std::string plain = PlainBody(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kit::masker::MaskSecretsInText(plain));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_MaskPlain)->Arg(512 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// The plain body cut short, which is not JSON.
void BM_MaskNotJson(benchmark::State& state) {
  const std::string cut = NotJsonBody(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kit::masker::MaskSecretsInText(cut));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cut.size()));
}
BENCHMARK(BM_MaskNotJson)->Arg(512 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
