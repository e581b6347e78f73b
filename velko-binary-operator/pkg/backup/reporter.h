// The backup's Reporter on the event mesh: the result callback to the
// platform's resource centre (orvix.backup_callback_topic_id and _type,
// 30 s a call, through a plain mesh client) and the "backup failed" alert.
//
// Thread-safety: each call builds its own client; the configuration and the
// member cache are read under their own locks.
#pragma once

#include <memory>

#include "velko-binary-operator/pkg/backup/backup.h"

namespace velko::common {
class MemberCache;
}

namespace velko::backup {

// `conf` and `members` outlive the reporter.
std::unique_ptr<Reporter> NewMeshReporter(const config::Store& conf,
                                          const common::MemberCache& members);

}  // namespace velko::backup
