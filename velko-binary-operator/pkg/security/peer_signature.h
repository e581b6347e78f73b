// The signature of the messages that the operators of one cluster publish to
// each other (join, heartbeat, leave, member lists). It is apart from the
// platform's request signature: a pair taken from one never passes the
// other's check.
//
//   peer key   = HMAC-SHA256 of the text "cluster peer messages" under the
//                bytes of remote.signature_key
//   requestTime = the sender's clock in epoch milliseconds, decimal text
//   signature  = standard base64 of HMAC-SHA256 under the peer key of
//                action LF senderIp LF requestTime LF body (the body's bytes
//                exactly as sent)
//
// A receiver takes a message only when the signature matches (compared in
// constant time) and its time is at most kPeerClockWindow from its own clock,
// either way. Every member of a cluster must run a build that shares this
// scheme.
//
// Thread-safe: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velko::security {

inline constexpr std::chrono::seconds kPeerClockWindow{120};

// The fields a peer signature covers.
struct PeerMessage {
  std::string_view action;
  std::string_view sender_ip;
  std::string_view request_time;
  std::string_view body;
};

// The signature of `m` under the cluster's signature key.
std::string PeerSignature(std::string_view signature_key, const PeerMessage& m);

enum class PeerCheck {
  kOk,
  kNoKey,         // the receiver has no signature key
  kMismatch,      // the signature does not match
  kOutOfWindow,   // the time is not epoch milliseconds within the window
};

// Whether `signature` signs `m` under `signature_key` at a time within the
// window around `now_ms` (the receiver's clock, epoch milliseconds).
PeerCheck CheckPeerSignature(std::string_view signature_key, const PeerMessage& m,
                             std::string_view signature, std::int64_t now_ms);

}  // namespace velko::security
