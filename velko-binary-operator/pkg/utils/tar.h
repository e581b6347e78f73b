// Tar archives of a folder: the backup archive is packed and unpacked here.
//
// Thread-safe: no shared state; calls on the same paths are not coordinated.
#pragma once

#include <string>
#include <string_view>

#include "kit/common/result.h"

namespace velko::utils {

// Packs the folder <base_path>/<dir_name> into a new tar archive at
// `target_file_path` (0600, the owner's only; emptied when it exists). The
// folder comes first, then its entries depth-first, each folder's entries in
// lexical order; entry names are relative to `base_path` (the folder's own
// entry is dir_name). Links are stored without their target and not
// followed; a socket fails the packing. Headers are ustar, with a PAX
// extended header where a name or value does not fit. A failure leaves what
// was written so far.
kit::Result<void> Pack(std::string_view base_path, std::string_view dir_name,
                       std::string_view target_file_path);

// Extracts the regular files and folders of the tar archive
// `source_file_path` into `target_dir_path` (other entries are skipped) and
// returns the path of its first folder entry (the empty text when there is
// none). What an archive holds is a copy of the database: folders, the
// target's missing parents included, are made 0700 whatever the entries
// say, so nobody else reaches what lies inside; a file's folder must already
// exist, and a file is created with its entry's permission bits, or emptied
// when it exists. Every entry stays inside the target
// folder: a name that is absolute or holds a ".." element, or a path through
// a symbolic link, fails the extraction with nothing written outside. An
// archive that does not end with its end-of-archive blocks (two zero blocks
// after the last entry) is cut short and fails, even when the cut falls
// between two entries. A failure leaves what was written so far.
kit::Result<std::string> UnPack(std::string_view source_file_path,
                                std::string_view target_dir_path);

}  // namespace velko::utils
