// Values of the real servers that CTest starts for a test binary (see
// kit_service in cmake/KitTest.cmake): each service's start script writes
// KEY=VALUE lines to $KIT_SERVICES_DIR/<service>/env.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kit::testing {

// The value of `key` for `service`, or "" when the service or the key is not
// there (the service was not started for this run).
std::string ServiceValue(std::string_view service, std::string_view key);

// Every KEY=VALUE line of an env file written by a service script (empty
// when the file cannot be read). Benchmarks and demos, which are given the
// service's folder instead of KIT_SERVICES_DIR, read <folder>/env with it.
std::map<std::string, std::string> ReadServiceEnv(const std::string& path);

// The folder the service's start script was given ("" without
// KIT_SERVICES_DIR).
std::string ServiceDir(std::string_view service);

}  // namespace kit::testing
