#include "testing/services.h"

#include <stdlib.h>

#include <fstream>

namespace kit::testing {

std::string ServiceDir(std::string_view service) {
  const char* root = ::getenv("KIT_SERVICES_DIR");
  if (root == nullptr || *root == '\0') return "";
  return std::string(root) + "/" + std::string(service);
}

std::string ServiceValue(std::string_view service, std::string_view key) {
  std::string dir = ServiceDir(service);
  if (dir.empty()) return "";
  std::ifstream in(dir + "/env");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (std::string_view(line).substr(0, eq) == key) return line.substr(eq + 1);
  }
  return "";
}

}  // namespace kit::testing
