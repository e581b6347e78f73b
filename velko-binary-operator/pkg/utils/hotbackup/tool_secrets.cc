#include "velko-binary-operator/pkg/utils/hotbackup/tool_secrets.h"

#include <unistd.h>

#include <utility>

#include "kit/common/error.h"
#include "velko-binary-operator/pkg/utils/files.h"
#include "velko-binary-operator/pkg/utils/shell.h"

namespace velko::utils {

kit::Result<ToolSecrets> ToolSecrets::Make(std::string_view parent) {
  auto dir = MakeTempDir(parent, "velko-secrets.");
  if (!dir) return kit::Fail(std::move(dir).error());
  return ToolSecrets(std::move(*dir));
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
  (void)CleanDirectory(dir_);
  (void)::rmdir(dir_.c_str());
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

kit::Result<std::string> ToolSecrets::DefaultsExtraFile(std::string_view password) {
  const std::string path = dir_ + "/client-" + std::to_string(++files_) + ".cnf";
  KIT_TRY(WriteWholeFile(path, "[client]\npassword=" + OptionFileQuote(password) + "\n", 0600));
  return "--defaults-extra-file=" + ShellQuote(path);
}

kit::Result<std::string> ToolSecrets::KeyFile(std::string_view key) {
  const std::string path = dir_ + "/key-" + std::to_string(++files_);
  KIT_TRY(WriteWholeFile(path, key, 0600));
  return path;
}

}  // namespace velko::utils
