// URL parsing and the url and uri rules.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "kit/common/text.h"
#include "kit/validation/rules.h"
#include "kit/validation/text_checks.h"

namespace kit::validation::detail {

// ---- URLs ---------------------------------------------------------------------------------

static bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    // The loop reads unsigned bytes, so bytes from 0x80 up pass here; only bytes below 0x20 and
    // 0x7f reject.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

static bool ValidHostByte(unsigned char c) {
  // Any byte from 0x80 up is accepted, so non-ASCII host text passes this check unchanged.
  if (c >= 0x80 || IsAlnumChar(static_cast<char>(c))) return true;
  // strchr matches the terminating NUL when c is 0, so the second test keeps a zero byte out.
  return std::strchr("-_.~!$&'()*+,;=:[]<>\"%", c) != nullptr && c != 0;
}

static bool ValidPort(std::string_view colon_port) {
  // An empty port passes, and so does a lone ":", because AllOf is true on an empty rest.
  if (colon_port.empty()) return true;
  return colon_port[0] == ':' && AllOf(colon_port.substr(1), IsDigit);
}

static bool ValidHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // For a bracketed literal, only the text after the last ']' is checked, as a port.
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    return ValidPort(host.substr(close + 1));
  }
  std::size_t colon = host.rfind(':');
  // The last colon starts the port, so "a:80" passes and "a:b" fails.
  if (colon != std::string_view::npos && !ValidPort(host.substr(colon))) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (!ValidHostByte(c)) return false;
    // A '%' needs two hex digits after it; in "a%4", i+2 equals the size, so it fails.
    if (c == '%' && (i + 2 >= host.size() || !IsHexChar(host[i + 1]) || !IsHexChar(host[i + 2]))) {
      return false;
    }
  }
  return true;
}

// Splits a URL or request URI; nullopt when it cannot be one.
std::optional<UrlParts> ParseUrl(std::string_view s, bool request_uri) {
  if (HasControlByte(s)) return std::nullopt;
  UrlParts u;
  // Only full URLs split off a fragment; IsUri cuts at '#' itself before calling with request_uri.
  if (!request_uri) {
    std::size_t hash = s.find('#');
    if (hash != std::string_view::npos) {
      u.fragment = s.substr(hash + 1);
      s = s.substr(0, hash);
    }
  }
  std::string_view rest = s;
  // A scheme is a letter, then letters, digits, '+', '-' or '.', up to ':'; a leading digit or any
  // other byte means no scheme, as in "1a:b".
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (IsAlphaChar(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      u.scheme = s.substr(0, i);
      rest = s.substr(i + 1);
    }
    break;
  }
  // The query is dropped before the path and authority checks, so '?' never reaches the host.
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // With a scheme and no leading '/', the rest is opaque: "mailto:a@b" gives opaque "a@b".
      u.opaque = rest;
      return u;
    }
    if (request_uri) return std::nullopt;
    std::size_t colon = rest.find(':');
    // find('/') is npos when there is no slash, so a colon then always rejects, as in "1a:b".
    if (colon != std::string_view::npos && colon < rest.find('/')) return std::nullopt;
  }
  if (!u.scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    if (slash != std::string_view::npos) authority = authority.substr(0, slash);
    // The last '@' ends the user info, whose bytes are checked against the listed characters
    // before the host is checked.
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      for (char c : authority.substr(0, at)) {
        if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}') {
          return std::nullopt;
        }
      }
      authority = authority.substr(at + 1);
    }
    if (!ValidHost(authority)) return std::nullopt;
    u.host = authority;
  }
  return u;
}

bool IsUrl(std::string_view in) {
  std::string s = ToLower(in);
  if (s.empty()) return false;
  // Three slashes after "file:" are accepted at once, without parsing.
  if (s.starts_with("file://") && s.size() > 7 && s[7] == '/') return true;
  auto u = ParseUrl(s, false);
  if (!u || u->scheme.empty()) return false;
  // "http:" alone has no host, fragment or opaque text and fails; "http:#x" passes through its
  // fragment.
  return !(u->host.empty() && u->fragment.empty() && u->opaque.empty());
}

bool IsUri(std::string_view s) {
  std::size_t hash = s.find('#');
  if (hash != std::string_view::npos) s = s.substr(0, hash);
  // Request URIs need a scheme or a leading '/': "/a" passes, "a/b" fails.
  if (s.empty()) return false;
  return ParseUrl(s, true).has_value();
}

}  // namespace kit::validation::detail
