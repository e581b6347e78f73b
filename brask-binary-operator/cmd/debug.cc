// The debug command: runs the broker's spool-size script once. Sets up no
// logging and talks neither SEMP v1 nor SEMP v2; every path ends with
// status 0.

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
    return 0;
  }
  auto engine = docker::InitDockerClient();
  if (!engine) {
    Print(kit::Sprintf("init docker failed: %s\n", engine.error()));
    return 0;
  }
  const handler::Script script = handler::SpoolSizeScript(kDebugSpoolSize);
  Print(kit::Sprintf("configuringMaxSpoolUsage cmd: %v\n", handler::ScriptText(script)));

  const std::string container = config::Conf.solace ? config::Conf.solace->container_name : "";
  auto stream = docker::ExecContainerCmd(**engine, container, script);
  if (!stream) {
    Print(kit::Sprintf("configuring broker max spool usage occurred error: %s\n", stream.error()));
    return 0;
  }
  auto line = (*stream)->ReadLine();
  Print(kit::Sprintf("configuringMaxSpoolUsage success: %s\n", line ? *line : std::string()));
  return 0;
}

}  // namespace brask::cmd
