/*
 * Tests the sidecar frame functions against frames spelled out byte by byte. It pins the exact
 * bytes of written message and error frames and checks round trips through the binary and base64
 * forms. It also covers how the readers treat lenient fields, duplicate keys, truncations, bad
 * lengths and the map entry limit. kFullFrame and FullRecord describe the same message, and
 * ExpectSameFields compares records field by field, treating a null expected map as empty. The
 * last test checks that MsgToFrame and the in-place readers agree with the step-by-step functions
 * for bodies of several lengths.
 */
#include "kit/common/frame.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "kit/common/base64.h"

namespace kit {
namespace {

using namespace std::string_literals;

// Bytes written out by hand.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  // Each int gives one byte of the result.
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

StringMapPtr Map(StringMap m) { return std::make_shared<StringMap>(std::move(m)); }

// The empty message of ID 0x0102030405060708 through MsgToProtocolMsg.
const std::string kEmptyFrame = B({0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 7}) + "default" +
                                B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});

// ID 7, NeedReply, session "s", topic {type: OPS}, props {a: 1, k: vv},
// body text "aGk=".
const std::string kFullFrame = B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 1, 0, 0, 1}) + "s" +
                               B({0, 0, 0, 10, 0, 8, 4}) + "typeOPS" + B({0, 0, 0, 11, 0, 3, 1}) +
                               "a1" + B({0, 4, 1}) + "kvv" + B({0, 0, 0, 4}) + "aGk=";
// Bytes of kFullFrame before the body text.
constexpr std::size_t kFullHead = 17 + 1 + 4 + 10 + 4 + 11 + 4;

// Record that writes exactly kFullFrame; reader results are compared with it.
ProtoMessage FullRecord() {
  ProtoMessage pm;
  pm.ID = 7;
  pm.NeedReply = true;
  pm.SessionName = "s";
  pm.TopicAttribute = Map({{"type", "OPS"}});
  pm.AppProps = Map({{"a", "1"}, {"k", "vv"}});
  pm.Body = "aGk=";
  return pm;
}

// The readers always return both maps, so a null map in got fails the assertion, while a null map
// in want compares as empty.
void ExpectSameFields(const ProtoMessage& got, const ProtoMessage& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.NeedReply, want.NeedReply);
  EXPECT_EQ(got.NeedAck, want.NeedAck);
  EXPECT_EQ(got.SessionName, want.SessionName);
  ASSERT_TRUE(got.TopicAttribute && got.AppProps);
  EXPECT_EQ(*got.TopicAttribute, want.TopicAttribute ? *want.TopicAttribute : StringMap{});
  EXPECT_EQ(*got.AppProps, want.AppProps ? *want.AppProps : StringMap{});
}

// 36 = the 29 fixed bytes + the 7 bytes of "default"; both maps and the body are empty.
TEST(FrameWriteTest, EmptyMessageIs36Bytes) {
  Message msg;
  msg.ID = 0x0102030405060708;
  ProtoMessage pm = MsgToProtocolMsg(msg);
  std::string bytes = ProtoMsg2BytesCompatible(pm, nullptr, true);
  EXPECT_EQ(bytes.size(), 36u);
  EXPECT_EQ(bytes, kEmptyFrame);
  EXPECT_EQ(ProtoMsg2String(pm, nullptr), Base64Encode(kEmptyFrame));
  EXPECT_EQ(ProtoMsg2StringCompatible(pm, nullptr, false), Base64Encode(kEmptyFrame));

  // Reading back gives empty but non-null maps.
  auto back = Bytes2protoMsg(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->ID, 0x0102030405060708u);
  EXPECT_EQ(back->SessionName, "default");
  EXPECT_FALSE(back->NeedReply);
  EXPECT_EQ(back->Body, "");
  ASSERT_NE(back->TopicAttribute, nullptr);  // empty, not absent
  ASSERT_NE(back->AppProps, nullptr);
  EXPECT_TRUE(back->TopicAttribute->empty());
  EXPECT_TRUE(back->AppProps->empty());
}

TEST(FrameWriteTest, RecordWithBothMaps) {
  ProtoMessage pm = FullRecord();
  // The written bytes must equal the hand-built frame, which pins field order and every length.
  EXPECT_EQ(ProtoMsg2BytesCompatible(pm, nullptr, true), kFullFrame);
  auto back = Bytes2protoMsg(kFullFrame);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  ExpectSameFields(*back, pm);
  EXPECT_EQ(back->Body, "aGk=");
  EXPECT_EQ(back->DeliveryMode, 0);
}

// 29 bytes: flag, 4-byte error length, 8-byte ID, NeedReply 0, NeedAck 1 at index 14, then a zero
// session length, two zero map lengths and a zero body length.
TEST(FrameWriteTest, NeedAckAndEmptySessionAsGiven) {
  ProtoMessage pm;
  pm.NeedAck = true;
  // The writer does not default the session; MsgToProtocolMsg does.
  EXPECT_EQ(
      ProtoMsg2BytesCompatible(pm, nullptr, true),
      B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The 70000-byte session is cut to 65535, the 300-byte key to 255, and the value under "big" to
// 65535 - 1 - 3 so that E = 1 + 3 + value fits two bytes.
TEST(FrameWriteTest, FieldsBeyondTheLayoutAreCut) {
  ProtoMessage pm;
  pm.SessionName = std::string(70000, 's');
  const std::string long_key(300, 'k');
  pm.AppProps = Map({{long_key, "v"}, {"big", std::string(70000, 'x')}});
  auto back = Bytes2protoMsg(ProtoMsg2BytesCompatible(pm, nullptr, true));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->SessionName, std::string(65535, 's'));
  EXPECT_EQ(*back->AppProps,
            (StringMap{{std::string(255, 'k'), "v"}, {"big", std::string(65535 - 1 - 3, 'x')}}));
}

TEST(ErrorFrameWriteTest, PlainErrorGoesUnderTheInternalCode) {
  Error plain("boom");
  // L = 14: the 10-byte code field plus the 4 bytes of boom.
  const std::string want = B({2, 0, 0, 0, 14}) + "SY99999999boom";
  EXPECT_EQ(Error2BytesCompatible(plain, true), want);
  EXPECT_EQ(Error2StringCompatible(plain, true), Base64Encode(want));
  // With an error the record is ignored.
  EXPECT_EQ(ProtoMsg2BytesCompatible(FullRecord(), &plain, true), want);
  EXPECT_EQ(ProtoMsg2String(FullRecord(), &plain), Base64Encode(want));
  // The older flag keeps the layout.
  EXPECT_EQ(Error2BytesCompatible(plain, false), B({1, 0, 0, 0, 14}) + "SY99999999boom");
  EXPECT_EQ(ProtoMsg2StringCompatible(FullRecord(), &plain, false),
            Base64Encode(B({1, 0, 0, 0, 14}) + "SY99999999boom"));
}

// Covers exact, left-padded, cut and empty codes; an empty code becomes SY99999999.
TEST(ErrorFrameWriteTest, CodeFieldIsTenCharacters) {
  struct Case {
    std::string code;
    std::string field;
  };
  const Case cases[] = {
      {"SY99999984", "SY99999984"},
      {"ABC123", "    ABC123"},
      {"SY99999999XYZ", "SY99999999"},
      {"", "SY99999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Error err = New(c.code, Error("went wrong"));
    const std::string text = ErrorToString(&err);
    // The full text form: type name, blank, message, line feed, stack.
    ASSERT_EQ(text.rfind(err.TypeName() + " went wrong\n", 0), 0u);
    // L counts the 10-byte code field plus the whole text form, written big-endian in four bytes.
    const std::size_t length = 10 + text.size();
    const std::string want =
        B({2, static_cast<int>(length >> 24), static_cast<int>((length >> 16) & 0xFF),
           static_cast<int>((length >> 8) & 0xFF), static_cast<int>(length & 0xFF)}) +
        c.field + text;
    EXPECT_EQ(Error2BytesCompatible(err, true), want);
  }
}

// Each frame is read three ways: by Bytes2Error, by String2Error on its base64, and by
// Bytes2protoMsg, which fails with the carried error.
TEST(FrameReadTest, ErrorFrames) {
  struct Case {
    const char* name;
    std::string frame;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"flag 2", B({2, 0, 0, 0, 15}) + "SY99999984" + "hello", "SY99999984", "hello"},
      {"padded code kept", B({2, 0, 0, 0, 13}) + "    ABC123" + "x%d", "    ABC123", "x%d"},
      {"flag 2 empty text", B({2, 0, 0, 0, 10}) + "SY99999998", "SY99999998", ""},
      {"flag 1 whole text", B({1, 0, 0, 0, 14}) + "SY99999984boom", "SY99999999", "SY99999984boom"},
      {"trailing bytes ignored", B({1, 0, 0, 0, 5}) + "hello!!", "SY99999999", "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = Bytes2Error(c.frame);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->code(), c.code);
    EXPECT_EQ(err->Text(), c.message);

    auto text_err = String2Error(Base64Encode(c.frame));
    ASSERT_TRUE(text_err.has_value());
    EXPECT_EQ(text_err->code(), c.code);
    EXPECT_EQ(text_err->Text(), c.message);

    // Bytes2protoMsg refuses inputs under 10 bytes before it looks at the flag, so only longer
    // frames reach the error reader there.
    if (c.frame.size() >= 10) {
      auto pm = Bytes2protoMsg(c.frame);
      ASSERT_FALSE(pm.has_value());
      EXPECT_EQ(pm.error().code(), c.code);
      EXPECT_EQ(pm.error().Text(), c.message);
    }
  }
}

TEST(FrameReadTest, NoErrorInAMessageFrame) {
  // kFullFrame starts with 0 and B({7}) with 7; neither is 1 or 2, so no error comes back.
  EXPECT_FALSE(Bytes2Error(kFullFrame).has_value());
  EXPECT_FALSE(Bytes2Error(B({7})).has_value());
}

// The %d inside the argument stays literal through the round trip.
TEST(FrameReadTest, ErrorRoundTripKeepsTheText) {
  Error err = Errorf("SY99999986", "encode failed: %s", "100%d");
  auto back = Bytes2Error(Error2BytesCompatible(err, true));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->code(), "SY99999986");
  EXPECT_EQ(back->Text(), ErrorToString(&err));
  EXPECT_NE(back->Text().find("encode failed: 100%d\n"), std::string::npos);
}

TEST(FrameReadTest, ShortInputs) {
  // Nine bytes fail the length check, and the text lists the input and its byte values.
  auto nine = Bytes2protoMsg("abcdefghi");
  ASSERT_FALSE(nine.has_value());
  EXPECT_EQ(nine.error().code(), "SY99999999");
  EXPECT_EQ(nine.error().Text(),
            "inputstr invalid:[abcdefghi], bytes[[97 98 99 100 101 102 103 104 105]]");

  auto empty = Bytes2Error("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->code(), "SY99999999");
  EXPECT_EQ(empty->Text(), "inputstr invalid:[]");

  // Ten bytes pass the first check but hold no ID.
  auto ten = Bytes2protoMsg(B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_FALSE(ten.has_value());
  EXPECT_EQ(ten.error().code(), "SY99999999");
}

// Covers fields the reader does not check: the body length, the first five bytes, and a NeedReply
// byte other than 0 or 1.
TEST(FrameReadTest, LenientFields) {
  struct Case {
    const char* name;
    std::string frame;
    std::string body;
  };
  // head stops before the body-length field, so each case supplies its own four length bytes.
  const std::string head = kFullFrame.substr(0, kFullHead - 4);
  const Case cases[] = {
      {"declared body longer than what follows", head + B({0, 0, 0, 9}) + "aGk=", "aGk="},
      {"declared body shorter than what follows", head + B({0, 0, 0, 0}) + "aGk=", "aGk="},
      {"error length and flag not looked at", B({9, 1, 2, 3, 4}) + kFullFrame.substr(5), "aGk="},
      {"any non-zero NeedReply byte", kFullFrame.substr(0, 13) + B({5}) + kFullFrame.substr(14),
       "aGk="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pm = Bytes2protoMsg(c.frame);
    ASSERT_TRUE(pm.has_value()) << pm.error().Text();
    ExpectSameFields(*pm, FullRecord());
    EXPECT_EQ(pm->Body, c.body);
  }
}

TEST(FrameReadTest, LaterDuplicateKeyWins) {
  // Topic map T = 10: two 5-byte entries (2 length bytes, 1 key-length byte, key a, one value
  // byte) that share the key.
  const std::string frame = B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}) +
                            B({0, 0, 0, 10, 0, 3, 1}) + "ax" + B({0, 3, 1}) + "ay" +
                            B({0, 0, 0, 0, 0, 0, 0, 0});
  auto pm = Bytes2protoMsg(frame);
  ASSERT_TRUE(pm.has_value()) << pm.error().Text();
  EXPECT_EQ(*pm->TopicAttribute, (StringMap{{"a", "y"}}));
}

TEST(FrameReadTest, UndecodableFrames) {
  // 15 bytes of flag, error length, ID 1, NeedReply and NeedAck, so the session length sits at 15
  // and, with an empty session, the topic map's entries start at 21.
  const std::string id_flags = B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0});
  const std::string empty_maps = B({0, 0, 0, 0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    std::string frame;
    const char* fault;  // part of the text that names it
  };
  // In "entry head cut by the map", the first 5-byte entry spans offsets 21 to 25, which leaves
  // only 2 of the map's 7 bytes for the next head at 26.
  const Case cases[] = {
      {"session past the end", id_flags + B({0, 64}) + "abc" + empty_maps + B({0, 0, 0, 0}),
       "session name at offset 17 needs 64 bytes, only 15 left"},
      {"map past the end", id_flags + B({0, 0, 0, 0, 0, 20, 0, 3, 1}) + "ab",
       "topic-attribute map at offset 21 needs 20 bytes"},
      {"entry shorter than its key", id_flags + B({0, 0, 0, 0, 0, 5, 0, 3, 5}) + "ab" + empty_maps,
       "has length 3, shorter than 1 + its key length 5"},
      {"entry past the map", id_flags + B({0, 0, 0, 0, 0, 5, 0, 9, 1}) + "ab" + empty_maps,
       "runs past the map's end"},
      {"entry head cut by the map",
       id_flags + B({0, 0, 0, 0, 0, 7, 0, 3, 1}) + "ab" + B({0, 3}) + empty_maps,
       "entry at offset 26 needs a 3-byte head"},
      {"no room for the body length", id_flags + B({0, 0}) + empty_maps + B({0, 0}), "body length"},
      {"app props past the end", id_flags + B({0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       "app-property map at offset 25 needs 1 bytes, only 0 left"},
      {"error length past the end", B({2, 0, 0, 0, 40}) + "SY99999999", "error text"},
      {"error shorter than its code", B({2, 0, 0, 0, 5}) + "SY999" + "99999",
       "error length 5 is shorter than the 10-byte code"},
      {"flag 1 past the end", B({1, 0, 0, 1, 0}) + "hello", "needs 256 bytes, only 5 left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pm = Bytes2protoMsg(c.frame);
    ASSERT_FALSE(pm.has_value());
    EXPECT_EQ(pm.error().code(), "SY99999999");
    EXPECT_NE(pm.error().Text().find("undecodable frame: "), std::string::npos)
        << pm.error().Text();
    EXPECT_NE(pm.error().Text().find(c.fault), std::string::npos) << pm.error().Text();
  }
}

// Memory in proportion to the frame: a map of more distinct entries than
// the reader keeps is refused, one at the limit is read; entries that repeat
// a key count once.
TEST(FrameReadTest, MapEntryLimit) {
  // Builds a frame with ID 1, an empty session and topic map, a props map of entries with empty
  // values, each taking 3 + key bytes, and a zero body length.
  auto frame_of = [](std::size_t entries, bool distinct) {
    std::string map;
    for (std::size_t i = 0; i < entries; ++i) {
      const std::string key = distinct ? std::to_string(i) : std::string("k");
      map += B({0, static_cast<int>(1 + key.size()), static_cast<int>(key.size())}) + key;
    }
    const auto t = map.size();
    return B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}) + B({0, 0, 0, 0}) +
           B({static_cast<int>(t >> 24), static_cast<int>((t >> 16) & 255),
              static_cast<int>((t >> 8) & 255), static_cast<int>(t & 255)}) +
           map + B({0, 0, 0, 0});
  };
  // Exactly kMaxFrameMapEntries distinct keys still read.
  auto at_limit = Bytes2protoMsg(frame_of(kMaxFrameMapEntries, true));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().Text();
  EXPECT_EQ(at_limit->AppProps->size(), kMaxFrameMapEntries);

  // A million repeats of one key stay one entry, since the limit counts distinct keys.
  auto repeated = Bytes2protoMsg(frame_of(1'000'000, false));
  ASSERT_TRUE(repeated.has_value()) << repeated.error().Text();
  EXPECT_EQ(repeated->AppProps->size(), 1u);

  // One past the limit and far past it fail the same way.
  for (std::size_t n : {kMaxFrameMapEntries + 1, std::size_t{1'000'000}}) {
    auto pm = Bytes2protoMsg(frame_of(n, true));
    ASSERT_FALSE(pm.has_value()) << n;
    EXPECT_EQ(pm.error().code(), "SY99999999");
    EXPECT_NE(pm.error().Text().find("undecodable frame: app-property map holds more than 10000 "
                                     "entries"),
              std::string::npos)
        << pm.error().Text();
  }
}

// Every prefix of a valid frame: an error, or for a message frame cut inside
// its body, the same record with the body text cut.
TEST(FrameReadTest, EveryTruncation) {
  // Prefixes shorter than kFullHead (51 bytes, everything up to the body text) fail; longer ones
  // read with the body text cut to n - 51 bytes.
  for (std::size_t n = 0; n < kFullFrame.size(); ++n) {
    SCOPED_TRACE(n);
    std::string_view cut(kFullFrame.data(), n);
    auto pm = Bytes2protoMsg(cut);
    if (n < kFullHead) {
      EXPECT_FALSE(pm.has_value());
      continue;
    }
    ASSERT_TRUE(pm.has_value()) << pm.error().Text();
    ExpectSameFields(*pm, FullRecord());
    EXPECT_EQ(pm->Body, std::string("aGk=").substr(0, n - kFullHead));
  }

  const std::string error_frames[] = {
      Error2BytesCompatible(New("SY99999984", Error("went wrong")), true),
      B({1, 0, 0, 0, 5}) + "hello",
  };
  for (const auto& frame : error_frames) {
    // Every proper prefix of an error frame fails: it is empty, has a short length field or has
    // short text.
    for (std::size_t n = 0; n < frame.size(); ++n) {
      SCOPED_TRACE(n);
      std::string_view cut(frame.data(), n);
      EXPECT_FALSE(ReadErrorFrame(cut).has_value());
      EXPECT_FALSE(Bytes2protoMsg(cut).has_value());
    }
    // The whole frame reads and carries an error, unlike its prefixes.
    auto whole = ReadErrorFrame(frame);
    ASSERT_TRUE(whole.has_value());
    EXPECT_TRUE(whole->has_value());
  }
}

TEST(FrameReadTest, TextForm) {
  auto pm = String2protoMsg(Base64Encode(kFullFrame));
  ASSERT_TRUE(pm.has_value()) << pm.error().Text();
  ExpectSameFields(*pm, FullRecord());

  // The decoder's error comes back as it is.
  auto bad = String2protoMsg("AAA$");
  ASSERT_FALSE(bad.has_value());
  // The decoder's own error carries no code, which shows that it is passed through rather than
  // wrapped.
  EXPECT_FALSE(bad.error().coded());
  EXPECT_EQ(bad.error().Text(), Base64Decode("AAA$").error().Text());
  auto bad_error = String2Error("AAA$");
  ASSERT_TRUE(bad_error.has_value());
  EXPECT_FALSE(bad_error->coded());
}

// NeedReply and NeedAck set on the message are written as false.
TEST(MessageConversionTest, ToRecord) {
  Message msg;
  msg.ID = 42;
  msg.NeedReply = true;
  msg.NeedAck = true;
  msg.TopicAttribute = Map({{"type", "DXC"}});
  msg.SetAppProperty("_DELIVERY_MODE", "1");
  msg.Body = "hi";
  ProtoMessage pm = MsgToProtocolMsg(msg);
  EXPECT_EQ(pm.ID, 42u);
  EXPECT_FALSE(pm.NeedReply);
  EXPECT_FALSE(pm.NeedAck);
  EXPECT_EQ(pm.SessionName, "default");
  EXPECT_EQ(pm.DeliveryMode, 1);
  EXPECT_EQ(pm.Body, "aGk=");
  // The maps are shared, not copied.
  EXPECT_EQ(pm.TopicAttribute, msg.TopicAttribute);
  EXPECT_EQ(pm.AppProps, msg.GetAppProps());
  // Byte 13 is NeedReply: flag (1) + error length (4) + ID (8) come before it.
  EXPECT_EQ(ProtoMsg2BytesCompatible(pm, nullptr, true)[13], '\0');

  msg.SessionName = "sess";
  // Only the exact value "1" sets DeliveryMode; each of these gives 0.
  for (const char* mode : {"01", "true", "2", ""}) {
    msg.SetAppProperty("_DELIVERY_MODE", mode);
    EXPECT_EQ(MsgToProtocolMsg(msg).DeliveryMode, 0) << mode;
  }
  EXPECT_EQ(MsgToProtocolMsg(msg).SessionName, "sess");
}

TEST(MessageConversionTest, FromRecord) {
  ProtoMessage pm = FullRecord();
  pm.NeedAck = true;
  pm.DeliveryMode = 1;
  // DeliveryMode and SessionName do not reach the message; NeedReply, NeedAck, the shared maps and
  // the decoded body do.
  auto msg = ProtocolMsgToMsg(pm);
  ASSERT_TRUE(msg.has_value()) << msg.error().Text();
  EXPECT_EQ((*msg)->ID, 7u);
  EXPECT_TRUE((*msg)->NeedReply);
  EXPECT_TRUE((*msg)->NeedAck);
  EXPECT_EQ((*msg)->Body, "hi");
  EXPECT_EQ((*msg)->SessionName, "");
  EXPECT_EQ((*msg)->TopicAttribute, pm.TopicAttribute);
  EXPECT_EQ((*msg)->GetAppProps(), pm.AppProps);

  pm.Body = "";
  auto empty = ProtocolMsgToMsg(pm);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->Body, "");

  // A body text that is not base64 is refused, not cut.
  for (const char* body : {"aGk", "aG!=", "aGk=aGk"}) {
    // Covers missing padding, a bad character and text after the padding.
    pm.Body = body;
    auto bad = ProtocolMsgToMsg(pm);
    ASSERT_FALSE(bad.has_value()) << body;
    EXPECT_EQ(bad.error().code(), "SY99999999");
    EXPECT_NE(bad.error().Text().find("base64"), std::string::npos);
  }
}

// The largest ID, an empty property key and binary body bytes come back intact through both the
// binary and base64 forms.
TEST(MessageConversionTest, RoundTripThroughBothForms) {
  Message msg;
  msg.ID = 0xFFFFFFFFFFFFFFFF;
  msg.TopicAttribute = Map({{"type", "OPS"}, {"id", "ev1"}});
  msg.SetAppProperty("traceId", "t-1");
  msg.SetAppProperty("", "empty key");
  msg.Body = B({0, 1, 2, 255}) + "body";
  ProtoMessage pm = MsgToProtocolMsg(msg);
  for (const auto& read : {Bytes2protoMsg(ProtoMsg2BytesCompatible(pm, nullptr, true)),
                           String2protoMsg(ProtoMsg2String(pm, nullptr))}) {
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    auto back = ProtocolMsgToMsg(*read);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ((*back)->ID, msg.ID);
    EXPECT_EQ(*(*back)->TopicAttribute, *msg.TopicAttribute);
    EXPECT_EQ(*(*back)->GetAppProps(), *msg.GetAppProps());
    EXPECT_EQ((*back)->Body, msg.Body);
  }
}

// The one-pass writer and the readers that decode in place give the same
// bytes and records as the step-by-step ones, for bodies of every length
// modulo 3 (the base64 carry) and one longer than the writer's pieces.
TEST(FrameTest, InPlaceReadersAndOnePassWriterMatchTheStepwiseOnes) {
  // 100000 bytes exceed the writer's 48 KiB pieces, so the body's base64 is built from three
  // pieces.
  for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 100000u}) {
    SCOPED_TRACE(size);
    Message msg;
    msg.ID = 42;
    msg.TopicAttribute = Map({{"type", "OPS"}});
    msg.SetAppProperty("k", "v");
    for (std::size_t k = 0; k < size; ++k) msg.Body += static_cast<char>(k * 7);
    ProtoMessage pm = MsgToProtocolMsg(msg);
    const std::string bytes = ProtoMsg2BytesCompatible(pm, nullptr, true);
    const std::string text = ProtoMsg2StringCompatible(pm, nullptr, true);
    EXPECT_EQ(MsgToFrame(msg, false), bytes);
    EXPECT_EQ(MsgToFrame(msg, true), text);
    // The owned readers get copies, since each takes its input and may leave it moved-from.
    for (auto read : {Bytes2protoMsgOwned(std::string(bytes)),
                      String2protoMsgOwned(std::string(text))}) {
      ASSERT_TRUE(read.has_value()) << read.error().Text();
      EXPECT_EQ(read->Body, pm.Body);
      auto back = ProtocolMsgToMsg(std::move(*read));
      ASSERT_TRUE(back.has_value()) << back.error().Text();
      EXPECT_EQ((*back)->Body, msg.Body);
      EXPECT_EQ(*(*back)->GetAppProps(), *msg.GetAppProps());
    }
  }
  // Failures read as with the view forms.
  EXPECT_FALSE(String2protoMsgOwned("AAA$").has_value());
  // Nine bytes still fail: the owned path falls back to the view reader for short input.
  EXPECT_FALSE(Bytes2protoMsgOwned("abcdefghi").has_value());
  ProtoMessage bad;
  // Not base64, so the in-place decoder fails and the record overload returns that failure.
  bad.Body = "@@@@";
  EXPECT_FALSE(ProtocolMsgToMsg(std::move(bad)).has_value());
}

}  // namespace
}  // namespace kit
