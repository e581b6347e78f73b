// The MySQL option-file editor: adds and removes the server's ssl lines and
// switches single lines (the Group Replication bootstrap flag) of the MySQL
// option file. MySQL reads the new options when it next starts; nothing here
// restarts it.
//
// Option groups: a line "[name]" (blanks trimmed) begins the group "name".
// Only the lines of the server's group "[mysqld]" (every one of them, where
// the file has several) are read and changed; the client groups of the same
// file ([client], [mysql], ...) are left as they are. A line "sets" a key
// when, with surrounding blanks trimmed, it begins with the key immediately
// followed by "=" ("ssl-ca=/p" sets ssl-ca; "ssl-ca = /p", "#ssl-ca=/p" and
// "loose-ssl-ca=/p" do not). Lines end at line feeds only.
//
// Every edit holds the option-file lock (a utils::RunLock at `lock_path`)
// from its read to its rename, so that no edit, from any thread or process
// that edits through this class, loses another one, and replaces the file
// whole (utils::ReplaceFile: a new file beside it, flushed, renamed over it;
// a symbolic link stays and the file it names is replaced). A failed edit
// leaves the file as it was.
//
// Thread-safe: no state is kept; the lock serialises the edits.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"

namespace velko::mysql {

class CfgOperator {
 public:
  CfgOperator(std::string path, std::string lock_path)
      : path_(std::move(path)), lock_path_(std::move(lock_path)) {}

  // Makes the server's group set every key to its value: one "key=value"
  // line for each key that the group does not set yet, after the group's
  // last line that is not blank (the last [mysqld] group where there are
  // several; a "[mysqld]" group is added at the end of the file when there
  // is none). The file must exist (it is never created here). A key that
  // the group already sets to another value fails the call, and nothing is
  // written: success means that the group holds every line asked for.
  kit::Result<void> AddSSLVariables(const std::map<std::string, std::string>& variables) const;
  // Rewrites the file without every line of the server's group that sets
  // one of the keys (a file without such lines is not rewritten).
  kit::Result<void> RemoveVariables(const std::vector<std::string>& keys) const;
  // Replaces every line of the server's group that reads `from` (blanks
  // around it aside) with `to`, keeping the line's indentation. The number
  // of lines replaced; the file is not rewritten when that is 0.
  kit::Result<int> SwitchLine(std::string_view from, std::string_view to) const;
  // The number of lines of the server's group that read `text` (blanks
  // around it aside), as SwitchLine finds them; read without the lock.
  kit::Result<int> CountLine(std::string_view text) const;

  // The value of each of `keys` that the server's group sets (the last line
  // that sets it), read without the lock: edits replace the file whole. A
  // key that is not set is left out.
  kit::Result<std::map<std::string, std::string>> Values(const std::vector<std::string>& keys) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string lock_path_;
};

}  // namespace velko::mysql
