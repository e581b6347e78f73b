// Paths built from request values: joined under a base folder and checked
// to stay inside it.
//
// Thread-safe: no shared state.
#pragma once

#include <string>
#include <string_view>

#include "kit/common/result.h"

namespace velko::utils {

// <base>/<rel>. `rel` must name something inside `base`: an absolute path or
// one with a ".." element fails with "path '<rel>' leads out of <base>".
// Empty elements and "." elements are dropped; an empty `rel` gives `base`.
// Symbolic links are not looked at.
kit::Result<std::string> JoinInside(std::string_view base, std::string_view rel);

}  // namespace velko::utils
