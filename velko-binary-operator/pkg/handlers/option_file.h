// The MySQL option file (mysql.mysql_config_path) as the handlers and the
// start-up edit it, and the Group Replication bootstrap flag.
//
// Every edit goes through OptionFileOf: the editor whose lock file lies in
// the operator's own folder, beside the recovery lock, so that the SSL
// requests, member starts and the start-up never lose one another's edits.
//
// A bootstrap start switches "loose-group_replication_bootstrap_group" ON in
// the option file for one restart of MySQL. Before it does, it leaves a mark
// (BootstrapMarkOf, beside the recovery lock) naming the option file; the
// mark goes once the flag is OFF again in the file and in the running server
// (a mark that a failed switch-back left stays until one succeeds: the
// member status tick and every start try again, and self-healing restarts
// MySQL only once the flag is OFF in the file).
// A mark found at the operator's next start means that the process ended in
// between: the start-up's two steps below put the flag back OFF. A flag that
// someone set ON with no mark is never touched.
//
// Group Replication reads the setting "group_replication_bootstrap_group"
// at every start of the group, not only at the server's start: a server
// that came up with it ON bootstraps a second group of the same name at its
// next `start group_replication`. SwitchBootstrapOffInServer sets it OFF in
// the running server once the group's start has ended. A lone server
// (cluster type "single") has no Group Replication and no such setting.
//
// Thread-safe: the option-file lock serialises the edits, BootstrapLock the
// bootstrap starts and the start-up's steps.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "kit/common/result.h"
#include "velko-binary-operator/pkg/handlers/handlers.h"
#include "velko-binary-operator/pkg/mysql/cfg_operator.h"

namespace velko::handlers {

// The option-file texts of the bootstrap flag.
inline constexpr std::string_view kBootstrapOff = "loose-group_replication_bootstrap_group = OFF";
inline constexpr std::string_view kBootstrapOn = "loose-group_replication_bootstrap_group = ON";
// The name of the alert raised when the flag cannot be put back OFF, and its
// messages for the option file and for the running server.
inline constexpr std::string_view kSwitchBackAlert = "switch back bootstrap flag failed";
std::string FlagStillOnAlert(std::string_view option_file, const kit::Error& cause);
std::string SettingStillOnAlert(const kit::Error& cause);
// Sends the alert `name` with `message` to the platform.
kit::Result<void> SendAlert(const Services& services, std::string_view name,
                            const std::string& message);
// Sends the kSwitchBackAlert alert with `message` to the platform.
kit::Result<void> SendSwitchBackAlert(const Services& services, const std::string& message);

// The lock of every edit of the option file, and the bootstrap mark: files
// beside the recovery lock at `lock_path`.
std::string OptionFileLockOf(std::string_view lock_path);
std::string BootstrapMarkOf(std::string_view lock_path);
// The editor of the configured option file, with its lock.
mysql::CfgOperator OptionFileOf(const Services& services);

// How long SwitchBootstrapOffInServer waits, and how often it looks.
struct BootstrapWait {
  // For the server to answer, then for the group's start to end.
  std::chrono::milliseconds limit{std::chrono::minutes(2)};
  std::chrono::milliseconds pause{std::chrono::seconds(1)};
  std::function<void(std::chrono::milliseconds)> sleep;  // real sleep when empty
  // Waits for the group's start to end before the setting goes OFF; off
  // where the bootstrap lies in the past (a mark settled later).
  bool for_group_start = true;

  // One pause between two looks: `sleep`, or a real one when it is empty.
  void Pause() const {
    if (sleep) {
      sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
};

// Sets group_replication_bootstrap_group OFF in the running server: once it
// answers (not waited for with `wait_for_server` false: a server that does
// not answer then has nothing to switch), and once this member is ONLINE or
// ERROR in the group or in none (else after `wait.limit`, logged; not
// waited for without `wait.for_group_start`). Nothing on a lone server.
// `trace` begins the log lines.
kit::Result<void> SwitchBootstrapOffInServer(const Services& services, const std::string& trace,
                                             const BootstrapWait& wait, bool wait_for_server = true);

// Held by a bootstrap start from before its mark to its end, and by each of
// the start-up's steps below: one of them at a time in the process.
std::mutex& BootstrapLock();

// Writes the mark naming `option_file`, flushed (utils::RemoveFileSynced
// removes it).
kit::Result<void> WriteBootstrapMark(const std::string& mark, const std::string& option_file);

// The start-up's part, in two steps. The first, before MySQL is waited for,
// switches the flag OFF in the option file that a mark names; the second,
// once the pool answers, switches it OFF in the file again (a bootstrap
// start of a request taken in between may have left its own mark) and in
// the server, and removes the mark. Each logs what it did; `alert` gets the
// message of a step that failed, and the mark then stays, for the member
// status tick and the next start to try again (SettleBootstrapMark). The
// first step tells whether the flag is OFF in the file (true without a
// mark): while it is not, nothing may restart MySQL.
using AlertFn = std::function<void(const std::string& message)>;
bool SwitchBootstrapFlagBackAtStart(const Services& services, const AlertFn& alert);
void FinishBootstrapMarkAtStart(const Services& services, const AlertFn& alert,
                                const BootstrapWait& wait = {});

// While the operator runs (the member status tick, and self-healing before
// it restarts MySQL): a mark that a failed switch-back left is tried again.
// The flag goes OFF in the option file the mark names, then, when MySQL
// answers and has Group Replication, in the running server, and the mark
// goes. Fails while a bootstrap start runs (its mark is its own) or another
// caller settles the mark (the bootstrap lock is only tried), or while
// the flag cannot be switched OFF in the file or the server; the mark then
// stays. Succeeds with the mark kept when only the server part is left and
// MySQL does not answer, or is not connected yet (the start-up, before
// its pool is set): its next start reads the flag OFF from the file. Only
// on a proxy, which runs no MySQL of its own, does the mark go without a
// server to ask.
// Without `ask_server` (a process with no pool of its own, such as the
// command-line recovery) only the file part is done and the mark stays for
// the service to settle in the server.
kit::Result<void> SettleBootstrapMark(const Services& services, bool ask_server = true);

// What every path that starts or restarts MySQL runs first (MEMBER_OPERATE
// start and restart, self-healing, the member status tick): the TLS files
// of an ADD_SSL cut short are made whole (FinishCutTlsSet, with recoveries
// held off, since a -recovery repairs them too), then, unless this is the
// bootstrap start itself (whose mark is its own), a standing bootstrap mark
// is settled (SettleBootstrapMark). Fails, saying why, while either cannot
// be done: MySQL is then neither started nor restarted. While a restore's
// mark stands the TLS files are left to the finishing of that restore,
// which makes them whole first; nothing else starts MySQL meanwhile.
//
// The guard it gives holds SslLock: the caller keeps it until its
// systemctl start or restart has returned, and releases it in the thread
// that called (it is a lock of a mutex), so that no ADD_SSL or REMOVE_SSL
// of this process changes the files between the check and the start. The
// caller holds no SslLock itself, and runs nothing that takes it while it
// keeps the guard. Lock order: the recovery hold, SslLock, the bootstrap
// lock (only tried), the option-file lock.
using StartGuard = std::unique_lock<std::mutex>;
[[nodiscard]] kit::Result<StartGuard> ReadyToStartMysql(const Services& services,
                                                        bool bootstrap = false);

}  // namespace velko::handlers
