#include "velko-binary-operator/pkg/mysql/cfg_operator.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "kit/common/error.h"
#include "kit/log/log.h"
#include "velko-binary-operator/pkg/utils/files.h"

namespace velko::mysql {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

bool Sets(std::string_view line, std::string_view key) {
  std::string_view t = TrimBlanks(line);
  return t.size() > key.size() && t.starts_with(key) && t[key.size()] == '=';
}

std::vector<std::string_view> SplitLines(std::string_view content) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(content.substr(start));
      return lines;
    }
    lines.push_back(content.substr(start, nl - start));
    start = nl + 1;
  }
}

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

}  // namespace

kit::Result<void> CfgOperator::AddSSLVariables(const std::map<std::string, std::string>& variables) const {
  kit::log::Infosf("add variables into config file %s...", path_);
  std::vector<std::string> lines;
  for (const auto& [key, value] : variables) lines.push_back(key + "=" + value);
  std::string text = JoinWith(lines, "\n");

  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    kit::Error err = utils::PathError("stat", path_, errno);
    kit::log::Errorsf("read file info of %s failed, err=%++v", path_, err);
    return kit::Fail(err);
  }
  auto content = utils::ReadWholeFile(path_);
  if (!content) {
    kit::log::Errorsf("read config file %s failed, err=%++v", path_, content.error());
    return kit::Fail(std::move(content).error());
  }
  const std::vector<std::string_view> existing = SplitLines(*content);
  for (auto it = existing.rbegin(); it != existing.rend(); ++it) {
    for (const auto& [key, value] : variables) {
      if (Sets(*it, key)) return {};
    }
  }
  if (content->empty() || content->back() != '\n') text = "\n" + text;
  // The lines go at the end of a whole new copy of the file, which replaces
  // the old one only once it is complete.
  if (auto w = utils::ReplaceFile(path_, *content + text); !w) {
    kit::log::Errorsf("write variables into config %s failed, err=%++v", path_, w.error());
    return w;
  }
  kit::log::Infosf("add variables '%s' into config file %s success", text, path_);
  return {};
}

kit::Result<void> CfgOperator::RemoveVariables(const std::vector<std::string>& keys) const {
  kit::log::Infosf("remove variables from config file %s...", path_);
  auto content = utils::ReadWholeFile(path_);
  if (!content) {
    kit::log::Errorsf("read config file %s failed, err=%++v", path_, content.error());
    return kit::Fail(std::move(content).error());
  }
  std::vector<std::string_view> kept;
  for (std::string_view line : SplitLines(*content)) {
    bool drop = false;
    for (const std::string& key : keys) drop = drop || Sets(line, key);
    if (!drop) kept.push_back(line);
  }
  const std::string joined_keys = JoinWith(keys, ",");
  auto w = utils::ReplaceFile(path_, JoinWith(kept, "\n"));
  if (!w) {
    kit::log::Errorsf("remove variables '%s' from config file %s failed, err=%++v", joined_keys,
                      path_, w.error());
    return w;
  }
  kit::log::Infosf("remove variables '%s' from config file %s success", joined_keys, path_);
  return {};
}

}  // namespace velko::mysql
