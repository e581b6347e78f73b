#include "kit/masker/masker.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "kit/common/base64.h"
#include "kit/common/mode.h"
#include "kit/common/text.h"
#include "kit/log/log.h"

namespace kit::masker {
namespace {

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = s.find(sep, from);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(from));
      return out;
    }
    out.emplace_back(s.substr(from, at - from));
    from = at + 1;
  }
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  const std::size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

class EmptyMasker : public MaskerInc {
 public:
  Result<std::string> Do(std::string_view, std::string_view,
                         std::span<const std::string>) const override {
    return std::string();
  }
};

class PasswordMasker : public MaskerInc {
 public:
  Result<std::string> Do(std::string_view, std::string_view value,
                         std::span<const std::string>) const override {
    return std::string(value.size(), '*');
  }
};

class Base64Masker : public MaskerInc {
 public:
  Result<std::string> Do(std::string_view, std::string_view value,
                         std::span<const std::string>) const override {
    return Base64Encode(value);
  }
};

class OverlayMasker : public MaskerInc {
 public:
  Result<std::string> Do(std::string_view key_path, std::string_view value,
                         std::span<const std::string> params) const override {
    if (value.empty()) return std::string(value);
    MaskOptions opts;
    if (!params.empty()) {
      const std::vector<std::string> parts = Split(params[0], ',');
      if (parts.size() == 1) {
        auto share = ParseFloat(parts[0]);
        if (!share) {
          log::Errorsf("Failed to parse string into float, key path:[%s], error:%++v", key_path,
                       share.error());
          return Fail(share.error());
        }
        opts.Percent = *share;
      } else {
        auto start = ParseInt(parts[0]);
        if (!start) return Fail(start.error());
        auto end = ParseInt(parts[1]);
        if (!end) return Fail(end.error());
        opts.Start = static_cast<long>(*start);
        opts.End = static_cast<long>(*end);
      }
    }
    // Characters are code points; an invalid byte counts as one.
    std::vector<std::string_view> chars;
    for (std::size_t i = 0; i < value.size();) {
      char32_t cp;
      const int len = DecodeRune(value, i, cp);
      chars.push_back(value.substr(i, len));
      i += len;
    }
    const long n = static_cast<long>(chars.size());
    long s, e;
    if (opts.Percent > 0) {
      // Any share of 1 or more hides everything; capping it keeps the
      // arithmetic finite for "Inf".
      const double share = std::min(opts.Percent, 1.0);
      const double hidden = std::floor(share * static_cast<double>(n));
      const long a = static_cast<long>((static_cast<double>(n) - hidden) / 2);
      s = a;
      e = n - a;
    } else if (opts.Start >= 0 && opts.Start < opts.End && opts.Start < n) {
      s = opts.Start;
      e = opts.End > n ? n : opts.End;
    } else {
      return std::string(value);
    }
    if (s < 0) s = 0;
    if (e > n - 1) e = n - 1;
    std::string out;
    for (long i = 0; i < s; ++i) out.append(chars[i]);
    out.append(opts.OverlayString);
    for (long i = e + 1; i < n; ++i) out.append(chars[i]);
    return out;
  }
};

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, MaskerPtr, std::less<>> maskers{
      {"overlay", std::make_shared<OverlayMasker>()},
      {"base64", std::make_shared<Base64Masker>()},
      {"password", std::make_shared<PasswordMasker>()},
      {"empty", std::make_shared<EmptyMasker>()},
  };
};

Registry& TheRegistry() {
  static Registry* r = new Registry();
  return *r;
}

// A rule taken apart; nullopt for a rule with fewer than two fields.
struct Rule {
  std::string key_path;
  std::string masker_name;
  std::vector<std::string> params;
};

std::optional<Rule> ParseRule(std::string_view text) {
  std::vector<std::string> fields = Split(text, '|');
  if (fields.size() < 2) return std::nullopt;
  Rule r{std::move(fields[0]), std::move(fields[1]), {}};
  if (fields.size() > 2) r.params.push_back(std::move(fields[2]));
  return r;
}

MaskerPtr LookUp(const Rule& r) {
  MaskerPtr m = GetMasker(r.masker_name);
  if (!m) {
    log::Errorsf("Cannot found the masker with name,key path:[%s], masker name:%s", r.key_path,
                 r.masker_name);
  }
  return m;
}

void LogMaskFailure(std::string_view key_path, const Error& err) {
  log::Errorsf("Failed to do the masking, key path:[%s], error:%++v", key_path, err);
}

// Each distinct rule text once, first occurrence first.
std::vector<std::string> Union(std::span<const std::string> a, std::span<const std::string> b) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (auto part : {a, b}) {
    for (const std::string& r : part) {
      if (seen.insert(r).second) out.push_back(r);
    }
  }
  return out;
}

// Rewrites the listed member values as "******", keeping null and "".
std::string ApplySecretSpans(std::string_view doc, const std::vector<RawValue>& spans) {
  std::string out;
  out.reserve(doc.size());
  std::size_t at = 0;
  for (const RawValue& v : spans) {
    if (v.begin < at || v.end < v.begin) continue;
    const std::string_view text = v.Text(doc);
    if (text == "null" || text == "\"\"") continue;
    out.append(doc.substr(at, v.begin - at));
    out += '"';
    out.append(kSecretMask);
    out += '"';
    at = v.end;
  }
  out.append(doc.substr(at));
  return out;
}

// Secrets of a text that was JSON before masking rules turned parts of it
// into log text.
std::string MaskSecretsTolerant(std::string_view text) {
  auto spans = FindMembers(text, IsSecretName, false);
  return spans ? ApplySecretSpans(text, *spans) : std::string(text);
}

Error NotFound() { return Error(std::string(kKeyPathNotFound)); }

Result<void> Walk(std::string_view body, const RawValue& cur, std::span<const std::string> keys,
                  std::size_t i, const std::shared_ptr<const Node>& parent, bool in_array,
                  std::vector<std::shared_ptr<const Node>>& leafs);

// The rest of the path from the member `found` matched by keys[i].
Result<void> WalkFrom(std::string_view body, const RawValue& found, long nth,
                      std::span<const std::string> keys, std::size_t i,
                      const std::shared_ptr<const Node>& parent, bool in_array,
                      std::vector<std::shared_ptr<const Node>>& leafs) {
  const auto miss = [&](Error e) -> Result<void> {
    if (in_array) return {};
    return Fail(std::move(e));
  };
  auto node = std::make_shared<Node>();
  node->key = keys[i];
  node->member = nth;
  node->last = parent;
  const bool last = i + 1 == keys.size();
  switch (found.kind) {
    case JsonKind::kArray: {
      if (last) {
        // The array as a whole is the match; its pieces are masked in place.
        auto elements = ArrayElements(body, found);
        if (elements && !elements->empty()) {
          node->value = std::string(found.Text(body));
          node->dataType = JsonKind::kArray;
          leafs.push_back(node);
        }
        return {};
      }
      auto elements = ArrayElements(body, found);
      if (!elements) return miss(NotFound());
      for (std::size_t j = 0; j < elements->size(); ++j) {
        auto through = std::make_shared<Node>(*node);
        through->index = static_cast<long>(j);
        auto r = Walk(body, (*elements)[j], keys, i + 1, through, true, leafs);
        if (!r) return r;
      }
      return {};
    }
    case JsonKind::kObject:
    case JsonKind::kString:
      if (last) {
        node->value = std::string(found.Content(body));
        node->dataType = found.kind;
        leafs.push_back(node);
        return {};
      }
      return Walk(body, found, keys, i + 1, node, in_array, leafs);
    default:
      return miss(NotSupportTypeError());
  }
}

// Finds keys[i] in `cur` and goes on with the rest. Inside an array element,
// a miss or an unsupported value only means this element has no match. The
// name matches every member that the decoder could read under it (names
// folded as it folds them, each of a repeated name): each is followed.
// The recursion goes one level per step of the rule's path, never deeper.
Result<void> Walk(std::string_view body, const RawValue& cur, std::span<const std::string> keys,
                  std::size_t i, const std::shared_ptr<const Node>& parent, bool in_array,
                  std::vector<std::shared_ptr<const Node>>& leafs) {
  std::vector<MemberAt> found;
  if (cur.kind == JsonKind::kObject) {
    if (auto members = MembersNamed(body, cur, keys[i])) found = std::move(*members);
  }
  if (found.empty()) {
    if (in_array) return {};
    return Fail(NotFound());
  }
  // A failure under one member (a value of a type no rule masks, a name
  // missing below) only means that member has no match; the rule fails
  // when every one of them fails.
  std::optional<Error> failed;
  bool any = false;
  for (const MemberAt& m : found) {
    auto r = WalkFrom(body, m.value, m.nth, keys, i, parent, in_array, leafs);
    if (r) {
      any = true;
    } else if (!failed) {
      failed = r.error();
    }
  }
  if (!any) return Fail(std::move(*failed));
  return {};
}

}  // namespace

void RegisterMasker(std::string_view name, MaskerPtr masker) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.maskers[ToLower(name)] = std::move(masker);
}

MaskerPtr GetMasker(std::string_view name) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.maskers.find(ToLower(name));
  return it == r.maskers.end() ? nullptr : it->second;
}

Error NotSupportTypeError() { return Error("Not support type error"); }

std::vector<PathStep> Node::Location() const {
  std::vector<const Node*> chain;
  for (const Node* n = this; n != nullptr; n = n->last.get()) chain.push_back(n);
  std::vector<PathStep> out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out.push_back((*it)->member >= 0 ? PathStep::NthMember((*it)->key, (*it)->member)
                                     : PathStep::Member((*it)->key));
    if ((*it)->index >= 0) out.push_back(PathStep::Index((*it)->index));
  }
  return out;
}

Result<void> JsonObject::Scan(std::string_view body, std::span<const std::string> keys) {
  leafs.clear();
  if (keys.empty()) return Fail(NotFound());
  auto top = FindValue(body, {});
  if (!top) return Fail(top.error());
  return Walk(body, *top, keys, 0, nullptr, false, leafs);
}

Result<Masked<StringMap>> MapValueMask(const StringMap& values, std::span<const std::string> rules,
                                       bool fail_on_missing) {
  Masked<StringMap> out{values, false};
  for (const std::string& text : rules) {
    auto rule = ParseRule(text);
    if (!rule) continue;
    MaskerPtr m = LookUp(*rule);
    if (!m) {
      out.failed = true;
      continue;
    }
    auto it = out.value.find(rule->key_path);
    if (it == out.value.end()) {
      if (fail_on_missing) {
        log::Errorsf("Failed to scan, key path:[%s]", rule->key_path);
        return Fail(PlainErrorf("failed to scan, key path:[%s]", rule->key_path));
      }
      continue;
    }
    auto masked = m->Do(rule->key_path, it->second, rule->params);
    if (!masked) {
      LogMaskFailure(rule->key_path, masked.error());
      it->second.clear();
      out.failed = true;
      continue;
    }
    it->second = std::move(*masked);
  }
  return out;
}

Result<Masked<std::string>> JsonBodyMask(std::string_view body, std::span<const std::string> rules,
                                         bool fail_on_missing) {
  Masked<std::string> out{std::string(body), false};
  for (const std::string& text : rules) {
    auto rule = ParseRule(text);
    if (!rule) continue;
    MaskerPtr m = LookUp(*rule);
    if (!m) {
      out.failed = true;
      continue;
    }
    std::string path = rule->key_path;
    for (std::size_t at; (at = path.find("[*]")) != std::string::npos;) path.erase(at, 3);
    const std::vector<std::string> keys = Split(path, '.');

    JsonObject matches;
    if (auto scanned = matches.Scan(body, keys); !scanned) {
      if (fail_on_missing) {
        log::Errorsf("Failed to scan, key path:[%s] error:%++v", rule->key_path, scanned.error());
        return Fail(PlainErrorf("failed to scan, key path:[%s] error:%++v", rule->key_path,
                                scanned.error()));
      }
      continue;
    }
    // The new text of each match, written into the document in one pass at
    // the end: rewriting the document once per match would read it once
    // per match.
    std::vector<std::vector<PathStep>> places;
    std::vector<std::string> raws;
    for (const auto& leaf : matches.leafs) {
      if (leaf->value.empty()) continue;
      std::string raw;
      switch (leaf->dataType) {
        case JsonKind::kObject:
          raw = "{*}";
          break;
        case JsonKind::kArray: {
          const std::string_view inner =
              std::string_view(leaf->value).substr(1, leaf->value.size() - 2);
          std::string joined;
          bool first = true;
          for (const std::string& piece : Split(inner, ',')) {
            auto masked = m->Do(rule->key_path, TrimSpace(piece), rule->params);
            if (!masked) {
              LogMaskFailure(rule->key_path, masked.error());
              out.failed = true;
              continue;
            }
            if (!first) joined += ',';
            first = false;
            joined += *masked;
          }
          raw = "[" + joined + "]";
          break;
        }
        default: {
          auto masked = m->Do(rule->key_path, leaf->value, rule->params);
          if (!masked) {
            LogMaskFailure(rule->key_path, masked.error());
            out.failed = true;
            raw = "\"\"";
          } else {
            raw = "\"" + *masked + "\"";
          }
        }
      }
      places.push_back(leaf->Location());
      raws.push_back(std::move(raw));
    }
    if (places.empty()) continue;
    auto spans = FindValues(out.value, places);
    if (!spans) return Fail(spans.error());
    std::vector<std::size_t> order(places.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return (*spans)[a].begin < (*spans)[b].begin; });
    std::string written;
    written.reserve(out.value.size());
    std::size_t at = 0;
    for (std::size_t k : order) {
      const RawValue& v = (*spans)[k];
      if (v.begin < at) continue;  // matches do not nest; a guard all the same
      written.append(out.value, at, v.begin - at);
      written.append(raws[k]);
      at = v.end;
    }
    written.append(out.value, at);
    out.value = std::move(written);
  }
  return out;
}

namespace {
bool AnyValueMasked(const StringMap& props);
}  // namespace

MessagePtr MessageHead(const Message& msg) {
  MessagePtr copy = NewMessage();
  copy->ID = msg.ID;
  copy->TopicAttribute = msg.TopicAttribute;
  // Topic attributes come from outside too (an "_attr." header of the local
  // HTTP entry): they are shown as the app properties are. The shared map
  // is copied only when some value is shown otherwise.
  if (const StringMapPtr& attrs = msg.TopicAttribute; attrs && AnyValueMasked(*attrs)) {
    copy->TopicAttribute = std::make_shared<StringMap>(MaskSecretProperties(*attrs));
  }
  copy->RequestURL = msg.RequestURL;
  copy->NeedReply = msg.NeedReply;
  copy->NeedAck = msg.NeedAck;
  copy->SessionName = msg.SessionName;
  return copy;
}

Result<MessagePtr> MaskMessageIfNecessary(const Context&,
                                          std::span<const std::string> common_header_rules,
                                          std::span<const std::string> header_rules,
                                          std::span<const std::string> common_body_rules,
                                          std::span<const std::string> body_rules,
                                          const MessagePtr& msg, std::optional<std::string>) {
  if (!msg) return MessagePtr();
  StringMapPtr props = msg->GetAppProps();
  const std::vector<std::string> header_union = Union(common_header_rules, header_rules);
  if (!header_union.empty()) {
    StringMapPtr current = msg->CloneAppProps();
    if (current && !current->empty()) {
      auto masked = MapValueMask(*current, header_union);
      if (!masked) return Fail(masked.error());
      props = std::make_shared<StringMap>(std::move(masked->value));
    }
  }
  std::string body = msg->Body;
  const std::vector<std::string> body_union = Union(common_body_rules, body_rules);
  if (!body.empty() && !body_union.empty()) {
    auto masked = JsonBodyMask(body, body_union);
    if (!masked) return Fail(masked.error());
    body = std::move(masked->value);
  }
  MessagePtr copy = MessageHead(*msg);
  copy->Body = std::move(body);
  copy->SetAppProps(std::move(props));
  return copy;
}

namespace {

constexpr std::string_view kSecretWords[] = {"password",   "passwd",     "secret",    "token",
                                             "privatekey", "encryptkey", "accesskey", "signature"};

// A member or property named "key" (in any letter case) holds a key, such as
// the private key of a certificate request; longer names holding "key"
// ("keyName", "monkey") do not.
constexpr std::string_view kKeyName = "key";

// Names are compared as the JSON decoder matches member names to fields:
// by Unicode simple case folding, so "\u212Aey" (the Kelvin sign) is "key".
bool IsKeyName(std::string_view name) { return EqualFold(name, kKeyName); }

}  // namespace

namespace {

constexpr std::uint32_t Pack4(std::string_view four) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(four[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(four[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(four[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(four[3]));
}

constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Each secret word is spotted by four of its letters at a fixed offset in it;
// only there is the whole word compared. The four are chosen to end in
// letters that names have less often than most (w, k, n, r), so that most
// bytes look at no probe.
struct SecretProbe {
  std::uint32_t four;
  std::size_t at;
  std::string_view word;
};
constexpr SecretProbe MakeProbe(std::string_view word, std::size_t at) {
  return {Pack4(word.substr(at, 4)), at, word};
}
constexpr SecretProbe kSecretProbes[] = {
    MakeProbe(kSecretWords[0], 1), MakeProbe(kSecretWords[1], 1), MakeProbe(kSecretWords[2], 0),
    MakeProbe(kSecretWords[3], 1), MakeProbe(kSecretWords[4], 4), MakeProbe(kSecretWords[5], 4),
    MakeProbe(kSecretWords[6], 3), MakeProbe(kSecretWords[7], 0)};
static_assert(std::size(kSecretProbes) == std::size(kSecretWords));
static_assert(std::size(kSecretProbes) <= 8);

// "key" in a text, spotted by its last letter: the three letters that end at
// a "y".
constexpr std::uint32_t kKeyThree = static_cast<std::uint32_t>('k') << 16 |
                                    static_cast<std::uint32_t>('e') << 8 |
                                    static_cast<std::uint32_t>('y');

// For each byte, its lower-case form, and the probes whose four letters end
// in it (one bit each): at a byte that ends none the probes are not looked
// at.
struct ProbeEnds {
  unsigned char lower[256] = {};
  std::uint8_t probes[256] = {};
  constexpr ProbeEnds() {
    for (int c = 0; c < 256; ++c)
      lower[c] = static_cast<unsigned char>(LowerAscii(static_cast<char>(c)));
    for (std::size_t k = 0; k < std::size(kSecretProbes); ++k) {
      probes[kSecretProbes[k].four & 0xFF] |= static_cast<std::uint8_t>(1u << k);
    }
  }
};
constexpr ProbeEnds kProbeEnds;

// The shortest secret word ("token").
constexpr std::size_t kShortestSecretWord =
    std::ranges::min({kSecretWords[0].size(), kSecretWords[1].size(), kSecretWords[2].size(),
                      kSecretWords[3].size(), kSecretWords[4].size(), kSecretWords[5].size(),
                      kSecretWords[6].size(), kSecretWords[7].size()});

bool IsAsciiLetterOrDigit(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// What counts of "key" beside the secret words: nothing, its three letters
// anywhere, or only a word of its own (no ASCII letter or digit on either
// side: "key=", "'key'", "Key:"; not "monkey" or "keyboard").
enum class KeyAs { kNothing, kLetters, kWord };

// One pass over `text`, lowered as it is read: true when it holds a secret
// word, or "key" as `key` says, in ASCII letters; `beyond_ascii` tells
// whether it met a byte outside ASCII.
template <KeyAs key>
bool HasAsciiSecretWord(std::string_view text, bool& beyond_ascii) {
  beyond_ascii = false;
  if (text.size() < (key != KeyAs::kNothing ? kKeyName.size() : kShortestSecretWord)) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char seen = bytes[0] | bytes[1];
  std::uint32_t window = kProbeEnds.lower[bytes[0]] << 8 | kProbeEnds.lower[bytes[1]];
  for (std::size_t i = 2; i < text.size(); ++i) {
    seen |= bytes[i];
    const unsigned char c = kProbeEnds.lower[bytes[i]];
    window = window << 8 | c;
    // The last four letters against each probe that ends in this one.
    for (unsigned set = kProbeEnds.probes[c]; set != 0; set &= set - 1) {
      const SecretProbe& p = kSecretProbes[std::countr_zero(set)];
      if (window != p.four || i < 3 + p.at) continue;
      const std::size_t start = i - 3 - p.at;
      if (text.size() - start < p.word.size()) continue;
      std::size_t k = 0;
      while (k < p.word.size() && LowerAscii(text[start + k]) == p.word[k]) ++k;
      if (k == p.word.size()) return true;
    }
    if (key != KeyAs::kNothing && c == 'y' && (window & 0xFFFFFF) == kKeyThree &&
        (key == KeyAs::kLetters ||
         ((i < 3 || !IsAsciiLetterOrDigit(bytes[i - 3])) &&
          (i + 1 == text.size() || !IsAsciiLetterOrDigit(bytes[i + 1]))))) {
      return true;
    }
  }
  beyond_ascii = (seen & 0x80) != 0;
  return false;
}

// HasAsciiSecretWord with names folded as the decoder folds them: beyond
// ASCII, a character may fold to a letter of a word (the Kelvin sign to
// "k", the long s to "s"). A request's every header name and body key comes
// here, and every logged body once.
template <KeyAs key>
bool HasSecretWord(std::string_view text) {
  bool beyond_ascii = false;
  if (HasAsciiSecretWord<key>(text, beyond_ascii)) return true;
  return beyond_ascii && HasAsciiSecretWord<key>(FoldCase(text), beyond_ascii);
}

}  // namespace

bool IsSecretName(std::string_view name) {
  return IsKeyName(name) || HasSecretWord<KeyAs::kNothing>(name);
}

bool IsCredentialHeaderName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"authorization", "proxy-authorization", "cookie",
                                                "set-cookie"};
  for (std::string_view n : kNames) {
    if (AsciiEqualFold(name, n)) return true;
  }
  for (std::string_view suffix :
       {std::string_view("api-key"), std::string_view("api_key"), std::string_view("apikey")}) {
    if (name.size() >= suffix.size() &&
        AsciiEqualFold(name.substr(name.size() - suffix.size()), suffix)) {
      return true;
    }
  }
  return false;
}

bool IsSecretPropertyName(std::string_view name) {
  return IsSecretName(name) || IsCredentialHeaderName(name);
}

namespace {

// `text` with its escapes read however deep they are nested (a JSON
// document in a string, escaped again), for the search for secret words: a
// run of backslashes before "uXXXX" stands for that character (and one that
// decodes to a backslash goes on with the run, "\\u005Cu0070"), a run before
// any other byte is dropped. One forward pass; masking more than the
// decoder would read is acceptable here, missing a word is not: where a
// decoded backslash is followed by a "u" or a hex digit that is itself an
// escape ("\\u005C\\u0075...", "\\u005Cu\\u0030..."), which this pass
// does not spell out, `unread` is set and the text is taken to hold a
// secret.
std::string ReadNestedEscapes(std::string_view text, bool& unread) {
  std::string out;
  out.reserve(text.size());
  const auto hex4 = [&](std::size_t at, char32_t& cp) {
    if (at + 4 > text.size()) return false;
    cp = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = text[k];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return false;
      cp = cp * 16 + static_cast<char32_t>(d);
    }
    return true;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    bool after_backslash = false;
    for (;;) {
      const std::size_t run = i;
      while (i < text.size() && text[i] == '\\') ++i;
      if (after_backslash && i < text.size() && text[i] == 'u' &&
          text.substr(i + 1, 4).find('\\') != std::string_view::npos) {
        unread = true;
      }
      char32_t cp = 0;
      if (i >= text.size() || text[i] != 'u' || !hex4(i + 1, cp)) break;
      i += 5;
      if (after_backslash && i - 5 > run && cp == 'u') unread = true;
      if (cp != '\\') {
        AppendRune(out, cp);
        break;
      }
      after_backslash = true;
    }
  }
  return out;
}

// HoldsSecret on a text whose escapes are already read.
bool HoldsSecretWord(std::string_view text) {
  if (HasSecretWord<KeyAs::kNothing>(text)) return true;
  bool beyond_ascii = false;
  if (!HasAsciiSecretWord<KeyAs::kLetters>(text, beyond_ascii) && !beyond_ascii) return false;
  const std::string folded = FoldCase(text);
  for (std::size_t at = folded.find(kKeyName); at != std::string::npos;
       at = folded.find(kKeyName, at + 1)) {
    const std::size_t after = at + kKeyName.size();
    if (at > 0 && folded[at - 1] == '"' && after < folded.size() && folded[after] == '"') {
      return true;
    }
  }
  return false;
}

// Whether a string value may carry a secret, judged on its decoded text: a
// secret word anywhere (a form "user=u&password=p", a command line
// "--password=p", a JSON document in the string, its escapes nested to any
// depth), or "key" as a whole quoted name ({\"key\":...}), the words folded
// as the decoder folds names.
bool HoldsSecret(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return HoldsSecretWord(text);
  bool unread = false;
  const std::string read = ReadNestedEscapes(text, unread);
  return unread || HoldsSecretWord(read);
}

// HoldsSecret for a property name or value, which may also come
// percent-encoded (a query pair, a form in a header).
bool PropertyHoldsSecret(std::string_view text) {
  if (HoldsSecret(text)) return true;
  return text.find('%') != std::string_view::npos && HoldsSecret(PercentUnescape(text, false));
}

// URL user information in a property text, as written or percent-decoded.
bool PropertyHasUrlUserInfo(std::string_view text) {
  if (HasUrlUserInfo(text)) return true;
  return text.find('%') != std::string_view::npos && HasUrlUserInfo(PercentUnescape(text, false));
}

// Whether a string value of a body may carry a secret: HoldsSecret, or,
// for a value holding "%", the same checks as for a property value on its
// percent-decoded text (a secret word, URL user information), which hide
// the value whole.
bool ValueHoldsSecret(std::string_view text) {
  if (HoldsSecret(text)) return true;
  if (text.find('%') == std::string_view::npos) return false;
  const std::string decoded = PercentUnescape(text, false);
  return HoldsSecret(decoded) || HasUrlUserInfo(decoded);
}

// A name as header and property names are written: letters, digits, "-",
// "_" and ".". One that holds a secret word names a secret ("X-Auth-Token")
// and is shown; its value is not.
bool IsPlainName(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
  });
}

// Whether a property name itself carries a secret: URL user information
// ("https://u:p@h" as a name), or a secret word in a name that is no plain
// name ("password=p", a form or JSON text sent as a name).
bool NameHoldsSecret(std::string_view name) {
  if (name.empty()) return false;
  if (PropertyHasUrlUserInfo(name)) return true;
  return !IsPlainName(name) && PropertyHoldsSecret(name);
}

// The one place that says how a property (header, topic attribute, query
// pair) is shown. Its name: "******" when the name itself carries a secret
// (NameHoldsSecret), else as it is. Its value: "******" under a secret or
// credential name or a name shown so, or when the value itself holds a
// secret (also percent-decoded); else the value with the user information
// of its URLs masked in place (written into `scratch`). An empty value
// stays empty.
Message::ShownEntry MaskedProperty(std::string_view key, std::string_view value,
                                   std::string& scratch) {
  const bool secret_name = NameHoldsSecret(key);
  const std::string_view shown_key = secret_name ? kSecretMask : key;
  if (value.empty()) return {shown_key, value};
  if (secret_name || IsSecretPropertyName(key) || PropertyHoldsSecret(value)) {
    return {shown_key, kSecretMask};
  }
  if (!HasUrlUserInfo(value)) {
    // Only percent-encoded: not masked in place, hidden whole.
    if (value.find('%') != std::string_view::npos && PropertyHasUrlUserInfo(value)) {
      return {shown_key, kSecretMask};
    }
    return {shown_key, value};
  }
  std::optional<std::string> masked = TryMaskUrlUserInfo(value);
  if (!masked || PropertyHasUrlUserInfo(*masked)) return {shown_key, kSecretMask};
  scratch = std::move(*masked);
  return {shown_key, scratch};
}

// Whether some entry of `props` is shown otherwise than it is.
bool AnyValueMasked(const StringMap& props) {
  std::string scratch;
  return std::any_of(props.begin(), props.end(), [&](const auto& kv) {
    const Message::ShownEntry e = MaskedProperty(kv.first, kv.second, scratch);
    return e.key != kv.first || e.value != kv.second;
  });
}

}  // namespace

PropertyShown ShownPropertyEntry(std::string_view name, std::string_view value) {
  std::string scratch;
  const Message::ShownEntry e = MaskedProperty(name, value, scratch);
  return PropertyShown{std::string(e.key), std::string(e.value)};
}

std::string ShownPropertyValue(std::string_view name, std::string_view value) {
  return ShownPropertyEntry(name, value).value;
}

namespace {

// The note that stands for a body the masker cannot vouch for.
std::string NotShown(std::size_t size) {
  return Sprintf("[body of %d bytes not shown: not JSON]", size);
}

}  // namespace

std::string MaskSecretsInJson(std::string_view json) {
  auto spans = FindMembers(json, IsSecretName, true, ValueHoldsSecret);
  return spans ? ApplySecretSpans(json, *spans) : std::string(json);
}

namespace {

// Whether a text that is not JSON can be shown as it is. Where a value ends
// in such a text is a guess (a password may hold a quotation mark, a blank
// or a comma), so nothing in it is masked piece by piece: it is shown only
// when nothing in it can name or spell a secret, else not at all. The
// byte searches first: they cost little beside the search for the words.
bool ShowableAsIs(std::string_view text) {
  return std::memchr(text.data(), '\\', text.size()) == nullptr &&
         std::memchr(text.data(), '\0', text.size()) == nullptr && !HasPercentEscape(text) &&
         !HasSecretWord<KeyAs::kWord>(text);
}

// True when the body is shown as it is, JSON or not, without a walk: what
// ShowableAsIs asks, and no "%" at all and no URL user information.
bool CannotHoldSecrets(std::string_view body) {
  return body.empty() || (ShowableAsIs(body) &&
                          std::memchr(body.data(), '%', body.size()) == nullptr &&
                          !HasUrlUserInfo(body));
}

}  // namespace

std::string MaskSecretsInText(std::string_view body) {
  if (body.empty()) return std::string();
  // As CannotHoldSecrets, each pass once.
  const bool showable = ShowableAsIs(body);
  const bool url_info = HasUrlUserInfo(body);
  if (showable && !url_info && std::memchr(body.data(), '%', body.size()) == nullptr) {
    return std::string(body);
  }
  // A URL's user information is masked first, in one pass; what is left
  // has none (the mask is not taken for one).
  std::string unmasked;
  std::string_view text = body;
  if (url_info) {
    std::optional<std::string> masked = TryMaskUrlUserInfo(body);
    if (!masked) return NotShown(body.size());
    unmasked = std::move(*masked);
    text = unmasked;
  }
  // The decoder reads a body after a leading byte order mark; so does the
  // walk, and the mark is kept.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  const std::size_t mark = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  const std::string_view doc = text.substr(mark);
  // Replacing whole string values keeps every other string as it was, so
  // the JSON masks give no URL new user information.
  if (IsValidJson(doc)) return std::string(text.substr(0, mark)) + MaskSecretsInJson(doc);
  // Whether a text that is not JSON can hold a secret is judged on the text
  // as it came: a URL's mask may have covered the secret word but not the
  // secret after it ("your password for bob@corp.com is ...").
  if (showable) return std::string(text);
  return NotShown(body.size());
}

StringMap MaskSecretProperties(const StringMap& props) {
  StringMap out;
  std::string scratch;
  for (const auto& [key, value] : props) {
    const Message::ShownEntry e = MaskedProperty(key, value, scratch);
    // Names shown as the mask share one entry.
    out.insert_or_assign(std::string(e.key), std::string(e.value));
  }
  return out;
}

// The secrets are hidden before the rules run as well as after: the rules
// may leave text the tolerant pass cannot follow (an overlay can cut an
// escape in half), and then the first pass has already done the work. The
// second pass hides what the rules wrote under secret names.
Result<Masked<std::string>> MaskBodyForLog(std::string_view body,
                                           std::span<const std::string> rules) {
  const bool is_json = IsValidJson(body);
  std::string guarded = MaskSecretsInText(body);
  Masked<std::string> out{guarded, false};
  if (!guarded.empty() && !rules.empty()) {
    auto masked = JsonBodyMask(guarded, rules);
    if (!masked) return Fail(masked.error());
    out = std::move(*masked);
  }
  if (is_json) out.value = MaskSecretsTolerant(out.value);
  return out;
}

Result<MessagePtr> MaskMessageForLog(const Context& ctx,
                                     std::span<const std::string> common_header_rules,
                                     std::span<const std::string> header_rules,
                                     std::span<const std::string> common_body_rules,
                                     std::span<const std::string> body_rules,
                                     const MessagePtr& msg) {
  if (!msg) return MessagePtr();
  return MaskMessageForLog(ctx, common_header_rules, header_rules, common_body_rules, body_rules,
                           *msg);
}

Result<MessagePtr> MaskMessageForLog(const Context& ctx,
                                     std::span<const std::string> common_header_rules,
                                     std::span<const std::string> header_rules,
                                     std::span<const std::string> common_body_rules,
                                     std::span<const std::string> body_rules, const Message& msg) {
  const bool is_json = IsValidJson(msg.Body);
  // A private stand-in with the secrets of the body already hidden; its
  // properties are a copy taken under the message's lock.
  MessagePtr guarded = MessageHead(msg);
  guarded->Body = MaskSecretsInText(msg.Body);
  guarded->SetAppProps(msg.CloneAppProps());

  auto copy = MaskMessageIfNecessary(ctx, common_header_rules, header_rules, common_body_rules,
                                     body_rules, guarded);
  if (!copy) return copy;
  MessagePtr& m = *copy;
  if (const StringMapPtr& props = m->GetAppProps(); props) {
    m->SetAppProps(std::make_shared<StringMap>(MaskSecretProperties(*props)));
  }
  if (is_json) m->Body = MaskSecretsTolerant(m->Body);
  return copy;
}

MessagePtr MaskSecretsInMessage(const Message& msg) {
  MessagePtr copy = MessageHead(msg);
  copy->Body = MaskSecretsInText(msg.Body);
  if (StringMapPtr props = msg.CloneAppProps()) {
    copy->SetAppProps(std::make_shared<StringMap>(MaskSecretProperties(*props)));
  }
  return copy;
}

void AppendMaskedMessageText(std::string& out, const Message& msg) {
  if (LegacyMode()) {
    out += MaskSecretsInMessage(msg)->String();
    return;
  }
  if (CannotHoldSecrets(msg.Body)) {
    msg.AppendJson(out, msg.Body, MaskedProperty);
    return;
  }
  msg.AppendJson(out, MaskSecretsInText(msg.Body), MaskedProperty);
}

void AppendMaskedMessageTextEscaped(std::string& out, const Message& msg) {
  if (LegacyMode()) {
    AppendJsonEscaped(out, MaskSecretsInMessage(msg)->String(), false);
    return;
  }
  if (CannotHoldSecrets(msg.Body)) {
    msg.AppendJsonAsText(out, msg.Body, MaskedProperty);
    return;
  }
  msg.AppendJsonAsText(out, MaskSecretsInText(msg.Body), MaskedProperty);
}

}  // namespace kit::masker
