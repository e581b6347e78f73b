// The start hook run before every sub-command's action, and the process's
// exit.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "brask-binary-operator/cmd/cmd.h"
#include "brask-binary-operator/cmd/help.h"
#include "brask-binary-operator/config/store.h"

namespace brask::cmd {

using cli::Err;

// An explicit file is used as given; otherwise the home directory is searched for
// ".brask-binary-operator". A file that cannot be read is not an error; false comes only when the
// home directory is unknown.
bool InitConfigHook(const std::string& config_file) {
  config::Store& store = config::Store::Default();
  if (!config_file.empty()) {
    store.SetConfigFile(config_file);
  } else {
    auto home = config::UserHomeDir();
    if (!home) {
      Err("Error: " + home.error().Text() + "\n");
      return false;
    }
    store.AddConfigPath(*home);
    store.SetConfigName(".brask-binary-operator");
  }
  store.AutomaticEnv();
  if (store.ReadInConfig()) Err("Using config file: " + store.ConfigFileUsed() + "\n");
  return true;
}

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no exit handlers or destructors and does not flush stdio, hence the explicit
  // flushes.
  std::_Exit(status);
}

}  // namespace brask::cmd
