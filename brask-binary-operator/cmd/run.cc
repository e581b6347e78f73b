// The run command: the operator's start sequence.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "brask-binary-operator/cmd/cmd.h"
#include "brask-binary-operator/config/config.h"
#include "brask-binary-operator/docker/docker.h"
#include "brask-binary-operator/handler/services.h"
#include "brask-binary-operator/mesh/plenk.h"
#include "brask-binary-operator/solace/local_clients.h"
#include "kit/common/format.h"
#include "kit/log/log.h"
#include "kit/net/http_client.h"

namespace brask::cmd {

namespace {

int ToInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

// The process logger from the log section.
void initLog() {
  const config::Log& l = *config::Conf.log;
  kit::log::Config c;
  c.Rotate.FilePath = l.file_path;
  c.Rotate.Filename = l.file_name;
  c.Rotate.MaxSize = ToInt(l.max_size);
  c.Rotate.MaxBackups = ToInt(l.max_backups);
  c.Rotate.MaxAge = ToInt(l.max_age);
  c.Level = l.level;
  c.Console = l.console;
  kit::log::Init(c);
}

// A configuration that cannot be used: reported on both streams, status 2.
int ConfigFailed(const kit::Error& err) {
  const std::string out = kit::Sprintf("init config failed: %v", err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  const std::string text = err.Text() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 2;
}

}  // namespace

int RunCommand(const std::string& conf_folder) {
  if (auto read = config::InitConfig(conf_folder); !read) return ConfigFailed(read.error());
  if (auto sections = config::CheckRequiredSections(config::Conf); !sections) {
    return ConfigFailed(sections.error());
  }
  initLog();

  // What the gate and the operations use, for the life of the process: the
  // HTTP client of every broker call and the services are never torn down,
  // as request threads may still use them while the process exits.
  auto* broker_http = new kit::net::HttpClient();
  auto services = handler::NewServices(*config::Conf.solace, broker_http);

  // From here on requests can arrive; the gate discards them until the
  // SEMP v1 client exists.
  if (auto started = mesh::InitPlenk(*config::Conf.remote, services); !started) {
    kit::log::Errorsf("init plenk failed: %v", started.error());
    return 1;
  }
  auto semp = solace::InitDefaultSEMPClient(services->solace, broker_http);
  if (!semp) {
    kit::log::Errorsf("init SEMP client failed: %v", semp.error());
    return 1;
  }
  services->semp.store(semp->semp);
  services->rpc.store(semp->rpc);
  auto engine = docker::InitDockerClient();
  if (!engine) {
    kit::log::Errorsf("init docker client failed: %v", engine.error());
    return 1;
  }
  services->engine.store(*engine);
  kit::log::Infosf("Start BRASK Binary Operator success!");

  // The callback server serves on its own thread for the life of the process.
  for (;;) ::pause();
}

}  // namespace brask::cmd
