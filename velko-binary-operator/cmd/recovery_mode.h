// The settings of the long-running work that the environment may change:
//   VELKO_HOTBACKUP_TOOL  the hot-backup tool's program (default
//                         /usr/bin/xtrabackup), for the RECOVERY request and
//                         the -recovery mode;
//   VELKO_RECOVERY_DIR    where RECOVERY unpacks archives (default
//                         /data/recovery); the -recovery mode takes
//                         -target_dir instead;
//   VELKO_RECOVERY_LOCK   the lock file that lets one recovery run at a
//                         time, RECOVERY and -recovery alike (default
//                         /var/lib/velko-binary-operator/recovery.lock), in
//                         a folder of the operator's own (0700), beside the
//                         mark of a restore in progress.
#pragma once

#include "velko-binary-operator/cmd/flags.h"
#include "velko-binary-operator/pkg/backend/recovery.h"
#include "velko-binary-operator/pkg/handlers/handlers.h"

namespace velko::cmd {

void SetWorkFolders(handlers::Services& services);

// The -recovery mode's arguments from its flags; the password and the key
// are those ResolveSecretFlags (secret_args.h) filled in from the command
// line, a private file or the environment.
backend::RecoveryArgs RecoveryArgsFrom(const FlagSet& flags);

}  // namespace velko::cmd
