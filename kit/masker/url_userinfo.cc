// User information of URLs ("scheme://user:password@host") in texts that
// are logged or answered.

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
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
      // information runs to the URL's last "@". The look-ahead stops only at
      // what no authority or look-ahead ever holds (a quotation mark that no
      // backslash escapes, a control byte), so the mask written over a later
      // URL's user information never removes what stopped it: masking once
      // leaves nothing for a second pass. A read that an earlier URL's
      // look-ahead already made without meeting an "@" is not made again:
      // it resumes where that one stopped (each byte is read once here).
      std::size_t j = i >= no_at_from_ && i < no_at_until_ ? no_at_until_ : i;
      for (; j < text_.size();) {
        const unsigned char c = static_cast<unsigned char>(text_[j]);
        if (c == '"' || c < ' ' || c == 0x7f) break;
        if (const std::size_t n = AtSignAt(text_, j); n > 0) {
          at = j;
          i = j + n;
          j += n;
          continue;
        }
        j += c == '\\' ? 2 : 1;
      }
      j = std::min(j, text_.size());
      // From `i` (the authority's end, or just after the last "@" found) to
      // where the read stopped there is no "@".
      no_at_from_ = i;
      no_at_until_ = j;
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
  // [no_at_from_, no_at_until_): read by a look-ahead past an authority's
  // end, holding no "@".
  std::size_t no_at_from_ = 0;
  std::size_t no_at_until_ = 0;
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
      } else if (c == '\\' && ColonAt(text, i) > 0) {
        colon = true;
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

// Whether a member name says that its value is an address: it holds
// "endpoint", "url", "uri" or "host" in any case.
bool NamesAnAddress(std::string_view name) {
  static constexpr std::string_view kWords[] = {"endpoint", "url", "uri", "host"};
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

bool StartsHost(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c == '[';
}

bool SchemeByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c == '+' || c == '-' || c == '.';
}

// In the string `value` (its bytes between the quotes, escapes as written),
// the user information of an endpoint that the URL walk and the word walk
// can miss: a password with blanks, slashes, commas, "=" or escapes in it
// ("u:SEC RET@h", "u:SE\u0022CRET@h", "http://u:SE#C RET@h"). It runs from
// the value's start (after a scheme's "://" or leading slashes) to the
// value's last "@", when a host follows that "@" and what stands before it
// holds a colon (also "\u003a"), or, for a member whose name names an
// address, any user name. A value with a scheme whose authority is a host
// (and port) has its "@" in the path or query: it is left alone, as is one
// whose authority holds its "@" (the URL walk's case). Returns the masked
// range [begin, at) within `value`, or nothing.
std::optional<std::pair<std::size_t, std::size_t>> ValueUserInfo(std::string_view value,
                                                                  bool address_member) {
  std::size_t at = std::string_view::npos;
  bool colon = false;
  bool colon_before_at = false;
  for (std::size_t k = 0; k < value.size();) {
    const char c = value[k];
    if (c == '@') {
      at = k;
      colon_before_at = colon;
      ++k;
    } else if (c == ':') {
      colon = true;
      ++k;
    } else if (c == '\\') {
      if (AtSignAt(value, k) > 0) {
        at = k;
        colon_before_at = colon;
        k += 6;
      } else if (ColonAt(value, k) > 0) {
        colon = true;
        k += 6;
      } else {
        k += 2;
      }
    } else {
      ++k;
    }
  }
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t host = at + AtSignAt(value, at);
  if (host >= value.size() || !StartsHost(static_cast<unsigned char>(value[host]))) {
    return std::nullopt;
  }
  std::size_t begin = 0;
  while (begin < value.size() && SchemeByte(static_cast<unsigned char>(value[begin]))) ++begin;
  const std::size_t scheme_end = begin > 0 ? SchemeEndAt(value, begin) : 0;
  if (scheme_end > 0) {
    begin += scheme_end;
    // The authority: up to a slash, "?", "#" or control byte.
    std::size_t end = begin;
    bool at_inside = false;
    while (end < value.size()) {
      const unsigned char c = static_cast<unsigned char>(value[end]);
      if (c == '/' || c == '?' || c == '#' || c < ' ' || c == 0x7f) break;
      if (c == '\\') {
        if (SlashAt(value, end) > 0) break;
        if (const std::size_t n = AtSignAt(value, end); n > 0) {
          at_inside = true;
          end += n;
          continue;
        }
        end += 2;
        continue;
      }
      if (c == '@') at_inside = true;
      ++end;
    }
    if (at_inside || at < begin) return std::nullopt;
    // Host and port: the "@" stands past the authority.
    std::string_view auth = value.substr(begin, std::min(end, value.size()) - begin);
    if (const std::size_t bracket = auth.rfind(']'); bracket != std::string_view::npos) {
      auth.remove_prefix(bracket + 1);
    }
    const std::size_t port_colon = auth.rfind(':');
    if (port_colon == std::string_view::npos ||
        auth.find_first_not_of("0123456789", port_colon + 1) == std::string_view::npos) {
      return std::nullopt;
    }
  } else {
    begin = 0;
    while (const std::size_t n = SlashAt(value, begin)) begin += n;
    if (!colon_before_at && !address_member) return std::nullopt;
  }
  if (begin >= at || value.substr(begin, at - begin) == kSecretMask) return std::nullopt;
  return std::pair{begin, at};
}

// The double-quoted strings of `text` in order (a member's value knows its
// member's name): calls `mask(begin, at)` for the user information that
// ValueUserInfo finds in each; stops when it returns false. One pass,
// forward: each string is read a bounded number of times.
template <class F>
void ForEachValueUserInfo(std::string_view text, F&& mask) {
  std::string_view name;  // the last string, while it may name a member
  enum { kOther, kAfterString, kAfterColon } state = kOther;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c != '"') {
      if (c == ':' && state == kAfterString) {
        state = kAfterColon;
      } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        state = kOther;
      }
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    j = std::min(j, text.size());
    const std::string_view value = text.substr(i + 1, j - i - 1);
    if (auto found = ValueUserInfo(value, state == kAfterColon && NamesAnAddress(name))) {
      if (!mask(i + 1 + found->first, i + 1 + found->second)) return;
    }
    name = value;
    state = kAfterString;
    i = j + 1;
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

bool HasValueUserInfo(std::string_view text) {
  bool found = false;
  ForEachValueUserInfo(text, [&](std::size_t, std::size_t) {
    found = true;
    return false;
  });
  return found;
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
  return HasSchemeUserInfo(text) || HasValueUserInfo(text) || HasBareUserInfo(text);
}

namespace {

// Appends to `out` what of `text` lies before the user information
// [begin, at) and the mask for it; `copied` is how far `text` is written
// already. User information that starts inside what an earlier mask
// covered only carries that mask on to `at`.
void AppendMasked(std::string& out, std::string_view text, std::size_t& copied,
                  std::size_t begin, std::size_t at) {
  if (begin >= copied) {
    out.append(text.substr(copied, begin - copied));
    out.append(kSecretMask);
  }
  copied = std::max(copied, at);
}

// The three walks below, each once, each over the text the one before left.
std::string MaskEachWalkOnce(std::string_view text) {
  std::string out;
  if (HasSchemeUserInfo(text)) {
    out.reserve(text.size());
    std::size_t copied = 0;
    UrlWalk walk(text);
    for (std::size_t from = 0; from < text.size();) {
      const UserInfo info = walk.Next(from);
      if (info.found) AppendMasked(out, text, copied, info.begin, info.at);
      if (info.next <= from) break;
      from = info.next;
    }
    out.append(text.substr(copied));
  } else {
    out.assign(text);
  }
  // Then that of endpoints in quoted strings, and last that of words
  // written without a scheme.
  if (HasValueUserInfo(out)) {
    std::string values;
    values.reserve(out.size());
    std::size_t from = 0;
    ForEachValueUserInfo(out, [&](std::size_t begin, std::size_t at) {
      AppendMasked(values, out, from, begin, at);
      return true;
    });
    values.append(out, from);
    out = std::move(values);
  }
  if (!HasBareUserInfo(out)) return out;
  std::string bare;
  bare.reserve(out.size());
  std::size_t copied = 0;
  ForEachBareUserInfo(out, [&](std::size_t begin, std::size_t at) {
    AppendMasked(bare, out, copied, begin, at);
    return true;
  });
  bare.append(out, copied);
  return bare;
}

}  // namespace

std::optional<std::string> TryMaskUrlUserInfo(std::string_view text) {
  if (!MayHoldAtSign(text)) return std::string(text);
  std::string out = MaskEachWalkOnce(text);
  // A mask never gives an earlier URL or word an "@" it did not reach
  // before; a text crafted against the walks (escapes read one way by one
  // walk and another way by the next) is refused rather than walked again.
  if (HasUrlUserInfo(out)) return std::nullopt;
  return out;
}

std::string MaskUrlUserInfo(std::string_view text) {
  return TryMaskUrlUserInfo(text).value_or(std::string(kSecretMask));
}

}  // namespace kit::masker
