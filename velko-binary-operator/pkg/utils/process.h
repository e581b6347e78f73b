// Whether the MySQL server process is alive, and random identifiers.
//
// Thread-safe: no shared state.
#pragma once

#include <string_view>

#include "kit/common/result.h"
#include "orvix-common/uuid/uuid.h"

namespace velko::utils {

// Reads the process number in <data_dir>/mysql.pid (line feeds removed) and
// sends it signal 0: true when the signal is delivered, false (no error) when
// it cannot be sent. A file that cannot be read or a text that is not a
// decimal number is an error. Numbers below 1 name no single process and
// read as not alive.
kit::Result<bool> ExistsMySqlProcess(std::string_view data_dir);

// 32 lower-case hexadecimal digits of a random version-4 UUID.
using orvix::uuid::Getuuid;

}  // namespace velko::utils
