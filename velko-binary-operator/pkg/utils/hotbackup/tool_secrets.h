// ToolSecrets: hands passwords and keys to outside tools (the hot-backup
// tool, the MySQL client programs) through files that only the operator's
// user can read, never on a command line or in a log.
//
// Each run gets a fresh private folder (0700) holding one file per secret
// (0600); the folder goes with everything in it when the object goes. The
// folders of the objects alive are also noted process-wide, so that a
// process ended by a stop signal, whose objects are never destroyed, still
// removes them first (RemoveAllToolSecrets).
//
// Thread-safety: one object per tool run; distinct objects are independent.
// RemoveAllToolSecrets may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "kit/common/result.h"

namespace velko::utils {

class ToolSecrets {
 public:
  // A new private folder under `parent` (empty: $TMPDIR, else /tmp).
  static kit::Result<ToolSecrets> Make(std::string_view parent = "");

  ToolSecrets(ToolSecrets&& other) noexcept;
  ToolSecrets& operator=(ToolSecrets&& other) noexcept;
  ToolSecrets(const ToolSecrets&) = delete;
  ToolSecrets& operator=(const ToolSecrets&) = delete;
  ~ToolSecrets();

  // Writes an option file whose [client] group holds `password`, and gives
  // the option that names it, its path quoted as one shell word:
  //   --defaults-extra-file='<path>'
  // MySQL tools read it only as their first option.
  kit::Result<std::string> DefaultsExtraFile(std::string_view password);

  // Writes `key` as the whole content of a file (no line feed added) and
  // gives the file's path, unquoted, for options such as
  // --encrypt-key-file.
  kit::Result<std::string> KeyFile(std::string_view key);

  const std::string& dir() const { return dir_; }

 private:
  explicit ToolSecrets(std::string dir) : dir_(std::move(dir)) {}
  void Remove();
  kit::Result<void> WriteFile(const std::string& path, std::string_view content);
  std::string dir_;
  int files_ = 0;
};

// Removes the folder of every ToolSecrets alive, with its files; their
// objects then hold nothing. For the end of a process that a signal stops:
// a tool still running has read its files by then or fails. From then on
// the process is stopping: Make and the writes of secrets fail.
void RemoveAllToolSecrets();

// `value` as an option-file value: in double quotes, with backslash, double
// quote and the control characters the option-file reader knows escaped.
std::string OptionFileQuote(std::string_view value);

}  // namespace velko::utils
