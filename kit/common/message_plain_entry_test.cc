// Map entries whose name and value need no escapes are written in one step;
// the message's JSON text (and its escaped form) must be what writing each
// piece through the escaper gives, with room left for the caller's tail.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kit/common/message.h"
#include "kit/common/text.h"

namespace kit {
namespace {

std::string MapByPieces(const StringMap* m, Message::ShownProperty shown) {
  if (m == nullptr) return "null";
  std::string out = "{";
  bool first = true;
  std::string scratch;
  for (const auto& [k, v] : *m) {
    if (!first) out += ',';
    first = false;
    const Message::ShownEntry e = shown != nullptr ? shown(k, v, scratch) : Message::ShownEntry{k, v};
    out += '"' + JsonEscape(e.key, true) + "\":\"" + JsonEscape(e.value, true) + '"';
  }
  return out + "}";
}

std::string MessageByPieces(const Message& msg, std::string_view body,
                            Message::ShownProperty shown) {
  return "{\"ID\":" + std::to_string(msg.ID) +
         ",\"TopicAttribute\":" + MapByPieces(msg.TopicAttribute.get(), shown) +
         ",\"RequestURL\":\"\",\"NeedReply\":" + (msg.NeedReply ? "true" : "false") +
         ",\"NeedAck\":false,\"SessionName\":\"" + JsonEscape(msg.SessionName, true) +
         "\",\"AppProps\":" + MapByPieces(msg.GetAppProps().get(), shown) + ",\"Body\":\"" +
         JsonEscape(body, true) + "\"}";
}

// Hides the values under names starting with "x", and the names starting
// with "xx".
Message::ShownEntry HideValuesOfX(std::string_view key, std::string_view value, std::string&) {
  return {key.starts_with("xx") ? std::string_view("******") : key,
          !key.empty() && key[0] == 'x' ? std::string_view("******") : value};
}

std::string RandomText(std::mt19937& rng) {
  static const std::string kOdd = std::string("\"\\<>&\n\x01\xC3\xA9\xE2\x80\xA8\xFF", 13);
  std::string s;
  for (std::size_t i = 0, n = rng() % 20; i < n; ++i) {
    s += rng() % 10 == 0 ? kOdd[rng() % kOdd.size()] : static_cast<char>('a' + rng() % 26);
  }
  return s;
}

TEST(MessagePlainEntry, SameAsWritingEachPiece) {
  std::mt19937 rng(2204);
  for (int round = 0; round < 3000; ++round) {
    Message msg;
    msg.ID = static_cast<std::int64_t>(rng() % 1000);
    msg.NeedReply = rng() % 2 == 0;
    msg.SessionName = RandomText(rng);
    if (rng() % 5 != 0) {
      for (std::size_t n = rng() % 4; n > 0; --n)
        msg.SetTopicValue(RandomText(rng), RandomText(rng));
      if (!msg.TopicAttribute) msg.TopicAttribute = std::make_shared<StringMap>();
    }
    for (std::size_t n = rng() % 6; n > 0; --n) {
      msg.SetAppProperty((rng() % 3 == 0 ? (rng() % 2 == 0 ? "xx" : "x") : "") + RandomText(rng), RandomText(rng));
    }
    const std::string body = RandomText(rng);
    // The caller's tail fits in the room made for the form.
    const std::size_t tail = rng() % 64;
    auto add_tail = [tail](std::string& s) {
      const char* const at = s.data();
      s.append(tail, '}');
      EXPECT_EQ(s.data(), at) << "no room for a tail of " << tail;
      s.resize(s.size() - tail);
    };
    for (Message::ShownProperty shown : {Message::ShownProperty(nullptr), &HideValuesOfX}) {
      const std::string want = MessageByPieces(msg, body, shown);
      std::string out = "> ";
      msg.AppendJson(out, body, shown, tail);
      add_tail(out);
      ASSERT_EQ(out, "> " + want);
      std::string text = "> ";
      msg.AppendJsonAsText(text, body, shown, tail);
      add_tail(text);
      ASSERT_EQ(text, "> " + JsonEscape(want, false));
    }
  }
}

}  // namespace
}  // namespace kit
