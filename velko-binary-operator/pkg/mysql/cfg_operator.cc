/*
 * Edits the server's group of a MySQL option file as text. OptionLines splits the content at line
 * feeds and tags each line as a [mysqld] header, a line inside such a group, or other; lookups,
 * removals and switches look only at tagged server lines. The changing methods run their edit as a
 * callback of EditUnderLock, which reads the file under the lock and writes only when the callback
 * returns new content, so an edit that changes nothing leaves the file untouched. Values and
 * CountLine parse the file without the lock. Joining the lines again with line feeds restores the
 * original layout, final line feed included.
 */
#include "velko-binary-operator/pkg/mysql/cfg_operator.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "kit/common/error.h"
#include "kit/log/log.h"
#include "velko-binary-operator/pkg/utils/files.h"
#include "velko-binary-operator/pkg/utils/run_lock.h"

namespace velko::mysql {

namespace {

constexpr std::string_view kServerGroup = "mysqld";

// Blanks are space, tab, CR, LF, VT and FF on both ends; an empty or all-blank view gives an empty
// view, so npos never reaches the length computation.
std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// The trimmed line must be longer than the key, so t[key.size()] is in range; with key "ssl-ca",
// "ssl-ca=/a" matches, "ssl-capath=/c" fails on 'p' and "ssl-ca = /a" fails on the blank.
bool Sets(std::string_view line, std::string_view key) {
  std::string_view t = TrimBlanks(line);
  return t.size() > key.size() && t.starts_with(key) && t[key.size()] == '=';
}

// Puts `sep` only between parts, never before the first or after the last; no parts give an empty
// string.
template <class Seq>
std::string JoinWith(const Seq& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += sep;
    out += p;
    first = false;
  }
  return out;
}

// The file's lines, each marked with where it stands.
struct OptionLines {
  // kServerHeader is a header naming the server group, kServerLine any line after it up to the
  // next recognised header, and kOther everything else, including lines before any header.
  enum Kind { kOther, kServerHeader, kServerLine };
  std::vector<std::string> text;
  std::vector<Kind> kind;

  explicit OptionLines(std::string_view content) {
    // `in` stays true from a [mysqld] header until the next header, so a line's kind depends on
    // the headers above it.
    bool in = false;
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = content.find('\n', start);
      // Content ending in a line feed yields a last empty piece: "a\n" splits into "a" and "",
      // which lets Joined put the final line feed back.
      std::string_view line = content.substr(start, nl == std::string_view::npos ? nl : nl - start);
      const std::string_view t = TrimBlanks(line);
      Kind k = in ? kServerLine : kOther;
      // The bracketed name is trimmed before comparing, so "[ mysqld ]" opens the server group
      // too; a '[' line without ']' leaves the current group as it is.
      if (t.starts_with('[')) {
        if (const std::size_t close = t.find(']'); close != std::string_view::npos) {
          in = TrimBlanks(t.substr(1, close - 1)) == kServerGroup;
          k = in ? kServerHeader : kOther;
        }
      }
      // text and kind are pushed together, so index i means the same line in both.
      text.emplace_back(line);
      kind.push_back(k);
      if (nl == std::string_view::npos) return;
      start = nl + 1;
    }
  }

  // Headers are not server lines, so lookups and removals never touch the "[mysqld]" line itself.
  bool InServer(std::size_t i) const { return kind[i] == kServerLine; }

  // The value after "=" of the last server line that sets `key`.
  std::optional<std::string_view> Value(std::string_view key) const {
    // Scans from the end so the last setting wins: "ssl-ca=/a" then "ssl-ca=/b" gives "/b". The
    // value comes from the trimmed line, so trailing blanks are gone while blanks right after "="
    // stay.
    for (std::size_t i = text.size(); i-- > 0;) {
      if (InServer(i) && Sets(text[i], key)) return TrimBlanks(text[i]).substr(key.size() + 1);
    }
    return std::nullopt;
  }

  // Where lines added to the server's group go: after the last line of the
  // last server group that is not blank, or after its header when it has
  // none. None when the file has no server group.
  std::optional<std::size_t> EndOfServerGroup() const {
    // For "[mysqld]\nport=3306\n\n[client]\nuser=u\n" the pieces are header, port, blank,
    // [client], user and an empty last piece; the blank is skipped and port at index 1 gives 2, so
    // additions land before the blank line and the [client] group.
    for (std::size_t i = text.size(); i-- > 0;) {
      if (kind[i] == kServerHeader || (InServer(i) && !TrimBlanks(text[i]).empty())) return i + 1;
    }
    return std::nullopt;
  }

  std::string Joined() const { return JoinWith(text, "\n"); }
};

// Reads the option file under the option-file lock and, when `edit` gives a
// new content, replaces the file with it before the lock goes.
template <class Edit>
kit::Result<void> EditUnderLock(const std::string& path, const std::string& lock_path, Edit edit) {
  auto lock = utils::RunLock::Take(lock_path);
  if (!lock) {
    kit::log::Errorsf("lock config file %s failed, err=%++v", path, lock.error());
    return kit::Fail(std::move(lock).error());
  }
  auto content = utils::ReadWholeFile(path);
  if (!content) {
    kit::log::Errorsf("read config file %s failed, err=%++v", path, content.error());
    return kit::Fail(std::move(content).error());
  }
  // An error aborts with nothing written, nullopt means no change and no write, and a string
  // replaces the file.
  kit::Result<std::optional<std::string>> next = edit(*content);
  if (!next) return kit::Fail(std::move(next).error());
  if (!next->has_value()) return {};
  return utils::ReplaceFile(path, **next);
}

}  // namespace

kit::Result<void> CfgOperator::AddSSLVariables(const std::map<std::string, std::string>& variables) const {
  kit::log::Infosf("add variables into config file %s...", path_);
  // A missing file fails here, before the lock is taken or anything is read.
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    kit::Error err = utils::PathError("stat", path_, errno);
    kit::log::Errorsf("read file info of %s failed, err=%++v", path_, err);
    return kit::Fail(err);
  }
  // Filled inside the edit and read after it for the success log; empty when every key was already
  // set.
  std::vector<std::string> added;
  auto r = EditUnderLock(path_, lock_path_, [&](const std::string& content)
                                                -> kit::Result<std::optional<std::string>> {
    OptionLines lines(content);
    // The map is ordered, so missing keys are added in key order: with only ssl-cert set, ssl-ca
    // and then ssl-key are inserted.
    for (const auto& [key, value] : variables) {
      const auto set = lines.Value(key);
      if (!set) {
        added.push_back(key + "=" + value);
      } else if (*set != value) {
        // The server would read the other file: the request's lines are
        // not what it gets.
        return kit::Fail(kit::PlainErrorf("the [%s] group of %s already sets %s=%s", kServerGroup,
                                          path_, key, *set));
      }
    }
    // Nothing is missing: nullopt, so the file is not rewritten.
    if (added.empty()) return std::optional<std::string>();
    const std::optional<std::size_t> at = lines.EndOfServerGroup();
    if (!at) {
      // No server group: one at the end of the file.
      std::string text = content;
      // The new header must start a line: "[client]\nuser=u" gets a line feed first, while an
      // empty file gets the header at its start.
      if (!text.empty() && text.back() != '\n') text += '\n';
      return std::optional<std::string>(text + "[" + std::string(kServerGroup) + "]\n" +
                                        JoinWith(added, "\n") + "\n");
    }
    // Lines from index *at on, the empty last piece included, stay after the insert, so the file
    // keeps or lacks its final line feed as before.
    lines.text.insert(lines.text.begin() + static_cast<std::ptrdiff_t>(*at), added.begin(),
                      added.end());
    return std::optional<std::string>(lines.Joined());
  });
  if (!r) {
    kit::log::Errorsf("write variables into config %s failed, err=%++v", path_, r.error());
    return r;
  }
  if (added.empty()) {
    kit::log::Infosf("variables are set in config file %s already", path_);
  } else {
    kit::log::Infosf("add variables '%s' into config file %s success", JoinWith(added, "\n"), path_);
  }
  return {};
}

kit::Result<void> CfgOperator::RemoveVariables(const std::vector<std::string>& keys) const {
  kit::log::Infosf("remove variables from config file %s...", path_);
  // Joined once before the edit for both the failure and the success log.
  const std::string joined_keys = JoinWith(keys, ",");
  auto r = EditUnderLock(path_, lock_path_, [&](const std::string& content)
                                                -> kit::Result<std::optional<std::string>> {
    OptionLines lines(content);
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < lines.text.size(); ++i) {
      bool drop = false;
      // A header or a line of another group is never dropped, whatever it sets.
      for (const std::string& key : keys) drop = drop || (lines.InServer(i) && Sets(lines.text[i], key));
      if (!drop) kept.push_back(std::move(lines.text[i]));
    }
    // No line was dropped, so the file is left unwritten.
    if (kept.size() == lines.text.size()) return std::optional<std::string>();
    return std::optional<std::string>(JoinWith(kept, "\n"));
  });
  if (!r) {
    kit::log::Errorsf("remove variables '%s' from config file %s failed, err=%++v", joined_keys,
                      path_, r.error());
    return r;
  }
  kit::log::Infosf("remove variables '%s' from config file %s success", joined_keys, path_);
  return {};
}

kit::Result<std::map<std::string, std::string>> CfgOperator::Values(
    const std::vector<std::string>& keys) const {
  auto content = utils::ReadWholeFile(path_);
  if (!content) return kit::Fail(std::move(content).error());
  const OptionLines lines(*content);
  std::map<std::string, std::string> out;
  // A key set on several lines reports the last one's value; an unset key gets no entry.
  for (const std::string& key : keys) {
    if (const auto v = lines.Value(key)) out.emplace(key, std::string(*v));
  }
  return out;
}

kit::Result<int> CfgOperator::SwitchLine(std::string_view from, std::string_view to) const {
  int switched = 0;
  auto r = EditUnderLock(path_, lock_path_, [&](const std::string& content)
                                                -> kit::Result<std::optional<std::string>> {
    OptionLines lines(content);
    for (std::size_t i = 0; i < lines.text.size(); ++i) {
      std::string& line = lines.text[i];
      // The whole trimmed line is compared, so "a = OFF" and "a=OFF" are different lines.
      if (!lines.InServer(i) || TrimBlanks(line) != from) continue;
      // Keeps only the leading spaces and tabs of the old line: "  x = OFF " with `to` "x = ON"
      // becomes "  x = ON".
      line = line.substr(0, line.find_first_not_of(" \t")) + std::string(to);
      ++switched;
    }
    if (switched == 0) return std::optional<std::string>();
    return std::optional<std::string>(lines.Joined());
  });
  if (!r) return kit::Fail(std::move(r).error());
  // The count is returned only after any write has succeeded.
  return switched;
}

kit::Result<int> CfgOperator::CountLine(std::string_view text) const {
  auto content = utils::ReadWholeFile(path_);
  if (!content) return kit::Fail(std::move(content).error());
  const OptionLines lines(*content);
  int found = 0;
  for (std::size_t i = 0; i < lines.text.size(); ++i) {
    // Matches exactly as SwitchLine does, so a nonzero count means SwitchLine would switch that
    // many lines.
    if (lines.InServer(i) && TrimBlanks(lines.text[i]) == text) ++found;
  }
  return found;
}

}  // namespace velko::mysql
