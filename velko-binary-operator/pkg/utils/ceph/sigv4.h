// Request signing for the object store: the store's version-4 signature
// (HMAC-SHA256 over a canonical form of the request), with path-style URLs.
//
// Thread-safe: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velko::utils::ceph {

// Lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

// `s` with every byte but A-Z a-z 0-9 - . _ ~ written as %XX (upper-case
// hexadecimal); with `keep_slash`, "/" stays as it is.
std::string UriEncode(std::string_view s, bool keep_slash);

struct SignRequest {
  std::string method;  // "PUT"
  std::string path;    // already encoded, e.g. "/bucket/key%20a"
  // Query parameters, not encoded; a parameter without value has "".
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign besides x-amz-date and x-amz-content-sha256, which
  // Sign adds (the host header must be among them).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_hash;  // Sha256Hex of the body
};

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string service = "s3";
};

// The headers to send with the request: "Authorization", "x-amz-date" and
// "x-amz-content-sha256".
std::vector<std::pair<std::string, std::string>> Sign(const SignRequest& request,
                                                      const Credentials& credentials,
                                                      std::chrono::system_clock::time_point now);

// The encoded query text in canonical order: "partNumber=1&uploadId=x".
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace velko::utils::ceph
