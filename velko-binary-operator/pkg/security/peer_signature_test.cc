/*
 * Checks PeerSignature against a value computed with the openssl command line, then runs
 * CheckPeerSignature over a table of cases that move the clock, alter one signed field, or change
 * the key or the signature form. A last loop signs odd time texts correctly and expects them
 * refused by the time check alone.
 */
#include "velko-binary-operator/pkg/security/peer_signature.h"

#include <gtest/gtest.h>

#include "orvix-common/crypto/signature.h"

namespace velko::security {
namespace {

constexpr std::string_view kPeerTestKey = "e2e-cluster-key1";
// Equal to the message's request time, so a now_ms of kSentMs means no drift between the clocks.
constexpr std::int64_t kSentMs = 1700000000000;

// The value below was made with the openssl command line from the scheme's
// description:
//   printf 'cluster peer messages' | openssl dgst -sha256 -hmac KEY   -> peer key (hex)
//   printf 'heartbeat\n10.0.0.7\n1700000000000\n{...}' |
//     openssl dgst -sha256 -mac HMAC -macopt hexkey:<peer key> -binary | base64
TEST(PeerSignature, MatchesTheSchemeAndRefusesWhatDiffers) {
  const PeerMessage m{"heartbeat", "10.0.0.7", "1700000000000", R"({"memberId":"c1-10.0.0.7"})"};
  const std::string sig = PeerSignature(kPeerTestKey, m);
  // A fixed value: a change to the label, the field order or the separators breaks it.
  EXPECT_EQ(sig, "0XQYoSarts0z9RwWLo+ADKUlhPD4wxa3zWAv4rFiBa4=");
  EXPECT_EQ(CheckPeerSignature(kPeerTestKey, m, sig, kSentMs), PeerCheck::kOk);

  struct Case {
    const char* name;
    PeerMessage msg;
    std::string signature;
    std::int64_t now_ms;
    std::string_view key;
    PeerCheck want;
  };
  const std::string window_ms = "120000";
  // Every case but one keeps sig, made for m, so a changed field must mismatch; the edges at
  // 120000 ms either way pass and 120001 ms fail; an empty key is refused even with a signature
  // made under it.
  const Case cases[] = {
      {"at the window's edge, late", m, sig, kSentMs + 120000, kPeerTestKey, PeerCheck::kOk},
      {"at the window's edge, early", m, sig, kSentMs - 120000, kPeerTestKey, PeerCheck::kOk},
      {"one ms too old", m, sig, kSentMs + 120001, kPeerTestKey, PeerCheck::kOutOfWindow},
      {"ten minutes old", m, sig, kSentMs + 600000, kPeerTestKey, PeerCheck::kOutOfWindow},
      {"from the future", m, sig, kSentMs - 120001, kPeerTestKey, PeerCheck::kOutOfWindow},
      {"body changed", {m.action, m.sender_ip, m.request_time, R"({"memberId":"c1-6.6.6.6"})"},
       sig, kSentMs, kPeerTestKey, PeerCheck::kMismatch},
      {"other action", {"joinCluster", m.sender_ip, m.request_time, m.body}, sig, kSentMs,
       kPeerTestKey, PeerCheck::kMismatch},
      {"other sender", {m.action, "10.0.0.8", m.request_time, m.body}, sig, kSentMs, kPeerTestKey,
       PeerCheck::kMismatch},
      {"other time", {m.action, m.sender_ip, "1700000000001", m.body}, sig, kSentMs, kPeerTestKey,
       PeerCheck::kMismatch},
      {"other key", m, sig, kSentMs, "another-key-0016", PeerCheck::kMismatch},
      {"no key", m, PeerSignature("", m), kSentMs, "", PeerCheck::kNoKey},
      {"the platform's form", m,
       orvix::crypto::SignatureByBytes(kPeerTestKey, m.body, m.request_time), kSentMs,
       kPeerTestKey, PeerCheck::kMismatch},
      {"empty signature", m, "", kSentMs, kPeerTestKey, PeerCheck::kMismatch},
  };
  for (const Case& c : cases) {
    // The case name is streamed so that a failure says which case it was.
    EXPECT_EQ(CheckPeerSignature(c.key, c.msg, c.signature, c.now_ms), c.want) << c.name;
  }

  // A time that is not plain epoch milliseconds never passes, even signed.
  for (const char* t : {"", "-1", "+1700000000000", "1700000000000.5", " 1700000000000"}) {
    // Signed over its own time, so only the time parse can refuse it.
    const PeerMessage odd{m.action, m.sender_ip, t, m.body};
    EXPECT_EQ(CheckPeerSignature(kPeerTestKey, odd, PeerSignature(kPeerTestKey, odd), kSentMs),
              PeerCheck::kOutOfWindow)
        << '"' << t << '"';
  }
}

}  // namespace
}  // namespace velko::security
