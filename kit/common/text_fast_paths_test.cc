// The direct JSON escaper (once and twice), the table-driven base64 encoder
// and the per-second time text against the plain forms they replaced, kept
// here as the reference.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/base64.h"
#include "kit/common/text.h"

namespace kit {
namespace {

// The escaper as it was for every length: one byte at a time.
std::string ReferenceEscape(std::string_view s, bool html_safe) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (html_safe && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    const int n = DecodeRune(s, i, cp);
    if (n == 1 && cp == 0xFFFD) {
      out += "\xEF\xBF\xBD";
    } else if (html_safe && (cp == 0x2028 || cp == 0x2029)) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// The forms a text is escaped in: once without and with the HTML escapes,
// and HTML-safe then once more (a JSON text inside a log line's message),
// each with its reference and its size.
struct EscapeForm {
  const char* name;
  std::string (*reference)(std::string_view);
  void (*append)(std::string&, std::string_view);
  std::size_t (*size)(std::string_view);
};
const EscapeForm kEscapeForms[] = {
    {"once", [](std::string_view s) { return ReferenceEscape(s, false); },
     [](std::string& out, std::string_view s) { AppendJsonEscaped(out, s, false); },
     [](std::string_view s) { return JsonEscapedSize(s, false); }},
    {"html", [](std::string_view s) { return ReferenceEscape(s, true); },
     [](std::string& out, std::string_view s) { AppendJsonEscaped(out, s, true); },
     [](std::string_view s) { return JsonEscapedSize(s, true); }},
    {"twice", [](std::string_view s) { return ReferenceEscape(ReferenceEscape(s, true), false); },
     AppendJsonEscapedTwice, JsonEscapedTwiceSize},
};

// Each input escaped after texts of several lengths into several rooms (the
// capacity left), so that the output runs out of room at every kind of
// byte; what fits in the room is written without a new buffer. With
// `every_room`, every room up to the whole output's size, so that the
// first round of writing ends at each character.
void ExpectSameEscape(std::string_view in, bool every_room = false) {
  for (const EscapeForm& form : kEscapeForms) {
    const std::string want = form.reference(in);
    EXPECT_EQ(form.size(in), want.size()) << form.name;
    std::vector<std::size_t> rooms = {0, 3, 100, 5000, want.size(), want.size() + 1};
    if (!want.empty()) rooms.push_back(want.size() - 1);
    for (std::size_t room = 0; every_room && room < want.size(); ++room) rooms.push_back(room);
    for (std::size_t prefix : {0, 1, 7, 200}) {
      for (std::size_t room : rooms) {
        if (room < want.size() && room > 100 && prefix != 7) continue;  // swept once is enough
        // Capacity exactly prefix + room (or the inline buffer's).
        std::string out(prefix + room, 'p');
        out.resize(prefix);
        const char* const buffer = out.data();
        const bool fits = out.capacity() - out.size() >= want.size();
        form.append(out, in);
        ASSERT_EQ(out, std::string(prefix, 'p') + want)
            << form.name << " prefix=" << prefix << " room=" << room;
        if (fits) {
          EXPECT_EQ(out.data(), buffer)
              << form.name << " grew although it fit: prefix=" << prefix << " room=" << room;
        }
      }
    }
  }
  for (bool html : {false, true}) EXPECT_EQ(JsonEscape(in, html), ReferenceEscape(in, html));
}

TEST(JsonEscapeFastPath, TableOfInputs) {
  const std::string long_ascii(1000, 'a');
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  const std::vector<std::string> inputs = {
      "",
      "a",
      "plain ascii text of more than thirty-two bytes, no escapes",
      long_ascii,
      long_ascii + "\"",
      "\"" + long_ascii,
      R"([API] - [X] - request: {"ID":7,"AppProps":{"traceId":"abc","x":"a\"b"},"Body":"{}"})",
      "back\\slash and \"quotes\" at the end of a long line \"",
      "\n\r\t\b\f\x01\x1f\x7f control bytes in a line of some length \x02",
      std::string("nul\0inside a text long enough to go the direct way", 51),
      "<script>&amp;</script> and more text to make it long enough",
      "\xE2\x80\xA8 and \xE2\x80\xA9 line separators in a longer text",
      "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 and more text for the length",
      "invalid \xFF\xFE bytes \xC3 cut \xE4\xB8 in a text that is long enough",
      "overlong \xC0\xAF and surrogate \xED\xA0\x80 in a text that is long enough",
      std::string(60, '\x01'),
      std::string(40, '"') + std::string(40, '\xE2'),
      every_byte,
      every_byte + every_byte + long_ascii,
  };
  for (const auto& in : inputs) ExpectSameEscape(in, /*every_room=*/true);
  // A line separator, a cut sequence, a quote, a four-byte character and a
  // lone lead byte at each place in a run of sixteen bytes.
  for (std::size_t at = 0; at <= 16; ++at) {
    ExpectSameEscape(std::string(at, 'a') + "\xE2\x80\xA8\xE2\x82\"\xF0\x9F\x98\x80\xC3" +
                         std::string(40, 'b') + "\x80\xBF",
                     /*every_room=*/true);
  }
}

TEST(JsonEscapeFastPath, RandomInputs) {
  std::mt19937 rng(22);
  // Bytes drawn mostly from the ones that matter to the escaper.
  const std::string pool =
      std::string("aZ09 \"\\<>&\n\t\x01\x7f") + "\xC3\xA9\xE2\x80\xA8\xFF\xF0\x9F";
  for (int round = 0; round < 400; ++round) {
    std::string in;
    const std::size_t len = rng() % 300;
    for (std::size_t i = 0; i < len; ++i) {
      in += rng() % 3 == 0 ? static_cast<char>(rng() % 256) : pool[rng() % pool.size()];
    }
    ExpectSameEscape(in);
  }
}

// Base64 one character at a time, as the standard writes it.
std::string ReferenceBase64(std::string_view in) {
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
  if (i + 1 == in.size()) {
    const auto a = static_cast<unsigned char>(in[i]);
    out += kAlphabet[a >> 2];
    out += kAlphabet[(a & 3) << 4];
    out += "==";
  } else if (i + 2 == in.size()) {
    const auto a = static_cast<unsigned char>(in[i]);
    const auto b = static_cast<unsigned char>(in[i + 1]);
    out += kAlphabet[a >> 2];
    out += kAlphabet[((a & 3) << 4) | (b >> 4)];
    out += kAlphabet[(b & 15) << 2];
    out += '=';
  }
  return out;
}

TEST(Base64FastPath, SameAsReferenceWholeAndStreamed) {
  std::mt19937 rng(22);
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  std::vector<std::string> inputs = {every_byte, every_byte + every_byte.substr(0, 1),
                                     every_byte + every_byte.substr(0, 2)};
  for (std::size_t len = 0; len < 100; ++len) {
    std::string in;
    for (std::size_t i = 0; i < len; ++i) in += static_cast<char>(rng() % 256);
    inputs.push_back(in);
  }
  for (const auto& in : inputs) {
    const std::string want = ReferenceBase64(in);
    EXPECT_EQ(Base64Encode(in), want);
    // Streamed in pieces of every small size, after text already there.
    for (std::size_t piece = 1; piece <= 7; ++piece) {
      std::string out = "head:";
      Base64Encoder enc(out);
      for (std::size_t at = 0; at < in.size(); at += piece) {
        enc.Add(std::string_view(in).substr(at, piece));
      }
      enc.Finish();
      EXPECT_EQ(out, "head:" + want) << "piece " << piece;
    }
  }
}

// The vector steps (twelve bytes at a time) at every length
// around their edges, each byte value at each place of a step, the text held
// in a buffer of exactly its size so that a read past it shows under the
// address sanitizer.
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
    const std::string want = ReferenceBase64(in);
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

// The time text as it was: every field formatted for each call.
std::string ReferenceRFC3339(SystemTime t) {
  const auto ns = t.time_since_epoch().count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long nanos = static_cast<long>(ns % 1000000000);
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    std::string f = std::to_string(nanos);
    f.insert(0, 9 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += '.' + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                  std::labs(off) / 60 % 60);
    out += buf;
  }
  return out;
}

// Puts TZ back as it was when the test ends.
class ZoneRestore {
 public:
  ZoneRestore() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  ~ZoneRestore() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(RFC3339FastPath, SameTextWithinAndAcrossSecondsAndZones) {
  using std::chrono::nanoseconds;
  ZoneRestore restore;
  // Within one second, across seconds, days and years, and before 1970.
  const std::vector<long long> times = {
      1704067199LL * 1000000000LL + 999999999, 1704067200LL * 1000000000LL,
      1704067200LL * 1000000000LL + 1,         1704067200LL * 1000000000LL + 500000000,
      1704067200LL * 1000000000LL + 120000000, 1704067201LL * 1000000000LL + 10,
      1711846800LL * 1000000000LL + 7,         -1500000001LL,
      0};
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns", "Europe/Berlin"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    for (long long ns : times) {
      const SystemTime t{nanoseconds(ns)};
      const std::string want = ReferenceRFC3339(t);
      EXPECT_EQ(FormatRFC3339Nano(t), want) << zone << " " << ns;
      std::string out = "x";
      AppendRFC3339Nano(out, t);
      EXPECT_EQ(out, "x" + want) << zone << " " << ns;
    }
  }
}

}  // namespace
}  // namespace kit
