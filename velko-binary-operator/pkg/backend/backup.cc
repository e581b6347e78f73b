/*
 * Runs one full backup with the hot-backup tool and echoes its progress on standard output. The
 * settings are printed first, with the password and key masked, and a short pause follows. Then
 * private files for the password and key are made, a bash command line is built with every caller
 * value shell-quoted, and the tool's standard error is scanned line by line. Success rests only on
 * a line that holds "completed OK".
 */
#include "velko-binary-operator/pkg/backend/backup.h"

#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

#include "velko-binary-operator/pkg/utils/hotbackup/tool_path.h"
#include "velko-binary-operator/pkg/utils/hotbackup/tool_secrets.h"
#include "velko-binary-operator/pkg/utils/shell.h"

namespace velko::backend {

namespace {

// Writes the bytes as they are and flushes at once, so each message appears before any tool output
// that follows it.
void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

bool FullBackup(const std::string& username, const std::string& password,
                const std::string& encrypt_key, const std::string& target_dir, bool compress,
                bool encrypt, const Sleeper& sleep) {
  Print("start execute full backup, information:\n");
  Print("user: " + username + "\n");
  Print("password: ***\n");
  Print(std::string("compress: ") + (compress ? "true" : "false") + "\n");
  Print(std::string("ecrypt: ") + (encrypt ? "true" : "false") + "\n");
  Print("encrypt key: ***\n");
  // An injected sleeper replaces the real three-second wait, so callers such as tests need not
  // block.
  if (sleep) {
    sleep(std::chrono::seconds(3));
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }

  // The command names the option and key files only by path, so `secrets` is kept in scope until
  // the tool has run.
  auto secrets = utils::ToolSecrets::Make();
  if (!secrets) {
    Print(secrets.error().Text() + "\n");
    return false;
  }
  auto defaults = secrets->DefaultsExtraFile(password);
  if (!defaults) {
    Print(defaults.error().Text() + "\n");
    return false;
  }
  // *defaults goes in unquoted as a ready-made option; the tool path and the user name are
  // shell-quoted.
  std::string cmd = utils::ShellQuote(utils::HotBackupToolFromEnv().path) + " " + *defaults +
                    " --backup --user=" + utils::ShellQuote(username);
  if (compress) cmd += " --compress";
  if (encrypt) {
    auto key_file = secrets->KeyFile(encrypt_key);
    if (!key_file) {
      Print(key_file.error().Text() + "\n");
      return false;
    }
    cmd += " --encrypt=AES256 --encrypt-key-file=" + utils::ShellQuote(*key_file);
  }
  cmd += " --target-dir=" + utils::ShellQuote(target_dir);

  // Each line is shown with its own line feed and one more.
  auto ran = utils::ScanBashStderr(cmd, [](std::string_view line) {
    Print(std::string(line) + "\n\n");
    // The callback answers false for a line holding "completed OK" and true for any other;
    // FullBackup then reads a true *ran as success.
    return line.find("completed OK") == std::string_view::npos;
  });
  if (!ran) {
    Print(ran.error().Text() + "\n");
    return false;
  }
  if (*ran) {
    Print("full backup success\n");
    return true;
  }
  Print("\n");  // the empty piece read at the end of the stream
  return false;
}

}  // namespace velko::backend
