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

// SimpleFoldRune(c) = c + kCaseFoldDeltas[kCaseFoldBlocks[c / 128] * 128 + c % 128]
// for c below kCaseFoldLimit; every other character folds to itself.
extern const char32_t kCaseFoldLimit;
extern const std::uint16_t kCaseFoldBlocks[];
extern const std::int32_t kCaseFoldDeltas[];

}  // namespace detail

}  // namespace kit
