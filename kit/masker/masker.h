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
// clear: MaskSecretsInJson hides the value of every member whose name
// contains a secret word and every string value that holds one;
// MaskSecretsInText also masks the user information of URLs and shows a
// body that is not JSON whole or not at all; every printed property value
// goes through ShownPropertyValue; MaskMessageForLog / MaskBodyForLog apply
// the configured rules and then that. Masking reads each byte a bounded number
// of times and never calls itself; masking a masked text changes nothing.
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

// True when `name`, without regard to letter case, contains "password",
// "passwd", "secret", "token", "privatekey", "encryptkey", "accesskey" or
// "signature", or is "key" itself (the private key of a certificate request;
// a request signature, which seals only the request time, lets whoever reads
// it send any request). Letter case is folded as the JSON decoder folds
// member names when it matches them to fields (EqualFold): the Kelvin sign
// counts as "k", the long s as "s".
bool IsSecretName(std::string_view name);

// Whether `text` holds a URL ("scheme://", also with the slashes, the colon
// and the "@" JSON-escaped) whose authority carries user information
// ("user:password@") other than the mask, or a word without a scheme that
// holds "user:password@" ("//u:p@h", "u:p@h").
bool HasUrlUserInfo(std::string_view text);
// `text` with the user information of every such URL or word replaced by
// "******" ("http://******@host:943", "******@h"); every other byte is kept.
// One pass: the result holds no such user information (HasUrlUserInfo is
// false for it, so masking it again changes nothing). A text that one pass
// cannot clear (crafted against the walks) gives nullopt from
// TryMaskUrlUserInfo and "******" as a whole from MaskUrlUserInfo.
std::optional<std::string> TryMaskUrlUserInfo(std::string_view text);
std::string MaskUrlUserInfo(std::string_view text);

// True when `name` is a header that carries a credential by custom:
// "Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie", or a name
// that ends in "api-key", "api_key" or "apikey" ("X-Api-Key", "api_key"), in
// any letter case.
bool IsCredentialHeaderName(std::string_view name);

// The property (header) names whose values the log never shows:
// IsSecretName or IsCredentialHeaderName.
bool IsSecretPropertyName(std::string_view name);

// How a log shows a property (header, topic attribute, query pair): its
// name "******" when the name itself carries a secret (URL user
// information, or a secret word in a name that is not only letters, digits,
// "-", "_" and "."; also percent-decoded), else as it is; its value as
// ShownPropertyValue shows it. Every path that prints a property goes
// through the one function behind both.
struct PropertyShown {
  std::string name;
  std::string value;
};
PropertyShown ShownPropertyEntry(std::string_view name, std::string_view value);

// How a log shows the property (header, topic attribute) value `value`
// under `name`; every path that prints one goes through here. "******"
// under a secret name or a credential header's name (as a password is
// shown, without its length), under a name that itself carries a secret,
// or when the value holds a secret word (or "key" as a quoted name; its
// escapes read to any depth, and percent-decoded); else the value with the user information of its
// URLs masked in place ("https://******@host/x", "******@tcp(db:3306)/x").
// An empty value stays empty.
std::string ShownPropertyValue(std::string_view name, std::string_view value);

// `json` with the value of every secret-named member, at any depth, replaced
// by "******" (null and "" are kept), and so every string value (a member's
// or an array element's) whose decoded text holds a secret word, or "key"
// as a quoted name (a JSON document inside a string, escaped to any depth;
// a backslash written as an escape whose following "u" or hex digits are
// escapes too counts as one), or that holds "%" and, percent-decoded, a
// secret word or URL user information. Every other byte is kept. A text that is not JSON is returned unchanged.
std::string MaskSecretsInJson(std::string_view json);

// `body` made safe to log. The user information of every URL in it is
// masked (MaskUrlUserInfo; a body that one pass cannot clear is the note
// below). A JSON body, also after a leading byte order mark (which the
// decoder takes), is then as MaskSecretsInJson makes it. A body that is
// not JSON (after that mask) is never masked piece by piece, since where
// its values end is only a guess: it is shown (its URLs masked) when, as it
// came, it holds no secret word,
// no "key" as a word of its own (both in any letter case, folded as names
// are), no backslash, no NUL byte and no percent escape; else it is the
// note "[body of N bytes not shown: not JSON]".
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
void AppendMaskedMessageText(std::string& out, const Message& msg);
// The same text escaped as the inside of a JSON string (without the HTML
// escapes), as a JSON log line holds it in its message.
void AppendMaskedMessageTextEscaped(std::string& out, const Message& msg);

}  // namespace kit::masker
