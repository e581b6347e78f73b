#include "velko-binary-operator/cmd/secret_args.h"

#include <cstring>
#include <string_view>

namespace velko::cmd {

namespace {

constexpr std::string_view kSecretFlags[] = {"password", "encrypt_key"};

bool IsSecret(std::string_view name) {
  for (auto f : kSecretFlags) {
    if (name == f) return true;
  }
  return false;
}

void Blank(char* s) { std::memset(s, 'x', std::strlen(s)); }

}  // namespace

void HideSecretArgs(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (!arg.starts_with('-')) continue;
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    const auto eq = arg.find('=');
    if (!IsSecret(arg.substr(0, eq))) continue;
    if (eq != std::string_view::npos) {
      Blank(argv[i] + (arg.data() - argv[i]) + eq + 1);
    } else if (i + 1 < argc) {
      Blank(argv[++i]);
    }
  }
}

}  // namespace velko::cmd
