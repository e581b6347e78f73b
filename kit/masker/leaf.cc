#include "kit/masker/leaf.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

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
};

constexpr std::string_view kSecretWords[] = {"password",  "passwd",     "secret",
                                             "token",     "signature",  "passphrase",
                                             "authorization", "cookie"};
// The first parts of the compounds ending in "key", which may be written
// with "_", "-", ".", a blank or a tab before the "key".
constexpr std::string_view kKeyCompounds[] = {"private", "encrypt", "access", "api"};
constexpr std::string_view kKey = "key";
constexpr std::string_view kShortWords[] = {"pwd", "pass", "auth", "credential", "credentials"};

// A word's last (up to) eight letters packed as the scanner's tail holds them.
struct Probe {
  std::uint64_t pack = 0;
  std::uint64_t mask = 0;
  std::string_view word;
};
constexpr Probe MakeProbe(std::string_view w) {
  Probe p;
  p.word = w;
  const std::size_t m = w.size() < 8 ? w.size() : 8;
  for (std::size_t k = 0; k < m; ++k) {
    p.pack |= static_cast<std::uint64_t>(static_cast<unsigned char>(w[w.size() - 1 - k])) << (8 * k);
    p.mask |= std::uint64_t{0xFF} << (8 * k);
  }
  return p;
}
// Every word looked for, secret words first, then the short words, "key"
// last; and for each folded letter, the words that end in it (one bit each).
constexpr std::string_view kAllWords[] = {
    kSecretWords[0], kSecretWords[1], kSecretWords[2], kSecretWords[3], kSecretWords[4],
    kSecretWords[5], kSecretWords[6], kSecretWords[7], kShortWords[0],  kShortWords[1],
    kShortWords[2],  kShortWords[3],  kShortWords[4],  kKey};
constexpr std::size_t kFirstShortWord = std::size(kSecretWords);
constexpr std::size_t kKeyWord = std::size(kAllWords) - 1;
static_assert(kFirstShortWord + std::size(kShortWords) == kKeyWord);

struct Probes {
  Probe probe[std::size(kAllWords)] = {};
  std::uint16_t ending[256] = {};
  constexpr Probes() {
    for (std::size_t k = 0; k < std::size(kAllWords); ++k) {
      probe[k] = MakeProbe(kAllWords[k]);
      ending[static_cast<unsigned char>(kAllWords[k].back())] |=
          static_cast<std::uint16_t>(1u << k);
    }
  }
};
constexpr Probes kProbes;
static_assert(std::size(kAllWords) <= 16);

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

// Reads one form of a leaf at a time, one byte at a time, for the words
// looked for, its letters folded as they are read.
class Scanner {
 public:
  bool words_wanted = true;  // else only user information is looked for

  void Begin() {
    n_ = 0;
    tail_ = 0;
    held_ = 0;
    pending_ = false;
    await_ = false;
    form_secret_ = false;
    plain_ = true;
  }

  void Put(unsigned char c) {
    plain_ = plain_ && (kBytes.flags[c] & kPlain) != 0;
    // Once a secret word is found the leaf is hidden: what is left to learn
    // of this form is only whether it is a plain name holding one.
    if ((signs_ & kSecretWord) != 0 && (!plain_ || form_secret_)) return;
    PutFolding(c);
  }

  // What stands before the first byte put is (or is not) written as a plain
  // name.
  void StartPlain(bool plain) {
    plain_ = plain;
  }

  // Whether nothing more in this form can change what the leaf shows.
  bool Settled() const { return (signs_ & kSecretWord) != 0 && !plain_; }

  void End() {
    FlushHeld();
    if (pending_) signs_ |= kShortWord;
    pending_ = false;
    if (plain_ && form_secret_) signs_ |= kNamesSecret;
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
      // A word ends before what is no ASCII letter or digit, or at a change
      // of case ("keyName", not "KEYBOARD").
      if ((ch.flags & kAlnum) == 0 || ((ch.flags & kUpper) != 0 && last_lower_)) {
        signs_ |= kShortWord;
        if (ch.folded == '=' || ch.folded == ':' || (quoted_ && ch.folded == '"')) {
          signs_ |= kMarkedShortWord;
        } else if (ch.folded == ' ' || ch.folded == '\t') {
          await_ = true;
        }
      }
    }
    ring_[n_++ & (kRing - 1)] = ch;
    tail_ = (tail_ << 8) | static_cast<unsigned char>(ch.folded);
    if (kProbes.ending[static_cast<unsigned char>(ch.folded)] == 0) return;
    LastLetter(ch.folded);
  }

  // A letter that ends some word looked for: the last eight letters against
  // each such word, the longer words then compared whole.
  void LastLetter(char last) {
    for (unsigned set = kProbes.ending[static_cast<unsigned char>(last)]; set != 0;
         set &= set - 1) {
      const std::size_t k = static_cast<std::size_t>(std::countr_zero(set));
      const Probe& p = kProbes.probe[k];
      if ((tail_ & p.mask) != p.pack || (p.word.size() > 8 && !EndsWith(p.word))) continue;
      if (k < kFirstShortWord) {
        Secret();
      } else if (k == kKeyWord) {
        KeyEnded();
      } else {
        ShortWord(p.word.size());
      }
      return;
    }
  }

  // "key" has just been read: the end of a compound ("privatekey",
  // "api_key"), else a short word.
  void KeyEnded() {
    for (std::string_view first : kKeyCompounds) {
      if (EndsWith(first, kKey.size())) {
        Secret();
        return;
      }
      const std::size_t sep = kKey.size();
      if (n_ > sep) {
        const char s = Back(sep).folded;
        if ((s == '_' || s == '-' || s == '.' || s == ' ' || s == '\t') &&
            EndsWith(first, sep + 1)) {
          Secret();
          return;
        }
      }
    }
    ShortWord(kKey.size());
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
    last_lower_ = (Back(0).flags & kLower) != 0;
  }

  static constexpr std::size_t kRing = 32;

  unsigned signs_ = 0;

  Ch ring_[kRing] = {};
  std::size_t n_ = 0;
  std::uint64_t tail_ = 0;  // the last eight folded characters, the last lowest
  unsigned char hold_[2] = {};
  int held_ = 0;
  bool pending_ = false;
  bool quoted_ = false;
  bool last_lower_ = false;
  bool await_ = false;
  bool form_secret_ = false;
  bool plain_ = true;

};

// The four hex digits at `at` of `s` as a code point.
bool Hex4(std::string_view s, std::size_t at, char32_t& cp) {
  if (at + 4 > s.size()) return false;
  cp = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if (!IsHexDigit(c)) return false;
    cp = cp * 16 + static_cast<char32_t>(HexValue(c));
  }
  return true;
}

// The character a backslash and `letter` stand for; 0 when they are no
// escape of one letter.
char EscapedLetter(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// The escape that starts at `at` of `s`, read: its length (0 when none
// starts there) and what it stands for, a character or (a percent escape)
// a byte.
struct Escape {
  std::size_t length = 0;
  char32_t cp = 0;
  bool byte = false;
};

// Backslash escapes are those of a JSON string ("\n", "\"", "\u0041",
// a surrogate pair as one character, a lone surrogate as U+FFFD), percent
// escapes a "%" and two hex digits. A backslash before anything else is
// no escape and stays as it is.
Escape EscapeAt(std::string_view s, std::size_t at) {
  Escape e;
  const char c = s[at];
  if (c == '%') {
    if (at + 2 < s.size() && IsHexDigit(static_cast<unsigned char>(s[at + 1])) &&
        IsHexDigit(static_cast<unsigned char>(s[at + 2]))) {
      e.length = 3;
      e.cp = static_cast<char32_t>(HexValue(static_cast<unsigned char>(s[at + 1])) * 16 +
                                   HexValue(static_cast<unsigned char>(s[at + 2])));
      e.byte = true;
    }
    return e;
  }
  if (c != '\\' || at + 1 >= s.size()) return e;
  if (const char plain = EscapedLetter(s[at + 1]); plain != 0) {
    e.length = 2;
    e.cp = static_cast<unsigned char>(plain);
    return e;
  }
  char32_t cp = 0;
  if (s[at + 1] != 'u' || !Hex4(s, at + 2, cp)) return e;
  e.length = 6;
  if (cp >= 0xD800 && cp < 0xDC00) {
    char32_t low = 0;
    const std::size_t next = at + 6;
    if (next + 1 < s.size() && s[next] == '\\' && s[next + 1] == 'u' && Hex4(s, next + 2, low) &&
        low >= 0xDC00 && low < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      e.length = 12;
    } else {
      cp = 0xFFFD;
    }
  }
  e.cp = cp;  // a lone surrogate is written as U+FFFD
  return e;
}

// The two kinds of escape, as bits.
enum EscapeKind : unsigned { kBackslashEscape = 1, kPercentEscape = 2 };

// Finds, left to right, the bytes that may start an escape of one kind
// ("\\" or "%"), by byte searches.
class EscapeStarts {
 public:
  EscapeStarts(std::string_view s, EscapeKind kind) : s_(s), c_(kind == kBackslashEscape ? '\\' : '%') {}
  // The first at or after `from`; the text's size when none.
  std::size_t From(std::size_t from) const {
    if (from >= s_.size()) return s_.size();
    const void* p = std::memchr(s_.data() + from, c_, s_.size() - from);
    return p == nullptr ? s_.size() : static_cast<std::size_t>(static_cast<const char*>(p) - s_.data());
  }

 private:
  std::string_view s_;
  char c_;
};

// The kinds of escape `s` holds.
unsigned EscapeKinds(std::string_view s) {
  unsigned kinds = 0;
  for (const EscapeKind kind : {kBackslashEscape, kPercentEscape}) {
    const EscapeStarts starts(s, kind);
    for (std::size_t i = starts.From(0); i < s.size(); i = starts.From(i + 1)) {
      if (EscapeAt(s, i).length != 0) {
        kinds |= kind;
        break;
      }
    }
  }
  return kinds;
}

// One bit per byte of a read form: read from an escape, at this layer or
// one before.
class Marks {
 public:
  void Reset(std::size_t n) { words_.assign((n + 63) / 64, 0); }
  void Set(std::size_t i) { words_[i / 64] |= std::uint64_t{1} << (i % 64); }
  bool operator[](std::size_t i) const { return ((words_[i / 64] >> (i % 64)) & 1) != 0; }
  // Calls fn(i) for each marked i in [from, to).
  template <class F>
  void ForEach(std::size_t from, std::size_t to, F&& fn) const {
    for (std::size_t w = from / 64; w * 64 < to; ++w) {
      std::uint64_t bits = words_[w];
      if (from > w * 64) bits &= ~std::uint64_t{0} << (from - w * 64);
      if (to < w * 64 + 64) bits &= (std::uint64_t{1} << (to - w * 64)) - 1;
      for (; bits != 0; bits &= bits - 1) {
        fn(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
      }
    }
  }

 private:
  std::vector<std::uint64_t> words_;
};

// A read form of a leaf: its text and its marks.
struct Form {
  std::string text;
  Marks marks;
};

// How many layers of escapes are read beyond the text as it came, each of
// one kind: enough for JSON documents nested three deep in strings, inside
// a query percent-encoded twice, inside a JSON body; each layer is one more
// pass over the leaf, so the test stays linear in its size.
constexpr int kReadLayers = 8;

// One layer read: every escape of one kind in `src` (whose marks are
// `src_marks`, null for the text as it came) read once, as the character it
// stands for, into `dst`. What an escape spells is read at the next layer.
void ReadLayer(std::string_view src, const Marks* src_marks, EscapeKind kind, Form& dst) {
  dst.text.clear();
  dst.text.reserve(src.size());
  dst.marks.Reset(src.size());
  // Bytes [from, to) as they are, with their marks.
  const auto copy = [&](std::size_t from, std::size_t to) {
    const std::size_t base = dst.text.size();
    dst.text.append(src.data() + from, to - from);
    if (src_marks != nullptr) {
      src_marks->ForEach(from, to, [&](std::size_t i) { dst.marks.Set(base + (i - from)); });
    }
  };
  const EscapeStarts starts(src, kind);
  std::size_t i = 0;
  while (i < src.size()) {
    const std::size_t at = starts.From(i);
    copy(i, at);
    if (at == src.size()) break;
    const Escape e = EscapeAt(src, at);
    if (e.length == 0) {
      copy(at, at + 1);
      i = at + 1;
      continue;
    }
    const std::size_t base = dst.text.size();
    if (e.byte) {
      dst.text += static_cast<char>(e.cp);
    } else {
      AppendRune(dst.text, e.cp);
    }
    for (std::size_t k = base; k < dst.text.size(); ++k) dst.marks.Set(k);
    i = at + e.length;
  }
}

// For each folded letter, the letters that may follow it at the start of a
// word looked for (bit 0 for "a").
struct StartTable {
  std::uint32_t next[256] = {};
  std::uint32_t bit[256] = {};  // each byte's letter, folded, as a bit
  constexpr StartTable() {
    for (std::string_view w : kAllWords) {
      next[static_cast<unsigned char>(w[0])] |= 1u << (w[1] - 'a');
    }
    for (int c = 'a'; c <= 'z'; ++c) {
      bit[c] = 1u << (c - 'a');
      bit[c - 'a' + 'A'] = 1u << (c - 'a');
    }
  }
};
constexpr StartTable kStarts;

// What a form asks to be read for, found with a quick look.
struct Needs {
  bool words = false;      // two letters that start a word, or a letter beyond ASCII that folds
  std::size_t words_from = 0;  // where the words are read from: a little before the first
  bool plain_before = true;    // what stands before `words_from` is written as a plain name
  bool user_info = false;  // an "@" after a ":"
};

// How far before the second letter of the first word start reading
// begins: the first letter, the byte before the word, and the first part of
// a compound ending in "key" with its separator ("encrypt_").
constexpr std::size_t kLookBack = 2 + 8;

Needs NeedsOf(std::string_view text) {
  Needs n;
  unsigned char prev = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((kStarts.next[prev] & kStarts.bit[c]) != 0 || c == 0xE2 || c == 0xC5) {
      // The word starts at the byte before this one (or at this one);
      // reading begins kLookBack bytes earlier.
      n.words = true;
      n.words_from = i >= kLookBack ? i - kLookBack : 0;
      for (std::size_t k = 0; k < n.words_from && n.plain_before; ++k) {
        n.plain_before = (kBytes.flags[static_cast<unsigned char>(text[k])] & kPlain) != 0;
      }
      break;
    }
    prev = static_cast<unsigned char>(kBytes.folded[c]);
  }
  const std::size_t colon = text.find(':');
  n.user_info = colon != std::string_view::npos &&
                text.find('@', colon + 1) != std::string_view::npos;
  return n;
}

bool IsSchemeByte(unsigned char c) { return (kBytes.flags[c] & kScheme) != 0; }

// The "@"s of a text that stand after a ":": calls `on_url(begin, at)` for
// the user information [begin, at) of each URL with a scheme that one of
// them ends cleanly (its authority holds no other "@", and from the scheme
// to it there is no backslash, no "%" and, in a read form, no byte that
// `escaped` marks as read from an escape). Returns true,
// and stops, at the first other one: a sign of user information. Each byte
// is read a bounded number of times: a look back from an "@" stops at the
// "@" before it, and a scheme is made of bytes that are no "@".
template <class F>
bool WalkAtSigns(std::string_view t, F&& on_url, const Marks* escaped = nullptr) {
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return false;
  std::size_t floor = 0;
  for (std::size_t at = t.find('@', colon + 1); at != std::string_view::npos;
       at = t.find('@', at + 1)) {
    std::size_t b = at;
    while (b > floor && t[b - 1] != '@' && !EndsAuthority(static_cast<unsigned char>(t[b - 1]))) {
      --b;
    }
    floor = at + 1;
    if (b < 4 || t[b - 1] != '/' || t[b - 2] != '/' || t[b - 3] != ':') return true;
    std::size_t r = b - 3;
    bool letter = false;
    while (r > 0 && IsSchemeByte(static_cast<unsigned char>(t[r - 1]))) {
      --r;
      letter = letter || (kBytes.flags[static_cast<unsigned char>(t[r])] & (kUpper | kLower)) != 0;
    }
    if (!letter) return true;
    const std::string_view spelled = t.substr(r, at - r);
    if (spelled.find_first_of("\\%") != std::string_view::npos) return true;
    if (escaped != nullptr) {
      for (std::size_t k = r; k <= at; ++k) {
        if ((*escaped)[k]) return true;
      }
    }
    std::size_t e = at + 1;
    while (e < t.size() && !EndsAuthority(static_cast<unsigned char>(t[e]))) {
      if (t[e] == '@') return true;
      ++e;
    }
    if (at > b) on_url(b, at);
  }
  return false;
}

// Reads one form: for user information when it has an "@" after a ":"
// (in a read form, `marks` tells which bytes were read from an escape),
// and for words from a little before the first byte that may start one.
void ScanForm(Scanner& s, std::string_view form, const Marks* marks) {
  const Needs n = NeedsOf(form);
  if (n.user_info && WalkAtSigns(form, [](std::size_t, std::size_t) {}, marks)) s.Add(kUserInfo);
  if (!n.words || !s.words_wanted) return;
  s.Begin();
  s.StartPlain(n.plain_before);
  for (std::size_t i = n.words_from; i < form.size() && !s.Settled(); ++i) {
    s.Put(static_cast<unsigned char>(form[i]));
  }
  s.End();
}

}  // namespace

unsigned SignsOf(std::string_view text, bool words) {
  Scanner s;
  s.words_wanted = words;
  ScanForm(s, text, nullptr);
  unsigned kinds = EscapeKinds(text);
  if (kinds == 0) return s.signs();
  // Each layer reads one kind: backslash escapes while there are any, as
  // a JSON document is decoded before what its strings carry, then percent
  // escapes. Two forms at a time: the one read from and the one read into.
  Form forms[2];
  std::string_view from = text;
  const Marks* from_marks = nullptr;
  for (int layer = 0; layer < kReadLayers; ++layer) {
    Form& to = forms[layer % 2];
    ReadLayer(from, from_marks, (kinds & kBackslashEscape) != 0 ? kBackslashEscape : kPercentEscape,
              to);
    ScanForm(s, to.text, &to.marks);
    from = to.text;
    from_marks = &to.marks;
    kinds = EscapeKinds(from);
    if (kinds == 0) return s.signs();
  }
  // Still escaped past the last layer read: what it spells is not known.
  s.Add(kUnread);
  return s.signs();
}

bool IsPlainName(std::string_view name) {
  for (char c : name) {
    if ((kBytes.flags[static_cast<unsigned char>(c)] & kPlain) == 0) return false;
  }
  return true;
}

bool ForEachUrlMaskedPieceBy(std::string_view text, void (*put)(std::string_view, void*),
                             void* arg) {
  bool any = false;
  if (WalkAtSigns(text, [&](std::size_t, std::size_t) { any = true; }) || !any) return false;
  std::size_t copied = 0;
  WalkAtSigns(text, [&](std::size_t begin, std::size_t at) {
    put(text.substr(copied, begin - copied), arg);
    put("******", arg);
    copied = at;
  });
  put(text.substr(copied), arg);
  return true;
}

bool AppendUrlsMasked(std::string& out, std::string_view text) {
  return ForEachUrlMaskedPiece(text, [&](std::string_view piece) { out.append(piece); });
}

}  // namespace kit::masker::leaf
