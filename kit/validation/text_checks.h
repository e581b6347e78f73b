// Checks of texts shared by the built-in rules: character classes, network
// addresses and URLs. Internal to the validation module.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kit::validation::detail {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAlphaChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsAlnumChar(char c) { return IsAlphaChar(c) || IsDigit(c); }
inline bool IsHexChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

template <class Pred>
bool AllOf(std::string_view s, Pred pred) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

inline bool AllDigits(std::string_view s) { return !s.empty() && AllOf(s, IsDigit); }

// Network addresses. Family narrows IsCidr and IsHostPort to one kind.
bool IsIpv4Text(std::string_view s);
bool IsIpv4(std::string_view s);
bool IsIpv6(std::string_view s);
bool IsIp(std::string_view s);
enum class Family { kAny, kV4, kV6 };
bool IsCidr(std::string_view s, Family family);
bool IsHostPort(std::string_view s, Family family);

struct UrlParts {
  std::string_view scheme, opaque, host, fragment;
};
std::optional<UrlParts> ParseUrl(std::string_view s, bool request_uri);

}  // namespace kit::validation::detail
