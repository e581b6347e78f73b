#include "kit/masker/masker.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "kit/common/base64.h"
#include "kit/common/mode.h"
#include "kit/common/text.h"
#include "kit/log/log.h"
#include "kit/masker/leaf.h"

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
// The text is written into a buffer of its final size, worked out first.
std::string ApplySecretSpans(std::string_view doc, const std::vector<RawValue>& spans) {
  const auto replaced = [&](const RawValue& v, std::size_t at) {
    if (v.begin < at || v.end < v.begin) return false;
    const std::string_view text = v.Text(doc);
    return text != "null" && text != "\"\"";
  };
  std::size_t size = doc.size();
  std::size_t at = 0;
  for (const RawValue& v : spans) {
    if (!replaced(v, at)) continue;
    size = size - (v.end - v.begin) + kSecretMask.size() + 2;
    at = v.end;
  }
  std::string out;
  out.reserve(size);
  at = 0;
  for (const RawValue& v : spans) {
    if (!replaced(v, at)) continue;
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

bool IsSecretName(std::string_view name) {
  return (leaf::SignsOf(name) & leaf::kNameSigns) != 0;
}

bool IsSecretPropertyName(std::string_view name) { return IsSecretName(name); }

bool HasUrlUserInfo(std::string_view text) {
  if (std::memchr(text.data(), '@', text.size()) == nullptr && !HasPercentEscape(text) &&
      text.find('\\') == std::string_view::npos) {
    return false;
  }
  if ((leaf::SignsOf(text, false) & (leaf::kUserInfo | leaf::kUnread)) != 0) return true;
  std::string masked;
  return leaf::AppendUrlsMasked(masked, text) && masked != text;
}

std::string MaskUrlUserInfo(std::string_view text) {
  if ((leaf::SignsOf(text, false) & (leaf::kUserInfo | leaf::kUnread)) != 0) {
    return std::string(kSecretMask);
  }
  std::string out;
  if (!leaf::AppendUrlsMasked(out, text)) out.assign(text);
  return out;
}

namespace {

// The one place that says how a property (header, topic attribute, query
// pair) is shown. A name with a sign of a secret hides its value, and is
// itself "******" when it is not a plain name (a form or a sentence sent as
// a name). A value with a sign is "******"; any other is shown with the
// user information of its URLs masked in place (written into `scratch`).
// An empty value stays empty.
Message::ShownEntry MaskedProperty(std::string_view key, std::string_view value,
                                   std::string& scratch) {
  const bool secret_name = IsSecretName(key);
  // A name is a leaf too: without a sign, the user information of a URL in
  // it is masked in place. `scratch` holds the masked name, then the
  // masked value; the views are taken once both are written.
  scratch.clear();
  const bool key_masked = !secret_name && leaf::AppendUrlsMasked(scratch, key);
  const std::size_t key_size = scratch.size();
  const auto shown_key = [&]() -> std::string_view {
    if (key_masked) return std::string_view(scratch).substr(0, key_size);
    return secret_name && !leaf::IsPlainName(key) ? kSecretMask : key;
  };
  if (value.empty()) return {shown_key(), value};
  if (secret_name ||
      (leaf::SignsOf(value) & leaf::kValueSigns) != 0) {
    return {shown_key(), kSecretMask};
  }
  if (leaf::AppendUrlsMasked(scratch, value)) {
    return {shown_key(), std::string_view(scratch).substr(key_size)};
  }
  return {shown_key(), value};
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

// ---- JSON bodies ----------------------------------------------------------

constexpr std::string_view kQuotedMask = "\"******\"";

std::string_view Inside(std::string_view d, std::size_t begin, std::size_t end) {
  return d.substr(begin + 1, end - begin - 2);
}

// What the first pass learnt of one string (a name or a string value).
enum class Leaf : std::uint8_t {
  kShown,   // as it is
  kUrls,    // as it is, the user information of its URLs masked in place
  kHidden,  // has a sign of a secret
};

// How a masked text is written: as it is; escaped as the inside of a JSON
// string (HTML-safe) once, as a message's print form holds its body; that
// escaped again (without the HTML escapes), as a log line's message holds
// the form; or escaped once without the HTML escapes, as a log line holds
// the legacy form, whose body is written as it is.
enum class Escaping { kNone, kOnce, kTwice, kLine };

// Sizes and writes text as an Escaping says.
class Escaper {
 public:
  explicit Escaper(Escaping how) : how_(how), ascii_(Table(how)) {}

  std::size_t SizeOf(std::string_view s) const {
    if (how_ == Escaping::kNone) return s.size();
    if (s.size() >= 64) return Whole(s);
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        n += (*ascii_)[c];
        ++i;
        continue;
      }
      // A run beyond ASCII ends where a rune starts.
      std::size_t j = i + 1;
      while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
      n += Whole(s.substr(i, j - i));
      i = j;
    }
    return n;
  }

  void Put(std::string& out, std::string_view s) const {
    switch (how_) {
      case Escaping::kNone: out.append(s); break;
      case Escaping::kOnce: AppendJsonEscaped(out, s, true); break;
      case Escaping::kTwice: AppendJsonEscapedTwice(out, s); break;
      case Escaping::kLine: AppendJsonEscaped(out, s, false); break;
    }
  }

 private:
  using AsciiSizes = std::array<std::uint8_t, 128>;

  static std::size_t Whole(Escaping how, std::string_view s) {
    switch (how) {
      case Escaping::kOnce: return JsonEscapedSize(s, true);
      case Escaping::kTwice: return JsonEscapedTwiceSize(s);
      case Escaping::kLine: return JsonEscapedSize(s, false);
      case Escaping::kNone: break;
    }
    return s.size();
  }
  std::size_t Whole(std::string_view s) const { return Whole(how_, s); }

  // The written size of each ASCII byte.
  static const AsciiSizes* Table(Escaping how) {
    static const auto make = [](Escaping h) {
      AsciiSizes t{};
      for (int c = 0; c < 128; ++c) {
        t[c] = static_cast<std::uint8_t>(Whole(h, std::string(1, static_cast<char>(c))));
      }
      return t;
    };
    static const AsciiSizes tables[] = {make(Escaping::kNone), make(Escaping::kOnce),
                                        make(Escaping::kTwice), make(Escaping::kLine)};
    return &tables[static_cast<int>(how)];
  }

  Escaping how_;
  const AsciiSizes* ascii_;
};

// How much longer a text gets, as it is and as it is written.
struct Growth {
  std::ptrdiff_t text = 0;
  std::ptrdiff_t written = 0;
  Growth& operator+=(const Growth& g) {
    text += g.text;
    written += g.written;
    return *this;
  }
};

std::ptrdiff_t Diff(std::size_t a, std::size_t b) {
  return static_cast<std::ptrdiff_t>(a) - static_cast<std::ptrdiff_t>(b);
}

// The first pass: which objects and arrays hold a value that names a secret
// and which are written as one mask (one bit each, in the order they open),
// what each string is (two bits each, in document order), and how much
// longer the masked text is, so the second pass tests nothing again and
// writes into a buffer of the final size.
//
// An object or array is written value by value unless that would make it
// more than twice as long as it came; then it is one mask. Growth is kept,
// for each open container, both as it would be written shown and as it
// would be written hidden value by value (whether a container is a hidden
// record is known only at its end).
struct Survey {
  std::string_view d;
  const Escaper& esc;
  std::vector<bool> marks;
  std::vector<bool> collapsed;
  std::vector<bool> leaves;  // two bits per string: Leaf
  bool change = false;
  Growth growth;  // of the whole text

  struct Container {
    std::size_t mark;
    std::size_t start;
    std::size_t written_start;  // the written size of the text before it
    Growth shown;               // written value by value
    Growth hidden;              // ... with every value hidden
    bool name_hides;            // the value of a name with a sign
  };
  // In blocks: a deep nest never holds a stack twice its depth.
  std::deque<Container> open;
  bool name_hides = false;  // the last name had a sign
  std::size_t counted = 0;  // the text is sized up to here
  std::size_t written = 0;  // its written size

  // The written size of the text before `p` (not before where it was last
  // asked for).
  std::size_t WrittenTo(std::size_t p) {
    written += esc.SizeOf(d.substr(counted, p - counted));
    counted = p;
    return written;
  }
  void Note(Leaf leaf) {
    leaves.push_back(leaf == Leaf::kHidden);
    leaves.push_back(leaf == Leaf::kUrls);
    change = change || leaf != Leaf::kShown;
  }
  static Leaf Judge(std::string_view text, unsigned signs, unsigned counted) {
    if ((signs & counted) != 0) return Leaf::kHidden;
    return std::memchr(text.data(), '@', text.size()) != nullptr ? Leaf::kUrls : Leaf::kShown;
  }
  // [b, e), written in `span_written` bytes, as the mask.
  Growth Masked(std::size_t b, std::size_t e, std::size_t span_written) const {
    return {Diff(kQuotedMask.size(), e - b), Diff(esc.SizeOf(kQuotedMask), span_written)};
  }
  // A value hidden whole: null and "" are kept.
  Growth Hidden(std::size_t b, std::size_t e, std::size_t span_written) const {
    const std::string_view raw = d.substr(b, e - b);
    if (raw == "null" || raw == "\"\"") return {};
    return Masked(b, e, span_written);
  }
  // The string [b, e) with the user information of its URLs masked.
  Growth Urls(std::size_t b, std::size_t e) const {
    const std::string_view text = Inside(d, b, e);
    Growth g{Diff(0, text.size()), Diff(0, esc.SizeOf(text))};
    const bool any = leaf::ForEachUrlMaskedPiece(text, [&](std::string_view piece) {
      g += Growth{Diff(piece.size(), 0), Diff(esc.SizeOf(piece), 0)};
    });
    return any ? g : Growth{};
  }
  // A value has ended: `as_shown` is its growth when its container is
  // shown, `as_hidden` when the container hides its values.
  void Ended(Growth as_shown, Growth as_hidden, bool under_secret_name) {
    const Growth shown = under_secret_name ? as_hidden : as_shown;
    if (open.empty()) {
      growth += shown;
      return;
    }
    open.back().shown += shown;
    open.back().hidden += as_hidden;
  }
  // A name's growth counts whether its container hides its values or not.
  void NameGrew(Growth by) {
    if (open.empty()) return;
    open.back().shown += by;
    open.back().hidden += by;
  }
  void Open(std::size_t at) {
    open.push_back(Container{marks.size(), at, WrittenTo(at), {}, {}, name_hides});
    name_hides = false;
    marks.push_back(false);
    collapsed.push_back(false);
  }
  void Close(std::size_t end) {
    const Container c = open.back();
    open.pop_back();
    const std::size_t span_written = WrittenTo(end) - c.written_start;
    Growth grew = marks[c.mark] ? c.hidden : c.shown;
    if (grew.text > Diff(end - c.start, 0)) {
      collapsed[c.mark] = true;
      grew = Masked(c.start, end, span_written);
    }
    Ended(grew, Masked(c.start, end, span_written), c.name_hides);
  }
  void Name(std::size_t b, std::size_t e) {
    const std::size_t written_before = WrittenTo(b);
    const std::size_t span_written = WrittenTo(e) - written_before;
    const std::string_view name = Inside(d, b, e);
    const Leaf leaf = Judge(name, leaf::SignsOf(name), leaf::kNameSigns);
    Note(leaf);
    name_hides = leaf == Leaf::kHidden;
    if (name_hides && !leaf::IsPlainName(name)) {
      NameGrew(Masked(b, e, span_written));
    } else if (leaf == Leaf::kUrls) {
      NameGrew(Urls(b, e));
    }
  }
  void Value(std::size_t b, std::size_t e, bool is_string) {
    const bool under_secret_name = name_hides;
    name_hides = false;
    const std::size_t written_before = WrittenTo(b);
    const std::size_t span_written = WrittenTo(e) - written_before;
    const Growth as_hidden = Hidden(b, e, span_written);
    if (!is_string) {
      Ended({}, as_hidden, under_secret_name);
      return;
    }
    const std::string_view text = Inside(d, b, e);
    const unsigned signs = leaf::SignsOf(text);
    if ((signs & leaf::kNamesSecret) != 0 && !open.empty()) {
      marks[open.back().mark] = true;
      change = true;
    }
    const Leaf leaf = Judge(text, signs, leaf::kValueSigns);
    Note(leaf);
    Ended(leaf == Leaf::kHidden ? as_hidden : leaf == Leaf::kUrls ? Urls(b, e) : Growth{},
          as_hidden, under_secret_name);
  }
};

// The second pass writes the masked text: a value under a name with a sign,
// or in a marked object or array, is "******" whatever its type (null and
// "" are kept); a string value with a sign is "******"; a name with a sign
// that is no plain name is "******"; an object or array that the first pass
// found too long value by value is "******"; the user information of each
// URL in any other string is masked in place.
struct Writer {
  std::string_view d;
  const Survey& survey;
  std::string& out;
  const Escaper& esc;
  std::size_t next_leaf = 0;
  std::size_t copied = 0;
  std::size_t opened = 0;       // containers opened so far
  std::vector<bool> open;       // whether each open container is marked
  bool skipping = false;        // a container shown as the mask is passed over
  std::size_t hidden_from = 0;  // where that container starts
  bool name_hides = false;      // the last name had a sign

  Leaf NextLeaf() {
    const bool hidden = survey.leaves[next_leaf];
    const bool urls = survey.leaves[next_leaf + 1];
    next_leaf += 2;
    return hidden ? Leaf::kHidden : urls ? Leaf::kUrls : Leaf::kShown;
  }
  void Replace(std::size_t b, std::size_t e, std::string_view with) {
    esc.Put(out, d.substr(copied, b - copied));
    esc.Put(out, with);
    copied = e;
  }
  // The user information of the URLs in the string [b, e) masked, written
  // straight into the result.
  void MaskUrls(std::size_t b, std::size_t e) {
    esc.Put(out, d.substr(copied, b + 1 - copied));
    copied = b + 1;
    if (leaf::ForEachUrlMaskedPiece(Inside(d, b, e),
                                    [&](std::string_view piece) { esc.Put(out, piece); })) {
      copied = e - 1;
    }
  }
  // Whether the value that starts now is hidden whole.
  bool Hidden() {
    const bool hidden = name_hides || (!open.empty() && open.back());
    name_hides = false;
    return hidden;
  }
  void Open(std::size_t at) {
    const std::size_t mark = opened++;
    if (Hidden() || survey.collapsed[mark]) {
      skipping = true;
      hidden_from = at;
      return;
    }
    open.push_back(survey.marks[mark]);
  }
  // A container hidden whole is passed over, its strings and containers
  // counted: nothing inside it is written or told.
  bool Skips() const { return skipping; }
  void Skipped(std::size_t strings, std::size_t containers) {
    next_leaf += 2 * strings;
    opened += containers;
  }
  void Close(std::size_t end) {
    if (skipping) {
      skipping = false;
      Replace(hidden_from, end, kQuotedMask);
      return;
    }
    open.pop_back();
  }
  void Name(std::size_t b, std::size_t e) {
    const Leaf kind = NextLeaf();
    name_hides = kind == Leaf::kHidden;
    if (name_hides) {
      if (!leaf::IsPlainName(Inside(d, b, e))) Replace(b, e, kQuotedMask);
    } else if (kind == Leaf::kUrls) {
      MaskUrls(b, e);
    }
  }
  void Value(std::size_t b, std::size_t e, bool is_string) {
    const Leaf kind = is_string ? NextLeaf() : Leaf::kShown;
    if (Hidden()) {
      const std::string_view raw = d.substr(b, e - b);
      if (raw != "null" && raw != "\"\"") Replace(b, e, kQuotedMask);
    } else if (kind == Leaf::kHidden) {
      Replace(b, e, kQuotedMask);
    } else if (kind == Leaf::kUrls) {
      MaskUrls(b, e);
    }
  }
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The decoder reads a body after a leading byte order mark.
std::string_view AfterByteOrderMark(std::string_view body) {
  return body.starts_with(kByteOrderMark) ? body.substr(kByteOrderMark.size()) : body;
}

bool IsJsonBody(std::string_view body) {
  return IsValidJson(AfterByteOrderMark(body));
}

// What an Append... call did.
enum class Shown {
  kWritten,    // appended what the log shows
  kAsItCame,   // appended nothing: the log shows the text as it came
  kNotJson,    // appended nothing: the text is not JSON
};

// Appends `prefix` and the JSON text `doc` with its secrets masked, written
// as `esc` writes, into room reserved at once for it and `after` more
// bytes. With `only_changed`, a text shown as it came is not appended.
Shown AppendJsonShown(std::string& out, std::string_view prefix, std::string_view doc,
                      const Escaper& esc, std::size_t after, bool only_changed) {
  Survey survey{doc, esc};
  if (!WalkJson(doc, survey)) return Shown::kNotJson;
  const std::size_t start = out.size();
  const std::size_t doc_written = survey.WrittenTo(doc.size());
  if (!survey.change) {
    if (only_changed) return Shown::kAsItCame;
    out.reserve(start + esc.SizeOf(prefix) + doc_written + after);
    esc.Put(out, prefix);
    esc.Put(out, doc);
    return Shown::kWritten;
  }
  const std::size_t size = esc.SizeOf(prefix) + doc_written +
                           static_cast<std::size_t>(survey.growth.written);
  out.reserve(start + size + after);
  esc.Put(out, prefix);
  Writer w{doc, survey, out, esc};
  WalkJson(doc, w);
  assert(w.next_leaf == survey.leaves.size() && w.opened == survey.marks.size());
  if (w.copied == 0) {  // an "@" in no URL: nothing to mask after all
    if (only_changed) {
      out.resize(start);
      return Shown::kAsItCame;
    }
    esc.Put(out, doc);
    return Shown::kWritten;
  }
  esc.Put(out, doc.substr(w.copied));
  assert(out.size() == start + size);
  return Shown::kWritten;
}

// The note that stands for a body the masker cannot vouch for.
std::string NotShown(std::size_t size) {
  return Sprintf("[body of %d bytes not shown: not JSON]", size);
}

// Appends `body` as the log shows it (see MaskSecretsInText), written as
// `esc` writes, into room reserved at once for it and `after` more bytes.
// With `only_changed`, a body shown as it came is not appended (false).
// A body that is not JSON has no grammar to mask pieces of by: it is one
// leaf, shown whole (with its URLs' user information masked) or replaced by
// the note. A backslash, a NUL byte or a percent escape in it may spell a
// secret in a way it cannot be read in, so they are signs too.
bool AppendBodyShown(std::string& out, std::string_view body, const Escaper& esc,
                     std::size_t after, bool only_changed) {
  const std::size_t start = out.size();
  if (body.empty()) return !only_changed;
  const std::string_view doc = AfterByteOrderMark(body);
  switch (AppendJsonShown(out, body.substr(0, body.size() - doc.size()), doc, esc, after,
                          only_changed)) {
    case Shown::kWritten: return true;
    case Shown::kAsItCame: return false;
    case Shown::kNotJson: break;
  }
  if (std::memchr(body.data(), '\\', body.size()) != nullptr ||
      std::memchr(body.data(), '\0', body.size()) != nullptr || HasPercentEscape(body) ||
      (leaf::SignsOf(body) & leaf::kNameSigns) != 0) {
    const std::string note = NotShown(body.size());
    out.reserve(start + esc.SizeOf(note) + after);
    esc.Put(out, note);
    return true;
  }
  std::size_t size = 0;
  if (!leaf::ForEachUrlMaskedPiece(body, [&](std::string_view p) { size += esc.SizeOf(p); })) {
    if (only_changed) return false;
    out.reserve(start + esc.SizeOf(body) + after);
    esc.Put(out, body);
    return true;
  }
  out.reserve(start + size + after);
  leaf::ForEachUrlMaskedPiece(body, [&](std::string_view p) { esc.Put(out, p); });
  return true;
}

// `body` as the log shows it; nullopt when that is the body as it came.
std::optional<std::string> MaskedBody(std::string_view body) {
  std::string out;
  if (!AppendBodyShown(out, body, Escaper(Escaping::kNone), 0, true)) return std::nullopt;
  return out;
}

}  // namespace

std::string MaskSecretsInJson(std::string_view json) {
  std::string out;
  if (AppendJsonShown(out, {}, json, Escaper(Escaping::kNone), 0, true) != Shown::kWritten) {
    out.assign(json);
  }
  return out;
}

std::string MaskSecretsInText(std::string_view body) {
  std::optional<std::string> masked = MaskedBody(body);
  return masked ? std::move(*masked) : std::string(body);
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

// The secrets are hidden before the rules run, so the rules work on what
// the log may show. After them, the values under secret names are hidden
// again: a rule may have rewritten a mask (as its base64, say).
Result<Masked<std::string>> MaskBodyForLog(std::string_view body,
                                           std::span<const std::string> rules) {
  const bool is_json = IsJsonBody(body);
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
  const bool is_json = IsJsonBody(msg.Body);
  // A private stand-in with the secrets of the body and the properties
  // already hidden: the rules run on what the log may show.
  MessagePtr guarded = MessageHead(msg);
  guarded->Body = MaskSecretsInText(msg.Body);
  if (StringMapPtr props = msg.CloneAppProps()) {
    guarded->SetAppProps(std::make_shared<StringMap>(MaskSecretProperties(*props)));
  }
  auto copy = MaskMessageIfNecessary(ctx, common_header_rules, header_rules, common_body_rules,
                                     body_rules, guarded);
  if (!copy) return copy;
  if (is_json) (*copy)->Body = MaskSecretsTolerant((*copy)->Body);
  return copy;
}

namespace {

// A copy of `msg` without its body, its topic attributes and app properties
// as the log shows them.
MessagePtr ShownHead(const Message& msg) {
  MessagePtr head = MessageHead(msg);
  // Copied under the message's lock, masked outside it.
  if (StringMapPtr props = msg.CloneAppProps()) {
    head->SetAppProps(std::make_shared<StringMap>(MaskSecretProperties(*props)));
  }
  return head;
}

}  // namespace

MessagePtr MaskSecretsInMessage(const Message& msg) {
  MessagePtr copy = ShownHead(msg);
  copy->Body = MaskSecretsInText(msg.Body);
  return copy;
}

namespace {

// Writes what the log shows of a body, as a print form holds it.
template <Escaping kHow>
void WriteShownBody(std::string& out, std::size_t after, const void* body) {
  AppendBodyShown(out, *static_cast<const std::string*>(body), Escaper(kHow), after, false);
}

// The legacy form: the head, the body as it is, "]}"; escaped as a line
// holds it when `escaping` is kLine.
void AppendLegacyShown(std::string& out, const Message& msg, Escaping escaping, std::size_t tail) {
  const Escaper esc(escaping);
  const std::string head = ShownHead(msg)->LegacyHead();
  out.reserve(out.size() + esc.SizeOf(head));
  esc.Put(out, head);
  AppendBodyShown(out, msg.Body, esc, 2 + tail, false);
  out += "]}";
}

}  // namespace

void AppendMaskedMessageText(std::string& out, const Message& msg, std::size_t tail) {
  if (LegacyMode()) {
    AppendLegacyShown(out, msg, Escaping::kNone, tail);
    return;
  }
  ShownHead(msg)->AppendJsonBy(out, WriteShownBody<Escaping::kOnce>, &msg.Body, tail);
}

void AppendMaskedMessageTextEscaped(std::string& out, const Message& msg, std::size_t tail) {
  if (LegacyMode()) {
    AppendLegacyShown(out, msg, Escaping::kLine, tail);
    return;
  }
  ShownHead(msg)->AppendJsonAsTextBy(out, WriteShownBody<Escaping::kTwice>, &msg.Body, tail);
}

}  // namespace kit::masker
