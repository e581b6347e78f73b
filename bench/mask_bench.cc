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
//
// Time and memory, up to 16 MiB: the plain body and the body that is not
// JSON, then bodies whose shape, not their secrets, could make the masker
// hold much more than the body:
//   - text beyond ASCII: string values of Cyrillic and CJK words, one in
//     4,096 holding a secret word; and the same with member names holding the
//     Kelvin sign and the long s, which fold to "k" and "s" as the decoder
//     folds names (one of them spells "password");
//   - deep nesting: nothing but "[" up to the end, then "%41" (never JSON,
//     and a percent escape keeps it from being shown); a JSON nest 9,000
//     deep padded with elements, ending in a password; the same nest just
//     deeper than the decoder reads (10,000), which is no JSON body and so
//     shown as the note ("not_json" 1).
//   - hidden records of small values: an array of one-digit numbers after a
//     value that names a secret ("--password"), and an object of many
//     two-letter members in a record named by a secret ({"name":
//     "--password","aa":1,...}: written value by value it is just under
//     twice as long, the longest a masked text gets); their time beside
//     the shown twin's of the same size ("x_shown": the text naming
//     nothing, "--pazzword").
// "peak_bytes" is the most the masking call holds at once beyond the body
// and its result's text, counted by this binary's operator new and delete
// (stack not included); "mem_x_body" is that over the body's size, to stay
// at most 2 for every shape; "out_x_body" is the result's size over the
// body's.
//
// The print path, for the shapes whose masking changes their size: the
// request written as the log line holds it (the message's print form
// escaped into the line), "line_mem_x_body" the most held at once beyond
// the body, the line included, over the body's size, beside the same for
// the shown twin of the same size (the text naming nothing: "--pazzword");
// "extra_x_body" the difference, to stay at most 4.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "kit/common/message.h"
#include "kit/masker/masker.h"

// ---- Counting allocator ------------------------------------------------------
//
// Every allocation of the process carries a header with its size, so a
// release knows what it gives back; bytes are counted only while a
// measurement is on (the timed loops pay for one flag test).

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

constexpr std::size_t kHeader = 16;  // keeps the default new alignment

std::size_t HeaderFor(std::size_t align) { return align > kHeader ? align : kHeader; }

void Count(std::int64_t delta) {
  const std::int64_t now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* Allocate(std::size_t n, std::size_t align, bool nothrow) {
  const std::size_t header = HeaderFor(align);
  void* base = nullptr;
  if (align <= kHeader) {
    base = std::malloc(n + header);
  } else {
    const std::size_t total = (n + header + align - 1) / align * align;
    base = std::aligned_alloc(align, total);
  }
  if (base == nullptr) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  char* p = static_cast<char*>(base) + header;
  reinterpret_cast<std::size_t*>(p)[-1] = n;
  if (g_counting.load(std::memory_order_relaxed)) Count(static_cast<std::int64_t>(n));
  return p;
}

void Release(void* p, std::size_t align) {
  if (p == nullptr) return;
  char* c = static_cast<char*>(p);
  if (g_counting.load(std::memory_order_relaxed)) {
    Count(-static_cast<std::int64_t>(reinterpret_cast<std::size_t*>(c)[-1]));
  }
  std::free(c - HeaderFor(align));
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n, 0, false); }
void* operator new[](std::size_t n) { return Allocate(n, 0, false); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0, true); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n, 0, true);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<std::size_t>(a), false);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<std::size_t>(a), false);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a), true);
}
void operator delete(void* p) noexcept { Release(p, 0); }
void operator delete[](void* p) noexcept { Release(p, 0); }
void operator delete(void* p, std::size_t) noexcept { Release(p, 0); }
void operator delete[](void* p, std::size_t) noexcept { Release(p, 0); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p, 0); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p, 0); }
void operator delete(void* p, std::align_val_t a) noexcept {
  Release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a) noexcept {
  Release(p, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept {
  Release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept {
  Release(p, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  Release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  Release(p, static_cast<std::size_t>(a));
}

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

// Masks `measured`, timed, beside `baseline` masked in the same iteration;
// `counter` is the ratio of their times.
void MaskTimedBeside(benchmark::State& state, const std::string& measured,
                     const std::string& baseline, const char* counter) {
  using Clock = std::chrono::steady_clock;
  Clock::duration measured_time{}, baseline_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(kit::masker::MaskSecretsInText(measured));
    const auto t1 = Clock::now();
    state.PauseTiming();
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(kit::masker::MaskSecretsInText(baseline));
    baseline_time += Clock::now() - t2;
    state.ResumeTiming();
    measured_time += t1 - t0;
  }
  state.counters[counter] = std::chrono::duration<double>(measured_time).count() /
                            std::chrono::duration<double>(baseline_time).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * measured.size()));
}

void MaskBeside(benchmark::State& state, const std::string& crafted) {
  MaskTimedBeside(state, crafted, PlainBody(crafted.size()), "x_plain");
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

// The most `mask` holds at once beyond its result's text, in bytes, from one
// call (untimed). `not_json` is set when the result is the note for a body
// that is not JSON.
// The most `run()` holds at once, in bytes, counted from nothing.
template <class Run>
double PeakOf(Run&& run) {
  g_live.store(0, std::memory_order_relaxed);
  g_peak.store(0, std::memory_order_relaxed);
  g_counting.store(true, std::memory_order_relaxed);
  run();
  g_counting.store(false, std::memory_order_relaxed);
  return static_cast<double>(g_peak.load(std::memory_order_relaxed));
}

template <class Mask>
void CountMemory(benchmark::State& state, const std::string& body, Mask mask) {
  std::string out;
  const auto beyond = PeakOf([&] { out = mask(body); }) - static_cast<double>(out.size());
  state.counters["peak_bytes"] = beyond;
  state.counters["mem_x_body"] = beyond / static_cast<double>(body.size());
  state.counters["out_x_body"] =
      static_cast<double>(out.size()) / static_cast<double>(body.size());
  state.counters["not_json"] = out.starts_with("[body of ") ? 1 : 0;
}

// `body` masked as a logged body is, timed, and its peak memory.
void MaskTimedAndCounted(benchmark::State& state, const std::string& body) {
  const auto mask = [](const std::string& b) { return kit::masker::MaskSecretsInText(b); };
  CountMemory(state, body, mask);
  for (auto _ : state) benchmark::DoNotOptimize(mask(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

std::size_t SizeArg(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0));
}

// Baseline: the plain body alone.
void BM_MaskPlain(benchmark::State& state) {
  MaskTimedAndCounted(state, PlainBody(SizeArg(state)));
}
BENCHMARK(BM_MaskPlain)
    ->Arg(512 << 10)
    ->Arg(4 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond);

// The plain body cut short, which is not JSON.
void BM_MaskNotJson(benchmark::State& state) {
  MaskTimedAndCounted(state, NotJsonBody(SizeArg(state)));
}
BENCHMARK(BM_MaskNotJson)
    ->Arg(512 << 10)
    ->Arg(4 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond);

// The plain body given to the JSON entry point itself, without the
// judgement of what the body is.
void BM_MaskPlainAsJson(benchmark::State& state) {
  const std::string plain = PlainBody(SizeArg(state));
  const auto mask = [](const std::string& b) { return kit::masker::MaskSecretsInJson(b); };
  CountMemory(state, plain, mask);
  for (auto _ : state) benchmark::DoNotOptimize(mask(plain));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_MaskPlainAsJson)->Arg(512 << 10)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// {"поле0":"значение 0, 東京の項目 — данные",...}: string values mostly
// beyond ASCII, one in 4,096 holding a secret word, and a password near the
// end. With `folded_names`, the names are written with the Kelvin sign
// (U+212A) for "K" and the long s (U+017F) for "s" (read "kelvin_state0"
// once folded), and the password's name is "password" with its two s long.
std::string BeyondAsciiBody(std::size_t size, bool folded_names) {
  const std::string kelvin = "\xE2\x84\xAA";
  const std::string long_s = "\xC5\xBF";
  const std::string secrets[] = {"токен token 秘密", "ключ secret 鍵"};
  std::string s = "{";
  for (int i = 0; s.size() < size - 64; ++i) {
    const std::string n = std::to_string(i);
    s += folded_names ? "\"" + kelvin + "elvin_" + long_s + "tate" + n + "\":\""
                      : "\"поле" + n + "\":\"";
    if (i % 4096 == 4095) {
      s += secrets[(i / 4096) % 2];
    } else {
      s += "значение " + n + ", 東京の項目 — данные";
    }
    s += "\",";
  }
  s += folded_names ? "\"pa" + long_s + long_s + "word\":\"hunter2\"}" : "\"password\":\"hunter2\"}";
  while (s.size() < size) s += ' ';
  return s;
}

void BM_MaskBeyondAscii(benchmark::State& state) {
  MaskTimedAndCounted(state, BeyondAsciiBody(SizeArg(state), false));
}
BENCHMARK(BM_MaskBeyondAscii)->Arg(512 << 10)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_MaskBeyondAsciiFoldedNames(benchmark::State& state) {
  MaskTimedAndCounted(state, BeyondAsciiBody(SizeArg(state), true));
}
BENCHMARK(BM_MaskBeyondAsciiFoldedNames)
    ->Arg(512 << 10)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond);

// [[[[ ... [%41: every byte opens an array, none is closed.
std::string OpenBracketsBody(std::size_t size) {
  std::string s(size - 3, '[');
  s += "%41";
  return s;
}

void BM_MaskOpenBrackets(benchmark::State& state) {
  MaskTimedAndCounted(state, OpenBracketsBody(SizeArg(state)));
}
BENCHMARK(BM_MaskOpenBrackets)->Arg(512 << 10)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// [[[ ... ["element 0","element 1",...,{"password":"hunter2"}] ... ]]]:
// `depth` arrays, the innermost padded to `size`.
std::string DeepNestBody(std::size_t size, std::size_t depth) {
  std::string s(depth, '[');
  const std::string last = "{\"password\":\"hunter2\"}";
  for (int i = 0; s.size() < size - depth - last.size() - 24; ++i) {
    s += "\"element " + std::to_string(i) + "\",";
  }
  s += last;
  s.append(depth, ']');
  return s;
}

// As deep as the decoder reads: JSON, masked member by member.
void BM_MaskDeepNest(benchmark::State& state) {
  MaskTimedAndCounted(state, DeepNestBody(SizeArg(state), 9000));
}
BENCHMARK(BM_MaskDeepNest)->Arg(512 << 10)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// Deeper than the decoder reads: not JSON.
void BM_MaskTooDeepNest(benchmark::State& state) {
  MaskTimedAndCounted(state, DeepNestBody(SizeArg(state), 10001));
}
BENCHMARK(BM_MaskTooDeepNest)->Arg(512 << 10)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// ["--password",0,0,...]: a record of one-digit values.
std::string RecordOfSmallValuesBody(std::size_t size, std::string_view first) {
  std::string s = "[\"" + std::string(first) + "\"";
  s.reserve(size);
  while (s.size() < size - 1) s += ",0";
  s += ']';
  return s;
}

// {"name":"--password","aa":1,"ab":1,...}: a record of two-letter members.
std::string ObjectRecordBody(std::size_t size, std::string_view first) {
  std::string s = "{\"name\":\"" + std::string(first) + "\"";
  s.reserve(size);
  for (int i = 0; s.size() < size - 8; ++i) {
    s += ",\"";
    s += static_cast<char>('a' + i / 26 % 26);
    s += static_cast<char>('a' + i % 26);
    s += "\":1";
  }
  while (s.size() < size - 1) s += ' ';
  s += '}';
  return s;
}

// A hidden record's time beside its shown twin's ("x_shown"), and its memory.
void MaskBesideTwin(benchmark::State& state, const std::string& hidden, const std::string& shown) {
  CountMemory(state, hidden, [](const std::string& b) { return kit::masker::MaskSecretsInText(b); });
  MaskTimedBeside(state, hidden, shown, "x_shown");
}

void BM_MaskRecordOfSmallValues(benchmark::State& state) {
  MaskBesideTwin(state, RecordOfSmallValuesBody(SizeArg(state), "--password"),
                 RecordOfSmallValuesBody(SizeArg(state), "--pazzword"));
}
BENCHMARK(BM_MaskRecordOfSmallValues)
    ->Arg(512 << 10)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond);

void BM_MaskObjectRecord(benchmark::State& state) {
  MaskBesideTwin(state, ObjectRecordBody(SizeArg(state), "--password"),
                 ObjectRecordBody(SizeArg(state), "--pazzword"));
}
BENCHMARK(BM_MaskObjectRecord)->Arg(512 << 10)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// The most held at once, beyond the body, while a request with `body` is
// written as its log line's message.
double LineMemory(const std::string& body, std::size_t& line_size) {
  kit::Message msg;
  msg.ID = 1;
  msg.SetAppProperty("action", "CreateQueues");
  msg.Body = body;
  return PeakOf([&] {
    std::string line = R"({"level":"info","time":"2026-12-17T00:00:00.000000000Z","msg":")";
    kit::masker::AppendMaskedMessageTextEscaped(line, msg, 64);
    line += R"(","MessageType":"Request"})";
    line += '\n';
    line_size = line.size();
  });
}

void PrintBeside(benchmark::State& state, const std::string& hidden, const std::string& shown) {
  std::size_t hidden_line = 0, shown_line = 0;
  const double hidden_peak = LineMemory(hidden, hidden_line);
  const double shown_peak = LineMemory(shown, shown_line);
  const auto body = static_cast<double>(hidden.size());
  state.counters["line_mem_x_body"] = hidden_peak / body;
  state.counters["shown_line_mem_x_body"] = shown_peak / body;
  state.counters["extra_x_body"] = (hidden_peak - shown_peak) / body;
  state.counters["line_x_body"] = static_cast<double>(hidden_line) / body;
  kit::Message msg;
  msg.Body = hidden;
  for (auto _ : state) {
    std::string line;
    kit::masker::AppendMaskedMessageTextEscaped(line, msg);
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hidden.size()));
}

void BM_PrintRecordOfSmallValues(benchmark::State& state) {
  PrintBeside(state, RecordOfSmallValuesBody(SizeArg(state), "--password"),
              RecordOfSmallValuesBody(SizeArg(state), "--pazzword"));
}
BENCHMARK(BM_PrintRecordOfSmallValues)
    ->Arg(512 << 10)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond);

void BM_PrintObjectRecord(benchmark::State& state) {
  PrintBeside(state, ObjectRecordBody(SizeArg(state), "--password"),
              ObjectRecordBody(SizeArg(state), "--pazzword"));
}
BENCHMARK(BM_PrintObjectRecord)->Arg(512 << 10)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_PrintPlain(benchmark::State& state) {
  const std::string plain = PlainBody(SizeArg(state));
  std::string twin = plain;
  twin.replace(twin.rfind("password"), 8, "pazzword");
  PrintBeside(state, plain, twin);
}
BENCHMARK(BM_PrintPlain)->Arg(512 << 10)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
