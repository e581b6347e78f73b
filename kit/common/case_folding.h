// Unicode simple case folding, from a table generated at build time out of
// Unicode's CaseFolding data (cmake/gen_case_folding.py): the common and
// simple foldings, so that every character folds to exactly one character.
// Two characters are equal under case folding when they fold to the same
// one ("K", "k" and the Kelvin sign all fold to "k").
//
// Thread-safe: constant data and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kit {

// The character `c` folds to; `c` itself when it has no folding.
char32_t SimpleFoldRune(char32_t c);

namespace detail {

struct CaseFoldEntry {
  std::uint32_t from;
  std::uint32_t to;
};
// Sorted by `from`.
extern const CaseFoldEntry kCaseFoldTable[];
extern const std::size_t kCaseFoldTableSize;

}  // namespace detail

}  // namespace kit
