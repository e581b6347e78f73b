// User information of URLs ("scheme://user:password@host") in texts that
// are logged or answered.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "kit/masker/masker.h"

namespace kit::masker {
namespace {

// A URL's punctuation as a JSON string may write it: as itself, a slash
// also as "\/", and each of the three also as a "\u" escape. Each returns
// the length of the form that starts at `i`, 0 for none.
std::size_t UnicodeEscapeOf(std::string_view text, std::size_t i, std::string_view hex) {
  if (text.size() - i < 6 || text[i] != '\\' || text[i + 1] != 'u') return 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const char c = text[i + 2 + k];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != hex[k]) return 0;
  }
  return 6;
}

std::size_t SlashAt(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 0;
  if (text[i] == '/') return 1;
  if (text[i] != '\\' || i + 1 >= text.size()) return 0;
  if (text[i + 1] == '/') return 2;
  return UnicodeEscapeOf(text, i, "002f");
}

std::size_t ColonAt(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 0;
  if (text[i] == ':') return 1;
  return UnicodeEscapeOf(text, i, "003a");
}

std::size_t AtSignAt(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 0;
  if (text[i] == '@') return 1;
  return UnicodeEscapeOf(text, i, "0040");
}

// The length of a scheme's end ("://" in any of the forms above) at `i`.
std::size_t SchemeEndAt(std::string_view text, std::size_t i) {
  const std::size_t colon = ColonAt(text, i);
  if (colon == 0) return 0;
  const std::size_t first = SlashAt(text, i + colon);
  if (first == 0) return 0;
  const std::size_t second = SlashAt(text, i + colon + first);
  if (second == 0) return 0;
  return colon + first + second;
}

struct UserInfo {
  std::size_t begin = 0;  // first byte after the scheme's end
  std::size_t at = 0;     // the "@" that ends the user information
  std::size_t next = 0;   // where the search goes on
  bool found = false;
};

// Walks the URLs of a text in order. The authority of each ends at the first
// slash, "?", "#", quote or control byte (a blank does not end it, as URL
// parsers keep it); an escape of a JSON or quoted string ("\x") stays
// inside it, but for an escaped slash, and an escaped "@" counts as one.
// Each byte is looked at a bounded number of times: the walk goes on where
// the authority ended (or at the scheme end it ran into), always forward.
class UrlWalk {
 public:
  explicit UrlWalk(std::string_view text) : text_(text) {}

  // The next URL's user information from `from` on; when there is none,
  // `next` is the text's end.
  UserInfo Next(std::size_t from) {
    UserInfo info;
    std::size_t start = from;
    std::size_t scheme_end = 0;
    for (;;) {
      start = text_.find_first_of(":\\", start);
      if (start == std::string_view::npos) {
        info.next = text_.size();
        return info;
      }
      scheme_end = SchemeEndAt(text_, start);
      if (scheme_end > 0) break;
      ++start;
    }
    info.begin = start + scheme_end;
    std::size_t at = std::string_view::npos;
    std::size_t i = info.begin;
    while (i < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[i]);
      if (c == '/' || c == '?' || c == '#' || c == '"' || c < ' ' || c == 0x7f) break;
      if (c == '\\') {
        if (SlashAt(text_, i) > 0) break;
        if (const std::size_t n = AtSignAt(text_, i); n > 0) {
          at = i;
          i += n;
          continue;
        }
        i += 2;
        continue;
      }
      if (c == '@') at = i;
      ++i;
    }
    if (at == std::string_view::npos && i < text_.size() && NotHostAndPort(info.begin, i)) {
      // What ended the authority stands in a password ("u:p#q@h"): the user
      // information runs to the URL's last "@".
      for (std::size_t j = i; j < text_.size();) {
        const unsigned char c = static_cast<unsigned char>(text_[j]);
        if (c == '"' || c == ' ' || c < ' ' || c == 0x7f) break;
        if (const std::size_t n = AtSignAt(text_, j); n > 0) {
          at = j;
          i = j + n;
          j += n;
          continue;
        }
        if (c == '\\') {
          if (j + 1 < text_.size() && text_[j + 1] == '"') break;
          j += 2;
          continue;
        }
        ++j;
      }
    }
    const std::size_t end = std::min(i, text_.size());
    // A blank does not end the authority, so it may run into the scheme of a
    // URL that follows in the text ("... and http://"): the search goes on at
    // that scheme's colon.
    info.next = end;
    for (std::size_t back : {std::size_t{1}, std::size_t{6}}) {
      if (end >= info.begin + back && SchemeEndAt(text_, end - back) > 0) {
        info.next = end - back;
        break;
      }
    }
    if (at != std::string_view::npos) {
      info.at = at;
      info.found = true;
    }
    return info;
  }

 private:
  // Whether text_[begin, end), an authority without an "@", holds a ":" that
  // is no port's: one followed by anything but digits ("u:SEC" of a password
  // "SEC#RET"; an IPv6 literal's colons do not count).
  bool NotHostAndPort(std::size_t begin, std::size_t end) const {
    std::string_view auth = text_.substr(begin, end - begin);
    if (const std::size_t bracket = auth.rfind(']'); bracket != std::string_view::npos) {
      auth.remove_prefix(bracket + 1);
    }
    const std::size_t colon = auth.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view port = auth.substr(colon + 1);
    return port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos;
  }

  std::string_view text_;
};

// Bytes that end a word of a text in which "user:password@host" is looked
// for without a scheme ("//u:p@h", "u:p@h" as an endpoint may be written).
bool EndsWord(unsigned char c) {
  switch (c) {
    case ' ': case '"': case '\'': case '/': case '\\': case ',': case ';': case '<':
    case '>': case '(': case ')': case '[': case ']': case '{': case '}': case '=':
    case '?': case '#': case '&': case '|':
      return true;
    default:
      return c < ' ' || c == 0x7f;
  }
}

// The words of `text` that hold a ":" and, after it, an "@" (also written
// "\u0040"): each gets what stands before its last such "@" replaced by the
// mask. Calls `mask(begin, at)` for each, in order; stops when it returns
// false. One pass, forward.
template <class F>
void ForEachBareUserInfo(std::string_view text, F&& mask) {
  std::size_t word = 0;
  bool colon = false;
  std::size_t at = std::string_view::npos;
  for (std::size_t i = 0; i <= text.size();) {
    std::size_t step = 1;
    bool end = i == text.size();
    if (!end) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '\\' && AtSignAt(text, i) > 0) {
        if (colon) at = i;
        step = 6;
      } else if (EndsWord(c)) {
        end = true;
      } else if (c == ':') {
        colon = true;
      } else if (c == '@' && colon) {
        at = i;
      }
    }
    if (end) {
      if (at != std::string_view::npos && !mask(word, at)) return;
      word = i + 1;
      colon = false;
      at = std::string_view::npos;
    }
    i += step;
  }
}

bool AlreadyMasked(std::string_view text, const UserInfo& info) {
  return text.substr(info.begin, info.at - info.begin) == kSecretMask;
}

}  // namespace

namespace {

bool HasSchemeUserInfo(std::string_view text) {
  UrlWalk walk(text);
  for (std::size_t from = 0; from < text.size();) {
    const UserInfo info = walk.Next(from);
    if (info.found && !AlreadyMasked(text, info)) return true;
    if (info.next <= from) break;
    from = info.next;
  }
  return false;
}

bool HasBareUserInfo(std::string_view text) {
  bool found = false;
  ForEachBareUserInfo(text, [&](std::size_t, std::size_t) {
    found = true;
    return false;
  });
  return found;
}

bool MayHoldAtSign(std::string_view text) {
  return std::memchr(text.data(), '@', text.size()) != nullptr ||
         text.find("\\u0040") != std::string_view::npos;
}

}  // namespace

bool HasUrlUserInfo(std::string_view text) {
  if (!MayHoldAtSign(text)) return false;
  return HasSchemeUserInfo(text) || HasBareUserInfo(text);
}

std::string MaskUrlUserInfo(std::string_view text) {
  if (!MayHoldAtSign(text)) return std::string(text);
  std::string out;
  if (HasSchemeUserInfo(text)) {
    out.reserve(text.size());
    std::size_t copied = 0;
    UrlWalk walk(text);
    for (std::size_t from = 0; from < text.size();) {
      const UserInfo info = walk.Next(from);
      if (info.found) {
        out.append(text.substr(copied, info.begin - copied));
        out.append(kSecretMask);
        copied = info.at;
      }
      if (info.next <= from) break;
      from = info.next;
    }
    out.append(text.substr(copied));
  } else {
    out.assign(text);
  }
  // Then the user information written without a scheme.
  if (!HasBareUserInfo(out)) return out;
  std::string bare;
  bare.reserve(out.size());
  std::size_t copied = 0;
  ForEachBareUserInfo(out, [&](std::size_t begin, std::size_t at) {
    bare.append(out, copied, begin - copied);
    bare.append(kSecretMask);
    copied = at;
    return true;
  });
  bare.append(out, copied);
  return bare;
}

}  // namespace kit::masker
