// The sidecar's wire frame: the bytes of every message and every error that
// cross the local HTTP link between a process and its sidecar.
//
// A frame has a binary form and a text form (standard base64 of the binary
// form). ProtoMessage is the record between a Message and the bytes: the
// writers take it, the readers fill it. Its two maps are the Message's own
// maps, shared by pointer, not copies.
//
// Message frame (integers unsigned big-endian, lengths in bytes):
//   flag 0 (1) | 0 (4) | ID (8) | NeedReply (1) | NeedAck (1) |
//   session length S (2) | session (S) | topic-attribute map | app-property map |
//   body length B (4) | body text (B, the base64 of the body)
// Map: total length T (4), then per entry: E = 1 + K + V (2) | K (1) | key (K) |
//   value (V). An absent map and an empty map are both T = 0.
// Error frame:
//   flag 2 (1; the older flag 1 is only read) | L (4) | code (10) | text (L - 10)
//
// The readers check every length against the input and never read past it;
// a frame that cannot be read gives a SY99999999 error naming the fault. The
// writers cannot fail: a session name, key or value beyond the layout's limits
// is cut to the longest length that fits.
//
// Thread-safe: pure functions. MsgToProtocolMsg reads the message's
// properties under the message's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/common/error.h"
#include "kit/common/message.h"
#include "kit/common/result.h"

namespace kit {

// Width of the error frame's code field.
inline constexpr std::size_t LengthOfErrorCode = 10;

// Most entries (distinct keys) that the reader keeps in one map of a frame.
// An entry takes three bytes of a frame but some hundred bytes of memory:
// a frame of many small entries would otherwise cost many times its size.
// A map with more is undecodable (SY99999999).
inline constexpr std::size_t kMaxFrameMapEntries = 10000;

struct ProtoMessage {
  std::uint64_t ID = 0;
  StringMapPtr TopicAttribute;  // may be null: written as an empty map
  bool NeedReply = false;
  bool NeedAck = false;
  std::string SessionName;
  int DeliveryMode = 0;   // never carried in the frame
  StringMapPtr AppProps;  // may be null: written as an empty map
  std::string Body;       // the body's base64 text; empty for an empty body
};

// For sending: ID and the maps as they are, "default" for an empty session,
// DeliveryMode from the property "_DELIVERY_MODE", the body in base64, and
// NeedReply and NeedAck always false.
ProtoMessage MsgToProtocolMsg(const Message& msg);

// After receiving: a new Message with ID, the maps, NeedReply, NeedAck and the
// decoded body. A body text that is not valid base64 is a SY99999999 error.
Result<MessagePtr> ProtocolMsgToMsg(const ProtoMessage& pm);
// The same, the body decoded in the record's own storage and moved into the
// message.
Result<MessagePtr> ProtocolMsgToMsg(ProtoMessage&& pm);

// ProtoMsg2BytesCompatible(MsgToProtocolMsg(msg), nullptr, true), or with
// `base64` ProtoMsg2StringCompatible of the same, written in one pass into
// the result without the intermediate texts.
std::string MsgToFrame(const Message& msg, bool base64);

// The message frame of `pm`, or, when `err` is given, the error frame of
// `err` (flag 2 with `enable_error_code`, else 1) and `pm` is ignored.
std::string ProtoMsg2BytesCompatible(const ProtoMessage& pm, const Error* err,
                                     bool enable_error_code);
// Base64 of ProtoMsg2BytesCompatible with enable_error_code true.
std::string ProtoMsg2String(const ProtoMessage& pm, const Error* err);
// Base64 of ProtoMsg2BytesCompatible.
std::string ProtoMsg2StringCompatible(const ProtoMessage& pm, const Error* err,
                                      bool enable_error_code);

// The error frame of `err`: its code (SY99999999 when it has none) padded on
// the left with blanks or cut to 10 characters, and its full text form
// (ErrorToString).
std::string Error2BytesCompatible(const Error& err, bool enable_error_code);
// Base64 of Error2BytesCompatible.
std::string Error2StringCompatible(const Error& err, bool enable_error_code);

// Reads a frame. An error frame gives the error it carries; a message frame
// the record, with both maps present, DeliveryMode 0 and as body every byte
// after the body-length field.
Result<ProtoMessage> Bytes2protoMsg(std::string_view bytes);
// Base64-decodes and reads; a decoding failure is the decoder's error.
Result<ProtoMessage> String2protoMsg(std::string_view text);
// The same two, taking the input: it is decoded in its own storage and a
// message frame's body is moved out of it instead of copied.
Result<ProtoMessage> Bytes2protoMsgOwned(std::string&& bytes);
Result<ProtoMessage> String2protoMsgOwned(std::string&& text);

// Reads an error frame: the error it carries (the code as read, blanks
// included; SY99999999 and the whole text for flag 1), none when the first
// byte is neither 1 nor 2, and a SY99999999 error naming the fault when the
// input is empty or the frame cannot be read.
std::optional<Error> Bytes2Error(std::string_view bytes);
// Base64-decodes (a decoding failure is returned as it is) and reads.
std::optional<Error> String2Error(std::string_view text);

// Bytes2Error with an unreadable frame kept apart from the error a frame
// carries: the carried error, none for a frame that is no error frame, or
// the failure that names why the input cannot be read.
Result<std::optional<Error>> ReadErrorFrame(std::string_view bytes);

}  // namespace kit
