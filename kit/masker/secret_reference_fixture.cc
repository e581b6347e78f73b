// The signs of a secret written the plain way, for tests to hold the
// masker's one-pass reading against.
#include "kit/masker/secret_reference_fixture.h"

#include <string>

namespace kit::masker {

// The name test written the plain way: a lowered copy searched for each
// word, every place of each short word checked for the bounds of a word.
bool ReferenceIsSecretName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view w : {"password", "passwd", "secret", "token", "signature", "passphrase",
                             "authorization", "cookie"}) {
    if (lower.find(w) != std::string::npos) return true;
  }
  for (std::string_view first : {"private", "encrypt", "access", "api"}) {
    for (std::string_view sep : {"", "_", "-", ".", " ", "\t"}) {
      if (lower.find(std::string(first) + std::string(sep) + "key") != std::string::npos) {
        return true;
      }
    }
  }
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto lowercase = [](char c) { return c >= 'a' && c <= 'z'; };
  for (std::string_view w : {"key", "pwd", "pass", "auth", "credential", "credentials"}) {
    for (std::size_t at = lower.find(w); at != std::string::npos; at = lower.find(w, at + 1)) {
      const std::size_t end = at + w.size();
      const bool starts = at == 0 || !alnum(name[at - 1]) ||
                          (upper(name[at]) && (lowercase(name[at - 1]) || lowercase(name[at + 1])));
      const bool ends = end == name.size() || !alnum(name[end]) ||
                        (upper(name[end]) && lowercase(name[end - 1]));
      if (starts && ends) return true;
    }
  }
  return false;
}

}  // namespace kit::masker
