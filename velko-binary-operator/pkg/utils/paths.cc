/*
 * Joins a relative path from a request under a base folder one element at a time. It refuses an
 * absolute path or any ".." element, so the result stays inside the base. It never touches the
 * file system.
 */
#include "velko-binary-operator/pkg/utils/paths.h"

#include "kit/common/error.h"

namespace velko::utils {

kit::Result<std::string> JoinInside(std::string_view base, std::string_view rel) {
  const auto out = [&] {
    return kit::Fail(kit::PlainErrorf("path '%s' leads out of %s", rel, base));
  };
  if (rel.starts_with('/')) return out();
  std::string joined(base);
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  std::size_t at = 0;
  // Using <= runs the loop once past the last slash, so a final element with no '/' is still
  // taken. For "a/b" the parts are "a" then "b", and an empty rel gives one empty part.
  while (at <= rel.size()) {
    std::size_t end = rel.find('/', at);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(at, end - at);
    if (part == "..") return out();
    if (!part.empty() && part != ".") {
      // A base of "/" gets no second slash, so "/" with "a" gives "/a".
      if (joined != "/") joined += '/';
      joined += part;
    }
    at = end + 1;
  }
  return joined;
}

}  // namespace velko::utils
