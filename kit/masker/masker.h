// Log masking: masked copies of headers, JSON bodies and messages, so that
// requests and replies can be logged without their secrets.
//
// A mask rule is "key path|masker name[|parameter]". For headers the key path
// is the header name (exact); for bodies it is member names separated by "."
// ("[*]" is dropped, so items[*].card and items.card are the same path). The
// maskers "overlay", "base64", "password" and "empty" are registered at load;
// more can be registered at any time.
//
// Apart from the configured rules, secrets never reach a log line in the
// clear. Each text whose grammar is not known (a body that is not JSON, each
// string of a JSON body, a property's name and value) is a leaf, judged by
// one test on the text as it came (leaf.h) and shown whole or hidden whole;
// only the user information of a URL is masked in place. MaskMessageForLog /
// MaskBodyForLog hide the secrets, then apply the configured rules. Masking
// reads each byte a bounded number of times and never calls itself; masking
// a masked text changes nothing.
//
// Thread-safe: the registry is guarded by a reader-writer lock; everything
// else only reads its arguments and builds new values.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/common/message.h"
#include "kit/common/result.h"
#include "kit/contexts/context.h"
#include "kit/masker/json_scan.h"

namespace kit::masker {

class MaskerInc {
 public:
  virtual ~MaskerInc() = default;
  // The masked form of `value`; `params` holds at most one parameter.
  virtual Result<std::string> Do(std::string_view key_path, std::string_view value,
                                 std::span<const std::string> params) const = 0;
};
using MaskerPtr = std::shared_ptr<const MaskerInc>;

// Stores `masker` under the lower-cased name, replacing one of that name.
void RegisterMasker(std::string_view name, MaskerPtr masker);
// The masker registered under the lower-cased name, or null.
MaskerPtr GetMasker(std::string_view name);

// The settings of one overlay.
struct MaskOptions {
  std::string OverlayString = "*";
  double Percent = 0;
  long Start = 0;
  long End = 0;
};
using MaskOption = std::function<void(MaskOptions&)>;

// "Not support type error": a body path that reaches a number, boolean or null.
Error NotSupportTypeError();

// One step of a matched body path; `last` points at the previous step.
struct Node {
  std::string key;
  std::string value;  // raw value (string content as written), last step only
  long index = -1;    // element number when reached through an array element
  std::shared_ptr<const Node> last;
  JsonKind dataType = JsonKind::kUnknown;
  // The member's place in its object (a name may match several members:
  // repeated, or in other letter case); -1 when not known.
  long member = -1;

  // The write location: members from the top (by place when known, else
  // by name), with the element index after the name of each array the path
  // went through.
  std::vector<PathStep> Location() const;
};

// The matches of one body rule.
struct JsonObject {
  std::vector<std::shared_ptr<const Node>> leafs;

  // Fills `leafs` with the matches of `keys` in `body`. A name matches
  // every member the JSON decoder could read under it: each of a repeated
  // name, and names equal without regard to letter case as the decoder
  // folds them (EqualFold). Fails with
  // NotSupportTypeError or the not-found error outside arrays; inside an
  // array element either only means the element has no match.
  Result<void> Scan(std::string_view body, std::span<const std::string> keys);
};

template <class T>
struct Masked {
  T value;
  bool failed = false;  // some rule could not be applied as written
};

// A masked copy of `values`. With `fail_on_missing`, a rule whose key is
// absent fails the whole call.
Result<Masked<StringMap>> MapValueMask(const StringMap& values, std::span<const std::string> rules,
                                       bool fail_on_missing = false);

// A masked copy of a JSON body: only the matched values are rewritten. Object
// and array replacements ({*}, [..]) make the result a log text rather than
// JSON. With `fail_on_missing`, a rule whose path is not found fails.
Result<Masked<std::string>> JsonBodyMask(std::string_view body, std::span<const std::string> rules,
                                         bool fail_on_missing = false);

// A masked copy of `msg` (null for a null message) with the union of the
// header rules over the app properties and the union of the body rules over
// the body. The message given is not changed.
Result<MessagePtr> MaskMessageIfNecessary(const Context& ctx,
                                          std::span<const std::string> common_header_rules,
                                          std::span<const std::string> header_rules,
                                          std::span<const std::string> common_body_rules,
                                          std::span<const std::string> body_rules,
                                          const MessagePtr& msg,
                                          std::optional<std::string> body_type = std::nullopt);

// ---- Secrets -----------------------------------------------------------------

// The text put in place of a secret.
inline constexpr std::string_view kSecretMask = "******";

// True when the name `name` of a member or property has a sign of a secret
// (leaf.h): a secret word ("password", "token", "authorization", "apikey",
// "private_key", ...), a short word of its own ("key", "pwd", "pass",
// "auth", "credential", "credentials"; "tlsKey", "keyName" but not
// "monkey"), or user information. Letter case is folded as the JSON
// decoder folds member names (EqualFold): the Kelvin sign counts as "k",
// the long s as "s". The same test serves headers, properties and members.
bool IsSecretName(std::string_view name);
bool IsSecretPropertyName(std::string_view name);

// Whether `text` holds user information that a log would show: an "@"
// with a ":" before it (also with its escapes read, layer after layer),
// other than the masked user information of a URL with a scheme; or
// escapes nested deeper than are read, which may spell one.
bool HasUrlUserInfo(std::string_view text);
// `text` with the user information of each URL with a scheme written
// "******" ("http://******@host:943"); "******" as a whole when any other
// "@" has a ":" before it or when its escapes are nested deeper than are
// read. Masking the result again changes nothing.
std::string MaskUrlUserInfo(std::string_view text);

// How a log shows a property (header, topic attribute, query pair). A name
// with a sign of a secret hides its value, and is itself "******" when it is
// not a plain name (letters, digits, "-", "_" and "."). A value is
// "******" when it has a sign of a secret (a short word only with "=" or
// ":" after it or quoted), else shown with the user information of its URLs
// masked in place ("https://******@host/x"). An empty value stays empty.
// Every path that prints a property goes through the one function behind
// both.
struct PropertyShown {
  std::string name;
  std::string value;
};
PropertyShown ShownPropertyEntry(std::string_view name, std::string_view value);
std::string ShownPropertyValue(std::string_view name, std::string_view value);

// `json` with its secrets hidden; each string (names included) is a leaf,
// tested as leaf.h says. A value under a name with a sign is "******"
// whatever its type (null and "" are kept), and so is a string value with a
// sign. A string value that is a plain name holding a secret word
// ("DB_PASSWORD", "--password") hides its record: every value of its object
// or array. A name with a sign that is no plain name is "******" too. In
// every other string the user information of a URL is masked in place.
// Every other byte is kept, so valid JSON gives valid JSON. A text that is
// not JSON, or nests deeper than the decoder reads, is returned unchanged.
std::string MaskSecretsInJson(std::string_view json);

// `body` made safe to log. Whether it is JSON is judged on the body as it
// came (after a leading byte order mark, which is kept): a JSON body is
// masked as MaskSecretsInJson masks it. Any other body is one leaf, shown
// as it came (the user information of its URLs masked) when it has no sign
// of a secret and holds no backslash, NUL byte or percent escape; else it
// is the note "[body of N bytes not shown: not JSON]".
std::string MaskSecretsInText(std::string_view body);

// A copy with every entry shown as ShownPropertyEntry shows it (names shown
// as "******" share one entry).
StringMap MaskSecretProperties(const StringMap& props);

// The body rules, then the secrets. A body that was not JSON to begin with
// gets MaskSecretsInText before the rules.
Result<Masked<std::string>> MaskBodyForLog(std::string_view body,
                                           std::span<const std::string> rules);

// MaskMessageIfNecessary, then the secrets of the copy's app properties and
// body. This is the copy to log.
Result<MessagePtr> MaskMessageForLog(const Context& ctx,
                                     std::span<const std::string> common_header_rules,
                                     std::span<const std::string> header_rules,
                                     std::span<const std::string> common_body_rules,
                                     std::span<const std::string> body_rules,
                                     const MessagePtr& msg);
Result<MessagePtr> MaskMessageForLog(const Context& ctx,
                                     std::span<const std::string> common_header_rules,
                                     std::span<const std::string> header_rules,
                                     std::span<const std::string> common_body_rules,
                                     std::span<const std::string> body_rules, const Message& msg);

// A new message with the ID, topic attributes (shared, read only; a copy
// with each value as ShownPropertyValue shows it when one is shown
// otherwise),
// request URL, flags and session name of `msg`, and neither body nor app
// properties: the start of a masked copy.
MessagePtr MessageHead(const Message& msg);

// A copy of `msg` to log where no mask rules apply: its app properties
// (copied under the message's lock) and topic attributes as
// ShownPropertyValue shows them, its body as MaskSecretsInText makes it,
// every other field as it is.
MessagePtr MaskSecretsInMessage(const Message& msg);
// Appends MaskSecretsInMessage(msg)->String() to `out`, without the copy.
// `tail`: the bytes the caller appends after it, reserved with it.
void AppendMaskedMessageText(std::string& out, const Message& msg, std::size_t tail = 0);
// The same text escaped as the inside of a JSON string (without the HTML
// escapes), as a JSON log line holds it in its message.
void AppendMaskedMessageTextEscaped(std::string& out, const Message& msg, std::size_t tail = 0);

}  // namespace kit::masker
