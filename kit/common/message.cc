/*
 * Implements Message's property store, topic-attribute access and its two print forms. App
 * properties live in one shared map guarded by mu_: writers take the unique lock, readers the
 * shared lock, and a null map reads as empty. The JSON form is assembled by AppendJsonForm from
 * Pieces that carry both a plain and a pre-escaped copy, so one code path writes either the JSON
 * text or that text escaped as a JSON string. It reserves room for the head first; the body part
 * then reserves for itself, the form's end and the caller's tail. String() chooses between this
 * form and the bracket form by LegacyMode().
 */
#include "kit/common/message.h"

#include <mutex>

#include "kit/common/mode.h"
#include "kit/common/text.h"

namespace kit {

// Both maps are copied into new maps, so the clone shares neither with this message; only the app
// properties are read under this message's lock.
std::shared_ptr<Message> Message::Clone() const {
  auto m = std::make_shared<Message>();
  m->ID = ID;
  if (TopicAttribute) m->TopicAttribute = std::make_shared<StringMap>(*TopicAttribute);
  m->RequestURL = RequestURL;
  m->NeedReply = NeedReply;
  m->NeedAck = NeedAck;
  m->SessionName = SessionName;
  m->Body = Body;
  m->app_props_ = CloneAppProps();
  return m;
}

void Message::SetAppProperty(std::string_view key, std::string_view value) {
  std::unique_lock lock(mu_);
  // The map is created lazily on the first set, so a fresh message reports null from CloneAppProps
  // and prints "null" in JSON.
  if (!app_props_) app_props_ = std::make_shared<StringMap>();
  // The transparent comparator (std::less<>) lets a string_view key be looked up without building
  // a std::string; an existing entry is overwritten in place.
  auto it = app_props_->find(key);
  if (it == app_props_->end()) {
    app_props_->emplace(std::string(key), std::string(value));
  } else {
    it->second.assign(value);
  }
}

void Message::SetAppProps(StringMapPtr props) {
  std::unique_lock lock(mu_);
  // The pointer is stored as given, so the map stays shared with the caller rather than copied.
  app_props_ = std::move(props);
}

void Message::DeleteProperty(std::string_view key) {
  std::unique_lock lock(mu_);
  if (!app_props_) return;
  auto it = app_props_->find(key);
  if (it != app_props_->end()) app_props_->erase(it);
}

// The copy is taken under the shared lock, so the caller holds a snapshot that later writes do not
// change.
StringMapPtr Message::CloneAppProps() const {
  std::shared_lock lock(mu_);
  if (!app_props_) return nullptr;
  return std::make_shared<StringMap>(*app_props_);
}

// The flag separates an absent key from one stored with an empty value; both return "".
std::pair<std::string, bool> Message::GetAppProperty(std::string_view key) const {
  std::shared_lock lock(mu_);
  if (!app_props_) return {"", false};
  auto it = app_props_->find(key);
  if (it == app_props_->end()) return {"", false};
  return {it->second, true};
}

std::string Message::GetAppPropertySilence(std::string_view key) const {
  return GetAppProperty(key).first;
}

// An exact match costs one lookup; otherwise the keys are scanned in byte order and the first one
// EqualFold accepts wins, e.g. with "KEY" and "Key" both stored, "key" returns the value of "KEY"
// because 'E' sorts before 'e'.
std::pair<std::string, bool> Message::GetAppPropertyIgnoreCase(std::string_view key) const {
  std::shared_lock lock(mu_);
  if (!app_props_) return {"", false};
  auto exact = app_props_->find(key);
  if (exact != app_props_->end()) return {exact->second, true};
  for (const auto& [k, v] : *app_props_) {
    if (EqualFold(k, key)) return {v, true};
  }
  return {"", false};
}

std::string Message::GetAppPropertyIgnoreCaseSilence(std::string_view key) const {
  return GetAppPropertyIgnoreCase(key).first;
}

// The second key is consulted only when the first is absent; a first key holding an empty value
// still wins.
std::string Message::GetAppPropertyEitherSilence(std::string_view first,
                                                 std::string_view second) const {
  std::shared_lock lock(mu_);
  if (!app_props_) return {};
  auto it = app_props_->find(first);
  if (it != app_props_->end()) return it->second;
  it = app_props_->find(second);
  return it == app_props_->end() ? std::string() : it->second;
}

// The pointer passed to fn is valid only during the call, while the shared lock is held.
void Message::ReadAppPropsBy(void (*fn)(const StringMap* props, void* arg), void* arg) const {
  std::shared_lock lock(mu_);
  fn(app_props_.get(), arg);
}

// The unique lock is held for the whole walk, so visit must not call back into this message's
// property methods.
void Message::RangeAppProps(
    const std::function<void(const std::string&, const std::string&)>& visit) {
  std::unique_lock lock(mu_);
  if (!app_props_) return;
  for (const auto& [k, v] : *app_props_) visit(k, v);
}

std::string Message::JudgeUserLang() const {
  // A stored empty value also falls back to "en-US".
  std::string lang = GetAppPropertySilence("UserLang");
  return lang.empty() ? "en-US" : lang;
}

std::string Message::AppPropsToString() const {
  std::shared_lock lock(mu_);
  return MapToString(app_props_.get());
}

// Reads without a lock, relying on topic attributes being set before the message is shared.
std::string Message::TopicValue(std::string_view key) const {
  if (!TopicAttribute) return {};
  auto it = TopicAttribute->find(key);
  return it == TopicAttribute->end() ? std::string() : it->second;
}

void Message::SetTopicValue(std::string_view key, std::string_view value) {
  if (!TopicAttribute) TopicAttribute = std::make_shared<StringMap>();
  (*TopicAttribute)[std::string(key)] = std::string(value);
}

bool Message::IsValidTopicType() const { return kit::IsValidTopicType(GetMsgTopicType()); }

std::string Message::TopicAttributesToString() const { return MapToString(TopicAttribute.get()); }

namespace {

// A fixed piece of the JSON text in its two forms: as it is, and escaped as
// the inside of a JSON string (the pieces hold no other byte to escape than
// '"').
struct Piece {
  char plain[48] = {};
  char text[96] = {};
  std::size_t plain_size = 0;
  std::size_t text_size = 0;
  template <std::size_t N>
  consteval Piece(const char (&s)[N]) {
    // N counts the terminating NUL, so at most 47 characters fit; text needs at most twice that.
    static_assert(N <= 48);
    for (std::size_t i = 0; i + 1 < N; ++i) {
      plain[plain_size++] = s[i];
      // Each quote is preceded by a backslash in the text form, e.g. the three bytes ":" become
      // the five bytes \":\".
      if (s[i] == '"') text[text_size++] = '\\';
      text[text_size++] = s[i];
    }
  }
};

template <bool kAsText>
void Put(std::string& out, const Piece& p) {
  if constexpr (kAsText) {
    out.append(p.text, p.text_size);
  } else {
    out.append(p.plain, p.plain_size);
  }
}

// A text as AppendJsonEscaped (HTML-safe) writes it, and in the escaped
// form escaped once more.
template <bool kAsText>
void PutEscaped(std::string& out, std::string_view s) {
  if constexpr (kAsText) {
    if (IsPlainJsonText(s, true)) {
      out += s;  // unchanged by both escapes
    } else {
      AppendJsonEscapedTwice(out, s);
    }
  } else {
    AppendJsonEscaped(out, s, true);
  }
}

// The size of what PutEscaped appends for a text, and of a piece.
template <bool kAsText>
std::size_t PutEscapedSize(std::string_view s) {
  if constexpr (kAsText) {
    return JsonEscapedTwiceSize(s);
  } else {
    return JsonEscapedSize(s, true);
  }
}

template <bool kAsText>
std::size_t PutSize(const Piece& p) {
  return kAsText ? p.text_size : p.plain_size;
}

// At least the size AppendJsonMap writes.
template <bool kAsText>
std::size_t JsonMapSize(const StringMap* m, Message::ShownProperty shown) {
  // Four bytes for "null", two for the braces of a map.
  if (m == nullptr) return 4;
  std::size_t size = 2;
  std::string scratch;
  for (const auto& [k, v] : *m) {
    const Message::ShownEntry e =
        shown != nullptr ? shown(k, v, scratch) : Message::ShownEntry{k, v};
    // Four quotes (two bytes each in the text form), a colon and a comma.
    size += 10 + PutEscapedSize<kAsText>(e.key) + PutEscapedSize<kAsText>(e.value);
  }
  return size;
}

template <bool kAsText>
void AppendJsonMap(std::string& out, const StringMap* m, Message::ShownProperty shown = nullptr) {
  static constexpr Piece kNull("null"), kOpen("{"), kComma(","), kQuote("\""),
      kBetween("\":\""), kClose("}");
  if (m == nullptr) {
    Put<kAsText>(out, kNull);
    return;
  }
  Put<kAsText>(out, kOpen);
  bool first = true;
  std::string scratch;
  for (const auto& [k, v] : *m) {  // the map keeps keys in byte order
    const Message::ShownEntry entry =
        shown != nullptr ? shown(k, v, scratch) : Message::ShownEntry{k, v};
    const std::string_view key = entry.key;
    const std::string_view value = entry.value;
    // An entry that needs no escapes in one step.
    if (AppendPlainJsonMember(out, key, value, first, true, kAsText ? "\\\"" : "\"")) {
      first = false;
      continue;
    }
    if (!first) Put<kAsText>(out, kComma);
    first = false;
    Put<kAsText>(out, kQuote);
    PutEscaped<kAsText>(out, key);
    Put<kAsText>(out, kBetween);
    PutEscaped<kAsText>(out, value);
    Put<kAsText>(out, kQuote);
  }
  Put<kAsText>(out, kClose);
}

}  // namespace

// `body(out, after)` appends the body's text with room for `after` more
// bytes.
template <bool kAsText, class BodyPart>
void Message::AppendJsonForm(std::string& out, const BodyPart& body, ShownProperty shown,
                             std::size_t tail) const {
  // RequestURL always prints as "" and NeedAck always as false, whatever the fields hold.
  static constexpr Piece kId("{\"ID\":"), kTopic(",\"TopicAttribute\":"),
      kUrl(",\"RequestURL\":\"\",\"NeedReply\":"), kTrue("true"), kFalse("false"),
      kSession(",\"NeedAck\":false,\"SessionName\":\""), kProps("\",\"AppProps\":"),
      kBody(",\"Body\":\""), kEnd("\"}");
  // Room for the head at once (a large property or session name grows the
  // text once, not by doubling); the body makes room for itself.
  {
    // 160 covers the fixed pieces and the ID's digits; the body is left out because its writer
    // reserves for itself.
    std::size_t head = 160 + PutEscapedSize<kAsText>(SessionName) +
                       JsonMapSize<kAsText>(TopicAttribute.get(), shown);
    // The lock is released between sizing and writing, so the map may change in between; the
    // reserve is only a hint and the string simply grows again if it was short.
    std::shared_lock lock(mu_);
    head += JsonMapSize<kAsText>(app_props_.get(), shown);
    // The reserve happens only when the current capacity is short, so a caller's larger buffer is
    // kept as it is.
    if (out.size() + head > out.capacity()) out.reserve(out.size() + head);
  }
  Put<kAsText>(out, kId);
  out += std::to_string(ID);
  Put<kAsText>(out, kTopic);
  AppendJsonMap<kAsText>(out, TopicAttribute.get(), shown);
  Put<kAsText>(out, kUrl);
  Put<kAsText>(out, NeedReply ? kTrue : kFalse);
  Put<kAsText>(out, kSession);
  PutEscaped<kAsText>(out, SessionName);
  Put<kAsText>(out, kProps);
  {
    std::shared_lock lock(mu_);
    AppendJsonMap<kAsText>(out, app_props_.get(), shown);
  }
  Put<kAsText>(out, kBody);
  // The writer is told the size of the closing piece plus the tail, so it can reserve everything
  // still to come in one step.
  body(out, PutSize<kAsText>(kEnd) + tail);
  Put<kAsText>(out, kEnd);
}

namespace {

// The body's text of the print form, as it is: the string grows at most
// once for it, to hold the form's end and the caller's tail too.
template <bool kAsText>
struct BodyText {
  std::string_view body;
  void operator()(std::string& out, std::size_t after) const {
    // Computing the escaped size first allows a single reserve for the body, the form's end and
    // the caller's tail.
    const std::size_t body_size = PutEscapedSize<kAsText>(body);
    const std::size_t need = out.size() + body_size + after;
    if (need > out.capacity()) out.reserve(need);
    // Equal sizes are taken to mean escaping changes nothing, so the body is copied as it stands.
    if (body_size == body.size()) {
      out += body;  // nothing in it is escaped
    } else if constexpr (kAsText) {
      AppendJsonEscapedTwice(out, body);
    } else {
      AppendJsonEscaped(out, body, true);
    }
  }
};

// A body written by a caller's writer.
struct BodyBy {
  Message::BodyWriter write;
  const void* arg;
  void operator()(std::string& out, std::size_t after) const { write(out, after, arg); }
};

}  // namespace

std::string Message::String() const {
  // In legacy mode the body is appended raw, with no escaping, after the head and before "]}".
  if (LegacyMode()) {
    std::string out = LegacyHead();
    out.reserve(out.size() + Body.size() + 2);
    out += Body;
    out += "]}";
    return out;
  }
  // The head's usual size: AppendJson makes room for the body itself.
  std::string out;
  // 256 bytes is room for a typical head; AppendJsonForm reserves more when a property or the body
  // needs it.
  out.reserve(256);
  AppendJson(out, Body);
  return out;
}

std::string Message::LegacyHead() const {
  const std::string topic = TopicAttributesToString();
  const std::string props = AppPropsToString();
  std::string out;
  // 96 covers the fixed labels and the ID's digits; names and values are appended unescaped.
  out.reserve(96 + topic.size() + SessionName.size() + props.size());
  out += "{ID:";
  out += std::to_string(ID);
  out += " TopicAttribute:";
  out += topic;
  out += NeedReply ? " NeedReply:true" : " NeedReply:false";
  out += " SessionName:";
  out += SessionName;
  out += " AppProps:";
  out += props;
  out += " Body:[";
  return out;
}

void Message::AppendJson(std::string& out, std::string_view body, ShownProperty shown,
                         std::size_t tail) const {
  AppendJsonForm<false>(out, BodyText<false>{body}, shown, tail);
}

void Message::AppendJsonAsText(std::string& out, std::string_view body, ShownProperty shown,
                               std::size_t tail) const {
  AppendJsonForm<true>(out, BodyText<true>{body}, shown, tail);
}

void Message::AppendJsonBy(std::string& out, BodyWriter body, const void* arg,
                           std::size_t tail) const {
  // The writer variants print properties as they are, because no shown function is passed.
  AppendJsonForm<false>(out, BodyBy{body, arg}, nullptr, tail);
}

void Message::AppendJsonAsTextBy(std::string& out, BodyWriter body, const void* arg,
                                 std::size_t tail) const {
  AppendJsonForm<true>(out, BodyBy{body, arg}, nullptr, tail);
}

// The comparison is exact and case-sensitive, with no trimming.
bool IsValidTopicType(std::string_view t) {
  static constexpr std::string_view kTypes[] = {"ALT", "DTS", "DXC", "ERR", "HBT",
                                                "LOG", "MTR", "OPS", "TRN"};
  for (auto k : kTypes) {
    if (t == k) return true;
  }
  return false;
}

// Keys and values are written unescaped, so a blank or colon inside a value reads the same as a
// separator.
std::string MapToString(const StringMap* m) {
  std::string out = "[";
  if (m != nullptr) {
    bool first = true;
    for (const auto& [k, v] : *m) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      out += v;
    }
  }
  out += ']';
  return out;
}

std::string RemoveLBR(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The pair is checked before a lone CR, so "\r\n" yields one blank rather than two.
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += ' ';
      i += 2;
      continue;
    }
    if (c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == 0 || c == 0x1D) {
      out += ' ';
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t cp;
      int n = DecodeRune(s, i, cp);
      // Only a decoded sequence of two or more bytes can match, e.g. "\xC2\x85" is U+0085 with n =
      // 2 and becomes one blank; a byte DecodeRune consumes alone is copied unchanged.
      if (n > 1 && (cp == 0x85 || cp == 0x2028 || cp == 0x2029)) {
        out += ' ';
        i += n;
        continue;
      }
      // Any other multibyte character, such as é, is copied byte for byte.
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // The remaining ASCII bytes, tab included, are kept.
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

}  // namespace kit
