/*
 * Builds the headers that sign one request with the store's version-4 scheme. Sign turns the time
 * into a UTC stamp and a day, lower-cases and tidies the caller's headers, and adds the date and
 * payload-hash headers. It then joins method, path, CanonicalQuery, headers and payload hash into
 * a canonical request. The SHA-256 hex of that request, with the scope, forms the string to sign.
 * A key chained by HMAC through day, region, service and "aws4_request" signs it. UriEncode and
 * Sha256Hex are also exposed for callers building the path and payload hash.
 */
#include "velko-binary-operator/pkg/utils/ceph/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace velko::utils::ceph {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Two lower-case hex digits per byte, high nibble first: 0x3f gives "3f".
std::string Hex(const unsigned char* data, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  // Raw digest bytes, 32 for SHA-256, not hex, so each result can key the next Hmac in Sign's
  // chain.
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Header values are signed with surrounding blanks dropped and inner runs of
// blanks cut to one.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank only counts once something has been kept, so leading blanks vanish, and trailing
      // ones are never written because no later character flushes them: "  a \t b  " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return Hex(digest, sizeof digest);
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (keep_slash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      // Byte 0x20 (space) gives "%20"; with keep_slash false, "/" gives "%2F".
      out += kUpper[c >> 4];
      out += kUpper[c & 15];
    }
  }
  return out;
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(UriEncode(k, false), UriEncode(v, false));
  // Sorting after encoding orders pairs by encoded name, then value: {uploadId=x, partNumber=1}
  // gives "partNumber=1&uploadId=x". An empty list gives "", and a parameter with value "" gives
  // "name=".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Sign(const SignRequest& request,
                                                      const Credentials& credentials,
                                                      std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // 16 characters "YYYYMMDDTHHMMSSZ" plus the terminator; the first 8 are the day used in scope
  // and key.
  char stamp[17];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string amz_date(stamp);
  const std::string date = amz_date.substr(0, 8);

  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [k, v] : request.headers) headers.emplace_back(Lower(k), CanonicalValue(v));
  headers.emplace_back("x-amz-content-sha256", request.payload_hash);
  headers.emplace_back("x-amz-date", amz_date);
  // Sorted by lower-cased name, then value, as the canonical form needs; both header lists below
  // are built from this one order.
  std::sort(headers.begin(), headers.end());

  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [k, v] : headers) {
    canonical_headers += k + ":" + v + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += k;
  }
  // canonical_headers already ends in a newline, so the extra "\n" leaves a blank line before the
  // signed header names.
  const std::string canonical = request.method + "\n" + request.path + "\n" +
                                CanonicalQuery(request.query) + "\n" + canonical_headers + "\n" +
                                signed_headers + "\n" + request.payload_hash;
  const std::string scope = date + "/" + credentials.region + "/" + credentials.service +
                            "/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + Sha256Hex(canonical);

  // Each step keys the next HMAC with the previous raw result; only the last key signs to_sign.
  std::string key = Hmac("AWS4" + credentials.secret_key, date);
  key = Hmac(key, credentials.region);
  key = Hmac(key, credentials.service);
  key = Hmac(key, "aws4_request");
  const std::string mac = Hmac(key, to_sign);
  const std::string signature =
      Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());

  // The caller's own headers are not returned and must be sent exactly as signed, or the signature
  // will not match.
  return {
      {"Authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.access_key + "/" + scope +
                            ", SignedHeaders=" + signed_headers + ", Signature=" + signature},
      {"x-amz-date", amz_date},
      {"x-amz-content-sha256", request.payload_hash},
  };
}

}  // namespace velko::utils::ceph
