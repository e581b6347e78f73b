// Pieces shared by the client's pooled calls (http_client.cc) and its
// upgraded connections (http_upgrade.cc). Internal to kit/net.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kit/net/http_client.h"

namespace kit::net::internal {

using Clock = std::chrono::steady_clock;

// Initialises the transfer library once per process.
void GlobalInit();

TransportFailure Failure(TransportErrorKind kind, int os_errno, std::string text);
// The kind of a failure with the socket's errno.
TransportErrorKind KindOfErrno(int err);

// Names must be tokens and values must not hold line breaks, so that no
// header text can end the request head early or add headers of its own.
std::optional<TransportFailure> CheckHeaders(const HttpHeaders& headers);

struct UrlParts {
  std::string scheme;     // lower case
  std::string authority;  // host[:port] as written
  std::string host;       // without brackets
  std::string port;
  std::string target;  // path and query, "/" when empty
};
std::optional<UrlParts> SplitUrl(std::string_view url);

// Sets the options' TLS trust, client certificate, verification and Unix
// socket on a transfer handle of the library (`curl`, a CURL*).
void SetTrustAndSocket(void* curl, const HttpClient::Options& opts);

// A failed transfer of the library (`rc` a CURLcode), its socket errno and
// its error text buffer, as a failure.
TransportFailure ClassifyCurl(int rc, int os_errno, const char* errbuf);

}  // namespace kit::net::internal
