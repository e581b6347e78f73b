/*
 * Implements the CLIENT-RECEIVE interceptor, which checks an outgoing call's reply for a reported
 * failure and otherwise replaces the body with the envelope's data member. PostHandle checks in a
 * fixed order: the RetStatus property, then the error-code property, then the skip flag. It then
 * picks a key mapping (call context, then HandlerContexts, then defaults) and hands the body to
 * the JSON or XML reader. The JSON reader validates the whole document once, then scans its
 * top-level members as text, so the data member is handed on byte for byte. The XML reader builds
 * a nested XmlValue tree with pugixml, searches it depth-first and writes the data element back as
 * XML.
 */
#include <algorithm>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <vector>

#include "kit/common/error.h"
#include "kit/common/error_reply.h"
#include "kit/common/json_value.h"
#include "kit/common/text.h"
#include "kit/common/util.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/interceptor/interceptor.h"
#include "kit/log/log.h"
#include "kit/masker/masker.h"

namespace kit::interceptor {
namespace {

// Whether an error code text means success.
bool IsZero(std::string_view code) {
  // Text that ParseInt rejects, such as "abc" or "<nil>", counts as a failure code, just like any
  // non-zero number.
  auto v = ParseInt(code);
  return v && *v == 0;
}

Error CodedFromReply(const std::string& code, const std::string& message) {
  // The reply's code and message become the coded error as they are. An empty code still gives a
  // coded error, as the RetStatus-only test shows.
  return New(code, message);
}

std::string MappingValue(const StringMap& m, std::string_view key, std::string_view fallback) {
  // The key is looked up ignoring case. An empty value is treated like an absent one, so "" falls
  // back to the default.
  std::string v = GetMapValueIgnoreCase(m, key);
  return v.empty() ? std::string(fallback) : v;
}

// ---- JSON envelope -------------------------------------------------------------

const Error& KeyPathNotFound() {
  // One shared instance; its text appears in callers' messages, e.g. "error:Key path not found".
  static const Error e("Key path not found");
  return e;
}

std::size_t SkipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of the string token starting at the quote mark at i.
std::size_t SkipString(std::string_view s, std::size_t i) {
  // A backslash skips the following character, so \" does not end the token. An unterminated
  // string runs to the end of the body.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value starting at i.
std::size_t SkipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one depth counter. This is enough because Read already rejected
    // invalid JSON, so they are balanced and properly nested. Strings are skipped whole, so
    // brackets inside them are not counted.
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  // A scalar (number, true, false, null) ends at the first separator or blank.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

// One JSON document, checked once, whose top-level members are read as the
// text they have in the document.
class JsonEnvelope {
 public:
  // The body is parsed fully only to reject invalid JSON and to learn whether it is an object; the
  // tree is then dropped. Members are read later from the text itself, which keeps formatting such
  // as 1.50 intact.
  static Result<JsonEnvelope> Read(std::string_view body) {
    auto doc = json::Parse(body);
    if (!doc) return Fail(std::move(doc).error());
    return JsonEnvelope(body, doc->is_object());
  }

  // The member's text in the document (the first member of that name).
  Result<std::string_view> Raw(std::string_view key) const {
    if (!is_object_) return Fail(KeyPathNotFound());
    std::size_t i = body_.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // a byte-order mark
    // The +1 steps over the opening brace without checking it; Read already established that the
    // document is an object.
    i = SkipBlanks(body_, i) + 1;                               // past '{'
    while (true) {
      i = SkipBlanks(body_, i);
      // Anything but a quote here ends the scan, e.g. the closing brace of an empty or fully read
      // object.
      if (i >= body_.size() || body_[i] != '"') break;
      const std::size_t key_end = SkipString(body_, i);
      const std::string_view token = body_.substr(i, key_end - i);
      // The +1 steps over the colon.
      i = SkipBlanks(body_, key_end) + 1;  // past ':'
      i = SkipBlanks(body_, i);
      const std::size_t value_end = SkipValue(body_, i);
      // Only keys met at this level are compared. Keys nested inside a value are passed over whole
      // by SkipValue, so a data member holding "errorCode" cannot shadow the top-level one.
      if (KeyEquals(token, key)) return body_.substr(i, value_end - i);
      i = SkipBlanks(body_, value_end);
      if (i >= body_.size() || body_[i] != ',') break;
      ++i;
    }
    return Fail(KeyPathNotFound());
  }

  // A string member's content, any other member's JSON text.
  Result<std::string> Text(std::string_view key) const {
    auto raw = Raw(key);
    if (!raw) return Fail(std::move(raw).error());
    // A non-string value is returned as its raw JSON text: the number 0 gives "0" and null gives
    // "null". A string is decoded, so a\"b yields a"b.
    if (raw->empty() || raw->front() != '"') return std::string(*raw);
    auto v = json::Parse(*raw);
    if (!v) return Fail(std::move(v).error());
    return v->get<std::string>();
  }

 private:
  JsonEnvelope(std::string_view body, bool is_object) : body_(body), is_object_(is_object) {}

  static bool KeyEquals(std::string_view token, std::string_view key) {
    const std::string_view inner = token.substr(1, token.size() >= 2 ? token.size() - 2 : 0);
    if (inner.find('\\') == std::string_view::npos) return inner == key;
    auto v = json::Parse(token);
    return v && v->is_string() && v->get_ref<const std::string&>() == key;
  }

  // A view into the caller's body, so the envelope must not outlive the string passed to Read.
  std::string_view body_;
  bool is_object_;
};

Result<void> ParseJsonEnvelope(Message& reply, const std::string& code_key,
                               const std::string& msg_key, const std::string& data_key) {
  const std::string& body = reply.Body;
  auto env = JsonEnvelope::Read(body);
  // A failed Read is folded into the code result, so invalid JSON and a missing code member both
  // report through the "error code" message.
  Result<std::string> code = env ? env->Text(code_key) : Result<std::string>(Fail(env.error()));
  // The reply body is quoted in these errors as the outgoing-call log lines
  // show it: a peer's reply may carry a secret (a data key, a password).
  if (!code) {
    return Fail(Errorf(code::kSystemInternalError,
                       "Try to parse error code[key=%s] failed, error:%++v, response body:[%s]",
                       code_key, code.error(), masker::MaskSecretsInText(body)));
  }
  auto message = env->Text(msg_key);
  if (!message) {
    return Fail(Errorf(code::kSystemInternalError,
                       "Try to parse error message[key=%s] failed, error:%++v, response body:[%s]",
                       msg_key, message.error(), masker::MaskSecretsInText(body)));
  }
  // The code is checked before the data member is looked up, so an error reply needs no data
  // member.
  if (!IsZero(*code)) return Fail(CodedFromReply(*code, *message));
  auto data = env->Raw(data_key);
  if (!data) {
    return Fail(Errorf(code::kSystemInternalError, "parse JSON failed, error:%++v", data.error()));
  }
  // The view points into reply.Body itself, so it is copied into a new string before the
  // assignment. Every earlier return leaves the body as received.
  reply.Body = std::string(*data);
  return {};
}

// ---- XML envelope --------------------------------------------------------------

constexpr int kMaxXmlDepth = 1000;

struct XmlMember;

// An element's value: its text when it has neither children nor attributes,
// else a map; repeated sibling elements share one member holding a list.
struct XmlValue {
  // kind decides which field holds the value: text, members or items.
  enum class Kind { kText, kMap, kList };
  Kind kind = Kind::kText;
  std::string text;
  std::vector<XmlMember> members;  // kMap, in document order
  std::vector<XmlValue> items;     // kList

  XmlMember* Find(std::string_view name);
};

struct XmlMember {
  std::string name;
  XmlValue value;
};

XmlMember* XmlValue::Find(std::string_view name) {
  for (XmlMember& m : members) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

Result<XmlValue> ToValue(const pugi::xml_node& element, int depth) {
  // Caps recursion at kMaxXmlDepth, so a deeply nested body fails instead of exhausting the stack.
  if (depth > kMaxXmlDepth) return Fail(Error("elements nested too deeply"));
  XmlValue out;
  std::string text;
  for (const pugi::xml_attribute& a : element.attributes()) {
    // Attributes become members named with a leading "-", so AppendMembers can tell them from
    // child elements when writing back.
    out.members.push_back({std::string("-") + a.name(), XmlValue{.text = a.value()}});
  }
  bool has_children = false;
  for (const pugi::xml_node& child : element.children()) {
    // Text and CDATA pieces are concatenated even when they are split around child elements.
    // Comments and other node kinds are dropped.
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
      continue;
    }
    if (child.type() != pugi::node_element) continue;
    has_children = true;
    auto v = ToValue(child, depth + 1);
    if (!v) return v;
    // A repeated name turns the existing member into a list at its second occurrence, keeping the
    // position of the first. E.g. <x>1</x><y/><x>2</x> gives members x:[1 2] then y.
    XmlMember* same = out.Find(child.name());
    if (same == nullptr) {
      out.members.push_back({child.name(), std::move(*v)});
    } else {
      if (same->value.kind != XmlValue::Kind::kList) {
        XmlValue list{.kind = XmlValue::Kind::kList};
        list.items.push_back(std::move(same->value));
        same->value = std::move(list);
      }
      same->value.items.push_back(std::move(*v));
    }
  }
  // An element with no attributes and no child elements is plain text, possibly empty.
  if (!has_children && out.members.empty()) {
    out.text = std::move(text);
    return out;
  }
  out.kind = XmlValue::Kind::kMap;
  // Text found beside children or attributes is kept under "#text".
  if (!text.empty()) out.members.push_back({"#text", XmlValue{.text = std::move(text)}});
  return out;
}

Result<XmlValue> XmlToMap(std::string_view body) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_trim_pcdata);
  if (!parsed) {
    return Fail(Error(Sprintf("%s at offset %d", parsed.description(), parsed.offset)));
  }
  // The root is a synthetic map whose members are the top-level elements. The declaration and
  // other non-element nodes are skipped.
  XmlValue root{.kind = XmlValue::Kind::kMap};
  for (const pugi::xml_node& element : doc.children()) {
    if (element.type() != pugi::node_element) continue;
    auto v = ToValue(element, 1);
    if (!v) return Fail(std::move(v).error());
    root.members.push_back({element.name(), std::move(*v)});
  }
  return root;
}

const XmlValue& First(const XmlValue& v) {
  // Of a repeated element, only its first occurrence is used.
  return v.kind == XmlValue::Kind::kList && !v.items.empty() ? v.items.front() : v;
}

// The value of the first element of that name, depth-first in member order.
const XmlValue* FindElement(const XmlValue& v, std::string_view name) {
  if (v.kind == XmlValue::Kind::kList) {
    for (const XmlValue& item : v.items) {
      if (const XmlValue* found = FindElement(item, name)) return found;
    }
    return nullptr;
  }
  for (const XmlMember& m : v.members) {
    // A member of the sought name wins before its own subtree is searched, and earlier members are
    // searched fully before later ones. E.g.
    // <a><errorCode>0</errorCode></a><errorCode>E6</errorCode> finds 0.
    if (m.name == name) return &First(m.value);
    if (const XmlValue* found = FindElement(m.value, name)) return found;
  }
  return nullptr;
}

// The plain print form: text as it is, maps as map[k:v] in key order, lists as
// [a b], an absent value as <nil>.
void PrintPlain(std::string& out, const XmlValue& v) {
  switch (v.kind) {
    case XmlValue::Kind::kText:
      out += v.text;
      return;
    case XmlValue::Kind::kList:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ' ';
        PrintPlain(out, v.items[i]);
      }
      out += ']';
      return;
    case XmlValue::Kind::kMap: {
      std::vector<const XmlMember*> sorted;
      for (const XmlMember& m : v.members) sorted.push_back(&m);
      // Members are sorted by name only for printing, so a code element with children prints as
      // e.g. map[v:0].
      std::sort(sorted.begin(), sorted.end(),
                [](const XmlMember* a, const XmlMember* b) { return a->name < b->name; });
      out += "map[";
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) out += ' ';
        out += sorted[i]->name;
        out += ':';
        PrintPlain(out, sorted[i]->value);
      }
      out += ']';
      return;
    }
  }
}

std::string PlainText(const XmlValue* v) {
  // A missing element prints as <nil>, which IsZero rejects, so a missing code is a failure.
  if (v == nullptr) return "<nil>";
  std::string out;
  PrintPlain(out, *v);
  return out;
}

void AppendMembers(pugi::xml_node& element, const XmlValue& map);

void AppendElement(pugi::xml_node& parent, const std::string& name, const XmlValue& v) {
  if (v.kind == XmlValue::Kind::kList) {
    // A list expands into one sibling element per item, each with the same name.
    for (const XmlValue& item : v.items) AppendElement(parent, name, item);
    return;
  }
  pugi::xml_node element = parent.append_child(name.c_str());
  if (v.kind == XmlValue::Kind::kText) {
    // Empty text writes no text node, so the element is saved as <name/>.
    if (!v.text.empty()) element.append_child(pugi::node_pcdata).set_value(v.text.c_str());
    return;
  }
  AppendMembers(element, v);
}

void AppendMembers(pugi::xml_node& element, const XmlValue& map) {
  for (const XmlMember& m : map.members) {
    // Dash-named text members become attributes with the dash removed, and "#text" becomes a text
    // node. Anything else becomes a child element.
    if (m.name.starts_with('-') && m.value.kind == XmlValue::Kind::kText) {
      element.append_attribute(m.name.c_str() + 1).set_value(m.value.text.c_str());
    } else if (m.name == "#text" && m.value.kind == XmlValue::Kind::kText) {
      element.append_child(pugi::node_pcdata).set_value(m.value.text.c_str());
    } else {
      AppendElement(element, m.name, m.value);
    }
  }
}

std::string MapToXml(const std::string& root_name, const XmlValue& map) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child(root_name.c_str());
  if (map.kind == XmlValue::Kind::kMap) AppendMembers(root, map);
  std::ostringstream out;
  // format_raw writes no indentation or newlines, and format_no_declaration drops the <?xml?>
  // line.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return std::move(out).str();
}

Result<void> ParseXmlEnvelope(Message& reply, const std::string& code_key,
                              const std::string& msg_key, const std::string& data_key) {
  auto doc = XmlToMap(reply.Body);
  if (!doc) {
    return Fail(Errorf(code::kSystemInternalError, "parse XML failed ,error:%++v", doc.error()));
  }
  const std::string code = PlainText(FindElement(*doc, code_key));
  const std::string message = PlainText(FindElement(*doc, msg_key));
  if (!IsZero(code)) return Fail(CodedFromReply(code, message));
  const XmlValue* data = FindElement(*doc, data_key);
  // Data that is text-only or absent is replaced by an empty map, giving an empty element named by
  // data_key.
  static const XmlValue kEmptyMap{.kind = XmlValue::Kind::kMap};
  const bool has_children = data != nullptr && data->kind == XmlValue::Kind::kMap;
  reply.Body = MapToXml(data_key, has_children ? *data : kEmptyMap);
  return {};
}

// ---- The interceptor -----------------------------------------------------------

class ClientReceive final : public Interceptor {
 public:
  Result<void> PreHandle(const Context&, const Message&) const override { return {}; }

  Result<void> PostHandle(const Context& ctx, const Message&, MessagePtr reply) const override {
    // A null reply is logged and ignored rather than treated as an error.
    if (!reply) {
      log::Errorf(ctx, "response is empty, skip client-receive parse logic");
      return {};
    }
    // The check is case-sensitive: "F" marks failure, "f" does not.
    if (reply->GetAppPropertySilence(prop::kRetStatus) == "F") {
      return Fail(CodedFromReply(reply->GetAppPropertySilence(prop::kRetMsgCode),
                                 reply->GetAppPropertySilence(prop::kRetMessage)));
    }
    // The property name comes from ErrorCodeKey(), which the tests show differs in legacy mode. An
    // empty value means no header-level failure.
    const std::string header_code = reply->GetAppPropertyIgnoreCaseSilence(ErrorCodeKey());
    if (!header_code.empty() && !IsZero(header_code)) {
      return Fail(
          CodedFromReply(header_code, reply->GetAppPropertyIgnoreCaseSilence(ErrorMsgKey())));
    }
    // Checked only after both header checks, so a header failure is reported even when parsing is
    // skipped.
    if (const bool* skip = ctx.Value<bool>(kSkipResponseAutoParseKeyMappingFlagKey);
        skip != nullptr && *skip) {
      return {};
    }

    const StringMap* chosen = ctx.Value<StringMap>(kResponseAutoParseKeyMappingKey);
    // Holds the HandlerContexts alive while chosen may point into them.
    contexts::HandlerContextsPtr hc;
    if (chosen == nullptr) {
      hc = contexts::HandlerContextsFromContext(ctx);
      chosen = hc ? &hc->ResponseAutoParseKeyMapping : &DefaultResponseAutoParseKeyMapping();
    }
    log::Debugf(ctx,
                "start execute post handle of `client_receive`, response auto parse key "
                "mapping=[%++v]",
                *chosen);

    // An empty body passes untouched, but only once the header checks have passed.
    if (reply->Body.empty()) return {};
    const std::string code_key = MappingValue(*chosen, mapping::kErrorCodeKey, "errorCode");
    const std::string msg_key = MappingValue(*chosen, mapping::kErrorMsgKey, "errorMsg");
    const std::string data_key = MappingValue(*chosen, mapping::kResponseDataKey, "response");
    // Any type other than XML, in any case and including unknown values, is read as JSON.
    if (ToUpper(MappingValue(*chosen, mapping::kType, "JSON")) == "XML") {
      return ParseXmlEnvelope(*reply, code_key, msg_key, data_key);
    }
    return ParseJsonEnvelope(*reply, code_key, msg_key, data_key);
  }

  std::string String() const override { return "CLIENT-RECEIVE"; }
};

}  // namespace

const StringMap& DefaultResponseAutoParseKeyMapping() {
  static const StringMap defaults = {
      {std::string(mapping::kType), "JSON"},
      {std::string(mapping::kErrorCodeKey), "errorCode"},
      {std::string(mapping::kErrorMsgKey), "errorMsg"},
      {std::string(mapping::kResponseDataKey), "response"},
  };
  return defaults;
}

InterceptorPtr ClientReceiveInterceptor() {
  // Created on first call and shared from then on; ClientReceive has no data members.
  static const InterceptorPtr instance = std::make_shared<const ClientReceive>();
  return instance;
}

}  // namespace kit::interceptor
