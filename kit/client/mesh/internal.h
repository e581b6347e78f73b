// Pieces shared by the client's source files; not for other modules.
#pragma once

#include <string>
#include <string_view>

#include "kit/client/mesh/mesh_client.h"
#include "kit/common/message.h"
#include "kit/common/result.h"
#include "kit/contexts/context.h"

namespace kit::net {
class HttpClient;
}  // namespace kit::net

namespace kit::client::mesh::detail {

// What the plain HTTP call needs of the request's options, copied so that an
// attempt running on after its call ended reads nothing the caller owns.
struct HttpTarget {
  std::string address;
  std::string method;
  std::string content_type;
  Duration timeout{0};
};

// The plain HTTP call. The synchronous form waits until the earlier of the
// context's deadline and `timeout` from now and returns the reply; the
// asynchronous form has no deadline of its own and reads nothing of the
// reply. Both go through `http`, the process's shared client
// (trusk::callback::SharedHttpClient). A property whose name is not an HTTP
// token, or whose name or value holds CR or LF, is refused (SY99999999)
// before anything is sent.
Result<MessagePtr> HttpCallSync(net::HttpClient& http, const Context& ctx, const Message& msg,
                                const HttpTarget& target);
Result<void> HttpCallAsync(net::HttpClient& http, const Message& msg, const HttpTarget& target);

// The topic attributes of an outgoing message; an unsupported topic type is
// SY99999999 "unsupported topic type[%s]".
Result<StringMapPtr> TopicAttributes(const RequestOptions& o);

// Writes the request headers (Header, session name, "_TO3", the delivery,
// semi-sync and DMQ marks, the pass-through list and values).
void WriteRequestHeaders(Message& msg, const RequestOptions& o);

// The options' field by field form (KitFormat) with `header` and
// `original_header` printed in place of Header and OriginalHeader.
void FormatOptions(FormatState& st, const RequestOptions& o, const StringMap& header,
                   const StringMap& original_header);

// The options' %++v form with Header and OriginalHeader as a log shows
// properties (masker::MaskSecretProperties), for debug lines.
std::string MaskedOptionsText(const RequestOptions& o);

// The part of a path after the first "src/", or the path unchanged.
std::string MaskFilePath(std::string_view path);

// An RFC 7230 token (a valid header field name).
bool IsHeaderToken(std::string_view s);

}  // namespace kit::client::mesh::detail
