#include "velko-binary-operator/pkg/utils/hotbackup/tool_secrets.h"

#include <unistd.h>

#include <mutex>
#include <set>
#include <utility>

#include "kit/common/error.h"
#include "velko-binary-operator/pkg/utils/files.h"
#include "velko-binary-operator/pkg/utils/shell.h"

namespace velko::utils {

namespace {

// The folders of the objects alive, for RemoveAllToolSecrets. Never torn
// down: a signal may end the process while static objects go. A folder is
// made, and a file written in it, under `mu`, so that a removal never
// meets one half made; once `stopping`, nothing more is made.
struct LiveFolders {
  std::mutex mu;
  std::set<std::string> dirs;
  bool stopping = false;
};

kit::Error StoppingError() {
  return kit::Error("the process is stopping: no secret is handed to a tool any more");
}
LiveFolders& Live() {
  static auto* live = new LiveFolders();
  return *live;
}

void RemoveFolder(const std::string& dir) {
  (void)CleanDirectory(dir);
  (void)::rmdir(dir.c_str());
}

}  // namespace

kit::Result<ToolSecrets> ToolSecrets::Make(std::string_view parent) {
  LiveFolders& live = Live();
  const std::lock_guard<std::mutex> hold(live.mu);
  if (live.stopping) return kit::Fail(StoppingError());
  auto dir = MakeTempDir(parent, "velko-secrets.");
  if (!dir) return kit::Fail(std::move(dir).error());
  live.dirs.insert(*dir);
  return ToolSecrets(std::move(*dir));
}

void RemoveAllToolSecrets() {
  LiveFolders& live = Live();
  const std::lock_guard<std::mutex> hold(live.mu);
  live.stopping = true;
  for (const auto& dir : live.dirs) RemoveFolder(dir);
  live.dirs.clear();
}

ToolSecrets::ToolSecrets(ToolSecrets&& other) noexcept
    : dir_(std::exchange(other.dir_, "")), files_(other.files_) {}

ToolSecrets& ToolSecrets::operator=(ToolSecrets&& other) noexcept {
  if (this != &other) {
    Remove();
    dir_ = std::exchange(other.dir_, "");
    files_ = other.files_;
  }
  return *this;
}

ToolSecrets::~ToolSecrets() { Remove(); }

void ToolSecrets::Remove() {
  if (dir_.empty()) return;
  {
    // Gone already when a stop signal removed every folder: a folder of the
    // same name made since is another object's.
    const std::lock_guard<std::mutex> hold(Live().mu);
    if (Live().dirs.erase(dir_) == 1) RemoveFolder(dir_);
  }
  dir_.clear();
}

std::string OptionFileQuote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

kit::Result<void> ToolSecrets::WriteFile(const std::string& path, std::string_view content) {
  LiveFolders& live = Live();
  const std::lock_guard<std::mutex> hold(live.mu);
  // Gone with the rest once a stop began.
  if (live.stopping || live.dirs.count(dir_) == 0) return kit::Fail(StoppingError());
  return WriteWholeFile(path, content, 0600);
}

kit::Result<std::string> ToolSecrets::DefaultsExtraFile(std::string_view password) {
  const std::string path = dir_ + "/client-" + std::to_string(++files_) + ".cnf";
  KIT_TRY(WriteFile(path, "[client]\npassword=" + OptionFileQuote(password) + "\n"));
  return "--defaults-extra-file=" + ShellQuote(path);
}

kit::Result<std::string> ToolSecrets::KeyFile(std::string_view key) {
  const std::string path = dir_ + "/key-" + std::to_string(++files_);
  KIT_TRY(WriteFile(path, key));
  return path;
}

}  // namespace velko::utils
