// Network address and URL checks of the built-in rules.
#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "kit/validation/text_checks.h"

namespace kit::validation::detail {
// ---- network addresses ------------------------------------------------------------------

bool IsIpv4Text(std::string_view s) {
  if (s.size() > 15) return false;
  in_addr a;
  return inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

// An IPv6 text; `mapped` tells whether it holds an IPv4 address (::ffff:a.b.c.d).
static bool IsIpv6Text(std::string_view s, bool* mapped) {
  if (s.size() > 45 || s.find(':') == std::string_view::npos) return false;
  in6_addr a;
  if (inet_pton(AF_INET6, std::string(s).c_str(), &a) != 1) return false;
  static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  *mapped = std::memcmp(a.s6_addr, kPrefix, sizeof(kPrefix)) == 0;
  return true;
}

// An address written the IPv4 way (dotted, or IPv4-mapped IPv6).
bool IsIpv4(std::string_view s) {
  bool mapped = false;
  return IsIpv4Text(s) || (IsIpv6Text(s, &mapped) && mapped);
}

bool IsIpv6(std::string_view s) {
  bool mapped = false;
  return IsIpv6Text(s, &mapped) && !mapped;
}

bool IsIp(std::string_view s) { return IsIpv4(s) || IsIpv6(s); }

bool IsCidr(std::string_view s, Family family) {
  std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view ip = s.substr(0, slash), bits = s.substr(slash + 1);
  if (!AllDigits(bits) || bits.size() > 4) return false;
  int n = std::stoi(std::string(bits));
  bool mapped = false;
  if (IsIpv4Text(ip)) return n <= 32 && family != Family::kV6;
  if (!IsIpv6Text(ip, &mapped) || n > 128) return false;
  if (family == Family::kV4) return mapped;
  if (family == Family::kV6) return !mapped;
  return true;
}

// host:port with a literal address: IPv4 plain, IPv6 in brackets; the port
// empty or a number up to 65535.
bool IsHostPort(std::string_view s, Family family) {
  std::string_view host, port;
  bool bracketed = !s.empty() && s[0] == '[';
  if (bracketed) {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    std::size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return false;
  }
  if (!port.empty() &&
      (!AllDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535)) {
    return false;
  }
  if (bracketed) return family != Family::kV4 && IsIpv6(host);
  return family != Family::kV6 && IsIpv4Text(host);
}

// ---- URLs ---------------------------------------------------------------------------------

static bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

static bool ValidHostByte(unsigned char c) {
  if (c >= 0x80 || IsAlnumChar(static_cast<char>(c))) return true;
  return std::strchr("-_.~!$&'()*+,;=:[]<>\"%", c) != nullptr && c != 0;
}

static bool ValidPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  return colon_port[0] == ':' && AllOf(colon_port.substr(1), IsDigit);
}

static bool ValidHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    return ValidPort(host.substr(close + 1));
  }
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !ValidPort(host.substr(colon))) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (!ValidHostByte(c)) return false;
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
  if (!request_uri) {
    std::size_t hash = s.find('#');
    if (hash != std::string_view::npos) {
      u.fragment = s.substr(hash + 1);
      s = s.substr(0, hash);
    }
  }
  std::string_view rest = s;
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
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = rest;
      return u;
    }
    if (request_uri) return std::nullopt;
    std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) return std::nullopt;
  }
  if (!u.scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    if (slash != std::string_view::npos) authority = authority.substr(0, slash);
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

}  // namespace kit::validation::detail
