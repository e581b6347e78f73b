/*
 * Imitates a broker's SEMP v2 configuration API, plus a small SEMP v1 XML endpoint and a JSON
 * control API, over an in-memory store of message VPNs, queues, subscriptions, client usernames
 * and profiles, bridges, and DMR clusters with their links and addresses. Every request enters
 * Serve: paths under /__sim/ go to ServeControl, and the rest go to ServeBroker, which applies
 * holds, failure injections, the Basic credential check and refusal injections before Dispatch.
 * Dispatch resolves the path, runs a store operation and shapes the JSON reply through Answer,
 * List, Fault and Meta. The ObjectShape tables drive attribute checks, defaults, hidden attributes
 * and link segments. One mutex, mu, guards the store, injections, holds and the call log.
 */
#include "testing/fake_broker.h"

#include <algorithm>
#include <condition_variable>
#include <expected>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <sstream>
#include <utility>

#include "kit/common/base64.h"
#include "kit/common/format.h"
#include "kit/common/json_value.h"
#include "kit/common/text.h"
#include "kit/net/http_server.h"
#include "kit/net/tls.h"

namespace kit::testing {
namespace {

using net::HttpServer;
using Value = json::Value;

// ---- URL text ----

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded once; '+' as a blank only for form text. nullopt on a bad
// escape.
std::optional<std::string> Unescape(std::string_view s, bool form) {
  // Decoding happens once: "a%2Bb" with form on gives "a+b", not "a b", because the '+' produced
  // by an escape is not turned into a blank. A '%' needs two more characters, so "%4" at the end
  // is refused.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && form) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}


// Always yields at least one piece: empty input gives one empty piece, and "a,,b" gives "a", ""
// and "b". Resolve relies on this to reject empty path segments.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// '*' matches any run of characters.
bool Glob(std::string_view pattern, std::string_view text) {
  // Every character other than '*' matches only itself, and '*' also spans '/'. On a mismatch the
  // last star is made to swallow one more text character. For "a*c" against "abbc", the star first
  // takes nothing, fails at 'b', then takes "b" and "bb", and 'c' matches at the end.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// ---- Object kinds the broker knows ----

enum class Kind { kString, kBool, kInt };

// `def` is JSON text that is parsed when an object is built; with no default, an attribute is
// absent from new objects unless it is given. `choices` is read as a string, so it belongs only on
// kString attributes.
struct AttrShape {
  std::string_view name;
  Kind kind = Kind::kString;
  std::string_view def;  // JSON text of the default; empty: none
  bool write_only = false;
  std::string_view choices;  // allowed values separated by '|'; empty: any
};

struct ObjectShape {
  std::string_view what;        // in descriptions
  std::vector<AttrShape> attrs;  // in the order replies list them
  // Identity attributes: the parents' first, the object's own last.
  std::vector<std::string_view> keys;
  // The number of trailing entries of `keys` that form the object's own path segment. Bridges and
  // remote VPNs use 2, so their segment has two comma-separated parts.
  std::size_t own_keys = 1;

  const AttrShape* Find(std::string_view name) const {
    for (const AttrShape& a : attrs) {
      if (a.name == name) return &a;
    }
    return nullptr;
  }
  bool IsKey(std::string_view name) const {
    return std::find(keys.begin(), keys.end(), name) != keys.end();
  }
};

const ObjectShape kVpnShape{
    "message VPN",
    {{"authenticationBasicType", Kind::kString, R"("radius")", false, "internal|ldap|radius|none"},
     {"dmrEnabled", Kind::kBool, "false"},
     {"enabled", Kind::kBool, "false"},
     {"maxMsgSpoolUsage", Kind::kInt, "0"},
     {"msgVpnName", Kind::kString}},
    {"msgVpnName"}};

const ObjectShape kQueueShape{
    "queue",
    {{"accessType", Kind::kString, R"("exclusive")", false, "exclusive|non-exclusive"},
     {"egressEnabled", Kind::kBool, "false"},
     {"ingressEnabled", Kind::kBool, "false"},
     {"maxDeliveredUnackedMsgsPerFlow", Kind::kInt, "10000"},
     {"maxMsgSpoolUsage", Kind::kInt, "5000"},
     {"maxTtl", Kind::kInt, "0"},
     {"msgVpnName", Kind::kString},
     {"permission", Kind::kString, R"("no-access")", false,
      "no-access|read-only|consume|modify-topic|delete"},
     {"queueName", Kind::kString},
     {"respectTtlEnabled", Kind::kBool, "false"}},
    {"msgVpnName", "queueName"}};

const ObjectShape kSubscriptionShape{"queue subscription",
                                   {{"msgVpnName", Kind::kString},
                                    {"queueName", Kind::kString},
                                    {"subscriptionTopic", Kind::kString}},
                                   {"msgVpnName", "queueName", "subscriptionTopic"}};

const ObjectShape kUserShape{"client username",
                           {{"aclProfileName", Kind::kString, R"("default")"},
                            {"clientProfileName", Kind::kString, R"("default")"},
                            {"clientUsername", Kind::kString},
                            {"enabled", Kind::kBool, "false"},
                            {"msgVpnName", Kind::kString},
                            {"password", Kind::kString, R"("")", true}},
                           {"msgVpnName", "clientUsername"}};

const ObjectShape kProfileShape{"client profile",
                              {{"allowBridgeConnectionsEnabled", Kind::kBool, "false"},
                               {"allowGuaranteedEndpointCreateEnabled", Kind::kBool, "false"},
                               {"allowGuaranteedMsgReceiveEnabled", Kind::kBool, "false"},
                               {"allowGuaranteedMsgSendEnabled", Kind::kBool, "false"},
                               {"clientProfileName", Kind::kString},
                               {"compressionEnabled", Kind::kBool, "false"},
                               {"msgVpnName", Kind::kString},
                               {"tlsAllowDowngradeToPlainTextEnabled", Kind::kBool, "false"}},
                              {"msgVpnName", "clientProfileName"}};

const ObjectShape kClusterShape{"DMR cluster",
                              {{"authenticationBasicEnabled", Kind::kBool, "true"},
                               {"authenticationBasicPassword", Kind::kString, R"("")", true},
                               {"dmrClusterName", Kind::kString},
                               {"enabled", Kind::kBool, "false"},
                               {"nodeName", Kind::kString, R"("")"}},
                              {"dmrClusterName"}};

const ObjectShape kLinkShape{
    "DMR cluster link",
    {{"dmrClusterName", Kind::kString},
     {"enabled", Kind::kBool, "false"},
     {"initiator", Kind::kString, R"("lexical")", false, "lexical|local|remote"},
     {"remoteNodeName", Kind::kString},
     {"span", Kind::kString, R"("external")", false, "internal|external"}},
    {"dmrClusterName", "remoteNodeName"}};

const ObjectShape kAddressShape{"DMR cluster link remote address",
                              {{"dmrClusterName", Kind::kString},
                               {"remoteAddress", Kind::kString},
                               {"remoteNodeName", Kind::kString}},
                              {"dmrClusterName", "remoteNodeName", "remoteAddress"}};

// bridgeVirtualRouter has no default but is a key, so BuildObject requires it in every bridge
// body.
const ObjectShape kBridgeShape{
    "bridge",
    {{"bridgeName", Kind::kString},
     {"bridgeVirtualRouter", Kind::kString, "", false, "primary|backup|auto"},
     {"enabled", Kind::kBool, "false"},
     {"msgVpnName", Kind::kString},
     {"remoteAuthenticationBasicClientUsername", Kind::kString, R"("")"},
     {"remoteAuthenticationBasicPassword", Kind::kString, R"("")", true}},
    {"msgVpnName", "bridgeName", "bridgeVirtualRouter"},
    2};

// The first three keys come from the parent bridge's path. The own pair, name and location, also
// keys remote_vpns through Join2.
const ObjectShape kRemoteVpnShape{
    "bridge remote message VPN",
    {{"bridgeName", Kind::kString},
     {"bridgeVirtualRouter", Kind::kString, "", false, "primary|backup|auto"},
     {"clientUsername", Kind::kString, R"("")"},
     {"compressedDataEnabled", Kind::kBool, "false"},
     {"enabled", Kind::kBool, "false"},
     {"msgVpnName", Kind::kString},
     {"password", Kind::kString, R"("")", true},
     {"queueBinding", Kind::kString, R"("")"},
     {"remoteMsgVpnLocation", Kind::kString},
     {"remoteMsgVpnName", Kind::kString},
     {"tlsEnabled", Kind::kBool, "false"}},
    {"msgVpnName", "bridgeName", "bridgeVirtualRouter", "remoteMsgVpnName", "remoteMsgVpnLocation"},
    2};

// ---- Refusals ----

struct Refusal {
  // The defaults are HTTP 400 with INVALID_PARAMETER. `status` is filled by Refuse from
  // StatusTextOf, or set freely by refusal injections.
  int http = 400;
  int code = kSempInvalidParameter;
  std::string status;
  std::string description;
};

// Outcome<> is a success with no value, or the refusal that Fault turns into a reply.
template <class T = void>
using Outcome = std::expected<T, Refusal>;

std::string_view StatusTextOf(int code) {
  switch (code) {
    case kSempNotFound:
      return "NOT_FOUND";
    case kSempAlreadyExists:
      return "ALREADY_EXISTS";
    case kSempInvalidParameter:
      return "INVALID_PARAMETER";
    case kSempMaxNumExceeded:
      return "MAX_NUM_EXCEEDED";
    case kSempUnauthorized:
      return "UNAUTHORIZED";
    case kSempInvalidPath:
      return "INVALID_PATH";
    case kSempNotSupported:
      return "NOT_SUPPORTED";
  }
  // Codes outside the switch get the generic status text.
  return "ERROR";
}

std::unexpected<Refusal> Refuse(int code, std::string description, int http = 400) {
  return std::unexpected(
      Refusal{http, code, std::string(StatusTextOf(code)), std::move(description)});
}

std::unexpected<Refusal> Invalid(std::string description) {
  return Refuse(kSempInvalidParameter, std::move(description));
}

std::unexpected<Refusal> NotFound(std::string_view what, std::string_view name) {
  return Refuse(kSempNotFound, Sprintf("Could not find match for %s %q", what, name));
}

std::unexpected<Refusal> Exists(std::string_view what, std::string_view name) {
  return Refuse(kSempAlreadyExists, Sprintf("The %s %q already exists", what, name));
}

// ---- Building and checking objects ----

using KeyValues = std::vector<std::pair<std::string_view, std::string>>;

// Key attributes pass through here too, and every key is kString, so later get<std::string> calls
// on keys cannot meet another type. Kind::kInt accepts only values the JSON library types as
// integers.
Outcome<> CheckAttr(const ObjectShape& shape, const std::string& name, const Value& v) {
  const AttrShape* a = shape.Find(name);
  if (a == nullptr) return Invalid(Sprintf("Unknown attribute %q for %s", name, shape.what));
  bool ok = a->kind == Kind::kString ? v.is_string()
            : a->kind == Kind::kBool ? v.is_boolean()
                                     : v.is_number_integer();
  if (!ok) return Invalid(Sprintf("Invalid value for attribute %q: %s", name, json::Dump(v)));
  if (!a->choices.empty()) {
    auto choices = Split(a->choices, '|');
    if (std::find(choices.begin(), choices.end(), v.get<std::string>()) == choices.end()) {
      return Invalid(Sprintf("Invalid value for attribute %q: %s", name, json::Dump(v)));
    }
  }
  return {};
}

// Checks a request body against the object kind; keys the path gives must
// match when the body repeats them.
Outcome<> CheckBody(const ObjectShape& shape, const Value& body, const KeyValues& path_keys) {
  // All attributes are checked before the path comparison. A body that repeats a key must give it
  // the same decoded value as the path, e.g. queueName "q2" under /queues/q1 is refused.
  if (!body.is_object()) return Invalid("The request body is not a JSON object");
  for (const auto& [name, v] : body.items()) {
    if (auto ok = CheckAttr(shape, name, v); !ok) return ok;
  }
  for (const auto& [name, want] : path_keys) {
    auto it = body.find(std::string(name));
    if (it != body.end() && it->get<std::string>() != want) {
      return Invalid(Sprintf("Attribute %q in the body (%q) does not match the path (%q)", name,
                             it->get<std::string>(), want));
    }
  }
  return {};
}

// A new object from a POST body: path keys set, own keys required, defaults
// for the rest; attributes in the kind's order.
Outcome<Value> BuildObject(const ObjectShape& shape, const Value& body, const KeyValues& path_keys) {
  if (auto ok = CheckBody(shape, body, path_keys); !ok) return std::unexpected(ok.error());
  // Keys the path supplies are skipped; every other key must be present and non-empty. For a POST
  // to /msgVpns/v1/queues, msgVpnName comes from the path and the body must carry a non-empty
  // queueName.
  for (std::string_view key : shape.keys) {
    bool from_path = std::any_of(path_keys.begin(), path_keys.end(),
                                 [&](const auto& kv) { return kv.first == key; });
    if (from_path) continue;
    auto it = body.find(std::string(key));
    if (it == body.end() || it->get<std::string>().empty()) {
      return Invalid(Sprintf("Missing attribute %q for %s", key, shape.what));
    }
  }
  Value obj = Value::object();
  // Each attribute takes the path value, then the body value, then its default. Attributes with
  // none of these are left out.
  for (const AttrShape& a : shape.attrs) {
    std::string name(a.name);
    auto from_path = std::find_if(path_keys.begin(), path_keys.end(),
                                  [&](const auto& kv) { return kv.first == a.name; });
    if (from_path != path_keys.end()) {
      obj[name] = from_path->second;
    } else if (auto it = body.find(name); it != body.end()) {
      obj[name] = *it;
    } else if (!a.def.empty()) {
      obj[name] = Value::parse(a.def);
    }
  }
  return obj;
}

// A PATCH: every key is given by the path.
Outcome<> MergeObject(const ObjectShape& shape, Value& stored, const Value& body,
                      const KeyValues& path_keys) {
  // Key attributes in the body are checked against the path, then skipped, so a PATCH never
  // renames an object. Attributes missing from the body keep their stored values.
  if (auto ok = CheckBody(shape, body, path_keys); !ok) return ok;
  for (const auto& [name, v] : body.items()) {
    if (!shape.IsKey(name)) stored[name] = v;
  }
  return {};
}

// The object as replies show it: write-only attributes left out.
Value Visible(const ObjectShape& shape, const Value& obj) {
  // Attributes with no entry in the shape are kept. Only write-only ones such as passwords are
  // dropped.
  Value out = Value::object();
  for (const auto& [name, v] : obj.items()) {
    const AttrShape* a = shape.Find(name);
    if (a == nullptr || !a->write_only) out[name] = v;
  }
  return out;
}

// The path segment that names the object below its collection.
std::string OwnSegment(const ObjectShape& shape, const Value& obj) {
  std::string seg;
  // Joins the last own_keys keys with ','. For a bridge, keys has 3 entries and own_keys is 2, so
  // it takes bridgeName and bridgeVirtualRouter and gives e.g. "b1,primary". Each part is
  // percent-escaped, and a missing key gives an empty part.
  for (std::size_t i = shape.keys.size() - shape.own_keys; i < shape.keys.size(); ++i) {
    if (!seg.empty()) seg += ',';
    seg += kit::PercentEscape(obj.value(std::string(shape.keys[i]), std::string()), false);
  }
  return seg;
}

// A NUL separator keeps ("a,b","c") and ("a","b,c") apart; both can occur because names may carry
// %2C-encoded commas.
std::string Join2(std::string_view a, std::string_view b) {
  std::string k(a);
  k += '\0';
  k += b;
  return k;
}

// Text that where-filters compare against: strings as they are, null as empty, and other values as
// JSON text, e.g. true becomes "true" and 5000 becomes "5000".
std::string AttrText(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return json::Dump(v);
}

// ---- The store ----

struct QueueNode {
  // The children of each node are keyed by their own key attribute, so std::map keeps lists and
  // state sorted by name.
  Value attrs;
  std::map<std::string, Value> subscriptions;  // by topic
};
struct BridgeNode {
  Value attrs;
  std::map<std::string, Value> remote_vpns;  // by name and location
};
struct VpnNode {
  Value attrs;
  std::map<std::string, Value> profiles;
  std::map<std::string, Value> users;
  std::map<std::string, QueueNode> queues;
  std::map<std::string, BridgeNode> bridges;  // by name and virtual router
};
struct LinkNode {
  Value attrs;
  std::map<std::string, Value> addresses;
};
struct ClusterNode {
  Value attrs;
  std::map<std::string, LinkNode> links;
};

// Returns a pointer into the map entry, or nullptr. std::map entries do not move, so the pointer
// holds until that entry is erased.
template <class M>
auto Lookup(M& m, std::string_view key) -> decltype(&m.begin()->second) {
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

// ---- Lists ----

struct Cursor {
  // `offset` indexes the filtered list, and `size` is the page length.
  std::int64_t offset = 0;
  std::int64_t size = 0;
};

// The cursor text carries reserved characters on purpose, so that a client
// that escapes it wrongly, or not at all, loses its place.
constexpr std::string_view kCursorTail = ",+/";

std::string MakeCursor(const Cursor& c, std::string_view collection) {
  // Binds the cursor to its list: queues of VPN v1 use the collection "queues\nv1", so the cursor
  // from one VPN's queue list is refused on another's.
  return Sprintf("o=%d&n=%d&c=%s%s", c.offset, c.size, Base64Encode(collection), kCursorTail);
}

std::optional<Cursor> ReadCursor(std::string_view text, std::string_view collection) {
  if (!text.ends_with(kCursorTail)) return std::nullopt;
  text.remove_suffix(kCursorTail.size());
  auto parts = Split(text, '&');
  if (parts.size() != 3 || !parts[0].starts_with("o=") || !parts[1].starts_with("n=") ||
      !parts[2].starts_with("c=")) {
    return std::nullopt;
  }
  auto offset = ParseInt(parts[0].substr(2));
  auto size = ParseInt(parts[1].substr(2));
  // Offsets must be 0 or more and page sizes at least 1. A cursor whose collection differs from
  // the list being read is refused.
  if (!offset || !size || *offset < 0 || *size < 1) return std::nullopt;
  if (parts[2].substr(2) != Base64Encode(collection)) return std::nullopt;
  return Cursor{*offset, *size};
}

// One where-clause, "attr==pattern" or "attr!=pattern", with a '*' glob pattern; `equal` is false
// for "!=".
struct Filter {
  std::string attr;
  bool equal = true;
  std::string pattern;
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

}  // namespace

// ---- Impl ----

struct FakeBroker::Impl {
  // Base paths are normalised to one leading and no trailing slash, so "api/" becomes "/api".
  // ServeBroker and Matches rely on that form.
  explicit Impl(Options o) : opts(std::move(o)) {
    if (!opts.base_path.starts_with('/')) opts.base_path.insert(0, "/");
    while (opts.base_path.size() > 1 && opts.base_path.ends_with('/')) opts.base_path.pop_back();
    // Page sizes below 1 fall back to 10.
    if (opts.default_page_size < 1) opts.default_page_size = 10;
    // Copies that the control API and setters may change while `opts` keeps the start values.
    redundancy = opts.redundancy;
    vpn_limit = opts.vpn_limit;
  }

  // One kind of entry serves as a refusal, a failure (`failure`), a spoiled success (`spoil`) or,
  // in `holds`, a hold. TakeInjection picks the kind by these two flags.
  struct Injection {
    std::string method;
    std::string pattern;
    // Counts down per use, and the entry is removed when it reaches 0. A value of 0 or less never
    // runs out.
    int times = -1;
    bool failure = false;
    bool spoil = false;                       // a spoiled success
    std::optional<std::string> spoiled_body;  // nullopt: close the connection
    int skip = 0;  // matching calls that pass before a hold or a spoil applies
    BrokerFailure kind = BrokerFailure::kClose;
    Refusal refusal;
  };

  Options opts;
  std::unique_ptr<HttpServer> server;
  std::function<void(const BrokerCall&)> observer;
  bool tls = false;

  mutable std::mutex mu;
  Redundancy redundancy;
  int vpn_limit = 0;
  int semp_v1_status = 0;
  std::vector<Injection> injections;
  std::vector<Injection> holds;
  std::condition_variable released;
  std::uint64_t releases = 0;  // ReleaseHeld and Stop calls so far
  // Counts every call that ever waited on a hold; it is never lowered.
  int held = 0;
  std::vector<BrokerCall> calls;
  std::map<std::string, VpnNode> vpns;
  std::map<std::string, ClusterNode> clusters;

  // The port is 0 until the server is started.
  std::string BaseUrl() const {
    return Sprintf("%s://%s:%d", tls ? "https" : "http", opts.host,
                   server ? server->port() : std::uint16_t{0});
  }

  void Serve(const HttpServer::Request& req, HttpServer::Response& resp);
  void ServeBroker(const HttpServer::Request& req, HttpServer::Response& resp);
  void ServeSempV1(const HttpServer::Request& req, HttpServer::Response& resp);
  void ServeControl(const HttpServer::Request& req, HttpServer::Response& resp);
  bool Authorized(const HttpServer::Request& req) const;
  // Whether `inj` is for a call of `method` to `path` (as sent, or less the
  // base path).
  bool Matches(const Injection& inj, std::string_view method, std::string_view path) const;
  // The first injection for the call, used once; takes `mu`.
  std::optional<Injection> TakeInjection(bool failure, std::string_view method,
                                         std::string_view path, bool spoil = false);

  // SEMP v2 under `mu`. `path` is relative to the base path, as sent.
  Reply Dispatch(std::string_view method, std::string_view path, std::string_view query,
                 const std::string& body, const std::string& uri);
  Reply Answer(const Outcome<Value>& result, std::string_view method, const std::string& uri,
               const std::string& object_uri);
  Reply Meta(std::string_view method, const std::string& uri, int status, Value extra);
  Reply Fault(const Refusal& r, std::string_view method, const std::string& uri);
  Reply List(const ObjectShape& shape, const std::vector<const Value*>& items,
             std::string_view collection, std::string_view method, std::string_view path,
             std::string_view query, const std::string& uri);

  // The store operations; the caller holds `mu`.
  Outcome<Value> CreateVpn(const Value& body);
  Outcome<Value> CreateQueue(std::string_view vpn, const Value& body);
  Outcome<Value> CreateSubscription(std::string_view vpn, std::string_view queue,
                                    const Value& body);
  Outcome<Value> CreateUser(std::string_view vpn, const Value& body);
  Outcome<Value> CreateCluster(const Value& body);
  Outcome<Value> CreateLink(std::string_view cluster, const Value& body);
  Outcome<Value> CreateAddress(std::string_view cluster, std::string_view node, const Value& body);
  Outcome<Value> CreateBridge(std::string_view vpn, const Value& body);
  Outcome<Value> CreateRemoteVpn(std::string_view vpn, std::string_view bridge,
                                 std::string_view router, const Value& body);
  Outcome<VpnNode*> FindVpn(std::string_view vpn);
  Outcome<QueueNode*> FindQueue(std::string_view vpn, std::string_view queue);
  Outcome<BridgeNode*> FindBridge(std::string_view vpn, std::string_view bridge,
                                  std::string_view router);
  Outcome<ClusterNode*> FindCluster(std::string_view cluster);
  Outcome<LinkNode*> FindLink(std::string_view cluster, std::string_view node);

  Value StateLocked() const;
};

// ---- Store operations ----

Outcome<VpnNode*> FakeBroker::Impl::FindVpn(std::string_view vpn) {
  // Each Find reports the first missing level, e.g. FindQueue on an absent VPN answers NOT_FOUND
  // for the message VPN, not the queue.
  if (auto* n = Lookup(vpns, vpn)) return n;
  return NotFound(kVpnShape.what, vpn);
}

Outcome<QueueNode*> FakeBroker::Impl::FindQueue(std::string_view vpn, std::string_view queue) {
  auto v = FindVpn(vpn);
  if (!v) return std::unexpected(v.error());
  if (auto* n = Lookup((*v)->queues, queue)) return n;
  return NotFound(kQueueShape.what, queue);
}

Outcome<BridgeNode*> FakeBroker::Impl::FindBridge(std::string_view vpn, std::string_view bridge,
                                                  std::string_view router) {
  auto v = FindVpn(vpn);
  if (!v) return std::unexpected(v.error());
  if (auto* n = Lookup((*v)->bridges, Join2(bridge, router))) return n;
  // The not-found name is shown as "bridge,router", the form the path uses.
  return NotFound(kBridgeShape.what, Sprintf("%s,%s", bridge, router));
}

Outcome<ClusterNode*> FakeBroker::Impl::FindCluster(std::string_view cluster) {
  if (auto* n = Lookup(clusters, cluster)) return n;
  return NotFound(kClusterShape.what, cluster);
}

Outcome<LinkNode*> FakeBroker::Impl::FindLink(std::string_view cluster, std::string_view node) {
  auto c = FindCluster(cluster);
  if (!c) return std::unexpected(c.error());
  if (auto* n = Lookup((*c)->links, node)) return n;
  return NotFound(kLinkShape.what, node);
}

Outcome<Value> FakeBroker::Impl::CreateVpn(const Value& body) {
  // The name is checked before the limit, so a duplicate gives ALREADY_EXISTS even at the limit.
  // With vpn_limit 2 and two VPNs stored, a third name gives MAX_NUM_EXCEEDED.
  auto obj = BuildObject(kVpnShape, body, {});
  if (!obj) return obj;
  std::string name = (*obj)["msgVpnName"].get<std::string>();
  if (vpns.contains(name)) return Exists(kVpnShape.what, name);
  if (vpn_limit > 0 && static_cast<int>(vpns.size()) >= vpn_limit) {
    return Refuse(kSempMaxNumExceeded,
                  Sprintf("The maximum number of message VPNs (%d) has been reached", vpn_limit));
  }
  VpnNode node;
  node.attrs = *obj;
  KeyValues keys{{"msgVpnName", name}};
  // Every VPN starts with a "default" client profile and username. These are the only profiles
  // that ever exist, because no route creates profiles.
  node.profiles["default"] =
      BuildObject(kProfileShape, {{"clientProfileName", "default"}}, keys).value();
  node.users["default"] = BuildObject(kUserShape, {{"clientUsername", "default"}}, keys).value();
  vpns.emplace(name, std::move(node));
  return obj;
}

Outcome<Value> FakeBroker::Impl::CreateQueue(std::string_view vpn, const Value& body) {
  auto v = FindVpn(vpn);
  if (!v) return std::unexpected(v.error());
  auto obj = BuildObject(kQueueShape, body, {{"msgVpnName", std::string(vpn)}});
  if (!obj) return obj;
  std::string name = (*obj)["queueName"].get<std::string>();
  // try_emplace leaves any existing node untouched; the new node gets its attributes only once it
  // is known to be new.
  auto [it, added] = (*v)->queues.try_emplace(name);
  if (!added) return Exists(kQueueShape.what, name);
  it->second.attrs = *obj;
  return obj;
}

Outcome<Value> FakeBroker::Impl::CreateSubscription(std::string_view vpn, std::string_view queue,
                                                    const Value& body) {
  auto q = FindQueue(vpn, queue);
  if (!q) return std::unexpected(q.error());
  auto obj = BuildObject(kSubscriptionShape, body,
                         {{"msgVpnName", std::string(vpn)}, {"queueName", std::string(queue)}});
  if (!obj) return obj;
  std::string topic = (*obj)["subscriptionTopic"].get<std::string>();
  if (!(*q)->subscriptions.try_emplace(topic, *obj).second) {
    return Exists(kSubscriptionShape.what, topic);
  }
  return obj;
}

Outcome<Value> FakeBroker::Impl::CreateUser(std::string_view vpn, const Value& body) {
  auto v = FindVpn(vpn);
  if (!v) return std::unexpected(v.error());
  auto obj = BuildObject(kUserShape, body, {{"msgVpnName", std::string(vpn)}});
  if (!obj) return obj;
  std::string name = (*obj)["clientUsername"].get<std::string>();
  if (!(*v)->users.try_emplace(name, *obj).second) return Exists(kUserShape.what, name);
  return obj;
}

Outcome<Value> FakeBroker::Impl::CreateCluster(const Value& body) {
  auto obj = BuildObject(kClusterShape, body, {});
  if (!obj) return obj;
  std::string name = (*obj)["dmrClusterName"].get<std::string>();
  auto [it, added] = clusters.try_emplace(name);
  if (!added) return Exists(kClusterShape.what, name);
  it->second.attrs = *obj;
  return obj;
}

Outcome<Value> FakeBroker::Impl::CreateLink(std::string_view cluster, const Value& body) {
  auto c = FindCluster(cluster);
  if (!c) return std::unexpected(c.error());
  auto obj = BuildObject(kLinkShape, body, {{"dmrClusterName", std::string(cluster)}});
  if (!obj) return obj;
  std::string name = (*obj)["remoteNodeName"].get<std::string>();
  auto [it, added] = (*c)->links.try_emplace(name);
  if (!added) return Exists(kLinkShape.what, name);
  it->second.attrs = *obj;
  return obj;
}

Outcome<Value> FakeBroker::Impl::CreateAddress(std::string_view cluster, std::string_view node,
                                               const Value& body) {
  auto l = FindLink(cluster, node);
  if (!l) return std::unexpected(l.error());
  auto obj = BuildObject(
      kAddressShape, body,
      {{"dmrClusterName", std::string(cluster)}, {"remoteNodeName", std::string(node)}});
  if (!obj) return obj;
  std::string address = (*obj)["remoteAddress"].get<std::string>();
  if (!(*l)->addresses.try_emplace(address, *obj).second) {
    return Exists(kAddressShape.what, address);
  }
  return obj;
}

Outcome<Value> FakeBroker::Impl::CreateBridge(std::string_view vpn, const Value& body) {
  auto v = FindVpn(vpn);
  if (!v) return std::unexpected(v.error());
  auto obj = BuildObject(kBridgeShape, body, {{"msgVpnName", std::string(vpn)}});
  if (!obj) return obj;
  std::string name = (*obj)["bridgeName"].get<std::string>();
  std::string router = (*obj)["bridgeVirtualRouter"].get<std::string>();
  // Uniqueness is per name and virtual router together, so one bridge name can exist for both
  // primary and backup.
  auto [it, added] = (*v)->bridges.try_emplace(Join2(name, router));
  if (!added) return Exists(kBridgeShape.what, Sprintf("%s,%s", name, router));
  it->second.attrs = *obj;
  return obj;
}

Outcome<Value> FakeBroker::Impl::CreateRemoteVpn(std::string_view vpn, std::string_view bridge,
                                                 std::string_view router, const Value& body) {
  auto b = FindBridge(vpn, bridge, router);
  if (!b) return std::unexpected(b.error());
  auto obj = BuildObject(kRemoteVpnShape, body,
                         {{"msgVpnName", std::string(vpn)},
                          {"bridgeName", std::string(bridge)},
                          {"bridgeVirtualRouter", std::string(router)}});
  if (!obj) return obj;
  std::string name = (*obj)["remoteMsgVpnName"].get<std::string>();
  std::string location = (*obj)["remoteMsgVpnLocation"].get<std::string>();
  // Remote VPNs are unique per name and location pair.
  if (!(*b)->remote_vpns.try_emplace(Join2(name, location), *obj).second) {
    return Exists(kRemoteVpnShape.what, Sprintf("%s,%s", name, location));
  }
  return obj;
}

// ---- SEMP v2 ----

Reply FakeBroker::Impl::Meta(std::string_view method, const std::string& uri, int status,
                             Value extra) {
  // Keeps whatever the caller put under "meta", such as count, paging or error, and adds the
  // request echo and the response code.
  Value body = std::move(extra);
  Value meta = body.contains("meta") ? body["meta"] : Value::object();
  body.erase("meta");
  meta["request"] = {{"method", std::string(method)}, {"uri", uri}};
  meta["responseCode"] = status;
  body["meta"] = std::move(meta);
  return Reply{status, "application/json", json::Dump(body)};
}

Reply FakeBroker::Impl::Fault(const Refusal& r, std::string_view method, const std::string& uri) {
  Value body = Value::object();
  // The refusal's own HTTP status is used, so injected refusals can choose any status.
  body["meta"]["error"] = {{"code", r.code}, {"description", r.description}, {"status", r.status}};
  return Meta(method, uri, r.http, std::move(body));
}

Reply FakeBroker::Impl::Answer(const Outcome<Value>& result, std::string_view method,
                               const std::string& uri, const std::string& object_uri) {
  if (!result) return Fault(result.error(), method, uri);
  Value body = Value::object();
  // A null result gives a body with only meta.
  if (!result->is_null()) {
    body["data"] = *result;
    body["links"] = {{"uri", object_uri}};
  }
  return Meta(method, uri, 200, std::move(body));
}

Reply FakeBroker::Impl::List(const ObjectShape& shape, const std::vector<const Value*>& items,
                             std::string_view collection, std::string_view method,
                             std::string_view path, std::string_view query,
                             const std::string& uri) {
  std::optional<std::int64_t> count;
  std::string cursor_param, where_param, select_param;
  bool has_cursor = false, has_where = false, has_select = false;
  if (!query.empty()) {
    // Query pairs are form-decoded, and empty pairs and unknown keys are skipped. A repeated key
    // keeps its last value.
    for (std::string_view pair : Split(query, '&')) {
      if (pair.empty()) continue;
      std::size_t eq = pair.find('=');
      auto key = Unescape(pair.substr(0, eq), true);
      auto val = Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
      if (!key || !val) return Fault(Invalid("Invalid query").error(), method, uri);
      if (*key == "count") {
        auto n = ParseInt(*val);
        if (!n || *n < 1) {
          return Fault(Invalid(Sprintf("Invalid count %q", *val)).error(), method, uri);
        }
        count = *n;
      } else if (*key == "cursor") {
        cursor_param = *val;
        has_cursor = true;
      } else if (*key == "where") {
        where_param = *val;
        has_where = true;
      } else if (*key == "select") {
        select_param = *val;
        has_select = true;
      }
    }
  }

  // Page size precedence: an explicit count, then the cursor's size, then the default. With
  // count=5 and a cursor made with 10, pages become 5 long from the cursor's offset.
  Cursor at{0, count.value_or(opts.default_page_size)};
  if (has_cursor) {
    auto c = ReadCursor(cursor_param, collection);
    if (!c) {
      // The client may have escaped the cursor itself before the query was
      // form-encoded: one more unescaping.
      if (auto once_more = Unescape(cursor_param, true)) c = ReadCursor(*once_more, collection);
    }
    // One more unescape is tried before refusing, so a cursor escaped twice still reads.
    if (!c) return Fault(Invalid(Sprintf("Invalid cursor %q", cursor_param)).error(), method, uri);
    at.offset = c->offset;
    at.size = count.value_or(c->size);
  }

  std::vector<Filter> filters;
  // Clauses are split on ',' and combined with AND. An empty where adds no filter.
  if (has_where && !where_param.empty()) {
    for (std::string_view expr : Split(where_param, ',')) {
      // "==" is searched first, then "!=". For example, "queueName==q*" keeps names starting with
      // q, and "enabled!=true" drops enabled objects. The attribute must exist in the shape, and a
      // leading operator is refused.
      std::size_t op = expr.find("==");
      bool equal = true;
      if (op == std::string_view::npos) {
        op = expr.find("!=");
        equal = false;
      }
      if (op == std::string_view::npos || op == 0 || shape.Find(expr.substr(0, op)) == nullptr) {
        return Fault(Invalid(Sprintf("Invalid where %q", expr)).error(), method, uri);
      }
      filters.push_back(
          Filter{std::string(expr.substr(0, op)), equal, std::string(expr.substr(op + 2))});
    }
  }
  std::vector<std::string_view> selects;
  if (has_select && !select_param.empty()) selects = Split(select_param, ',');

  std::vector<const Value*> matching;
  for (const Value* item : items) {
    // A missing attribute compares as empty text, so "x==" keeps objects where x is absent or
    // empty.
    bool keep = std::all_of(filters.begin(), filters.end(), [&](const Filter& f) {
      auto it = item->find(f.attr);
      std::string text = it == item->end() ? std::string() : AttrText(*it);
      return Glob(f.pattern, text) == f.equal;
    });
    if (keep) matching.push_back(item);
  }

  Value data = Value::array();
  Value links = Value::array();
  auto total = static_cast<std::int64_t>(matching.size());
  // With 25 matches, offset 20 and size 10, items 20 to 24 are shown. An offset past the end
  // yields an empty page while meta.count still reports 25.
  for (std::int64_t i = at.offset; i < total && i < at.offset + at.size; ++i) {
    const Value& item = *matching[static_cast<std::size_t>(i)];
    Value shown = Visible(shape, item);
    // Select globs are matched against the names left by Visible, so write-only attributes never
    // appear. The link below still uses the full object.
    if (!selects.empty()) {
      Value picked = Value::object();
      for (const auto& [name, v] : shown.items()) {
        bool wanted = std::any_of(selects.begin(), selects.end(),
                                  [&](std::string_view s) { return Glob(s, name); });
        if (wanted) picked[name] = v;
      }
      shown = std::move(picked);
    }
    data.push_back(std::move(shown));
    // Each link is the list's own URL plus the item's own segment.
    links.push_back(
        {{"uri", BaseUrl() + opts.base_path + std::string(path) + "/" + OwnSegment(shape, item)}});
  }

  Value body = Value::object();
  body["data"] = std::move(data);
  body["links"] = std::move(links);
  // The count is the number of filtered matches, not the page length.
  body["meta"]["count"] = total;
  // A next cursor is given only while items remain: offset 0, size 10 and 25 matches give o=10,
  // n=10.
  if (at.offset + at.size < total) {
    std::string next = MakeCursor(Cursor{at.offset + at.size, at.size}, collection);
    // The next link repeats count, select and where so the next page keeps the same filtering;
    // other query keys are dropped.
    std::string next_uri = BaseUrl() + opts.base_path + std::string(path) +
                           Sprintf("?count=%d&cursor=%s", at.size, kit::PercentEscape(next, true));
    if (has_select) next_uri += "&select=" + kit::PercentEscape(select_param, true);
    if (has_where) next_uri += "&where=" + kit::PercentEscape(where_param, true);
    body["meta"]["paging"] = {{"cursorQuery", next}, {"nextPageUri", next_uri}};
  }
  return Meta(method, uri, 200, std::move(body));
}

namespace {

enum class Resource {
  kVpns,
  kVpn,
  kQueues,
  kQueue,
  kSubscriptions,
  kUsers,
  kUser,
  kProfile,
  kBridges,
  kBridge,
  kRemoteVpns,
  kClusters,
  kCluster,
  kLinks,
  kLink,
  kAddresses,
};

// The methods each resource serves, '|' separated.
std::string_view MethodsOf(Resource r) {
  // Collections missing GET here, such as clientUsernames or bridges, refuse listing with 405.
  switch (r) {
    case Resource::kVpns:
    case Resource::kQueues:
    case Resource::kSubscriptions:
      return "GET|POST";
    case Resource::kVpn:
    case Resource::kUser:
    case Resource::kLink:
      return "GET|PATCH|DELETE";
    case Resource::kQueue:
      return "GET";
    case Resource::kProfile:
      return "GET|PATCH";
    case Resource::kBridge:
    case Resource::kCluster:
      return "GET|DELETE";
    case Resource::kUsers:
    case Resource::kBridges:
    case Resource::kRemoteVpns:
    case Resource::kClusters:
    case Resource::kLinks:
    case Resource::kAddresses:
      return "POST";
  }
  return "";
}

struct Target {
  Resource resource = Resource::kVpns;
  std::vector<std::string> params;  // decoded, in path order
};

// Which resource a path (relative to the base path, as sent) names.
// nullopt: none; a refusal: a segment that cannot be decoded.
std::optional<Outcome<Target>> Resolve(std::string_view path) {
  // Any empty segment is refused, so "/", "/msgVpns/" and "//msgVpns" name no resource and get
  // 404. Segments are decoded without form rules, so '+' stays '+'.
  if (!path.starts_with('/')) return std::nullopt;
  auto segs = Split(path.substr(1), '/');
  Target t;
  auto param = [&](std::string_view raw) {
    auto d = Unescape(raw, false);
    if (!d) return false;
    t.params.push_back(std::move(*d));
    return true;
  };
  auto bad = [&](std::string_view raw) -> std::optional<Outcome<Target>> {
    return Outcome<Target>(Invalid(Sprintf("Invalid path segment %q", raw)));
  };
  // "{bridgeName},{bridgeVirtualRouter}": split at the literal comma first.
  auto pair_param = [&](std::string_view raw) {
    // The split happens before decoding, so in "b%2C1,auto" the bridge is "b,1" and the router is
    // "auto".
    auto parts = Split(raw, ',');
    if (parts.size() != 2) return false;
    return param(parts[0]) && param(parts[1]);
  };
  std::size_t n = segs.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (segs[i].empty()) return std::nullopt;
  }
  auto done = [&](Resource r) -> std::optional<Outcome<Target>> {
    t.resource = r;
    return Outcome<Target>(t);
  };
  if (segs[0] == "msgVpns") {
    if (n == 1) return done(Resource::kVpns);
    if (!param(segs[1])) return bad(segs[1]);
    if (n == 2) return done(Resource::kVpn);
    std::string_view kind = segs[2];
    if (n == 3) {
      if (kind == "queues") return done(Resource::kQueues);
      if (kind == "clientUsernames") return done(Resource::kUsers);
      if (kind == "bridges") return done(Resource::kBridges);
      return std::nullopt;
    }
    if (kind == "bridges") {
      if (!pair_param(segs[3])) return bad(segs[3]);
      if (n == 4) return done(Resource::kBridge);
      if (n == 5 && segs[4] == "remoteMsgVpns") return done(Resource::kRemoteVpns);
      return std::nullopt;
    }
    if (!param(segs[3])) return bad(segs[3]);
    if (kind == "queues") {
      if (n == 4) return done(Resource::kQueue);
      if (n == 5 && segs[4] == "subscriptions") return done(Resource::kSubscriptions);
    } else if (kind == "clientUsernames" && n == 4) {
      return done(Resource::kUser);
    } else if (kind == "clientProfiles" && n == 4) {
      return done(Resource::kProfile);
    }
    return std::nullopt;
  }
  if (segs[0] == "dmrClusters") {
    if (n == 1) return done(Resource::kClusters);
    if (!param(segs[1])) return bad(segs[1]);
    if (n == 2) return done(Resource::kCluster);
    if (segs[2] != "links") return std::nullopt;
    if (n == 3) return done(Resource::kLinks);
    if (!param(segs[3])) return bad(segs[3]);
    if (n == 4) return done(Resource::kLink);
    if (n == 5 && segs[4] == "remoteAddresses") return done(Resource::kAddresses);
  }
  return std::nullopt;
}

}  // namespace

Reply FakeBroker::Impl::Dispatch(std::string_view method, std::string_view path,
                                 std::string_view query, const std::string& body,
                                 const std::string& uri) {
  // Unknown paths give 404 INVALID_PATH, undecodable segments give 400, and methods outside
  // MethodsOf give 405 NOT_SUPPORTED.
  auto resolved = Resolve(path);
  if (!resolved) {
    return Fault(Refuse(kSempInvalidPath, Sprintf("Unknown resource %q", path), 404).error(),
                 method, uri);
  }
  if (!*resolved) return Fault(resolved->error(), method, uri);
  const Target& t = **resolved;
  auto allowed = Split(MethodsOf(t.resource), '|');
  if (std::find(allowed.begin(), allowed.end(), method) == allowed.end()) {
    return Fault(
        Refuse(kSempNotSupported, Sprintf("Method %s is not supported here", method), 405).error(),
        method, uri);
  }

  Value doc;
  // Only POST and PATCH bodies are parsed; other methods ignore the body.
  if (method == "POST" || method == "PATCH") {
    auto parsed = json::Parse(body);
    if (!parsed)
      return Fault(Invalid("Invalid JSON: " + parsed.error().Text()).error(), method, uri);
    doc = std::move(*parsed);
    if (!doc.is_object())
      return Fault(Invalid("The request body is not a JSON object").error(), method, uri);
  }
  const auto& p = t.params;
  // This request's own URL without the query; single objects link to it, and created objects
  // append their segment.
  std::string self = BaseUrl() + opts.base_path + std::string(path);
  // A created object's link: the collection's path and its own segment.
  auto created = [&](const ObjectShape& shape, const Outcome<Value>& r) {
    // The reply hides write-only attributes, while the stored object keeps them.
    Outcome<Value> shown = r ? Outcome<Value>(Visible(shape, *r)) : r;
    return Answer(shown, method, uri, r ? self + "/" + OwnSegment(shape, *r) : self);
  };
  auto single = [&](const ObjectShape& shape, Outcome<Value*> found) {
    if (!found) return Fault(found.error(), method, uri);
    return Answer(Visible(shape, **found), method, uri, self);
  };
  auto patch = [&](const ObjectShape& shape, Outcome<Value*> found, const KeyValues& keys) {
    if (!found) return Fault(found.error(), method, uri);
    if (auto ok = MergeObject(shape, **found, doc, keys); !ok) return Fault(ok.error(), method, uri);
    return Answer(Visible(shape, **found), method, uri, self);
  };
  auto removed = [&](Outcome<> r) {
    if (!r) return Fault(r.error(), method, uri);
    return Meta(method, uri, 200, Value::object());
  };
  // Turns a found node into a pointer to its attribute object and passes refusals through.
  auto attrs_of = [](auto found) -> Outcome<Value*> {
    if (!found) return std::unexpected(found.error());
    return &(*found)->attrs;
  };

  switch (t.resource) {
    case Resource::kVpns: {
      if (method == "POST") return created(kVpnShape, CreateVpn(doc));
      std::vector<const Value*> items;
      for (const auto& [name, node] : vpns) items.push_back(&node.attrs);
      return List(kVpnShape, items, "msgVpns", method, path, query, uri);
    }
    case Resource::kVpn: {
      if (method == "GET") return single(kVpnShape, attrs_of(FindVpn(p[0])));
      if (method == "PATCH")
        return patch(kVpnShape, attrs_of(FindVpn(p[0])), {{"msgVpnName", p[0]}});
      // Deleting a VPN drops everything under it, including queues, users and bridges.
      if (!vpns.erase(p[0])) return Fault(NotFound(kVpnShape.what, p[0]).error(), method, uri);
      return removed({});
    }
    case Resource::kQueues: {
      if (method == "POST") return created(kQueueShape, CreateQueue(p[0], doc));
      auto v = FindVpn(p[0]);
      if (!v) return Fault(v.error(), method, uri);
      std::vector<const Value*> items;
      for (const auto& [name, node] : (*v)->queues) items.push_back(&node.attrs);
      // The collection name carries the VPN, so cursors cannot cross VPNs.
      return List(kQueueShape, items, "queues\n" + p[0], method, path, query, uri);
    }
    case Resource::kQueue:
      return single(kQueueShape, attrs_of(FindQueue(p[0], p[1])));
    case Resource::kSubscriptions: {
      if (method == "POST") return created(kSubscriptionShape, CreateSubscription(p[0], p[1], doc));
      auto q = FindQueue(p[0], p[1]);
      if (!q) return Fault(q.error(), method, uri);
      std::vector<const Value*> items;
      for (const auto& [topic, obj] : (*q)->subscriptions) items.push_back(&obj);
      return List(kSubscriptionShape, items, "subscriptions\n" + p[0] + "\n" + p[1], method, path,
                  query, uri);
    }
    case Resource::kUsers:
      return created(kUserShape, CreateUser(p[0], doc));
    case Resource::kUser: {
      auto v = FindVpn(p[0]);
      if (!v) return Fault(v.error(), method, uri);
      // The user is looked up before the method branch, so GET, PATCH and DELETE of a missing user
      // all answer NOT_FOUND.
      Value* user = Lookup((*v)->users, p[1]);
      if (user == nullptr) return Fault(NotFound(kUserShape.what, p[1]).error(), method, uri);
      if (method == "GET") return single(kUserShape, user);
      if (method == "PATCH") {
        return patch(kUserShape, user, {{"msgVpnName", p[0]}, {"clientUsername", p[1]}});
      }
      (*v)->users.erase(p[1]);
      return removed({});
    }
    case Resource::kProfile: {
      auto v = FindVpn(p[0]);
      if (!v) return Fault(v.error(), method, uri);
      Value* profile = Lookup((*v)->profiles, p[1]);
      if (profile == nullptr) return Fault(NotFound(kProfileShape.what, p[1]).error(), method, uri);
      if (method == "GET") return single(kProfileShape, profile);
      return patch(kProfileShape, profile, {{"msgVpnName", p[0]}, {"clientProfileName", p[1]}});
    }
    case Resource::kBridges:
      return created(kBridgeShape, CreateBridge(p[0], doc));
    case Resource::kBridge: {
      auto b = FindBridge(p[0], p[1], p[2]);
      if (!b) return Fault(b.error(), method, uri);
      if (method == "GET") return single(kBridgeShape, &(*b)->attrs);
      // operator[] finds the VPN here because FindBridge already succeeded under the same lock.
      vpns[p[0]].bridges.erase(Join2(p[1], p[2]));
      return removed({});
    }
    case Resource::kRemoteVpns:
      return created(kRemoteVpnShape, CreateRemoteVpn(p[0], p[1], p[2], doc));
    case Resource::kClusters:
      return created(kClusterShape, CreateCluster(doc));
    case Resource::kCluster: {
      if (method == "GET") return single(kClusterShape, attrs_of(FindCluster(p[0])));
      if (!clusters.erase(p[0]))
        return Fault(NotFound(kClusterShape.what, p[0]).error(), method, uri);
      return removed({});
    }
    case Resource::kLinks:
      return created(kLinkShape, CreateLink(p[0], doc));
    case Resource::kLink: {
      auto l = FindLink(p[0], p[1]);
      if (!l) return Fault(l.error(), method, uri);
      if (method == "GET") return single(kLinkShape, &(*l)->attrs);
      if (method == "PATCH") {
        return patch(kLinkShape, &(*l)->attrs, {{"dmrClusterName", p[0]}, {"remoteNodeName", p[1]}});
      }
      // The cluster exists because FindLink succeeded, so operator[] adds nothing.
      clusters[p[0]].links.erase(p[1]);
      return removed({});
    }
    case Resource::kAddresses:
      return created(kAddressShape, CreateAddress(p[0], p[1], doc));
  }
  return Fault(Refuse(kSempInvalidPath, "Unknown resource", 404).error(), method, uri);
}

// ---- Serving ----

bool FakeBroker::Impl::Authorized(const HttpServer::Request& req) const {
  std::string_view auth = req.HeaderFold("Authorization");
  // The "Basic " prefix is compared case-insensitively, and anything shorter than it is refused.
  if (auth.size() < 6 || !EqualFold(auth.substr(0, 6), "Basic ")) return false;
  auto decoded = Base64Decode(auth.substr(6));
  if (!decoded) return false;
  // The split is at the first colon, so "u:p:q" means user "u" and password "p:q".
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  return decoded->substr(0, colon) == opts.user && decoded->substr(colon + 1) == opts.password;
}

bool FakeBroker::Impl::Matches(const Injection& inj, std::string_view method,
                               std::string_view path) const {
  // An empty method matches any method.
  if (!inj.method.empty() && inj.method != method) return false;
  if (Glob(inj.pattern, path)) return true;
  return path.starts_with(opts.base_path + "/") &&
         Glob(inj.pattern, path.substr(opts.base_path.size()));
}

std::optional<FakeBroker::Impl::Injection> FakeBroker::Impl::TakeInjection(bool failure,
                                                                           std::string_view method,
                                                                           std::string_view path,
                                                                           bool spoil) {
  std::lock_guard lock(mu);
  for (auto it = injections.begin(); it != injections.end(); ++it) {
    // Requiring both flags to agree keeps refusals, failures and spoils from taking each other's
    // calls.
    if (it->failure != failure || it->spoil != spoil) continue;
    if (!Matches(*it, method, path)) continue;
    // A skipped call decrements `skip` and moves on, so a later matching entry of the same kind
    // may still apply to it.
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    Injection found = *it;
    // With times 2, the first use leaves 1 and the second erases the entry. Times of 0 or less
    // keep it forever.
    if (it->times > 0 && --it->times == 0) injections.erase(it);
    return found;
  }
  return std::nullopt;
}

void FakeBroker::Impl::Serve(const HttpServer::Request& req, HttpServer::Response& resp) {
  // Control calls are neither recorded nor shown to the observer.
  if (req.path.starts_with("/__sim/")) {
    ServeControl(req, resp);
    return;
  }
  ServeBroker(req, resp);
  // The status is 0 when the connection was closed or reset instead of answered.
  BrokerCall call{req.method, req.path,
                  req.query,  req.headers,
                  req.body,   resp.action == HttpServer::Response::kReply ? resp.status : 0};
  {
    std::lock_guard lock(mu);
    calls.push_back(call);
  }
  // The observer runs after mu is released, so it may call FakeBroker methods that lock mu.
  if (observer) observer(call);
}

void FakeBroker::Impl::ServeBroker(const HttpServer::Request& req, HttpServer::Response& resp) {
  auto reply = [&](const Reply& r) {
    resp.status = r.status;
    resp.headers.Set("Content-Type", r.content_type);
    resp.body = r.body;
  };
  // The URI echoed in meta.request is the base URL plus the request target as received.
  std::string uri = BaseUrl() + req.target;
  {
    std::unique_lock lock(mu);
    // Only the first matching hold is used. If it still has skips, one is used and the call passes
    // without looking at later holds.
    for (auto it = holds.begin(); it != holds.end(); ++it) {
      if (!Matches(*it, req.method, req.path)) continue;
      if (it->skip > 0) {
        --it->skip;
        break;
      }
      if (it->times > 0 && --it->times == 0) holds.erase(it);
      ++held;
      // A snapshot of the release count: only a ReleaseHeld or Stop made after this point wakes
      // the call. The wait unlocks mu, so other requests keep being served.
      const std::uint64_t seen = releases;
      released.wait(lock, [&] { return releases != seen; });
      break;
    }
  }
  // Failures are applied before the credential check, so even unauthenticated calls can be cut.
  if (auto f = TakeInjection(true, req.method, req.path)) {
    resp.action = f->kind == BrokerFailure::kReset ? HttpServer::Response::kReset
                                                   : HttpServer::Response::kClose;
    return;
  }
  if (!Authorized(req)) {
    resp.headers.Set("WWW-Authenticate", "Basic realm=\"broker\"");
    // SEMP v1 gets a plain-text 401, while SEMP v2 paths get a JSON fault.
    if (req.path == "/SEMP") {
      resp.status = 401;
      resp.headers.Set("Content-Type", "text/plain");
      resp.body = "401 Unauthorized";
      return;
    }
    std::lock_guard lock(mu);
    reply(Fault(Refuse(kSempUnauthorized, "Unauthorized", 401).error(), req.method, uri));
    return;
  }
  if (req.path == "/SEMP") {
    ServeSempV1(req, resp);
    return;
  }
  // Refusal injections come after the credential check and the SEMP v1 branch, so they never
  // affect /SEMP or unauthorised calls.
  if (auto r = TakeInjection(false, req.method, req.path)) {
    std::lock_guard lock(mu);
    reply(Fault(r->refusal, req.method, uri));
    return;
  }
  Reply answer;
  {
    std::lock_guard lock(mu);
    // Paths outside the base path are answered 404 here, after any injected refusal had its
    // chance.
    if (!req.path.starts_with(opts.base_path + "/")) {
      reply(Fault(Refuse(kSempInvalidPath, Sprintf("Unknown resource %q", req.path), 404).error(),
                  req.method, uri));
      return;
    }
    std::string_view rel = std::string_view(req.path).substr(opts.base_path.size());
    answer = Dispatch(req.method, rel, req.query, req.body, uri);
  }
  // Only successful replies can be spoiled, and the store change has already been applied. Closing
  // here lets the client lose an answer to a request the broker carried out.
  if (answer.status == 200) {
    if (auto s = TakeInjection(false, req.method, req.path, /*spoil=*/true)) {
      if (!s->spoiled_body) {
        resp.action = HttpServer::Response::kClose;
        return;
      }
      answer.body = *s->spoiled_body;
    }
  }
  reply(answer);
}

namespace {

std::string XmlText(const pugi::xml_document& doc) {
  std::ostringstream out;
  // Raw output without an XML declaration keeps each reply on one line.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

std::string RpcFailure(std::string_view reason, bool parse_error) {
  pugi::xml_document doc;
  auto root = doc.append_child("rpc-reply");
  // A parse-error element is added only when the request XML could not be parsed.
  if (parse_error) root.append_child("parse-error").text().set(std::string(reason).c_str());
  auto result = root.append_child("execute-result");
  result.append_attribute("code").set_value("fail");
  result.append_attribute("reason").set_value(std::string(reason).c_str());
  return XmlText(doc);
}

// The one command under <rpc><show>, or empty when the RPC is anything else.
std::string ShowCommand(const pugi::xml_document& doc) {
  // Exactly one element under <rpc>, named show, holding exactly one empty command element is
  // accepted; e.g. <rpc><show><redundancy/></show></rpc> gives "redundancy". Text and attributes
  // are ignored.
  auto rpc = doc.document_element();
  if (std::string_view(rpc.name()) != "rpc") return "";
  auto elements = [](pugi::xml_node n) {
    std::vector<pugi::xml_node> out;
    for (auto c : n.children()) {
      if (c.type() == pugi::node_element) out.push_back(c);
    }
    return out;
  };
  auto top = elements(rpc);
  if (top.size() != 1 || std::string_view(top[0].name()) != "show") return "";
  auto cmd = elements(top[0]);
  if (cmd.size() != 1 || !elements(cmd[0]).empty()) return "";
  return cmd[0].name();
}

}  // namespace

void FakeBroker::Impl::ServeSempV1(const HttpServer::Request& req, HttpServer::Response& resp) {
  Redundancy r;
  int forced = 0;
  {
    // A snapshot is taken under mu so the reply is built without holding the lock.
    std::lock_guard lock(mu);
    r = redundancy;
    forced = semp_v1_status;
  }
  resp.headers.Set("Content-Type", "text/xml");
  // A forced status other than 0 or 200 answers every /SEMP call, whatever its method or body.
  if (forced != 0 && forced != 200) {
    resp.status = forced;
    resp.body = Sprintf("status %d", forced);
    return;
  }
  if (req.method != "POST") {
    resp.status = 405;
    resp.headers.Set("Allow", "POST");
    resp.body = RpcFailure("only POST is served", false);
    return;
  }
  pugi::xml_document in;
  auto parsed = in.load_buffer(req.body.data(), req.body.size());
  if (!parsed) {
    resp.status = 400;
    resp.body = RpcFailure(parsed.description(), true);
    return;
  }
  std::string cmd = ShowCommand(in);
  pugi::xml_document out;
  auto show = out.append_child("rpc-reply").append_child("rpc").append_child("show");
  auto put = [](pugi::xml_node parent, const char* name, const std::string& text) {
    parent.append_child(name).text().set(text.c_str());
  };
  if (cmd == "redundancy") {
    auto red = show.append_child("redundancy");
    put(red, "config-status", "Enabled");
    put(red, "redundancy-status", "Up");
    put(red, "active-standby-role", r.role);
    auto routers = red.append_child("virtual-routers");
    put(routers.append_child("primary").append_child("status"), "activity", r.primary_activity);
    put(routers.append_child("backup").append_child("status"), "activity", r.backup_activity);
  } else if (cmd == "router-name") {
    put(show.append_child("router-name"), "router-name", opts.router_name);
  } else {
    // Unknown commands still get HTTP 200, with a failing execute-result.
    resp.status = 200;
    resp.body = RpcFailure("unsupported rpc", false);
    return;
  }
  resp.status = 200;
  resp.body = XmlText(out);
}

// ---- Control API ----

namespace {

Value CallJson(const BrokerCall& c) {
  Value headers = Value::array();
  for (const net::HttpHeader& h : c.headers) {
    // The stand-in's own credential is not handed out again.
    bool secret = EqualFold(h.name, "Authorization");
    // The header name is compared case-insensitively.
    headers.push_back({{"name", h.name}, {"value", secret ? std::string("***") : h.value}});
  }
  return {{"method", c.method}, {"path", c.path}, {"query", c.query},
          {"headers", headers}, {"body", c.body}, {"status", c.status}};
}

std::vector<Value> Values(const std::map<std::string, Value>& m) {
  std::vector<Value> out;
  for (const auto& [k, v] : m) out.push_back(v);
  return out;
}

}  // namespace

// The caller holds mu. Subscriptions and remote addresses are listed by key alone, while profiles,
// users and remote VPNs appear as full stored objects with write-only attributes included.
Value FakeBroker::Impl::StateLocked() const {
  Value out = Value::object();
  out["redundancy"] = {{"role", redundancy.role},
                       {"primary", redundancy.primary_activity},
                       {"backup", redundancy.backup_activity}};
  out["routerName"] = opts.router_name;
  out["vpnLimit"] = vpn_limit;
  out["sempV1Status"] = semp_v1_status;
  Value vpn_list = Value::array();
  for (const auto& [name, v] : vpns) {
    Value j = v.attrs;
    j["clientProfiles"] = Values(v.profiles);
    j["clientUsernames"] = Values(v.users);
    Value queues = Value::array();
    for (const auto& [qn, q] : v.queues) {
      Value qj = q.attrs;
      Value topics = Value::array();
      for (const auto& [topic, s] : q.subscriptions) topics.push_back(topic);
      qj["subscriptions"] = std::move(topics);
      queues.push_back(std::move(qj));
    }
    j["queues"] = std::move(queues);
    Value bridges = Value::array();
    for (const auto& [bn, b] : v.bridges) {
      Value bj = b.attrs;
      bj["remoteMsgVpns"] = Values(b.remote_vpns);
      bridges.push_back(std::move(bj));
    }
    j["bridges"] = std::move(bridges);
    vpn_list.push_back(std::move(j));
  }
  out["msgVpns"] = std::move(vpn_list);
  Value cluster_list = Value::array();
  for (const auto& [name, c] : clusters) {
    Value j = c.attrs;
    Value links = Value::array();
    for (const auto& [ln, l] : c.links) {
      Value lj = l.attrs;
      Value addresses = Value::array();
      for (const auto& [a, obj] : l.addresses) addresses.push_back(a);
      lj["remoteAddresses"] = std::move(addresses);
      links.push_back(std::move(lj));
    }
    j["links"] = std::move(links);
    cluster_list.push_back(std::move(j));
  }
  out["dmrClusters"] = std::move(cluster_list);
  return out;
}

void FakeBroker::Impl::ServeControl(const HttpServer::Request& req, HttpServer::Response& resp) {
  resp.headers.Set("Content-Type", "application/json");
  auto answer = [&](int status, const Value& body) {
    resp.status = status;
    resp.body = json::Dump(body);
  };
  auto fail = [&](int status, std::string text) { answer(status, {{"error", std::move(text)}}); };
  auto route = [&](std::string_view path, std::string_view method) {
    return req.path == path && req.method == method;
  };

  if (route(kControlCallsPath, "GET")) {
    Value list = Value::array();
    std::lock_guard lock(mu);
    for (const BrokerCall& c : calls) list.push_back(CallJson(c));
    answer(200, list);
    return;
  }
  if (route(kControlStatePath, "GET")) {
    std::lock_guard lock(mu);
    answer(200, StateLocked());
    return;
  }
  // Unknown routes are refused before the body is parsed.
  bool known = route(kControlRedundancyPath, "POST") || route(kControlSempV1StatusPath, "POST") ||
               route(kControlRefusalPath, "POST");
  if (!known) {
    fail(404, Sprintf("no control operation %s %s", req.method, req.path));
    return;
  }
  auto doc = json::Parse(req.body);
  if (!doc || !doc->is_object()) {
    fail(400, "the body must be a JSON object");
    return;
  }
  // A missing key takes `def`; a key of the wrong type is refused.
  std::string problem;
  // Only the last problem is kept. A wrongly typed key yields its default, and the problem check
  // below then blocks any change.
  auto text = [&](const char* key, std::string def) {
    auto it = doc->find(key);
    if (it == doc->end()) return def;
    if (!it->is_string()) {
      problem = Sprintf("%q must be a string", key);
      return def;
    }
    return it->get<std::string>();
  };
  auto number = [&](const char* key, std::int64_t def) {
    auto it = doc->find(key);
    if (it == doc->end()) return def;
    if (!it->is_number_integer()) {
      problem = Sprintf("%q must be an integer", key);
      return def;
    }
    return it->get<std::int64_t>();
  };

  // mu is taken here because the defaults read the current redundancy.
  std::lock_guard lock(mu);
  if (route(kControlRedundancyPath, "POST")) {
    Redundancy r{text("role", redundancy.role), text("primary", redundancy.primary_activity),
                 text("backup", redundancy.backup_activity)};
    if (problem.empty()) redundancy = std::move(r);
  } else if (route(kControlSempV1StatusPath, "POST")) {
    auto status = number("status", 0);
    if (problem.empty()) semp_v1_status = static_cast<int>(status);
  } else {
    Injection inj;
    inj.method = text("method", "");
    inj.pattern = text("path", "");
    inj.refusal.http = static_cast<int>(number("httpStatus", 400));
    inj.refusal.code = static_cast<int>(number("code", kSempInvalidParameter));
    inj.refusal.description = text("description", "refused");
    // The status text defaults to the one that matches the code, e.g. code kSempNotFound gives
    // "NOT_FOUND".
    inj.refusal.status = text("status", std::string(StatusTextOf(inj.refusal.code)));
    inj.times = static_cast<int>(number("times", -1));
    // Only refusal injections can be added here; failures, spoils and holds need the C++ methods.
    if (problem.empty() && inj.pattern.empty()) problem = "\"path\" is required";
    if (problem.empty()) injections.push_back(std::move(inj));
  }
  if (!problem.empty()) {
    fail(400, problem);
    return;
  }
  answer(200, {{"ok", true}});
}

// ---- FakeBroker ----

FakeBroker::FakeBroker() : FakeBroker(Options()) {}
// Impl sits behind a unique_ptr, so its address stays fixed for the handler that Start captures by
// reference.
FakeBroker::FakeBroker(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
FakeBroker::~FakeBroker() { Stop(); }

void FakeBroker::OnCall(std::function<void(const BrokerCall&)> observer) {
  impl_->observer = std::move(observer);
}

Result<void> FakeBroker::Start() {
  Impl& m = *impl_;
  if (m.server) return Fail(Error("the broker stand-in is already started"));
  HttpServer::Options so;
  so.host = m.opts.host;
  so.port = m.opts.port;
  // Setting either file turns TLS on, and BaseUrl then reports https.
  bool want_tls = !m.opts.tls_cert_file.empty() || !m.opts.tls_key_file.empty();
  if (want_tls) {
    auto ctx = net::TlsServerContext::Load({m.opts.tls_cert_file, m.opts.tls_key_file, ""});
    if (!ctx) return Fail(ctx.error());
    so.tls = std::move(*ctx);
  }
  m.tls = want_tls;
  m.server = std::make_unique<HttpServer>(so);
  m.server->HandlePrefix("", "/", [&m](const HttpServer::Request& req, HttpServer::Response& resp) {
    m.Serve(req, resp);
  });
  // On failure the server is dropped, so Start may be called again.
  if (auto started = m.server->Start(); !started) {
    m.server.reset();
    return started;
  }
  return {};
}

void FakeBroker::Stop() {
  // Held calls are released first so no handler stays blocked in ServeBroker's wait.
  ReleaseHeld();
  if (impl_->server) impl_->server->Stop();
}

void FakeBroker::HoldCalls(std::string method, std::string path_pattern, int times, int skip) {
  Impl::Injection inj;
  inj.method = std::move(method);
  inj.pattern = std::move(path_pattern);
  inj.times = times;
  // `skip` matching calls pass before holding begins, and times of 0 or less hold without limit.
  inj.skip = skip;
  std::lock_guard lock(impl_->mu);
  impl_->holds.push_back(std::move(inj));
}

void FakeBroker::ReleaseHeld() {
  {
    std::lock_guard lock(impl_->mu);
    // Bumping the count wakes every call waiting at this moment; calls held later wait for the
    // next release.
    ++impl_->releases;
  }
  impl_->released.notify_all();
}

int FakeBroker::Held() const {
  std::lock_guard lock(impl_->mu);
  // A running total of held calls, not the number still waiting.
  return impl_->held;
}

std::uint16_t FakeBroker::port() const { return impl_->server ? impl_->server->port() : 0; }

std::string FakeBroker::address() const { return Sprintf("%s:%d", impl_->opts.host, port()); }
std::string FakeBroker::BaseUrl() const { return impl_->BaseUrl(); }
std::string FakeBroker::ConfigUrl() const { return impl_->BaseUrl() + impl_->opts.base_path; }
const FakeBroker::Options& FakeBroker::options() const { return impl_->opts; }

void FakeBroker::SetRedundancy(Redundancy r) {
  std::lock_guard lock(impl_->mu);
  impl_->redundancy = std::move(r);
}

void FakeBroker::SetRedundancy(std::string role, std::string primary, std::string backup) {
  SetRedundancy(Redundancy{std::move(role), std::move(primary), std::move(backup)});
}

Redundancy FakeBroker::GetRedundancy() const {
  std::lock_guard lock(impl_->mu);
  return impl_->redundancy;
}

void FakeBroker::SetSempV1Status(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->semp_v1_status = status;
}

void FakeBroker::SetVpnLimit(int limit) {
  // 0 or less removes the limit.
  std::lock_guard lock(impl_->mu);
  impl_->vpn_limit = limit;
}

void FakeBroker::InjectRefusal(std::string method, std::string path_pattern, int http_status,
                               int code, std::string description, int times,
                               std::string error_status) {
  Impl::Injection inj;
  inj.method = std::move(method);
  inj.pattern = std::move(path_pattern);
  inj.times = times;
  // An empty error_status takes the text for `code`.
  inj.refusal = Refusal{http_status, code,
                        error_status.empty() ? std::string(StatusTextOf(code)) : error_status,
                        std::move(description)};
  std::lock_guard lock(impl_->mu);
  impl_->injections.push_back(std::move(inj));
}

void FakeBroker::InjectFailure(std::string method, std::string path_pattern, BrokerFailure kind,
                               int times) {
  Impl::Injection inj;
  inj.method = std::move(method);
  inj.pattern = std::move(path_pattern);
  inj.times = times;
  inj.failure = true;
  inj.kind = kind;
  std::lock_guard lock(impl_->mu);
  impl_->injections.push_back(std::move(inj));
}

void FakeBroker::InjectSpoiledSuccess(std::string method, std::string path_pattern,
                                      std::optional<std::string> body, int times, int skip) {
  Impl::Injection inj;
  inj.skip = skip;
  inj.method = std::move(method);
  inj.pattern = std::move(path_pattern);
  inj.times = times;
  inj.spoil = true;
  // nullopt makes the call close the connection instead of sending a body.
  inj.spoiled_body = std::move(body);
  std::lock_guard lock(impl_->mu);
  impl_->injections.push_back(std::move(inj));
}

void FakeBroker::ClearInjections() {
  std::lock_guard lock(impl_->mu);
  // Calls already waiting on a hold keep waiting until ReleaseHeld or Stop.
  impl_->injections.clear();
  impl_->holds.clear();
}

std::vector<BrokerCall> FakeBroker::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

void FakeBroker::ClearCalls() {
  std::lock_guard lock(impl_->mu);
  impl_->calls.clear();
}

namespace {

template <class T>
std::optional<Value> AttrsOf(const Outcome<T*>& found) {
  if (!found) return std::nullopt;
  // Returns a copy, so later changes to the store do not show through.
  return (*found)->attrs;
}

std::optional<Value> Copy(const Value* v) {
  if (v == nullptr) return std::nullopt;
  return *v;
}

}  // namespace

std::optional<Value> FakeBroker::Vpn(std::string_view name) const {
  std::lock_guard lock(impl_->mu);
  return AttrsOf(impl_->FindVpn(name));
}

std::vector<std::string> FakeBroker::VpnNames() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [name, node] : impl_->vpns) out.push_back(name);
  return out;
}

std::optional<Value> FakeBroker::Queue(std::string_view vpn, std::string_view queue) const {
  std::lock_guard lock(impl_->mu);
  return AttrsOf(impl_->FindQueue(vpn, queue));
}

std::optional<std::vector<std::string>> FakeBroker::Subscriptions(std::string_view vpn,
                                                                  std::string_view queue) const {
  std::lock_guard lock(impl_->mu);
  auto q = impl_->FindQueue(vpn, queue);
  if (!q) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& [topic, obj] : (*q)->subscriptions) out.push_back(topic);
  return out;
}

std::optional<Value> FakeBroker::ClientUsername(std::string_view vpn, std::string_view user) const {
  std::lock_guard lock(impl_->mu);
  auto v = impl_->FindVpn(vpn);
  return v ? Copy(Lookup((*v)->users, user)) : std::nullopt;
}

std::optional<Value> FakeBroker::ClientProfile(std::string_view vpn,
                                               std::string_view profile) const {
  std::lock_guard lock(impl_->mu);
  auto v = impl_->FindVpn(vpn);
  return v ? Copy(Lookup((*v)->profiles, profile)) : std::nullopt;
}

std::optional<Value> FakeBroker::DmrCluster(std::string_view cluster) const {
  std::lock_guard lock(impl_->mu);
  return AttrsOf(impl_->FindCluster(cluster));
}

std::optional<Value> FakeBroker::DmrLink(std::string_view cluster, std::string_view node) const {
  std::lock_guard lock(impl_->mu);
  return AttrsOf(impl_->FindLink(cluster, node));
}

std::optional<std::vector<std::string>> FakeBroker::LinkRemoteAddresses(
    std::string_view cluster, std::string_view node) const {
  std::lock_guard lock(impl_->mu);
  auto l = impl_->FindLink(cluster, node);
  if (!l) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& [address, obj] : (*l)->addresses) out.push_back(address);
  return out;
}

std::optional<Value> FakeBroker::Bridge(std::string_view vpn, std::string_view bridge,
                                        std::string_view virtual_router) const {
  std::lock_guard lock(impl_->mu);
  return AttrsOf(impl_->FindBridge(vpn, bridge, virtual_router));
}

std::optional<std::vector<Value>> FakeBroker::BridgeRemoteVpns(
    std::string_view vpn, std::string_view bridge, std::string_view virtual_router) const {
  std::lock_guard lock(impl_->mu);
  auto b = impl_->FindBridge(vpn, bridge, virtual_router);
  if (!b) return std::nullopt;
  return Values((*b)->remote_vpns);
}

Value FakeBroker::State() const {
  std::lock_guard lock(impl_->mu);
  return impl_->StateLocked();
}

namespace {

Result<void> Seeded(const Outcome<Value>& r) {
  if (r) return {};
  // The refusal is reported as "refused[code=…,status=…]: description".
  return Fail(Error(Sprintf("refused[code=%d,status=%s]: %s", r.error().code, r.error().status,
                            r.error().description)));
}

Value With(Value attributes, std::initializer_list<std::pair<const char*, std::string_view>> keys) {
  // Non-object attributes become an empty object. The given keys override any same-named values in
  // the attributes.
  if (!attributes.is_object()) attributes = Value::object();
  for (const auto& [k, v] : keys) attributes[k] = std::string(v);
  return attributes;
}

}  // namespace

Result<void> FakeBroker::SeedVpn(std::string_view name, Value attributes) {
  std::lock_guard lock(impl_->mu);
  // Seeds pass through the same checks as an HTTP POST, including defaults, duplicates and the VPN
  // limit.
  return Seeded(impl_->CreateVpn(With(std::move(attributes), {{"msgVpnName", name}})));
}

Result<void> FakeBroker::SeedQueue(std::string_view vpn, std::string_view queue, Value attributes) {
  std::lock_guard lock(impl_->mu);
  // msgVpnName comes from `vpn` as a path key, so attributes naming another VPN are refused.
  return Seeded(impl_->CreateQueue(vpn, With(std::move(attributes), {{"queueName", queue}})));
}

Result<void> FakeBroker::SeedSubscription(std::string_view vpn, std::string_view queue,
                                          std::string_view topic) {
  std::lock_guard lock(impl_->mu);
  return Seeded(impl_->CreateSubscription(vpn, queue, With({}, {{"subscriptionTopic", topic}})));
}

Result<void> FakeBroker::SeedClientUsername(std::string_view vpn, std::string_view user,
                                            Value attributes) {
  std::lock_guard lock(impl_->mu);
  return Seeded(impl_->CreateUser(vpn, With(std::move(attributes), {{"clientUsername", user}})));
}

Result<void> FakeBroker::SeedDmrCluster(std::string_view cluster, Value attributes) {
  std::lock_guard lock(impl_->mu);
  return Seeded(impl_->CreateCluster(With(std::move(attributes), {{"dmrClusterName", cluster}})));
}

Result<void> FakeBroker::SeedDmrLink(std::string_view cluster, std::string_view node,
                                     Value attributes) {
  std::lock_guard lock(impl_->mu);
  return Seeded(
      impl_->CreateLink(cluster, With(std::move(attributes), {{"remoteNodeName", node}})));
}

Result<void> FakeBroker::SeedBridge(std::string_view vpn, std::string_view bridge,
                                    std::string_view virtual_router, Value attributes) {
  std::lock_guard lock(impl_->mu);
  // Both bridge keys are set, so the attributes need only the remaining settings.
  return Seeded(impl_->CreateBridge(
      vpn, With(std::move(attributes),
                {{"bridgeName", bridge}, {"bridgeVirtualRouter", virtual_router}})));
}

}  // namespace kit::testing
