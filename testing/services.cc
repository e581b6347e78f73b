/*
 * Finds a service's env file under $KIT_SERVICES_DIR/<service> and reads its KEY=VALUE lines into
 * a map; ServiceValue rereads the file on each call.
 */
#include "testing/services.h"

#include <stdlib.h>

#include <fstream>

namespace kit::testing {

std::string ServiceDir(std::string_view service) {
  const char* root = ::getenv("KIT_SERVICES_DIR");
  if (root == nullptr || *root == '\0') return "";
  return std::string(root) + "/" + std::string(service);
}

std::map<std::string, std::string> ReadServiceEnv(const std::string& path) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // The line is split at the first '=': "URL=a=b" gives URL and "a=b". Lines without '=' are
    // skipped, and a repeated key keeps its first value.
    if (eq != std::string::npos) env.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return env;
}

std::string ServiceValue(std::string_view service, std::string_view key) {
  std::string dir = ServiceDir(service);
  if (dir.empty()) return "";
  auto env = ReadServiceEnv(dir + "/env");
  auto it = env.find(std::string(key));
  return it == env.end() ? "" : it->second;
}

}  // namespace kit::testing
