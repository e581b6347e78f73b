/*
 * Signs and checks cluster peer messages with two HMAC-SHA256 steps: a peer key is derived by
 * signing a fixed label under the configured key, and that key then signs the four fields joined
 * by line feeds. CheckPeerSignature recomputes the signature through PeerSignature and tests the
 * time only after the signature matches.
 */
#include "velko-binary-operator/pkg/security/peer_signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

#include "kit/common/base64.h"

namespace velko::security {
namespace {

// Part of the scheme: changing it changes every signature in the cluster, so all members must
// agree on it.
constexpr std::string_view kPeerKeyLabel = "cluster peer messages";

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string PeerSignature(std::string_view signature_key, const PeerMessage& m) {
  const std::string peer_key = HmacSha256(signature_key, kPeerKeyLabel);
  std::string signed_text;
  signed_text.reserve(m.action.size() + m.sender_ip.size() + m.request_time.size() +
                      m.body.size() + 3);
  signed_text.append(m.action).push_back('\n');
  signed_text.append(m.sender_ip).push_back('\n');
  signed_text.append(m.request_time).push_back('\n');
  signed_text.append(m.body);
  return kit::Base64Encode(HmacSha256(peer_key, signed_text));
}

PeerCheck CheckPeerSignature(std::string_view signature_key, const PeerMessage& m,
                             std::string_view signature, std::int64_t now_ms) {
  // An empty key would let anyone sign.
  if (signature_key.empty()) return PeerCheck::kNoKey;
  const std::string expected = PeerSignature(signature_key, m);
  // CRYPTO_memcmp needs equal lengths, so a signature of any other length, an empty one included,
  // is a mismatch at once.
  if (expected.size() != signature.size() ||
      CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) != 0) {
    return PeerCheck::kMismatch;
  }
  const std::string_view t = m.request_time;
  std::int64_t sent = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), sent);
  // from_chars accepts a leading '-' for this signed type, hence the explicit check; emptiness is
  // tested before front() is read.
  if (t.empty() || t.front() == '-' || ec != std::errc() || end != t.data() + t.size()) {
    return PeerCheck::kOutOfWindow;
  }
  const std::int64_t window =
      std::chrono::duration_cast<std::chrono::milliseconds>(kPeerClockWindow).count();
  // Both are non-negative here, so the difference cannot overflow.
  if (now_ms < 0 || (sent > now_ms ? sent - now_ms : now_ms - sent) > window) {
    // The bound is inclusive: sent 1700000000000 passes at now 1700000120000 and fails at
    // 1700000120001.
    return PeerCheck::kOutOfWindow;
  }
  return PeerCheck::kOk;
}

}  // namespace velko::security
