// The debug command: runs the broker's spool-size script once. Sets up no
// logging and talks neither SEMP v1 nor SEMP v2. Ends with status 0 only
// when the spool command itself reported success; any failed step ends it
// with status 1.

#include <chrono>
#include <cstdio>
#include <string>

#include "brask-binary-operator/cmd/cmd.h"
#include "brask-binary-operator/config/config.h"
#include "brask-binary-operator/docker/docker.h"
#include "brask-binary-operator/handler/spool.h"
#include "kit/common/format.h"

namespace brask::cmd {

namespace {

constexpr std::int64_t kDebugSpoolSize = 66666;

void Print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

int DebugCommand() {
  if (auto read = config::InitConfig("../conf"); !read) {
    Print(kit::Sprintf("init config failed: %s\n", read.error()));
    return 1;
  }
  auto engine = docker::InitDockerClient();
  if (!engine) {
    Print(kit::Sprintf("init docker failed: %s\n", engine.error()));
    return 1;
  }
  const handler::Script script = handler::SpoolSizeScript(kDebugSpoolSize);
  Print(kit::Sprintf("configuringMaxSpoolUsage cmd: %v\n", handler::ScriptText(script)));

  const std::string container = config::Conf.solace ? config::Conf.solace->container_name : "";
  auto result = handler::RunSpoolScript(
      **engine, container, script, std::chrono::steady_clock::now() + handler::kSpoolScriptTimeout);
  if (!result) {
    Print(kit::Sprintf("configuring broker max spool usage occurred error: %s\n", result.error()));
    return 1;
  }
  Print(kit::Sprintf("configuringMaxSpoolUsage success: %s\n", *result));
  return 0;
}

}  // namespace brask::cmd
