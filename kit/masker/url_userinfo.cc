// User information of URLs ("scheme://user:password@host") in texts that
// are logged or answered.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "kit/masker/masker.h"

namespace kit::masker {
namespace {

// "://", also as a JSON string writes it with escaped slashes.
constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kEscapedSchemeEnd = ":\\/\\/";

struct UserInfo {
  std::size_t begin = 0;  // first byte after the scheme's end
  std::size_t at = 0;     // the "@" that ends the user information
  std::size_t next = 0;   // where the search goes on
  bool found = false;
};

// Walks the URLs of a text in order. The authority of each ends at the first
// "/", "?", "#", quote or control byte (a blank does not end it, as URL
// parsers keep it); an escape of a JSON or quoted string ("\x") stays
// inside it, but for an escaped slash. Each byte is looked at a bounded
// number of times: each pattern's next place is searched for only once the
// walk has passed the last one found, and the walk goes on where the
// authority ended (or at the scheme end it ran into), always forward.
class UrlWalk {
 public:
  explicit UrlWalk(std::string_view text)
      : text_(text), plain_(text.find(kSchemeEnd)), escaped_(text.find(kEscapedSchemeEnd)) {}

  // The next URL's user information from `from` on; when there is none,
  // `next` is the text's end.
  UserInfo Next(std::size_t from) {
    UserInfo info;
    if (plain_ < from) plain_ = text_.find(kSchemeEnd, from);
    if (escaped_ < from) escaped_ = text_.find(kEscapedSchemeEnd, from);
    if (plain_ == std::string_view::npos && escaped_ == std::string_view::npos) {
      info.next = text_.size();
      return info;
    }
    info.begin =
        plain_ < escaped_ ? plain_ + kSchemeEnd.size() : escaped_ + kEscapedSchemeEnd.size();
    std::size_t at = std::string_view::npos;
    std::size_t i = info.begin;
    while (i < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[i]);
      if (c == '/' || c == '?' || c == '#' || c == '"' || c < ' ' || c == 0x7f) break;
      if (c == '\\') {
        if (i + 1 < text_.size() && text_[i + 1] == '/') break;
        i += 2;
        continue;
      }
      if (c == '@') at = i;
      ++i;
    }
    const std::size_t end = std::min(i, text_.size());
    // A blank does not end the authority, so it may run into the scheme of a
    // URL that follows in the text ("... and http://"): the search goes on at
    // that scheme's end.
    const std::string_view rest = text_.substr(end);
    const bool scheme_end = end > info.begin && text_[end - 1] == ':' &&
                            (rest.starts_with("//") || rest.starts_with("\\/\\/"));
    info.next = scheme_end ? end - 1 : end;
    if (at != std::string_view::npos) {
      info.at = at;
      info.found = true;
    }
    return info;
  }

 private:
  std::string_view text_;
  // The next place of each pattern (npos: none is left).
  std::size_t plain_;
  std::size_t escaped_;
};

bool AlreadyMasked(std::string_view text, const UserInfo& info) {
  return text.substr(info.begin, info.at - info.begin) == kSecretMask;
}

}  // namespace

bool HasUrlUserInfo(std::string_view text) {
  if (std::memchr(text.data(), '@', text.size()) == nullptr) return false;
  UrlWalk walk(text);
  for (std::size_t from = 0; from < text.size();) {
    const UserInfo info = walk.Next(from);
    if (info.found && !AlreadyMasked(text, info)) return true;
    if (info.next <= from) break;
    from = info.next;
  }
  return false;
}

std::string MaskUrlUserInfo(std::string_view text) {
  if (!HasUrlUserInfo(text)) return std::string(text);
  std::string out;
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
  return out;
}

}  // namespace kit::masker
