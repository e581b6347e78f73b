// gzip compression of single files (RFC 1952).
//
// Thread-safe: no shared state.
#pragma once

#include <string_view>

#include "kit/common/result.h"

namespace velko::utils {

// Writes `src` as one gzip member at the default level (6) into `dest`
// (created 0600 when missing, emptied when it exists). The header carries no
// file name and modification time 0. The trailer is written and both files
// are closed before returning; the first error is returned.
kit::Result<void> Compress(std::string_view src, std::string_view dest);

// Writes the decompressed bytes of the gzip file `src` into `dest` (created
// 0600, the owner's only, when missing; emptied when it exists). A `src`
// that does not begin like gzip fails before `dest` is touched;
// concatenated members are read one after the other; every member's
// checksum and length are verified.
kit::Result<void> Decompress(std::string_view src, std::string_view dest);

}  // namespace velko::utils
