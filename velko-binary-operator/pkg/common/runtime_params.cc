/*
 * Stores text switches in a mutex-guarded map seeded with three defaults; the typed readers
 * interpret the copy that Get returns.
 */
#include "velko-binary-operator/pkg/common/runtime_params.h"

#include "kit/common/text.h"

namespace velko::common {

RuntimeParams::RuntimeParams()
    : values_{{std::string(kPrintServerLog), "false"},
              {std::string(kPrintMetricLog), "false"},
              {std::string(kClusterMasterElect), "true"}} {}

std::string RuntimeParams::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

void RuntimeParams::Set(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  values_.insert_or_assign(std::string(key), std::string(value));
}

// Case-insensitive: "true", "True" and "TRUE" all turn it on. Anything else, the empty text
// included, leaves it off.
bool RuntimeParams::PrintServerLog() const { return kit::ToUpper(Get(kPrintServerLog)) == "TRUE"; }

bool RuntimeParams::PrintMetricLog() const { return kit::ToUpper(Get(kPrintMetricLog)) == "TRUE"; }

// Exact match only, so "FALSE" or an absent key keeps election on.
bool RuntimeParams::ClusterMasterElect() const { return Get(kClusterMasterElect) != "false"; }

RuntimeParams& GetRuntimeParams() {
  static RuntimeParams* const params = new RuntimeParams();
  return *params;
}

}  // namespace velko::common
