#include "brask-binary-operator/handler/spool.h"

#include "kit/common/format.h"

namespace brask::handler {

Script SpoolSizeScript(std::int64_t size) {
  return {
      {"/usr/sw/loads/currentload/bin/cli -A", "\r"},
      {"enable", "\r"},
      {"configure", "\r"},
      {"hardware", "message-spool", "\r"},
      {"max-spool-usage", std::to_string(size), "\r"},
  };
}

std::string ScriptText(const Script& script) { return kit::Sprintf("%v", script); }

}  // namespace brask::handler
