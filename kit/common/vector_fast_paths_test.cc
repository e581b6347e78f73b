// The sixteen-byte checks for short JSON texts and the shuffling base64
// encoder against one-byte-at-a-time forms of the same functions.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/base64.h"
#include "kit/common/text.h"

namespace kit {
namespace {

// A byte is copied as it is when it is printable ASCII other than the quote
// and the backslash (and, HTML-safe, other than <, > and &).
bool StandardIsPlain(std::string_view s, bool html_safe) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    if (html_safe && (c == '<' || c == '>' || c == '&')) return false;
  }
  return true;
}

// Every length from 0 to 80 with each position holding each kind of byte
// that matters, the text standing at the very end of its own allocation so
// that a read past it shows under the address sanitizer.
TEST(ShortJsonTextFastPath, EveryLengthAndPosition) {
  const std::string specials = std::string("\"\\<>&\n\x01\x1f\x7f\x80\xC3\xFF ~", 14);
  for (std::size_t len = 0; len <= 80; ++len) {
    for (std::size_t at = 0; at <= len; ++at) {
      for (const char special : specials) {
        std::string text(len, 'a');
        if (at < len) text[at] = special;
        const std::vector<char> exact(text.begin(), text.end());
        const std::string_view s(exact.data(), exact.size());
        for (bool html : {false, true}) {
          ASSERT_EQ(IsPlainJsonText(s, html), StandardIsPlain(s, html))
              << "len=" << len << " at=" << at << " byte=" << int(special) << " html=" << html;
          std::string out = "x";
          AppendJsonEscaped(out, s, html);
          if (StandardIsPlain(s, html)) {
            ASSERT_EQ(out, "x" + text);
          } else {
            ASSERT_NE(out, "x" + text) << "len=" << len << " at=" << at;
          }
        }
      }
    }
  }
}

TEST(ShortJsonTextFastPath, RandomTexts) {
  std::mt19937 rng(2201);
  const std::string pool = std::string("aZ09 -_:.\"\\<>&\n\t\x01\x7f\xC3\xA9", 21);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t len = rng() % 48;
    // Mostly plain texts, as names and identifiers are, with a rare odd byte.
    for (std::size_t i = 0; i < len; ++i) {
      text += rng() % 16 == 0 ? pool[rng() % pool.size()] : static_cast<char>('a' + rng() % 26);
    }
    for (bool html : {false, true}) {
      ASSERT_EQ(IsPlainJsonText(text, html), StandardIsPlain(text, html)) << text;
      if (StandardIsPlain(text, html)) {
        std::string out;
        AppendJsonEscaped(out, text, html);
        ASSERT_EQ(out, text);
      }
    }
  }
}

// Base64 one character at a time, as the standard writes it.
std::string StandardBase64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const auto a = static_cast<unsigned char>(in[i]);
    const auto b = static_cast<unsigned char>(in[i + 1]);
    const auto c = static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[a >> 2];
    out += kAlphabet[((a & 3) << 4) | (b >> 4)];
    out += kAlphabet[((b & 15) << 2) | (c >> 6)];
    out += kAlphabet[c & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    const auto a = static_cast<unsigned char>(in[i]);
    const auto b = rest > 1 ? static_cast<unsigned char>(in[i + 1]) : 0;
    out += kAlphabet[a >> 2];
    out += kAlphabet[((a & 3) << 4) | (b >> 4)];
    out += rest > 1 ? kAlphabet[(b & 15) << 2] : '=';
    out += '=';
  }
  return out;
}

// Long inputs go twelve bytes a step: every length around the steps, every
// byte value in every position of a step, and random bytes, each input at
// the end of its own allocation, whole and streamed in uneven pieces.
TEST(Base64VectorFastPath, SameAsReference) {
  std::mt19937 rng(22);
  std::vector<std::string> inputs;
  for (std::size_t len = 0; len <= 200; ++len) {
    std::string in;
    for (std::size_t i = 0; i < len; ++i) in += static_cast<char>(rng() % 256);
    inputs.push_back(in);
  }
  for (int v = 0; v < 256; ++v) {
    for (std::size_t at = 0; at < 16; ++at) {
      std::string in(31, '\0');
      in[at] = static_cast<char>(v);
      in[at + 12] = static_cast<char>(255 - v);
      inputs.push_back(in);
    }
  }
  for (const std::string& in : inputs) {
    const std::vector<char> exact(in.begin(), in.end());
    const std::string_view s(exact.data(), exact.size());
    const std::string want = StandardBase64(in);
    ASSERT_EQ(Base64Encode(s), want) << "len=" << in.size();
    std::string out = "head:";
    Base64Encoder enc(out);
    for (std::size_t at = 0, piece = 1; at < s.size(); at += piece, piece = piece * 3 % 41 + 1) {
      enc.Add(s.substr(at, piece));
    }
    enc.Finish();
    ASSERT_EQ(out, "head:" + want) << "len=" << in.size();
    auto back = Base64Decode(want);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(*back, in);
  }
}

}  // namespace
}  // namespace kit
