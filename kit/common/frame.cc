/*
 * Builds and parses the sidecar's binary frames: message frames written from a ProtoMessage and
 * read back into one, and error frames that carry a ten-character code and the error's text.
 * Writing first computes the exact frame length, then fills one allocation through Writer, walking
 * each map twice with the same cutting rules so that announced lengths match the bytes. Reading
 * goes through Reader, whose callers check Has before every read, and ReadMap validates each entry
 * against its map's declared length. The conversion functions move between Message and
 * ProtoMessage, base64-encoding the body going out and decoding it coming in, and MsgToFrame does
 * conversion, framing and optional text encoding in one pass.
 */
#include "kit/common/frame.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kit/common/base64.h"

namespace kit {
namespace {

// First byte of a message frame; the readers treat any first byte other than 1 or 2 as a message
// frame.
constexpr std::uint8_t kMessageFlag = 0;
// Error frame whose whole text is read under the internal code; written when the error code is
// disabled.
constexpr std::uint8_t kErrorFlagNoCode = 1;
constexpr std::uint8_t kErrorFlag = 2;

// Fixed part of a message frame: flag, error length, ID, two flags, session
// length, two map lengths and the body length.
constexpr std::size_t kMessageFixed = 1 + 4 + 8 + 1 + 1 + 2 + 4 + 4 + 4;
// Flag and the error length.
constexpr std::size_t kErrorHead = 1 + 4;

// Layout limits.
constexpr std::size_t kMaxSession = 0xFFFF;
// The key length travels in one byte.
constexpr std::size_t kMaxKey = 0xFF;
// E travels in two bytes, so a value can take at most 0xFFFF - 1 - key bytes.
constexpr std::size_t kMaxEntry = 0xFFFF;  // 1 + key + value
// Largest value of a 4-byte length field; it bounds map lengths, the body and the error text.
constexpr std::size_t kMax32 = 0xFFFFFFFF;

// ---- writing ----

class Writer {
 public:
  // Writes at p with no bounds checks: the caller must size the buffer exactly, as MessageFrame
  // and Error2BytesCompatible do through MakeExact.
  explicit Writer(char* p) : p_(p) {}
  void U8(std::uint8_t v) { *p_++ = static_cast<char>(v); }
  // Big-endian, high byte first; U32 and U64 are built from the smaller writes the same way.
  void U16(std::uint16_t v) {
    U8(static_cast<std::uint8_t>(v >> 8));
    U8(static_cast<std::uint8_t>(v));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }
  void U64(std::uint64_t v) {
    U32(static_cast<std::uint32_t>(v >> 32));
    U32(static_cast<std::uint32_t>(v));
  }
  void Bytes(std::string_view s) {
    // memcpy with a null pointer is undefined even for zero bytes, and an empty view's data may be
    // null.
    if (s.empty()) return;
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void Fill(char c, std::size_t n) {
    std::memset(p_, c, n);
    p_ += n;
  }

 private:
  char* p_;
};

// A string of exactly `n` bytes written by `fill`, allocated once and not
// zeroed first.
template <class F>
std::string MakeExact(std::size_t n, F&& fill) {
  std::string out;
#if defined(__cpp_lib_string_resize_and_overwrite)
  // The buffer is left uninitialized, so fill must write all n bytes; the lambda then reports n as
  // the final size.
  out.resize_and_overwrite(n, [&](char* p, std::size_t) {
    fill(p);
    return n;
  });
#else
  // Fallback: zero-fills first and then overwrites, giving the same result.
  out.resize(n);
  fill(out.data());
#endif
  return out;
}

// Visits the entries of `m` as they are written: key and value cut to the
// layout's limits, and no entry that would take the map's length past 32
// bits. Returns the map's length T.
template <class F>
std::size_t ForEachWrittenEntry(const StringMap* m, F&& visit) {
  std::size_t total = 0;
  if (m == nullptr) return 0;
  for (const auto& [key, value] : *m) {
    // Example: key "type" and value "OPS" take 2 + 1 + 4 + 3 = 10 bytes on the wire, with E = 8.
    std::string_view k(key.data(), std::min(key.size(), kMaxKey));
    // The value is cut so that E = 1 + K + V never exceeds 0xFFFF.
    std::string_view v(value.data(), std::min(value.size(), kMaxEntry - 1 - k.size()));
    std::size_t entry = 2 + 1 + k.size() + v.size();
    // Stopping here, not skipping, leaves out every later entry as well, so the two walks in
    // MapSize and WriteMap agree on exactly which entries are written.
    if (total + entry > kMax32) break;
    total += entry;
    visit(k, v);
  }
  return total;
}

// First of the two walks: the length written before the entries must equal what WriteMap then
// writes. A null map counts 0.
std::size_t MapSize(const StringMap* m) {
  return ForEachWrittenEntry(m, [](std::string_view, std::string_view) {});
}

// size must be MapSize of the same, unchanged map; otherwise the length field disagrees with the
// entries that follow.
void WriteMap(Writer& w, const StringMap* m, std::size_t size) {
  w.U32(static_cast<std::uint32_t>(size));
  ForEachWrittenEntry(m, [&](std::string_view k, std::string_view v) {
    w.U16(static_cast<std::uint16_t>(1 + k.size() + v.size()));
    w.U8(static_cast<std::uint8_t>(k.size()));
    w.Bytes(k);
    w.Bytes(v);
  });
}

// Length is the 29 fixed bytes plus the cut session, both maps and the cut body. An empty record
// with session "default" gives 29 + 7 = 36 bytes.
std::string MessageFrame(const ProtoMessage& pm) {
  std::string_view session(pm.SessionName.data(), std::min(pm.SessionName.size(), kMaxSession));
  std::string_view body(pm.Body.data(), std::min(pm.Body.size(), kMax32));
  const std::size_t topic_size = MapSize(pm.TopicAttribute.get());
  const std::size_t props_size = MapSize(pm.AppProps.get());
  const std::size_t n = kMessageFixed + session.size() + topic_size + props_size + body.size();
  return MakeExact(n, [&](char* p) {
    Writer w(p);
    w.U8(kMessageFlag);
    // A message frame carries a zero error length.
    w.U32(0);
    w.U64(pm.ID);
    w.U8(pm.NeedReply ? 1 : 0);
    w.U8(pm.NeedAck ? 1 : 0);
    w.U16(static_cast<std::uint16_t>(session.size()));
    w.Bytes(session);
    WriteMap(w, pm.TopicAttribute.get(), topic_size);
    WriteMap(w, pm.AppProps.get(), props_size);
    w.U32(static_cast<std::uint32_t>(body.size()));
    w.Bytes(body);
  });
}

// ---- reading ----

class Reader {
 public:
  // Holds a view only, so the input must outlive the reader.
  explicit Reader(std::string_view in) : in_(in) {}
  std::size_t pos() const { return pos_; }
  // Cannot underflow while pos_ stays within the input, which the Has checks before each read
  // ensure.
  std::size_t left() const { return in_.size() - pos_; }
  bool Has(std::size_t n) const { return n <= left(); }
  // The callers check Has first.
  std::uint8_t U8() { return static_cast<std::uint8_t>(in_[pos_++]); }
  std::uint16_t U16() {
    // The high byte is read in its own statement because the operands of | are unsequenced; in one
    // expression the two U8 calls could run in either order.
    std::uint16_t hi = U8();
    return static_cast<std::uint16_t>((hi << 8) | U8());
  }
  std::uint32_t U32() {
    std::uint32_t hi = U16();
    return (hi << 16) | U16();
  }
  std::uint64_t U64() {
    std::uint64_t hi = U32();
    return (hi << 32) | U32();
  }
  // No bounds check of its own: the callers check Has(n) first.
  std::string_view Take(std::size_t n) {
    std::string_view s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::string_view Rest() { return Take(left()); }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

// A field of `need` bytes at the reader's position runs past the input.
Error ShortFrame(std::string_view field, const Reader& r, std::size_t need) {
  // Example: a session length of 64 at offset 17 with 15 bytes left reads "session name at offset
  // 17 needs 64 bytes, only 15 left".
  return Errorf(code::kSystemInternalError,
                "undecodable frame: %s at offset %d needs %d bytes, only %d left", field, r.pos(),
                need, r.left());
}

// Reads a 4-byte total T and then parses entries only inside those T bytes, so a bad entry length
// can fail but can never reach the next field. Even for T = 0 it returns a non-null map, which is
// why the readers always give both maps.
Result<StringMapPtr> ReadMap(Reader& r, std::string_view name) {
  static_assert(kMaxFrameMapEntries > 0);
  if (!r.Has(4)) return Fail(ShortFrame(Sprintf("%s map length", name), r, 4));
  const std::size_t total = r.U32();
  if (!r.Has(total)) return Fail(ShortFrame(Sprintf("%s map", name), r, total));
  // Error texts give offsets in the whole frame, so the map's start is added to the offset within
  // the map.
  const std::size_t base = r.pos();
  std::string_view bytes = r.Take(total);
  auto m = std::make_shared<StringMap>();
  std::size_t off = 0;
  while (off < total) {
    auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[off + i]); };
    // Every entry needs 2 length bytes and 1 key-length byte; fewer left means the map ends in the
    // middle of an entry head.
    if (total - off < 3) {
      return Fail(Errorf(code::kSystemInternalError,
                         "undecodable frame: %s entry at offset %d needs a 3-byte head, only %d "
                         "bytes left in the map",
                         name, base + off, total - off));
    }
    const std::size_t entry = (static_cast<std::size_t>(at(0)) << 8) | at(1);
    const std::size_t key = at(2);
    // E counts the key-length byte, the key and the value; an E below 1 + K would leave the value
    // a negative length.
    if (entry < 1 + key) {
      return Fail(Errorf(code::kSystemInternalError,
                         "undecodable frame: %s entry at offset %d has length %d, shorter than 1 "
                         "+ its key length %d",
                         name, base + off, entry, key));
    }
    // total - off - 2 bytes follow the 2-byte length field. This cannot underflow because at least
    // 3 bytes remain, as checked above.
    if (entry > total - off - 2) {
      return Fail(Errorf(code::kSystemInternalError,
                         "undecodable frame: %s entry at offset %d of length %d runs past the "
                         "map's end (%d bytes left in the map)",
                         name, base + off, entry, total - off - 2));
    }
    std::string_view k = bytes.substr(off + 3, key);
    std::string_view v = bytes.substr(off + 3 + key, entry - 1 - key);
    // A later duplicate key overwrites the earlier value.
    m->insert_or_assign(std::string(k), std::string(v));
    // The count is taken after insertion, so only distinct keys count: a million repeats of one
    // key stay one entry, while the 10001st distinct key fails.
    if (m->size() > kMaxFrameMapEntries) {
      return Fail(Errorf(code::kSystemInternalError,
                         "undecodable frame: %s map holds more than %d entries", name,
                         kMaxFrameMapEntries));
    }
    // Moves past the 2-byte length field and the E bytes it announces.
    off += 2 + entry;
  }
  return m;
}

// With `owned` (the storage `bytes` views), the body is taken out of it
// instead of copied.
Result<ProtoMessage> ReadMessageFrame(std::string_view bytes, std::string* owned = nullptr) {
  Reader r(bytes);
  // Callers pass at least 10 bytes, so skipping the first 5 stays inside the input.
  r.Take(kErrorHead);  // flag and error length: not looked at
  // ID, NeedReply, NeedAck and the session length.
  if (!r.Has(8 + 1 + 1 + 2)) return Fail(ShortFrame("message header", r, 12));
  ProtoMessage pm;
  pm.ID = r.U64();
  pm.NeedReply = r.U8() != 0;
  pm.NeedAck = r.U8() != 0;
  const std::size_t session = r.U16();
  if (!r.Has(session)) return Fail(ShortFrame("session name", r, session));
  // Copied into the string, so no field read here still points into the input after `owned` is
  // erased below.
  pm.SessionName = r.Take(session);
  auto topic = ReadMap(r, "topic-attribute");
  if (!topic) return Fail(std::move(topic).error());
  auto props = ReadMap(r, "app-property");
  if (!props) return Fail(std::move(props).error());
  // The body length is not trusted: the body is all that follows it.
  if (!r.Has(4)) return Fail(ShortFrame("body length", r, 4));
  // The declared body length is skipped unread, so a body shorter or longer than declared still
  // reads.
  r.Take(4);
  pm.TopicAttribute = std::move(*topic);
  pm.AppProps = std::move(*props);
  if (owned != nullptr) {
    // Erasing the head leaves only the body in the caller's string, which is then moved in without
    // a copy. Every earlier field was already copied out, so the erase cannot invalidate them.
    owned->erase(0, r.pos());
    pm.Body = std::move(*owned);
  } else {
    // Copies the tail, including any bytes beyond the declared body length.
    pm.Body = r.Rest();
  }
  return pm;
}

}  // namespace

ProtoMessage MsgToProtocolMsg(const Message& msg) {
  ProtoMessage pm;
  pm.ID = msg.ID;
  // Shares the message's map pointers instead of copying the maps.
  pm.TopicAttribute = msg.TopicAttribute;
  pm.AppProps = msg.GetAppProps();
  pm.SessionName = msg.SessionName.empty() ? std::string("default") : msg.SessionName;
  auto [mode, found] = msg.GetAppProperty("_DELIVERY_MODE");
  // Only the exact text "1" gives 1; "01", "true", "2" or an empty value give 0.
  pm.DeliveryMode = found && mode == "1" ? 1 : 0;
  if (!msg.Body.empty()) pm.Body = Base64Encode(msg.Body);
  // NeedReply and NeedAck are never sent as set.
  return pm;
}

namespace {

// Shared by both ProtocolMsgToMsg overloads. SessionName and DeliveryMode are not carried over,
// and the maps are shared, not copied.
MessagePtr MessageOf(const ProtoMessage& pm) {
  auto msg = NewMessage();
  msg->ID = pm.ID;
  msg->TopicAttribute = pm.TopicAttribute;
  msg->NeedReply = pm.NeedReply;
  msg->NeedAck = pm.NeedAck;
  msg->SetAppProps(pm.AppProps);
  return msg;
}

Error BadBody(const Error& cause) {
  // %w wraps the decoder's error, so its text follows this message.
  return Errorf(code::kSystemInternalError, "frame body is not valid base64: %w", cause);
}

}  // namespace

Result<MessagePtr> ProtocolMsgToMsg(const ProtoMessage& pm) {
  auto msg = MessageOf(pm);
  // An empty body text skips decoding and leaves the message's body empty.
  if (!pm.Body.empty()) {
    auto body = Base64Decode(pm.Body);
    if (!body) return Fail(BadBody(body.error()));
    msg->Body = std::move(*body);
  }
  return msg;
}

Result<MessagePtr> ProtocolMsgToMsg(ProtoMessage&& pm) {
  auto msg = MessageOf(pm);
  if (!pm.Body.empty()) {
    // Decodes in pm.Body's own storage and then moves it, so the decoded body needs no second
    // buffer; pm.Body is left moved-from.
    if (auto r = Base64DecodeInPlace(pm.Body); !r) return Fail(BadBody(r.error()));
    msg->Body = std::move(pm.Body);
  }
  return msg;
}

std::string MsgToFrame(const Message& msg, bool base64) {
  // The frame's head with an empty body, then the body's base64 written
  // straight after it (and, in the text form, everything straight into the
  // base64 of the frame).
  ProtoMessage pm;
  pm.ID = msg.ID;
  pm.TopicAttribute = msg.TopicAttribute;
  pm.AppProps = msg.GetAppProps();
  pm.SessionName = msg.SessionName.empty() ? std::string("default") : msg.SessionName;
  // The record has an empty body, so the frame ends with a zero 4-byte body length, which is
  // patched below.
  std::string head = MessageFrame(pm);
  const std::size_t body_size = std::min(Base64EncodedSize(msg.Body.size()), kMax32);
  // Only whole quanta of the body's base64 fit when it is cut.
  const std::size_t raw = body_size == Base64EncodedSize(msg.Body.size())
                              ? msg.Body.size()
                              : body_size / 4 * 3;
  // Example: if the body's base64 would exceed 0xFFFFFFFF bytes, body_size is 4294967295 and raw
  // is 4294967295 / 4 * 3 = 3221225469, whose base64 of 4294967292 bytes fits.
  const std::string_view body(msg.Body.data(), raw);
  const std::size_t encoded = Base64EncodedSize(raw);
  // The last four bytes of head are the body-length field, written big-endian to match
  // Writer::U32.
  char* len = head.data() + head.size() - 4;
  len[0] = static_cast<char>(encoded >> 24);
  len[1] = static_cast<char>(encoded >> 16);
  len[2] = static_cast<char>(encoded >> 8);
  len[3] = static_cast<char>(encoded);
  std::string out;
  if (!base64) {
    // Binary form: the head, then the encoder appends the body's base64 directly to out.
    out.reserve(head.size() + encoded);
    out.append(head);
    Base64Encoder enc(out);
    enc.Add(body);
    enc.Finish();
    return out;
  }
  // Text form: room for the base64 of the head plus the body's base64 text.
  out.reserve(Base64EncodedSize(head.size() + encoded));
  Base64Encoder frame(out);
  frame.Add(head);
  // The body's base64 goes through a small buffer, piece by piece.
  constexpr std::size_t kPiece = 48 * 1024;  // a multiple of 3
  // kPiece is a multiple of 3, so every piece but the last encodes without padding, and the
  // pieces' texts join into the base64 of the whole body.
  std::string piece;
  piece.reserve(Base64EncodedSize(std::min(kPiece, body.size())));
  for (std::size_t at = 0; at < body.size(); at += kPiece) {
    piece.clear();
    Base64Encoder inner(piece);
    inner.Add(body.substr(at, kPiece));
    inner.Finish();
    // The outer encoder continues across Add calls, so out ends up equal to the base64 of head
    // plus body text.
    frame.Add(piece);
  }
  frame.Finish();
  return out;
}

std::string Error2BytesCompatible(const Error& err, bool enable_error_code) {
  std::string_view c = err.code();
  // An error with no code goes under the internal code.
  if (c.empty()) c = code::kSystemInternalError;
  c = c.substr(0, LengthOfErrorCode);
  const std::string text = ErrorToString(&err);
  // The text is cut so that L = 10 + text still fits the 4-byte field.
  std::string_view t(text.data(), std::min(text.size(), kMax32 - LengthOfErrorCode));
  const std::size_t length = LengthOfErrorCode + t.size();
  // Example: a plain error "boom" gives the field SY99999999 and text "boom", so L = 14 and the
  // frame is 19 bytes.
  return MakeExact(kErrorHead + length, [&](char* p) {
    Writer w(p);
    w.U8(enable_error_code ? kErrorFlag : kErrorFlagNoCode);
    w.U32(static_cast<std::uint32_t>(length));
    // Left padding: "ABC123" becomes four blanks followed by ABC123. A code already cut to 10
    // characters gets none.
    w.Fill(' ', LengthOfErrorCode - c.size());
    w.Bytes(c);
    w.Bytes(t);
  });
}

std::string Error2StringCompatible(const Error& err, bool enable_error_code) {
  return Base64Encode(Error2BytesCompatible(err, enable_error_code));
}

std::string ProtoMsg2BytesCompatible(const ProtoMessage& pm, const Error* err,
                                     bool enable_error_code) {
  if (err != nullptr) return Error2BytesCompatible(*err, enable_error_code);
  return MessageFrame(pm);
}

std::string ProtoMsg2String(const ProtoMessage& pm, const Error* err) {
  return Base64Encode(ProtoMsg2BytesCompatible(pm, err, true));
}

std::string ProtoMsg2StringCompatible(const ProtoMessage& pm, const Error* err,
                                      bool enable_error_code) {
  return Base64Encode(ProtoMsg2BytesCompatible(pm, err, enable_error_code));
}

Result<std::optional<Error>> ReadErrorFrame(std::string_view bytes) {
  if (bytes.empty()) {
    // Empty input is a failure, unlike a non-error first byte.
    return Fail(Errorf(code::kSystemInternalError, "inputstr invalid:[%s]", bytes));
  }
  const auto flag = static_cast<std::uint8_t>(bytes[0]);
  // A first byte other than 1 or 2 is no error frame: a success with no error, kept apart from a
  // failure.
  if (flag != kErrorFlag && flag != kErrorFlagNoCode) return std::optional<Error>();
  Reader r(bytes);
  r.Take(1);
  if (!r.Has(4)) return Fail(ShortFrame("error length", r, 4));
  const std::size_t length = r.U32();
  if (!r.Has(length)) return Fail(ShortFrame("error text", r, length));
  // Bytes after the L announced ones are ignored.
  std::string_view rest = r.Take(length);
  // Flag 1 keeps the whole text, including the code characters, under the internal code.
  if (flag == kErrorFlagNoCode) {
    return std::optional<Error>(New(code::kSystemInternalError, Error(std::string(rest))));
  }
  // Only flag 2 needs room for the code field.
  if (length < LengthOfErrorCode) {
    return Fail(Errorf(code::kSystemInternalError,
                       "undecodable frame: error length %d is shorter than the %d-byte code",
                       length, LengthOfErrorCode));
  }
  // The code is kept as read, padding blanks included.
  return std::optional<Error>(
      New(rest.substr(0, LengthOfErrorCode), Error(std::string(rest.substr(LengthOfErrorCode)))));
}

std::optional<Error> Bytes2Error(std::string_view bytes) {
  auto r = ReadErrorFrame(bytes);
  // Folds the two outcomes together: an unreadable frame's failure is returned as though the frame
  // had carried it.
  if (!r) return std::move(r).error();
  return std::move(*r);
}

std::optional<Error> String2Error(std::string_view text) {
  auto bytes = Base64Decode(text);
  // A base64 failure is returned as the error itself.
  if (!bytes) return std::move(bytes).error();
  return Bytes2Error(*bytes);
}

Result<ProtoMessage> Bytes2protoMsg(std::string_view bytes) {
  // 10 bytes is the shortest input accepted, and the message reader's fixed 5-byte skip relies on
  // it. The failure prints the input both as text and as byte values.
  if (bytes.size() < 10) {
    std::vector<std::uint8_t> list(bytes.begin(), bytes.end());
    return Fail(
        Errorf(code::kSystemInternalError, "inputstr invalid:[%s], bytes[%d]", bytes, list));
  }
  const auto flag = static_cast<std::uint8_t>(bytes[0]);
  // An error frame never gives a record: the error it carries, or the reason it cannot be read,
  // becomes the failure.
  if (flag == kErrorFlag || flag == kErrorFlagNoCode) {
    auto r = ReadErrorFrame(bytes);
    if (!r) return Fail(std::move(r).error());
    return Fail(std::move(**r));
  }
  return ReadMessageFrame(bytes);
}

Result<ProtoMessage> String2protoMsg(std::string_view text) {
  auto bytes = Base64Decode(text);
  if (!bytes) return Fail(std::move(bytes).error());
  return Bytes2protoMsg(*bytes);
}

Result<ProtoMessage> Bytes2protoMsgOwned(std::string&& bytes) {
  const auto flag = bytes.empty() ? 0 : static_cast<std::uint8_t>(bytes[0]);
  // Only a message frame of at least 10 bytes takes the owned path. Short inputs and error frames
  // fall back to the view form, which reads the string while it is still intact.
  if (bytes.size() >= 10 && flag != kErrorFlag && flag != kErrorFlagNoCode) {
    return ReadMessageFrame(bytes, &bytes);
  }
  return Bytes2protoMsg(std::string_view(bytes));
}

Result<ProtoMessage> String2protoMsgOwned(std::string&& text) {
  // Decodes in the text's own storage, which then becomes the owned bytes.
  if (auto r = Base64DecodeInPlace(text); !r) return Fail(std::move(r).error());
  return Bytes2protoMsgOwned(std::move(text));
}

}  // namespace kit
