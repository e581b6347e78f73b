// Runtime switches: a text-to-text map that the control server changes while
// the operator runs and that the request gate, the metrics report and the
// master election read.
//
// A fresh map holds print_server_log "false", print_metric_log "false" and
// cluster_master_elect "true"; any other key may be stored, and an absent key
// reads as the empty text.
//
// Thread-safe: every read and write takes the map's own lock (separate from
// the member cache's).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace velko::common {

inline constexpr std::string_view kPrintServerLog = "print_server_log";
inline constexpr std::string_view kPrintMetricLog = "print_metric_log";
inline constexpr std::string_view kClusterMasterElect = "cluster_master_elect";

class RuntimeParams {
 public:
  RuntimeParams();
  RuntimeParams(const RuntimeParams&) = delete;
  RuntimeParams& operator=(const RuntimeParams&) = delete;

  std::string Get(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);

  // On when the value, upper-cased, is "TRUE".
  bool PrintServerLog() const;
  bool PrintMetricLog() const;
  // Off only while the value is exactly "false".
  bool ClusterMasterElect() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> values_;
};

// The process's switches, made by the first call and kept until the process
// ends.
RuntimeParams& GetRuntimeParams();

}  // namespace velko::common
