// Network address checks of the built-in rules.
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

}  // namespace kit::validation::detail
