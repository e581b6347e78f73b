/*
 * Joins the build-time version, date and toolchain macros into the build details text.
 */
#include <string>

#include "velko-binary-operator/cmd/cmd.h"

namespace velko::cmd {

std::string BuildDetails() {
  return std::string("Build Details:\n") + "Version: " VELKO_VERSION "\n" +
         "Build Date: DATE=" VELKO_BUILD_DATE "\n" + "Toolchain Version: " VELKO_TOOLCHAIN "\n";
}

}  // namespace velko::cmd
