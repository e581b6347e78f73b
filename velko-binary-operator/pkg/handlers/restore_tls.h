// The server's TLS files across a restore. The hot-backup tool copies the
// database's files, not the certificate and key that the option file may
// name in the data directory; a server restored without them does not
// start. KeepTlsFiles brings them over from the old data set aside before
// the restored server first starts.
//
// Thread-safety: plain function; the restore that calls it holds the
// recovery lock, and it takes the SSL lock (SslLock) while it looks and
// copies.
#pragma once

#include <string>

#include "kit/common/result.h"
#include "kit/contexts/context.h"

namespace velko::handlers {

// Brings the server's TLS set into the restored data directory `data_dir`:
// the files that the server group of the option file `option_file` names
// with ssl-ca, ssl-cert or ssl-key (or their "_" spellings) inside
// `data_dir` (a relative name counts from there). When the restore brought
// them all, nothing changes. When it lacks any of them, each one is taken
// from the same place in `set_aside`, the folder that holds the old data,
// replacing what the restore brought of the set, with its owner, group and
// mode (a symbolic link as the same link; missing folders on the way as
// the old ones); one that the old data lacks too is left as it is. Nothing
// happens when `option_file` is empty or missing. A file that cannot be
// copied fails the call.
kit::Result<void> KeepTlsFiles(const kit::Context& ctx, const std::string& option_file,
                               const std::string& data_dir, const std::string& set_aside);

}  // namespace velko::handlers
