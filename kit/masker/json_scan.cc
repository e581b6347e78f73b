#include "kit/masker/json_scan.h"

#include <map>
#include <optional>

#include "kit/common/json.h"
#include "kit/common/text.h"

namespace kit::masker {
namespace {

constexpr std::size_t kNpos = std::string_view::npos;

std::size_t SkipBlanks(std::string_view d, std::size_t p) { return SkipJsonBlanks(d, p); }

JsonKind KindAt(std::string_view d, std::size_t p) {
  if (p >= d.size()) return JsonKind::kUnknown;
  switch (d[p]) {
    case '"':
      return JsonKind::kString;
    case '{':
      return JsonKind::kObject;
    case '[':
      return JsonKind::kArray;
    case 't':
    case 'f':
      return JsonKind::kBoolean;
    case 'n':
      return JsonKind::kNull;
    default:
      break;
  }
  if (d[p] == '-' || (d[p] >= '0' && d[p] <= '9')) return JsonKind::kNumber;
  return JsonKind::kUnknown;
}

// p at an opening quote; the index after the closing one, or kNpos.
std::size_t StringEnd(std::string_view d, std::size_t p) {
  for (++p; p < d.size(); ++p) {
    if (d[p] == '\\') {
      ++p;
    } else if (d[p] == '"') {
      return p + 1;
    }
  }
  return kNpos;
}

// As StringEnd, refusing what the decoder refuses (control characters,
// unknown escapes, unpaired surrogates).
std::size_t StrictStringEndAt(std::string_view d, std::size_t p) {
  return json::StringLiteralEnd(d, p);
}

// A number, true, false or null as the decoder reads them (a number that
// does not fit is refused); kNpos when malformed.
std::size_t StrictScalarEndAt(std::string_view d, std::size_t p) {
  for (std::string_view lit : {"true", "false", "null"}) {
    if (d.substr(p, lit.size()) == lit) return p + lit.size();
  }
  return json::NumberLiteralEnd(d, p);
}

// From p inside a container (its opening bracket already passed): the index
// after the bracket that closes it, by balanced brackets and respecting
// strings; kNpos when it is not closed.
std::size_t ContainerEnd(std::string_view d, std::size_t p) {
  std::size_t depth = 1;
  for (; p < d.size(); ++p) {
    const char x = d[p];
    if (x == '"') {
      const std::size_t e = StringEnd(d, p);
      if (e == kNpos) return kNpos;
      p = e - 1;
    } else if (x == '{' || x == '[') {
      ++depth;
    } else if ((x == '}' || x == ']') && --depth == 0) {
      return p + 1;
    }
  }
  return kNpos;
}

// Tolerant skip of the value starting at p: strings by their quotes,
// containers by balanced brackets, anything else up to the next delimiter.
std::size_t SkipValue(std::string_view d, std::size_t p) {
  if (p >= d.size()) return kNpos;
  const char c = d[p];
  if (c == '"') return StringEnd(d, p);
  if (c == '{' || c == '[') return ContainerEnd(d, p + 1);
  std::size_t q = p;
  while (q < d.size() && !IsJsonBlank(d[q]) && d[q] != ',' && d[q] != '}' && d[q] != ']') ++q;
  return q == p ? kNpos : q;
}

// Whether `c` ends a value inside a container (or the member list of one).
bool EndsValue(char c) { return c == ',' || c == '}' || c == ']'; }

// The walk's tolerant end of a value that is no string or container: as
// SkipValue, and also before a quotation mark, which a bare value never
// holds: the quoted text after it (a name, say, where a comma is missing)
// is read as the walk's next step, not hidden inside this value.
std::size_t BareValueEnd(std::string_view d, std::size_t p) {
  std::size_t q = p;
  while (q < d.size() && !IsJsonBlank(d[q]) && !EndsValue(d[q]) && d[q] != '"') ++q;
  return q == p ? kNpos : q;
}

RawValue ValueAt(std::string_view d, std::size_t begin, std::size_t end) {
  return RawValue{begin, end, KindAt(d, begin)};
}

// Visits the members of an object (name content as written, value) until the
// visitor returns true. False when the object is malformed on the way.
template <class F>
bool ForEachMember(std::string_view d, const RawValue& obj, F&& visit) {
  std::size_t p = SkipBlanks(d, obj.begin + 1);
  if (p < obj.end && d[p] == '}') return true;
  while (p < obj.end) {
    if (d[p] != '"') return false;
    const std::size_t ke = StringEnd(d, p);
    if (ke == kNpos || ke > obj.end) return false;
    const std::string_view name = d.substr(p + 1, ke - p - 2);
    p = SkipBlanks(d, ke);
    if (p >= obj.end || d[p] != ':') return false;
    p = SkipBlanks(d, p + 1);
    const std::size_t ve = SkipValue(d, p);
    if (ve == kNpos || ve > obj.end) return false;
    if (visit(name, ValueAt(d, p, ve))) return true;
    p = SkipBlanks(d, ve);
    if (p >= obj.end) return false;
    if (d[p] == '}') return true;
    if (d[p] != ',') return false;
    p = SkipBlanks(d, p + 1);
  }
  return false;
}

template <class F>
bool ForEachElement(std::string_view d, const RawValue& arr, F&& visit) {
  std::size_t p = SkipBlanks(d, arr.begin + 1);
  if (p < arr.end && d[p] == ']') return true;
  while (p < arr.end) {
    const std::size_t ve = SkipValue(d, p);
    if (ve == kNpos || ve > arr.end) return false;
    if (visit(ValueAt(d, p, ve))) return true;
    p = SkipBlanks(d, ve);
    if (p >= arr.end) return false;
    if (d[p] == ']') return true;
    if (d[p] != ',') return false;
    p = SkipBlanks(d, p + 1);
  }
  return false;
}

bool NameEquals(std::string_view written, std::string_view name) {
  if (written.find('\\') == std::string_view::npos) return written == name;
  return DecodeJsonString(written) == name;
}

Error NotFound() { return Error(std::string(kKeyPathNotFound)); }

// FindValues below `cur`, which the paths listed in `group` reach after
// `depth` steps; false when one of them is not found.
bool FindBelow(std::string_view d, const RawValue& cur,
               std::span<const std::vector<PathStep>> paths, const std::vector<std::size_t>& group,
               std::size_t depth, std::vector<RawValue>& out) {
  std::vector<std::size_t> deeper;
  for (std::size_t i : group) {
    if (paths[i].size() == depth) {
      out[i] = cur;
    } else {
      deeper.push_back(i);
    }
  }
  if (deeper.empty()) return true;
  bool ok = true;
  if (cur.kind == JsonKind::kArray) {
    std::map<long, std::vector<std::size_t>> wanted;
    for (std::size_t i : deeper) {
      if (!paths[i][depth].is_index()) return false;
      wanted[paths[i][depth].index].push_back(i);
    }
    auto next = wanted.begin();
    long at = 0;
    ForEachElement(d, cur, [&](const RawValue& v) {
      if (at++ != next->first) return false;
      ok = FindBelow(d, v, paths, next->second, depth + 1, out);
      return !ok || ++next == wanted.end();
    });
    return ok && next == wanted.end();
  }
  if (cur.kind != JsonKind::kObject) return false;
  std::map<std::string, std::vector<std::size_t>, std::less<>> wanted;
  std::map<long, std::vector<std::size_t>> wanted_nth;
  for (std::size_t i : deeper) {
    const PathStep& step = paths[i][depth];
    if (step.is_index()) return false;
    if (step.nth >= 0) {
      wanted_nth[step.nth].push_back(i);
    } else {
      wanted[step.name].push_back(i);
    }
  }
  // The first member of each name, as FindValue takes it, and the members
  // at the places asked for.
  long nth = 0;
  ForEachMember(d, cur, [&](std::string_view name, const RawValue& v) {
    if (auto at = wanted_nth.find(nth++); at != wanted_nth.end()) {
      ok = FindBelow(d, v, paths, at->second, depth + 1, out);
      wanted_nth.erase(at);
      if (!ok) return true;
    }
    if (!wanted.empty()) {
      auto it = name.find('\\') == std::string_view::npos ? wanted.find(name)
                                                          : wanted.find(DecodeJsonString(name));
      if (it != wanted.end()) {
        ok = FindBelow(d, v, paths, it->second, depth + 1, out);
        wanted.erase(it);
      }
    }
    return !ok || (wanted.empty() && wanted_nth.empty());
  });
  return ok && wanted.empty() && wanted_nth.empty();
}

}  // namespace

std::string DecodeJsonString(std::string_view s) {
  std::string out;
  json::UnescapeText(s, out);
  return out;
}

Result<RawValue> FindValue(std::string_view doc, std::span<const PathStep> path) {
  const std::size_t b = SkipBlanks(doc, 0);
  const std::size_t e = SkipValue(doc, b);
  if (e == kNpos) return Fail(NotFound());
  RawValue cur = ValueAt(doc, b, e);
  for (const PathStep& step : path) {
    std::optional<RawValue> next;
    if (step.is_index()) {
      if (cur.kind != JsonKind::kArray) return Fail(NotFound());
      long i = 0;
      ForEachElement(doc, cur, [&](const RawValue& v) {
        if (i++ != step.index) return false;
        next = v;
        return true;
      });
    } else {
      if (cur.kind != JsonKind::kObject) return Fail(NotFound());
      long nth = 0;
      ForEachMember(doc, cur, [&](std::string_view name, const RawValue& v) {
        if (step.nth >= 0 ? nth++ != step.nth : !NameEquals(name, step.name)) return false;
        next = v;
        return true;
      });
    }
    if (!next) return Fail(NotFound());
    cur = *next;
  }
  return cur;
}

Result<std::vector<RawValue>> FindValues(std::string_view doc,
                                         std::span<const std::vector<PathStep>> paths) {
  std::vector<RawValue> out(paths.size());
  if (paths.empty()) return out;
  const std::size_t b = SkipBlanks(doc, 0);
  const std::size_t e = SkipValue(doc, b);
  if (e == kNpos) return Fail(NotFound());
  std::vector<std::size_t> all(paths.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  if (!FindBelow(doc, ValueAt(doc, b, e), paths, all, 0, out)) return Fail(NotFound());
  return out;
}

Result<std::string> ReplaceValue(std::string_view doc, std::span<const PathStep> path,
                                 std::string_view raw) {
  auto found = FindValue(doc, path);
  if (!found) return Fail(found.error());
  std::string out;
  out.reserve(doc.size() + raw.size());
  out.append(doc.substr(0, found->begin));
  out.append(raw);
  out.append(doc.substr(found->end));
  return out;
}

Result<std::vector<RawValue>> ArrayElements(std::string_view doc, const RawValue& array) {
  std::vector<RawValue> out;
  if (array.kind != JsonKind::kArray || !ForEachElement(doc, array, [&](const RawValue& v) {
        out.push_back(v);
        return false;
      })) {
    return Fail(Error("Malformed array"));
  }
  return out;
}

Result<std::vector<MemberAt>> MembersNamed(std::string_view doc, const RawValue& object,
                                           std::string_view name) {
  if (object.kind != JsonKind::kObject) return Fail(Error("Malformed object"));
  std::vector<MemberAt> out;
  long nth = 0;
  // A malformed rest (a value an earlier rule made log text) ends the list.
  ForEachMember(doc, object, [&](std::string_view written, const RawValue& v) {
    const bool hit = written.find('\\') == std::string_view::npos
                         ? EqualFold(written, name)
                         : EqualFold(DecodeJsonString(written), name);
    if (hit) out.push_back(MemberAt{nth, v});
    ++nth;
    return false;
  });
  return out;
}

Result<std::vector<RawValue>> FindMembers(std::string_view d,
                                          const std::function<bool(std::string_view)>& match,
                                          bool strict) {
  struct Frame {
    char open;
    std::size_t begin;
  };
  struct Pending {
    std::size_t depth;
    std::size_t begin;
  };
  enum class State { kValue, kKey, kAfter };
  const auto malformed = [] { return Fail(Error("Malformed JSON")); };

  std::vector<Frame> stack;
  std::vector<RawValue> out;
  std::optional<Pending> pending;
  bool next_matches = false;
  State state = State::kValue;
  std::size_t p = SkipBlanks(d, 0);

  // Tolerant recovery: the rest of the innermost container is stepped over.
  // A match that began inside it ends where the container ends. A member
  // name left in the part stepped over is not walked. The step starts where
  // the walk stands, never again at the container's start: a recovery in
  // every level of a deep nest would otherwise read the inner levels once
  // per level around them.
  const auto skip_container = [&]() -> bool {
    const std::size_t e = ContainerEnd(d, p);
    if (e == kNpos) return false;
    stack.pop_back();
    if (pending && pending->depth > stack.size()) {
      out.push_back(ValueAt(d, pending->begin, e - 1));
      pending.reset();
    }
    p = e;
    state = State::kAfter;
    return true;
  };

  while (true) {
    if (state == State::kValue) {
      p = SkipBlanks(d, p);
      if (p >= d.size()) return strict ? malformed() : Result<std::vector<RawValue>>(out);
      if (next_matches && !pending) pending = Pending{stack.size(), p};
      next_matches = false;
      const char c = d[p];
      if (c == '{' || c == '[') {
        stack.push_back(Frame{c, p});
        p = SkipBlanks(d, p + 1);
        if (p < d.size() && d[p] == (c == '{' ? '}' : ']')) {
          stack.pop_back();
          ++p;
          state = State::kAfter;
        } else {
          state = c == '{' ? State::kKey : State::kValue;
        }
        continue;
      }
      std::size_t e;
      if (c == '"') {
        e = strict ? StrictStringEndAt(d, p) : StringEnd(d, p);
      } else {
        e = strict ? StrictScalarEndAt(d, p) : BareValueEnd(d, p);
      }
      if (e == kNpos) {
        if (strict) return malformed();
        if (c == '"') return out;  // an open string swallows the rest
        e = p;                     // an empty value: nothing to step over
      }
      p = e;
      state = State::kAfter;
      continue;
    }

    if (state == State::kKey) {
      p = SkipBlanks(d, p);
      std::size_t ke =
          p < d.size() && d[p] == '"' ? (strict ? StrictStringEndAt(d, p) : StringEnd(d, p)) : kNpos;
      std::size_t colon = ke == kNpos ? kNpos : SkipBlanks(d, ke);
      if (colon == kNpos || colon >= d.size() || d[colon] != ':') {
        if (strict) return malformed();
        if (!skip_container()) return out;
        continue;
      }
      next_matches = match(DecodeJsonString(d.substr(p + 1, ke - p - 2)));
      p = colon + 1;
      state = State::kValue;
      continue;
    }

    // kAfter: a value has just ended at p.
    if (pending && pending->depth == stack.size()) {
      out.push_back(ValueAt(d, pending->begin, p));
      pending.reset();
    }
    p = SkipBlanks(d, p);
    if (stack.empty()) {
      if (p != d.size() && strict) return malformed();
      return out;
    }
    const Frame top = stack.back();
    const char close = top.open == '{' ? '}' : ']';
    if (p < d.size() && d[p] == ',') {
      ++p;
      state = top.open == '{' ? State::kKey : State::kValue;
    } else if (p < d.size() && d[p] == close) {
      stack.pop_back();
      ++p;
    } else if (strict) {
      return malformed();
    } else if (!skip_container()) {
      return out;
    }
  }
}

std::size_t DecoderStringEnd(std::string_view d, std::size_t p) {
  return json::StringLiteralEnd(d, p);
}

std::size_t DecoderNumberEnd(std::string_view d, std::size_t p) {
  return json::NumberLiteralEnd(d, p);
}

std::size_t SkipReadContainer(std::string_view d, std::size_t p, std::size_t& strings,
                              std::size_t& containers) {
  std::size_t depth = 0;
  while (p < d.size()) {
    const char c = d[p++];
    if (c == '"') {
      ++strings;
      while (p < d.size() && d[p] != '"') p += d[p] == '\\' ? 2 : 1;
      ++p;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++containers;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) break;
    }
  }
  --containers;  // the one skipped
  return p;
}

bool IsValidJson(std::string_view doc) {
  struct {
    void Open(std::size_t) {}
    void Close(std::size_t) {}
    void Name(std::size_t, std::size_t) {}
    void Value(std::size_t, std::size_t, bool) {}
  } none;
  return WalkJson(doc, none);
}

}  // namespace kit::masker
