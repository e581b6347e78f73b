// The MySQL option-file editor: adds and removes plain key=value lines
// without reading the file's option groups. A line "sets" a key when, with
// surrounding blanks trimmed, it begins with the key immediately followed by
// "=" ("ssl-ca=/p" sets ssl-ca; "ssl-ca = /p", "#ssl-ca=/p" and
// "loose-ssl-ca=/p" do not). Lines end at line feeds only. MySQL reads the
// new options when it next starts; nothing here restarts it.
//
// Thread-safe as far as the file allows: no state is kept, and nothing
// serialises two edits of one file.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kit/common/result.h"

namespace velko::mysql {

class CfgOperator {
 public:
  explicit CfgOperator(std::string path) : path_(std::move(path)) {}

  // Appends one "key=value" line per entry at the end of the existing file
  // (never created here), after a line feed when the file does not end with
  // one; the appended text ends without a line feed. Nothing is written when
  // any of the keys is already set. Both edits replace the file whole
  // (utils::ReplaceFile): a failed edit leaves it as it was.
  kit::Result<void> AddSSLVariables(const std::map<std::string, std::string>& variables) const;
  // Rewrites the file without every line that sets one of the keys.
  kit::Result<void> RemoveVariables(const std::vector<std::string>& keys) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace velko::mysql
