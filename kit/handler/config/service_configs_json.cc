// The JSON form of the whole configuration. Apart from the rest of the
// record's behaviour because describing every section for the JSON reader
// and writer is most of the record's compile.

#include <string>
#include <string_view>

#include "kit/common/json.h"
#include "kit/handler/config/service_configs.h"

namespace kit::handler::config {

Result<std::string> ServiceConfigs::ToJsonBytes() const { return kit::json::Marshal(*this); }

Result<void> ServiceConfigs::RoateFromJsonBytes(std::string_view data) {
  return kit::json::Unmarshal(data, *this);
}

std::string ServiceConfigs::MD5String() const {
  Result<std::string> js = ToJsonBytes();
  if (!js) return "";
  return GetMD5(*js);
}

}  // namespace kit::handler::config
