#include "kit/masker/leaf.h"

#include <cstdint>
#include <cstring>

#include "kit/common/text.h"

namespace kit::masker::leaf {
namespace {

// What a byte is, looked up once per byte.
enum : std::uint8_t {
  kUpper = 1,       // an ASCII upper-case letter (or the Kelvin sign, once folded)
  kLower = 2,       // an ASCII lower-case letter (or the long s, once folded)
  kAlnum = 4,       // an ASCII letter or digit
  kPlain = 8,       // what a plain name is written with
  kScheme = 16,     // what a URL's scheme is written with
  kLastLetter = 32  // ends some word looked for
};

constexpr std::string_view kSecretWords[] = {"password",  "passwd",     "secret",
                                             "token",     "signature",  "passphrase",
                                             "authorization", "cookie"};
// The first parts of the compounds ending in "key", which may be written
// with "_", "-", "." or a blank before the "key".
constexpr std::string_view kKeyCompounds[] = {"private", "encrypt", "access", "api"};
constexpr std::string_view kKey = "key";
constexpr std::string_view kShortWords[] = {"pwd", "pass", "auth", "credential", "credentials"};

struct ByteTable {
  char folded[256] = {};
  std::uint8_t flags[256] = {};
  constexpr ByteTable() {
    for (int c = 0; c < 256; ++c) {
      const bool upper = c >= 'A' && c <= 'Z';
      const bool lower = c >= 'a' && c <= 'z';
      const bool digit = c >= '0' && c <= '9';
      folded[c] = static_cast<char>(upper ? c - 'A' + 'a' : c);
      std::uint8_t f = 0;
      if (upper) f |= kUpper;
      if (lower) f |= kLower;
      if (upper || lower || digit) f |= kAlnum | kPlain | kScheme;
      if (c == '-' || c == '_' || c == '.') f |= kPlain;
      if (c == '+' || c == '-' || c == '.') f |= kScheme;
      flags[c] = f;
    }
    auto last = [&](std::string_view w) {
      const auto l = static_cast<unsigned char>(w.back());
      flags[l] |= kLastLetter;
      flags[l - 'a' + 'A'] |= kLastLetter;
    };
    for (std::string_view w : kSecretWords) last(w);
    for (std::string_view w : kShortWords) last(w);
    last(kKey);
  }
};
constexpr ByteTable kBytes;

bool IsHexDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(unsigned char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

bool EndsAuthority(unsigned char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '"' || c < 0x20 || c == 0x7f;
}

// Reads the forms of one leaf, one byte at a time, and notes the signs of a
// secret in them. `OnUrl(begin, at)` is called for the user information
// [begin, at) of each URL that ends it cleanly, in order.
template <class OnUrl>
class Scanner {
 public:
  Scanner(bool words, OnUrl on_url) : words_(words), on_url_(on_url) {}

  // A new form; `url`: whether it may hold an "@" (else the user
  // information is not looked for).
  void Begin(bool url) {
    url_ = url;
    n_ = 0;
    held_ = 0;
    pending_ = false;
    await_ = false;
    form_secret_ = false;
    plain_ = true;
    bytes_ = 0;
    colon_ = false;
    ResetRun();
    state_ = kText;
  }

  void Put(unsigned char c, bool escaped, std::size_t pos) {
    ++bytes_;
    if (url_) PutUrl(c, escaped, pos);
    if (!words_) return;
    plain_ = plain_ && (kBytes.flags[c] & kPlain) != 0;
    PutFolding(c);
  }

  void End() {
    if (url_ && state_ == kAuthority) FinishAuthority();
    if (!words_) return;
    FlushHeld();
    if (pending_) signs_ |= kShortWord;
    pending_ = false;
    if (plain_ && form_secret_ && bytes_ > 0) signs_ |= kNamesSecret;
  }

  unsigned signs() const { return signs_; }
  void Add(unsigned sign) { signs_ |= sign; }

 private:
  struct Ch {
    char folded;
    std::uint8_t flags;
  };

  // ---- letters, folded as they are read ----

  // The two characters beyond ASCII that fold to an ASCII letter: the
  // Kelvin sign (E2 84 AA) to "k", the long s (C5 BF) to "s".
  void PutFolding(unsigned char c) {
    if (held_ == 0) {
      if (c == 0xE2 || c == 0xC5) {
        hold_[held_++] = c;
        return;
      }
      PutChar(Ch{kBytes.folded[c], kBytes.flags[c]});
      return;
    }
    if (held_ == 1 && hold_[0] == 0xC5 && c == 0xBF) {
      held_ = 0;
      PutChar(Ch{'s', kLower});
      return;
    }
    if (held_ == 1 && hold_[0] == 0xE2 && c == 0x84) {
      hold_[held_++] = c;
      return;
    }
    if (held_ == 2 && c == 0xAA) {
      held_ = 0;
      PutChar(Ch{'k', kUpper});
      return;
    }
    FlushHeld();
    PutFolding(c);
  }

  void FlushHeld() {
    for (int k = 0; k < held_; ++k) PutChar(Ch{static_cast<char>(hold_[k]), 0});
    held_ = 0;
  }

  // The k-th character back (0: the last one put).
  const Ch& Back(std::size_t k) const { return ring_[(n_ - 1 - k) & (kRing - 1)]; }

  bool EndsWith(std::string_view w, std::size_t skip = 0) const {
    if (n_ < w.size() + skip) return false;
    for (std::size_t k = 0; k < w.size(); ++k) {
      if (Back(skip + k).folded != w[w.size() - 1 - k]) return false;
    }
    return true;
  }

  void PutChar(Ch ch) {
    if (await_) {
      if (ch.folded == '=' || ch.folded == ':') signs_ |= kMarkedShortWord;
      await_ = await_ && (ch.folded == ' ' || ch.folded == '\t');
    }
    if (pending_) {
      pending_ = false;
      if ((ch.flags & kAlnum) == 0 || (ch.flags & kUpper) != 0) {
        signs_ |= kShortWord;
        if (ch.folded == '=' || ch.folded == ':' || (quoted_ && ch.folded == '"')) {
          signs_ |= kMarkedShortWord;
        } else if (ch.folded == ' ' || ch.folded == '\t') {
          await_ = true;
        }
      }
    }
    ring_[n_++ & (kRing - 1)] = ch;
    if ((kBytes.flags[static_cast<unsigned char>(ch.folded)] & kLastLetter) == 0) return;
    LastLetter(ch.folded);
  }

  void LastLetter(char last) {
    for (std::string_view w : kSecretWords) {
      if (w.back() == last && EndsWith(w)) {
        Secret();
        return;
      }
    }
    if (last == 'y' && EndsWith(kKey)) {
      for (std::string_view first : kKeyCompounds) {
        if (EndsWith(first, kKey.size())) {
          Secret();
          return;
        }
        const std::size_t sep = kKey.size();
        if (n_ > sep) {
          const char s = Back(sep).folded;
          if ((s == '_' || s == '-' || s == '.' || s == ' ') && EndsWith(first, sep + 1)) {
            Secret();
            return;
          }
        }
      }
      ShortWord(kKey.size());
      return;
    }
    for (std::string_view w : kShortWords) {
      if (w.back() == last && EndsWith(w)) {
        ShortWord(w.size());
        return;
      }
    }
  }

  void Secret() {
    signs_ |= kSecretWord;
    form_secret_ = true;
  }

  // A short word of `len` letters has just ended: it counts when it starts
  // a word (no ASCII letter or digit before it, or a change of case: "tlsKey",
  // "TLSKey") and, once the next character is read, ends one.
  void ShortWord(std::size_t len) {
    const Ch& first = Back(len - 1);
    const Ch& second = Back(len - 2);
    const Ch* before = n_ > len ? &Back(len) : nullptr;
    const bool starts = before == nullptr || (before->flags & kAlnum) == 0 ||
                        ((first.flags & kUpper) != 0 &&
                         ((before->flags & kLower) != 0 || (second.flags & kLower) != 0));
    if (!starts) return;
    pending_ = true;
    quoted_ = before != nullptr && before->folded == '"';
  }

  // ---- user information ----

  void ResetRun() {
    run_letter_ = false;
    run_clean_letter_ = false;
  }

  void PutUrl(unsigned char c, bool escaped, std::size_t pos) {
    switch (state_) {
      case kColon:
        if (c == '/') {
          clean_ = clean_ && !escaped;
          state_ = kSlash;
          return;
        }
        state_ = kText;
        break;
      case kSlash:
        if (c == '/') {
          clean_ = clean_ && !escaped;
          state_ = kAuthority;
          ats_ = 0;
          authority_ = pos + 1;
          return;
        }
        state_ = kText;
        break;
      case kAuthority:
        if (!EndsAuthority(c)) {
          if (c == '@') {
            ++ats_;
            at_ = pos;
            at_clean_ = clean_ && !escaped;
          }
          if (escaped) clean_ = false;
          return;
        }
        FinishAuthority();
        state_ = kText;
        break;
      case kText:
        break;
    }
    if (c == '@') {
      if (colon_) signs_ |= kUserInfo;
      ResetRun();
      return;
    }
    if (c == ':') {
      colon_ = true;
      if (run_letter_) {
        state_ = kColon;
        clean_ = run_clean_letter_ && !escaped;
      }
      ResetRun();
      return;
    }
    const std::uint8_t f = kBytes.flags[c];
    if ((f & kScheme) == 0) {
      ResetRun();
      return;
    }
    const bool letter = (f & (kUpper | kLower)) != 0;
    if (escaped) {
      run_clean_letter_ = false;
    } else if (letter) {
      run_clean_letter_ = true;
    }
    run_letter_ = run_letter_ || letter;
  }

  // The authority of a URL has ended: its last "@" ends the user
  // information; any other "@" in it has the scheme's ":" before it.
  void FinishAuthority() {
    if (ats_ == 0) return;
    if (ats_ > 1 || !at_clean_) {
      signs_ |= kUserInfo;
      return;
    }
    if (at_ > authority_) on_url_(authority_, at_);
  }

  static constexpr std::size_t kRing = 32;

  const bool words_;
  OnUrl on_url_;
  unsigned signs_ = 0;
  bool url_ = false;
  std::size_t bytes_ = 0;

  Ch ring_[kRing] = {};
  std::size_t n_ = 0;
  unsigned char hold_[2] = {};
  int held_ = 0;
  bool pending_ = false;
  bool quoted_ = false;
  bool await_ = false;
  bool form_secret_ = false;
  bool plain_ = true;

  enum { kText, kColon, kSlash, kAuthority } state_ = kText;
  bool colon_ = false;
  bool run_letter_ = false;
  bool run_clean_letter_ = false;
  bool clean_ = false;
  int ats_ = 0;
  bool at_clean_ = false;
  std::size_t authority_ = 0;
  std::size_t at_ = 0;
};

// A leaf as written: a backslash and a percent escape are what a URL that
// ends cleanly is written without.
template <class S>
void FeedWritten(S& s, std::string_view text) {
  s.Begin(std::memchr(text.data(), '@', text.size()) != nullptr);
  std::size_t percent = 0;  // bytes left of a percent escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < text.size() &&
        IsHexDigit(static_cast<unsigned char>(text[i + 1])) &&
        IsHexDigit(static_cast<unsigned char>(text[i + 2]))) {
      percent = 3;
    }
    s.Put(c, c == '\\' || percent > 0, i);
    if (percent > 0) --percent;
  }
  s.End();
}

void AppendUtf8(char32_t cp, auto&& emit) {
  std::string bytes;
  AppendRune(bytes, cp);
  for (char b : bytes) emit(static_cast<unsigned char>(b), true);
}

// The JSON escapes of a string's content read, as the decoder reads them
// (an escape that is not one is kept as written); `emit(byte, escaped)`.
void DecodeJson(std::string_view s, auto&& emit) {
  const auto hex4 = [&](std::size_t at, char32_t& cp) {
    if (at + 4 > s.size()) return false;
    cp = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const auto c = static_cast<unsigned char>(s[k]);
      if (!IsHexDigit(c)) return false;
      cp = cp * 16 + static_cast<char32_t>(HexValue(c));
    }
    return true;
  };
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      emit(static_cast<unsigned char>(s[i++]), false);
      continue;
    }
    const char e = s[i + 1];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      default: break;
    }
    if (plain != 0) {
      emit(static_cast<unsigned char>(plain), true);
      i += 2;
      continue;
    }
    char32_t cp = 0;
    if (e != 'u' || !hex4(i + 2, cp)) {
      emit('\\', false);
      ++i;
      continue;
    }
    i += 6;
    if (cp >= 0xD800 && cp < 0xDC00) {
      char32_t low = 0;
      if (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u' && hex4(i + 2, low) &&
          low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    AppendUtf8(cp, emit);
  }
}

// Escapes read however deep they are nested (a JSON document in a string,
// escaped again): a run of backslashes before "uXXXX" stands for that
// character (one that reads as a backslash goes on with the run,
// "\\u005Cu0070"), a run before any other byte is dropped. Reading more
// than the decoder would is acceptable here, missing a word is not: where
// a read backslash is followed by a "u" or hex digit that is itself an
// escape ("\\u005C\\u0075..."), which this pass does not spell out,
// `unread` is set.
void ReadNested(std::string_view text, bool& unread, auto&& emit) {
  const auto hex4 = [&](std::size_t at, char32_t& cp) {
    if (at + 4 > text.size()) return false;
    cp = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const auto c = static_cast<unsigned char>(text[k]);
      if (!IsHexDigit(c)) return false;
      cp = cp * 16 + static_cast<char32_t>(HexValue(c));
    }
    return true;
  };
  bool after_run = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\') {
      emit(static_cast<unsigned char>(text[i++]), after_run);
      after_run = false;
      continue;
    }
    bool after_backslash = false;
    after_run = true;
    for (;;) {
      const std::size_t run = i;
      while (i < text.size() && text[i] == '\\') ++i;
      if (after_backslash && i < text.size() && text[i] == 'u' &&
          text.substr(i + 1, 4).find('\\') != std::string_view::npos) {
        unread = true;
      }
      char32_t cp = 0;
      if (i >= text.size() || text[i] != 'u' || !hex4(i + 1, cp)) break;
      i += 5;
      if (after_backslash && i - 5 > run && cp == 'u') unread = true;
      if (cp != '\\') {
        AppendUtf8(cp, emit);
        after_run = false;
        break;
      }
      after_backslash = true;
    }
  }
}

void PercentDecode(std::string_view s, auto&& emit) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%' && i + 2 < s.size() && IsHexDigit(static_cast<unsigned char>(s[i + 1])) &&
        IsHexDigit(static_cast<unsigned char>(s[i + 2]))) {
      emit(static_cast<unsigned char>(HexValue(static_cast<unsigned char>(s[i + 1])) * 16 +
                                      HexValue(static_cast<unsigned char>(s[i + 2]))),
           true);
      i += 2;
    } else {
      emit(c, false);
    }
  }
}

bool HasBackslash(std::string_view s) { return std::memchr(s.data(), '\\', s.size()) != nullptr; }

bool HasPercent(std::string_view s) {
  for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    if (i + 2 < s.size() && IsHexDigit(static_cast<unsigned char>(s[i + 1])) &&
        IsHexDigit(static_cast<unsigned char>(s[i + 2]))) {
      return true;
    }
  }
  return false;
}

struct NoUrls {
  void operator()(std::size_t, std::size_t) const {}
};

// Feeds the form that `read` emits to `s`, keeping it in `keep` when given.
template <class S, class Read>
void FeedForm(S& s, std::string* keep, Read&& read) {
  s.Begin(true);
  std::size_t pos = 0;
  read([&](unsigned char c, bool escaped) {
    s.Put(c, escaped, pos++);
    if (keep != nullptr) *keep += static_cast<char>(c);
  });
  s.End();
}

// The nested reading of `text` when it holds a backslash, then its
// percent-decoded form (and that form's nested reading) when it holds a
// percent escape. At most one form beside `text` is held.
template <class S>
void FeedDerived(S& s, std::string_view text) {
  const auto nested = [&](std::string_view from) {
    if (!HasBackslash(from)) return;
    bool unread = false;
    FeedForm(s, nullptr, [&](auto&& emit) { ReadNested(from, unread, emit); });
    if (unread) s.Add(kUnread);
  };
  nested(text);
  if (!HasPercent(text)) return;
  std::string decoded;
  decoded.reserve(text.size());
  FeedForm(s, &decoded, [&](auto&& emit) { PercentDecode(text, emit); });
  nested(decoded);
}

}  // namespace

unsigned SignsOf(std::string_view text, Written written) {
  Scanner s(true, NoUrls{});
  FeedWritten(s, text);
  if (written == Written::kJsonString && HasBackslash(text)) {
    std::string decoded;
    decoded.reserve(text.size());
    FeedForm(s, &decoded, [&](auto&& emit) { DecodeJson(text, emit); });
    FeedDerived(s, decoded);
  } else {
    FeedDerived(s, text);
  }
  return s.signs();
}

bool IsPlainName(std::string_view name) {
  for (char c : name) {
    if ((kBytes.flags[static_cast<unsigned char>(c)] & kPlain) == 0) return false;
  }
  return true;
}

bool AppendUrlsMasked(std::string& out, std::string_view text) {
  if (std::memchr(text.data(), '@', text.size()) == nullptr) return false;
  std::size_t copied = 0;
  bool any = false;
  auto mask = [&](std::size_t begin, std::size_t at) {
    any = true;
    out.append(text.substr(copied, begin - copied));
    out.append("******");
    copied = at;
  };
  Scanner<decltype(mask)&> s(false, mask);
  FeedWritten(s, text);
  if (any) out.append(text.substr(copied));
  return any;
}

}  // namespace kit::masker::leaf
