// The result type of every fallible operation.
#pragma once

#include <expected>

#include "kit/common/error.h"

namespace kit {

template <class T = void>
using Result = std::expected<T, Error>;

// `return kit::Fail(err);` in a function returning Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace kit

// Evaluates a Result<void>-returning expression and returns its error.
#define KIT_TRY(expr)                                     \
  do {                                                    \
    if (auto kit_try_r_ = (expr); !kit_try_r_) {          \
      return ::kit::Fail(std::move(kit_try_r_).error());  \
    }                                                     \
  } while (0)
